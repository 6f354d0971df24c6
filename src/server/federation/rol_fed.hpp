// Mission federation: every change of a mission that federates goes to the
// federation version 2 peers as a ROL message (the senders and their fan-out
// with the per-peer decision), a peer whose ROL stream opens is brought up
// to date (the catch-up), and what a peer sends is applied here, told to
// local clients and passed on to the other peers.
//
//   auto mf = std::make_shared<MissionFed>(deps);
//   missionsDeps.rolChanged = [mf](...) { mf->rolMissionChanged(...); };
//   fedDeps.handleROL = [mf](...) { mf->handleROL(...); };
//
// Every sender runs on the task that made the change and never waits: a
// copy is put into each peer's queue or dropped when that queue is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cot/time.hpp"
#include "server/frame/config.hpp"
#include "server/federation/fed_rol.hpp"
#include "server/federation/rol_records.hpp"
#include "server/hub/client.hpp"
#include "server/frame/log.hpp"
#include "takproto/fed.hpp"

namespace kelb::server {

class Directory;
class Missions;
class MissionAPI;
class Resources;
class RolBatch;
class RolQueue;
class Runtime;
struct FederationPolicy;
struct DataFeedView;

// One peer that can receive ROL messages.
struct RolTarget {
  ClientPtr c;
  std::vector<std::string> allowed;  // the policy's outbound groups
  std::shared_ptr<RolQueue> out;
  std::string node;  // the node id the peer announced; may be empty
};

struct MissionFedDeps {
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  kelb::server::Directory* dir = nullptr;
  Missions* missions = nullptr;
  MissionAPI* api = nullptr;
  // The stored files; null while that store is not open.
  std::function<Resources*()> files;
  // The live version 2 peers.
  std::function<std::vector<RolTarget>()> targets;
  // When a federate last went away (zero when never).
  std::function<cot::Time(const FederationPolicy&)> lastSeen;
  // The data feed catalogue: the first row of a uuid.
  std::function<std::optional<DataFeedView>(std::string_view uuid)> findFeed;
  // Writes a record of the federated feed store.
  std::function<Status(const DataFeedView&)> putFederatedFeed;
  // The mission data feeds: attach (refused for a uid already attached)
  // and detach; each gives whether the mission changed. Empty: nothing is
  // attached or detached.
  std::function<bool(std::string_view mission, const MissionFeed& f)> addMissionFeed;
  std::function<bool(std::string_view mission, std::string_view uid)> removeMissionFeed;
  // A received data package announcement (verb, body, payload, groups);
  // empty until the package exchange exists.
  std::function<void(const ClientPtr& c, std::string_view verb, std::string_view body,
                     const std::vector<takproto::Blob>& payload, const std::vector<std::string>& groups)>
      packageAnnounce;
  // Runs the catch-up on the blocking pool, counted in the wait group.
  std::function<void(std::string label, std::function<void()>)> goBlocking;
};

// The most hashes, item UIDs or mission names one received record is
// looked at for; the rest is ignored.
inline constexpr size_t kMaxRolListEntries = 10000;

class MissionFed : public std::enable_shared_from_this<MissionFed> {
 public:
  explicit MissionFed(MissionFedDeps deps) : d_(std::move(deps)) {}

  const MissionFedDeps& deps() const { return d_; }

  // ---- fan-out
  bool missionFederates(const Mission& m, const Config& cfg) const;
  std::vector<RolTarget> rolTargets() const;
  // Offers a message to every target but skip; mission is the mission the
  // change belongs to ("" when none is known) for the allow-lists.
  void broadcastROL(const std::vector<std::string>& groups, const Client* skip, const takproto::ROL& m,
                    std::string_view mission = {});
  // The peer's copy of a message, or none when it is not for that peer.
  std::optional<takproto::ROL> rolFor(const RolTarget& t, const std::vector<std::string>& groups,
                                      const takproto::ROL& m, std::string_view mission,
                                      const Config& cfg) const;
  // The policy check of one peer for a message going to it or coming from it.
  bool rolPermitted(const Client& c, const takproto::ROL& m, std::string_view mission,
                    const Config& cfg) const;

  // ---- senders
  void rolMissionCreated(const Mission& m);
  void rolMissionDeleted(std::string_view creatorUid, const Mission& m);
  void rolMissionChanged(std::string_view changeType, std::string_view creatorUid, const Resource* file,
                         const MissionItem* item, const Mission& m);
  void rolMissionLog(bool deleted, const Mission& m, const MissionLog& l);
  void rolMissionParent(const Mission& m);
  void rolMissionExpiration(const Mission& m);
  void rolMissionFeed(std::string_view verb, const Mission& m, const MissionFeed& mf,
                      const DataFeedView* feed);
  void rolMissionMapLayer(std::string_view creatorUid, std::string_view changeType, const Mission& m,
                          const MapLayer& layer);

  // ---- catch-up
  // Starts the catch-up of a peer whose ROL stream opened; returns at once.
  void rolSnapshot(RolTarget t);
  // The catch-up itself, on the calling thread, until everything was put or
  // the peer or the server went away.
  void runSnapshot(const RolTarget& t);
  cot::Time snapshotSince(const RolTarget& t, const Mission& m, const Config& cfg) const;

  // ---- incoming
  // One received message. With a batch, a change of a mission record joins
  // it (its writes synced and its notices and relays sent at the batch's
  // commit); any other message first commits the batch.
  void handleROL(const ClientPtr& c, const std::vector<std::string>& in, const std::string& node,
                 const takproto::ROL& m, RolBatch* batch = nullptr);
  // Commits a batch; a failure is logged and what it held is dropped.
  void commitROL(RolBatch& b) const;
  std::vector<std::string> rolGroups(const Client& c, const std::vector<std::string>& groups,
                                     const std::vector<std::string>& in) const;
  bool groupsOverlap(const std::vector<std::string>& mission, const std::vector<std::string>& groups) const;
  bool rolMission(const Client& c, std::string_view verb, std::string_view body, const std::string& origin,
                  const std::vector<std::string>& groups, const Config& cfg);
  bool rolCreateMission(const std::vector<std::string>& groups, const std::string& origin,
                        const RolMissionMeta& meta);
  bool rolMissionContent(const std::vector<std::string>& groups, const std::string& origin,
                         const RolMissionUpdate& u, const Config& cfg);
  bool rolLog(const Client& c, const std::vector<std::string>& groups, const RolLogUpdate& u,
              const Config& cfg);
  bool rolResource(const Client& c, std::string_view verb, std::string_view body,
                   const std::vector<takproto::Blob>& payload, const std::vector<std::string>& groups,
                   const Config& cfg);
  bool rolDataFeed(std::string_view verb, std::string_view body, const std::vector<std::string>& groups,
                   const Config& cfg);
  bool rolMapLayer(std::string_view body, const std::vector<std::string>& groups, const Config& cfg);

  // Catch-ups running now (tests).
  int snapshotsRunning() const { return snapshots_.load(); }

 private:
  // Runs fn now, or at the commit of the batch whose message is applied.
  void announce(std::function<void()> fn);

  MissionFedDeps d_;
  std::atomic<int> snapshots_{0};
};

// The rule of local mission creation for a name from a peer: trimmed, 1 to
// 255 bytes of UTF-8 without control characters.
bool rolNameAcceptable(std::string_view name);
// Lower case, and exactly 64 hexadecimal digits.
std::optional<std::string> rolHash(std::string_view text);

}  // namespace kelb::server
