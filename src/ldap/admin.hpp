// Administration of directory entries: one connection bound as the service
// account that reads, searches, adds, modifies and deletes entries and sets
// passwords (RFC 4511 sections 4.5 to 4.8, RFC 3062). Blocking, like the
// connection under it; one handle serves one task and is closed with it.
//
//   auto a = OpenAdmin(cfg);
//   if (!a) ...;                       // dial or service-account bind failed
//   auto e = a->Read("uid=carol,ou=people,dc=example,dc=test", {"cn"});
//   auto st = a->Modify(e->DN, {{OpReplace, "mail", {"c@x"}}});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ldap/conn.hpp"

namespace kelb::ldap {

// The extended operation that sets a password for the directory to store by
// its own policy (hashed, as a rule).
inline constexpr std::string_view kPasswordModifyOID = "1.3.6.1.4.1.4203.1.11.1";

enum ChangeOp : int64_t { OpAdd = 0, OpDelete = 1, OpReplace = 2 };

// One modification of a ModifyRequest; a delete without values removes the
// attribute.
struct Change {
  int64_t Op = OpAdd;
  std::string Attr;
  std::vector<std::string> Values;
};

// The attributes of a new entry; those without values are left out.
using AttrSet = std::map<std::string, std::vector<std::string>>;

class Admin {
 public:
  Admin(Admin&&) noexcept = default;
  Admin& operator=(Admin&&) noexcept = default;
  ~Admin() { Close(); }

  // Unbinds and closes; idempotent.
  void Close();

  // The entry itself (base scope); the server's noSuchObject when it is not
  // there, ErrUserNotFound when the server shows nothing.
  Result<Entry> Read(std::string_view dn, const std::vector<std::string>& attrs);
  // The whole subtree below base; sizeLimitExceeded after some entries
  // gives those entries.
  Result<std::vector<Entry>> Search(std::string_view base, std::string_view filter,
                                    const std::vector<std::string>& attrs, int64_t sizeLimit);
  Status Add(std::string_view dn, const AttrSet& attrs);
  // The changes in their order, in one request.
  Status Modify(std::string_view dn, const std::vector<Change>& changes);
  Status Delete(std::string_view dn);
  // The Password Modify extended operation for the entry dn.
  Status SetPassword(std::string_view dn, std::string_view password);
  // Whether the root DSE lists the extended operation; read once per handle.
  // A root DSE that cannot be read lists nothing.
  bool Supports(std::string_view oid);

  const Config& config() const { return cfg_; }

 private:
  friend Result<Admin> OpenAdmin(const Config& c);
  Admin(std::unique_ptr<conn> c, Config cfg) : c_(std::move(c)), cfg_(std::move(cfg)) {}
  // Sends one request and decodes the result of its answer, which must
  // carry the tag want.
  Status roundTrip(std::string_view request, uint8_t want);

  std::unique_ptr<conn> c_;
  Config cfg_;
  std::optional<std::vector<std::string>> extensions_;
};

// Connects and binds as BindDN when it is set (anonymous otherwise); a
// failed bind closes the connection and is returned unchanged.
Result<Admin> OpenAdmin(const Config& c);

// The AddRequest attribute list: attributes in ascending byte order, values
// in their order, attributes without values left out.
std::string attrList(const AttrSet& attrs);

}  // namespace kelb::ldap
