// Sign-in on a running server: the version-2 upgrade at construction, the
// token keys of every purpose, the OAuth and account-secret stores, the
// outside identity provider, bearer tokens for the HTTP frame, outgoing mail
// and the sign-in routes.
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/identity/account.hpp"
#include "server/identity/bearer.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/kelb2.hpp"
#include "server/identity/mail.hpp"
#include "server/identity/oauth.hpp"
#include "server/identity/oidc.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

// Keeps the records of the upgrade, which runs before the server's log is
// open, so that none of its warnings is lost.
class HeldLog final : public LogHandler {
 public:
  // Owns copies of the text and the attributes, because what Handle receives are views that need
  // not outlive the call.
  struct Record {
    Level level;
    std::string msg;
    std::vector<OwnedLogAttr> attrs;
  };
  void Handle(Level level, std::chrono::system_clock::time_point, std::string_view msg,
              std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs) override {
    // The bound attributes go first and those of the call after them, and replay keeps that order.
    // The time is not stored, so a replayed record carries none of its own.
    Record r{level, std::string(msg), {}};
    r.attrs.assign(bound.begin(), bound.end());
    for (const auto& a : attrs) r.attrs.emplace_back(a);
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }
  void replay(const Logger& log) {
    std::vector<Record> rs;
    {
      std::lock_guard lk(mu_);
      // Swapping empties the list under the lock, and the logging happens outside it. A second
      // replay finds nothing, and a record that arrives meanwhile is not lost but waits for the
      // next one.
      rs.swap(records_);
    }
    for (const auto& r : rs) {
      std::vector<LogAttr> attrs;
      attrs.reserve(r.attrs.size());
      // These views point into the record's own attributes, which live until the loop over the
      // records ends.
      for (const auto& a : r.attrs) attrs.push_back(a.view());
      log.Log(r.level, r.msg, std::span<const LogAttr>(attrs.data(), attrs.size()));
    }
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace

// The order of the members matters: they are destroyed from last to first, so web and bearer go
// before the issuer, the provider and the account store whose plain pointers they were given.
struct Server::SignIn {
  TokenKeys keys;
  std::unique_ptr<OAuthIssuer> oauth;
  std::unique_ptr<AccountSecurity> acct;
  std::unique_ptr<OidcProvider> oidc;
  std::unique_ptr<BearerIdentities> bearer;
  std::shared_ptr<Mailer> mail;
  std::shared_ptr<HeldLog> held;
  std::once_flag webOnce;
  std::unique_ptr<IdentityWeb> web;
};

Result<bool> Server::upgradeVersion2() {
  // Creates the sign-in state that deriveTokenKeys, Keys, openOIDC and openAccountSecurity use
  // without a null test, so this has to run before them.
  signIn_ = std::make_shared<SignIn>();
  signIn_->held = std::make_shared<HeldLog>();
  Kelb2Options opts;
  opts.log = Logger(signIn_->held);
  auto r = MigrateKelb2(dataDir_, opts);
  if (!r) {
    std::string backup = (fs::path(dataDir_) / kKelb2Backup).string();
    return Failf("upgrading the data in {} from version 2: {} (the original files are in {})", dataDir_,
                 r.error().message(), backup);
  }
  return *r;
}

// Writes the success message without looking at the result of upgradeVersion2, so the caller
// decides by that result whether to call it. The server's log must be open by then.
void Server::reportUpgrade() {
  if (!signIn_ || !signIn_->held) return;
  signIn_->held->replay(log_);
  // Dropping the held log makes a second call return at the top, so the upgrade is reported once.
  signIn_->held.reset();
  log_.Info(
      "upgraded the data from version 2; users, certificates, revocations and shared files carried over",
      {{"backup", (fs::path(dataDir_) / kKelb2Backup).string()}});
}

void Server::deriveTokenKeys() {
  // Has to come before openOIDC and SignInWeb, which both take keys from here; keys derived later
  // would not reach them.
  signIn_->keys = TokenKeys::From(tokenKey_);
}

const TokenKeys& Server::Keys() const {
  return signIn_->keys;
}

OAuthIssuer* Server::OAuth() const {
  return signIn_ ? signIn_->oauth.get() : nullptr;
}

AccountSecurity* Server::Accounts() const {
  return signIn_ ? signIn_->acct.get() : nullptr;
}

OidcProvider* Server::Oidc() const {
  return signIn_ ? signIn_->oidc.get() : nullptr;
}

Status Server::openOIDC() {
  OAuthOptions oo;
  oo.log = log_;
  auto issuer = OAuthIssuer::openOIDC(dataDir_, signIn_->keys.oauth, oo);
  if (!issuer) return std::unexpected(issuer.error());
  SignIn& si = *signIn_;
  // Stored before the bearer lookup is built, because that takes plain pointers to the issuer and
  // the provider.
  si.oauth = std::move(*issuer);

  OidcOptions po;
  po.log = log_;
  si.oidc = std::make_unique<OidcProvider>(po);
  si.oidc->checkAtStart(Config()->oauth);
  si.bearer = std::make_unique<BearerIdentities>(si.oauth.get(), si.oidc.get(), dir_.get(),
                                                 [this] { return Config(); });
  si.mail = NewSmtpMailer([this] { return Config(); });

  // A new password, or an account disabled or deleted, ends every token the
  // server handed out to that user.
  dir_->SetTokenRevoker([this](const std::string& user) -> Status {
    // Looked up at each call and not captured. With no issuer there are no tokens to end, and the
    // password change goes through.
    OAuthIssuer* issuer = OAuth();
    if (!issuer) return Ok();
    Counted c = issuer->revokeUser(user);
    // The count is logged before the status is returned, so tokens that were revoked show up in
    // the log even when the call as a whole failed.
    if (c.count > 0) log_.Info("oauth tokens revoked", {{"user", user}, {"count", c.count}});
    return c.status;
  });
  return Ok();
}

void Server::closeOIDC() {
  // The directory lets go of the callback first, so that a password change during the stop does
  // not reach an issuer that is already closed. Both tests allow for a start that ended early.
  if (dir_) dir_->SetTokenRevoker({});
  if (signIn_ && signIn_->oauth) signIn_->oauth->Close();
}

Status Server::openAccountSecurity() {
  auto acct = AccountSecurity::openAccountSecurity(dataDir_);
  if (!acct) return std::unexpected(acct.error());
  signIn_->acct = std::move(*acct);
  return Ok();
}

void Server::closeAccountSecurity() {
  if (signIn_ && signIn_->acct) signIn_->acct->Close();
}

IdentityWeb& Server::SignInWeb() {
  SignIn& si = *signIn_;
  // Requests may arrive here at the same time: one builds the object and the others wait for it.
  // The pointers are copied at that moment and not refreshed, so the sign-in stores must be open
  // before the first call.
  std::call_once(si.webOnce, [this, &si] {
    IdentityWebDeps d;
    d.config = [this] { return Config(); };
    d.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& fn)
        -> Result<std::shared_ptr<const kelb::server::Config>> {
      // UpdateConfig returns the configuration and a status side by side. They are folded into one
      // result here, and on failure the error alone is passed on.
      auto [cfg, st] = UpdateConfig(fn);
      if (!st) return std::unexpected(st.error());
      return cfg;
    };
    d.dir = dir_.get();
    d.oauth = si.oauth.get();
    d.oidc = si.oidc.get();
    d.acct = si.acct.get();
    d.mail = si.mail;
    d.log = log_;
    d.stateKey = si.keys.state;
    // Mail that must not delay the reply runs as a counted task, so that
    // Stop waits for it.
    d.background = [this](std::function<void()> fn) { goBlocking("sign-in mail", std::move(fn)); };
    d.qrSVG = qrSVG;
    d.ldapCheck = [this](const LDAPConfig& l) { return ldapCheckService(l); };
    // Captures a copy of the data directory's path, so this callback does not depend on the server
    // object.
    d.forgetInitialPassword = [dir = dataDir_](const std::string& user) { forgetInitialPassword(dir, user); };
    si.web = std::make_unique<IdentityWeb>(std::move(d));
  });
  return *si.web;
}

Result<IdentityPtr> Server::tokenIdentity(std::string_view token) const {
  if (!signIn_ || !signIn_->bearer) return Fail("sign-in is not open");
  return signIn_->bearer->tokenIdentity(token);
}

Result<IdentityPtr> Server::oauthIdentity(std::string_view token) const {
  // Before sign-in is open a token gets this particular error in place of a general one, so the
  // caller can tell "not an OAuth token" from other failures.
  if (!signIn_ || !signIn_->bearer) return Fail(ErrNotOAuthToken);
  return signIn_->bearer->oauthIdentity(token);
}

bool Server::oidcUsable() const {
  // False while sign-in is not open yet, so callers can ask at any time.
  return signIn_ && signIn_->bearer && signIn_->bearer->oidcUsable();
}

Result<IdentityPtr> Server::oidcIdentity(std::string_view token) const {
  if (!signIn_ || !signIn_->bearer) return Fail("external sign-in is off");
  return signIn_->bearer->oidcIdentity(token);
}

Status Server::sendMail(const std::string& to, const std::string& subject, const std::string& body) {
  // The mailer is made in openOIDC, so mail sent before that fails with the same message as a mail
  // service that is not set up.
  if (!signIn_ || !signIn_->mail) return Fail(std::string(kMailNotSetUp));
  return signIn_->mail->sendMail(to, subject, body);
}

}  // namespace kelb::server
