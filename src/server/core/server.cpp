/*
 * Builds, runs and takes down the parts of one server over one data directory. New locks the
 * directory before anything in it is read, then newServer makes the parts in order of need:
 * configuration, log, runtime, directory, PKI, hub, streams, subsystems and HTTP. Start runs the
 * network threads and opens the ports; Stop undoes this once, in a fixed order, and the destructor
 * calls it too. Settings change through UpdateConfig, which swaps the held configuration and
 * pushes it to the running parts. Listeners, closers and stoppers are shared between threads under
 * lmu_.
 */
#include "server/core/server.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation.hpp"
#include "server/frame/admission.hpp"
#include "server/voice/voice.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flock/flock.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "safe/guard.hpp"
#include "server/calls/calls.hpp"
#include "server/certs/acme_state.hpp"
#include "server/core/jobs.hpp"
#include "server/core/subsystems.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/online.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_holder.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/history/history.hpp"
#include "server/http/directory_source.hpp"
#include "server/http/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/loop_seam_of.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/kelb2.hpp"
#include "server/inputs/inputs.hpp"
#include "server/meshtastic/bridge.hpp"
#include "server/metrics/perf.hpp"
#include "server/missions/archive.hpp"
#include "server/missions/missions.hpp"
#include "server/profiles/profiles.hpp"
#include "server/provisioning/client_logs.hpp"
#include "server/provisioning/device_profiles.hpp"
#include "server/provisioning/iconsets.hpp"
#include "server/provisioning/packages.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/signal/signal.hpp"
#include "server/telegram/bridge.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/stream_service.hpp"
#include "server/video/live_video.hpp"

