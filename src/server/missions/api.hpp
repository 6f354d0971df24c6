// The mission endpoints under /Marti/api/missions: the access rules every
// handler applies (visibility, the calling device, the caller's mission
// role), the JSON views, the notices to connected clients, the life cycle
// (list, create or change, read, delete), the paged list, properties and
// the inline lists of contents, feeds and map layers. The dispatcher of the
// REST area (server/marti/mission_router.hpp) reaches the handlers through
// the table core's wiring fills; it has set the path values they read.
//
//   auto api = std::make_shared<MissionAPI>(MissionsDeps{.store = missions, .dir = &dir, ...});
//   MissionAPI::routes(api, table);  // the routes outside the dispatcher
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/http/request.hpp"
#include "server/hub/message.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/limiter.hpp"
#include "server/frame/log.hpp"
#include "server/missions/mission.hpp"
#include "server/missions/missions.hpp"
#include "server/missions/token.hpp"

namespace re2 {
class RE2;
}

namespace kelb::server {

class RouteTable;
class ContentFile;
class Resources;
struct Resource;
class Client;
struct Device;
struct FilesDeps;
struct DataFeedView;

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
  // The name of the data feed with this uuid, when there is one.
  std::function<std::optional<std::string>(std::string_view uuid)> dataFeedName;
  // Federation's share of the CREATE and DELETE notices; empty until
  // federation carries missions.
  std::function<void(std::string_view kind, std::string_view authorUid, const Mission&)> federate;
  // Federation's share of content changes; empty until federation carries
  // missions.
  std::function<void(std::string_view changeType, std::string_view creatorUid, const Resource*,
                     const MissionItem*, const Mission&)>
      rolChanged;
  // The other cluster members' share of a delivery to subscribers; empty
  // until clustering exists.
  std::function<void(const MessagePtr&, std::string_view exceptUid, const Mission&)> clusterDeliver;
  // The hub's client of a UID (a connection or the relay of that contact).
  std::function<ClientPtr(std::string_view uid)> byUID;
  // Queues a message for one client in its sender's order (the hub's
  // SendTo); without it the client's queue is filled directly.
  std::function<void(const ClientPtr& c, const MessagePtr& m)> sendTo;
  // Runs work on the blocking pool; empty runs it at once.
  std::function<void(std::function<void()>)> post;
  Logger log;
  // The device register's record of a UID, when it holds one.
  std::function<std::optional<Device>(std::string_view uid)> device;
  // The hub's connected clients, ascending client id.
  std::function<std::vector<ClientPtr>()> clients;
  // Federation's share of expiration and parent changes; empty until
  // federation carries missions.
  std::function<void(const Mission&)> rolMissionExpiration, rolMissionParent;
  // The hub's last known event of a UID; null when unknown or stale.
  std::function<MessagePtr(std::string_view uid)> cachedEvent;
  // The file area's visibility rule and intake, made when asked: the HTTP
  // frame they reach is made after the stores.
  std::function<FilesDeps()> fileArea;
  // Federation's share of log entries and mission map layers; empty until
  // federation carries missions.
  std::function<void(const Mission&, const MissionLog&, bool deleted)> rolMissionLog;
  std::function<void(std::string_view creatorUid, std::string_view changeType, const Mission&,
                     const MapLayer&)>
      rolMissionMapLayer;
  // Federation's share of data feeds attached ("create") to a mission or
  // detached ("delete"): the mission, its feed entry and the feed's
  // catalogue row (null when the catalogue has none). Empty until
  // federation carries missions.
  std::function<void(std::string_view verb, const Mission&, const MissionFeed&, const DataFeedView*)>
      rolMissionFeed;
  // Where packages are written while they are built ("tmp" under the data
  // directory), and the hub's publish of an event with its explicit dests.
  std::string spoolDir;
  std::function<void(const MessagePtr&)> publish;
};

// Failed mission passwords allowed per client address within the window.
inline constexpr int kMissionPasswordAttempts = 10;
inline constexpr std::chrono::minutes kMissionPasswordWindow{15};

// The role permission that lets a subscriber set other subscribers' roles.
inline constexpr std::string_view kPermSetRole = "MISSION_SET_ROLE";

// The caller's user name; empty for an anonymous caller.
std::string userOf(const Identity* id);
// Equal as written or under simple case folding.
bool sameFolded(std::string_view a, std::string_view b);

