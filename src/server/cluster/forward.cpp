/*
 * Sends this hub's messages to the linked nodes and brings theirs in. Outbound, a subscription
 * filter runs on the publishing threads, the queue's sink posts at most one waiting drain task,
 * and that task hands batches to broadcast. Inbound, receive either updates the presence index or
 * passes a parsed event to the hub or to a mission's subscribers. Presence is indexed per link
 * client under pmu_, departures are kept under dmu_, and atomics hold the link count and the drain
 * state. linkUp must run before a link's first "here", because receive ignores presence from a
 * client without an entry.
 */
#include "server/cluster/forward.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/fold.hpp"
#include "server/cluster/link.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace {

// Fed by the hub's publishing threads; wakes the drain on the first loop.
class forwardWaker final : public QueueSink {
 public:
  explicit forwardWaker(std::function<void()> wake) : wake_(std::move(wake)) {}
  void Wake() noexcept override { wake_(); }

 private:
  std::function<void()> wake_;
};

// The kind letter keeps UIDs and callsigns apart in one map. UID "Bob" gives "uBob" and stays
// case-sensitive, while callsign "Bob" is folded, so a chat addressed to "BOB" finds the same
// entry.
std::string departureKey(char kind, std::string_view text) {
  std::string k(1, kind);
  k += kind == 'c' ? utf8::FoldSimple(text) : std::string(text);
  return k;
}

}  // namespace

bool fromCluster(const Message& m) {
  return m.Source && m.Source->Kind == "cluster";
}

ClusterDelivery::ClusterDelivery(ClusterDeliveryDeps d) : d_(std::move(d)) {}

ClusterDelivery::~ClusterDelivery() {
  stop();
}

void ClusterDelivery::clusterForward() {
  if (!d_.hub || sub_) return;
  // Tested on every publish: a counter and the source, no lock but for what
  // the server made itself. Without a link there is nobody to forward to.
  sub_ = d_.hub->Subscribe(kClusterForwardQueue, [this](const Message& m) {
    if (links_.load(std::memory_order_relaxed) <= 0 || fromCluster(m)) return false;
    return m.Source || !d_.fromReplicated || !d_.fromReplicated(m);
  });
  // The queue holds the sink and sub_ holds the queue, so a strong pointer here would form a cycle
  // and the destructor would never run. The object must already be owned by a shared_ptr, or no
  // wake gets through.
  std::weak_ptr<ClusterDelivery> weak = weak_from_this();
  sub_->C.SetSink(std::make_shared<forwardWaker>([weak] {
    if (auto self = weak.lock()) self->drainSoon();
  }));
}

void ClusterDelivery::stop() {
  // Lets one caller through, so an explicit stop followed by the destructor unsubscribes once.
  // sub_ is kept, which leaves ForwardDrops readable afterwards.
  if (stopped_.exchange(true)) return;
  if (sub_ && d_.hub) d_.hub->Unsubscribe(sub_);
  if (sub_) sub_->C.Close();
}

std::uint64_t ClusterDelivery::ForwardDrops() const {
  return sub_ ? sub_->drops.load(std::memory_order_relaxed) : 0;
}

void ClusterDelivery::drainSoon() {
  // The exchange comes last, so the flag is set only when a task is really posted; set without
  // one, it would block later wakes.
  if (!d_.rt || stopped_.load() || scheduled_.exchange(true)) return;
  boost::asio::post(d_.rt->io(), [self = shared_from_this()] { self->drainTask(); });
}

void ClusterDelivery::drainTask() {
  // Cleared before the drain, so a wake that arrives while messages are being taken posts another
  // task instead of being swallowed by the flag.
  scheduled_.store(false);
  if (stopped_.load()) return;
  // Until a drain finds the queue empty, which arms the wake-up again; a
  // long burst gives the loop back between batches.
  if (forwardPending() > 0) drainSoon();
}

