// The directory: accounts, groups, tokens and revoked serials, and the only place
// where an Identity is made from an account.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/expiring_table.hpp"
#include "cot/time.hpp"
#include "server/frame/log.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/group_mask.hpp"
#include "server/identity/identity.hpp"
#include "server/identity/limiter.hpp"
#include "server/identity/password.hpp"
#include "server/identity/records.hpp"
#include "server/identity/session.hpp"
#include "store/collection.hpp"

namespace kelb::pki {
class Certificate;
}

namespace kelb::server {

inline constexpr std::string_view kDefaultAnonGroup = "__ANON__";
// Dashboard sessions one account may hold, and all accounts together.
inline constexpr std::size_t kSessionsPerUser = 32;
inline constexpr std::size_t kSessionsMost = 20000;

// User names: 1-64 of letters, digits, ".", "_", "@" and "-".
bool ValidUserName(std::string_view name);
// Group names: 1-64 of letters, digits, space, ".", "_", ":", "@", "(", ")" and "-".
bool validGroupName(std::string_view name);
// Sorted by byte value, duplicates removed.
std::vector<std::string> uniqueSorted(std::vector<std::string> list);

// What an outside sign-in reports about an account; never stored.
struct ExternalAuth {
  // The outside directory's own name for the user (its uid), whatever
  // spelling was typed; empty when it gives none.
  std::string Name;
  std::vector<std::string> Groups;     // read and write
  std::vector<std::string> ReadOnly;   // read only
  std::vector<std::string> WriteOnly;  // write only
  bool Admin = false;
  std::string Callsign;
  std::string Team;
  std::string Role;
};

// Where a password sign-in happens. An enrollment code stands in for a password
// only where a device is enrolling (certificate enrollment and the TAK enrollment
// routes) or signs in to a service it holds no other secret for (voice, video),
// and is not spent there; the dashboard, the administrator API, the OAuth token
// endpoint and every other sign-in pass SignIn.
enum class PasswordUse { SignIn, Enrollment };

// A token as it is made: the secret is handed out this once.
struct NewToken {
  std::string secret;
  Token token;
};

struct DirectoryOptions {
  Logger log;
  // The clock of every time the directory writes or compares; the wall clock when empty.
  std::function<cot::Time()> now;
  store::Options store;
};

class Directory {
 public:
  using ChangeFn = std::function<void(const std::string& user)>;
  using ExternalFn =
      std::function<Result<ExternalAuth>(const std::string& user, const std::string& password)>;

  // Opens users, groups, tokens and revoked in folder (all durable) and makes sure
  // the anonymous group exists.
  static Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& folder,
                                                          std::string_view anonGroup = kDefaultAnonGroup,
                                                          DirectoryOptions opts = {});
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Closes the four collections; errors are ignored.
  void Close();

  // Told after a user record changed or was deleted (the server rebuilds the
  // identities of that user's clients). Runs on the caller's task, no lock held.
  void SetOnChange(ChangeFn fn);
  // Told after a group was made or deleted, here or on another cluster node
  // (the voice channels follow the groups). Runs on the caller's task, no
  // lock held.
  using GroupsFn = std::function<void()>;
  void SetOnGroups(GroupsFn fn);
  // The outside (directory-server) sign-in; unset means none.
  void SetExternal(ExternalFn fn);
  // Told when a user's password changes, the account is disabled or deleted:
  // every token issued to the user must stop working (the OAuth store). Its
  // failure is returned by the change that triggered it.
  using RevokeFn = std::function<Status(const std::string& user)>;
  void SetTokenRevoker(RevokeFn fn);
  // Told each serial put on the revoked list, here or by another cluster
  // node, once it is refused: what is connected with that certificate goes.
  // Runs on the caller's task, no lock held.
  using RevokedFn = std::function<void(const std::string& serial)>;
  void SetOnRevoked(RevokedFn fn);

  // ---- groups
  Result<server::Group> EnsureGroup(std::string_view name, std::string_view description, bool system);
  Status ensureGroups(const std::vector<std::string>& names);
  std::vector<server::Group> Groups() const;  // by bit ascending
  std::optional<server::Group> Group(std::string_view name) const;
  Status DeleteGroup(std::string_view name);
  GroupMask Mask(const std::vector<std::string>& names) const;
  std::vector<std::string> Names(const GroupMask& mask) const;  // sorted by byte value
  const std::string& AnonGroup() const { return anon_; }
  // The groups that records made by this identity take: the names of its write
  // mask, or only the anonymous group when there are none (or no identity).
  std::vector<std::string> identityGroups(const IdentityPtr& id) const;

