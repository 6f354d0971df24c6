// The server object: owns everything that lives while a server runs (the
// configuration, the log, the directory, the PKI, the hub, the stores, every
// listener and task) and is the back-reference through which each area
// reaches the others. Built with New, started once, stopped once; a restart
// builds a new object from the same data directory.
//
//   auto srv = Server::New(dir, console, version);   // holds the lock
//   if (!srv) ...;
//   (*srv)->EnsureAdmin(password);
//   if (auto st = (*srv)->Start(); !st) ...;
//   ...
//   (*srv)->Stop();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/log.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio
namespace boost::json {
class object;
}  // namespace boost::json
namespace kelb::pki {
class PKI;
struct ExternalOptions;
}  // namespace kelb::pki
namespace kelb::revocation {
class Checker;
struct Settings;
}  // namespace kelb::revocation
namespace kelb::flock {
class Lock;
}
namespace kelb::server::voice {
class Server;
struct Identity;
}  // namespace kelb::server::voice

namespace kelb::server {

struct Config;
class ConfigHolder;
class Directory;
class Hub;
class LogBuffer;
class Runtime;
class TaskGroup;
class StopSignal;
class StreamService;
class Listener;
class UDPInput;
class Mesh;
class WebSocketPort;
class Client;
class JobRegistry;
struct Identity;
struct Subsystems;
class HttpFrame;
class ACMEState;
class RouteTable;
class DirectorySource;
class Authenticator;
class PerfSampler;
class OAuthIssuer;
class AccountSecurity;
class OidcProvider;
class IdentityWeb;
class LDAPSignIn;
struct LDAPConfig;
struct TokenKeys;
class Devices;
class History;
class Chats;
class Repeated;
class MessageFilter;
class InterceptorSet;
struct HubFeatures;
class PeerManager;
struct PeerTimings;
class Provisioning;
class DataFeeds;
struct ReceiverDeps;
struct ReceiverTimings;
class MissionFeeds;
class Inputs;
class OnlineFeeds;
struct FedFeedStore;
class SeenFederates;
class HubPolicy;
class Federation;
class FedPackages;
struct FederationDeps;
struct FedTimings;
struct MissionsDeps;
struct DataFeedView;
class MissionFed;
class Dashboard;
class Resources;
class DeviceProfiles;
class Profiles;
struct ProfileSources;
class IconStore;
class ClientLogStore;
class SignalStore;
class XmppStore;
class HandoutLimiter;
struct FilesDeps;
class CloudWatch;
class Missions;
class MissionAPI;
class ExCheck;
class Reports;
class CITrap;
class MapLayers;
class MissionArchive;
class Injectors;
class Properties;
class PredicateFeeds;
class Marti;
class Enrollment;
class PublicCerts;
class Links;
class Videos;
class LiveVideo;
class callHub;
class Cluster;
class ServerPlugins;
class Updates;
class meshBridge;
class telegramBridge;

// The held-directory failure of New: "KELB TAK is already running with this
// data directory (DIR)"; tell it with IsAlreadyRunning.
inline constexpr ErrorId ErrAlreadyRunning{"KELB TAK is already running with this data directory"};
bool IsAlreadyRunning(const Error& e);

// The first administrator as EnsureAdmin left it.
struct AdminAccount {
  std::string user;
  std::string password;  // set only when this call set it
  bool created = false;
};

class Server {
 public:
  using ConsoleSink = std::function<void(std::string_view)>;
  using Mutator = std::function<Status(kelb::server::Config&)>;