namespace kelb::server {

namespace fs = std::filesystem;
namespace net = boost::asio;

// Serves both the first setup and applyLive, so a field added here takes effect at start and on a
// live change alike.
revocation::Settings revocationSettings(const RevocationConfig& r) {
  revocation::Settings s;
  s.crlFiles.assign(r.crlFiles.begin(), r.crlFiles.end());
  s.ocsp = r.ocsp;
  s.ocspResponder = r.ocspResponder;
  s.strict = r.strict;
  return s;
}

// New reports a taken lock as the fixed text followed by the directory in parentheses, so the
// start of the message is compared as well as the error itself.
bool IsAlreadyRunning(const Error& e) {
  return e.Is(ErrAlreadyRunning) || e.message().starts_with(ErrAlreadyRunning.text);
}

namespace {

// Used when the PKI is opened and again by applyLive; the counts are narrowed to the int that pki
// takes.
pki::Options pkiOptions(const Config& c) {
  pki::Options o;
  o.organization = c.certificates.organization;
  o.unit = c.certificates.unit;
  o.password = c.certificates.password;
  o.keyBits = static_cast<int>(c.certificates.keyBits);
  o.clientDays = static_cast<int>(c.certificates.clientDays);
  o.serverDays = static_cast<int>(c.certificates.serverDays);
  return o;
}

pki::ExternalOptions externalOptions(const ExternalCAConfig& e) {
  pki::ExternalOptions o;
  o.mode = e.mode;
  o.url = e.url;
  o.templateName = e.templateName;
  o.username = e.username;
  o.password = e.password;
  o.command = e.command;
  o.args.assign(e.args.begin(), e.args.end());
  o.chainPem = e.chainPem;
  o.insecure = e.insecure;
  return o;
}

Level levelOf(std::string_view s) {
  return ParseLevel(s);
}

// pki and revocation report through a hook of their own.
pki::Logger pkiLogger(const Logger& log) {
  // The hook owns a copy of the logger, so it does not depend on the Server's member. The
  // attributes are built for one call and passed as a view, which ends with that call.
  return [log](pki::LogLevel l, std::string_view msg, std::span<const pki::LogField> fields) {
    std::vector<LogAttr> attrs;
    attrs.reserve(fields.size());
    for (const auto& f : fields) attrs.push_back({f.key, LogValue(f.value)});
    // Whatever is not Debug, Info or Warn is logged as Error, so a level added to pki would show
    // up loudly rather than be lost.
    Level lv = l == pki::LogLevel::Debug  ? Level::Debug
               : l == pki::LogLevel::Info ? Level::Info
               : l == pki::LogLevel::Warn ? Level::Warn
                                          : Level::Error;
    log.Log(lv, msg, std::span<const LogAttr>(attrs.data(), attrs.size()));
  };
}

// A null context means OpenSSL's default library context. The answer tells whether its default
// properties ask for FIPS algorithms.
bool fipsMode() {
  return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

}  // namespace

// LocalIPs is asked at each call, so EnsureServerCert passes the addresses of that moment and not
// those noted at start.
pki::ServerNames serverNames(const Config& c) {
  pki::ServerNames n;
  n.address = c.address;
  n.name = c.name;
  n.extraNames.assign(c.extraNames.begin(), c.extraNames.end());
  n.acmeDomain = c.acmeDomain;
  n.machineAddresses = LocalIPs();
  return n;
}

// Stores two strings and nothing more: cfg_, rt_ and the other parts are null until newServer has
// run. An empty version becomes "dev".
Server::Server(std::string dataDir, std::string version)
    : dataDir_(std::move(dataDir)), version_(version.empty() ? "dev" : std::move(version)) {}

Server::~Server() {
  // Stop has no effect the second time, and it leaves out the join when it runs on a network
  // thread; the join below covers that case.
  Stop();
  // Nothing of a task may run once the members below are gone.
  if (rt_) rt_->Join();
}

// Returns a server that is fully made but not yet running, or an error with the lock given back.
// Start must follow before it listens on its stream ports.
Result<std::unique_ptr<Server>> Server::New(const std::string& dataDirIn, ConsoleSink console,
                                            std::string version) {
  std::string dataDir = dataDirIn;
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return Failf("cannot create data directory {}: {}", dataDir, ec.message());
  ::chmod(dataDir.c_str(), 0700);

  // Taken before the upgrade and the loading of the configuration, so that two processes never
  // change the same directory together.
  auto lock = flock::Acquire((fs::path(dataDir) / "kelb-tak.lock").string());
  if (!lock) {
    if (lock.error().Is(flock::ErrLocked)) return Failf("{} ({})", ErrAlreadyRunning.text, dataDir);
    return Failf("cannot lock data directory {}: {}", dataDir, lock.error().message());
  }
  std::unique_ptr<Server> s(new Server(dataDir, std::move(version)));
  s->lock_ = std::make_unique<flock::Lock>(std::move(*lock));
  // The upgrade comes before newServer because that loads the configuration. When it fails,
  // newServer is skipped and its error is the one returned.
  auto upgraded = s->upgradeVersion2();
  Status st = upgraded ? s->newServer(std::move(console)) : Status(std::unexpected(upgraded.error()));
  if (!st) {
    // Stop returns early when the runtime was never made, so the lock is released here. The reset
    // keeps the Stop in the destructor from releasing it again.
    s->lock_->Release();
    s->lock_.reset();
    return std::unexpected(st.error());
  }
  // The value can be read here because a failed upgrade has already returned above.
  if (*upgraded) s->reportUpgrade();
  return s;
}

// Each part is made after those it takes a pointer to. A failure closes what is open, with the log
// last, since the others may still write to it.
Status Server::newServer(ConsoleSink console) {
  auto loaded = LoadConfig(dataDir_, kelb2Config);
  if (!loaded) return std::unexpected(loaded.error());
  kelb::server::Config cfg = std::move(*loaded);
  const std::string path = ConfigPath(dataDir_);
  std::error_code ec;
  // Asked before SaveConfig below, which would create the file and hide that this is a first
  // start.
  const bool existed = fs::exists(path, ec);
  if (cfg.address.empty()) cfg.address = PrimaryIP();
  if (!existed || cfg.address.empty()) {
    if (auto st = SaveConfig(dataDir_, cfg); !st) return st;
  }
  {
    // The file is searched as plain text for the node id. UID() is built from that id, so one made
    // up again at each start would give the server a new uid each time.
    std::ifstream in(path);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // A node id that filling made up is kept for good.
      if (ss.str().find(cfg.nodeId) == std::string::npos) (void)SaveConfig(dataDir_, cfg);
    }
  }
  cfg_ = std::make_unique<ConfigHolder>(dataDir_, cfg);

