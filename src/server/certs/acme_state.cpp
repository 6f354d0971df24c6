/*
 * Obtains and renews a TLS certificate from an ACME server and answers the HTTP-01 challenges an
 * order needs. The background thread and the admin POST route both end in Renew, which makes one
 * attempt at a time, writes the key and chain to disk and then installs them in PublicCerts. mu_
 * guards the flags, the clock, the waiting tokens and the state StatusJSON reports; it is not held
 * during network or file work, so challenge requests can read tokens_ while an order waits. Where
 * both locks are needed, renewMu_ is taken before mu_.
 */
#include "server/certs/acme_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <boost/json/array.hpp>

#include "acme/acme.hpp"
#include "cot/time.hpp"
#include "json/value.hpp"
#include "pki/cert.hpp"
#include "pki/files.hpp"
#include "pki/pki.hpp"
#include "server/certs/public_cert.hpp"
#include "server/frame/config.hpp"
#include "server/http/request.hpp"
#include "server/identity/http_client.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kRenewBefore = std::chrono::hours(24 * 30);
constexpr auto kEvery = std::chrono::hours(12);
constexpr auto kRetryAtLeast = std::chrono::hours(1);

std::string when(std::chrono::system_clock::time_point t) {
  return cot::FormatTime(cot::Time::FromSys(t));
}

// A set of lower-case names makes the comparison in renew ignore order, case and duplicates:
// {"B.org", "a.org", "b.org"} becomes {"a.org", "b.org"}.
std::set<std::string> lowerNames(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (std::string n : names) {
    // tolower is undefined for negative values, so a char goes through unsigned char first.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(std::move(n));
  }
  return out;
}

}  // namespace

ACMEState::ACMEState(ACMEDeps d) : d_(std::move(d)) {}

// The thread uses this, and destroying a std::thread that is still joinable ends the process, so
// it is joined here.
ACMEState::~ACMEState() {
  Stop();
}

// Takes mu_, which is not recursive: never call it with mu_ held. renew therefore reads the time
// before it locks.
std::chrono::system_clock::time_point ACMEState::now() const {
  std::lock_guard lk(mu_);
  return d_.now ? d_.now() : std::chrono::system_clock::now();
}

void ACMEState::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(mu_);
  d_.now = std::move(now);
}

void ACMEState::Load() {
  const fs::path dir = fs::path(d_.dataDir) / "certs";
  std::error_code ec;
  // No file yet is the normal state before the first certificate, so it is not logged.
  if (!fs::exists(dir / "acme.pem", ec)) return;
  auto pair = LoadCertPair(dir / "acme.pem", dir / "acme.key");
  if (!pair) {
    d_.log.Warn("could not load the ACME certificate", {{"err", pair.error()}});
    return;
  }
  if (d_.pub) d_.pub->SetACME(std::make_shared<const pki::TLSCert>(std::move(*pair)));
}

void ACMEState::Start() {
  std::lock_guard lk(mu_);
  if (task_.joinable()) return;
  // Stop leaves stop_ set; without this reset a restarted loop would return at once.
  stop_ = false;
  kicked_ = true;  // the first renewal at once
  used_ = true;
  task_ = std::thread([this] { loop(); });
}

void ACMEState::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Moving the thread out under the lock lets a second Stop find nothing to join, and makes
    // Started false from here on.
    t = std::move(task_);
  }
  cv_.notify_all();
  // Joined without mu_, because loop needs that lock to see stop_ and return.
  if (t.joinable()) t.join();
}

void ACMEState::Kick() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock so that the wake-up cannot fall between the loop's check of the flags and
    // its wait.
    kicked_ = true;
  }
  cv_.notify_all();
}

bool ACMEState::stopping() const {
  std::lock_guard lk(mu_);
  return stop_;
}

bool ACMEState::Started() const {
  std::lock_guard lk(mu_);
  return task_.joinable();
}

void ACMEState::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Returns when a flag is set or after 12 hours, counted from the end of the previous renewal.
    // The result is not needed, since a timeout and a kick both lead to a renewal.
    cv_.wait_for(lk, kEvery, [this] { return stop_ || kicked_; });
    if (stop_) return;
    // Cleared before the renewal runs, so a Kick that arrives meanwhile stays set and causes one
    // more pass.
    kicked_ = false;
    // The renewal takes mu_ itself and may last long, so the lock must be free here.
    lk.unlock();
    auto fn = [this] { return Renew(false); };
    if (d_.runJob) {
      d_.runJob(fn);
    } else {
      (void)fn();
    }
    lk.lock();
  }
}

// A second caller waits here and then repeats the checks in renew, so an unforced call that waited
// behind a success can find the new certificate and return Ok.
Status ACMEState::Renew(bool force) {
  std::lock_guard one(renewMu_);
  return renew(force);
}

