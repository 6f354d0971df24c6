// One endpoint registered with the hub: a stream connection, a WebSocket, a
// relay (UDP, mesh, federation, server link, API) or an internal source.
//
// A transport makes a Client with Hub::NewClient, sets what must be fixed
// before routing sees the client (SetOnClose, SetFilter, Name, input fields),
// installs its QueueSink on Out(), registers it with Hub::Add, and then runs
// its writer. Send never blocks the publisher. With Asio, roughly:
//
//   struct Wakeup : QueueSink {  // owned by the session; the writer runs on its strand
//     void Wake() noexcept override { asio::post(strand, [t = timer] { t->cancel(); }); }
//   };
//   client->Out().SetSink(wakeup);
//   for (std::vector<MessagePtr> batch;;) {  // the writer coroutine
//     batch.clear();
//     if (client->Out().Drain(batch, 64) == 0) {
//       if (client->IsClosed()) break;
//       co_await timer->async_wait(...);    // Wake cancels it
//       continue;
//     }
//     for (auto& m : batch) write m->XML() or m->StreamFrame(), then client->Sent();
//   }
//
// Drain arms the sink when it finds nothing, so exactly one Wake follows the
// next Send (or Close); a Wake that races with the writer's own Drain is
// harmless because the writer drains again before it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ordered_map.hpp"
#include "server/hub/limits.hpp"
#include "server/hub/message.hpp"
#include "server/hub/qos.hpp"
#include "server/hub/queue.hpp"
#include "server/identity/identity.hpp"

namespace kelb::server {

class Hub;
// Owned by the federation, feed and input areas; the hub only carries them.
struct FederationPolicy;
struct InputConfig;
struct InputStats;

using Outbox = RefQueue<Message>;

// The first two words of a mask (zero where it is shorter).
inline std::uint64_t MaskWord(const GroupMask& g, std::size_t i) {
  return i < g.Words().size() ? g.Words()[i] : 0;
}

// What a client's own situational-awareness reports told about it.
struct ClientInfo {
  std::string UID, Callsign, Team, Role, Device, Platform, OS, Version, Phone, Type;
  double Lat = 0, Lon = 0, Hae = 0, Speed = 0, Course = 0;
  std::string Battery;
  cot::Time LastSA{};
};

struct BBox {
  double minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
};

// An area subscription: with boxes, map items outside every box are held back.
struct GeoFilter {
  std::vector<BBox> boxes;
  bool allTAK = false;  // every situational-awareness report passes
  bool passes(const Message& m) const;
};

class Client {
  // Read for every recipient of every broadcast, so kept together at the
  // start: the first two words of the read mask (wider masks go through the
  // identity), the kind flags, the filters and the queue.
  std::atomic<std::uint64_t> out0_{0}, out1_{0};
  std::atomic<bool> wideOut_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> hasGeo_{false};
  const bool relay_, peer_, federation_;
  std::function<bool(const Message&)> filter_;
  // On a line of its own: every push writes it, while the fields above are
  // read by publishers that may not even deliver to this client.
  alignas(64) RefQueue<Message> out_;

 public:
  // Use Hub::NewClient.
  Client(Hub* hub, std::uint64_t id, std::string kind, std::string remote, IdentityPtr ident,
         std::size_t queueLen);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::uint64_t ID;
  const std::string Kind;
  const std::string Remote;
  std::string Name;  // display name of a relay or link; set before Add
  // The event loop that runs the client's writer, or -1; set before Add.
  // Deliveries from other threads reach it through that loop (LoopSeam).
  int Loop = -1;
  const cot::Time Connected;
  const bool Relay;

  // The identity (may be null) and its masks. The masks are read by every
  // broadcast without a copy or a lock; they stay valid while the client lives.
  IdentityPtr Identity() const;
  void SetIdentity(IdentityPtr ident);
  std::string User() const;
  const GroupMask& InMask() const { return masks_.load(std::memory_order_acquire)->In; }
  const GroupMask& OutMask() const { return masks_.load(std::memory_order_acquire)->Out; }
  // Whether the read mask meets g, whose first two words are g0 and g1.
  bool Reads(const GroupMask& g, std::uint64_t g0, std::uint64_t g1) const {
    if (wideOut_.load(std::memory_order_relaxed)) return OutMask().Intersects(g);
    return ((out0_.load(std::memory_order_relaxed) & g0) | (out1_.load(std::memory_order_relaxed) & g1)) != 0;
  }

  ClientInfo Info() const;
  // Whether the relay announced a remote contact of that UID (Hub::AddRemote).
  bool HasRemote(std::string_view uid) const;
  std::string UID() const;
  std::string Callsign() const;