  logs_ = std::make_shared<LogBuffer>((fs::path(dataDir_) / "logs" / "kelb-tak.log").string(),
                                      std::move(console));
  log_ = NewLogger(logs_, levelOf(cfg.logLevel));
  SetJSONLogs(cfg.web.jsonLogs);

  // The runtime is made here because the parts below need its loops, but Start is what calls Run.
  // applyLive does not pass on a changed thread count.
  rt_ = std::make_unique<Runtime>(static_cast<int>(cfg.networkThreads));

  DirectoryOptions dopts;
  dopts.log = log_;
  auto dir = Directory::OpenDirectory((fs::path(dataDir_) / "db").string(), cfg.anonymousGroup, dopts);
  if (!dir) {
    logs_->Close();
    return std::unexpected(dir.error());
  }
  dir_ = std::move(*dir);

  auto p = pki::OpenPKI(dataDir_, pkiOptions(cfg), serverNames(cfg), pkiLogger(log_));
  if (!p) {
    dir_->Close();
    logs_->Close();
    return std::unexpected(p.error());
  }
  pki_ = std::move(*p);
  applyExternalCA(externalOptions(cfg.certificates.external));
  revoc_ = std::make_unique<revocation::Checker>(dataDir_, pkiLogger(log_));
  revoc_->Apply(revocationSettings(cfg.certificates.revocation));

  // These limits are given once, at construction. applyLive repeats the four setters below but not
  // these options, so a changed limit waits for the next Server.
  HubOptions ho;
  ho.queueLength = cfg.limits.queueLength;
  ho.maxClients = cfg.limits.maxClients;
  ho.cacheLimit = cfg.limits.cacheLimit;
  ho.emergencyLimit = cfg.limits.emergencyLimit;
  ho.contactLimit = cfg.limits.contactLimit;
  hub_ = std::make_unique<kelb::server::Hub>(ho);
  hub_->SetLoops(LoopSeamOf(*rt_));
  hub_->SetRateLimits(cfg.rateLimits);
  hub_->SetQoS(cfg.qos);
  hub_->SetVBM(cfg.vbm);
  hub_->SetRouting(RoutingSettings{cfg.strictGroups, cfg.missionPolicy.disableBroadcastMapItems});
  // The callback holds a plain pointer, so the directory must outlive any call the hub makes to
  // GroupNames.
  kelb::server::Directory* d = dir_.get();
  hub_->GroupNames = [d](const GroupMask& m) { return d->Names(m); };
  perf_ = std::make_unique<PerfSampler>();

  // Set after the hub exists, because refreshUser walks the hub's clients without a null test.
  dir_->SetOnChange([this](const std::string& user) { refreshUser(user); });
  dir_->SetOnGroups([this] { refreshVoiceChannels(); });
  installLDAP();

  // The streams get plain pointers to parts made above and callbacks for what is looked up at the
  // time of use, such as the configuration.
  StreamDeps sd;
  sd.rt = rt_.get();
  sd.log = log_;
  sd.hub = hub_.get();
  sd.dir = dir_.get();
  sd.config = [this] { return Config(); };
  sd.pki = pki_;
  sd.revocation = revoc_.get();
  sd.serverUID = [this] { return UID(); };
  sd.tokenIdentity = [this](std::string_view token) { return tokenIdentity(token); };
  sd.afterAuth = [this](const ClientPtr& c) { afterAuth(c); };
  // The history is looked up for each message; while there is none, the message goes unrecorded.
  sd.archive = [this](const MessagePtr& m) {
    if (History* h = CoTHistory()) h->Record(m);
  };
  streams_ = std::make_unique<StreamService>(std::move(sd));
  jobs_ = std::make_unique<JobRegistry>();
  makeCalls();

