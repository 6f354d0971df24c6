/*
 * Builds configurations and repairs them. DefaultConfig sets the base, FreshConfig narrows it for
 * a new installation, and Config::fill replaces missing or out-of-range values in place. Because
 * fill draws random identifiers when they are missing, its result has to be saved for a server to
 * keep the same ones. The remaining functions derive the file path and what the server warns about
 * from the finished values.
 */
#include "server/frame/config.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "cot/uid.hpp"
#include "server/frame/config_net.hpp"

namespace kelb::server {
namespace {

void randomBytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) == 1) return;
  // The secure source does not fail on a working system; never hand out a
  // predictable identity if it does.
  std::random_device rd;
  // Keeps the low eight bits of each draw.
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

}  // namespace

Config DefaultConfig() {
  // Scalar defaults come from the member initialisers; the lists that do not start empty are set
  // here.
  Config c;
  c.mesh.groups = {"239.2.3.1:6969", "224.10.10.1:17012"};
  c.rateLimits = RateLimitConfig{};
  c.federation.groups = {std::string(kDefaultAnonymousGroup)};
  c.meshtastic.channels = {MeshtasticChannel{"LongFast", std::string(kMeshtasticDefaultKey)}};
  return c;
}

Config FreshConfig() {
  Config c = DefaultConfig();
  c.ports.tcp = 0;
  c.ports.tcpAlt = 0;
  c.ports.udp = 0;
  c.ports.http = 0;
  c.ports.api = 0;
  c.allowAnonymous = false;
  // Unauthenticated CoT over WebSocket only where no other machine can reach
  // the port: a fresh installation binds every interface.
  c.websocketAnonymous = !c.websocketBind.empty() && IsLoopbackHost(c.websocketBind);
  c.mesh.enabled = false;
  c.videoServer.anonymousRead = false;
  c.certificates.organization = std::string(kDefaultServerName);
  c.certificates.unit = std::string(kDefaultServerName);
  return c;
}

