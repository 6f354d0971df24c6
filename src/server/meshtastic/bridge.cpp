// The Meshtastic bridge's start, its broker and sign-in, the upstream link
// with its back-off, the housekeeping and the status.
#include "server/meshtastic/bridge.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "mqtt/broker.hpp"
#include "mqtt/client.hpp"
#include "server/federation/peer_config.hpp"
#include "server/frame/reply.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/meshtastic/tasks.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/listen.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace bj = boost::json;

namespace {

// Guards meshTimingsNow, which SetTimings writes and each new bridge copies.
std::mutex meshTimingsMu;
MeshTimings meshTimingsNow;

// The upstream URL as shown and logged: without its password, also when it
// does not parse as a URL (redactURL leaves such a text as it is).
std::string meshRedactedURL(std::string_view url) {
  return mqtt::RedactURL(redactURL(url));
}

// The upstream filter appends "/2/#" to the root, and MQTT counts an empty level as a level:
// "msh/" would give "msh//2/#", which does not match "msh/2/...". "msh//" becomes "msh", and "/"
// becomes empty.
std::string trimmedRoot(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

// Reaches only bridges constructed afterwards; a running one keeps the copy it took in its
// constructor.
void meshBridge::SetTimings(MeshTimings t) {
  std::lock_guard lk(meshTimingsMu);
  meshTimingsNow = std::move(t);
}

MeshStatus meshStatusOff(bool enabled) {
  MeshStatus s;
  s.enabled = enabled;
  return s;
}

bj::object meshStatusJSON(const MeshStatus& s) {
  bj::object o;
  o["enabled"] = s.enabled;
  o["gatewayId"] = s.gatewayId;
  o["brokerPort"] = s.brokerPort;
  o["brokerClients"] = s.brokerClients;
  // Empty texts are left out of the object, so a reader must take a missing key as "nothing to
  // report"; the counters are written even when zero.
  if (!s.brokerError.empty()) o["brokerError"] = s.brokerError;
  if (!s.upstream.empty()) o["upstream"] = s.upstream;
  if (!s.upstreamState.empty()) o["upstreamState"] = s.upstreamState;
  if (!s.upstreamError.empty()) o["upstreamError"] = s.upstreamError;
  o["packetsIn"] = s.packetsIn;
  o["packetsOut"] = s.packetsOut;
  o["undecryptable"] = s.undecryptable;
  bj::array nodes;
  nodes.reserve(s.nodes.size());
  for (const MeshNodeView& n : s.nodes) {
    bj::object v;
    v["id"] = n.id;
    v["name"] = n.name;
    v["short"] = n.shortName;
    if (!n.callsign.empty()) v["callsign"] = n.callsign;
    v["lat"] = n.lat;
    v["lon"] = n.lon;
    v["battery"] = n.battery;
    v["lastSeen"] = RFC3339Time(n.lastSeen);
    nodes.push_back(std::move(v));
  }
  o["nodes"] = std::move(nodes);
  return o;
}

meshBridge::meshBridge(const MeshtasticConfig& cfg, meshKeyTable keys, MeshBridgeDeps deps)
    : cfg_(cfg), keys_(std::move(keys)), d_(std::move(deps)) {
  {
    std::lock_guard lk(meshTimingsMu);
    t_ = meshTimingsNow;
  }
  root_ = trimmedRoot(cfg_.root);
  // Eight hex digits, zero padded: node number 0x1a2b gives "!00001a2b". status() writes the nodes
  // it lists in the same form.
  gatewayID_ = fmt::format("!{:08x}", cfg_.nodeNum);
  // The trimmed name throughout: the key, the envelope's channel id and the
  // topic all name the channel as the table does.
  std::string_view name = utf8::TrimSpace(cfg_.downlinkChannel);
  // Without a configured downlink channel the first channel of the table is used; with no channels
  // either, the name stays empty.
  if (name.empty() && !cfg_.channels.empty()) name = utf8::TrimSpace(cfg_.channels.front().name);
  down_.name = std::string(name);
  // A name without an entry in the table leaves the key as it was default constructed;
  // construction does not fail for it.
  if (auto it = keys_.keys.find(down_.name); it != keys_.keys.end()) down_.key = it->second;
}

meshBridge::~meshBridge() = default;

// The clock can be replaced through the timings, so expiry can be driven without waiting for real
// time.
meshClock::time_point meshBridge::now() const {
  return t_.now ? t_.now() : meshClock::now();
}

// Returns null when the channel keys cannot be made, so callers must test the result. Starting is
// a separate step after make_shared because start() calls shared_from_this(), which does not work
// inside the constructor. The deps are moved only after the keys are known, as the error path
// still logs through them.
std::shared_ptr<meshBridge> meshBridge::Start(const MeshtasticConfig& cfg, MeshBridgeDeps deps) {
  auto keys = meshKeys(cfg);
  if (!keys) {
    deps.log.Error("Meshtastic bridge not started", {{"err", keys.error()}});
    return nullptr;
  }
  auto b = std::make_shared<meshBridge>(cfg, std::move(*keys), std::move(deps));
  b->start();
  return b;
}

void meshBridge::start() {
  std::vector<std::string> groups;
  if (!cfg_.group.empty()) {
    // A failure here does not stop the bridge: groups stays empty, hasGroup_ stays false, and the
    // relay client is made without a group.
    auto g = d_.dir->EnsureGroup(cfg_.group, "Meshtastic", false);
    if (g) {
      groups.push_back(g->name);
      hasGroup_ = true;
    } else {
      d_.log.Warn("Meshtastic bridge group unavailable; the bridge uses the anonymous group",
                  {{"group", cfg_.group}, {"err", g.error()}});
    }
  }
  client_ = d_.relayClient(groups);
  // The bridge takes what it sends into the mesh from a subscription of its
  // own; nothing is queued to its client.
  client_->SetFilter([](const Message&) { return false; });
  groups_ = client_->InMask();
  // Added only after its filter is set, so that the hub cannot queue messages to it in between.
  // The tasks come last because they and the sign-in callback use client_, groups_ and hasGroup_,
  // possibly on other threads.
  d_.hub->Add(client_);

  if (cfg_.brokerPort > 0) startBroker();
  if (!cfg_.upstream.empty()) meshTasks::upstream(shared_from_this());
  meshTasks::maintenance(shared_from_this());
  if (cfg_.downlink) meshTasks::downlink(shared_from_this());
}

// A port that cannot be opened leaves broker_ null and the reason in brokerErr_ for status(); the
// rest of the bridge runs on. Code that uses broker_ outside the serving path must therefore test
// it first.
void meshBridge::startBroker() {
  auto l = d_.listen(cfg_.brokerPort);
  if (!l) {
    brokerErr_ = l.error().message();
    d_.log.Error("Meshtastic MQTT broker not started", {{"err", brokerErr_}});
    return;
  }
  std::shared_ptr<Listener> listener = *l;
  auto br = std::make_unique<mqtt::Broker>();
  // The bridge owns the broker and the broker owns these callbacks. A strong pointer in them would
  // close a cycle and neither would be freed.
  std::weak_ptr<meshBridge> weak = weak_from_this();
  br->Log = d_.log;
  br->OnPublish = [weak](const mqtt::Message& m) {
    if (auto b = weak.lock()) b->inbound(m.Topic, m.Payload, m.Client);
  };
  br->Auth = [weak](std::string_view id, std::string_view user, std::string_view password,
                    std::string_view remote) {
    auto b = weak.lock();
    // Once the bridge is gone every sign-in is refused.
    return b && b->auth(id, user, password, remote);
  };
  // Sign-ins ask the directory to check a password; they are given the blocking pool so that the
  // network threads need not wait for it.
  br->AuthExecutor = d_.blocking->get_executor();
  br->MaxPacket = 262144;
  // Stored before the serving task is spawned, since brokerLoop goes through broker_ without a
  // test.
  broker_ = std::move(br);
  meshTasks::serveBroker(shared_from_this(), listener);
  // The strong pointer keeps the bridge, and with it the broker, alive until the stopper has been
  // dropped.
  d_.addStopper([self = shared_from_this()] { self->broker_->Close(); });
  d_.log.Info("Meshtastic MQTT broker listening", {{"addr", listener->address}});
  if (!cfg_.brokerAnonymous) {
    d_.log.Warn(
        "Meshtastic MQTT broker passwords cross the network unencrypted; administrators cannot sign in to it",
        {{"addr", listener->address}});
  }
}

// The tests run from cheap to specific: anonymous mode lets everyone in without looking at the
// name or password, an empty user is refused before the directory is asked, and administrators and
// outsiders are turned away only after their password was right. The client sees the same refusal
// in each case; the differences are in the log.
bool meshBridge::auth(std::string_view /*clientID*/, std::string_view user, std::string_view password,
                      std::string_view remote) {
  if (cfg_.brokerAnonymous) return true;
  if (user.empty()) return false;
  auto id = d_.dir->CheckPassword(remoteHost(remote), user, password, PasswordUse::SignIn);
  if (!id) {
    // The client only learns "not authorized"; the log says why. A disabled
    // account is refused whatever the password, and the directory answers it
    // like a wrong password, so its reason is read from the account here.
    Error why = id.error();
    if (why.Is(ErrBadCredentials)) {
      if (auto rec = d_.dir->User(user); rec && rec->disabled) why = Error(ErrAccountDisabled);
    }
    d_.log.Warn("Meshtastic MQTT broker sign-in refused", {{"user", user}, {"remote", remote}, {"err", why}});
    return false;
  }
  if ((*id)->Admin) {
    // Its password would cross the network in the clear.
    d_.log.Warn("Meshtastic MQTT broker refuses administrator accounts",
                {{"user", user}, {"remote", remote}});
    return false;
  }
  // One shared group in either direction is enough: an account that has the bridge's group only in
  // Out passes.
  if (hasGroup_ && !(*id)->In.Intersects(groups_) && !(*id)->Out.Intersects(groups_)) {
    d_.log.Warn("Meshtastic MQTT broker refuses accounts outside the bridge's group",
                {{"user", user}, {"remote", remote}, {"group", cfg_.group}});
    return false;
  }
  return true;
}

void meshBridge::closeUser(std::string_view user) {
  // There is no broker when its port is not set or could not be opened; the call then does
  // nothing.
  if (broker_) broker_->CloseUser(user);
}

void meshBridge::maintain() {
  const auto t = now();
  // One lock over the three tables, with a single time for all cut-offs: at 12:00 seen_ is expired
  // up to 11:50, lastSent_ up to 11:00 and nodes_ up to 12:00 two days before.
  std::lock_guard lk(mu_);
  seen_.expire(t - std::chrono::minutes(10));
  nodes_.expire(t - std::chrono::hours(48));
  lastSent_.expire(t - std::chrono::hours(1));
}

void meshBridge::setUpstream(std::shared_ptr<mqtt::Client> c, std::string state, std::string err) {
  // Declared outside the locked block so that the previous client, if this was its last owner, is
  // destroyed after upMu_ is released. Client, state and error change under one lock, so status()
  // cannot pair a new state with an old error.
  std::shared_ptr<mqtt::Client> old;
  {
    std::lock_guard lk(upMu_);
    old = std::move(up_);
    up_ = std::move(c);
    upState_ = std::move(state);
    upErr_ = std::move(err);
  }
}

MeshStatus meshBridge::status() const {
  MeshStatus s;
  s.enabled = true;
  s.gatewayId = gatewayID_;
  s.brokerPort = cfg_.brokerPort;
  s.brokerClients = broker_ ? static_cast<int64_t>(broker_->Clients()) : 0;
  s.brokerError = brokerErr_;
  if (!cfg_.upstream.empty()) {
    s.upstream = meshRedactedURL(cfg_.upstream);
    // This lock ends with the block, before mu_ is taken below: the two are not held together
    // here, so no lock order arises between them.
    std::lock_guard lk(upMu_);
    s.upstreamState = upState_;
    s.upstreamError = upErr_;
  }
  // Each counter is read whole, but the three are not one snapshot: a packet counted in between
  // can show in one and not in another.
  s.packetsIn = in_.load(std::memory_order_relaxed);
  s.packetsOut = out_.load(std::memory_order_relaxed);
  s.undecryptable = bad_.load(std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    s.nodes.reserve(nodes_.size());
    // The table keeps the last heard at its end: read backwards, so that
    // equal times stay newest first through the sort.
    for (auto it = nodes_.entries().rbegin(); it != nodes_.entries().rend(); ++it) {
      const meshNode& n = it->value;
      MeshNodeView v;
      v.id = fmt::format("!{:08x}", n.num);
      v.name = n.longName;
      v.shortName = n.shortName;
      v.callsign = n.callsign;
      v.lat = n.lat;
      v.lon = n.lon;
      v.battery = n.battery;
      v.lastSeen = n.lastSeen;
      s.nodes.push_back(std::move(v));
    }
  }
  // Sorted after the lock is released, on the copies, so a long node list does not hold up the
  // code that records packets.
  std::stable_sort(s.nodes.begin(), s.nodes.end(),
                   [](const MeshNodeView& a, const MeshNodeView& b) { return a.lastSeen > b.lastSeen; });
  return s;
}

// ---- tasks

namespace {

// Cancels a timer on its own executor when the server stops, and forgets
// the callback when the task ends first.
class meshStopHook {
 public:
  // The callback can run as soon as it is registered, so whatever it captures must be ready before
  // the hook is made.
  meshStopHook(StopSignal& s, std::function<void()> fn) : s_(s), id_(s.OnStop(std::move(fn))) {}
  // Runs when the coroutine ends. The signal is held by reference and must outlive the hook.
  ~meshStopHook() { s_.Remove(id_); }
  meshStopHook(const meshStopHook&) = delete;
  meshStopHook& operator=(const meshStopHook&) = delete;

 private:
  StopSignal& s_;
  StopSignal::Id id_;
};

using meshStrand = meshTasks::strand;

}  // namespace

// GCC 12 pairs the frame's aligned allocation with its sized delete when it
// inlines both into this coroutine and warns, wrongly: Asio allocates and
// frees awaitable frames itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<void> meshTasks::upstreamLoop(std::shared_ptr<meshBridge> b, meshStrand ex) {
  // Shared, because a cancel posted by the stop hook can still run after the coroutine has ended.
  auto timer = std::make_shared<net::steady_timer>(ex);
  // The client of the moment, closed when the server stops.
  auto current = std::make_shared<std::shared_ptr<mqtt::Client>>();
  // The signal may fire on another thread, and a timer must not be touched from two threads at
  // once, so the work is posted to the strand the loop runs on. The callback holds a pointer to
  // the client pointer: it closes the client in use when the stop comes, not the one at
  // registration, of which there was none.
  meshStopHook hook(*b->d_.stop, [ex, timer, current] {
    net::post(ex, [timer, current] {
      timer->cancel();
      if (auto c = *current) net::co_spawn(timer->get_executor(), c->Close(), net::detached);
    });
  });
  const std::string broker = meshRedactedURL(b->cfg_.upstream);
  const std::string filter = b->root_ + "/2/#";
  const std::string lost = "connection lost";
  const auto unit = b->t_.backoffUnit;
  // The wait doubles after each failure up to 60 units: with a unit of one second 1, 2, 4, 8, 16,
  // 32, 60, 60.
  auto delay = unit;
  while (!b->d_.stop->Fired()) {
    b->setUpstream(nullptr, "connecting", "");
    mqtt::DialOptions o;
    // An MQTT broker drops an existing session when another client connects with the same id, so
    // two bridges on one upstream need different node numbers.
    o.clientID = fmt::format("kelb-tak-{:08x}", b->cfg_.nodeNum);
    o.limit = std::chrono::seconds(20);
    auto c = co_await mqtt::Dial(ex, b->cfg_.upstream, o);
    std::optional<Error> failed;
    if (!c) {
      failed = c.error();
    } else if (auto st = co_await (*c)->Subscribe(std::vector<std::string>(1, filter)); !st) {
      // A connection that cannot subscribe is of no use: it is closed here and then treated like a
      // failed dial, with the same back-off.
      co_await (*c)->Close();
      failed = st.error();
    }
    // The stop may have come during the dial or the subscription, when current was still empty and
    // the hook had nothing to close; the new client is closed here instead.
    if (b->d_.stop->Fired()) {
      if (c) co_await (*c)->Close();
      break;
    }
    if (failed) {
      // An error that quotes the configured URL shows it without the password.
      std::string why = failed->message();
      // The search goes on behind the inserted text. For a URL without a password the redacted
      // form can equal the URL itself, and starting again at the same place would find it forever.
      // An empty URL is excluded because it matches everywhere.
      for (auto at = why.find(b->cfg_.upstream); !b->cfg_.upstream.empty() && at != std::string::npos;
           at = why.find(b->cfg_.upstream, at + broker.size()))
        why.replace(at, b->cfg_.upstream.size(), broker);
      b->setUpstream(nullptr, "waiting", why);
      b->d_.log.Warn("Meshtastic upstream broker unavailable", {{"broker", broker}, {"err", why}});
    } else {
      std::shared_ptr<mqtt::Client> cl = *c;
      *current = cl;
      b->setUpstream(cl, "connected", "");
      b->d_.log.Info("Meshtastic upstream broker connected", {{"broker", broker}});
      while (auto m = co_await cl->Next()) b->inbound(m->Topic, m->Payload, m->Client);
      // From here on a stop finds no client to close, only the timer to cancel.
      current->reset();
      if (b->d_.stop->Fired()) {
        b->setUpstream(nullptr, "", "");
        break;
      }
      b->setUpstream(nullptr, "waiting", lost);
      b->d_.log.Warn("Meshtastic upstream broker unavailable", {{"broker", broker}, {"err", lost}});
      // A connection that worked starts the back-off afresh; otherwise a loss after long service
      // could wait up to 60 units because of failures before it.
      delay = unit;
    }
    timer->expires_after(delay);
    boost::system::error_code ec;
    // A cancelled wait ends with an error code instead of an exception. The code is not looked at,
    // since the loop condition tests the stop signal anyway.
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    delay = std::min(delay * 2, unit * 60);
  }
}

#pragma GCC diagnostic pop

net::awaitable<void> meshTasks::maintenanceLoop(std::shared_ptr<meshBridge> b, meshStrand ex) {
  auto timer = std::make_shared<net::steady_timer>(ex);
  meshStopHook hook(*b->d_.stop, [ex, timer] { net::post(ex, [timer] { timer->cancel(); }); });
  while (!b->d_.stop->Fired()) {
    // The wait comes first, so the first clean-up runs one interval after the start, when there is
    // something to expire.
    timer->expires_after(b->t_.maintainEvery);
    boost::system::error_code ec;
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    // A cancelled timer wakes the loop too; without this test a stop would trigger one more
    // clean-up.
    if (b->d_.stop->Fired()) break;
    b->maintain();
  }
}

// Both pointers live in the coroutine's frame, which keeps the broker and the acceptor alive while
// Serve runs.
net::awaitable<void> meshTasks::brokerLoop(std::shared_ptr<meshBridge> b, std::shared_ptr<Listener> l) {
  Status st = co_await b->broker_->Serve(l->acceptor);
  if (!st) b->d_.log.Error("Meshtastic MQTT broker stopped", {{"err", st.error()}});
}

void meshTasks::upstream(std::shared_ptr<meshBridge> b) {
  auto ex = net::make_strand(b->d_.io->get_executor());
  // The task group and the logger are taken out before the call below: its arguments are evaluated
  // in no fixed order, and one of them moves b away. The other two starters follow the same rule.
  TaskGroup& tasks = *b->d_.tasks;
  Logger log = b->d_.log;
  Spawn(tasks, ex, "Meshtastic bridge", std::move(log), upstreamLoop(std::move(b), ex));
}

void meshTasks::maintenance(std::shared_ptr<meshBridge> b) {
  // A strand of its own: the timer and the cancel posted to it cannot run at the same time, while
  // the upstream loop is not held up.
  auto ex = net::make_strand(b->d_.io->get_executor());
  TaskGroup& tasks = *b->d_.tasks;
  Logger log = b->d_.log;
  Spawn(tasks, ex, "Meshtastic bridge", std::move(log), maintenanceLoop(std::move(b), ex));
}

void meshTasks::serveBroker(std::shared_ptr<meshBridge> b, std::shared_ptr<Listener> l) {
  // The broker is served on the executor of its acceptor instead of a new strand; it is read
  // before l is moved into the loop.
  auto ex = l->acceptor.get_executor();
  TaskGroup& tasks = *b->d_.tasks;
  Logger log = b->d_.log;
  Spawn(tasks, ex, "Meshtastic bridge", std::move(log), brokerLoop(std::move(b), std::move(l)));
}

}  // namespace kelb::server