  // Makes the data directory (0700), takes its lock, loads the configuration
  // and opens the log, the directory, the PKI, the hub and every store.
  static Result<std::unique_ptr<Server>> New(const std::string& dataDir, ConsoleSink console = {},
                                             std::string version = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, starts the subsystems and the background tasks. A failure has
  // already stopped the server.
  Status Start();
  // Once; later and concurrent calls return when the first has finished.
  void Stop();

  // ---- configuration
  // The configuration in force; shared and never changed.
  std::shared_ptr<const kelb::server::Config> Config() const;
  // Runs mutate on a private deep copy, fills and saves it, swaps it in and
  // re-applies the live settings. A failing mutator or save changes nothing
  // and returns the configuration in force with the error.
  std::pair<std::shared_ptr<const kelb::server::Config>, Status> UpdateConfig(const Mutator& mutate);

  // ---- parts
  const std::string& DataDir() const { return dataDir_; }
  const std::string& Version() const { return version_; }
  std::chrono::system_clock::time_point Started() const;
  const Logger& Log() const { return log_; }
  kelb::server::LogBuffer& Logs() { return *logs_; }
  kelb::server::Directory& Directory() { return *dir_; }
  std::shared_ptr<pki::PKI> PKI() const { return pki_; }
  revocation::Checker* Revocation() { return revoc_.get(); }
  kelb::server::Hub& Hub() { return *hub_; }
  StreamService& Streams() { return *streams_; }
  JobRegistry& Jobs() { return *jobs_; }
  const std::array<unsigned char, 32>& TokenKey() const { return tokenKey_; }

  // ---- running things
  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking();
  // Every long-running task joins it; Stop waits for it at most 5 seconds.
  TaskGroup& tasks();
  // Fired by Stop: every task ends.
  StopSignal& context();
  // Runs fn on the blocking pool as a counted task (a guarded failure is
  // logged as "<label> panic").
  void goBlocking(std::string label, std::function<void()> fn);

  // "kelb-tak-" + nodeId.
  std::string UID() const;

  // Routes an event from the server to everyone, or to the named groups.
  void Publish(cot::Event ev);
  void PublishTo(cot::Event ev, const std::vector<std::string>& groups);

  // ---- listeners
  // Registers something that Stop closes first.
  void track(std::function<void()> closer);
  // Runs after the clients are closed, in registration order.
  void addStopper(std::function<void()> fn);
  // The configured bind address, ":" and the port (bracketed IPv6).
  std::string addr(int64_t port) const;
  // Opens and tracks a TCP listener; a failure is the portError text.
  Result<std::shared_ptr<Listener>> listenTCPOn(std::string_view host, int64_t port);
  // One CoT stream listener; nothing for a port of 0 or less.
  Status startStream(int64_t port, const std::string& kind, bool tls);
  // The bound port of the first stream listener of a kind (tests); 0 if none.
  int streamPort(std::string_view kind) const;

  // ---- datagram and WebSocket transports (server/core/transports.cpp)
  // The UDP CoT input on ports.udp (nothing for 0 or less); the listen
  // failure worded by portError.
  Status startUDP();
  // The multicast groups of the mesh section, once; reports its own problems.
  Status startMesh();
  // The WebSocket CoT port on websocketBind (else bind) and ports.websocket.
  Status serveWebSocketPort();
  int udpPort() const;
  int webSocketPort() const;
  std::shared_ptr<kelb::server::Mesh> MeshBridge() const;
  // A signed-in hub client for a relay source and the routing of what it
  // receives (StreamService::relayClient, ingestRelay).
  std::shared_ptr<kelb::server::Client> relayClient(std::string kind, std::string name, std::string remote,
                                                    const std::vector<std::string>& groups);
  void ingestRelay(const std::shared_ptr<kelb::server::Client>& c, cot::Event ev, std::string_view remote);

  // The directory's change callback: rebuilds the identities of that user's
  // connected clients and closes those it now refuses.
  void refreshUser(const std::string& user);

  // ---- HTTP
  // The HTTP frame: the listeners, the request pipeline and the route table.
  // An area that serves HTTP on a port of its own adds its listener here
  // (HttpFrame::listen), so that Stop shuts it down with the others. There
  // from New until Stop.
  HttpFrame& HTTP() { return *http_; }
  // Who a request is (the identity of its credentials), for handlers that
  // check credentials themselves; lives as long as the server object.
  const Authenticator& Auth() const { return *auth_; }
  // The listeners "http", "https", "enroll" and "api" on their configured
  // ports (0 or less: none); the first failure is the portError text.
  Status startHTTP();
  // The one route table, built on first need by registerRoutes.
  const RouteTable& Routes();
  PerfSampler& Perf() { return *perf_; }
  // One performance sample; the sampler task calls it every 2 seconds.
  void samplePerf();

  // ---- restart
  // Asks the serve loop to rebuild the server, 500 ms from now; a request
  // while one is pending is dropped.
  void requestRestart();
  // Takes a pending restart request.
  bool TakeRestart();
  bool RestartPending() const { return restart_.load(); }
  // Called (from any thread) when a restart request or the update exit arrives.
  void SetWakeup(std::function<void()> fn);
  // The exit request of a finished update.
  bool UpdateExitPending() const { return updateExit_.load(); }
  void RequestUpdateExit();

  // ---- local control and the first administrator
  std::string ControlToken() const;
  bool isControlToken(std::string_view token, std::string_view remoteAddress) const;
  std::shared_ptr<const Identity> controlIdentity() const;
  struct LocalReply {
    int status = 0;
    std::string body;  // empty when a writer took it
    std::vector<std::pair<std::string, std::string>> header;
    // The body did not arrive whole (the handler broke off, the writer
    // failed or the server stopped).
    bool cut = false;
  };
  // A request served in process as the local administrator. An answer that
  // the handler streams (a backup) goes to sink as it comes, without the
  // wire's framing; without a sink every answer is collected into body.
  LocalReply LocalRequest(std::string_view method, std::string_view path, std::string_view body,
                          const std::function<Status(std::string_view)>& sink = {});
  Result<AdminAccount> EnsureAdmin(std::string_view password);
  // After another node's copy of an account replaced this node's (a join):
  // admin-password.txt goes when it names that account and its password no
  // longer signs in. Runs on the blocking pool.
  void initialPasswordReplaced(const std::string& user);

  // ---- jobs
  // Runs a job once (the maintenance loop, the feeds, the API); silent when
  // it is unknown, running, or paused without force.
  // False when the job did not run (unknown, running, or paused without force).
  bool runJobFn(const std::string& id, bool force, std::function<Status()> fn = {});
  // The dashboard's job actions ("run", "pause", "resume"): 404 "no such
  // job", 400 "action must be run, pause or resume", else 200; a run goes
  // on a counted task of its own.
  std::pair<int, std::string> jobAction(const std::string& id, const std::string& action,
                                        const std::string& by);

  // The jobs of one wake-up of the maintenance loop (maintenance.cpp): the
  // hour's, the minute's, then the repeater's, all on the time the wake-up
  // read once from the server's clock, so that a slow job never moves a
  // later schedule check into the next minute.
  enum class MaintenanceTick { Repeater, Minute, Hour };
  void maintenanceTicks(const std::vector<MaintenanceTick>& ticks);
  // The wall clock of scheduled work: schedules, the archive pass (tests set
  // their own; empty is the system clock).
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);
  std::chrono::system_clock::time_point WallNow() const;

