// The hub: registry of every client and router of every CoT event.
//
// Locks, always taken in this order: the client tables (mu_), a client's own
// lock, the cache (one of its shard locks). The emergency table (emu_) and the subscriber set
// (smu_) are never held together with another hub lock. Broadcast takes no
// table lock at all: it walks an immutable snapshot of the client list that
// Add and Remove replace. Hooks run with no hub lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "base/ordered_map.hpp"
#include "cot/event.hpp"
#include "server/hub/client.hpp"
#include "server/hub/limits.hpp"
#include "server/hub/message.hpp"
#include "server/hub/qos.hpp"
#include "server/identity/identity.hpp"

namespace kelb::server {

// Fixed for the hub's life; the server passes limits.queueLength,
// limits.maxClients, limits.cacheLimit, limits.emergencyLimit and
// limits.contactLimit after the configuration fill.
struct HubOptions {
  std::int64_t queueLength = 4096;
  std::int64_t maxClients = 5000;
  std::int64_t cacheLimit = 50000;
  // Active emergencies kept; the oldest goes first.
  std::int64_t emergencyLimit = 1000;
  // Contacts one relay keeps in the UID and callsign indexes; the one heard
  // from longest ago goes first.
  std::int64_t contactLimit = 50000;
};

// Routing switches read at every message: `strictGroups` and
// `missionPolicy.disableBroadcastMapItems`.
struct RoutingSettings {
  bool strictGroups = true;
  bool disableBroadcastMapItems = false;
};

// The answer of a screening for one message.
enum class Screening {
  Pass,   // go on at once
  Drop,   // silently dropped
  Later,  // waits for work that takes time; the screener's finish decides
};

// A message filter that may need time (a plugin's verdict, image work) and
// must not hold the publishing thread meanwhile. screen runs what answers at
// once; after Later the hub calls finish, which calls done(keep) exactly once,
// from any thread. Messages of one source that arrive while an earlier one is
// waiting queue behind it, so a source's messages keep their order.
struct Screener {
  std::function<Screening(const MessagePtr&)> screen;
  std::function<void(const MessagePtr&, std::function<void(bool keep)>)> finish;
};

// What a subscriber reads, tested on the publishing thread with no call, no
// allocation and no lock: every message to everyone, and those whose groups
// meet groups (every message with all set).
struct SubscriberMask {
  bool all = false;
  GroupMask groups;
  bool takes(const Message& m) const { return all || m.Everyone || groups.Intersects(m.Groups); }
};

// A listener on every published message (dashboard stream, cluster, bridges).
class Subscriber {
 public:
  Subscriber(std::size_t capacity, std::function<bool(const Message&)> filter)
      : C(capacity), filter(std::move(filter)) {}
  // Reads what mask takes; its consumer runs on event loop loop (-1: none),
  // where its messages are queued (see LoopSeam).
  Subscriber(std::size_t capacity, SubscriberMask mask, int loop)
      : C(capacity), mask(std::move(mask)), masked(true), Loop(loop) {}
  RefQueue<Message> C;
  const std::function<bool(const Message&)> filter;
  const SubscriberMask mask;
  const bool masked = false;
  const int Loop = -1;
  std::atomic<std::uint64_t> drops{0};
  bool takes(const Message& m) const { return masked ? mask.takes(m) : (!filter || filter(m)); }
  void push(const MessagePtr& m) {
    if (C.TryPush(m) == PushResult::Full) drops.fetch_add(1, std::memory_order_relaxed);
  }
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

// How deliveries reach clients and subscribers whose consumers run on an
// event loop (Client::Loop, Subscriber::Loop): what a publisher on another
// thread has for one loop's receivers goes to that loop's inbox, which the
// loop drains in one go, so that no receiver's queue is touched from two
// cores and a busy loop takes many messages per wake-up (LoopInboxes).
// Empty (tests, tools): every delivery is queued on the publishing thread.
struct LoopSeam {
  // The loop the calling thread runs, or -1 off the loops.
  std::function<int()> current;
  // Runs fn on that loop, after whatever any thread handed it before.
  std::function<void(std::size_t loop, std::function<void()> fn)> run;
  // Called on that loop: runs fn there after the handlers that are ready
  // now. With it a loop's inbox stays open for publishers without a wake-up
  // until a look finds it empty; empty: every drain ends its turn.
  std::function<void(std::size_t loop, std::function<void()> fn)> later;
};

struct ClientView {
  std::uint64_t ID = 0;
  std::string Kind, Name, Remote, User;
  std::vector<std::string> Groups;
  std::string Protocol;  // "xml" or "protobuf"
  cot::Time Connected{}, LastSeen{};
  std::uint64_t Rx = 0, Tx = 0, Dropped = 0;
  std::int64_t Contacts = 0;
  bool Internal = false;
  ClientInfo Info;
};

boost::json::object ClientInfoJSON(const ClientInfo& info);
boost::json::object ClientViewJSON(const ClientView& v);

class LoopInboxes;

class Hub {
 public:
  explicit Hub(HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // ---- hooks: set once before the server starts; empty means not wired ----
  std::function<bool(const MessagePtr&)> Filter;  // false drops the message
  // Runs before Filter; see Screener. Set with SetScreener before the start.
  void SetScreener(Screener s) { screener_ = std::move(s); }
  // Set before the start; see LoopSeam.
  void SetLoops(LoopSeam s);
  // Messages of one source that may wait behind its earlier ones at most.
  static constexpr std::size_t kMaxHeld = 1024;
  std::function<void(const MessagePtr&)> Inject;
  std::function<void(const MessagePtr&)> OnCoT;
  std::function<void(const MessagePtr&, const std::vector<std::string>&)> OnMissions;
  std::function<void(const cot::Dest&, const MessagePtr&)> OnOffline;
  std::function<void(const ClientPtr&)> OnIdentify;
  std::function<void(const ClientPtr&)> OnRemove;
  // Federation hub policy between links; asked only for messages from a
  // "federation" or "peer" source.
  std::function<bool(const Message&, const kelb::server::Client&)> FedHubAllows;
  // Names of the groups of a mask, for client views.
  std::function<std::vector<std::string>(const GroupMask&)> GroupNames;

  // ---- counters ----
  alignas(64) std::atomic<std::uint64_t> Events{0};
  std::atomic<std::uint64_t> Delivered{0};
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<std::uint64_t> RateDropped{0};
  std::atomic<std::uint64_t> RateRefused{0};
  // Dropped because kMaxHeld messages of their source were already waiting.
  std::atomic<std::uint64_t> HeldDropped{0};
  // Live entries that a full table dropped to make room for a new one.
  std::atomic<std::uint64_t> CacheEvicted{0};
  std::atomic<std::uint64_t> EmergenciesEvicted{0};
  std::atomic<std::uint64_t> ContactsEvicted{0};

  // ---- settings, each swapped in whole ----
  void SetRateLimits(const RateLimitConfig& s);
  void SetQoS(const QoSConfig& s);  // installs WithDefaults(s)
  void SetVBM(const VBMConfig& s);
  void SetRouting(const RoutingSettings& s);
  std::shared_ptr<const QoSConfig> QoS() const;
  std::shared_ptr<const RateLimitConfig> RateLimits() const;

  const HubOptions& Options() const { return opts_; }

  // ---- registry ----
  ClientPtr NewClient(std::string kind, std::string remote, IdentityPtr ident);
  bool Add(const ClientPtr& c);
  void Remove(const ClientPtr& c);
  void Identify(const ClientPtr& c, const MessagePtr& m);
  void AddRemote(const ClientPtr& c, std::string_view uid, std::string_view callsign);
  MessagePtr RemoveRemote(const ClientPtr& c, std::string_view uid);
  std::int64_t Count() const;
  std::int64_t CountFrom(std::string_view host) const;
  std::vector<ClientPtr> Clients() const;
  ClientPtr ByUID(std::string_view uid) const;
  ClientPtr ByCallsign(std::string_view callsign) const;
  static bool mayTakeUID(const kelb::server::Client& holder, const kelb::server::Client& newcomer);
  static double parseF(std::string_view text);

  // ---- routing ----
  void Publish(const MessagePtr& m);
  void broadcast(const MessagePtr& m);
  void deliverExplicit(const MessagePtr& m, const std::vector<cot::Dest>& dests);
  SubscriberPtr Subscribe(std::size_t capacity, std::function<bool(const Message&)> filter);
  SubscriberPtr Subscribe(std::size_t capacity, SubscriberMask mask, int loop = -1);
  // One message for one client, outside the routing (mission subscribers,
  // replies): handed to the client's loop like routed deliveries, so that a
  // sender's messages keep their order whichever way they reach a client.
  void SendTo(const ClientPtr& c, const MessagePtr& m) { sendOn(settle(), c, m); }
  void Unsubscribe(const SubscriberPtr& s);
  void cancelEmergency(std::string_view uid);
  // Drops the stale alerts and broadcasts the others again.
  void RepeatEmergencies();
  // Drops the stale alerts.
  void PruneEmergencies();
  // The active alerts, oldest first.
  std::vector<MessagePtr> Emergencies() const;
  static bool isMapItem(const cot::Event& ev);

  // ---- last-known cache and views ----
  static bool cacheable(const cot::Event& ev);
  void remember(const MessagePtr& m);
  void forget(std::string_view uid);
  std::vector<MessagePtr> Cached();
  // Calls fn for every unexpired cached message in no order, the stale ones
  // dropped first; nothing is copied or sorted. fn runs under a lock of the
  // cache: it must be quick and must not use the cache.
  void VisitCached(const std::function<void(const Message&)>& fn);
  // How many unexpired events the cache holds, the stale ones dropped first;
  // nothing is copied.
  std::size_t CachedCount();
  MessagePtr CachedEvent(std::string_view uid);
  // mode "none", "sa" or anything else for all; limit 0 none, negative no limit.
  std::int64_t Replay(const ClientPtr& c, std::string_view mode, std::int64_t limit);
  // Drops the stale cached events.
  void Prune();
  // The maintenance sweep: drops the stale cached events, the stale alerts
  // and the relays' contacts whose last reports went stale, and gives back
  // the storage of the client queues and loop inboxes that are empty.
  void Sweep();
  // The bytes loop's inbox keeps for its lists (for tests and memory
  // accounting).
  std::size_t InboxHeld(std::size_t loop) const;
  ClientView View(const ClientPtr& c) const;
  std::vector<ClientInfo> Contacts();

  // ---- QoS and rate limits ----
  static bool rateExempt(const Message* m);
  static bool qosApplies(const Message& m);
  bool qosAllowRead(kelb::server::Client& c, const Message& m);
  bool qosAllowDelivery(kelb::server::Client& c, const Message& m);
  bool allowRead(kelb::server::Client& c, const Message& m);
  bool allowDelivery(kelb::server::Client& c, const Message& m);
  bool allowConnect(std::string_view address);
  bool vbmBlocks(const Message& m) const;
  bool fedHubAllows(const Message& m, const kelb::server::Client& c) const;

  // Last in the class: the name hides the type Client in what follows.
  ClientPtr Client(std::uint64_t id) const;

 private:
  struct StrHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using StrMap = std::unordered_map<std::string, V, StrHash, std::equal_to<>>;
  using ClientList = std::vector<ClientPtr>;
  // What a broadcast scans: one compact entry per client, in ID order, so
  // that skipping a client that shares no group touches no client memory.
  struct Route {
    std::uint64_t out0 = 0, out1 = 0;  // the first two words of the read mask
    kelb::server::Client* c = nullptr;
    bool wide = false;  // the read mask is longer: ask the client
    bool relay = false;
    int loop = -1;  // Client::Loop
  };
  // A run of the snapshot's clients in ID order. A change copies the run it
  // touches and the list of runs, not every client: a storm of sign-ins
  // costs each one a run, not the whole server.
  struct Chunk {
    ClientList clients;
    std::vector<Route> routes;
  };
  struct Snapshot {
    std::vector<std::shared_ptr<const Chunk>> chunks;
  };
  friend class kelb::server::Client;
  void masksChanged(const kelb::server::Client* c);

  struct IdentifyFields;
  enum class IdentifyStep { Done, NeedWrite };
  IdentifyStep identifyLocked(const ClientPtr& c, const IdentifyFields& f, const MessagePtr& m, bool write,
                              bool& first);
  // Brings the snapshot's entry of client id in step with clients_ (added,
  // replaced, changed or gone); added is the client that joins.
  void publishSnapshotLocked(std::uint64_t id, kelb::server::Client* added = nullptr);
  // Keeps the counts below in step with clients_ (delta +1 on entry, -1 on
  // leaving), so that no connection walks every other one.
  void countLocked(const kelb::server::Client& c, int delta);
  void setUIDLocked(const std::string& uid, const ClientPtr& c);
  void eraseUIDLocked(std::string_view uid);
  void setCallsignLocked(const std::string& cs, const ClientPtr& c);
  void eraseCallsignLocked(std::string_view cs);
  bool mayTakeCallsignLocked(std::string_view cs, const kelb::server::Client& c) const;
  // Under mu_ (for writing) and c's lock: the relay contact of uid, made the
  // newest. A new one may push out the contacts heard from longest ago,
  // whose UIDs and callsigns are added to evicted for dropContactsLocked.
  kelb::server::Client::RemoteContact& contactLocked(
      kelb::server::Client& c, std::string_view uid,
      std::vector<std::pair<std::string, std::string>>& evicted);
  // Under mu_ (for writing): the indexes of the contacts of c that left it.
  void dropContactsLocked(const ClientPtr& c, const std::vector<std::pair<std::string, std::string>>& gone);
  void expireContacts(cot::Time now);
  void notifySubs(const MessagePtr& m);
  void route(const MessagePtr& m);
  bool holdBehind(kelb::server::Client& src, const MessagePtr& m);
  void screenLater(const MessagePtr& m);
  void resumeHeld(const MessagePtr& m, bool keep);
  void honourDelete(const MessagePtr& m);
  void trackEmergency(const MessagePtr& m);
  MessagePtr cachedLocked(std::string_view uid);
  MessagePtr disconnectNotice(const Message& noted, const ClientPtr& c);
  bool qosDeliveryCheck(kelb::server::Client& c, const std::string& uid, std::int64_t seconds, MonoTime now);

  const HubOptions opts_;
  Screener screener_;
  LoopSeam loops_;
  // Made by SetLoops: the hand-over to each loop.
  std::unique_ptr<LoopInboxes> inboxes_;
  // On a loop: queues what its inbox holds before this thread queues
  // anything for that loop's receivers itself. Returns here.
  int settle();
  // The drain a publisher asked of loop l, and its looks back while it finds
  // something.
  void drainAsked(std::size_t l);
  std::atomic<std::uint64_t> nextID_{0};
  std::atomic<std::int64_t> nonRelay_{0};

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, ClientPtr> clients_;
  // Under mu_: the clients that take a place of maxClients, in all and by
  // host (maxPerIP).
  std::int64_t counted_ = 0;
  StrMap<std::int64_t> byHost_;
  StrMap<ClientPtr> byUID_;
  StrMap<ClientPtr> byCallsign_;
  // The broadcast set and a ticket counter under one lock. Every broadcast
  // takes a ticket with the set it walks (stamped on the message before it is
  // cached), and a client entering the set records the last ticket issued: a
  // cached message stamped later has reached that client live, so Replay
  // leaves it out, and one stamped earlier cannot have.
  mutable SpinLock snapMu_;
  std::shared_ptr<const Snapshot> snap_;
  std::uint64_t ticket_ = 0;
  std::shared_ptr<const Snapshot> loadSnapshot() const;
  std::shared_ptr<const Snapshot> stampSnapshot(const Message& m);

  // The last-known cache, split by UID so that publishers on many threads
  // rarely meet on one lock. Shard locks are never nested. Each shard keeps
  // its entries in the order they were last replaced, so that a full cache
  // finds its oldest entry among the shards' first ones.
  struct alignas(64) CacheShard {
    std::mutex mu;
    OrderedMap<MessagePtr> map;
  };
  static constexpr std::size_t kCacheShards = 16;
  CacheShard& shardOf(std::string_view uid) { return cache_[StrHash{}(uid) % kCacheShards]; }
  // Drops the stale cached messages and calls fn for every other one, under
  // its shard's lock.
  void eachCached(const std::function<void(const MessagePtr&)>& fn);
  void makeRoom(std::size_t limit, cot::Time now);
  // Drops the cache's oldest entry; false when it is empty.
  bool evictOldest();
  CacheShard cache_[kCacheShards];
  // When a full cache last swept its stale entries (Unix nanoseconds): at
  // most once a second, so that a flood of short-lived events cannot make
  // every new UID walk the cache.
  std::atomic<std::int64_t> lastSweep_{0};
  std::atomic<std::size_t> cacheCount_{0};
  // No cached event goes stale before this (Unix nanoseconds): lowered under
  // the shard lock by every event that enters the cache, set again by a full
  // prune, so that a count finds nothing to drop without walking the cache.
  std::atomic<std::int64_t> earliestStale_{INT64_MAX};
  void noteStale(const cot::Event& ev);

  mutable std::mutex emu_;
  // In the order they were last replaced.
  OrderedMap<MessagePtr> emergency_;

  // The subscriber set, replaced whole by Subscribe and Unsubscribe (under
  // smu_), read by every publish with one pointer copy.
  struct SubList;
  std::mutex smu_;
  AtomicShared<const SubList> subs_;
  std::atomic<bool> hasSubs_{false};
  void addSub(SubscriberPtr s);

  // Every setting in one snapshot, so that a message costs one atomic load.
  struct Settings {
    RateLimitConfig limits;
    QoSConfig qos;
    bool hasQoS = false;
    VBMConfig vbm;
    RoutingSettings routing;
  };
  std::shared_ptr<const Settings> settings() const { return settings_.load(); }
  template <class Change>
  void changeSettings(Change change);
  static bool vbmBlocks(const Settings& s, const Message& m);
  void broadcastWith(const MessagePtr& m, const Settings& s, const std::shared_ptr<const Snapshot>& snap);
  // Queues m for c now, or hands it to c's loop when c has one and this
  // thread runs another (see LoopSeam); here is the calling thread's loop.
  void sendOn(int here, const ClientPtr& c, const MessagePtr& m);
  bool qosAllowDelivery(const Settings& s, kelb::server::Client& c, const Message& m);
  std::mutex setMu_;
  AtomicShared<const Settings> settings_;

  ConnLimiter connects_;
};

}  // namespace kelb::server