  // ---- users
  std::optional<server::User> User(std::string_view name) const;
  std::vector<server::User> Users() const;
  int64_t UserCount() const;
  Result<server::User> AddUser(std::string_view name, std::string_view password, bool admin,
                               std::vector<std::string> groups);
  // AddUser whose record fill completes before the one write that stores it
  // (an account that must never exist enabled, even for a moment).
  Result<server::User> AddUserWith(std::string_view name, std::string_view password, bool admin,
                                   std::vector<std::string> groups,
                                   const std::function<void(server::User&)>& fill);
  // The stored record, or a new outside account in the anonymous group. A failure to
  // store the new account is returned.
  Result<server::User> EnsureExternalUser(std::string_view name);
  // Stores a carried-over account as given unless one of that name exists (in
  // one read-modify-write); true when it was stored.
  Result<bool> importUser(const server::User& rec);
  using UserChange = std::function<Status(server::User&)>;
  Result<server::User> UpdateUser(std::string_view name, const UserChange& change);
  Status SetPassword(std::string_view name, std::string_view password);
  Status SetGroups(std::string_view name, const std::vector<std::string>& in,
                   const std::vector<std::string>& out);
  // Each entry "<group>|IN" or "<group>|OUT" -> whether it is active.
  Status SetActive(std::string_view name, const std::map<std::string, bool>& entries);
  // Revokes the user's certificates, removes the tokens, sessions and the record.
  Counted DeleteUser(std::string_view name);
  // Drops the remembered sign-in of name, in the spelling given and folded
  // to lower case (the key of an outside account).
  void forget(std::string_view name);
  // Drops every remembered outside sign-in (a change in the outside
  // directory that may touch any of its users).
  void forgetOutside();
  // The key of an outside account: the directory's name for the user (else
  // the name typed), in lower case, as the directory compares names; the
  // typed name when the directory's is no valid user name.
  static std::string outsideName(std::string_view typed, const ExternalAuth& auth);

  // ---- identities
  IdentityPtr identityFor(std::string_view via, const server::User& user) const;
  Result<IdentityPtr> Identity(std::string_view name, std::string_view via) const;
  IdentityPtr Anonymous() const { return anonymous_; }

  // ---- passwords
  Result<IdentityPtr> CheckPassword(std::string_view address, std::string_view name,
                                    std::string_view password, PasswordUse use);
  Result<IdentityPtr> externalLogin(std::string_view name, const ExternalAuth& auth);
  Limiter& limiter() { return *limiter_; }

  // ---- tokens
  // certSerial: the client certificate that asked for it (the token ends
  // with it); empty when none did.
  Result<NewToken> CreateToken(std::string_view user, std::string_view kind, std::string_view name,
                               std::chrono::nanoseconds lifetime, int64_t maxUses,
                               std::string_view certSerial = {});
  std::vector<Token> Tokens() const;  // by id ascending
  Status DeleteToken(std::string_view id);
  // Checks a secret; user and kind, when not empty, must match the token. Counts no use.
  Result<IdentityPtr> useToken(std::string_view secret, std::string_view user, std::string_view kind);
  // Holds one use of a token for an enrollment in progress, in the same
  // read-modify-write that checks the token is still valid and not used up, so two
  // parallel enrollments cannot both spend the last use.
  Status ReserveToken(std::string_view id);
  // Counts one use (turning a reservation into a use when there is one); the use
  // that reaches maxUses removes the token.
  Status ConsumeToken(std::string_view id);
  // Gives a reservation back when the enrollment failed.
  void ReleaseToken(std::string_view id);
  // An API token as a bearer credential, counted against the address on failure.
  Result<IdentityPtr> CheckToken(std::string_view address, std::string_view secret);
  // Rebuilds the secret index from the stored tokens; for changes that bypass the
  // collection's change hook (records replicated from another node).
  void reindexTokens();

  // ---- sessions
  // A new session; past kSessionsPerUser sessions of the user the oldest of
  // them ends, past kSessionsMost in all the oldest of anyone's. A sign-in
  // never fails for want of room.
  Session NewSession(std::chrono::nanoseconds lifetime, const server::User& user);
  std::optional<Session> SessionFor(std::string_view id);
  void EndSession(std::string_view id);
  // Every session of user but the one with the id keep (none when empty).
  void EndSessions(std::string_view user, std::string_view keep = {});
  void EndUserSessions(std::string_view user) { EndSessions(user); }
  std::size_t SessionCount() const;
  // Live sessions ended by the caps to make room for new ones.
  std::atomic<std::uint64_t> SessionsEvicted{0};

