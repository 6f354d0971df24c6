/*
 * Finds and edits the federation parts of the configuration for the administration handlers. Each
 * update helper runs its search inside the configuration change it is given, edits the matching
 * entry or appends a new one, and returns the change's status. Federates are looked up in the
 * configuration first and then among the seen records, so a federate that has only connected so
 * far can get its first entry by being edited. The functions that apply request bodies treat
 * absent members as "keep the setting", and work on the object passed to them, leaving the saving
 * to the caller.
 */
#include "server/federation/fed_edits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/fed_seen.hpp"

namespace kelb::server {

namespace {

FederateConfig recordOf(std::string id, std::string name) {
  FederateConfig f;
  f.id = std::move(id);
  f.name = std::move(name);
  return f;
}

bool sameEntry(const FederateConfig& e, const FederateConfig& base) {
  if (e.id == base.id) return true;
  if (!base.id.empty() && normFingerprint(e.id) == normFingerprint(base.id)) return true;
  // An entry written without an id can only be recognised by its name, compared without regard to
  // case.
  return e.id.empty() && equalFoldUnicode(e.name, base.name);
}

}  // namespace

// A configured entry wins over a seen record and is returned with all its settings; a seen one
// yields just id and name, with the rest at defaults. The direct lookups by key come first, and
// the walk over all records is the last resort, needed when the caller gives a name.
std::optional<FederateConfig> federateRecord(const Config& cfg, const SeenFederates* seen,
                                             std::string_view ident) {
  if (const FederateConfig* e = findFederate(cfg.federation, ident, ident, true)) return *e;
  if (!seen) return std::nullopt;
  // Records are kept under the comparison form of the fingerprint.
  for (const std::string& key : {std::string(ident), normFingerprint(ident)}) {
    if (key.empty()) continue;
    if (auto s = seen->Get(key)) return recordOf(s->id, s->name);
  }
  const std::string fp = normFingerprint(ident);
  for (auto& [key, s] : seen->All()) {
    // Both tests insist on a value that is not empty, otherwise an ident without a fingerprint
    // form would match every record that has none either.
    if ((!fp.empty() && normFingerprint(s.id) == fp) || (!s.name.empty() && equalFoldUnicode(s.name, ident)))
      return recordOf(s.id, s.name);
  }
  return std::nullopt;
}

std::vector<FederateConfig> allFederates(const Config& cfg, const SeenFederates* seen) {
  std::vector<FederateConfig> out(cfg.federation.federates.begin(), cfg.federation.federates.end());
  if (seen) {
    std::unordered_set<std::string> known;
    known.reserve(out.size() * 2);
    // Ids and names share one set, so a seen federate is left out when either of them is
    // configured already. Seen records are not added to the set, so they are not compared with
    // each other.
    for (const FederateConfig& f : out) {
      known.insert(normFingerprint(f.id));
      known.insert(ascii::Lower(f.name));
    }
    for (auto& [key, s] : seen->All()) {
      if (known.contains(normFingerprint(s.id)) || known.contains(ascii::Lower(s.name))) continue;
      out.push_back(recordOf(std::move(s.id), std::move(s.name)));
    }
  }
  // The order is by bytes, which puts "Zulu" before "alpha". Being stable, the sort keeps a
  // configured federate ahead of a seen one of the same name.
  std::stable_sort(out.begin(), out.end(),
                   [](const FederateConfig& a, const FederateConfig& b) { return a.name < b.name; });
  return out;
}

Result<FederateConfig> updateFederate(const ConfigChange& change, const Config& cfg,
                                      const SeenFederates* seen, std::string_view ident,
                                      const FederateEdit& edit) {
  FederateConfig base;
  if (auto r = federateRecord(cfg, seen, ident)) {
    base = std::move(*r);
  } else {
    // An ident that is known nowhere is taken as both id and name, so a federate can be configured
    // before it first connects.
    base = recordOf(std::string(ident), std::string(ident));
  }
  FederateConfig result;
  auto [next, st] = change([&](Config& c) -> Status {
    auto& list = c.federation.federates;
    // The entry is searched again in the configuration being changed, because `base` comes from a
    // snapshot that may be older. An entry found here is edited with its current values; `base` is
    // used only to recognise it.
    for (FederateConfig& e : list) {
      if (!sameEntry(e, base)) continue;
      if (auto s = edit(e); !s) return s;
      result = e;
      return Ok();
    }
    FederateConfig e = base;
    // A seen link without a certificate is recorded as "link:" + its name,
    // while links are matched to entries by that name: the entry takes the
    // name as its id, or it would never apply.
    if (e.id.starts_with("link:")) e.id = e.id.substr(5);
    // The edit runs before the entry is appended, so a refused edit adds nothing to the list.
    if (auto s = edit(e); !s) return s;
    result = e;
    list.push_back(std::move(e));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return result;
}

Status updateFederateCA(const ConfigChange& change, std::string_view caId, const FederateCAEdit& edit) {
  // Comparing and storing the same form of the fingerprint keeps different spellings of one CA
  // from growing into separate policies.
  const std::string fp = normFingerprint(caId);
  if (fp.empty()) return Fail("caId is required");
  auto [next, st] = change([&](Config& c) -> Status {
    auto& list = c.federation.federateCAs;
    for (FederateCAConfig& e : list) {
      if (normFingerprint(e.fingerprint) != fp) continue;
      edit(e);
      return Ok();
    }
    // A CA without a policy gets one, with defaults for whatever the edit does not set; this holds
    // for any edit, a removal of groups included.
    FederateCAConfig e;
    e.fingerprint = fp;
    edit(e);
    list.push_back(std::move(e));
    return Ok();
  });
  return st;
}

Directions directionOf(std::string_view word) {
  const std::string w = ascii::Lower(word);
  if (w == "in" || w == "inbound") return {true, false};
  if (w == "out" || w == "outbound") return {false, true};
  // Every other word means both directions, the empty one of a request without a direction
  // included. "Inbound" gives {true, false}.
  return {true, true};
}

Strings withValue(const Strings& list, const std::string& name) {
  // Adding is idempotent: a name that is in the list already leaves it as it was. The comparison
  // is exact, so "Red" and "red" are two groups.
  if (std::find(list.begin(), list.end(), name) != list.end()) return list;
  Strings out = list;
  out.push_back(name);
  return out;
}

Strings removeValue(const Strings& list, std::string_view name) {
  Strings out;
  for (const std::string& s : list) {
    // Drops every copy of the name, and a name that is not in the list changes nothing.
    if (s != name) out.push_back(s);
  }
  return out;
}

void addGroup(Strings& in, Strings& out, const std::string& group, Directions d) {
  if (d.in) in = withValue(in, group);
  if (d.out) out = withValue(out, group);
}

void removeGroup(Strings& in, Strings& out, std::string_view group, Directions d) {
  if (d.in) in = removeValue(in, group);
  if (d.out) out = removeValue(out, group);
}

// ---- outgoing connections

int fedProtocolVersion(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return 0;
  const std::string scheme = ascii::Lower(url.substr(0, sep));
  if (scheme == "fed" || scheme == "federation") return 1;
  if (scheme == "fed2" || scheme == "fedv2" || scheme == "federation2") return 2;
  return 0;
}

std::optional<std::pair<std::string, std::int64_t>> urlHostPort(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  std::pair<std::string, std::int64_t> out{u->host_address(), 0};
  if (u->has_port()) {
    std::string_view p = u->port();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec == std::errc() && end == p.data() + p.size() && n > 0 && n <= 65535) out.second = n;
  }
  return out;
}

namespace {

// A host name or an IP literal, alone: nothing that a URL would read as
// user information, a path, a query or another host.
bool plainHost(std::string_view a) {
  if (a.empty() || a.size() > 253) return false;
  std::string s(a);
  unsigned char buf[16];
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1 || ::inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (a.front() == '.' || a.front() == '-') return false;
  // The set has no ':', '/', '@' or '?', so a name with a port attached, such as "host:8080", is
  // refused.
  return std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

Status applyOutgoing(const OutgoingBody& b, PeerConfig& p) {
  if (std::string n = b.linkName(); !n.empty()) p.name = n;
  // The version must be read before p.url is rewritten below; it is 0 for a new entry.
  const int current = fedProtocolVersion(p.url);
  std::string address = b.address;
  // An IPv6 literal may come in its URL form.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  std::int64_t port = b.port;
  if (port < 0 || port > 65535) return Fail("port must be between 1 and 65535");
  // Whatever the request leaves out is taken from the present URL, so sending only a new port
  // keeps the host. A new entry has no URL to fall back on and must bring its address.
  if (auto hp = urlHostPort(p.url)) {
    if (address.empty()) address = hp->first;
    if (port == 0) port = hp->second;
  }
  if (address.empty()) return Fail("address is required");
  if (!plainHost(address)) return Fail("address must be a host name or an IP address");
  // A version that is given counts as 2 unless it is 1. Without one the entry keeps its own, and a
  // new entry, at 0, falls to the second choice in the lines below: scheme "fed2" and port 9001.
  const int version = b.protocolVersion != 0 ? (b.protocolVersion == 1 ? 1 : 2) : current;
  const std::string_view scheme = version == 1 ? "fed" : "fed2";
  if (port == 0) port = version == 1 ? 9000 : 9001;
  p.url = address.find(':') != std::string::npos ? fmt::format("{}://[{}]:{}", scheme, address, port)
                                                 : fmt::format("{}://{}:{}", scheme, address, port);
  if (b.enabled) p.enabled = *b.enabled;
  // The order settles conflicts: the token is cleared first, so a connectionToken in the same
  // request still takes effect. useToken true keeps a stored token and turns to "auto" only when
  // there is none; a request that mentions no token member leaves the token alone.
  if (b.useToken && !*b.useToken) p.token.clear();
  if (!b.connectionToken.empty()) {
    p.token = b.connectionToken;
  } else if (ascii::Lower(b.tokenType) == "auto" || (b.useToken && *b.useToken && p.token.empty())) {
    p.token = "auto";
  }
  if (p.direction.empty()) p.direction = "both";
  return Ok();
}

// ---- the federation section

Status applyFedConfig(const FedConfigBody& b, Config& c) {
  FederationConfig& f = c.federation;
  if (b.enabled) f.enabled = *b.enabled;
  // A port counts as switched off when it is 0, and the flag wins over the number: port 9000 sent
  // with serverPortEnabled false stores 0. The second version's port follows the same rule.
  if (b.serverPortv1 && !(b.serverPortEnabled && !*b.serverPortEnabled)) c.ports.federation = *b.serverPortv1;
  if (b.serverPortEnabled && !*b.serverPortEnabled) c.ports.federation = 0;
  if (b.serverPortv2 && !(b.serverPortEnabledv2 && !*b.serverPortEnabledv2))
    c.ports.federationV2 = *b.serverPortv2;
  if (b.serverPortEnabledv2 && !*b.serverPortEnabledv2) c.ports.federationV2 = 0;
  // The request says what is allowed while the configuration stores what is disabled, hence the
  // negation here and in configJSON.
  if (b.allowMissionFederation) f.disableMissionFederation = !*b.allowMissionFederation;
  if (b.allowDataFeedFederation) f.disableDataFeedFederation = !*b.allowDataFeedFederation;
  if (b.allowFederatedDelete) f.allowFederatedDelete = *b.allowFederatedDelete;
  if (b.enableMissionFederationDisruptionTolerance)
    f.disruptionTolerance.enabled = *b.enableMissionFederationDisruptionTolerance;
  if (b.missionFederationDisruptionToleranceRecencySeconds)
    f.disruptionTolerance.recencySeconds = *b.missionFederationDisruptionToleranceRecencySeconds;
  if (b.missionInterval) {
    // The list replaces all stored intervals, so a mission missing from it loses its own. If a
    // name is repeated, the last interval counts.
    std::map<std::string, std::int64_t> m;
    for (const auto& [name, interval] : *b.missionInterval) m[name] = interval;
    f.disruptionTolerance.missions = std::move(m);
  }
  if (b.enableDataPackageAndMissionFileFilter)
    f.fileFilter.enabled = *b.enableDataPackageAndMissionFileFilter;
  if (b.fileExtension) f.fileFilter.extensions = *b.fileExtension;
  // A limit of 0 or less is passed over and the present one stays.
  if (b.maxHops && *b.maxHops > 0) f.maxHops = *b.maxHops;
  if (b.caDownloadEnabled) f.caDownload = *b.caDownloadEnabled;
  if (b.tokenAuth) {
    // The switch and the port are independent; either may be sent alone.
    if (b.tokenAuth->first) f.tokenAuth.enabled = *b.tokenAuth->first;
    if (b.tokenAuth->second) f.tokenAuth.port = *b.tokenAuth->second;
  }
  // Checked last, on the whole configuration, because a setting may only be wrong in combination
  // with others. The result becomes the status of the change, which configPut answers with 400.
  return validateConfig(c);
}

bool fedRestartRequired(const Config& before, const Config& after) {
  // Only the federation switch, the ports and the token settings count here; a change of hop
  // limits, filters or mission settings reports no restart.
  return before.federation.enabled != after.federation.enabled || !(before.ports == after.ports) ||
         !(before.federation.tokenAuth == after.federation.tokenAuth);
}

}  // namespace kelb::server
