/*
 * Checks a name and password against, in turn, a short-lived cache of verified sign-ins, the
 * stored hash, enrollment tokens when the caller allows them, and an external authenticator. A
 * success from the authenticator creates or refreshes a local account with its groups before an
 * identity is returned. Cached digests live in verified_ under vmu_, while the authenticator is
 * copied out under cbmu_ so that it runs without a lock held. Refused credentials count against
 * the caller's address in the limiter.
 */
#include "server/identity/directory.hpp"

#include "base/ascii.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

constexpr auto kVerifiedFor = std::chrono::minutes(15);
constexpr auto kLastLoginEvery = std::chrono::hours(1);

bool sameDigest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  auto view = [](const std::array<unsigned char, 32>& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  return constantTimeEqual(view(a), view(b));
}

}  // namespace

// The digest covers name and password together, and the last field marks the entry as an outside
// sign-in, which CheckPassword later reports as "ldap". The entry lapses after kVerifiedFor.
void Directory::remember(std::string_view name, std::string_view password) {
  VerifyEntry e{digest(name, password), now() + kVerifiedFor, true};
  std::lock_guard lock(vmu_);
  verified_[std::string(name)] = e;
}

// Prefers the name the authenticator reports, folded to lower case, and falls back to the typed
// one if that is not a valid user name. Typed "Bob" with no reported name gives "bob".
std::string Directory::outsideName(std::string_view typed, const ExternalAuth& auth) {
  std::string n = ascii::Lower(auth.Name.empty() ? typed : std::string_view(auth.Name));
  return ValidUserName(n) ? n : ascii::Lower(typed);
}

Result<IdentityPtr> Directory::CheckPassword(std::string_view address, std::string_view name,
                                             std::string_view password, PasswordUse use) {
  if (limiter_->blocked(address)) return Fail(ErrTooManyAttempts);
  auto user = users_->Get(name);
  if (!user) {
    // An outside account lives under its folded name: every spelling of it
    // finds the one account, its remembered sign-in and its disabled flag.
    if (auto folded = users_->Get(ascii::Lower(name)); folded && folded->external) user = std::move(folded);
  }
  // Every failing path costs one full key derivation, whether the name is unknown,
  // the account disabled, without a password or with an unusable hash.
  bool derived = false;

  if (user && !user->disabled) {
    auto dg = digest(user->name, password);
    bool cached = false;
    bool outside = false;
    {
      std::lock_guard lock(vmu_);
      if (auto it = verified_.find(user->name); it != verified_.end()) {
        // A hit needs both an unexpired entry and the same digest, so a different password falls
        // through to the full check below.
        cached = now() < it->second.expires && sameDigest(it->second.digest, dg);
        outside = it->second.outside;
      }
    }
    // A remembered sign-in keeps the way it was made.
    if (cached) return identityFor(outside ? "ldap" : "password", *user);

    if (!user->hash.empty()) {
      HashCheck check = checkHashDetail(user->hash, password);
      // An unusable hash leaves derived false, so the placeholder derivation below still runs; a
      // plain mismatch has already paid that cost.
      if (check == HashCheck::Unusable) {
        log_.Warn("stored password hash is not usable; the account cannot sign in with a password",
                  {{"user", user->name}});
      } else {
        derived = true;
      }
      if (check == HashCheck::Match) {
        {
          std::lock_guard lock(vmu_);
          verified_[user->name] = VerifyEntry{dg, now() + kVerifiedFor};
        }
        cot::Time t = now();
        // Limits the write to one per hour: a sign-in 40 minutes after the stored one leaves
        // lastLogin as it is.
        if (t - user->lastLogin > kLastLoginEvery) {
          // Bookkeeping only: neither the cache nor the account's clients are affected.
          (void)users_->Update(name, [&](server::User& rec, bool exists) -> Result<bool> {
            if (!exists) return Fail(ErrNoSuchUser);
            rec.lastLogin = t;
            return true;
          });
        }
        return identityFor("password", *user);
      }
    }

    // An enrollment token may stand in for the password here. Its use is not counted by this
    // check; ConsumeToken does that.
    if (use == PasswordUse::Enrollment) {
      if (auto id = useToken(password, name, "enroll")) return id;
    }
  }
  if (!derived) (void)checkHash(kPlaceholderHash, password);

  std::shared_ptr<const ExternalFn> external;
  {
    std::lock_guard lock(cbmu_);
    external = external_;
  }
  // The authenticator may vouch for an unknown name, or for an enabled account that is external or
  // has no password hash. A local account with a hash is never handed to it.
  bool outsideAllowed = !user || (!user->disabled && (user->external || user->hash.empty()));
  if (external && outsideAllowed && ValidUserName(name)) {
    auto auth = (*external)(std::string(name), std::string(password));
    if (auth) {
      const std::string account = outsideName(name, *auth);
      if (auto id = externalLogin(account, *auth)) {
        // Must follow externalLogin, which forgets the account's cached entry and would otherwise
        // wipe this one.
        remember(account, password);
        return id;
      }
    } else if (auth.error().Is(ErrOutsideUnavailable)) {
      // A directory outage is no guess at a password: counting it would lock
      // out every user behind one address for the limiter's whole period.
      return Fail(ErrDirectoryUnreachable);
    }
  }
  limiter_->fail(address);
  return Fail(ErrBadCredentials);
}

