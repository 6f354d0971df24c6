// The whole configuration of a server, stored as config.json in the data
// directory. Plain values: a copy is a deep copy, readers share one
// snapshot through ConfigHolder (config_holder.hpp). The JSON form of every
// record is described in config_json.hpp; members are in file order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config_list.hpp"

namespace kelb::server {

using Strings = List<std::string>;
using ConfigTime = std::chrono::system_clock::time_point;  // the epoch stands for the zero time

// Built-in values that other parts of the program refer to.
inline constexpr std::string_view kDefaultServerName = "KELB TAK";
inline constexpr std::string_view kDefaultAnonymousGroup = "__ANON__";
// TAK clients and existing connection packages expect this PKCS#12 password;
// the server warns at start while it is in use (UsesDefaultPackagePassword).
inline constexpr std::string_view kDefaultPackagePassword = "plumfern";
// The most network threads a configuration may ask for.
inline constexpr int64_t kMaxNetworkThreads = 256;
inline constexpr std::string_view kDefaultTileURL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
// Point-query ADS-B services answering <base>/<lat>/<lon>/<radius nm>.
inline constexpr std::string_view kDefaultADSBURL = "https://api.adsb.lol/v2/point";
inline constexpr std::string_view kRetiredADSBURL = "https://api.adsb.one/v2/point";
// The Meshtastic default channel key in its one-byte short form (0x01).
inline constexpr std::string_view kMeshtasticDefaultKey = "AQ==";
inline constexpr std::string_view kDefaultLDAPUserFilter =
    "(|(uid={user})(sAMAccountName={user})(userPrincipalName={user}))";

struct Ports {
  int64_t tcp = 8087;
  int64_t tcpAlt = 8088;
  int64_t tls = 8089;
  int64_t udp = 8087;
  int64_t http = 8080;
  int64_t https = 8443;
  int64_t enroll = 8446;
  int64_t websocket = 8090;
  int64_t federation = 0;
  int64_t federationV2 = 0;
  int64_t api = 19023;
  bool operator==(const Ports&) const = default;
};

struct MeshConfig {
  bool enabled = true;
  bool send = false;
  Strings groups;
  std::string interface;
  int64_t ttl = 1;
  bool protobuf = false;
  Strings filterGroups;
  bool operator==(const MeshConfig&) const = default;
};

struct ExternalCAConfig {
  std::string mode, url, templateName, username, password, command;
  Strings args;
  std::string chainPem;
  bool insecure = false;
  bool operator==(const ExternalCAConfig&) const = default;
};

struct RevocationConfig {
  Strings crlFiles;
  bool ocsp = false;
  std::string ocspResponder;
  bool strict = false;
  bool operator==(const RevocationConfig&) const = default;
};

struct CertConfig {
  std::string organization = "TAK";
  std::string unit = "TAK";
  std::string password{kDefaultPackagePassword};
  int64_t keyBits = 2048;
  int64_t clientDays = 730;
  int64_t serverDays = 825;
  ExternalCAConfig external;
  std::string publicCertFile;
  std::string publicKeyFile;
  RevocationConfig revocation;
  bool operator==(const CertConfig&) const = default;
};

struct MissionArchiveConfig {
  std::string schedule;
  double afterNoActivityDays = 0;
  double removeAfterDays = 0;
  bool byNoContentActivity = false;
  bool byNoSubscriptionActivity = false;
  bool operator==(const MissionArchiveConfig&) const = default;
};

struct RetentionConfig {
  int64_t historyDays = 30;
  int64_t chatDays = 7;
  int64_t fileDays = 0;
  int64_t missionDays = 0;
  int64_t geochatDays = 0;
  int64_t packageDays = 0;
  int64_t deviceDays = 180;
  int64_t maxDevices = 50000;
  Strings exemptKeywords;
  std::string schedule;
  MissionArchiveConfig missionArchive;
  bool operator==(const RetentionConfig&) const = default;
};

struct RateLimitConfig {
  bool enabled = false;
  double readPerSec = 20;
  int64_t readBurst = 100;
  double deliveryPerSec = 200;
  int64_t deliveryBurst = 1000;
  int64_t connectPerMinute = 30;
  bool operator==(const RateLimitConfig&) const = default;
};

struct CloudWatchConfig {
  bool enabled = false;
  std::string namespaceName, name, region;
  int64_t batchSize = 0;
  int64_t stepSeconds = 0;
  std::string endpoint, accessKeyId, secretAccessKey;
  bool operator==(const CloudWatchConfig&) const = default;
};

struct MetricsConfig {
  bool enabled = false;
  std::string token;
  CloudWatchConfig cloudwatch;
  bool operator==(const MetricsConfig&) const = default;
};

struct UpdatesConfig {
  bool autoInstall = false;  // "auto"
  int64_t hour = 4;
  bool operator==(const UpdatesConfig&) const = default;
};

struct DropRule {
  std::string type;
  std::string detail;
  int64_t threshold = 0;
  bool operator==(const DropRule&) const = default;
};

struct ImageFilters {
  bool thumbnail = false;
  int64_t thumbnailPixels = 0;
  bool urlAdd = false;
  bool overwriteUrl = false;
  bool operator==(const ImageFilters&) const = default;
};

struct MessageFilters {
  Strings dropTypes;
  Strings stripDetails;
  List<DropRule> dropRules;
  ImageFilters images;
  bool scrubber = false;
  std::string scrubberAction;
  bool flowTag = false;
  std::string flowTagText;
  bool ignoreStaleMessages = false;
  bool validateXml = false;
  bool validateClientUid = false;
  bool operator==(const MessageFilters&) const = default;
};

struct VBMConfig {
  bool vbmEnabled = false;
  bool saDisabled = false;
  bool chatDisabled = false;
  std::string networkClassification;
  std::string copTool;
  bool operator==(const VBMConfig&) const = default;
};

struct CallsConfig {
  bool disabled = false;
  int64_t turnPort = 0;
  std::string relayPorts;
  std::string relayAddress;
  bool operator==(const CallsConfig&) const = default;
};

struct ClusterConfig {
  bool enabled = false;
  std::string secret;
  Strings dial;
  Strings members;
  bool operator==(const ClusterConfig&) const = default;
};

struct HubRule {
  std::string from, to;
  Strings types;
  bool operator==(const HubRule&) const = default;
};

struct HubToken {
  std::string id, name;
  ConfigTime created{};
  int64_t expires = 0;
  bool operator==(const HubToken&) const = default;
};

struct HubNode {
  std::string id, type, name, caFingerprint, federate;
  bool interconnected = false;
  bool allowTokenAuth = false;
  int64_t tokenAuthDuration = 0;
  List<HubToken> tokens;
  bool operator==(const HubNode&) const = default;
};

struct HubEdge {
  std::string from, to, filter;
  Strings allowedGroups, disallowedGroups, allowedGroupSets, disallowedGroupSets, types;
  bool operator==(const HubEdge&) const = default;
};

struct FederationHubConfig {
  bool enabled = false;
  bool brokerOnly = false;
  bool denyUnlisted = false;
  List<HubRule> rules;
  List<HubNode> nodes;
  List<HubEdge> edges;
  std::map<std::string, Strings> groupSets;
  bool operator==(const FederationHubConfig&) const = default;
};

struct LimitsConfig {
  int64_t maxClients = 5000;
  int64_t maxPerIP = 200;
  int64_t maxMessageBytes = 8388608;
  int64_t maxUploadMB = 1024;
  int64_t queueLength = 4096;
  int64_t idleTimeoutSec = 600;
  int64_t replayLimit = 5000;
  int64_t cacheLimit = 50000;
  int64_t emergencyLimit = 1000;
  int64_t contactLimit = 50000;
  int64_t trackLimit = 20000;
  int64_t repeatedLimit = 1000;
  // -1: the smaller of 1 GiB and 5 % of the data folder's file system.
  int64_t diskReserveMB = -1;
  int64_t storageQuotaMB = 0;
  bool operator==(const LimitsConfig&) const = default;
};

struct RepeaterConfig {
  bool enabled = true;
  int64_t intervalSec = 5;
  bool operator==(const RepeaterConfig&) const = default;
};

struct FederateConfig {
  std::string id, name, notes;
  bool disabled = false;
  Strings inboundGroups, outboundGroups;
  std::map<std::string, Strings> groupMap;
  bool automaticGroupMapping = false;
  bool fallbackWhenNoGroupMappings = false;
  int64_t maxHops = 0;
  bool useGroupHopLimiting = false;
  std::map<std::string, int64_t> groupHopLimits;
  bool noAlerts = false;
  bool noArchive = false;
  std::map<std::string, bool> missions;
  std::optional<bool> missionsDefault;
  bool tokenFederate = false;
  int64_t tokenExpiration = 0;
  // The federate's federation file-transfer port, where version 1 data
  // packages are pushed; 0: the usual 8444.
  int64_t filePort = 0;
  bool operator==(const FederateConfig&) const = default;
};

struct FederateCAConfig {
  std::string fingerprint, name;
  Strings inboundGroups, outboundGroups;
  int64_t maxHops = 0;
  bool allowTokenAuth = false;
  int64_t tokenAuthDays = 0;
  bool operator==(const FederateCAConfig&) const = default;
};

struct FederationTokenAuth {
  bool enabled = false;
  int64_t port = 0;
  bool allowWithoutTlsCertificate = false;
  bool operator==(const FederationTokenAuth&) const = default;
};

struct FederationFileFilter {
  bool enabled = false;
  Strings extensions;
  bool operator==(const FederationFileFilter&) const = default;
};

struct DisruptionTolerance {
  bool enabled = false;
  int64_t recencySeconds = 0;
  bool unlimited = false;
  std::map<std::string, int64_t> missions;
  bool operator==(const DisruptionTolerance&) const = default;
};

struct FederationConfig {
  bool enabled = false;
  Strings groups;
  Strings trustedCAs;
  int64_t maxHops = 4;
  bool disableMissionFederation = false;
  bool allowFederatedDelete = false;
  List<FederateConfig> federates;
  List<FederateCAConfig> federateCAs;
  FederationTokenAuth tokenAuth;
  FederationFileFilter fileFilter;
  DisruptionTolerance disruptionTolerance;
  bool caDownload = false;
  int64_t httpsPort = 0;
  bool disableDataFeedFederation = false;
  bool operator==(const FederationConfig&) const = default;
};

struct PeerConfig {
  std::string name, url;
  bool enabled = false;
  std::string direction;
  Strings groups;
  std::string username, password, certFile, certPassword, trustFile;
  bool insecure = false;
  std::string protocol;
  bool noPresence = false;
  std::string area, token;
  // A fed:// link's file-transfer port on the federate (0: its federates
  // entry's, else 8444).
  int64_t filePort = 0;
  bool operator==(const PeerConfig&) const = default;
};

struct ADSBFeed {
  bool enabled = false;
  std::string url{kDefaultADSBURL};
  std::string apiKey;
  double lat = 0;
  double lon = 0;
  double radiusNm = 25;
  int64_t intervalSec = 30;
  std::string group;
  bool operator==(const ADSBFeed&) const = default;
};

struct AISFeed {
  bool enabled = false;
  std::string username;
  double south = -90, west = -180, north = 90, east = 180;
  std::string mmsi, imo;
  int64_t intervalSec = 120;
  std::string group;
  bool operator==(const AISFeed&) const = default;
};

struct FeedsConfig {
  ADSBFeed adsb;
  AISFeed ais;
  bool operator==(const FeedsConfig&) const = default;
};

struct LDAPConfig {
  bool enabled = false;
  std::string url;
  bool startTls = false;
  bool insecure = false;
  std::string trustFile, bindDn, bindPassword, baseDn;
  std::string userFilter{kDefaultLDAPUserFilter};
  std::string userDn, groupFilter, groupBaseDn, groupPrefix, adminGroup, callsignAttribute, style;
  bool nestedGroups = false;
  int64_t nestedMaxDepth = 0;
  std::string readOnlyGroup, readGroupSuffix, writeGroupSuffix;
  bool loginWithEmail = false;
  std::string colorAttribute, roleAttribute, groupNameRegex;
  bool bulkImport = false;
  bool operator==(const LDAPConfig&) const = default;
};

struct MeshtasticChannel {
  std::string name, key;
  bool operator==(const MeshtasticChannel&) const = default;
};

struct MeshtasticConfig {
  bool enabled = false;
  int64_t brokerPort = 1883;
  bool brokerAnonymous = false;
  std::string upstream;
  std::string root = "msh/US";
  List<MeshtasticChannel> channels;
  std::string group;
  bool downlink = false;
  std::string downlinkChannel;
  uint32_t nodeNum = 0;
  int64_t intervalSec = 60;
  bool operator==(const MeshtasticConfig&) const = default;
};

struct TelegramConfig {
  bool enabled = false;
  std::string token, chatId, group;
  bool chat = true;
  bool alerts = true;
  bool locations = true;
  std::string apiUrl;
  bool operator==(const TelegramConfig&) const = default;
};

struct PluginConfig {
  std::string name, command;
  Strings args;
  std::string dir;
  std::map<std::string, std::string> env;
  bool enabled = false;
  bool admin = false;
  Strings groups;
  std::map<std::string, std::string> settings;
  bool operator==(const PluginConfig&) const = default;
};

struct DataFeedConfig {
  std::string uuid, name, protocol;
  int64_t port = 0;
  std::string address, iface, url, username, password;
  int64_t intervalSec = 0;
  Strings groups, tags;
  bool archive = false;
  bool sync = false;
  bool enabled = false;
  bool operator==(const DataFeedConfig&) const = default;
};

struct InputConfig {
  std::string name, protocol;
  int64_t port = 0;
  std::string group, iface, auth;
  Strings filterGroups;
  std::string area;
  bool noArchive = false;
  bool archiveOnly = false;
  int64_t coreVersion = 0;
  int64_t quicConnectionTimeoutSeconds = 0;
  bool disabled = false;
  bool operator==(const InputConfig&) const = default;
};

struct VideoSource {
  std::string name, url, path;
  Strings groups;
  bool enabled = false;
  bool insecure = false;
  bool operator==(const VideoSource&) const = default;
};

struct VideoServerConfig {
  bool enabled = true;
  int64_t rtspPort = 8554;
  int64_t rtspsPort = 0;
  int64_t rtmpPort = 1935;
  int64_t rtpPort = 8000;
  bool anonymousRead = true;
  bool anonymousPublish = false;
  int64_t maxStreams = 100;
  List<VideoSource> sources;
  bool record = false;
  Strings recordPaths;
  int64_t recordMinutes = 30;
  int64_t recordDays = 7;
  bool hideUAS = false;
  bool operator==(const VideoServerConfig&) const = default;
};

struct VoiceConfig {
  bool enabled = true;
  int64_t port = 64738;
  bool anonymous = false;
  int64_t maxUsers = 200;
  std::string welcome;
  bool operator==(const VoiceConfig&) const = default;
};

struct LocateConfig {
  bool enabled = false;
  bool isPublic = false;  // "public"
  std::string cotType, group, mission;
  bool operator==(const LocateConfig&) const = default;
};

struct RegistrationWhitelist {
  std::string domain, token, group;
  Strings groups;
  bool privateGroup = false;
  bool operator==(const RegistrationWhitelist&) const = default;
};

struct EmailConfig {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string username, password, from, security, publicUrl;
  bool allowRegistration = false;
  bool approveRegistrations = false;
  Strings allowedDomains, blockedDomains, registrationGroups;
  bool logAlertsEnabled = false;
  Strings logAlertsTo;
  std::string logAlertsSubject;
  Strings logAlertsExtensions;
  List<RegistrationWhitelist> whitelist;
  bool operator==(const EmailConfig&) const = default;
};

struct OAuthConfig {
  bool enabled = false;
  std::string name, issuer, discoveryUrl, authEndpoint, tokenEndpoint, jwksUrl, clientId, clientSecret,
      redirectUri, scope, audience, usernameClaim, groupsClaim, callsignClaim, groupPrefix, groupNameRegex,
      adminGroup, adminClaimName, adminClaimValue;
  bool addAnonymous = false;
  Strings publicKeys;
  std::string trustFile;
  bool insecure = false;
  bool loginButton = false;
  bool operator==(const OAuthConfig&) const = default;
};

struct QoSRule {
  int64_t clientThresholdCount = 0;
  int64_t reportingRateLimitSeconds = 0;
  bool operator==(const QoSRule&) const = default;
};

struct DOSRule {
  int64_t clientThresholdCount = 0;
  int64_t messageLimitPerInterval = 0;
  bool operator==(const DOSRule&) const = default;
};

struct QoSConfig {
  bool deliveryEnabled = false;
  List<QoSRule> deliveryRules;
  bool readEnabled = false;
  List<QoSRule> readRules;
  bool dosEnabled = false;
  int64_t dosIntervalSeconds = 0;
  List<DOSRule> dosRules;
  bool operator==(const QoSConfig&) const = default;
};

struct MissionPolicy {
  std::string createGroupsRegex;
  bool deleteRequiresOwner = false;
  bool allowGroupChange = false;
  bool strictUidMembership = false;
  bool disableBroadcastMapItems = false;
  // The largest stored form of one mission record a change may produce.
  int64_t maxRecordMB = 32;
  bool operator==(const MissionPolicy&) const = default;
};

struct ContentAccessRule {
  std::string folder;
  Strings groups;
  bool operator==(const ContentAccessRule&) const = default;
};

struct WebConfig {
  bool jsonLogs = false;
  bool accessLog = false;
  bool auditLog = false;
  Strings corsOrigins;
  bool corsCredentials = false;
  // Reverse proxies (addresses or networks) whose X-Forwarded-For and
  // X-Forwarded-Proto count; none by default.
  Strings trustedProxies;
  bool hsts = false;
  std::string tlsMinVersion;
  Strings tlsCiphers;
  int64_t maxHttpHeaderKb = 0;
  Strings customHeaders;
  int64_t sessionMinutes = 0;
  bool disableDashboard = false;
  std::string contentDir;
  List<ContentAccessRule> contentAccess;
  bool operator==(const WebConfig&) const = default;
};

struct ACMEConfig {
  bool enabled = false;
  std::string email;
  Strings domains;
  std::string directory;
  int64_t challengePort = 0;
  bool off = false;
  bool operator==(const ACMEConfig&) const = default;
};

struct Config {
  std::string name{kDefaultServerName};
  std::string address;
  Strings extraNames;
  std::string bind;
  std::string nodeId;
  Ports ports;
  bool allowAnonymous = true;
  bool websocketAnonymous = false;
  std::string websocketBind;
  std::string anonymousGroup{kDefaultAnonymousGroup};
  bool protobuf = true;
  std::string replay = "all";
  // Explicit destinations still need a group in common unless an operator turns this off.
  bool strictGroups = true;
  bool channels = true;
  MeshConfig mesh;
  CertConfig certificates;
  RetentionConfig retention;
  RateLimitConfig rateLimits;
  MetricsConfig metrics;
  UpdatesConfig updates;
  MessageFilters filters;
  VBMConfig vbm;
  CallsConfig calls;
  ClusterConfig cluster;
  FederationHubConfig federationHub;
  LimitsConfig limits;
  // Event loops for the client connections; 0 gives one per CPU the process
  // may use. Read at start.
  int64_t networkThreads = 0;
  RepeaterConfig repeater;
  FederationConfig federation;
  List<PeerConfig> peers;
  FeedsConfig feeds;
  LDAPConfig ldap;
  MeshtasticConfig meshtastic;
  TelegramConfig telegram;
  List<PluginConfig> plugins;
  List<DataFeedConfig> dataFeeds;
  List<InputConfig> inputs;
  Strings udpGroups;
  VideoServerConfig videoServer;
  VoiceConfig voice;
  LocateConfig locate;
  EmailConfig email;
  OAuthConfig oauth;
  QoSConfig qos;
  MissionPolicy missionPolicy;
  WebConfig web;
  ACMEConfig letsEncrypt;
  std::string tileUrl{kDefaultTileURL};
  std::string logLevel = "info";
  std::string acmeEmail;
  std::string acmeDomain;

