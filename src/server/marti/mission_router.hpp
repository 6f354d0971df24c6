// The one entry of every path under /Marti/api/missions: the path is split
// into segments, the handler picked by them and the method, and the mission
// name, GUID and other path values set on the request before it runs.
//
// The handlers live with the missions; core's wiring fills the table, so
// this library never links them. An entry left empty answers as an unknown
// endpoint until the area that serves it is built.
//
//   MissionRouterDeps d;
//   d.handlers.missionGet = ...;  d.guidName = ...;  d.unknown = ...;
//   missionRouterRoutes(table, std::make_shared<const MissionRouterDeps>(std::move(d)));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/request.hpp"

namespace kelb::server {

class RouteTable;

// Path values the dispatcher sets besides name and guid: "id" (log entry
// or external data), "uid" (feed or map layer), "type" and "invitee"
// (invitation), "parent", "keyword", "key" (mission property, absent for
// the whole set), "kind" and "item" (item keywords: "uid" or "content" and
// the item UID or file hash), and one "rest" per segment after "layers".
struct MissionHandlers {
  Handler missionList, missionCreate, missionGet, missionDelete;
  Handler missionSubscribe, missionSubscription, missionUnsubscribe, missionSubscriptions, missionRoles,
      missionMyRole, missionSetRole, missionAllSubscriptions;
  Handler missionContentsAdd, missionContentsRemove, missionContentsPackage;
  Handler missionChanges, missionCoT, missionKML;
  Handler missionLogs, missionLogCreate, missionLogDelete, missionLogGet, missionAllLogs;
  Handler missionKeywords, missionPassword, missionExpiration, missionSetParent, missionParent,
      missionChildren;
  Handler missionInvite, missionUninvite, missionInvitations, missionContacts;
  Handler excheckTemplateMission;
  Handler missionMapLayerSave, missionMapLayerDelete;
  Handler missionDeleteByQuery, missionProperties;
  Handler missionContentsList;
  Handler missionSend, missionCopy, missionAccessToken, missionItemKeywords, missionLayers,
      missionAllSubscriptionsGUID, missionExternalData, missionExternalDataChanged, missionArchive;
  // Reads the subscription roles of a POST whose body is a JSON list.
  Handler missionSetSubscriptionRoles;
  Handler missionFeedAdd, missionFeedDelete;
  // GET of a mission's feeds and of its map layers.
  Handler missionFeedList, missionMapLayerList;
};

struct MissionRouterDeps {
  MissionHandlers handlers;
  // The name of the first mission (store key order) with exactly this GUID.
  std::function<std::optional<std::string>(std::string_view guid)> guidName;
  // The client guard of the HTTP frame: attaches the identity or answers.
  std::function<bool(Request&, Response&)> guard;
  // The TAK unknown-endpoint answer (404 "not implemented: ...").
  std::function<void(Response&, const Request&)> unknown;
};

inline constexpr std::string_view kMissionsPrefix = "/Marti/api/missions";

// Routes one request; the guard runs first.
void missionRouter(const MissionRouterDeps& d, Request& r, Response& w);

// The header check of the dispatcher's routes: the client guard, and 403
// for an administrator's operation of a caller who is not one, before the
// body is read.
std::function<bool(Request&, Response&)> missionAdmit(std::shared_ptr<const MissionRouterDeps> d);

// Mounts the dispatcher on the prefix and below (every method) and lists
// the documented patterns in the API description at client level.
void missionRouterRoutes(RouteTable& t, std::shared_ptr<const MissionRouterDeps> d);

// "METHOD /Marti/api/missions..." in the order of the API description.
const std::vector<std::string>& missionDocumentedPatterns();

}  // namespace kelb::server