  // Some subsystems may already be open when one fails, so they are closed before the directory
  // and the log.
  if (auto st = initSubsystems(); !st) {
    closeSubsystems();
    dir_->Close();
    logs_->Close();
    return st;
  }
  makeHTTP();
  return Ok();
}

// Gives the snapshot in force. Take it once for values that must agree with each other, since two
// calls can fall on either side of an update.
std::shared_ptr<const Config> Server::Config() const {
  return cfg_->Get();
}

// Pushes the settings to parts that keep their own copy; code that asks Config() at each use needs
// nothing here. UpdateConfig calls it with applyMu_ held.
void Server::applyLive(const kelb::server::Config& c) {
  hub_->SetRateLimits(c.rateLimits);
  hub_->SetQoS(c.qos);
  hub_->SetVBM(c.vbm);
  hub_->SetRouting(RoutingSettings{c.strictGroups, c.missionPolicy.disableBroadcastMapItems});
  if (pki_) {
    pki_->SetOptions(pkiOptions(c));
    applyExternalCA(externalOptions(c.certificates.external));
  }
  applyPublicCert(c);
  if (revoc_) revoc_->Apply(revocationSettings(c.certificates.revocation));
  log_.SetLevel(levelOf(c.logLevel));
  SetJSONLogs(c.web.jsonLogs);
  // The catalogue lists the configured feeds and the built-in ones.
  if (feeds_) feeds_->refresh();
  applyFederation(c);
  ldapApply(c);
}

// Returns the configuration in force together with the outcome. A refused change gives the old
// configuration and the error, and nothing is applied.
std::pair<std::shared_ptr<const Config>, Status> Server::UpdateConfig(const Mutator& mutate) {
  // Held across the swap and the re-apply, so that of two changes made at
  // nearly the same moment the later one's settings stay in force.
  std::lock_guard lk(applyMu_);
  // The shared pointer keeps the old settings readable after the swap, for the letsEncrypt
  // comparison below.
  auto before = cfg_->Get();
  auto r = cfg_->Update(mutate);
  if (!r) return {cfg_->Get(), std::unexpected(r.error())};
  applyLive(**r);
  // A changed letsEncrypt section that is on: the certificate is tried at
  // once (the task starts when it was off at start).
  if (acme_ && startRan_ && (*r)->letsEncrypt.enabled && !(before->letsEncrypt == (*r)->letsEncrypt)) {
    if (acme_->Started()) {
      acme_->Kick();
    } else {
      (void)startACME();
    }
  }
  return {*r, Ok()};
}

std::chrono::system_clock::time_point Server::Started() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(startedNs_.load()));
}

// This and the three accessors after it dereference rt_, so they may be used only once newServer
// has made the runtime.
net::io_context& Server::io() {
  return rt_->io();
}
net::thread_pool& Server::blocking() {
  return rt_->blocking();
}
TaskGroup& Server::tasks() {
  return rt_->tasks();
}
StopSignal& Server::context() {
  return rt_->stop();
}

void Server::goBlocking(std::string label, std::function<void()> fn) {
  // The token is taken before the work is queued, so the wait in Stop also counts work that no
  // thread has picked up yet.
  net::post(rt_->blocking(),
            [tok = rt_->tasks().Join(), label = std::move(label), fn = std::move(fn), log = log_]() mutable {
              // An exception that escaped into the pool's thread would end the process, so fn runs
              // inside the guard.
              safe::Guard(&log, label, fn);
              tok.reset();
            });
}

// With the node id "ab12" the uid is "kelb-tak-ab12".
std::string Server::UID() const {
  return "kelb-tak-" + Config()->nodeId;
}