  bool UseProto() const { return proto_.load(std::memory_order_relaxed); }
  void SetProto(bool on) { proto_.store(on, std::memory_order_relaxed); }

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // The first call marks the client closed, frees its queue and what it held,
  // wakes its writer and runs onClose; later calls do nothing. Closing does not
  // unregister (that is Hub::Remove).
  void Close();
  // Run once by Close (the transport closes its connection there). Set before Add.
  void SetOnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  // A message it rejects is not queued. Set before Add; not changed afterwards.
  void SetFilter(std::function<bool(const Message&)> fn) { filter_ = std::move(fn); }
  void SetGeo(std::shared_ptr<const GeoFilter> g);
  std::shared_ptr<const GeoFilter> Geo() const;

  // Queues without waiting: false when a filter refuses, the client is closed
  // or the queue is full (only the last counts a drop).
  bool Send(const MessagePtr& m);
  Outbox& Out() { return out_; }

  // Reader: every message received. Writer: every message written.
  void touch();
  cot::Time LastSeen() const;
  void Sent() { tx.fetch_add(1, std::memory_order_relaxed); }

  bool Internal() const;
  std::map<std::string, std::string> Metrics() const;
  void SetMetric(std::string key, std::string value);

  std::shared_ptr<const FederationPolicy> fedPol() const;
  void SetFedPol(std::shared_ptr<const FederationPolicy> p);

  // The device UID recorded at enrollment for this client's certificate,
  // looked up by lookup on first need only.
  const std::string& EnrollUID(const std::function<std::string()>& lookup);

  Hub* hub() const { return hub_; }
  bool IsPeer() const { return peer_; }
  bool IsFederation() const { return federation_; }

  std::atomic<bool> authed{false};
  std::atomic<bool> incognito{false};
  std::atomic<bool> probe{false};
  std::atomic<std::uint64_t> rx{0}, tx{0}, drops{0};

  // Set before Add by the input that made the client.
  std::shared_ptr<const InputConfig> input;
  std::shared_ptr<InputStats> istats;
  std::shared_ptr<const GeoFilter> inArea;

  TokenBucket readBucket, sendBucket;
  QoSClientState qos;

 private:
  friend class Hub;
  // Stores the identity; true when the masks changed.
  bool setIdentity(IdentityPtr ident);

  Hub* const hub_;

  // ident_ is the current identity. masks_ points into an identity kept in
  // identKeep_ until the client dies, replaced only when the masks change, so
  // that lock-free readers never see a freed mask.
  mutable std::mutex identMu_;
  IdentityPtr ident_;
  std::vector<IdentityPtr> identKeep_;
  std::atomic<const kelb::server::Identity*> masks_;

  // mu_ guards info_, lastSA_, remote_ and metrics_ (taken after the hub's
  // table lock, before its cache lock).
  mutable std::mutex mu_;
  ClientInfo info_;
  MessagePtr lastSA_;
  // A contact reached through a relay.
  struct RemoteContact {
    std::string callsign;
    // Of its last report; zero: none.
    cot::Time stale{};
    // Announced by the relay's federate, which also says when it leaves:
    // kept until then whatever its reports' stale times say.
    bool announced = false;
    bool expired(cot::Time now) const { return !announced && !stale.IsZero() && now > stale; }
  };
  // The relay's contacts, the one heard from longest ago first.
  OrderedMap<RemoteContact> remote_;
  std::map<std::string, std::string> metrics_;
  // Whether the hub's UID and callsign indexes point at this (direct) client
  // for info_.UID and info_.Callsign; written under the hub's write lock, so a
  // repeated report can skip the hub lock when both are still true.
  std::atomic<bool> holdsUID_{false}, holdsCallsign_{false};
  // The last broadcast ticket issued when the client entered the broadcast
  // set; the maximum while it has not.
  std::atomic<std::uint64_t> liveFrom_{~std::uint64_t{0}};

  std::function<void()> onClose_;

  mutable std::mutex geoMu_;
  std::shared_ptr<const GeoFilter> geo_;
  // Read for every delivery of a link's traffic: a spin lock, never the mutex.
  AtomicShared<const FederationPolicy> fedp_;

  std::atomic<bool> proto_{false};
  std::atomic<std::int64_t> lastRx_{0};

  std::once_flag enrollOnce_;
  std::string enrollUID_;

  // Messages of this source waiting for a screening (Hub::SetScreener):
  // held_ counts the one in flight and those queued in heldQ_ behind it.
  std::atomic<std::uint32_t> held_{0};
  std::mutex heldMu_;
  std::deque<MessagePtr> heldQ_;
};

}  // namespace kelb::server