class MissionAPI {
 public:
  explicit MissionAPI(MissionsDeps deps);
  const MissionsDeps& deps() const { return d_; }

  // The mission routes of the main table (the paged list); everything under
  // /Marti/api/missions goes through the dispatcher.
  static void routes(const std::shared_ptr<MissionAPI>& api, RouteTable& t);

  // ---- access
  bool missionVisible(const Identity* id, const Mission& m) const;
  // The same with the mask of the mission's groups already at hand.
  static bool missionVisible(const Identity* id, const Mission& m, const GroupMask& groups);
  // The claims of a valid mission token in "Authorization: Bearer" (else
  // "MissionAuthorization: Bearer").
  std::optional<MissionClaims> missionToken(const Request& r) const;
  std::string callerUID(const Request& r) const;
  bool subBelongsTo(const Request& r, const MissionSub& s, const Mission& m) const;
  std::string callerRole(const Request& r, const Mission& m) const;
  // The mission the path values guid or name name, when the caller may see
  // it; otherwise the 404 or 403 is written and null returned.
  MissionPtr loadMission(Response& w, const Request& r) const;
  // The same with the path value name taken as a GUID when no mission has
  // that name (name is then rewritten to the mission's).
  MissionPtr loadMissionAny(Response& w, Request& r) const;
  bool requirePermission(Response& w, const Request& r, std::string_view permission, const Mission& m) const;
  bool canWriteMission(const Request& r, const Mission& m) const;
  // Whether the creation policy (createGroupsRegex) lets an identity that
  // is not an administrator create missions: no expression lets everyone;
  // else one of its groups must match; one that does not compile lets
  // nobody.
  bool mayCreateMission(const IdentityPtr& id, const MissionPolicy& p) const;
  bool missionUsesHash(std::string_view hash) const;
  // The mission password of a caller without a role, counted per address:
  // while an address is blocked nothing is hashed and the answer is false.
  bool passwordMatches(const Request& r, const Mission& m, std::string_view password) const;

  // Makes sure a mission of the server's own exists: a missing one is made
  // with a new GUID, the description, tool "public", the subscriber default
  // role, no expiration and the groups of a signed-in identity (none for no
  // identity or an anonymous one); an existing one is left as it is. It
  // records no change and sends no notice. The store's error.
  Status ensureSystemMission(std::string_view name, std::string_view description,
                             const IdentityPtr& id) const;

  // ---- views
  boost::json::object missionJSON(const Mission& m, bool withChanges, bool withLogs, cot::Time start,
                                  cot::Time end) const;
  static boost::json::object itemJSON(const MissionItem& item);
  boost::json::object contentJSON(const MissionContent& c) const;
  boost::json::object changeJSON(const Mission& m, const MissionChange& c) const;
  static boost::json::object logJSON(const Mission& m, const MissionLog& l);
  boost::json::object missionFeedJSON(const MissionFeed& f) const;
  static std::pair<cot::Time, cot::Time> timeWindow(const Request& r);

  // ---- notices
  static cot::Event missionEvent(std::string_view type, std::string_view kind, std::string_view authorUid,
                                 const Mission& m);
  // One "MissionChange" element; file and item may each be null.
  static xmltree::Node changeXML(std::string_view changeType, std::string_view creatorUid,
                                 const Resource* file, const MissionItem* item, const Mission& m);
  void notifyMissionChangeLocal(std::string_view changeType, std::string_view creatorUid,
                                const Resource* file, const MissionItem* item, const Mission& m) const;
  void notifyMissionChange(std::string_view changeType, std::string_view creatorUid, const Resource* file,
                           const MissionItem* item, const Mission& m) const;
  void notifyMissionAllLocal(std::string_view type, std::string_view kind, std::string_view authorUid,
                             const Mission& m) const;
  void notifyMissionAll(std::string_view type, std::string_view kind, std::string_view authorUid,
                        const Mission& m) const;
  void sendToSubscribers(cot::Event ev, std::string_view exceptUid, const Mission& m) const;
  // Every connected subscriber once, never the message's source; a device
  // gets it only while it may read the mission itself.
  void deliverToSubscribers(const MessagePtr& msg, std::string_view exceptUid, const Mission& m) const;
  bool sendToUID(std::string_view uid, cot::Event ev) const;

  // ---- tokens
  void missionAccessToken(Request& r, Response& w) const;

  // ---- layers: rest holds the path segments after "layers".
  void missionLayers(Request& r, Response& w, std::span<const std::string> rest) const;
  static boost::json::array layersJSON(const Mission& m, std::string_view root);

