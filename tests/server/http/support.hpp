// Shared pieces of the HTTP frame tests: a fake identity source, a log that
// tests can read, a frame running on real sockets, curl and TLS material.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/frame/config.hpp"
#include "server/http/frame.hpp"
#include "server/frame/log.hpp"

namespace kelb::server::test {

// A configuration with every listener off and anonymous access refused.
Config testConfig();

struct FakeIdentities : IdentitySource {
  struct User {
    std::string password;
    bool admin = false;
  };
  std::mutex mu;
  std::map<std::string, User> users;
  std::map<std::string, std::string> tokens;  // secret -> user
  std::map<std::string, Session> sessions;    // id -> session
  std::set<std::string> blocked;              // client addresses locked out
  std::set<std::string> missionTokens;
  std::vector<std::string> ownIPs;
  std::string control;
  std::atomic<int> passwordChecks{0};
  std::string lastPasswordAddress;

  IdentityPtr make(std::string name, std::string via, bool admin = false, bool anon = false);

  Result<IdentityPtr> certIdentity(x509_st* cert) override;
  // A certificate whose common name is no user yet.
  bool certWrites(x509_st* cert) override;
  Result<IdentityPtr> checkPassword(std::string_view address, std::string_view user,
                                    std::string_view password) override;
  Result<IdentityPtr> checkToken(std::string_view address, std::string_view secret) override;
  std::optional<Session> sessionFor(std::string_view id) override;
  Result<IdentityPtr> identityFor(std::string_view user, std::string_view via) override;
  IdentityPtr anonymous() override { return make("", "anonymous", false, true); }
  std::string controlToken() override {
    std::lock_guard lk(mu);
    return control;
  }
  IdentityPtr controlIdentity() override { return make("local-admin", "control", true); }
  std::vector<std::string> localIPs() override {
    std::lock_guard lk(mu);
    return ownIPs;
  }
  bool isMissionToken(std::string_view t) override {
    std::lock_guard lk(mu);
    return missionTokens.count(std::string(t)) > 0;
  }
};

// Collects every log line.
struct LogCapture : LogSink {
  std::mutex mu;
  std::string text;
  void Write(std::string_view bytes) override {
    std::lock_guard lk(mu);
    text.append(bytes);
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

// A fresh temporary directory, removed at the end.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

// A frame with its io_context threads and blocking pool.
struct Harness {
  explicit Harness(int ioThreads = 2, std::string dataDir = {});
  ~Harness();

  void setSettings(Config s) { std::atomic_store(&settings, std::make_shared<const Config>(std::move(s))); }
  // Starts the frame over table (frame routes added) and listens on a free port.
  void start(std::shared_ptr<RouteTable> table);
  int listen(const std::string& name, TlsMode tls = TlsMode::None);
  std::string url(int port, std::string_view path, bool tls = false) const;

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  std::vector<std::thread> threads;
  int threadsToStart = 0;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<const Config> settings = std::make_shared<const Config>(testConfig());
  FakeIdentities ids;
  IdentitySource* source = nullptr;  // used instead of ids when set
  TlsSetup tls;
  std::chrono::milliseconds headerTimeout{20000};
  std::chrono::milliseconds ioTimeout{60000};
  // The lingering close after a refusal (HttpFrameDeps).
  int lingerLimit = 256;
  std::chrono::milliseconds lingerTotal{30000};
  std::chrono::milliseconds lingerIdle{5000};
  // The frame's checks of a connection's client certificate at each request.
  std::function<bool(std::string_view serial)> revokedSerial;
  std::function<bool()> revocationOn;
  std::function<Status(const std::vector<pki::Certificate>& chain)> revocationCheck;
  std::string dataDir;
  std::unique_ptr<HttpFrame> frame;
  std::shared_ptr<RouteTable> table;
};

struct CurlResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
  int exitCode = 0;
};

// Runs curl -s -i with the arguments and parses the last response.
CurlResult curl(const std::vector<std::string>& args);

// Certificates made with the openssl command line once per test binary.
struct Certs {
  std::string dir;
  std::string caCert, serverCert, serverKey, aliceCert, aliceKey, otherCert, otherKey;
  static const Certs& get();
};

// A TlsSetup serving the test server certificate (loaded at every handshake,
// counted in handshakes) and trusting the test CA for client certificates.
TlsSetup testTls(std::atomic<int>* handshakes);

// Writes raw bytes to 127.0.0.1:port and reads until the peer closes or
// timeout passes.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout);

// Sends a stream sign-in (an auth element) on a fresh TCP connection to
// 127.0.0.1:port: true once the server offers the TAK protocol (it admitted
// the client), false when it hangs up first.
bool streamSignIn(int port, const std::string& user, const std::string& password);

}  // namespace kelb::server::test
