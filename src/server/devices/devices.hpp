// The device register: every TAK device that identified itself, with its
// last connection, position and status. Position reports only touch the
// in-memory table; changed devices reach db/devices.jsonl every minute
// (Flush), at once on a connect or disconnect, and at Close.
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
#include "server/hub/hub.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"
#include "store/collection.hpp"

namespace kelb::server {

inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kDisconnected = "Disconnected";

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
  // "Disconnected", since nothing is connected at start.
  static Result<std::unique_ptr<Devices>> Open(const std::string& dir, Logger log = {});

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
  // Forgets devices neither connected nor seen within maxAge; how many.
  int Prune(std::chrono::nanoseconds maxAge, cot::Time now = cot::Now());
  Status Close();
  // The collection, for replication; reload brings the in-memory entry of a
  // device in line with a record that arrived from another node.
  store::Collection<Device>& Records() { return db_; }
  void reload(const std::string& uid);

  std::atomic<std::uint64_t> WriteFailed{0};

 private:
  Devices(store::Collection<Device> db, Logger log) : db_(std::move(db)), log_(std::move(log)) {}
  void noteWrite(const Status& st);

  store::Collection<Device> db_;
  Logger log_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Device> live_;
  std::set<std::string> dirty_;
  std::mutex fmu_;  // one flush at a time
  bool failing_ = false;
};

// Connected on identification and on a client's own report under its own
// UID; Disconnected when a client that is no relay and has a UID goes.
void InstallDevices(Hub& hub, Devices& d);

}  // namespace kelb::server