  // ---- map items from CoT and expiry
  // The hub's mission hook: runs on the publishing thread, delivers at once
  // and leaves the record writes to the mission worker.
  void onMissionCoT(const MessagePtr& msg, const std::vector<std::string>& names) const;
  // Writes the item moves kept since the last call into the mission records.
  void syncItems() const;
  // Returns once the worker has run every transaction handed to it so far.
  void drainItems() const;
  // Removes the missions past their expiration or retention; how many went.
  int expireMissions() const;

  std::string signToken(MissionClaims& c) const { return signMissionToken(d_.tokenKey, c); }

  // ---- life cycle
  void missionList(Request& r, Response& w) const;
  void missionCreate(Request& r, Response& w) const;
  void missionGet(Request& r, Response& w) const;
  void missionDelete(Request& r, Response& w) const;
  // DELETE /Marti/api/missions?guid=: the mission of that GUID, else of
  // that name.
  void missionDeleteByQuery(Request& r, Response& w) const;

  // ---- paged list, properties, inline lists
  void martiPagedMissions(Request& r, Response& w) const;
  // The path value key names one property; without it the whole set.
  void missionProperties(Request& r, Response& w) const;
  void missionContentsList(Request& r, Response& w) const;
  void missionFeedList(Request& r, Response& w) const;
  void missionMapLayerList(Request& r, Response& w) const;

  // callerRole with the caller's device UID given, for requests whose
  // clientUid names another device.
  std::string callerRoleAs(const Request& r, const Mission& m, std::string_view uid) const;

  // ---- subscriptions and roles
  void missionSubscribe(Request& r, Response& w) const;
  void missionSubscription(Request& r, Response& w) const;
  void missionUnsubscribe(Request& r, Response& w) const;
  void missionSubscriptions(Request& r, Response& w) const;
  void missionRoles(Request& r, Response& w) const;
  void missionMyRole(Request& r, Response& w) const;
  void missionSetRole(Request& r, Response& w) const;
  void missionAllSubscriptions(Request& r, Response& w) const;
  // Whether an invitation names the client UID or the identity (which may
  // be null); group invitations match the identity's read and write groups.
  bool inviteMatches(std::string_view clientUid, const Identity* id, const MissionInvite& inv) const;
  // Appends <role type=R><permissions><permission type=P/>...</permissions></role>.
  static void addRoleXML(xmltree::Node& el, std::string_view role);

  // ---- keywords, password, expiration and parent
  void missionKeywords(Request& r, Response& w) const;
  void missionPassword(Request& r, Response& w) const;
  void missionExpiration(Request& r, Response& w) const;
  void missionSetParent(Request& r, Response& w) const;
  void missionParent(Request& r, Response& w) const;
  void missionChildren(Request& r, Response& w) const;

  // ---- invitations and contacts
  void missionInvite(Request& r, Response& w) const;
  void missionUninvite(Request& r, Response& w) const;
  void missionInvitations(Request& r, Response& w) const;
  void missionContacts(Request& r, Response& w) const;
  // Sends the invitation's notice, with a token of its own, to every
  // connected client it names (relays never); how many got it.
  size_t deliverInvite(const Mission& m, const MissionInvite& inv) const;

 private:
  // sizeHint: the body is reserved for that many bytes first.
  void reply(Response& w, int status, boost::json::value data, std::string_view type = "Mission",
             size_t sizeHint = 0) const;
  static bool receiverMayRead(const Client& c, const MissionSub& s, const Mission& m,
                              const GroupMask& groups);
  // The mission role of a stream client's event; relays are not asked.
  std::string senderRole(const Client& c, const Mission& m, const MissionPolicy& p) const;
  void itemEvent(const MessagePtr& msg, const std::string& sender, const MissionPtr& m) const;
  void removalEvent(const MessagePtr& msg, const std::string& sender, const MissionPtr& m) const;
  void work(std::function<void()> job) const;
  void runWork() const;
  void writeRefreshes() const;
  // The moves of a mission's items kept since the last sync, by item uid.
  std::unordered_map<std::string, MissionItem> pendingMoves(const std::string& name) const;
  // The item with the fields its events set taken from a move.
  static MissionItem movedItem(const MissionItem& item, const MissionItem& move);
  // One store update of a layer edit, its change record and notice; false
  // when the reply (400 or 500) was written.
  bool layerEdit(Response& w, const Request& r, const Mission& m,
                 const std::function<Status(std::vector<MissionLayerRec>&)>& edit) const;

