// The account-security state: one-time secrets of mailed links (kept as their
// SHA-256 only), TOTP, six-digit codes, recovery codes, the sign-in challenges
// between the password and the second step, and second-factor set-ups that
// are under way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/expiring_table.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/records.hpp"
#include "store/collection.hpp"

namespace kelb::server {

inline constexpr std::chrono::hours kResetLifetime{1};
inline constexpr std::chrono::hours kVerifyLifetime{24};
inline constexpr std::chrono::hours kInviteLifetime{24 * 7};
inline constexpr std::chrono::hours kSignUpLifetime{24};
inline constexpr std::chrono::minutes kChallengeLifetime{5};
// Sign-in challenges open at once for one account, and for all of them.
inline constexpr std::size_t kChallengesPerUser = 5;
inline constexpr std::size_t kChallengesMost = 10000;
// A second-factor set-up that is not confirmed within this time, or after
// this many wrong codes, is dropped.
inline constexpr std::chrono::minutes kPendingLifetime{10};
inline constexpr int kMaxCodeTries = 5;

// One one-time secret, stored under the hex SHA-256 of the secret.
struct AuthToken {
  std::string id;
  std::string kind;  // "reset", "verify" or "invite"
  std::string user;  // for "invite" the invitation text
  cot::Time expires;

  static constexpr auto fields() {
    return std::tuple{json::field("id", &AuthToken::id), json::field("kind", &AuthToken::kind),
                      json::field("user", &AuthToken::user),
                      json::field<RecordTime>("expires", &AuthToken::expires)};
  }
};

// What an invitation secret carries.
struct InviteData {
  std::string email;
  std::vector<std::string> groups;
  static constexpr auto fields() {
    return std::tuple{json::field("email", &InviteData::email), json::field("groups", &InviteData::groups)};
  }
};

struct LoginChallenge {
  std::string user;
  std::string method;  // "totp" or "email"
  std::string code;    // the mailed code for "email"
  cot::Time expires;
  int tries = 0;
};

// The outcome of a code check against a pending set-up.
enum class PendingCheck { Accepted, Wrong, Missing };

struct AccountOptions {
  std::function<cot::Time()> now;
  store::Options store;
};

class AccountSecurity {
 public:
  static Result<std::unique_ptr<AccountSecurity>> openAccountSecurity(const std::string& dataDir,
                                                                      AccountOptions opts = {});
  void Close();

  // A new secret of the kind for the user; earlier live secrets of the same
  // kind and user and every expired one are removed. A failed write is
  // returned: a link that was not stored must not be mailed.
  Result<std::string> issue(std::string_view kind, std::string_view user, std::chrono::nanoseconds lifetime);
  // The user text and true when the secret is live and of the kind; it is then
  // used up. Every failure reads the same.
  std::optional<std::string> redeem(std::string_view kind, std::string_view secret);
  // Whether the secret is live and of the kind, without using it.
  std::optional<std::string> peek(std::string_view kind, std::string_view secret) const;

  static std::string newTOTPSecret();
  static Result<std::string> totpAt(std::string_view secret, uint64_t counter);
  bool checkTOTP(std::string_view user, std::string_view secret, std::string_view code);
  static std::string sixDigits();
  // count codes in the shown form, and their stored hashes.
  static std::pair<std::vector<std::string>, std::vector<std::string>> recoveryCodes(int count = 10);

  // ---- sign-in challenges
  // Stores the challenge under a new id. Past kChallengesPerUser open
  // challenges of the user the oldest of them goes, past kChallengesMost the
  // oldest of anyone's; expired ones leave in the order they were made.
  std::string addChallenge(LoginChallenge c);
  std::size_t challengeCount();
  // The live challenge; an expired one is deleted and reads as none.
  std::optional<LoginChallenge> challenge(std::string_view id);
  void dropChallenge(std::string_view id);
  // Counts a wrong code; the fifth removes the challenge.
  void challengeFailed(std::string_view id);

  // ---- second-factor set-ups: key = user name (TOTP secret) or "email:" +
  // user name (mailed code)
  void setPending(const std::string& key, std::string value);
  std::optional<std::string> pending(const std::string& key);
  // Checks a typed value against the live set-up with check; a wrong value
  // counts a try and the fifth drops the set-up.
  PendingCheck checkPending(const std::string& key, const std::function<bool(const std::string&)>& check);
  void dropPending(const std::string& key);

  cot::Time now() const { return now_ ? now_() : cot::Time::Now(); }
  // Open challenges the caps dropped to make room for new ones.
  std::atomic<std::uint64_t> ChallengesEvicted{0};
  // The one-shot secrets' collection, for replication; null once closed.
  store::Collection<AuthToken>* Records() { return tokens_ ? &*tokens_ : nullptr; }

 private:
  explicit AccountSecurity(AccountOptions opts);

  struct Pending {
    std::string value;
    cot::Time expires;
    int tries = 0;
  };

  std::function<cot::Time()> now_;
  std::optional<store::Collection<AuthToken>> tokens_;
  mutable std::mutex issueMu_;  // serialises the sweep and store of issue
  std::mutex mu_;
  ExpiringTable<LoginChallenge, cot::Time> challenges_{
      {.perOwner = kChallengesPerUser, .most = kChallengesMost}};
  std::unordered_map<std::string, int64_t> lastStep_;
  std::unordered_map<std::string, Pending> pending_;
};

// A recovery code as typed, to its stored form.
std::string recoveryHash(std::string_view code);

}  // namespace kelb::server
