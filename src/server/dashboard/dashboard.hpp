// The dashboard's JSON API under /api/ (and the TAK KML exports under
// /Marti/): sign-in and sign-out, who the caller is, the server's status,
// what a TAK client needs to connect (addresses, connection strings,
// enrollment codes, QR codes, packages and one-time links to them, the CA
// and the truststore), who is connected, which devices the server knows,
// the events of the cache and the history, tracks and KML, events posted
// from the dashboard, and the live event and log streams.
//
// The area reaches the rest of the server only through DashboardDeps,
// filled by the server's wiring; a store that is not open reads as empty.
//
//   auto dash = std::make_shared<Dashboard>(deps);
//   dash->Routes(table.adders());
//   ClientPtr poster = dash->apiClient();   // shared with other APIs
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/history/history.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"

namespace kelb::pki {
class PKI;
}

namespace kelb::server {

class Chats;
struct FilesDeps;
class MissionAPI;
class Missions;
struct Package;
class Profiles;
struct Resource;
class Videos;
class Devices;
class Directory;
struct User;
class History;
class LogBuffer;
class Runtime;
class ViewCache;

struct DashboardDeps {
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  LogBuffer* logs = nullptr;
  // The network threads, the wait group and the stop signal of the streams.
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  // Null while the store is not open.
  std::function<Devices*()> devices;
  std::function<History*()> history;
  // "kelb-tak-" + nodeId.
  std::function<std::string()> serverUID;
  // A signed-in relay client of the anonymous group, made but not registered.
  std::function<ClientPtr(std::string kind, std::string name, std::string remote)> relayClient;

  // ---- sign-in, status and onboarding
  std::string version;
  std::string dataDir;
  std::function<std::chrono::system_clock::time_point()> started;
  // Null before the PKI is open.
  std::function<std::shared_ptr<pki::PKI>()> pki;
  std::function<Chats*()> chats;
  // The user named by the first administrator's password file ("" when
  // there is none or it is incomplete), and its removal when it names user.
  std::function<std::string()> initialPasswordUser;
  std::function<void(const std::string& user)> forgetInitialPassword;
  // The second step of a password sign-in: startLogin answers and returns
  // true when the user has a second factor; finishLogin starts the session
  // and answers {user, admin, csrf}.
  std::function<bool(const Request&, Response&, const User&)> startLogin;
  std::function<void(const Request&, Response&, const User&)> finishLogin;
  // Connection packages, the ATAK enrollment link and the iTAK string.
  std::function<Result<Package>(std::string_view kind, std::string_view user, std::string_view host)>
      buildPackage;
  std::function<Result<std::string>(std::string_view host, std::string_view user, std::string_view token)>
      atakEnrollURI;
  std::function<Result<std::string>(std::string_view host, bool tcp)> itakString;
  // The Host of a request without port and brackets, else the address.
  std::function<std::string(const Request&)> hostOf;
  // The count and bytes of the files of the content-addressed file store,
  // kept by the store; empty while the store is not open.
  std::function<std::pair<std::int64_t, std::int64_t>()> fileStoreUsage;
  // Counted tasks of the process.
  std::function<std::int64_t()> tasks;
  // Whether enrollment is served with a publicly trusted certificate, and
  // its source. Empty until the public certificate is served.
  std::function<std::pair<bool, std::string>()> enrollTrust;
  // Status members of areas that may not exist yet; an empty callback
  // reports what an absent area has: 0, [] or its "off" object.
  std::function<std::int64_t()> missions;
  std::function<std::int64_t()> videos;
  std::function<boost::json::array()> peers;
  std::function<boost::json::array()> federates;
  std::function<boost::json::array()> feeds;
  std::function<boost::json::object()> meshtastic;
  // The files the enrollment and connection packages go without (the upload
  // limit), for administrators.
  std::function<boost::json::array()> profileFilesLeftOut;
  // The machine's own addresses (LocalIPs when empty).
  std::function<std::vector<std::string>()> localIPs;

  // ---- administration
  // EnsureServer of the PKI for the configuration in force; force issues a
  // new certificate whatever the old one is.
  std::function<Status(bool force)> ensureServer;
  // Writes what the server keeps in memory between its per-minute flushes
  // (device register, mission event cache) before a backup reads the disk.
  std::function<void()> flushState;
  // UpdateConfig of the server: edit runs on a private copy of the
  // configuration in force, under the configuration write lock; the
  // configuration in force afterwards and the edit's or the save's error.
  std::function<std::pair<std::shared_ptr<const Config>, Status>(const std::function<Status(Config&)>& edit)>
      updateConfig;
  // Settings the administration checks or reconciles; each empty until its
  // area exists.
  std::function<Status(Config& cfg)> validateHubPolicy;
  std::function<Status(const Config& cfg)> validRevocation;
  std::function<void()> syncDataFeeds;
  std::function<std::string(const Config& cfg)> inputSigs;
  std::function<void()> syncInputs;
  std::function<void()> reloadPeers;
  std::function<void()> wakePublicCert;
  // The names of a plugin's settings of type "secret"; none without a manifest.
  std::function<std::optional<std::vector<std::string>>(const std::string& plugin)> pluginSecrets;

