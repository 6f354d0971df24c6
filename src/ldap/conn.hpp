// One connection to a directory server: plain, TLS from the start (ldaps://)
// or upgraded by StartTLS; simple bind, search and an orderly unbind. Every
// step has a time limit, and a connection may carry an overall deadline that
// no step outlives. Blocking: run it on the blocking pool.
//
//   auto c = dial(cfg);
//   if (!c) ...;
//   if (auto st = (*c)->bind(dn, pw); !st) ...;
//   auto entries = (*c)->search(base, ScopeSubtree, "(uid=alice)", {"cn"}, 2);
//   (*c)->close();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ldap/ber.hpp"

struct x509_store_st;

namespace kelb::ldap {

inline constexpr ErrorId ErrInvalidCredentials{"ldap: invalid user name or password"};
inline constexpr ErrorId ErrUserNotFound{"ldap: user not found"};
// The identity of every refusal by the server other than bad credentials
// (AsError reads its code back).
inline constexpr ErrorId ErrResult{"ldap: result"};
inline constexpr ErrorId ErrClosed{"ldap: connection closed"};

using Clock = std::chrono::steady_clock;

// Trust anchors for the server's certificate.
class CertPool {
 public:
  // Every certificate of a PEM text; none is "no certificates in " + where.
  static Result<CertPool> FromPEM(std::string_view pem, std::string_view where);
  x509_store_st* store() const { return store_.get(); }
  size_t size() const { return count_; }

 private:
  std::shared_ptr<x509_store_st> store_;
  size_t count_ = 0;
};

struct Config {
  std::string URL;
  bool StartTLS = false;
  bool Insecure = false;
  std::optional<CertPool> RootCAs;  // absent: the system's trusted roots
  std::string BindDN;
  std::string BindPassword;
  std::string BaseDN;
  std::string UserFilter;
  std::string UserDN;
  std::string GroupFilter;
  std::string GroupBaseDN;
  std::vector<std::string> Attributes;
  std::chrono::milliseconds Timeout{0};  // zero or less: 10 seconds
  bool NestedGroups = false;
  int64_t NestedDepth = 0;
};

// The time limit of one step of a configuration.
std::chrono::milliseconds stepLimit(const Config& c);

// A result the server refused with (other than code 49).
struct Error {
  int64_t Code = 0;
  std::string Message;
  // "ldap: result CODE: MESSAGE", or "ldap: result CODE".
  std::string text() const;
  kelb::Error err() const { return kelb::Error(text(), ErrResult); }
};
// The refusal inside e (also when wrapped), if it is one.
std::optional<Error> AsError(const kelb::Error& e);

struct Entry {
  std::string DN;
  std::map<std::string, std::vector<std::string>> Attrs;  // names lower-cased
  std::vector<std::string> Groups;

  // The first value of an attribute (any letter case), or "".
  std::string First(std::string_view name) const;
  std::vector<std::string> Get(std::string_view name) const;
};
// The same for an entry that may be absent.
std::string First(const Entry* e, std::string_view name);
std::vector<std::string> Get(const Entry* e, std::string_view name);

enum Scope : int64_t { ScopeBase = 0, ScopeSubtree = 2 };

// Of one operation, at most this many bytes are read (entries included).
inline constexpr size_t kMaxOperationBytes = 64u << 20;
// Messages of another ID skipped while one answer is awaited.
inline constexpr int kMaxSkipped = 100;

class Transport;

class conn {
 public:
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  Status startTLS();
  Status bind(std::string_view dn, std::string_view password);
  // sizeLimit 0 asks for no limit; otherwise no more entries than that are
  // kept, and an entry beyond it is taken as the server's sizeLimitExceeded
  // (the connection is closed, the entries so far returned).
  Result<std::vector<Entry>> search(std::string_view base, Scope scope, std::string_view filter,
                                    const std::vector<std::string>& attrs, int64_t sizeLimit);
  Result<int64_t> send(std::string_view op);
  // The protocol operation of the next message with that ID; it views a
  // buffer of the connection that the next read reuses.
  Result<element> read(int64_t id);
  // Unbinds (within 2 seconds, failure ignored) and closes. Idempotent.
  void close();

  // The ID of the last message sent.
  int64_t lastID() const { return id_; }

 private:
  friend Result<std::unique_ptr<conn>> dial(const Config&, Clock::time_point);
  conn() = default;
  Clock::time_point deadline() const;

  std::unique_ptr<Transport> t_;
  int64_t id_ = 0;
  std::chrono::milliseconds timeout_{10000};
  Clock::time_point overall_ = Clock::time_point::max();
  std::string host_;
  std::string buf_;
  size_t opBytes_ = 0;
  bool closed_ = false;
  // TLS settings for StartTLS.
  bool insecure_ = false;
  std::optional<CertPool> roots_;
};

// Opens a connection (StartTLS when configured); overall bounds every step
// of the connection's life.
Result<std::unique_ptr<conn>> dial(const Config& c, Clock::time_point overall = Clock::time_point::max());

// A SearchResultEntry operation as an Entry, attribute names lower-cased.
Result<Entry> entryOf(const element& op);

// resultCode of an LDAPResult-shaped response: nothing for success,
// ErrInvalidCredentials for 49, an Error for the rest.
Status result(const element& resp);

}  // namespace kelb::ldap