std::size_t ClusterDelivery::forwardPending(std::size_t max) {
  if (!sub_) return 0;
  thread_local std::vector<MessagePtr> batch;
  batch.clear();
  const std::size_t n = sub_->C.Drain(batch, max);
  if (n == 0) return 0;
  // Read once per batch: with the cluster off the queue only drains.
  const bool on = d_.enabled && d_.enabled() && d_.broadcast;
  if (on) {
    clusterMsg out;
    out.T = "cot";
    for (const MessagePtr& m : batch) {
      out.X.assign(m->XML());
      out.G = d_.names ? d_.names(m->Groups) : std::vector<std::string>{};
      out.E = m->Everyone;
      d_.broadcast(out);
      Forwarded.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The thread_local vector outlives this call, so the messages are released now rather than at
  // the next drain.
  batch.clear();
  return n;
}

void ClusterDelivery::clusterPresence(const std::shared_ptr<Client>& c, bool on) {
  if (!c || c->Relay) return;
  std::string uid = c->UID();
  if (uid.empty()) return;
  std::string callsign = c->Callsign();
  if (!on) {
    // A departure from this node: a chat routed here meanwhile is counted.
    std::lock_guard lk(dmu_);
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are swept only at the bound, so a usual departure costs no scan. If the
    // sweep frees nothing, the departure is not recorded. The two keys share one check, so 9999
    // entries can become 10001.
    if (departures_.size() >= kClusterMaxDepartures) {
      std::erase_if(departures_, [&](const auto& e) { return now - e.second > kClusterDepartureWindow; });
    }
    if (departures_.size() < kClusterMaxDepartures) {
      departures_[departureKey('u', uid)] = now;
      if (!callsign.empty()) departures_[departureKey('c', callsign)] = now;
    }
  }
  if (!d_.enabled || !d_.enabled() || !d_.broadcast) return;
  clusterMsg m;
  m.T = "here";
  m.UID = uid;
  m.Name = callsign;
  m.On = on;
  if (!on && d_.hub) {
    // The UID went over to another connection of this node (a reconnect
    // that came before the old connection's end): it is still here.
    if (ClientPtr now = d_.hub->ByUID(uid); now && now != c && !now->Relay) {
      m.On = true;
      m.Name = now->Callsign();
    }
  }
  d_.broadcast(m);
}

bool ClusterDelivery::clusterHasDest(const cot::Dest& d) const {
  if (d.UID.empty() && d.Callsign.empty()) return false;
  const std::string folded = d.Callsign.empty() ? std::string() : utf8::FoldSimple(d.Callsign);
  std::shared_lock lk(pmu_);
  for (const auto& [client, p] : presence_) {
    if (!d.UID.empty() && p.byUID.contains(d.UID)) return true;
    if (!folded.empty() && p.callsigns.contains(folded)) return true;
  }
  return false;
}

void ClusterDelivery::clusterMissionDeliver(const MessagePtr& m, std::string_view except,
                                            const std::string& mission) {
  if (!m || fromCluster(*m) || (!m->Source && d_.fromReplicated && d_.fromReplicated(*m))) return;
  if (!d_.enabled || !d_.enabled() || !d_.broadcast) return;
  clusterMsg out;
  out.T = "msub";
  out.M = mission;
  out.X.assign(m->XML());
  out.Except.assign(except);
  d_.broadcast(out);
}

void ClusterDelivery::linkUp(const std::shared_ptr<Client>& linkClient) {
  if (!linkClient) return;
  {
    std::unique_lock lk(pmu_);
    presence_.try_emplace(linkClient.get());
  }
  links_.fetch_add(1, std::memory_order_relaxed);
}

void ClusterDelivery::linkDown(const std::shared_ptr<Client>& linkClient) {
  if (!linkClient) return;
  bool had = false;
  {
    std::unique_lock lk(pmu_);
    had = presence_.erase(linkClient.get()) > 0;
  }
  // Counted down only when an entry was really removed, so a second call for the same link cannot
  // push the count below the links that stand.
  if (had) links_.fetch_sub(1, std::memory_order_relaxed);
}

void ClusterDelivery::receive(clusterLink& l, const clusterMsg& m) {
  if (m.T == "here") {
    if (m.UID.empty() || !l.client) return;
    // The link's own map decides (it holds a bound); the index follows it.
    std::optional<std::string> callsign;
    {
      std::lock_guard hl(l.hereMu);
      if (auto it = l.here.find(m.UID); it != l.here.end()) callsign = it->second;
    }
    std::unique_lock lk(pmu_);
    auto pit = presence_.find(l.client.get());
    if (pit == presence_.end()) return;
    Presence& p = pit->second;
    // The old entry is undone first, since the client may have changed its callsign. Callsigns are
    // counted: with two UIDs on "alpha" the count is 2, and when one leaves it drops to 1, so
    // clusterHasDest still finds the other.
    if (auto old = p.byUID.find(m.UID); old != p.byUID.end()) {
      if (!old->second.empty()) {
        auto c = p.callsigns.find(old->second);
        if (c != p.callsigns.end() && --c->second <= 0) p.callsigns.erase(c);
      }
      p.byUID.erase(old);
    }
    if (callsign) {
      std::string folded = callsign->empty() ? std::string() : utf8::FoldSimple(*callsign);
      if (!folded.empty()) ++p.callsigns[folded];
      p.byUID.emplace(m.UID, std::move(folded));
    }
    return;
  }
  if ((m.T != "cot" && m.T != "msub") || !d_.hub || !l.client) return;
  auto ev = cot::Parse(m.X);
  if (!ev) return;
  Received.fetch_add(1, std::memory_order_relaxed);
  if (m.T == "cot") {
    MessagePtr msg = NewMessage(std::move(*ev), l.client, d_.mask ? d_.mask(m.G) : GroupMask{});
    // Set before Publish, because from then on other threads may read the message.
    msg->Everyone = m.E;
    d_.hub->Publish(msg);
    return;
  }
  if (!d_.missionDeliver || m.M.empty()) return;
  MessagePtr msg = NewMessage(std::move(*ev), l.client, GroupMask{});
  msg->NoReplay = true;
  (void)d_.missionDeliver(m.M, msg, m.Except);
}

bool ClusterDelivery::departedRecently(const cot::Dest& d) {
  std::lock_guard lk(dmu_);
  const auto now = std::chrono::steady_clock::now();
  auto recent = [&](const std::string& key) {
    auto it = departures_.find(key);
    if (it == departures_.end()) return false;
    // A client that left 10 seconds ago still counts; one that left 20 seconds ago does not, and
    // its key is erased on the way.
    if (now - it->second > kClusterDepartureWindow) {
      departures_.erase(it);
      return false;
    }
    return true;
  };
  return (!d.UID.empty() && recent(departureKey('u', d.UID))) ||
         (!d.Callsign.empty() && recent(departureKey('c', d.Callsign)));
}

void ClusterDelivery::noteOffline(const cot::Dest& d, const MessagePtr& m) {
  if (!m || !fromCluster(*m) || !m->Event.Type.starts_with("b-t-f")) return;
  // Elsewhere in the cluster, the node that holds it delivers it.
  if (clusterHasDest(d) || !departedRecently(d)) return;
  AbsentChats.fetch_add(1, std::memory_order_relaxed);
  d_.log.Debug("cluster chat for absent recipient dropped", {{"uid", d.UID}, {"callsign", d.Callsign}});
}

}  // namespace kelb::server