  // ---- certificates
  Status RecordCert(std::string_view user, const CertRecord& record);
  Status revoke(std::string_view serial, std::string_view user);
  Status RevokeCert(std::string_view serial);
  Counted RevokeAll(std::string_view user);
  bool IsRevoked(std::string_view serial) const;
  // An account holds a certificate of that serial, or it was revoked here.
  bool KnowsCert(std::string_view serial) const;
  // Adds a serial revoked elsewhere (another cluster node) to the in-memory set.
  void noteRevoked(std::string_view serial);

  // ---- replication between cluster nodes
  // The collection "users", "groups", "tokens" or "revoked"; null for any other name.
  store::RawCollection* replicated(std::string_view name);
  // A group record from another node with this node's bit for its name (the
  // lowest free bit for a new name); a deletion drops the name's bit. A
  // record that does not decode comes back as it came.
  std::string adjustRemoteGroup(const std::string& key, const std::string& raw, bool deleted);
  // After a replicated user record: the cached password check goes and the
  // change callback runs.
  void remoteUserChanged(const std::string& name);
  // After a replicated group record: the groups callback runs.
  void remoteGroupChanged() { notifyGroups(); }
  // After a replicated token record: its index entry follows the store.
  void remoteTokenChanged(const std::string& id) { indexToken(id); }

  cot::Time now() const { return now_ ? now_() : cot::Time::Now(); }

 private:
  struct TokenEntry {
    std::string hash;
    store::Text text;  // the stored text the decoded token came from
    Token token;
  };

  Directory(std::string anon, DirectoryOptions opts);
  std::shared_ptr<server::Identity> buildIdentity(std::string_view via, const server::User& user) const;
  void notifyChange(const std::string& name);
  void notifyGroups();
  Status revokeIssued(const std::string& name);
  void notifyRevoked(const std::string& serial);
  void indexToken(const std::string& id);
  std::optional<Token> tokenByHash(const std::string& hash);
  void remember(std::string_view name, std::string_view password);

  std::optional<store::Collection<server::User>> users_;
  std::optional<store::Collection<server::Group>> groups_;
  std::optional<store::Collection<Token>> tokens_;
  std::optional<store::Collection<Revoked>> revoked_;
  std::string anon_;
  Logger log_;
  std::function<cot::Time()> now_;

  mutable std::shared_mutex mu_;  // bits_, names_, revSet_
  std::unordered_map<std::string, unsigned> bits_;
  std::map<unsigned, std::string> names_;
  std::unordered_set<std::string> revSet_;

  struct VerifyEntry {
    std::array<unsigned char, 32> digest;
    cot::Time expires;
    bool outside = false;  // checked by the outside sign-in, not the stored hash
  };
  mutable std::mutex vmu_;
  std::unordered_map<std::string, VerifyEntry> verified_;

  mutable std::mutex smu_;
  ExpiringTable<Session, std::chrono::system_clock::time_point> sessions_{
      {.perOwner = kSessionsPerUser, .most = kSessionsMost}};

  mutable std::shared_mutex tmu_;  // the token index
  std::unordered_map<std::string, TokenEntry> tokenById_;
  std::unordered_map<std::string, std::vector<std::string>> tokenIdsByHash_;  // ids ascending
  std::mutex pmu_;
  std::unordered_map<std::string, int64_t> pending_;  // reserved uses by token id

  std::unique_ptr<Limiter> limiter_;
  IdentityPtr anonymous_;

  mutable std::mutex cbmu_;
  std::shared_ptr<const ChangeFn> onChange_;
  std::shared_ptr<const GroupsFn> onGroups_;
  std::shared_ptr<const ExternalFn> external_;
  std::shared_ptr<const RevokeFn> revoker_;
  std::shared_ptr<const RevokedFn> onRevoked_;
};

// A certificate record for an issued certificate: serial in lower-case hex, validity
// end, DER hash, subject and issuer in RFC 2253 form.
CertRecord newCertRecord(const pki::Certificate& cert, std::string_view clientUid, std::string_view source,
                         cot::Time now);

}  // namespace kelb::server