// The message has no sender and an empty group mask, which names no group; Everyone is what marks
// it for all.
void Server::Publish(cot::Event ev) {
  MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
  m->Everyone = true;
  hub_->Publish(m);
}

// Unlike Publish it leaves Everyone alone, so the mask made from the group names decides.
void Server::PublishTo(cot::Event ev, const std::vector<std::string>& groups) {
  MessagePtr m = NewMessage(std::move(ev), nullptr, dir_->Mask(groups));
  hub_->Publish(m);
}

// Closers run early in Stop, before the clients are closed. One added after Stop has taken the
// list is dropped without being run.
void Server::track(std::function<void()> closer) {
  std::lock_guard lk(lmu_);
  closers_.push_back(std::move(closer));
}

// Stoppers run after the closers, the HTTP listeners and the clients, and before Stop waits for
// the tasks.
void Server::addStopper(std::function<void()> fn) {
  std::lock_guard lk(lmu_);
  stoppers_.push_back(std::move(fn));
}

std::string Server::addr(int64_t port) const {
  return listenAddress(Config()->bind, port);
}

// An empty host means the configured bind address. The closer holds the listener too, so it is
// still there when Stop closes it.
Result<std::shared_ptr<Listener>> Server::listenTCPOn(std::string_view host, int64_t port) {
  std::string a = host.empty() ? addr(port) : listenAddress(host, port);
  auto l = ListenTCP(rt_->io(), a);
  if (!l) return l;
  std::shared_ptr<Listener> keep = *l;
  track([keep] { keep->Close(); });
  return l;
}

Status Server::startStream(int64_t port, const std::string& kind, bool tls) {
  // A port of 0 or less means that this stream is switched off, which counts as success.
  if (port <= 0) return Ok();
  std::shared_ptr<pki::SslContext> ctx;
  // The TLS settings are made before the port is opened, so a failure here leaves no listener
  // behind.
  if (tls) {
    auto c = streams_->streamTLSConfig(false);
    if (!c) return std::unexpected(c.error());
    ctx = *c;
  }
  auto l = listenTCPOn("", port);
  if (!l) return std::unexpected(l.error());
  {
    std::lock_guard lk(lmu_);
    streamListeners_.emplace_back(kind, *l);
  }
  streams_->acceptLoop(*l, kind, std::move(ctx));
  return Ok();
}

// Gives the first listener of the kind, or 0 for none. Both plain ports are kept as "tcp", the
// main one first: with 4000 and 4001 the answer is 4000, and with the main port off it is 4001.
int Server::streamPort(std::string_view kind) const {
  std::lock_guard lk(lmu_);
  for (const auto& [k, l] : streamListeners_) {
    if (k == kind) return l->port();
  }
  return 0;
}

// A failure of the streams or the subsystems runs Stop, which works once, so a server that failed
// to start must be made anew.
Status Server::Start() {
  // Set first, because Stop, requestRestart and UpdateConfig take it as the sign that Start was
  // called, even if Start then fails.
  startRan_ = true;
  startedNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto cfg = Config();
  OpenFileLimit files = RaiseOpenFileLimit();
  log_.Info("open file limit", {{"soft", static_cast<int64_t>(files.now)},
                                {"was", static_cast<int64_t>(files.before)},
                                {"hard", static_cast<int64_t>(files.hard)}});
  rt_->Run();

  Status st = startStream(cfg->ports.tcp, "tcp", false);
  // The same port cannot be bound twice, so an equal second port is skipped instead of failing the
  // start. A failed st skips the remaining streams.
  if (st && cfg->ports.tcpAlt != cfg->ports.tcp) st = startStream(cfg->ports.tcpAlt, "tcp", false);
  if (st) st = startStream(cfg->ports.tls, "tls", true);
  if (!st) {
    Stop();
    return st;
  }
  if (auto s2 = startSubsystems(); !s2) {
    Stop();
    return s2;
  }
  // The server can work without this certificate, so a failure is a warning and the start goes on.
  if (auto t = pki_->SelfTestCert(); !t) {
    log_.Warn("could not create the self-test certificate", {{"err", t.error()}});
  }
  startMaintenance();
  startPerf();
  startPlugins();
  // Last: the commands take the token's file as the sign that the server
  // answers, and status and selftest need the self-test certificate.
  writeControlToken();
  log_.Info("KELB TAK started", {{"version", version_},
                                 {"address", cfg->address},
                                 {"data", dataDir_},
                                 {"tcp", cfg->ports.tcp},
                                 {"tls", cfg->ports.tls},
                                 {"http", cfg->ports.http},
                                 {"https", cfg->ports.https},
                                 {"enroll", cfg->ports.enroll},
                                 {"fips", fipsMode()}});
  if (std::string anon = AnonymousWarning(*cfg); !anon.empty()) log_.Warn(anon);
  if (live_) {
    for (const std::string& w : live_->anonymousWarnings()) log_.Warn(w);
  }
  if (UsesDefaultPackagePassword(*cfg)) {
    log_.Warn("client packages use the built-in certificate password; set certificates.password");
  }
  return Ok();
}

