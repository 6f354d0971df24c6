// The TAK REST basics under /Marti/api/: version and caller, contacts and
// client endpoints, groups and active groups, connected users and group
// members, the client subscription endpoints (incognito, area filters,
// static subscriptions, store-and-forward chat), CoT queries of the cache and
// the history, injectors, and the older servlets (KML, the CoT query servlet
// with its searches, database maintenance). Everything is filtered by
// visibleTo, the one group visibility rule of the server.
//
// The server builds one Marti from what it owns and registers the routes:
//
//   auto m = std::make_shared<Marti>(MartiDeps{.config = ..., .hub = &hub, .dir = &dir, ...});
//   Marti::routes(m, table.adders());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/http/auth.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/identity/records.hpp"

namespace boost::asio {
class io_context;
}

namespace kelb::server {

class Hub;
class History;
struct LineMeta;
class Injectors;
class TaskGroup;
class StopSignal;
class CotSearches;
struct CotQueryTimings;
class Directory;
class Devices;
class HttpFrame;
class Repeated;
class Properties;
class Sequences;
struct Mission;
struct PeerStatus;
struct FedConn;
class DataFeeds;
class PredicateFeeds;
class Videos;

// What the COP views, the mission count and the locate reports need of the
// mission area; each empty while the mission store is not open.
struct MartiMissions {
  // Every stored mission.
  std::function<std::vector<std::shared_ptr<const Mission>>()> all;
  // missionVisible of the mission area.
  std::function<bool(const Identity*, const Mission&)> visible;
  // missionJSON without the change list and the logs, as JSON text.
  std::function<std::string(const Mission&)> json;
  // ensureSystemMission with no identity: creates a missing mission with the
  // description, leaves an existing one alone; the store's error.
  std::function<Status(std::string_view name, std::string_view description)> ensureSystem;
};

// The VBM handlers of the identity area, which TAK tools also reach under
// /Marti/vbm/api; empty ones are not registered.
struct VBMHandlers {
  Handler get, set, classification;
};

// The live server-to-server links; each empty while its side does not run.
struct ServerLinks {
  // The outgoing links of the link manager.
  std::function<std::vector<PeerStatus>()> outgoing;
  // The live federation connections.
  std::function<std::vector<FedConn>()> federation;
};

struct MartiDeps {
  // The configuration in force, and UpdateConfig of the server (fill, save,
  // swap and re-apply; it does not validate).
  std::function<std::shared_ptr<const Config>()> config;
  std::function<Result<std::shared_ptr<const Config>>(const std::function<Status(Config&)>&)> updateConfig;
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  // The device register; null while its store is not open.
  std::function<Devices*()> devices;
  // hostOf and martiUnknown of the HTTP frame.
  HttpFrame* frame = nullptr;
  std::string version;  // the program's version text
  // Rebuilds the identities of a user's connected clients.
  std::function<void(const std::string& user)> refreshUser;
  // Hands the configured outgoing links to the link manager.
  std::function<void()> reloadPeers;
  // The CoT history; null while its store is not open.
  std::function<History*()> history;
  // What of the history a caller may see: no test for an administrator.
  std::function<std::function<bool(const LineMeta&)>(const IdentityPtr&)> historyAccess;
  // The injector store; null while it is not open.
  std::shared_ptr<Injectors> injectors;
  // Runs the job "cleanup" once, within the call, unless it is running or
  // paused.
  std::function<void()> runCleanup;
  // Where the CoT query servlet's deliveries run: the loop, the wait group
  // they join and the server's stop signal that ends them.
  boost::asio::io_context* io = nullptr;
  TaskGroup* tasks = nullptr;
  StopSignal* stop = nullptr;
  // The repeated-message store; null while it is not open.
  std::function<Repeated*()> repeated;
  // Whether the PKI has a server certificate installed.
  std::function<bool()> hasServerCert;
  // The property store; null while it is not open.
  std::shared_ptr<Properties> props;
  MartiMissions missions;
  VBMHandlers vbm;
  ServerLinks links;
  // The identity of a request's own credentials (resolveIdentity of the
  // frame), for public routes that decide about sign-in themselves.
  std::function<Result<ResolvedIdentity>(const Request&)> resolveIdentity;
  // The data feed catalogue, statistics and runner; null while they do not
  // exist.
  std::function<DataFeeds*()> feeds;
  // The predicate feed store; null while it is not open.
  std::shared_ptr<PredicateFeeds> predicates;
  // The video feed store; null while it is not open.
  std::function<Videos*()> videos;
  Logger log;
};

// One entry of an active-group choice.
struct ActiveGroup {
  std::string name;
  std::string direction;
  bool active = false;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &ActiveGroup::name),
                      json::field("direction", &ActiveGroup::direction),
                      json::field("active", &ActiveGroup::active)};
  }
};