Status ACMEState::renew(bool force) {
  auto cfg = d_.config();
  // Returns before finish exists, so being switched off changes neither the stored error nor the
  // next allowed try.
  if (!cfg->letsEncrypt.enabled) return Fail("the Let's Encrypt setting is off");
  const std::vector<std::string> names = ACMENames(*cfg);
  const auto t = now();
  auto current = d_.pub ? d_.pub->ACME() : nullptr;
  {
    std::lock_guard lk(mu_);
    used_ = true;
    if (!force) {
      // After a failure this returns Ok without trying. notBefore_ is the epoch when nothing has
      // failed, so the test is then false.
      if (t < notBefore_) return Ok();
      // Skips the order when the names match and more than 30 days are left: 31 days is skipped,
      // exactly 30 days is renewed. With no names it falls through, so that the missing setting is
      // reported below.
      if (current && !names.empty() && lowerNames(current->leaf().DNSNames()) == lowerNames(names) &&
          current->leaf().NotAfter() - t > kRenewBefore)
        return Ok();
    }
    // From here every return must go through finish, or the status would show a renewal running
    // for good.
    running_ = true;
    lastTry_ = t;
  }
  // Declared before finish, which reads retryAfter by reference after Obtain has filled it in.
  acme::Outcome outcome;
  auto finish = [&](Status st) -> Status {
    std::lock_guard lk(mu_);
    running_ = false;
    if (st) {
      error_.clear();
      notBefore_ = {};
    } else {
      error_ = st.error().message();
      // Counted from the start of the attempt. A Retry-After of 10 minutes becomes 1 hour; one of
      // 3 hours stays 3 hours.
      notBefore_ = t + std::max<std::chrono::system_clock::duration>(outcome.retryAfter, kRetryAtLeast);
    }
    return st;
  };
  if (names.empty())
    return finish(Fail("no name for the certificate; set letsEncrypt.domains or a public address"));

  const fs::path dir = fs::path(d_.dataDir) / "certs";
  // The account key is made once and kept.
  std::string accountKey;
  if (auto k = pki::ReadFile(dir / "acme-account.key")) {
    accountKey = std::move(*k);
  } else {
    auto made = acme::NewAccountKey();
    if (!made) return finish(std::unexpected(made.error()));
    // Stored before the order uses it, so an account is not tied to a key that was never saved.
    if (auto st = pki::WriteFileAtomic(dir / "acme-account.key", *made, 0600); !st) return finish(st);
    accountKey = std::move(*made);
  }
  auto client = d_.http ? d_.http() : Result<std::shared_ptr<HttpClient>>(Fail("no HTTP client"));
  if (!client) return finish(std::unexpected(client.error()));
  std::shared_ptr<HttpClient> http = *client;

  // A listener of its own only while this order waits, when the HTTP port
  // does not answer the challenges.
  std::function<void()> closeListener;
  const int64_t cport = cfg->letsEncrypt.challengePort;
  // With challengePort 80 and the HTTP port 8080 a listener is opened. With equal ports, or a port
  // of 0 or less, the public route on the HTTP port has to answer.
  if (cport > 0 && cport != cfg->ports.http && d_.openChallenge) {
    auto opened = d_.openChallenge(static_cast<int>(cport));
    if (!opened) return finish(std::unexpected(opened.error()));
    closeListener = std::move(*opened);
  }

  // Adapts the server's HTTP client to the ACME code. It captures locals by reference, which is
  // fine because Obtain is called, and returns, within this function.
  acme::Fetch fetch = [&](const std::string& method, const std::string& url, const std::string& type,
                          const std::string& body) -> Result<acme::Reply> {
    OutgoingRequest r;
    r.method = method;
    r.url = url;
    r.body = body;
    if (!type.empty()) r.headers.emplace_back("Content-Type", type);
    r.userAgent = "kelb-tak";
    // Lets Stop break off a request in flight, so that its join does not have to wait for the
    // server.
    r.cancelled = [this] { return stopping(); };
    auto got = http->send(r);
    if (!got) return std::unexpected(got.error());
    return acme::Reply{got->status, std::move(got->body), got->truncated, std::move(got->headers)};
  };
  acme::Challenges ch{.offer =
                          [this](const std::string& token, const std::string& ka) {
                            std::lock_guard lk(mu_);
                            // Locked because KeyAuthorization reads the map from request handlers
                            // while Obtain is still running.
                            tokens_[token] = ka;
                          },
                      .withdraw =
                          [this](const std::string& token) {
                            std::lock_guard lk(mu_);
                            tokens_.erase(token);
                          }};
  acme::Order order{.directory = cfg->letsEncrypt.directory.empty() ? std::string(kACMEProduction)
                                                                    : cfg->letsEncrypt.directory,
                    .contact = ACMEContact(*cfg),
                    .names = names,
                    .accountKeyPEM = accountKey};
  order.cancelled = [this] { return stopping(); };
  auto issued = acme::Obtain(order, fetch, ch, &outcome);
  // Closed before the result is looked at, so success and failure both release the port.
  if (closeListener) closeListener();
  if (!issued) {
    d_.log.Warn("ACME certificate not obtained; the previous one is kept",
                {{"names", fmt::format("{}", fmt::join(names, ","))}, {"err", issued.error()}});
    return finish(std::unexpected(issued.error()));
  }
  auto chain = pki::ParseCertPEM(issued->chainPEM);
  auto key = pki::ParseKeyPEM(issued->keyPEM);
  // Both parts are parsed before anything is written, so an unusable answer does not replace the
  // files on disk.
  if (!chain || chain->empty() || !key) return finish(Fail("the ACME certificate does not load"));
  if (auto st = pki::WriteFileAtomic(dir / "acme.key", issued->keyPEM, 0600); !st) return finish(st);
  if (auto st = pki::WriteFileAtomic(dir / "acme.pem", issued->chainPEM, 0644); !st) return finish(st);
  // Read now, because the next statement moves the chain away.
  const auto expires = chain->front().NotAfter();
  // Installed after both files are written; a failed write leaves the certificate in use as it
  // was.
  if (d_.pub) d_.pub->SetACME(std::make_shared<const pki::TLSCert>(pki::TLSCert{std::move(*chain), *key}));
  d_.log.Info("ACME certificate obtained",
              {{"names", fmt::format("{}", fmt::join(names, ","))}, {"expires", when(expires)}});
  return finish(Ok());
}