  // ---- files, missions and video feeds
  // The file area (its `res` null while the file store is not open).
  std::function<FilesDeps()> fileArea;
  // Null while the store is not open.
  std::function<Missions*()> missionStore;
  std::function<MissionAPI*()> missionApi;
  std::function<Videos*()> videoStore;
  // The app repository's profile items and plugin packages; null while
  // the store is not open.
  std::function<Profiles*()> profileStore;
};

// The largest settings document PUT /api/settings reads.
inline constexpr size_t kMaxSettingsBody = 1 << 20;

// A one-time download link to a connection package (memory only).
struct DownloadLink {
  std::string kind;
  std::string user;
  std::string host;
  std::chrono::system_clock::time_point expires;
  std::int64_t uses = 1;
};

// What packageLink made: the link and when it expires.
struct MadeLink {
  std::string url;
  std::chrono::system_clock::time_point expires;
};

class Dashboard : public std::enable_shared_from_this<Dashboard> {
 public:
  explicit Dashboard(DashboardDeps deps);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Every route of the area, the TAK KML exports at level client among them.
  void Routes(const RouteAdders& add);

  // The posting client: one registered relay of kind "api" in whose name
  // raw CoT is published; made anew when it does not exist or was closed.
  ClientPtr apiClient();

  // The event stream's ping interval and the time a browser that stops
  // reading may hold one of its writes; tests shorten them.
  std::atomic<std::int64_t> pingMillis{25000};
  std::atomic<std::int64_t> eventWriteMillis{20000};
  // Hub subscriptions of event streams that are open or being opened.
  std::atomic<std::int64_t> liveSubscriptions{0};

  const DashboardDeps& deps() const { return d_; }
  Devices* devices() const { return d_.devices ? d_.devices() : nullptr; }
  History* history() const { return d_.history ? d_.history() : nullptr; }
  std::shared_ptr<const Config> config() const;
  ViewCache& views() { return *views_; }

  // Moves the clock of the download links ahead (tests).
  std::atomic<std::int64_t> linkClockShiftNs{0};
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(linkClockShiftNs.load());
  }

  // A one-time link to a connection package of kind for user and host (the
  // configured address when empty), living minutes (1 to 10080, else 30):
  // on the enrollment port over HTTPS (the HTTPS port when that is off), on
  // the plain HTTP port only for "tcp" packages with plain set. Fails with
  // the status and message the API answers with.
  struct LinkError {
    int status = 0;
    std::string message;
  };
  std::expected<MadeLink, LinkError> packageLink(std::string_view kind, std::string_view user,
                                                 std::string_view host, std::int64_t minutes, bool plain);
  // Live links per user; more are refused.
  static constexpr std::size_t kMaxLinksPerUser = 100;
  std::size_t linkCount();

  // Candidate host names and addresses of the server, in the order of the
  // configuration (address, acmeDomain, extraNames) and then the machine's
  // own addresses; trimmed, no empty entry, none twice in any letter case.
  std::vector<std::string> connectHosts(const Config& cfg) const;