  // Keeps or renews the server certificate for the configuration in force.
  Status EnsureServerCert();

  // The iTAK quick-connect text: name (commas as blanks), host, port,
  // protocol; ErrBadHost for a host that is no host name or IP address.
  Result<std::string> ITAKString(std::string_view host, bool tcp);

  // Connection, enrollment and profile packages and the enrollment link
  // (server/core/provisioning_wiring.cpp); made on first use.
  kelb::server::Provisioning& Provisioning();
  // The device profile store; null until its step of the store table
  // opened it. The step "devProfiles" and the route step "provisioning".
  DeviceProfiles* DeviceProfileStore() const { return devProfiles_.get(); }
  Status openDeviceProfiles();
  void closeDeviceProfiles();
  void deviceProfileRoutes(RouteTable& t);
  // The app repository: profile items and ATAK plugin packages (store step
  // "profiles", server/core/profiles_wiring.cpp) and its update-server
  // routes under /api/packages (route step "packages"). Null until opened.
  Profiles* ProfileStore() const { return profiles_.get(); }
  Status openProfiles();
  void closeProfiles();
  void packageRoutes(RouteTable& t);
  // Where the profile entries of a client come from.
  ProfileSources profileSources();
  // The icon-set and client-log stores (steps "icons" and "clientLogs"),
  // their routes and the user content folder, all joining the route step
  // "provisioning"; the content folder is the catch-all "/".
  IconStore* Icons() const { return icons_.get(); }
  ClientLogStore* ClientLogs() const { return clientLogs_.get(); }
  Status openIconsets();
  void closeIconsets();
  Status openClientLogs();
  void closeClientLogs();
  void provisioningRoutes(RouteTable& t);
  // The prekey directory and the chat file transfers (steps "signal" and
  // "xmpp", route step "signal"; server/core/signal_wiring.cpp).
  SignalStore* Signal() const { return signal_.get(); }
  XmppStore* XMPP() const { return xmpp_.get(); }
  Status openSignal();
  void closeSignal();
  Status openXMPP();
  void closeXMPP();
  void signalRoutes(RouteTable& t);
  // The folder served at every path that no route claims.
  std::string webContentDir() const;

  // ---- hub features (server/core/hub_wiring.cpp): the device register, the
  // CoT history, stored chats, repeated messages, the message filter and the
  // interceptors. A store is null until its step of the store table opened it.
  kelb::server::Devices* DeviceRegister() const;
  kelb::server::History* CoTHistory() const;
  kelb::server::Chats* StoredChats() const;
  kelb::server::Repeated* RepeatedMessages() const;
  kelb::server::MessageFilter& Filter();
  InterceptorSet& Interceptors();
  // The store table's steps "devices", "history", "chats" and "repeated".
  Status openHubStore(std::string_view name);
  void closeHubStore(std::string_view name);
  // The start step "history writer": the writer runs on the blocking pool
  // until a stopper ends it after the clients are closed.
  Status startHistoryWriter();
  // Body of the job "repeated".
  void repeatAll();
  // GET /api/cot/{uid}/image, the interceptor WebSocket and /api/repeated.
  void hubRoutes(RouteTable& t);
  // ---- end of hub features

