/*
 * Walks a Config from ports to feeds and returns the first problem found as a failed Status, so
 * one call reports one error. Listener ports go through a PortClaims table that lives for one
 * call; of two settings with the same number, the earlier claimed one is named as the holder.
 * Settings of a switched-off feature, such as LDAP or the video server, are skipped. The schedule,
 * web, input and channel key checks are taken from the given ConfigChecks, with the built-in ones
 * filling the gaps.
 */
#include "server/frame/config_validate.hpp"

#include <map>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/loopback.hpp"
#include "base/utf8.hpp"
#include "ldap/auth.hpp"
#include "ldap/filter.hpp"

namespace kelb::server {
namespace {

// A filter template of the ldap section as sign-in fills it: with a user
// name and an entry's DN in place of {user} and {dn}.
Status ldapFilter(std::string_view key, const std::string& tmpl) {
  if (tmpl.empty()) return Ok();
  // Compiling needs a complete filter, so the placeholders get sample values first: "(uid={user})"
  // is compiled as "(uid=user)".
  const std::string filled = ldap::fill(tmpl, {{"user", "user"}, {"dn", "cn=user,dc=example"}});
  if (auto f = ldap::compileFilter(filled); !f)
    return Failf("{} is not a valid search filter: {}", key, f.error().message());
  return Ok();
}

// Claims of ports by settings: "tcp/8089" -> the setting that took it.
class PortClaims {
 public:
  // Port 0 takes no claim, so many settings may hold it at once. The protocol is part of the key,
  // so tcp/8089 and udp/8089 can stand side by side. With tcp already on 8089, claiming 8089 for
  // api fails with "api and tcp both use tcp/8089".
  Status claim(std::string_view name, int64_t port, std::string_view proto) {
    if (port < 0 || port > 65535) return Failf("{} port {} is out of range", name, port);
    if (port == 0) return Ok();
    std::string key = fmt::format("{}/{}", proto, port);
    auto it = taken_.find(key);
    // The lookup must come before emplace, which would leave the first holder in place and report
    // nothing here.
    if (it != taken_.end()) return Failf("{} and {} both use {}", name, it->second, key);
    taken_.emplace(std::move(key), std::string(name));
    return Ok();
  }
  // Looks without claiming. The pointer leads into the map and is null when nobody holds the port;
  // later claims do not move it.
  const std::string* holder(std::string_view proto, int64_t port) const {
    auto it = taken_.find(fmt::format("{}/{}", proto, port));
    return it == taken_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::string> taken_;
};

std::string_view trim(std::string_view s) {
  return utf8::TrimSpace(s);
}

// https, or plain http to this machine's loopback interface.
bool telegramAPIURLSafe(std::string_view url) {
  const std::string lower = ascii::Lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(url).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user name and password before the host. Without this, "localhost:x@other" would be cut
  // at its colon and pass as localhost, although the connection goes to other.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  // An IPv6 literal has colons of its own, so it ends at the bracket and not at the first colon:
  // "[::1]:8081" gives "[::1]", brackets kept. One without a closing bracket is refused.
  if (host.starts_with("[")) {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && IsLoopbackHost(host);
}

}  // namespace

const ConfigChecks& DefaultConfigChecks() {
  // The values fill ConfigChecks by position, so they must keep the order of its fields. The
  // object is built once, at the first call, and the returned reference stays valid afterwards.
  static const ConfigChecks checks{validSchedule, validWebConfig, validateInput, meshChannelKeys};
  return checks;
}

Status validateConfig(const Config& cfg) {
  return validateConfig(cfg, DefaultConfigChecks());
}

// Evaluates the expression once and returns from the enclosing function when it failed. The
// do-while makes it a single statement, so it can follow an if without braces, as for tcpAlt
// below.
#define KELB_TRY(expr)                       \
  do {                                       \
    if (auto _st = (expr); !_st) return _st; \
  } while (0)

Status validateConfig(const Config& cfg, const ConfigChecks& given) {
  const ConfigChecks& def = DefaultConfigChecks();
  // Calling an empty std::function throws, so each missing check is replaced on its own. Both
  // sides of the choice are const lvalues of one type, which lets the reference bind without a
  // copy.
  const auto& schedule = given.schedule ? given.schedule : def.schedule;
  const auto& web = given.web ? given.web : def.web;
  const auto& input = given.input ? given.input : def.input;
  const auto& meshKeys = given.meshKeys ? given.meshKeys : def.meshKeys;

  PortClaims claims;
  const Ports& p = cfg.ports;
  KELB_TRY(claims.claim("tcp", p.tcp, "tcp"));
  // An alternate port equal to the main one is accepted; a second claim of the same number would
  // be refused.
  if (p.tcpAlt != p.tcp) KELB_TRY(claims.claim("tcpAlt", p.tcpAlt, "tcp"));
  KELB_TRY(claims.claim("tls", p.tls, "tcp"));
  KELB_TRY(claims.claim("http", p.http, "tcp"));
  KELB_TRY(claims.claim("https", p.https, "tcp"));
  KELB_TRY(claims.claim("enroll", p.enroll, "tcp"));
  KELB_TRY(claims.claim("websocket", p.websocket, "tcp"));
  KELB_TRY(claims.claim("federation", p.federation, "tcp"));
  KELB_TRY(claims.claim("federationV2", p.federationV2, "tcp"));
  KELB_TRY(claims.claim("api", p.api, "tcp"));
  KELB_TRY(claims.claim("udp", p.udp, "udp"));

  // Wrap names the schedule at fault, since the parser's own error speaks of the field text alone.
  if (auto st = schedule(cfg.retention.schedule); !st) return Fail(st.error().Wrap("retention schedule"));
  if (auto st = schedule(cfg.retention.missionArchive.schedule); !st) {
    return Fail(st.error().Wrap("mission archive schedule"));
  }

  const FederationConfig& fed = cfg.federation;
  if (fed.enabled && fed.httpsPort > 0) {
    KELB_TRY(claims.claim("federation file transfer port", fed.httpsPort, "tcp"));
  }
  if (fed.enabled && fed.tokenAuth.enabled) {
    // A token port below 1 stands for 9002 and is claimed as such, so that another listener on
    // 9002 is still noticed.
    KELB_TRY(
        claims.claim("federation token port", fed.tokenAuth.port < 1 ? 9002 : fed.tokenAuth.port, "tcp"));
  }

  KELB_TRY(web(cfg.web));

  for (size_t i = 0; i < cfg.inputs.size(); ++i) {
    const InputConfig& in = cfg.inputs[i];
    KELB_TRY(input(in));
    // Comparing with the earlier inputs alone meets each pair once and never an input with itself.
    for (size_t j = 0; j < i; ++j) {
      if (cfg.inputs[j].name == in.name) return Failf("two inputs are named {}", in.name);
    }
    // Hides the outer p, the Ports, within this loop. An input without a protocol counts as tls
    // and so claims a TCP port.
    const std::string p = proto(in);
    // Multicast inputs take no claim, so several of them may use one port number.
    if (p == "mcast" || p == "multicast") continue;
    // QUIC listens on UDP.
    KELB_TRY(claims.claim("input " + in.name, in.port, (p == "udp" || p == "quic") ? "udp" : "tcp"));
  }

  // A data feed's port is its listener's (or, for a receiver, where it
  // connects): a number outside the range can never start.
  for (const DataFeedConfig& f : cfg.dataFeeds) {
    if (f.port < 0 || f.port > 65535) return Failf("data feed {} port {} is out of range", f.name, f.port);
  }

  const ACMEConfig& le = cfg.letsEncrypt;
  // Port 0 needs no claim, and the HTTP port was already claimed above, so claiming it again would
  // make a shared port look like a clash.
  if (le.enabled && le.challengePort != 0 && le.challengePort != p.http) {
    KELB_TRY(claims.claim("letsEncrypt.challengePort", le.challengePort, "tcp"));
  }
  if (cfg.voice.enabled) {
    // The same number serves the TLS control channel and the voice datagrams.
    KELB_TRY(claims.claim("voice.port", cfg.voice.port, "tcp"));
    KELB_TRY(claims.claim("voice.port", cfg.voice.port, "udp"));
  }

  const VideoServerConfig& v = cfg.videoServer;
  if (v.enabled) {
    KELB_TRY(claims.claim("videoServer.rtspPort", v.rtspPort, "tcp"));
    KELB_TRY(claims.claim("videoServer.rtspsPort", v.rtspsPort, "tcp"));
    KELB_TRY(claims.claim("videoServer.rtmpPort", v.rtmpPort, "tcp"));
    KELB_TRY(claims.claim("videoServer.rtpPort", v.rtpPort, "udp"));
    // RTCP takes the number after RTP: 8000 brings 8001 with it. The parity test runs before the
    // addition, so the highest RTP port is 65534 and its partner 65535 is still in range. Port 0
    // must stay out, or RTCP would claim port 1.
    if (v.rtpPort > 0) {
      if (v.rtpPort % 2 != 0) return Fail("the video RTP port must be even");
      KELB_TRY(claims.claim("videoServer.rtcpPort", v.rtpPort + 1, "udp"));
    }
  }

  if (cfg.networkThreads < 0 || cfg.networkThreads > kMaxNetworkThreads) {
    return Failf("networkThreads must be between 0 (one per CPU) and {}", kMaxNetworkThreads);
  }
  if (trim(cfg.name).empty()) return Fail("server name cannot be empty");
  if (trim(cfg.address).empty()) return Fail("server address cannot be empty");
  if (cfg.replay != "sa" && cfg.replay != "all" && cfg.replay != "none") {
    return Fail("replay must be all, sa or none");
  }

  const ADSBFeed& adsb = cfg.feeds.adsb;
  if (adsb.enabled) {
    // Written as the negation of the valid range on purpose to keep: a NaN makes each comparison
    // false and is refused here, while a test for values outside the range would let it through.
    // The radius test below has the same form.
    if (!(adsb.lat >= -90 && adsb.lat <= 90 && adsb.lon >= -180 && adsb.lon <= 180)) {
      return Fail("ADS-B center must be a valid latitude and longitude");
    }
    if (!(adsb.radiusNm >= 1 && adsb.radiusNm <= 250)) {
      return Fail("ADS-B radius must be between 1 and 250 nautical miles");
    }
    if (!adsb.url.starts_with("http://") && !adsb.url.starts_with("https://")) {
      return Fail("ADS-B URL must start with http:// or https://");
    }
  }

  if (!cfg.missionPolicy.createGroupsRegex.empty()) {
    RE2::Options o;
    // Keeps RE2 from writing a bad pattern to its own log; the caller gets the reason from
    // re.error() instead.
    o.set_log_errors(false);
    RE2 re(cfg.missionPolicy.createGroupsRegex, o);
    if (!re.ok()) return Failf("missionPolicy.createGroupsRegex: {}", re.error());
  }

  // The node socket is public: a short secret could be guessed.
  if (cfg.cluster.enabled && cfg.cluster.secret.size() < 32) {
    return Fail("the cluster secret must be at least 32 characters");
  }

  if (cfg.ldap.enabled) {
    if (!cfg.ldap.url.starts_with("ldap://") && !cfg.ldap.url.starts_with("ldaps://")) {
      return Fail("the LDAP server URL must start with ldap:// or ldaps://");
    }
    // Either one is enough; the check fails when both are empty.
    if (cfg.ldap.baseDn.empty() && cfg.ldap.userDn.empty())
      return Fail("LDAP needs a base DN or a user DN template");
    if (!cfg.ldap.groupNameRegex.empty()) {
      RE2::Options o;
      o.set_log_errors(false);
      RE2 re(cfg.ldap.groupNameRegex, o);
      if (!re.ok()) return Failf("the LDAP group pattern does not compile: {}", re.error());
    }
    KELB_TRY(ldapFilter("ldap.userFilter", cfg.ldap.userFilter));
    KELB_TRY(ldapFilter("ldap.groupFilter", cfg.ldap.groupFilter));
  }

  for (size_t i = 0; i < cfg.peers.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (cfg.peers[j].name == cfg.peers[i].name) return Failf("two links are named {}", cfg.peers[i].name);
    }
    if (cfg.peers[i].filePort < 0 || cfg.peers[i].filePort > 65535)
      return Failf("link {} file port {} is out of range", cfg.peers[i].name, cfg.peers[i].filePort);
  }
  for (const FederateConfig& f : cfg.federation.federates) {
    // The message falls back to the id when the federate has no name.
    if (f.filePort < 0 || f.filePort > 65535)
      return Failf("federate {} file port {} is out of range", f.name.empty() ? f.id : f.name, f.filePort);
  }

