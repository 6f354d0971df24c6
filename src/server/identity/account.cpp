/*
 * Issues and checks the short-lived proofs behind sign-in and account changes. Mailed secrets go
 * into a token collection under the data directory, keyed by hash: issue writes them, peek tests
 * them and redeem uses them up. Challenges, pending set-ups and the last accepted TOTP steps live
 * in memory under mu_, so a restart forgets them. That mutex is not recursive, so no method may
 * call another that takes it while holding it.
 */
#include "server/identity/account.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/secrets.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

AccountSecurity::AccountSecurity(AccountOptions opts) : now_(std::move(opts.now)) {}

Result<std::unique_ptr<AccountSecurity>> AccountSecurity::openAccountSecurity(const std::string& dataDir,
                                                                              AccountOptions opts) {
  // Copied first, because the next line moves opts away.
  store::Options so = opts.store;
  std::unique_ptr<AccountSecurity> a(new AccountSecurity(std::move(opts)));
  auto c = store::OpenCataloged<AuthToken>(dataDir, store::catalog::kAuthTokens, so);
  if (!c) return std::unexpected(c.error());
  a->tokens_.emplace(std::move(*c));
  return a;
}

void AccountSecurity::Close() {
  if (tokens_) (void)tokens_->Close();
}

Result<std::string> AccountSecurity::issue(std::string_view kind, std::string_view user,
                                           std::chrono::nanoseconds lifetime) {
  std::string secret = NewSecret(32);
  cot::Time t = now();
  // Makes the sweep and the write one step. Without it, two calls for the same kind and user could
  // each miss the other's record and leave two live secrets.
  std::lock_guard lock(issueMu_);
  for (const auto& rec : tokens_->All()) {
    if (rec.expires < t || (rec.kind == kind && rec.user == user)) (void)tokens_->Delete(rec.id);
  }
  AuthToken rec{tokenHash(secret), std::string(kind), std::string(user), t + lifetime};
  if (auto st = tokens_->Put(rec.id, rec); !st) return std::unexpected(st.error());
  // The plain secret leaves only through this return; the record holds just its hash.
  return secret;
}

std::optional<std::string> AccountSecurity::redeem(std::string_view kind, std::string_view secret) {
  std::string id = tokenHash(utf8::TrimSpace(secret));
  cot::Time t = now();
  std::optional<std::string> user;
  (void)tokens_->Update(id, [&](AuthToken& rec, bool exists) -> Result<bool> {
    if (!exists) return Fail("absent");  // nothing written
    // A secret is still good at the exact moment it expires. One presented as the wrong kind is
    // refused without being used up.
    if (rec.kind != kind || t > rec.expires) return Fail("refused");
    user = rec.user;
    return false;
  });
  return user;
}

// Applies the same tests as redeem but reserves nothing: a redeem that follows can still fail if
// the secret expires or is used in between.
std::optional<std::string> AccountSecurity::peek(std::string_view kind, std::string_view secret) const {
  auto rec = tokens_->Get(tokenHash(utf8::TrimSpace(secret)));
  if (!rec || rec->kind != kind || now() > rec->expires) return std::nullopt;
  return rec->user;
}

std::string AccountSecurity::newTOTPSecret() {
  // 20 bytes are 160 bits, which fill exactly 32 base32 characters.
  std::string raw(20, '\0');
  randomBytes(raw.data(), raw.size());
  return base32Encode(raw);
}

Result<std::string> AccountSecurity::totpAt(std::string_view secret, uint64_t counter) {
  std::string clean;
  // Accepts a secret as people copy it, in groups or in lower case.
  for (char c : secret) {
    if (c == ' ') continue;
    clean += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  auto key = base32Decode(clean);
  if (!key) return Fail("illegal base32 data in the secret");
  std::string msg(8, '\0');
  // Writes the counter big-endian: 258 ends in the bytes 1 and 2, after six zeros.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = hmacSha1(*key, msg);
  // The low four bits of the last byte give an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 20-byte digest. A last byte of 0x5a selects bytes 10 to 13.
  size_t off = static_cast<unsigned char>(mac[19]) & 0x0f;
  uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(mac[off])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 3]));
  v &= 0x7fffffff;
  return fmt::format("{:06d}", v % 1000000);
}