  // ---- outgoing links to other servers (server/core/peers_wiring.cpp)
  // The start step "peers": the link manager with the configured `peers`.
  Status startPeers();
  // Brings the links in line with the configuration in force; nothing
  // before the start or after the stop.
  void reloadPeers();
  // The link manager; null before the start step "peers".
  std::shared_ptr<PeerManager> Peers() const;
  // The links' timings, set before Start (tests run them in milliseconds).
  void SetPeerTimings(const PeerTimings& t);
  // ---- stored files (server/core/files_wiring.cpp)
  // The file store; null until its step of the store table opened it.
  Resources* Res() const { return res_.get(); }
  // What the file handlers and the intake need of the server.
  FilesDeps filesDeps();
  // The store table's step "res".
  Status openResources();
  void closeResources();
  // The TAK sync routes and the dashboard's file routes.
  void fileRoutes(RouteTable& t);
  void fileMetadataRoutes(RouteTable& t);
  // The download address of a stored file for clients that reach the server
  // without a request in hand: the configured address with the HTTPS port
  // (the HTTP port when HTTPS is off); "" when both are off.
  std::string clientContentURL(std::string_view uid) const;

  // ---- retention (server/core/retention_wiring.cpp): the mission archive
  // in the store table's step "archive", the clean-up steps of file expiry
  // and the archive pass, and the routes under /Marti/api/retention.
  MissionArchive* ArchiveStore() const { return archive_.get(); }
  Status openArchive();
  void closeArchive();
  void runMissionArchive();
  void retentionRoutes(RouteTable& t);

  // ---- missions (server/core/missions_wiring.cpp)
  // The mission store; null until its step of the store table opened it.
  Missions* MissionStore() const { return missions_.get(); }
  // The store table's step "missions".
  Status openMissions();
  void closeMissions();
  // A valid mission token that names a mission: not sign-in credentials.
  bool isMissionToken(std::string_view token) const;
  // The mission endpoints under /Marti/api/missions.
  void missionRoutes(RouteTable& t);
  // The server-wide map layers: the store table's step "mapLayers" and the
  // routes under /Marti/api/maplayers (in the "marti" route step).
  MapLayers* MapLayerStore() const { return mapLayers_.get(); }
  Status openMapLayers();
  void closeMapLayers();
  void mapLayerRoutes(RouteTable& t);
  // ExCheck checklists (server/core/excheck_wiring.cpp): made with the
  // missions at start, routes under /Marti/api/excheck (in the "marti" step).
  Status openExCheck();
  void excheckRoutes(RouteTable& t);
  // CI-TRAP reports: the store table's step "reports" and the routes under
  // /Marti/api/citrap (in the "marti" step).
  Status openReports();
  void closeReports();
  void citrapRoutes(RouteTable& t);