void Server::Stop() {
  // A second caller on another thread waits here until the first is done. A closer or stopper must
  // not call Stop itself, as it would wait for its own end.
  std::call_once(stopOnce_, [this] {
    if (!rt_) return;  // construction failed before anything ran
    // Fired before anything is closed, so that waiting tasks, such as those of afterDelay, begin
    // to end at once.
    rt_->stop().Fire();
    std::vector<std::function<void()>> closers, stoppers;
    {
      std::lock_guard lk(lmu_);
      // The lists are taken under the lock but run outside it, so a closer may call track or
      // addStopper without blocking itself.
      closers.swap(closers_);
      stoppers = stoppers_;
    }
    for (auto& c : closers) safe::Guard(&log_, "closer", c);
    // Every HTTP listener of the frame, each request in flight given at most 2 seconds.
    if (http_) http_->Stop();
    if (hub_) {
      // The tracked listeners are closed by now, so they bring in no new clients while these are
      // closed.
      for (const ClientPtr& c : hub_->Clients()) c->Close();
    }
    for (auto& s : stoppers) safe::Guard(&log_, "stopper", s);
    // The wait is limited to 5 seconds; tasks still running then are logged and the shutdown goes
    // on.
    if (!rt_->tasks().Wait(std::chrono::seconds(5))) {
      log_.Warn("some background tasks did not stop in time", {{"running", rt_->tasks().Running()}});
    }
    closeSubsystems();
    removeControlToken();
    if (dir_) dir_->Close();
    if (startRan_) log_.Info("KELB TAK stopped");
    if (logs_) logs_->Close();
    // What holds sockets, strands and timers of the network threads goes
    // before the threads' context does: the closers and stoppers with what
    // they captured (a late registration too, never run), the listeners,
    // the datagram inputs and the HTTP frame.
    std::vector<std::function<void()>> late, lateStoppers;
    // Moved out under the lock and destroyed after it, so their destructors do not run while lmu_
    // is held.
    std::shared_ptr<void> udp, mesh, ws;
    {
      std::lock_guard lk(lmu_);
      late.swap(closers_);
      lateStoppers.swap(stoppers_);
      streamListeners_.clear();
      udp = std::move(udp_);
      mesh = std::move(mesh_);
      ws = std::move(wsPort_);
    }
    udp.reset();
    mesh.reset();
    ws.reset();
    late.clear();
    lateStoppers.clear();
    // The closers of listenTCPOn each share a listener; clearing them lets go of those references
    // before the network threads' context goes.
    closers.clear();
    stoppers.clear();
    if (dir_) dir_->SetOnRevoked({});
    http_.reset();
    if (fed_) fed_->ReleaseListeners();
    // The voice server, the online feeds and the live video service hold
    // strands and timers of the runtime's loops: they go while the loops
    // still exist (their last task frames go with the loops).
    voice_.store(nullptr);
    online_.reset();
    live_.reset();
    // Tasks that outlived the wait end with the network threads; nothing of
    // theirs runs after this (stores answer an error after their close).
    if (!rt_->OnNetworkThread()) rt_->Join();
    // Released last, so another process can take the directory only after the stores here are
    // closed.
    if (lock_) lock_->Release();
  });
}