bool AccountSecurity::checkTOTP(std::string_view user, std::string_view secret, std::string_view code) {
  std::string c;
  for (char ch : utf8::TrimSpace(code)) {
    if (ch != ' ') c += ch;
  }
  if (c.size() != 6) return false;
  int64_t step = now().UnixSeconds() / 30;
  // Tries the previous, current and next 30-second step to allow for clock drift: at 95 seconds
  // the step is 3, and codes of 2, 3 and 4 match.
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    auto v = totpAt(secret, static_cast<uint64_t>(s));
    if (!v) return false;
    if (!constantTimeEqual(*v, c)) continue;
    std::lock_guard lock(mu_);
    auto& last = lastStep_[std::string(user)];
    // A code works once: after step 4 is accepted, codes of steps 3 and 4 are refused. Comparing
    // and storing under one lock lets just one of two simultaneous requests with the same code
    // succeed.
    if (last >= s) return false;
    last = s;
    return true;
  }
  return false;
}

std::string AccountSecurity::sixDigits() {
  unsigned char raw[4];
  randomBytes(raw, sizeof raw);
  uint32_t v =
      (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | uint32_t(raw[3]);
  return fmt::format("{:06d}", v % 1000000);
}

// Only letter case is forgiven. The hyphen is part of the hashed text, so it must be typed as
// shown.
std::string recoveryHash(std::string_view code) {
  return tokenHash(asciiLower(code));
}

std::pair<std::vector<std::string>, std::vector<std::string>> AccountSecurity::recoveryCodes(int count) {
  std::vector<std::string> codes, hashes;
  for (int i = 0; i < count; ++i) {
    std::string s = asciiLower(NewSecret(9));
    std::string code = s.substr(0, 5) + "-" + s.substr(5, 5);
    // Hashed before the code is moved away; codes[i] and hashes[i] belong together.
    hashes.push_back(recoveryHash(code));
    codes.push_back(std::move(code));
  }
  return {std::move(codes), std::move(hashes)};
}

std::string AccountSecurity::addChallenge(LoginChallenge c) {
  std::string id = NewSecret(24);
  cot::Time t = now();
  std::lock_guard lock(mu_);
  // Taken out before the call: arguments have no fixed order of evaluation, so c could be moved
  // before its fields were read.
  std::string user = c.user;
  cot::Time expires = c.expires;
  ChallengesEvicted += challenges_.put(id, std::move(user), expires, std::move(c), t);
  return id;
}

std::size_t AccountSecurity::challengeCount() {
  std::lock_guard lock(mu_);
  return challenges_.size();
}

std::optional<LoginChallenge> AccountSecurity::challenge(std::string_view id) {
  std::lock_guard lock(mu_);
  const LoginChallenge* c = challenges_.find(id, now());
  if (!c) return std::nullopt;
  // Returns a copy, since the table's entry may go once the lock is released. Changing the copy's
  // tries has no effect; challengeFailed counts in the table.
  return *c;
}

void AccountSecurity::dropChallenge(std::string_view id) {
  std::lock_guard lock(mu_);
  challenges_.erase(id);
}

void AccountSecurity::challengeFailed(std::string_view id) {
  std::lock_guard lock(mu_);
  LoginChallenge* c = challenges_.find(id, now());
  if (c && ++c->tries >= kMaxCodeTries) challenges_.erase(id);
}

void AccountSecurity::setPending(const std::string& key, std::string value) {
  cot::Time exp = now() + kPendingLifetime;
  std::lock_guard lock(mu_);
  // Replaces any set-up under the key, with a fresh lifetime and no tries counted.
  pending_[key] = Pending{std::move(value), exp, 0};
}

std::optional<std::string> AccountSecurity::pending(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return std::nullopt;
  if (it->second.expires < now()) {
    pending_.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

// An accepted value leaves the set-up in place, until dropPending, a replacement or its expiry
// ends it.
PendingCheck AccountSecurity::checkPending(const std::string& key,
                                           const std::function<bool(const std::string&)>& check) {
  auto value = pending(key);
  if (!value) return PendingCheck::Missing;
  // The check runs without the lock: a TOTP check takes it for its own step.
  if (check(*value)) return PendingCheck::Accepted;
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  // The set-up may have been dropped or replaced while the check ran, so it is looked up again.
  // Comparing the value keeps a wrong code for the old set-up from counting against a new one.
  if (it != pending_.end() && it->second.value == *value && ++it->second.tries >= kMaxCodeTries)
    pending_.erase(it);
  return PendingCheck::Wrong;
}

void AccountSecurity::dropPending(const std::string& key) {
  std::lock_guard lock(mu_);
  pending_.erase(key);
}

}  // namespace kelb::server