// The body of a static subscription; every member is a text.
struct StaticSubscription {
  std::string uid, protocol, subaddr, subport, filterGroups, xpath;
  static constexpr auto fields() {
    return std::tuple{json::field("uid", &StaticSubscription::uid),
                      json::field("protocol", &StaticSubscription::protocol),
                      json::field("subaddr", &StaticSubscription::subaddr),
                      json::field("subport", &StaticSubscription::subport),
                      json::field("filterGroups", &StaticSubscription::filterGroups),
                      json::field("xpath", &StaticSubscription::xpath)};
  }
};

// The outgoing link of a static subscription, or the 400 it answers: false
// with no link for a bad uid, protocol, host or port.
struct SubscriptionLink {
  PeerConfig peer;
  std::string uid, protocol, to;
  std::vector<std::string> groups;
};
std::optional<SubscriptionLink> subscriptionLink(const StaticSubscription& req);
// A host name or an IP literal that can stand in a URL's authority.
bool validLinkHost(std::string_view host);

// The boxes of an area filter document, or the message of its 400.
Result<GeoFilter> parseGeoFilter(std::string_view xml);
// Most boxes one area filter may hold: every delivery tests each of them.
inline constexpr size_t kMaxFilterBoxes = 256;
// Area filter documents are read up to this many bytes.
inline constexpr size_t kFilterBodyLimit = 64 << 10;

// The UID of a located person's marker: "locate-" and the name with every
// run of other characters than ASCII letters, digits, "_" and "-" made one
// "-", lower-cased; for a name without an ASCII letter or digit, "locate-"
// and 16 hexadecimal digits of the SHA-256 of the name.
std::string locateUID(std::string_view name);

class Marti {
 public:
  explicit Marti(MartiDeps deps);

