// The hub features of the running server: the device register, the CoT
// history and its writer, stored chats, repeated messages, the message
// filter and the interceptors that attach over a WebSocket. Their stores
// open and close in their places of the store table (wiring.cpp); here they
// are made, joined to the hub's hooks and to the jobs, and given routes.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "server/cluster/forward.hpp"
#include "server/cluster/link.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/devices/chats.hpp"
#include "server/devices/devices.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/files/resources.hpp"
#include "server/filter/interceptors.hpp"
#include "server/filter/message_filter.hpp"
#include "server/filter/routes.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/history/history.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hooks.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/injectors.hpp"
#include "server/repeated/repeated.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "websocket/accept.hpp"
#include "websocket/conn.hpp"

namespace kelb::server {

namespace fs = std::filesystem;
namespace net = boost::asio;
using websocket::ConnPtr;

// Holds the hub's stores, the message filter and the interceptors' open sockets in one shared
// object. It is made on first use by features(), openHubStore then fills in the stores one by one,
// and installHubHooks and hubRoutes connect those that are open to messages, jobs and requests.
// Callbacks that may outlive it hold a weak pointer and give up when it is gone. The store
// pointers stay null until their store opens, so a missing store simply adds no hooks, jobs or
// routes.
struct HubFeatures {
  HubFeatures(net::io_context& io, MessageFilterDeps deps, const Logger& log)
      : interceptors(io, log), filter([&] {
          // The filter gets the address of the member declared just before it, which is already
          // constructed at this point. Members are built in declaration order, so moving filter
          // above interceptors would hand it an object that does not exist yet.
          deps.interceptors = &interceptors;
          return std::move(deps);
        }()) {}

  std::unique_ptr<kelb::server::Devices> devices;
  std::unique_ptr<kelb::server::History> history;
  std::unique_ptr<kelb::server::Chats> chats;
  std::unique_ptr<kelb::server::Repeated> repeated;
  InterceptorSet interceptors;
  MessageFilter filter;

  // The interceptors' open sockets: the frame hands them over and forgets
  // them, so the server closes them itself when it stops.
  std::mutex mu;
  // Guarded by mu like the map, and never set back to false. Setting it in the same locked step
  // that collects the sockets means that a socket is either in the map when closeAll looks or
  // refused by keep.
  bool stopped = false;
  // The weak pointers keep no connection alive. The raw pointer is only a key, which lets forget
  // remove an entry without having to lock the weak one.
  std::map<const websocket::Conn*, std::weak_ptr<websocket::Conn>> open;