void Server::refreshUser(const std::string& user) {
  // Relays and the identities of inputs, links and the control token carry
  // no account (often no name at all): the directory would refuse them and
  // they would be closed for a change that is not theirs.
  if (user.empty()) return;
  // Picks the connections signed in to this account and leaves out anonymous ones. A connection
  // whose account no longer gives an identity is closed; the others get the new rights without
  // reconnecting.
  for (const ClientPtr& c : hub_->Clients()) {
    IdentityPtr id = c->Identity();
    if (!id || !id->Account || id->Name != user || id->Anon) continue;
    // Asked with the way this client signed in, so one that came by another way is judged by its
    // own.
    auto fresh = dir_->Identity(user, id->Via);
    if (!fresh) {
      log_.Info("client closed: account no longer valid", {{"user", user}, {"remote", c->Remote}});
      c->Close();
      continue;
    }
    // The identity is shared, so a copy is changed and then swapped in. The certificate belongs to
    // the connection and is carried over from the old identity.
    auto copy = std::make_shared<Identity>(**fresh);
    copy->Cert = id->Cert;
    c->SetIdentity(std::move(copy));
  }
  // Voice sessions last for days: they follow the account as well.
  if (auto v = voiceServer()) {
    // When the directory refuses the account, vid stays empty and Refresh is told so.
    auto fresh = dir_->Identity(user, "password");
    std::optional<voice::Identity> vid;
    if (fresh) vid = voice::Identity{(*fresh)->Name, dir_->identityGroups(*fresh), (*fresh)->Admin, false};
    v->Refresh(user, vid);
  }
  if (calls_) calls_->refreshUser(user);
  // So do the Meshtastic broker's sessions, signed in with the password.
  if (auto b = meshtasticBridge(); b && !dir_->Identity(user, "password")) b->closeUser(user);
}

void Server::SetWakeup(std::function<void()> fn) {
  std::lock_guard lk(wakeMu_);
  wake_ = std::move(fn);
}

void Server::wakeup() {
  // The callback is copied under the lock and called outside it, so it may call SetWakeup itself.
  std::function<void()> fn;
  {
    std::lock_guard lk(wakeMu_);
    fn = wake_;
  }
  if (fn) fn();
}

bool Server::TakeRestart() {
  // Reads and clears the flag in one step, so of two callers only one sees a given request.
  return restart_.exchange(false);
}

void Server::RequestUpdateExit() {
  // The flag is set before the callback, so whoever it wakes finds the flag already set.
  updateExit_ = true;
  wakeup();
}

void Server::requestRestart() {
  // The delay lets the reply of the request that asked for it go out; it is
  // a task of the server, so Stop waits for it and nothing touches a freed
  // server afterwards.
  if (rt_->stop().Fired()) return;
  // Without a started runtime no serve loop waits for it (an in-process
  // server of the command line): the request is only noted.
  if (!startRan_) {
    restart_ = true;
    return;
  }
  afterDelay(std::chrono::milliseconds(500), "restart request", [this] {
    // Of several requests within the delay, the first to get here sets the flag and wakes the
    // loop; the others find it set and do nothing.
    bool expected = false;
    if (restart_.compare_exchange_strong(expected, true)) wakeup();
  });
}