  // ---- data feeds (server/core/feeds_wiring.cpp): the catalogue and its
  // statistics, the runner of the configured feeds and the read routes.
  kelb::server::DataFeeds& Feeds();
  // What the receiver feeds' tasks use (the dial loop of tests among them).
  std::shared_ptr<const ReceiverDeps> receiverDeps();
  // The receiver feeds' waits, set before Start (tests run them in
  // milliseconds).
  void SetReceiverTimings(const ReceiverTimings& t);
  // Reconciles the running feeds with dataFeeds (after UpdateConfig); does
  // nothing before the server started.
  void syncDataFeeds();
  // The store step "fedFeeds" (db/federated-feeds.jsonl).
  Status openFedFeeds();
  void closeFedFeeds();
  // The start step "feeds and inputs".
  Status startFeeds();
  // ---- mission data feeds (server/core/mission_feeds_wiring.cpp): the
  // index made with the mission store and built first by "feeds and inputs".
  void openMissionFeeds();
  void rebuildFeedIndex();
  kelb::server::MissionFeeds* MissionFeedIndex() const { return missionFeeds_.get(); }
  void feedRoutes(RouteTable& t);
  // ---- inputs (server/core/inputs_wiring.cpp): the extra TAK listeners and
  // the TAK input API.
  kelb::server::Inputs& InputSet();
  // Reconciles the running inputs with `inputs`; nothing before the start.
  void syncInputs();
  // The second half of the start step "feeds and inputs".
  Status startInputs();
  void inputRoutes(RouteTable& t);
  // The built-in online ADS-B and AIS feeds: made on first use, their
  // schedulers started by the step "built-in feeds".
  kelb::server::OnlineFeeds& OnlineFeedService();
  Status startBuiltinFeeds();
  // Where the AIS feed asks instead of AISHub, set before New (tests).
  static void SetAISEndpoint(std::string url) { aisEndpoint_ = std::move(url); }
  // ---- federation (server/core/federation_wiring.cpp)
  // The federates that have connected; null until the store step "fedSeen".
  SeenFederates* FederatesSeen() const { return fedSeen_.get(); }
  Status openFedSeen();
  void closeFedSeen();
  // The federation hub policy of the hub's delivery hook.
  HubPolicy& FedHub() { return *fedHub_; }
  // The registry of live federation links and the version 1 listener.
  kelb::server::Federation& Federation() { return *fed_; }
  // The start step "federation".
  Status startFederation();
  Status startFederationV2();
  // The start step "federationToken": the federation token port.
  Status startFederationToken();
  // The start step "federationHTTPS": the federation file-transfer port
  // (server/core/fed_packages_wiring.cpp).
  Status startFederationHTTPS();
  void makeFedPackages(FederationDeps& d);
  // Data packages between federated servers; null until the hooks exist.
  FedPackages* FederationPackages() const { return fedPkg_.get(); }
  // The links' limits, set before Start (tests shorten them).
  void SetFedTimings(const FedTimings& t);
  // GET /api/federation.
  void federationRoutes(RouteTable& t);
  // /api/fedhub and the federation token routes (server/core/fedhub_wiring.cpp).
  void fedHubRoutes(RouteTable& t);
  // ---- mission federation (server/core/rol_wiring.cpp): the senders of the
  // mission area, the received ROL and the catch-up of the federation links.
  void missionFedSenders(MissionsDeps& d);
  void makeMissionFed(FederationDeps& d);
  // A record of the federated feed store (server/core/feeds_wiring.cpp).
  Status putFederatedFeed(const DataFeedView& v);
  // ---- dashboard API (server/core/dashboard_wiring.cpp)
  // The dashboard's live picture, posting and streams; made on first use.
  kelb::server::Dashboard& DashboardAPI();
  // The posting client of the API (kind "api"), registered on first use.
  std::shared_ptr<kelb::server::Client> apiClient();
  // The FreeTAKServer-compatible route table of the API port, asked there
  // before the main table (server/core/fts_wiring.cpp).
  std::shared_ptr<RouteTable> FTSRoutes();

  // ---- TAK REST API (server/core/marti_wiring.cpp)
  // The injectors of the hub's Inject hook; null until the store step
  // "injectors" opened them.
  Injectors* InjectorStore() const { return injectors_.get(); }
  Status openInjectors();
  void closeInjectors();
  // The property store; null until the store step "props" opened it.
  Properties* PropertyStore() const { return props_.get(); }
  Status openProps();
  void closeProps();
  // The predicate feed store; null until the store step "predFeeds" opened it.
  PredicateFeeds* PredicateFeedStore() const { return predFeeds_.get(); }
  Status openPredFeeds();
  void closePredFeeds();
  // The TAK REST handlers and the searches of the CoT query servlet; made on
  // first use.
  std::shared_ptr<kelb::server::Marti> TakREST();

  // ---- certificates (server/core/certs_wiring.cpp)
  // TAK certificate enrollment and key stores; made on first use.
  kelb::server::Enrollment& EnrollmentAPI();
  // The routes under /Marti/api/tls/.
  void certRoutes(RouteTable& t);
  // The public certificates of the enrollment port; there from New.
  kelb::server::PublicCerts& PublicCertificates() { return *pubCert_; }
  // Whether phones trust the enrollment port without the CA, and through whom.
  std::pair<bool, std::string> EnrollTrust() const;
  // The certificate obtained through ACME; there from New.
  kelb::server::ACMEState& ACME() { return *acme_; }
  // Installs a kept ACME certificate and, with letsEncrypt.enabled, starts
  // the task that obtains and renews it.
  Status startACME();
  void makeACME();
  // The renewal of the job "letsencrypt": only while the task exists.
  Status renewACME(bool force);

  // ---- sign-in (server/core/identity_wiring.cpp)
  // The key of each kind of signed token, derived from TokenKey.
  const kelb::server::TokenKeys& Keys() const;
  // The issued and revoked OAuth tokens, the one-shot account secrets and
  // the outside identity provider; null until their store steps ran.
  OAuthIssuer* OAuth() const;
  AccountSecurity* Accounts() const;
  OidcProvider* Oidc() const;
  // The sign-in, account and TAK security routes and the handlers that the
  // dashboard's own password sign-in continues with.
  IdentityWeb& SignInWeb();
  // A bearer token of unknown origin: the server's own access token first,
  // else a token of the outside provider.
  Result<std::shared_ptr<const Identity>> tokenIdentity(std::string_view token) const;
  // The answers of the HTTP frame for bearer tokens.
  Result<std::shared_ptr<const Identity>> oauthIdentity(std::string_view token) const;
  bool oidcUsable() const;
  Result<std::shared_ptr<const Identity>> oidcIdentity(std::string_view token) const;
  // One mail over the configured SMTP server; no error: it was accepted.
  Status sendMail(const std::string& to, const std::string& subject, const std::string& body);
  // The store steps "oidc" and "acct".
  Status openOIDC();
  void closeOIDC();
  Status openAccountSecurity();
  void closeAccountSecurity();