  const MeshtasticConfig& m = cfg.meshtastic;
  if (m.enabled) {
    if (m.brokerPort < 0 || m.brokerPort > 65535) return Fail("the Meshtastic broker port is out of range");
    if (m.brokerPort > 0) {
      // Comes after the last claim, so the table already holds the ports of all listeners claimed
      // above. The broker's port is looked up but not entered; a claim added further down would
      // not see it.
      if (const std::string* other = claims.holder("tcp", m.brokerPort)) {
        return Failf("the Meshtastic broker and {} both use tcp/{}", *other, m.brokerPort);
      }
    }
    // Port 0 means no built-in broker, which leaves the upstream as the one possible source.
    if (m.brokerPort == 0 && m.upstream.empty()) {
      return Fail("the Meshtastic bridge needs the built-in broker or an upstream broker");
    }
    if (!m.upstream.empty() && !m.upstream.starts_with("mqtt://") && !m.upstream.starts_with("mqtts://")) {
      return Fail("the upstream broker URL must start with mqtt:// or mqtts://");
    }
    KELB_TRY(meshKeys(m));
    // The bridge looks the channel up by its trimmed name; blank is the first.
    if (const std::string_view want = trim(m.downlinkChannel); !want.empty()) {
      bool found = false;
      // Both names are trimmed, so " Ops " finds the channel "Ops". A blank wish never gets here
      // and cannot match a channel by accident.
      for (const auto& ch : m.channels) found = found || trim(ch.name) == want;
      if (!found) return Fail("the Meshtastic downlink channel is not in the channel list");
    }
  }

  // The bot token travels in the URL's path: never in the clear to another
  // machine.
  if (const std::string& api = cfg.telegram.apiUrl; !api.empty() && !telegramAPIURLSafe(api)) {
    return Fail("the Telegram API URL must use https");
  }

  const AISFeed& ais = cfg.feeds.ais;
  if (ais.enabled) {
    if (trim(ais.username).empty()) return Fail("the AIS feed needs an AISHub user name");
    // The strict comparisons refuse an empty area and, together with the outer limits, bound all
    // four edges. An area across the 180th meridian, such as west 170 and east -170, is refused as
    // well.
    if (!(ais.south >= -90 && ais.north <= 90 && ais.south < ais.north && ais.west >= -180 &&
          ais.east <= 180 && ais.west < ais.east)) {
      return Fail("the AIS area must be south < north and west < east");
    }
  }
  return Ok();
}

#undef KELB_TRY

}  // namespace kelb::server