  MissionsDeps d_;
  mutable Limiter pwLimiter_;
  // The size of the last list reply: the next one is written into a body of
  // about that size at once instead of one that grows by copies.
  mutable std::atomic<size_t> listBytes_{0};

  // The mission worker: record transactions of item events, one at a time
  // in the order handed over, so each source's order holds.
  mutable std::mutex wmu_;
  mutable std::mutex runMu_;  // held by the one thread running jobs
  mutable std::deque<std::function<void()>> work_;
  mutable bool working_ = false;  // a runner was handed to the pool
  mutable std::atomic<uint64_t> workDropped_{0};
  // Moves of existing items (mission key, item uid) not yet in the records.
  mutable std::mutex rmu_;
  mutable std::unordered_map<std::string, std::unordered_map<std::string, MissionItem>> refreshes_;
  // The creation policy's expression compiled for the text it was made of
  // (null when that text does not compile; warned about once per text).
  mutable std::mutex policyMu_;
  mutable std::string policyText_;
  mutable std::shared_ptr<const re2::RE2> policyRE_;
  // The size of the last list of every subscription (see listBytes_).
  mutable std::atomic<size_t> allSubsBytes_{0};

 public:
  // ---- contents: files by uid or content hash, map items by CoT uid
  void missionContentsAdd(Request& r, Response& w) const;
  void missionContentsRemove(Request& r, Response& w) const;
  void missionContentsPackage(Request& r, Response& w) const;
  // A new map item of uid, filled from the hub's last event of it when the
  // identity could have received that event; the event used, else null.
  MissionItem itemFromCache(std::string_view uid, std::string_view creatorUid, const Identity* id,
                            MessagePtr* used = nullptr) const;
  // The hub's last event of uid when the identity could have received it.
  MessagePtr visibleEvent(std::string_view uid, const Identity* id) const;

  // ---- change log, CoT and KML
  void missionChanges(Request& r, Response& w) const;
  void missionCoT(Request& r, Response& w) const;
  void missionKML(Request& r, Response& w) const;
  // The events document of a mission's items as the identity may read it.
  std::string missionCoTText(const Mission& m, const Identity* id) const;
  // The KML document of a mission's items, with the moves not yet stored.
  std::string missionKMLText(const Mission& m) const;
  // Whether a caller may read the contents of a mission that has a
  // password: a role in it, else the password of the query; otherwise the
  // 401 is written. Missions without a password always pass.
  bool passwordGate(Response& w, const Request& r, const Mission& m) const;
  // Visible, and without a password unless the caller holds a role in it.
  bool readableWithoutPassword(const Request& r, const Mission& m) const;

  // ---- log entries
  void missionLogs(Request& r, Response& w) const;
  void missionLogCreate(Request& r, Response& w) const;
  void missionLogDelete(Request& r, Response& w) const;
  void missionLogGet(Request& r, Response& w) const;
  void missionAllLogs(Request& r, Response& w) const;

  // ---- mission map layers
  void missionMapLayerSave(Request& r, Response& w) const;
  void missionMapLayerDelete(Request& r, Response& w) const;
  struct MapLayerChange {
    bool done = false;  // false: no such layer, or the mission is gone
    Mission mission;    // after the change
    MapLayer layer;     // as stored, or as it was before its removal
  };
  // Stores a validated layer that has its uid (with update set only in
  // place of one of the same uid), records ADD_CONTENT and sends the
  // notice; the store's error otherwise.
  Result<MapLayerChange> putMissionMapLayer(std::string_view mission, std::string_view creatorUid,
                                            bool update, MapLayer layer) const;
  // Removes the first layer of uid, records REMOVE_CONTENT and sends the notice.
  Result<MapLayerChange> removeMissionMapLayer(std::string_view mission, std::string_view uid,
                                               std::string_view creatorUid) const;
  // ---- package, send and copy
  // The mission package written to an anonymous spool file: the manifest,
  // the files (read from the blob store piece by piece) and the items'
  // stored CoT. Entries of the same content under one name are written
  // once; other names that meet get "-2", "-3" before the extension.
  Result<std::shared_ptr<const ContentFile>> missionArchiveFile(const Mission& m) const;
  void missionArchive(Request& r, Response& w) const;
  void missionSend(Request& r, Response& w) const;
  void missionCopy(Request& r, Response& w) const;