  // ---- directory sign-in (server/core/ldap_wiring.cpp)
  // The directory server's check of a configuration (connection, service
  // account, base DN).
  Status ldapCheckService(const LDAPConfig& l);
  // POST /api/ldap/test and the routes under /Marti/api/ldap-user-management.
  void ldapRoutes(RouteTable& t);

  // ---- video (server/core/video_wiring.cpp)
  // The feed store; null until the store step "videos" opened it.
  Videos* VideoFeeds() const { return videos_.get(); }
  // The live video service; made with the feed store, running once the
  // start step "live video" brought it up.
  LiveVideo* LiveVideoService() const { return live_.get(); }
  Status openVideos();
  void closeVideos();
  // The start step "live video".
  Status startLiveVideo();
  // The cleanup step of recordings, after chat expiry.
  void expireRecordings();
  // The TAK video connection routes and the dashboard's stream routes.
  void videoRoutes(RouteTable& t);
  // The unit of the video sources' back-off, set before New's stores open
  // (tests shorten it); 0 keeps one second.
  static void SetVideoBackoff(std::chrono::milliseconds unit) { videoBackoff_ = unit; }
  // How long unused packagers and ended playlists live, and the silence
  // that ends an MPEG-TS input, set the same way; 0 keeps a minute and 30 s.
  static void SetVideoWaits(std::chrono::milliseconds liveIdle, std::chrono::milliseconds tsSilence) {
    liveIdle_ = liveIdle;
    tsSilence_ = tsSilence;
  }
  // ---- browser calls (server/core/calls_wiring.cpp)
  // The call signalling hub; made with the server object.
  callHub& Calls() { return *calls_; }
  // The start step "calls": the STUN/TURN relay of the calls section.
  Status startCalls();
  // GET /api/calls and GET /api/calls/ws.
  void callRoutes(RouteTable& t);

  // ---- CloudWatch (server/core/cloudwatch_wiring.cpp)
  // The start step "cloudwatch": the push task, whether or not it is enabled.
  Status startCloudWatch();
  // The push's state; null until the task has started.
  std::shared_ptr<CloudWatch> cloudWatch() const { return cw_.load(); }

  // ---- voice (server/core/voice_wiring.cpp)
  // The start step "voice": the Mumble-protocol server on voice.port for
  // TLS and UDP. Its failures are logged, never returned.
  Status startVoice();
  // The sign-in of a voice client through the directory.
  Result<voice::Identity> voiceAuth(std::string_view name, std::string_view password,
                                    std::string_view remote);
  // One channel per directory group; run when a group is made or deleted
  // and as the first minute step.
  void refreshVoiceChannels();
  // GET /api/voice and DELETE /api/voice/users/{session}.
  void voiceRoutes(RouteTable& t);
  // The running voice server; null while voice is off.
  std::shared_ptr<voice::Server> voiceServer() const { return voice_.load(); }

  // ---- Meshtastic bridge (server/core/meshtastic_wiring.cpp)
  // The start step "meshtastic": the bridge, its broker and its tasks when
  // meshtastic.enabled is on. Its failures are logged, never returned.
  void startMeshtastic();
  // The running bridge; null while none runs (off, or a bad channel list).
  // Not MeshBridge(), which is the multicast mesh.
  std::shared_ptr<meshBridge> meshtasticBridge() const { return meshtastic_.load(); }
  // The bridge's status, or only "enabled" of the configuration without one.
  boost::json::object meshStatus();
  // GET /api/meshtastic.
  void meshtasticRoutes(RouteTable& t);

  // ---- Telegram bridge (server/core/telegram_wiring.cpp)
  // The start step "telegram": the bridge and its two tasks when
  // telegram.enabled is on with a token and a chat id.
  void startTelegram();
  // The running bridge; null while none runs.
  std::shared_ptr<telegramBridge> TelegramBridge() const { return telegram_.load(); }
  // The bridge's status, or only "enabled" and "running" without one.
  boost::json::object telegramStatus();
  // GET and POST /api/telegram.
  void telegramRoutes(RouteTable& t);

  // ---- server plugins (server/core/plugins_wiring.cpp)
  // The plugin area: its routes, status list and manifests; made on first
  // use. Its supervisor runs once startPlugins has been called.
  ServerPlugins& Plugins();
  // The last step of Start: the supervisor with the configured plugins.
  void startPlugins();
  // The supervisor follows the configuration in force; nothing before Start.
  void reloadPlugins();

