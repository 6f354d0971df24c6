// Data packages between federated servers. A data package announcement
// ("b-f-t-r" with a fileshare detail) queued to a federation link carries
// its file along: towards a version 1 federate the file is pushed to the
// federate's file-transfer port and the announcement's senderUrl rewritten;
// towards a version 2 federate the file travels inside a ROL "announce
// package" message. This server's own file-transfer port (query, upload,
// download for version 1 federates) lives here too.
//
//   FedPackages pk(deps);                          // deps.fed set after the Federation exists
//   fedDeps.pushPackage = [&](auto& c, auto& m) { return pk.pushV1Package(c, m); };
//   pk.startFederationHTTPS(frame, bindHost);     // the start step "federationHTTPS"
//   ...
//   pk.Stop();                                     // waits for pushes in flight
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/files/files.hpp"
#include "server/http/frame.hpp"
#include "server/hub/message.hpp"
#include "server/frame/log.hpp"
#include "takproto/fed.hpp"

namespace kelb::pki {
class PKI;
}
namespace kelb::revocation {
class Checker;
}

namespace kelb::server {

class Hub;
class Directory;
class Runtime;
class Client;
class Federation;
struct FedTrustPool;
class RolQueue;

// The file-transfer port of a configuration: federation.httpsPort when
// positive, none when negative; when 0, 8444 while federation and its
// version 1 port are on. 0 means none.
std::int64_t FederationHTTPSPort(const Config& c);
// The token port: 0 unless federation and token sign-in are on; then
// federation.tokenAuth.port, or 9002 when that is 0 or less.
std::int64_t FederationTokenPort(const Config& c);

// An announcement whose file is still to be handled: "b-f-t-r", a fileshare
// element in its detail and FedReady not set.
bool isPackageAnnouncement(const Message& m);

// The outcome of packageAnnounceROL: the ROL to send instead of the event,
// or none; without a ROL, passThrough tells whether the event goes out plain.
struct PackageROL {
  std::optional<takproto::ROL> rol;
  bool passThrough = true;
};

// The bounds of the version 1 push.
struct FedPushLimits {
  std::size_t perLink = 32;     // distinct packages queued per federate link
  std::size_t waiters = 64;     // announcements joined onto one push
  std::size_t concurrent = 4;   // pushes running at once, server-wide
  std::size_t maxDests = 1000;  // destinations taken from a received ROL
  std::size_t carried = 4096;   // files remembered as sent in a ROL
};

struct FedPackagesDeps {
  Runtime* rt = nullptr;
  Logger log;
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  std::shared_ptr<const pki::PKI> pki;
  revocation::Checker* revocation = nullptr;
  // The file store and its rules (storeUpload, the download).
  FilesDeps files;
  // clientContentURL: this server's download address of a stored file.
  std::function<std::string(std::string_view key)> contentURL;
  // The federation trust pool, read anew at each handshake.
  std::function<std::shared_ptr<const FedTrustPool>()> trust;
  // Runs a blocking job (a push); the runtime's blocking pool when empty.
  std::function<void(std::function<void()>)> post;
};

class FedPackages {
 public:
  explicit FedPackages(FedPackagesDeps d, FedPushLimits lim = {});
  ~FedPackages();
  FedPackages(const FedPackages&) = delete;
  FedPackages& operator=(const FedPackages&) = delete;

  // ---- the file-transfer port
  // startFederationHTTPS: opens the port on the frame when the rule gives
  // one; a busy port ends the start only when federation.httpsPort is set.
  Status startFederationHTTPS(HttpFrame& frame, const std::string& bindHost);
  int port() const { return port_.load(); }
  // The three routes of the port.
  void fileRoutes(RouteTable& t);
  // The listener's TLS: the PKI's server certificate, a verified client
  // certificate against the federation trust pool of the moment.
  TlsSetup tlsSetup();
  // The policy of the federate behind a request's client certificate; none
  // without one, or when its chain fails the revocation check.
  std::optional<FederationPolicy> federateFromTLS(const Request& r) const;

  // ---- version 1: pushV1Package
  // Takes an announcement bound for a version 1 federate link; the link
  // gets it back through its queue (FedReady set), with senderUrl pointing
  // at the federate once the federate holds the file. False: not taken
  // (the link sends it as it is).
  bool pushV1Package(const std::shared_ptr<Client>& c, const MessagePtr& m);

  // ---- version 2
  PackageROL packageAnnounceROL(const Client& c, const Message& m);
  // packageAnnounceROL with its result put into the federate's ROL queue;
  // a full queue drops it, counted and logged. True: the event itself is
  // not sent.
  bool queuePackageROL(const Client& c, const Message& m, RolQueue& q);
  // One received package ROL (verb and noun lower case).
  void rolPackageAnnounce(const std::shared_ptr<Client>& c, std::string_view verb, std::string_view json,
                          const std::vector<takproto::Blob>& payload, const std::vector<std::string>& groups);

  // No new pushes; waits for those running.
  void Stop();

  // Counters (tests, status).
  struct Counts {
    std::uint64_t uploads = 0, queries = 0, joined = 0, dropped = 0, rolDropped = 0;
  };
  Counts counts() const;
  const FedPushLimits& limits() const { return lim_; }
  // Before any push (tests).
  void setLimits(const FedPushLimits& l) { lim_ = l; }

 private:
  struct Job {
    std::string hash;
    std::vector<MessagePtr> msgs;
  };
  struct LinkQueue {
    std::weak_ptr<Client> client;
    std::string host;
    std::deque<Job> jobs;
    std::string running;  // hash of the push in flight, empty when none
    std::vector<MessagePtr> runningWaiters;
  };
  void kick();
  void runJob(const Client* key, std::shared_ptr<Client> c, std::string host, Job job);
  // The remote URL for the file, empty when the announcement goes unchanged;
  // blocked: the file filter keeps the announcement from this federate.
  std::string pushFile(Client& c, const std::string& host, const Message& m, bool& blocked);
  void handOver(Client& c, const Message& m, const std::string& url);

  FedPackagesDeps d_;
  FedPushLimits lim_;
  std::atomic<int> port_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<const Client*, LinkQueue> links_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stopFlag_{false};  // ends the calls in flight
  // The (federate client, hash) pairs whose file went out in a ROL lately:
  // a repeat carries no payload, since the federate holds the file.
  std::mutex carriedMu_;
  std::deque<std::pair<std::uint64_t, std::string>> carried_;
  std::atomic<std::uint64_t> uploads_{0}, queries_{0}, joined_{0}, dropped_{0}, rolDropped_{0};
};

}  // namespace kelb::server
