// The device register: every TAK device that identified itself, with its
// last connection, position and status. Position reports only touch the
// in-memory table; changed devices reach db/devices.jsonl every minute
// (Flush), at once on a connect or disconnect, and at Close. The register
// holds at most a set number of devices (the longest unseen go first) and
// forgets a device not seen for a set age (Prune).
//
//   auto devs = Devices::Open(dataDir + "/db", log);
//   (*devs)->blocking = [&](auto fn) { post(pool, fn); };
//   InstallDevices(hub, **devs);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/frame/log.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/records.hpp"
#include "store/collection.hpp"

namespace kelb::server {

inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kDisconnected = "Disconnected";
inline constexpr size_t kMaxDevices = 50000;
inline constexpr int64_t kDeviceDays = 180;

struct Device {
  std::string uid, callsign, user, team, role, platform, version, device, os, phone, type, kind, remote;
  double lat = 0, lon = 0;
  cot::Time firstSeen, lastSeen;
  std::string lastStatus;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("uid", &Device::uid),
                      json::field("callsign", &Device::callsign),
                      json::field("user", &Device::user, omitempty),
                      json::field("team", &Device::team, omitempty),
                      json::field("role", &Device::role, omitempty),
                      json::field("platform", &Device::platform, omitempty),
                      json::field("version", &Device::version, omitempty),
                      json::field("device", &Device::device, omitempty),
                      json::field("os", &Device::os, omitempty),
                      json::field("phone", &Device::phone, omitempty),
                      json::field("type", &Device::type, omitempty),
                      json::field("kind", &Device::kind, omitempty),
                      json::field("remote", &Device::remote, omitempty),
                      json::field("lat", &Device::lat),
                      json::field("lon", &Device::lon),
                      json::field<RecordTime>("firstSeen", &Device::firstSeen),
                      json::field<RecordTime>("lastSeen", &Device::lastSeen),
                      json::field("lastStatus", &Device::lastStatus)};
  }
};

class Devices {
 public:
  // Opens dir/devices.jsonl (not durable); every device is loaded as
  // "Disconnected", since nothing is connected at start. Past maxDevices the
  // devices seen longest ago are forgotten at the first Flush.
  static Result<std::unique_ptr<Devices>> Open(const std::string& dir, Logger log = {},
                                               size_t maxDevices = kMaxDevices);

  // The most devices kept: a new device beyond it makes the one seen
  // longest ago (and not connected) go; a lower bound takes effect at Prune.
  void SetLimit(size_t maxDevices);

  // Runs the flush of a status change off the caller's thread; empty: in place.
  std::function<void(std::function<void()>)> blocking;

  void Seen(const Client& c, std::string_view status, cot::Time now = cot::Now());
  // Writes every changed device; the first failure, after trying them all.
  Status Flush();
  std::optional<Device> Get(std::string_view uid) const;
  // The device with exactly this callsign seen last.
  std::optional<Device> ByCallsign(std::string_view callsign) const;
  // Newest first.
  std::vector<Device> All() const;
  // What a listing of every device needs, newest first: a fraction of the
  // copy that All makes of a large register.
  struct Brief {
    std::string uid, callsign, user;
    cot::Time lastSeen, firstSeen;
  };
  std::vector<Brief> Briefs() const;
  // How many devices the register holds.
  std::size_t Count() const;
  // The devices a user has signed in with.
  std::vector<Device> OfUser(std::string_view user) const;
  void Delete(std::string_view uid);
  // Forgets devices neither connected nor seen within maxAge, and those
  // past the bound; how many. Each device looked at is one that goes (or a
  // connected one).
  int Prune(std::chrono::nanoseconds maxAge, cot::Time now = cot::Now());
  Status Close();
  // The collection, for replication; reload brings the in-memory entry of a
  // device in line with a record that arrived from another node.
  store::Collection<Device>& Records() { return db_; }
  void reload(const std::string& uid);

  std::atomic<std::uint64_t> WriteFailed{0};
  // Devices forgotten because the register was full.
  std::atomic<std::uint64_t> Evicted{0};

 private:
  // What memory keeps of a device: what the listings and look-ups need. The
  // rest is in its record, except for a device changed since the last
  // flush, which keeps its whole record here until the store has it.
  struct Entry {
    std::string callsign, user;
    cot::Time firstSeen, lastSeen;
    bool connected = false;
    std::unique_ptr<Device> pending;
  };
  using Table = std::unordered_map<std::string, Entry>;
  // Devices by last seen, oldest first; the names are the table's keys.
  using Order = std::set<std::pair<cot::Time, const std::string*>>;

  Devices(store::Collection<Device> db, Logger log) : db_(std::move(db)), log_(std::move(log)) {}
  void noteWrite(const Status& st);
  // The whole record of a device, as memory and store hold it; under mu_.
  Device recordOf(const std::string& uid, const Entry& e) const;
  void setLastSeen(Table::iterator it, cot::Time t);
  void forget(Table::iterator it);
  // Makes room for one more device; under mu_.
  void evictOverLimit(size_t room);

  store::Collection<Device> db_;
  Logger log_;
  mutable std::mutex mu_;
  Table live_;
  Order order_;
  std::set<std::string> dirty_;
  // Forgotten for lack of room, removed from the store at the next flush.
  std::vector<std::string> evicted_;
  size_t max_ = kMaxDevices;
  std::mutex fmu_;  // one flush at a time
  bool failing_ = false;
};

// Connected on identification and on a client's own report under its own
// UID; Disconnected when a client that is no relay and has a UID goes.
void InstallDevices(Hub& hub, Devices& d);

}  // namespace kelb::server