  // Every route of this area, the handlers keeping m alive.
  static void routes(const std::shared_ptr<Marti>& m, const RouteAdders& add);
  // The older servlets: the video servlets once video connections exist,
  // the KML servlets at client level, the CoT query servlet, its searches
  // and database maintenance at admin level.
  static void legacyServletRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client,
                                  const RouteAdder& admin);
  // The waits of the CoT query servlet's deliveries (tests shorten them).
  void SetCotQueryTimings(const CotQueryTimings& t) const;
  // The administration endpoints (users, repeater, security settings,
  // certificates): client level, each handler requiring an administrator.
  static void adminRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client, const RouteAdder& admin);
  // The subscription family: the first adder at client level, the second
  // at admin level.
  static void takAdminRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client,
                             const RouteAdder& admin);
  // The property store, UID search, counts, COP views, VBM settings and the
  // live server links: the first adder at client level, the second at admin
  // level.
  static void takExtraRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client,
                             const RouteAdder& admin);
  // The public locate page and its report API.
  static void locateRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& pub);
  // Data feed and predicate feed changes, the feed lookup and the polygon
  // search.
  static void dataFeedRoutes(const std::shared_ptr<Marti>& m, const RouteAdders& add);

  // ---- version and caller
  void martiVersion(Request& r, Response& w) const;
  void martiVer(Request& r, Response& w) const;
  void martiVersionConfig(Request& r, Response& w) const;
  void martiVersionInfo(Request& r, Response& w) const;
  void martiNodeID(Request& r, Response& w) const;
  void martiIsSecure(Request& r, Response& w) const;
  void martiUserRoles(Request& r, Response& w) const;
  void martiIsAdmin(Request& r, Response& w) const;
  void martiHome(Request& r, Response& w) const;

  // ---- contacts and client endpoints
  void martiClientEndpoints(Request& r, Response& w) const;
  void martiContacts(Request& r, Response& w) const;

  // ---- groups
  void martiGroupsAll(Request& r, Response& w) const;
  void martiGroupCache(Request& r, Response& w) const;
  void martiGroup(Request& r, Response& w) const;
  void martiGroupsActive(Request& r, Response& w) const;
  void martiGroupsActiveBits(Request& r, Response& w) const;
  void martiGroupsActiveForce(Request& r, Response& w) const;
  void martiGroupsBulkUpdate(Request& r, Response& w) const;
  void martiGroupsUpdate(Request& r, Response& w) const;

  // ---- users
  void martiUsersAll(Request& r, Response& w) const;
  void martiUserByConnection(Request& r, Response& w) const;
  void martiIsLdapAdmin(Request& r, Response& w) const;
  void martiGroupMembers(Request& r, Response& w) const;

  // ---- subscriptions
  void martiSubscriptions(Request& r, Response& w) const;
  void storeForwardState(Request& r, Response& w) const;
  void setStoreForward(Request& r, Response& w, bool on) const;
  void martiSubscriptionOne(Request& r, Response& w) const;
  void martiSubscriptionAdd(Request& r, Response& w) const;
  void martiSubscriptionIncognito(Request& r, Response& w) const;
  void martiSubscriptionFilterPut(Request& r, Response& w) const;
  void martiSubscriptionDelete(Request& r, Response& w) const;

  // ---- CoT queries
  void martiCotXML(Request& r, Response& w) const;
  void martiCotXMLAll(Request& r, Response& w) const;
  void martiCotSA(Request& r, Response& w) const;
  void martiCotByUIDs(Request& r, Response& w) const;
  void martiServerTime(Request& r, Response& w) const;
  void martiGetCotData(Request& r, Response& w) const;

  // ---- injectors
  void martiInjectors(Request& r, Response& w) const;

  // ---- administration: file users, repeater, security settings, certificates
  void martiUserManagement(Request& r, Response& w) const;
  void martiRepeaterList(Request& r, Response& w) const;
  void martiRepeaterPeriod(Request& r, Response& w) const;
  void martiRepeaterPeriodSet(Request& r, Response& w) const;
  void martiRepeaterRemove(Request& r, Response& w) const;
  void martiSecurityConfig(Request& r, Response& w) const;
  void martiAuthConfig(Request& r, Response& w) const;
  void martiVerifyConfig(Request& r, Response& w) const;
  void martiCertAdmin(Request& r, Response& w) const;

  // ---- KML servlets
  void latestKML(Request& r, Response& w) const;
  void kmlMasterSA(Request& r, Response& w) const;

  // ---- CoT query servlet, searches, database maintenance
  void cotQueryServlet(Request& r, Response& w) const;
  void cotSearchList(Request& r, Response& w) const;
  void cotSearchGet(Request& r, Response& w) const;
  void cotSearchDate(Request& r, Response& w) const;
  void dbAdmin(Request& r, Response& w) const;

  // ---- properties and sync sequences
  void propsUIDs(Request& r, Response& w) const;
  void propsGet(Request& r, Response& w) const;
  void propsPut(Request& r, Response& w) const;
  void propsDelete(Request& r, Response& w) const;
  void syncSequence(Request& r, Response& w) const;

  // ---- UID search, counts, COP views, live server links
  void uidSearch(Request& r, Response& w) const;
  void cotMatchUID(Request& r, Response& w) const;
  void cotCount(Request& r, Response& w) const;
  void missionCount(Request& r, Response& w) const;
  void copList(Request& r, Response& w) const;
  void copHierarchy(Request& r, Response& w) const;
  void activeConnections(Request& r, Response& w) const;

  // ---- locate
  void locatePage(Request& r, Response& w) const;
  void locatePost(Request& r, Response& w) const;

  // ---- data feeds and predicate feeds
  void martiDataFeedCreate(Request& r, Response& w) const;
  void martiDataFeedGet(Request& r, Response& w) const;
  void martiDataFeedModify(Request& r, Response& w) const;
  void martiDataFeedDelete(Request& r, Response& w) const;
  void martiPredicateFeedSave(Request& r, Response& w) const;
  void martiPredicateFeedGet(Request& r, Response& w) const;
  void martiPredicateFeedDelete(Request& r, Response& w) const;
  void martiDataFeedsInPolygon(Request& r, Response& w) const;

  // ---- video connections
  void videoPut(Request& r, Response& w) const;
  void vcmDelete(Request& r, Response& w) const;
  void vcuPost(Request& r, Response& w) const;
  void vcsPost(Request& r, Response& w) const;

  // The client of a path value: the one the hub indexes under that UID
  // (possibly a relay), else the one whose decimal client ID it is.
  ClientPtr clientByUID(std::string_view value) const;
  // The same for the actions that change a client: a UID names only a
  // local client, never the relay behind which it was reported.
  ClientPtr localClientByUID(std::string_view value) const;

 private:
  std::shared_ptr<const Config> cfg() const;
  DataFeeds* feeds() const { return d_.feeds ? d_.feeds() : nullptr; }
  Videos* videos() const { return d_.videos ? d_.videos() : nullptr; }
  // The envelope "error" whose data is the message.
  void envelopeError(Response& w, int status, std::string_view message) const;
  void envelopeReply(Response& w, int status, std::string_view type, std::string_view data) const;
  void applyActiveGroups(Request& r, Response& w, const std::string& user,
                         const std::vector<ActiveGroup>& entries) const;
  void refreshNames(const std::vector<std::string>& names) const;
  History* history() const { return d_.history ? d_.history() : nullptr; }
  std::function<bool(const LineMeta&)> historyAccess(const IdentityPtr& id) const;
  // The newest stored event of uid that the caller may see.
  std::optional<cot::Event> latestStored(const IdentityPtr& id, const std::string& uid) const;
  void injectorAdd(Request& r, Response& w) const;
  void unknownRoute(Request& r, Response& w) const;
  // The user name of the request's identity; empty for none.
  static std::string callerName(const Request& r);
  // The steps of the user management endpoint.
  void umNewUser(Request& r, Response& w) const;
  void umNewUsers(Request& r, Response& w) const;
  void umUpdateGroupUsers(Request& r, Response& w) const;
  void umDeleteUser(Request& r, Response& w, const std::string& name) const;
  void certRead(Request& r, Response& w, const std::string& a, const std::string& b) const;
  void certDelete(Request& r, Response& w, const std::string& a, const std::string& b) const;
  void injectorDelete(Request& r, Response& w) const;
  void startDelivery(const std::string& id, bool udp, std::string host, std::string port,
                     std::vector<std::pair<cot::Time, std::string>> events, bool replay, double speed) const;

  // Every connected client that is no relay, by the UID it reported.
  std::unordered_map<std::string, ClientPtr> liveClientsByUID() const;
  // The COP missions of a caller, sorted by name.
  std::vector<std::shared_ptr<const Mission>> copMissions(const IdentityPtr& id) const;

  MartiDeps d_;
  std::shared_ptr<CotSearches> searches_;
  std::shared_ptr<Sequences> seq_;
};

}  // namespace kelb::server