Result<IdentityPtr> Directory::externalLogin(std::string_view name, const ExternalAuth& auth) {
  auto base = trimmedNames(auth.Groups);
  auto readOnly = trimmedNames(auth.ReadOnly);
  auto writeOnly = trimmedNames(auth.WriteOnly);
  // An account with no groups at all lands in the anon_ group rather than in none.
  if (base.empty() && readOnly.empty() && writeOnly.empty()) base.push_back(anon_);
  std::vector<std::string> all = base;
  all.insert(all.end(), readOnly.begin(), readOnly.end());
  all.insert(all.end(), writeOnly.begin(), writeOnly.end());
  // Groups are ensured before the account is stored, so a failure here leaves the user record
  // untouched.
  if (auto st = ensureGroups(all); !st) return std::unexpected(st.error());

  cot::Time t = now();
  auto stored = users_->Update(name, [&](server::User& rec, bool exists) -> Result<bool> {
    // Checked again inside the update, because the record may have changed since CheckPassword
    // read it, and the account name may differ from the typed one.
    if (exists && !rec.external && !rec.hash.empty()) return Fail("a local account with this name exists");
    if (exists && rec.disabled) return Fail(ErrAccountDisabled);
    if (!exists) {
      rec = server::User{};
      rec.name = std::string(name);
      rec.created = t;
    }
    rec.external = true;
    rec.in = base;
    // With Groups A, ReadOnly B and WriteOnly C, the account gets in = A, C and out = A, B. Both
    // lists are replaced at each outside login, so memberships withdrawn outside disappear here
    // too.
    rec.in.insert(rec.in.end(), writeOnly.begin(), writeOnly.end());
    rec.out = base;
    rec.out.insert(rec.out.end(), readOnly.begin(), readOnly.end());
    rec.admin = auth.Admin;
    // Empty attributes leave the stored values alone, unlike the groups and the admin flag, which
    // are overwritten each time.
    if (!auth.Callsign.empty()) rec.callsign = auth.Callsign;
    if (!auth.Team.empty()) rec.team = auth.Team;
    if (!auth.Role.empty()) rec.teamRole = auth.Role;
    rec.lastLogin = t;
    return true;
  });
  if (!stored) return std::unexpected(stored.error());
  std::string n(name);
  forget(n);
  notifyChange(n);
  return identityFor("ldap", *stored);
}

}  // namespace kelb::server
