// The mission endpoints under /Marti/api/missions: the dispatcher, the
// access rules every handler applies (visibility, the calling device, the
// caller's mission role), the JSON views, the notices to connected clients
// and the life cycle (list, create or change, read, delete).
//
//   auto api = std::make_shared<MissionAPI>(MissionsDeps{.store = missions, .dir = &dir, ...});
//   MissionAPI::routes(api, table);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "cot/event.hpp"
#include "server/config.hpp"
#include "server/http/request.hpp"
#include "server/hub/message.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/limiter.hpp"
#include "server/log.hpp"
#include "server/missions/mission.hpp"
#include "server/missions/missions.hpp"
#include "server/missions/token.hpp"

namespace kelb::server {

class RouteTable;
class Resources;

struct MissionsDeps {
  Missions* store = nullptr;
  // The stored files; null while that store is not open.
  std::function<Resources*()> files;
  std::function<std::shared_ptr<const Config>()> config;
  // The group mask of group names (unknown names add nothing), whether the
  // directory knows a group, and the group names of an identity.
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  std::function<bool(std::string_view)> groupExists;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // The HTTP frame's client guard, TAK envelope and unknown-endpoint reply.
  std::function<bool(Request&, Response&)> guard;
  std::function<boost::json::value(std::string_view type, boost::json::value data)> envelope;
  std::function<void(Response&, const Request&)> unknown;
  Key32 tokenKey{};
  // The hub's broadcast to every client whose read groups meet a message's.
  std::function<void(const MessagePtr&)> broadcast;
  // Federation's share of the CREATE and DELETE notices; empty until
  // federation carries missions.
  std::function<void(std::string_view kind, std::string_view authorUid, const Mission&)> federate;
  Logger log;
};

// Failed mission passwords allowed per client address within the window.
inline constexpr int kMissionPasswordAttempts = 10;
inline constexpr std::chrono::minutes kMissionPasswordWindow{15};

class MissionAPI {
 public:
  explicit MissionAPI(MissionsDeps deps);

  // Mounts the dispatcher on /Marti/api/missions and below, and lists the
  // endpoints it serves in the API description.
  static void routes(const std::shared_ptr<MissionAPI>& api, RouteTable& t);
  void missionRouter(Request& r, Response& w) const;

  // ---- access
  bool missionVisible(const Identity* id, const Mission& m) const;
  // The claims of a valid mission token in "Authorization: Bearer" (else
  // "MissionAuthorization: Bearer").
  std::optional<MissionClaims> missionToken(const Request& r) const;
  std::string callerUID(const Request& r) const;
  bool subBelongsTo(const Request& r, const MissionSub& s) const;
  std::string callerRole(const Request& r, const Mission& m) const;
  // The mission the path values guid or name name, when the caller may see
  // it; otherwise the 404 or 403 is written and null returned.
  MissionPtr loadMission(Response& w, const Request& r) const;
  bool requirePermission(Response& w, const Request& r, std::string_view permission, const Mission& m) const;
  bool canWriteMission(const Request& r, const Mission& m) const;
  bool missionUsesHash(std::string_view hash) const;
  // The mission password of a caller without a role, counted per address:
  // while an address is blocked nothing is hashed and the answer is false.
  bool passwordMatches(const Request& r, const Mission& m, std::string_view password) const;

  // ---- views
  boost::json::object missionJSON(const Mission& m, bool withChanges, bool withLogs, cot::Time start,
                                  cot::Time end) const;
  static boost::json::object itemJSON(const MissionItem& item);
  boost::json::object contentJSON(const MissionContent& c) const;
  boost::json::object changeJSON(const Mission& m, const MissionChange& c) const;
  static boost::json::object logJSON(const Mission& m, const MissionLog& l);
  static std::pair<cot::Time, cot::Time> timeWindow(const Request& r);

  // ---- notices
  static cot::Event missionEvent(std::string_view type, std::string_view kind, std::string_view authorUid,
                                 const Mission& m);
  void notifyMissionAll(std::string_view type, std::string_view kind, std::string_view authorUid,
                        const Mission& m) const;

  std::string signToken(MissionClaims& c) const { return signMissionToken(d_.tokenKey, c); }

  // ---- life cycle
  void missionList(Request& r, Response& w) const;
  void missionCreate(Request& r, Response& w) const;
  void missionGet(Request& r, Response& w) const;
  void missionDelete(Request& r, Response& w) const;

 private:
  // sizeHint: the body is reserved for that many bytes first.
  void reply(Response& w, int status, boost::json::value data, std::string_view type = "Mission",
             size_t sizeHint = 0) const;
  bool mayCreateMission(const IdentityPtr& id, const MissionPolicy& p) const;

  MissionsDeps d_;
  mutable Limiter pwLimiter_;
  // The size of the last list reply: the next one is written into a body of
  // about that size at once instead of one that grows by copies.
  mutable std::atomic<size_t> listBytes_{0};
};

// The view time: YYYY-MM-DDThh:mm:ss.mmmZ (milliseconds cut), "" for the zero time.
std::string viewTime(cot::Time t);
// A mission name a client may create: 1 to 255 bytes of valid UTF-8
// without control characters.
bool validMissionName(std::string_view name);

}  // namespace kelb::server