  // ---- subscription roles, item keywords, external data
  void missionAllSubscriptionsGUID(Request& r, Response& w) const;
  void missionSetSubscriptionRoles(Request& r, Response& w) const;
  void missionItemKeywords(Request& r, Response& w) const;
  void missionExternalData(Request& r, Response& w) const;
  void missionExternalDataChanged(Request& r, Response& w) const;

  // The "mapLayer" element of a change notice.
  static xmltree::Node mapLayerXML(const MapLayer& layer);
  void notifyMapLayerChange(std::string_view changeType, std::string_view creatorUid, const Mission& m,
                            const MapLayer& layer) const;
};

// Transactions waiting for the mission worker at most; an item event beyond
// them is delivered but not stored (and counted in the log).
inline constexpr size_t kMaxMissionWork = 100000;
// Mission names of one event that are handled, and links of one deletion.
inline constexpr size_t kMaxMissionsPerEvent = 64;
inline constexpr size_t kMaxDeleteLinks = 1024;
// Bounds of one mission's layer tree.
inline constexpr size_t kMaxLayers = 10000;
inline constexpr size_t kMaxLayerDepth = 64;

// The item fields an event sets (type, callsign, point, icon and colour).
void fillItem(MissionItem& item, const cot::Event& ev);
// Puts a mission map layer (replacing one of the same uid, keeping its
// createTime); with update set an unknown uid is not created. Records
// ADD_CONTENT; false when nothing was stored.
bool putMapLayer(Mission& m, const MapLayer& layer, std::string_view creatorUid, bool update,
                 std::string_view now);
// Removes the map layer of that uid and records REMOVE_CONTENT; the removed
// layer, none when there was none.
std::optional<MapLayer> removeMapLayer(Mission& m, std::string_view uid, std::string_view creatorUid);
// The placing rule of layer edits: the layer after afterUid when that is
// in the list, else first among its siblings, else at the end.
void moveLayer(std::vector<MissionLayerRec>& layers, std::string_view afterUid, MissionLayerRec layer);
// moveLayer for each uid in turn under parent, each after the one before
// (the first after afterUid), in one pass over the records; uids not in
// the list are passed over.
void moveLayers(std::vector<MissionLayerRec>& layers, std::string_view afterUid, const std::string& parent,
                const std::vector<std::string>& uids);

// The view time: YYYY-MM-DDThh:mm:ss.mmmZ (milliseconds cut), "" for the zero time.
std::string viewTime(cot::Time t);
// Every value of a query parameter, in order.
std::vector<std::string> queryAll(const Request& r, std::string_view name);
// A mission name a client may create: 1 to 255 bytes of valid UTF-8
// without control characters.
bool validMissionName(std::string_view name);

// Property limits: a key of 1 to 255 bytes, a value of up to 64 KiB, 1000
// keys, and 1 MiB of keys and values together, since the mission record
// that holds them is rewritten and synced on every change.
inline constexpr size_t kMaxPropertyKey = 255;
inline constexpr size_t kMaxPropertyValue = 65536;
inline constexpr size_t kMaxProperties = 1000;
inline constexpr size_t kMaxPropertyBytes = size_t{1} << 20;
// The paged list's page size: the default and the largest.
inline constexpr int64_t kDefaultPageSize = 10;
inline constexpr int64_t kMaxPageSize = 500;

// Body limits of the keyword and invitation lists.
inline constexpr size_t kMaxKeywordBody = 65536;
inline constexpr size_t kMaxInviteBody = size_t{1} << 20;
// Steps walked up a chain of parents at most: stored data may hold loops.
inline constexpr size_t kMaxParentDepth = 64;
// The changes of a mission inside a time window (a zero bound is none), in
// stored order; squashed keeps one per content uid, the last one, in the
// place where that uid first stood.
std::vector<const MissionChange*> selectChanges(const Mission& m, cot::Time start, cot::Time end,
                                                bool squashed);
// The answer to a failed mission update: 404 when the mission went, 413
// when it would grow past its bound, 400 when one of its lists would,
// else 500 with the store's text.
void missionStoreError(Response& w, const Error& e);
// 200 with an empty body.
void emptyReply(Response& w);
// The texts of a JSON list of texts; none for anything else.
std::optional<std::vector<std::string>> textList(std::string_view body);
// Missions one log entry request may name.
inline constexpr size_t kMaxLogMissions = 100;

}  // namespace kelb::server