std::optional<std::string> ACMEState::KeyAuthorization(std::string_view token) const {
  if (!acme::ValidToken(token)) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  // A copy, since withdraw may erase the entry once the lock is released.
  return it->second;
}

bj::object ACMEState::StatusJSON() const {
  auto cfg = d_.config();
  bj::object o;
  o["enabled"] = cfg->letsEncrypt.enabled;
  bj::array domains;
  for (const auto& n : cfg->letsEncrypt.domains) domains.emplace_back(n);
  o["domains"] = std::move(domains);
  std::lock_guard lk(mu_);
  // Until a Start, a renewal or a POST has set used_, the answer holds just the settings.
  if (!used_) return o;
  o["error"] = error_;
  o["running"] = running_;
  o["lastTry"] = lastTry_ == std::chrono::system_clock::time_point{} ? std::string() : when(lastTry_);
  if (auto cur = d_.pub ? d_.pub->ACME() : nullptr) {
    o["expires"] = when(cur->leaf().NotAfter());
    bj::array names;
    // These are the names in the installed certificate; "domains" above are the configured ones,
    // and the two can differ until a renewal succeeds.
    for (const auto& n : cur->leaf().DNSNames()) names.emplace_back(n);
    o["names"] = std::move(names);
    std::string issuer = cur->leaf().IssuerOrganization();
    if (issuer.empty()) issuer = cur->leaf().IssuerCommonName();
    o["issuer"] = issuer;
  }
  return o;
}

void ACMEState::serveChallenge(Request& r, Response& w) const {
  auto ka = KeyAuthorization(r.pathValue("token"));
  if (!ka) return writeText(w, 404, "not found");
  writeText(w, 200, *ka);
}

void ACMEState::Routes(const RouteAdders& add) {
  add.admin("GET /api/letsencrypt",
            [this](Request&, Response& w) { writeJSON(w, 200, bj::value(StatusJSON())); },
            {.name = "apiLetsEncrypt", .summary = "The state of the certificate obtained through ACME"});
  add.admin("POST /api/letsencrypt",
            [this](Request&, Response& w) {
              if (!d_.config()->letsEncrypt.enabled) return apiError(w, 400, "turn on Let's Encrypt first");
              {
                std::lock_guard lk(mu_);
                // Set before the task is handed over, so a status request right after the 202
                // already shows the full state.
                used_ = true;
              }
              // The renewal runs as a task of its own: it may take minutes.
              auto run = [this] {
                auto fn = [this] { return Renew(true); };
                if (d_.runJob) {
                  d_.runJob(fn);
                } else {
                  (void)fn();
                }
              };
              if (d_.spawn) {
                d_.spawn(run);
              } else {
                run();
              }
              // 202 says the renewal was accepted, not that it worked; the outcome appears in
              // "error" and "expires" of the GET route.
              writeJSON(w, 202, bj::value(bj::object{{"ok", true}}));
            },
            {.name = "apiLetsEncryptRenew", .summary = "Obtain or renew the certificate through ACME now"});
  add.pub("GET /.well-known/acme-challenge/{token}",
          [this](Request& r, Response& w) { serveChallenge(r, w); },
          {.name = "acmeChallenge", .summary = "The key authorization of a waiting ACME challenge"});
}

std::shared_ptr<const RouteTable> ACMEState::ChallengeRoutes() {
  std::lock_guard lk(mu_);
  // Built on the first call and shared afterwards. The handler holds this, so the table must not
  // be used after the ACMEState is gone.
  if (!challengeRoutes_) {
    challengeRoutes_ = std::make_shared<RouteTable>();
    challengeRoutes_->add(Access::Public, "GET /.well-known/acme-challenge/{token}",
                          [this](Request& r, Response& w) { serveChallenge(r, w); },
                          {.name = "acmeChallenge"});
  }
  return challengeRoutes_;
}

}  // namespace kelb::server