  // Handlers, one per route.
  void apiLogin(Request& r, Response& w);
  void apiLogout(Request& r, Response& w);
  void apiMe(Request& r, Response& w);
  void apiMePassword(Request& r, Response& w);
  void apiStatus(Request& r, Response& w);
  void apiPeers(Request& r, Response& w);
  void apiConnect(Request& r, Response& w);
  void apiEnrollToken(Request& r, Response& w);
  void apiQR(Request& r, Response& w);
  void apiPackage(Request& r, Response& w);
  void apiPackageLink(Request& r, Response& w);
  void downloadByLink(Request& r, Response& w);
  void apiCA(Request& r, Response& w);
  void apiTrustStore(Request& r, Response& w);
  void apiClients(Request& r, Response& w);
  void apiKick(Request& r, Response& w);
  void apiDevices(Request& r, Response& w);
  void apiDeviceDelete(Request& r, Response& w);
  void apiLatest(Request& r, Response& w);
  void apiHistory(Request& r, Response& w);
  void apiTracks(Request& r, Response& w);
  void apiKML(Request& r, Response& w);
  void martiExportKML(Request& r, Response& w, const char* fileName);
  void apiPostCoT(Request& r, Response& w);
  void apiChat(Request& r, Response& w);
  void apiMarker(Request& r, Response& w);
  void apiDeleteEvent(Request& r, Response& w);
  void apiStream(Request& r, Response& w);
  void apiLogs(Request& r, Response& w);
  void apiLogStream(Request& r, Response& w);
  void apiEmergencies(Request& r, Response& w);
  void apiUsers(Request& r, Response& w);
  void apiUserCreate(Request& r, Response& w);
  void apiUserGet(Request& r, Response& w);
  void apiUserUpdate(Request& r, Response& w);
  void apiUserDelete(Request& r, Response& w);
  void apiUserRevoke(Request& r, Response& w);
  void apiCertRevoke(Request& r, Response& w);
  void apiGroups(Request& r, Response& w);
  void apiGroupCreate(Request& r, Response& w);
  void apiGroupDelete(Request& r, Response& w);
  void apiTokens(Request& r, Response& w);
  void apiTokenCreate(Request& r, Response& w);
  void apiTokenDelete(Request& r, Response& w);
  void apiSettings(Request& r, Response& w);
  void apiSettingsUpdate(Request& r, Response& w);
  void apiRenewServerCert(Request& r, Response& w);
  void apiBackup(Request& r, Response& w);
  void apiFiles(Request& r, Response& w);
  void apiFileUpload(Request& r, Response& w);
  void apiFileUpdate(Request& r, Response& w);
  void apiFileShare(Request& r, Response& w);
  void apiMissions(Request& r, Response& w);
  void apiMissionCreate(Request& r, Response& w);
  void apiMissionGet(Request& r, Response& w);
  void apiMissionDelete(Request& r, Response& w);
  void apiVideos(Request& r, Response& w);
  void apiVideoCreate(Request& r, Response& w);
  void apiVideoShare(Request& r, Response& w);
  void apiProfiles(Request& r, Response& w);
  void apiProfileCreate(Request& r, Response& w);
  void apiProfileDelete(Request& r, Response& w);
  void apiPlugins(Request& r, Response& w);
  void apiPluginUpload(Request& r, Response& w);
  void apiPluginDelete(Request& r, Response& w);

  // Sends a stored file to TAK clients as a "b-f-t-r" request: to the
  // receivers named in to (connected UIDs, else callsigns; "" skipped),
  // else to every client of the file's groups (everyone for a file of no
  // group), never into the last-known cache. host (the configured address
  // when empty) must pass CheckHost and, for a caller who is not an
  // administrator, be one of connectHosts or requestHost. The download URL,
  // or the status and message to answer with.
  std::expected<std::string, LinkError> shareFile(const IdentityPtr& id, const Resource& rec,
                                                  const std::vector<std::string>& to, std::string_view host,
                                                  std::string_view requestHost);
  // The missions the caller may see in key order, each the summary of
  // missionJSON with the counts subscribers, items, files and changes; []
  // while the mission store is not open.
  boost::json::array missionList(const IdentityPtr& id);

  // Whether a caller may give a record these groups: every name a stored
  // group (400 "no such group X"), and for a caller who is not an
  // administrator one of the groups identityGroups gives it (403 "you are
  // not in group X"); at most kMaxNamedGroups names (400 "too many groups").
  std::optional<LinkError> checkGroups(const IdentityPtr& id, const std::vector<std::string>& names);
  static constexpr std::size_t kMaxNamedGroups = 1000;
  // Receivers of one file share at most.
  static constexpr std::size_t kMaxShareReceivers = 1000;

  // The user view of a stored account, online counted from one hub snapshot.
  std::string viewUser(const User& u);

 private:
  void writeKML(Response& w, const IdentityPtr& id, std::vector<std::string> uids, cot::Time from,
                cot::Time to, const char* fileName);
  // What of the history a caller may see: everything for an administrator.
  Visibility historyAccess(const IdentityPtr& id);

  // The file store's count and bytes as it keeps them.
  std::pair<std::int64_t, std::int64_t> fileUsage();
  void sendPackage(Response& w, const Package& pkg);

  DashboardDeps d_;
  std::mutex apiMu_;
  ClientPtr apiSrc_;
  std::unique_ptr<ViewCache> views_;

  // The find-and-store step of plugin uploads.
  std::mutex pluginMu_;
  // The size of the last file list.
  std::atomic<size_t> filesReplyBytes_{0};

  std::mutex linkMu_;
  std::map<std::string, DownloadLink> links_;
};

// An SVG QR code of the text's bytes at level M, 6 units per module and a
// border of 4; "" when it does not fit a QR code.
std::string qrSVG(std::string_view text);

// A user-given whole number, read from a JSON number: one beyond 64 bits
// reads as the nearest 64-bit value, so that range rules see it.
struct SaturatingInt {
  static Status Encode(std::string& out, const std::int64_t& v);
  static Status Decode(json::Reader& r, std::int64_t& v);
};

// Query helpers shared by the handlers.
// A whole decimal number (sign allowed); none for anything else, overflow included.
std::optional<std::int64_t> wholeNumber(std::string_view text);
// now minus seconds, the seconds clamped so that nothing overflows.
cot::Time secondsBefore(cot::Time now, std::int64_t seconds);

}  // namespace kelb::server