void Server::afterDelay(std::chrono::milliseconds delay, const char* label, std::function<void()> fn) {
  // The timer is shared by the task and the stop hook. The hook posts the cancel to the timer's
  // executor, because a timer must not be used from two threads at once.
  auto timer = std::make_shared<net::steady_timer>(rt_->io(), delay);
  // The id is shared because the task needs it to remove the hook; it is filled in before Spawn
  // starts the task.
  auto id = std::make_shared<StopSignal::Id>(0);
  *id = rt_->stop().OnStop([timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // The lambda captures nothing on purpose: it is gone when afterDelay returns, while the
  // parameters live on in the coroutine's frame.
  auto task = [](Server* s, std::shared_ptr<net::steady_timer> t, std::shared_ptr<StopSignal::Id> id,
                 std::function<void()> fn) -> net::awaitable<void> {
    boost::system::error_code ec;
    co_await t->async_wait(net::redirect_error(net::use_awaitable, ec));
    // Removing the hook lets go of its reference to the timer, so finished delays do not pile up
    // in the stop signal.
    s->context().Remove(*id);
    // A cancelled timer gives an error. The second test covers a stop that came after the timer
    // had already run out.
    if (ec || s->context().Fired()) co_return;
    fn();
  };
  Spawn(*rt_, timer->get_executor(), label, log_, task(this, timer, id, std::move(fn)));
}

// Runs the job on the calling thread and returns false when the registry does not let it start. A
// failed run still returns true; its outcome goes to jobDone.
bool Server::runJobFn(const std::string& id, bool force, std::function<Status()> fn) {
  auto j = jobs_->jobStart(id, force);
  if (!j) return false;
  // A function given by the caller goes before the job's own; with neither, the run counts as a
  // success.
  std::function<Status()> run = fn ? std::move(fn) : j->fn;
  auto start = std::chrono::system_clock::now();
  // The steady clock is noted beside the wall clock because a change of the system time would
  // spoil a duration taken from the latter.
  auto mono = std::chrono::steady_clock::now();
  Status result = Ok();
  try {
    if (run) result = run();
  } catch (const std::exception& e) {
    // An exception becomes a failed result, so jobDone below is reached and the job does not stay
    // marked as running.
    result = Failf("panic: {}", e.what());
    log_.Error("background job failed", {{"job", id}, {"err", result.error()}});
  } catch (...) {
    result = Fail("panic: unknown failure");
    log_.Error("background job failed", {{"job", id}, {"err", result.error()}});
  }
  jobs_->jobDone(j, start, mono, result);
  return true;
}

// Returns an HTTP status and a message. For "run" the 200 means that the job was queued, not that
// it has finished or even been let start.
std::pair<int, std::string> Server::jobAction(const std::string& id, const std::string& action,
                                              const std::string& by) {
  if (!jobs_->exists(id)) return {404, "no such job"};
  if (action == "pause") {
    jobs_->setPaused(id, true);
  } else if (action == "resume") {
    jobs_->setPaused(id, false);
  } else if (action != "run") {
    return {400, "action must be run, pause or resume"};
  }
  // Unknown actions have returned by now, so the text joined in here is one of run, pause or
  // resume.
  log_.Info("background job " + action, {{"job", id}, {"by", by}});
  if (action == "run") {
    // Stays empty for other jobs, and runJobFn then uses the function the job was registered with.
    std::function<Status()> fn;
    if (id == "adsb" || id == "ais") {
      // A copy of the pointer keeps the feeds alive during the run, even when Stop resets online_
      // meanwhile.
      std::shared_ptr<OnlineFeeds> online = online_;
      fn = [online, id] { return online ? online->kick(id) : Status(Fail("feeds are not running")); };
    } else if (id == "letsencrypt") {
      fn = [this] { return renewACME(true); };
    }
    // A counted task: Stop waits for it, and a run still going when Stop
    // gives up ends before the server's parts are freed.
    goBlocking("background job " + id, [this, id, fn] { runJobFn(id, true, fn); });
  }
  return {200, ""};
}

Status Server::EnsureServerCert() {
  // The names come from the configuration of this moment, so a changed address or extra name is
  // passed on without a restart.
  return pki_->EnsureServer(serverNames(*Config()));
}

}  // namespace kelb::server