  // False once the server stops: the socket is closed instead.
  bool keep(const ConnPtr& c) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    open.emplace(c.get(), c);
    return true;
  }
  void forget(const websocket::Conn* c) {
    std::lock_guard lk(mu);
    open.erase(c);
  }
  void closeAll() {
    // Strong references are gathered under the lock, but the sockets are closed after it is
    // released. A reader that ends calls forget, which takes the same mutex, so closing under the
    // lock could block.
    std::vector<ConnPtr> live;
    {
      std::lock_guard lk(mu);
      stopped = true;
      for (auto& [p, w] : open) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (const ConnPtr& c : live) c->CloseNow();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// The connection and the text are taken by value: they live in the coroutine's frame, so they stay
// valid while the write is suspended even if the socket object is gone.
net::awaitable<void> writeVerdictRequest(ConnPtr c, std::string text, std::chrono::milliseconds deadline,
                                         std::function<void(bool)> done) {
  c->SetWriteDeadline(Clock::now() + deadline);
  Status st = co_await c->WriteText(text);
  // A write that fails or misses its deadline reports false here; the connection is not closed by
  // this function.
  done(st.has_value());
}

// Runs until the first read error, whether the peer left or CloseNow was called on this side. The
// connection is then closed and onEnd runs last. Text and binary messages are passed on alike, and
// other types are skipped.
net::awaitable<void> readVerdicts(ConnPtr c, std::function<void(std::string_view)> onMessage,
                                  std::function<void()> onEnd) {
  for (;;) {
    auto m = co_await c->ReadMessage();
    if (!m) break;
    if (m->type == websocket::Opcode::Text || m->type == websocket::Opcode::Binary) onMessage(m->data);
  }
  c->CloseNow();
  onEnd();
}

// An interceptor's socket over one accepted WebSocket connection.
class WsInterceptSocket final : public InterceptSocket {
 public:
  WsInterceptSocket(ConnPtr c, Runtime& rt, Logger log, std::weak_ptr<HubFeatures> owner)
      : conn_(std::move(c)), rt_(rt), log_(std::move(log)), owner_(std::move(owner)) {}

  void WriteText(std::string text, std::chrono::milliseconds deadline,
                 std::function<void(bool ok)> done) override {
    // Writes and the reader are spawned on the connection's own executor, so WriteText may be
    // called from elsewhere and returns before the text is sent. The outcome arrives only through
    // done.
    Spawn(rt_, conn_->executor(), "interceptor write", log_,
          writeVerdictRequest(conn_, std::move(text), deadline, std::move(done)));
  }
  void CloseNow() override { conn_->CloseNow(); }
  void Start(std::function<void(std::string_view)> onMessage, std::function<void()> onEnd) override {
    // Copied into locals so that the callback below does not capture this: the reader may run
    // longer than the socket object.
    std::weak_ptr<HubFeatures> owner = owner_;
    const websocket::Conn* key = conn_.get();
    auto end = [owner, key, onEnd = std::move(onEnd)] {
      // The socket leaves the map before the caller's onEnd runs. When the features are already
      // gone there is no map left to clean.
      if (auto f = owner.lock()) f->forget(key);
      if (onEnd) onEnd();
    };
    Spawn(rt_, conn_->executor(), "interceptor reader", log_,
          readVerdicts(conn_, std::move(onMessage), std::move(end)));
  }

 private:
  ConnPtr conn_;
  Runtime& rt_;
  Logger log_;
  std::weak_ptr<HubFeatures> owner_;
};

}  // namespace

HubFeatures& Server::features() {
  // The first call makes the object, and later ones return the same one. Nothing locks this step,
  // so the first call belongs to the setup, before other threads ask.
  if (!feats_) {
    MessageFilterDeps d;
    d.config = [this] { return Config(); };
    d.log = log_;
    kelb::server::Directory* dir = dir_.get();
    d.enrolledUID = [dir](const Client& c) {
      IdentityPtr id = c.Identity();
      return enrolledUIDOf(id.get(), [dir](const std::string& user) {
        auto u = dir->User(user);
        // A user the directory does not know has no certificates, so an empty list is returned in
        // place of an error.
        return u ? u->certs : std::vector<CertRecord>{};
      });
    };
    // The file store opens after this is made: the sink finds it at use.
    d.images.putBytes = [this](std::string_view bytes) -> Result<std::string> {
      if (!Res()) return Fail("files: the file store is not open");
      return Res()->Blobs().PutBytes(bytes);
    };
    d.images.ensureResource = [this](const ImageResource& img) -> Status {
      if (!Res()) return Fail("files: the file store is not open");
      Resource r;
      r.UID = img.uid;
      r.Hash = img.hash;
      r.Name = img.name;
      r.MIMEType = img.mimeType;
      r.Size = img.size;
      r.Keywords = img.keywords;
      r.Tool = img.tool;
      r.Submitter = img.submitter;
      r.Submitted = img.submitted;
      r.Expiration = img.expiration;
      return Res()->Ensure(std::move(r));
    };
    d.images.contentURL = [this](std::string_view uid) { return clientContentURL(uid); };
    d.blocking = [this](std::function<void()> fn) { goBlocking("image filter", std::move(fn)); };
    feats_ = std::make_shared<HubFeatures>(rt_->io(), std::move(d), log_);
  }
  return *feats_;
}

kelb::server::Devices* Server::DeviceRegister() const {
  // Null before the features are made and also before the store is opened, so callers test the
  // result. The three accessors that follow work the same way.
  return feats_ ? feats_->devices.get() : nullptr;
}
kelb::server::History* Server::CoTHistory() const {
  return feats_ ? feats_->history.get() : nullptr;
}
kelb::server::Chats* Server::StoredChats() const {
  return feats_ ? feats_->chats.get() : nullptr;
}
kelb::server::Repeated* Server::RepeatedMessages() const {
  return feats_ ? feats_->repeated.get() : nullptr;
}
MessageFilter& Server::Filter() {
  return features().filter;
}
InterceptorSet& Server::Interceptors() {
  return features().interceptors;
}

// Opens the one store that the name selects; a name not listed here opens nothing and still
// returns Ok. On failure the member stays as it was and the error goes to the caller.
Status Server::openHubStore(std::string_view name) {
  HubFeatures& f = features();
  kelb::server::Directory* dir = dir_.get();
  auto names = [dir](const GroupMask& m) { return dir->Names(m); };
  auto mask = [dir](const std::vector<std::string>& n) { return dir->Mask(n); };
  if (name == "devices") {
    // The limit is read once, at opening. A later change reaches the register through the pruning
    // step of the cleanup, which sets it again.
    auto d = Devices::Open((fs::path(dataDir_) / "db").string(), log_,
                           static_cast<size_t>(Config()->retention.maxDevices));
    if (!d) return std::unexpected(d.error());
    f.devices = std::move(*d);
    f.devices->blocking = [this](std::function<void()> fn) { goBlocking("device register", std::move(fn)); };
  } else if (name == "history") {
    auto h = History::Open((fs::path(dataDir_) / "history").string(), log_);
    if (!h) return std::unexpected(h.error());
    f.history = std::move(*h);
    f.history->names = names;
    // Copied once at opening, unlike the disk reserve on the next line, which is read from the
    // current configuration each time it is asked for.
    f.history->maxTracks = static_cast<std::size_t>(Config()->limits.trackLimit);
    f.history->reserveMB = [this] { return Config()->limits.diskReserveMB; };
  } else if (name == "chats") {
    ChatDeps deps;
    deps.config = [this] { return Config(); };
    // A plain pointer taken now, so the device register has to be opened before the chats; in the
    // other order the chats would get null.
    deps.devices = f.devices.get();
    deps.names = names;
    deps.mask = mask;
    // A recipient connected to another cluster node (the cluster is made
    // after the stores; asked only once the server runs).
    deps.clusterHasDest = [this](const cot::Dest& d) {
      Cluster* c = ClusterState();
      // Without a cluster, or before its delivery part exists, the answer is false and the
      // recipient counts as not connected elsewhere.
      return c && c->delivery && c->delivery->clusterHasDest(d);
    };
    deps.enrolledUser = EnrolledUsers(*dir);
    deps.blocking = [this](std::function<void()> fn) { goBlocking("stored chats", std::move(fn)); };
    deps.log = log_;
    auto c = Chats::Open(dataDir_, std::move(deps));
    if (!c) return std::unexpected(c.error());
    f.chats = std::move(*c);
  } else if (name == "repeated") {
    RepeatedDeps deps;
    deps.hub = hub_.get();
    deps.names = names;
    deps.mask = mask;
    deps.limit = [this] { return static_cast<std::size_t>(Config()->limits.repeatedLimit); };
    deps.log = log_;
    auto r = Repeated::Open(dataDir_, std::move(deps));
    if (!r) return std::unexpected(r.error());
    f.repeated = std::move(*r);
  }
  return Ok();
}

// The store is closed but its object is kept, since hooks and jobs hold plain pointers to it. A
// store that was never opened is skipped, so this also works after a start that failed halfway.
void Server::closeHubStore(std::string_view name) {
  if (!feats_) return;
  HubFeatures& f = *feats_;
  Status st = Ok();
  if (name == "devices" && f.devices) {
    st = f.devices->Close();
  } else if (name == "history" && f.history) {
    // The writer drains and closes its file itself; this only makes sure it
    // was asked to, also when the server never started.
    f.history->Stop();
  } else if (name == "chats" && f.chats) {
    st = f.chats->Close();
  } else if (name == "repeated" && f.repeated) {
    st = f.repeated->Close();
  }
  if (!st) log_.Warn("store close failed", {{"store", name}, {"err", st.error()}});
}

// Call this after the stores are open: each one is tested once, here, and a store opened later
// would get no hooks or cleanup steps. The jobs can then use their accessors without a null test.
void Server::installHubHooks() {
  HubFeatures& f = features();
  InstallMessageFilter(*hub_, f.filter);
  // Before anything encodes the message: every wire form carries the change.
  if (injectors_) {
    AddHook(hub_->Inject, [inj = injectors_](const MessagePtr& m) { inj->applyInjectors(*m); });
  }
  // The order of the parts of OnCoT (history, the device register, then the
  // data feed statistics) and of OnIdentify (the register, then the stored
  // chats) is the order here.
  if (f.history) InstallHistory(*hub_, *f.history);
  if (f.devices) InstallDevices(*hub_, *f.devices);
  kelb::server::DataFeeds* feeds = &Feeds();
  AddHook(hub_->OnCoT, [feeds](const MessagePtr& m) {
    // Only messages that came in through a data feed count towards the feed statistics.
    if (!m->Feed.empty()) feeds->onFeedMessage(m);
  });
  if (f.chats) InstallChats(*hub_, *f.chats);

  if (f.devices) {
    subs_->minute.push_back([](Server& s) { (void)s.DeviceRegister()->Flush(); });
  }
  if (f.chats) {
    subs_->cleanup.add(CleanupStep::ChatExpiry, [](Server& s) { s.StoredChats()->expireChats(); });
  }
  subs_->cleanup.add(CleanupStep::RecordingExpiry, [](Server& s) { s.expireRecordings(); });
  if (f.history) {
    subs_->cleanup.add(CleanupStep::HistoryTrim, [](Server& s) {
      // The retention days are read when the step runs, so a changed setting applies from the next
      // cleanup on.
      int n = s.CoTHistory()->Cleanup(s.Config()->retention.historyDays);
      if (n > 0) s.Log().Info("old history removed", {{"days", n}});
    });
    subs_->cleanup.add(CleanupStep::GeoChatPurge, [](Server& s) {
      std::int64_t n = s.CoTHistory()->PurgeGeoChat(s.Config()->retention.geochatDays);
      if (n > 0) s.Log().Info("old chat messages removed from history", {{"messages", n}});
    });
  }
  if (f.devices) {
    subs_->cleanup.add(CleanupStep::DevicePruning, [](Server& s) {
      const auto cfg = s.Config();
      // The current limit is set before pruning, so that both use the same configuration snapshot.
      // The age is passed in hours: 30 days give 720. The flush comes last and so saves what is
      // left.
      s.DeviceRegister()->SetLimit(static_cast<size_t>(cfg->retention.maxDevices));
      s.DeviceRegister()->Prune(std::chrono::hours(24 * cfg->retention.deviceDays));
      (void)s.DeviceRegister()->Flush();
    });
  }
  // The stop action must not keep the features alive by itself. If they are gone when it runs,
  // there are no sockets left to close.
  std::weak_ptr<HubFeatures> weak = feats_;
  track([weak] {
    if (auto p = weak.lock()) p->closeAll();
  });
}

Status Server::startHistoryWriter() {
  // Run occupies a blocking task until Stop is called, and both lambdas hold the plain pointer, so
  // the history object must stay in place until the writer has ended.
  kelb::server::History* h = CoTHistory();
  if (!h) return Ok();
  goBlocking("history writer", [h] { h->Run(); });
  // After the clients are closed, so that what they sent is still written.
  addStopper([h] { h->Stop(); });
  return Ok();
}

void Server::afterAuth(const ClientPtr& c) {
  if (auto* r = RepeatedMessages()) r->sendRepeated(c);
}

void Server::repeatAll() {
  if (auto* r = RepeatedMessages()) r->repeatAll();
}

void Server::hubRoutes(RouteTable& t) {
  HubFeatures& f = features();
  std::weak_ptr<HubFeatures> weak = feats_;
  Runtime* rt = rt_.get();
  Logger log = log_;
  // Whether the server is stopping is checked twice. Before the handshake a plain 503 can still be
  // sent; afterwards keep checks again, because the stop may have come in between, and by then
  // closing the socket is all that is left.
  InterceptAccept accept = [weak, rt, log](Request& r, Response& w,
                                           std::function<void(std::shared_ptr<InterceptSocket>)> opened) {
    {
      auto f = weak.lock();
      if (!f) {
        writeText(w, 503, "shutting down");
        return;
      }
      // The lock covers this check alone and is released before Accept, since keep takes the same
      // mutex in the callback.
      std::lock_guard lk(f->mu);
      if (f->stopped) {
        writeText(w, 503, "shutting down");
        return;
      }
    }
    (void)websocket::Accept(w, r, {}, [weak, rt, log, opened = std::move(opened)](ConnPtr c) {
      auto f = weak.lock();
      // The connection is registered before opened sees it, so that a stop from here on finds it
      // in the map and closes it.
      if (!f || !f->keep(c)) {
        c->CloseNow();
        return;
      }
      opened(std::make_shared<WsInterceptSocket>(std::move(c), *rt, log, weak));
    });
  };
  FilterRoutes(t.adders(), FilterRouteDeps{.hub = hub_.get(),
                                           .interceptors = &f.interceptors,
                                           .config = [this] { return Config(); },
                                           .accept = std::move(accept),
                                           .log = log_});
  // Without the store there is nothing to serve, and these routes are not registered at all.
  if (f.repeated) RepeatedRoutes(t.adders(), *f.repeated, *hub_);
}

}  // namespace kelb::server