  // Repairs missing and out-of-range values in place; never fails.
  void fill();

  bool operator==(const Config&) const = default;
};

// The built-in defaults.
Config DefaultConfig();
// The settings of a new installation: only the encrypted ports and the
// WebSocket port listen, nothing is anonymous by default.
Config FreshConfig();

// The data directory joined with "config.json".
std::string ConfigPath(const std::string& dataDir);

// Reads a configuration of the program's version 2 (the upgrade of old data
// directories supplies it); nullopt when the text is not one.
using LegacyConfigReader = std::function<std::optional<Config>(std::string_view content)>;

// A missing file gives the filled FreshConfig; an unreadable file its read
// error; a file that is not valid JSON "config.json is not valid JSON: ...";
// a member of the wrong kind "config.json: PATH must be ..., not ...".
// Keys absent from the file keep their DefaultConfig values; the result is filled.
Result<Config> LoadConfig(const std::string& dataDir, const LegacyConfigReader& legacy = {});
// Writes config.json (two-space indentation, one final line feed, mode 0600)
// by an atomic replace. Neither fills nor validates.
Status SaveConfig(const std::string& dataDir, const Config& cfg);

// The first problem of a whole configuration in words for an administrator;
// success when every check passes. Reads cfg only.
Status validateConfig(const Config& cfg);

// True while certificates.password is the built-in package password; the
// server logs a warning at start (the value itself is never logged).
bool UsesDefaultPackagePassword(const Config& cfg);

// While allowAnonymous is on, the warning the server logs at every start and
// GET /api/status shows, naming the ports that admit anonymous clients;
// empty while it is off.
std::string AnonymousWarning(const Config& cfg);

}  // namespace kelb::server
