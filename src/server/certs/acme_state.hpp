// The public certificate obtained through ACME: the renewal (the job
// "letsencrypt"), the task that runs it at start, every 12 hours and when
// woken, the HTTP-01 key authorizations it serves while an order waits, and
// its routes.
//
// Files in certs/ of the data directory, written atomically: "acme.pem" (the
// certificate and its issuers), "acme.key" and "acme-account.key" (owner
// only). A private ACME directory is trusted through the environment variable
// KELB_TAK_ACME_CA_FILE (PEM roots added to the system's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

struct Config;
class HttpClient;
class PublicCerts;

// Let's Encrypt's production directory, for an empty letsEncrypt.directory.
inline constexpr std::string_view kACMEProduction = "https://acme-v02.api.letsencrypt.org/directory";

struct ACMEDeps {
  std::function<std::shared_ptr<const Config>()> config;
  std::string dataDir;
  Logger log;
  PublicCerts* pub = nullptr;
  // The HTTP client for the ACME server.
  std::function<Result<std::shared_ptr<HttpClient>>()> http;
  // Opens the challenge listener on a port; the function returned closes it.
  std::function<Result<std::function<void()>>(int port)> openChallenge;
  // Runs fn as the job "letsencrypt" (never twice at once, recorded in the
  // job list); empty: fn runs directly.
  std::function<void(const std::function<Status()>& fn)> runJob;
  // Runs a task that the server's stop waits for (the renewal that POST
  // /api/letsencrypt starts); empty: at once, in the request.
  std::function<void(std::function<void()>)> spawn;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the wall clock
};

class ACMEState {
 public:
  explicit ACMEState(ACMEDeps d);
  ~ACMEState();

  // Installs a certificate kept from an earlier run.
  void Load();
  // The task: a renewal at once, then every 12 hours and whenever woken.
  // Start again after Stop is allowed; a running task is left alone.
  void Start();
  // Ends the task; a renewal in flight is cancelled.
  void Stop();
  // Wakes the task without waiting (one pending wake-up is enough).
  void Kick();
  bool Started() const;

  // Obtains a certificate, or renews it when fewer than 30 days are left
  // or the names changed (always with force). A failure keeps the old
  // certificate; without force the next try waits for the server's
  // Retry-After, at least one hour.
  Status Renew(bool force);

  // The key authorization of a waiting challenge token.
  std::optional<std::string> KeyAuthorization(std::string_view token) const;

  // GET /api/letsencrypt.
  boost::json::object StatusJSON() const;

  // GET and POST /api/letsencrypt, and the challenge path.
  void Routes(const RouteAdders& add);
  // The route table of the challenge listener: the challenge path only.
  std::shared_ptr<const RouteTable> ChallengeRoutes();

  void SetClock(std::function<std::chrono::system_clock::time_point()> now);

 private:
  std::chrono::system_clock::time_point now() const;
  bool stopping() const;
  Status renew(bool force);
  void loop();
  void serveChallenge(Request& r, Response& w) const;

  ACMEDeps d_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false, stop_ = false;
  std::thread task_;
  // The state shown by the status route.
  bool used_ = false, running_ = false;
  std::string error_;
  std::chrono::system_clock::time_point lastTry_{}, notBefore_{};
  std::map<std::string, std::string, std::less<>> tokens_;
  std::shared_ptr<RouteTable> challengeRoutes_;
  std::mutex renewMu_;  // one renewal at a time
};

}  // namespace kelb::server