  // ---- updates (server/core/updates_wiring.cpp)
  // The update state, the hourly job's work and /api/update; made on first use.
  Updates& UpdateArea();

  // ---- cluster (server/core/cluster_wiring.cpp)
  // The cluster state: versions, links and dial loops; null until the store
  // step "cluster" made it, whether or not the cluster is on.
  kelb::server::Cluster* ClusterState() const { return cluster_.get(); }
  Status openCluster();
  void closeCluster();
  // The start step "cluster": stamping and the dial loops when it is on.
  Status startCluster();
  // GET /api/cluster, the invite, join and leave routes and the node socket.
  void clusterRoutes(RouteTable& t);

 private:
  struct SignIn;
  // Upgrades version-2 data before anything reads the data directory; what
  // it logs is held until the server's log is open (reportUpgrade).
  Result<bool> upgradeVersion2();
  void reportUpgrade();
  void deriveTokenKeys();
  // Last to go: the frame, the routes and the directory go before it.
  std::shared_ptr<SignIn> signIn_;

 private:
  Server(std::string dataDir, std::string version);
  Status newServer(ConsoleSink console);
  Status initSubsystems();
  Status startSubsystems();
  void closeSubsystems();
  void registerJobs();
  void minuteTasks();
  void housekeeping();
  void applyLive(const kelb::server::Config& cfg);
  // The outside CA of certificates.external with its signer (certs_wiring.cpp).
  void applyExternalCA(const pki::ExternalOptions& o);
  // Loads certificates.publicCertFile and publicKeyFile.
  void applyPublicCert(const kelb::server::Config& c);
  void applyFederation(const kelb::server::Config& cfg);
  void writeControlToken();
  void removeControlToken();
  void startMaintenance();
  void wakeup();
  // Runs fn on a network thread after delay, as a task of the server; not
  // at all once the server stops.
  void afterDelay(std::chrono::milliseconds delay, const char* label, std::function<void()> fn);
  void makeHTTP();
  // Every area's routes into the table, in a fixed order (routes.cpp).
  void registerRoutes(RouteTable& t);
  void startPerf();
  // hub features
  HubFeatures& features();
  void installHubHooks();
  void installFedHooks();
  void afterAuth(const std::shared_ptr<kelb::server::Client>& c);
  // Installs ldapAuth as the directory's outside check.
  void installLDAP();
  void ldapApply(const kelb::server::Config& c);
  void makeCalls();

  std::string dataDir_;
  std::string version_;
  std::atomic<int64_t> startedNs_{0};
  bool startRan_ = false;

  std::unique_ptr<ConfigHolder> cfg_;
  std::mutex applyMu_;  // keeps re-applies of near-simultaneous changes in order
  std::shared_ptr<kelb::server::LogBuffer> logs_;
  Logger log_;
  std::unique_ptr<kelb::server::Directory> dir_;
  std::shared_ptr<pki::PKI> pki_;
  std::unique_ptr<revocation::Checker> revoc_;
  std::unique_ptr<kelb::server::Hub> hub_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<StreamService> streams_;
  std::unique_ptr<JobRegistry> jobs_;
  std::unique_ptr<Subsystems> subs_;
  std::unique_ptr<Resources> res_;
  std::unique_ptr<Missions> missions_;
  // The mission endpoints, notices and mission CoT; made with the store.
  std::shared_ptr<MissionAPI> missionApi_;
  std::shared_ptr<kelb::server::MissionFeeds> missionFeeds_;
  std::unique_ptr<MissionArchive> archive_;
  std::shared_ptr<ExCheck> excheck_;
  std::shared_ptr<Reports> reports_;
  std::shared_ptr<MapLayers> mapLayers_;
  std::unique_ptr<DeviceProfiles> devProfiles_;
  std::unique_ptr<Profiles> profiles_;
  std::unique_ptr<IconStore> icons_;
  std::unique_ptr<ClientLogStore> clientLogs_;
  std::unique_ptr<SignalStore> signal_;
  std::unique_ptr<XmppStore> xmpp_;
  std::unique_ptr<HandoutLimiter> handouts_;
  std::unique_ptr<Videos> videos_;
  std::unique_ptr<LiveVideo> live_;
  static inline std::chrono::milliseconds videoBackoff_{0};
  static inline std::chrono::milliseconds liveIdle_{0};
  static inline std::chrono::milliseconds tsSilence_{0};
  // hub features: made on first use while the server is built; goes before
  // the runtime whose io_context its interceptors use.
  std::shared_ptr<HubFeatures> feats_;
  // Data feeds: made on first use; go before the runtime and the streams
  // that their tasks use.
  std::shared_ptr<FedFeedStore> fedFeeds_;
  std::unique_ptr<kelb::server::DataFeeds> feeds_;
  std::shared_ptr<ReceiverDeps> receiverDeps_;
  // Inputs: made on first use; go before the runtime and the streams.
  std::once_flag inputsOnce_;
  std::unique_ptr<kelb::server::Inputs> inputs_;
  std::shared_ptr<kelb::server::OnlineFeeds> online_;
  static inline std::string aisEndpoint_;
  // Its sockets' tasks run on the runtime's loops.
  std::shared_ptr<callHub> calls_;
  std::mutex dashMu_;
  std::shared_ptr<kelb::server::Dashboard> dash_;
  std::shared_ptr<Injectors> injectors_;
  std::shared_ptr<Properties> props_;
  std::shared_ptr<PredicateFeeds> predFeeds_;
  std::mutex martiMu_;
  std::shared_ptr<kelb::server::Marti> marti_;
  std::array<unsigned char, 32> tokenKey_{};
  std::unique_ptr<PerfSampler> perf_;
  std::shared_ptr<LDAPSignIn> ldap_;
  // Declared after everything a request may reach, so they go first.
  std::unique_ptr<DirectorySource> idSource_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<HttpFrame> http_;
  std::mutex routesMu_;
  std::shared_ptr<RouteTable> routes_;