void Config::fill() {
  const RateLimitConfig& r = rateLimits;
  // A record that is blank throughout counts as missing and gets the defaults as a whole. One
  // value set, such as readPerSec 5 with enabled off, keeps the record as written, zeros included.
  if (!r.enabled && r.readPerSec == 0 && r.readBurst == 0 && r.deliveryPerSec == 0 && r.deliveryBurst == 0 &&
      r.connectPerMinute == 0) {
    rateLimits = RateLimitConfig{};
  }
  if (name.empty()) name = kDefaultServerName;
  if (anonymousGroup.empty()) anonymousGroup = kDefaultAnonymousGroup;
  if (replay.empty()) replay = "all";
  if (certificates.organization.empty()) certificates.organization = "TAK";
  if (certificates.unit.empty()) certificates.unit = "TAK";
  if (certificates.password.empty()) certificates.password = kDefaultPackagePassword;
  if (certificates.keyBits < 2048) certificates.keyBits = 2048;
  if (certificates.clientDays <= 0) certificates.clientDays = 730;
  if (certificates.serverDays <= 0) certificates.serverDays = 825;
  if (limits.maxClients <= 0) limits.maxClients = 5000;
  if (limits.maxPerIP <= 0) limits.maxPerIP = 200;
  // Too small a value gets the default, not the minimum: 1000 becomes 8388608, while 65536 stays.
  // queueLength and the feed intervals follow the same pattern.
  if (limits.maxMessageBytes < 65536) limits.maxMessageBytes = 8388608;
  if (limits.maxUploadMB <= 0) limits.maxUploadMB = 1024;
  if (missionPolicy.maxRecordMB <= 0) missionPolicy.maxRecordMB = 32;
  if (limits.queueLength < 64) limits.queueLength = 4096;
  if (limits.idleTimeoutSec <= 0) limits.idleTimeoutSec = 600;
  // Zero is a valid setting here and is kept; just negative values are changed.
  if (limits.replayLimit < 0) limits.replayLimit = 0;
  if (limits.cacheLimit <= 0) limits.cacheLimit = 50000;
  if (retention.deviceDays <= 0) retention.deviceDays = 180;
  if (retention.maxDevices <= 0) retention.maxDevices = 50000;
  if (limits.emergencyLimit <= 0) limits.emergencyLimit = 1000;
  if (limits.contactLimit <= 0) limits.contactLimit = 50000;
  if (limits.trackLimit <= 0) limits.trackLimit = 20000;
  if (limits.repeatedLimit <= 0) limits.repeatedLimit = 1000;
  // Every negative value becomes -1, the mark for the automatic reserve.
  if (limits.diskReserveMB < 0) limits.diskReserveMB = -1;
  if (limits.storageQuotaMB < 0) limits.storageQuotaMB = 0;
  // A value out of range is not clamped: 300 becomes 0, one loop per CPU, rather than 256.
  if (networkThreads < 0 || networkThreads > kMaxNetworkThreads) networkThreads = 0;
  if (repeater.intervalSec <= 0) repeater.intervalSec = 5;
  if (mesh.ttl <= 0) mesh.ttl = 1;
  if (federation.maxHops <= 0) federation.maxHops = 4;
  int n = 0;
  for (auto& f : dataFeeds) {
    // Counts named feeds too, so an unnamed third feed becomes "Data feed 3" whatever the first
    // two are called.
    ++n;
    if (f.uuid.empty()) f.uuid = cot::NewUID();
    if (f.name.empty()) f.name = fmt::format("Data feed {}", n);
    f.protocol = f.protocol.empty() ? "tcp" : ascii::Lower(f.protocol);
  }
  // Depends on anonymousGroup having been filled above; moved before that step, it could store an
  // empty group name.
  if (federation.groups.empty()) federation.groups = {anonymousGroup};
  if (logLevel.empty()) logLevel = "info";
  if (meshtastic.root.empty()) meshtastic.root = "msh/US";
  if (meshtastic.channels.empty()) meshtastic.channels = DefaultConfig().meshtastic.channels;
  if (meshtastic.intervalSec < 10) meshtastic.intervalSec = 60;
  if (meshtastic.nodeNum == 0) {
    unsigned char b[4];
    randomBytes(b, 4);
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    // Setting this bit keeps the number from being zero, which would make the next fill draw a new
    // one: 0x00000005 becomes 0x10000005.
    meshtastic.nodeNum = v | 0x10000000u;
  }
  // Trailing slashes are ignored just for the comparison with the retired address; any other
  // address keeps its own. The view points into feeds.adsb.url and must not be used after the
  // assignment below.
  std::string_view adsb = feeds.adsb.url;
  while (!adsb.empty() && adsb.back() == '/') adsb.remove_suffix(1);
  if (feeds.adsb.url.empty() || adsb == kRetiredADSBURL) feeds.adsb.url = kDefaultADSBURL;
  if (feeds.adsb.radiusNm <= 0) feeds.adsb.radiusNm = 25;
  if (feeds.adsb.intervalSec < 5) feeds.adsb.intervalSec = 30;
  if (feeds.ais.intervalSec < 60) feeds.ais.intervalSec = 120;
  AISFeed& a = feeds.ais;
  // Four zeros mean no area was given, so the whole world is taken; a box with some edges at zero
  // is kept.
  if (a.south == 0 && a.west == 0 && a.north == 0 && a.east == 0) {
    a.south = -90;
    a.west = -180;
    a.north = 90;
    a.east = 180;
  }
  if (nodeId.empty()) {
    unsigned char b[8];
    randomBytes(b, 8);
    nodeId.clear();
    // Two digits per byte keep leading zeros, so the identifier has 16 characters: a byte of 5 is
    // written "05".
    for (unsigned char c : b) nodeId += fmt::format("{:02x}", c);
  }
}

std::string ConfigPath(const std::string& dataDir) {
  // An empty directory gives a path relative to the working directory; "/data" and "/data/" both
  // give "/data/config.json".
  if (dataDir.empty()) return "config.json";
  if (dataDir.back() == '/') return dataDir + "config.json";
  return dataDir + "/config.json";
}

bool UsesDefaultPackagePassword(const Config& cfg) {
  return cfg.certificates.password == kDefaultPackagePassword;
}

std::string AnonymousWarning(const Config& cfg) {
  if (!cfg.allowAnonymous) return {};
  const std::pair<const char*, int64_t> ports[] = {{"tcp", cfg.ports.tcp},   {"tcp", cfg.ports.tcpAlt},
                                                   {"tls", cfg.ports.tls},   {"udp", cfg.ports.udp},
                                                   {"http", cfg.ports.http}, {"https", cfg.ports.https}};
  std::string where;
  for (const auto& [name, port] : ports) {
    // A port of zero or below is off and not named.
    if (port <= 0) continue;
    std::string one = fmt::format("{} {}", name, port);
    // When tcp and tcpAlt share a number, it is named once.
    if (where.find(one) != std::string::npos) continue;
    if (!where.empty()) where += ", ";
    where += one;
  }
  // With all six ports off the sentence would have a gap, so a general phrase fills it.
  if (where.empty()) where = "every client port";
  return fmt::format("anonymous clients are admitted on {}: set allowAnonymous to false to require a sign-in",
                     where);
}

}  // namespace kelb::server