  mutable std::mutex lmu_;
  std::vector<std::function<void()>> closers_;
  std::vector<std::function<void()>> stoppers_;
  std::vector<std::pair<std::string, std::shared_ptr<Listener>>> streamListeners_;
  std::shared_ptr<UDPInput> udp_;
  std::shared_ptr<kelb::server::Mesh> mesh_;
  std::shared_ptr<WebSocketPort> wsPort_;
  std::shared_ptr<PeerManager> peers_;
  std::shared_ptr<PeerTimings> peerTimings_;
  std::unique_ptr<SeenFederates> fedSeen_;
  std::unique_ptr<HubPolicy> fedHub_;
  std::atomic<std::shared_ptr<CloudWatch>> cw_;
  std::atomic<std::shared_ptr<voice::Server>> voice_;
  std::atomic<std::shared_ptr<meshBridge>> meshtastic_;
  std::atomic<std::shared_ptr<telegramBridge>> telegram_;
  // One channel rebuild at a time: a slower one with an older group list
  // would otherwise undo a newer one.
  std::mutex voiceChannelsMu_;
  std::shared_ptr<kelb::server::Federation> fed_;
  std::shared_ptr<FedPackages> fedPkg_;
  // Goes before the hub, the runtime and the stores its links reach.
  std::shared_ptr<kelb::server::Cluster> cluster_;
  std::shared_ptr<MissionFed> rolFed_;

  std::once_flag stopOnce_;
  std::atomic<bool> restart_{false};
  std::atomic<bool> updateExit_{false};
  std::mutex wakeMu_;
  std::function<void()> wake_;

  mutable std::mutex controlMu_;
  std::string control_;

  std::shared_ptr<kelb::server::PublicCerts> pubCert_;
  std::shared_ptr<kelb::server::ACMEState> acme_;
  std::once_flag enrollOnce_;
  std::shared_ptr<kelb::server::Enrollment> enroll_;
  std::shared_ptr<kelb::server::Links> links_;
  std::once_flag provisioningOnce_;
  std::unique_ptr<kelb::server::Provisioning> provisioning_;

  std::unique_ptr<flock::Lock> lock_;
  // Whether admin-password.txt may exist (false once a read found none).
  std::atomic<bool> initialFile_{true};
  mutable std::mutex clockMu_;  // clock_, ips_
  std::function<std::chrono::system_clock::time_point()> clock_;
  // The machine's addresses as the last minute tick saw them.
  std::optional<std::string> ips_;
  // Last, so first to go: its supervisor's processes end before anything
  // they reach.
  std::once_flag pluginsOnce_;
  std::shared_ptr<ServerPlugins> plugins_;
  std::once_flag updatesOnce_;
  std::shared_ptr<Updates> updates_;
};

struct RevocationConfig;
// The revocation checker's settings of certificates.revocation.
revocation::Settings revocationSettings(const RevocationConfig& r);

// Reads admin-password.txt of a data directory.
Result<std::pair<std::string, std::string>> ReadInitialPassword(const std::string& dataDir);
// Deletes admin-password.txt when it names user (any letter case).
void forgetInitialPassword(const std::string& dataDir, std::string_view user);
// Whether host is an address of this machine (loopback or one of LocalIPs).
bool isLocalAddress(std::string_view host);

}  // namespace kelb::server
