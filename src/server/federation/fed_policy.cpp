/*
 * Builds the policy of one federation link out of the configuration, then applies it to group
 * names and group masks. fedPolicyFor layers the general federation settings, the link's own
 * groups, the CA entry and the federates entry, later ones overriding earlier ones. fedMasks turns
 * the resulting names into masks, inboundMask picks the local groups of a received event, and
 * outboundGroups picks the names a sent event carries. Fingerprints are compared only after
 * normFingerprint. The functions keep no state, but fedPolicyFor creates groups in the directory,
 * which the later mask lookups rely on.
 */
#include "server/federation/fed_policy.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "pki/cert.hpp"
#include "server/hub/message.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Linear search keeps the order of first appearance, which a set would lose.
void addUnique(std::vector<std::string>& list, const std::string& s) {
  if (!contains(list, s)) list.push_back(s);
}

}  // namespace

// An explicit entry wins over the default in both directions: with missionOn true, an entry of
// false still refuses that one mission.
bool FederationPolicy::missionAllowed(std::string_view mission) const {
  auto it = missions.find(std::string(mission));
  return it != missions.end() ? it->second : missionOn;
}

// Other characters pass through, so ids that are no fingerprint get a comparison form too: "AB:CD"
// gives "abcd" and "Alpha-1" gives "alpha1".
std::string normFingerprint(std::string_view fp) {
  std::string out;
  out.reserve(fp.size());
  for (char c : fp) {
    if (c == ':' || c == ' ' || c == '-') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  return out;
}

std::string certFingerprint(const pki::Certificate* cert) {
  // Empty means "no certificate" to findFederate, which then allows matching by name.
  if (!cert || !*cert) return {};
  return pki::HashHex(*cert);
}

std::string colonFingerprint(std::string_view fp) {
  std::string n = normFingerprint(fp);
  std::string out;
  for (std::size_t i = 0; i < n.size(); ++i) {
    // Normalising first makes the pairs independent of the input's own separators: "ab-CDe:f"
    // gives "AB:CD:EF".
    if (i > 0 && i % 2 == 0) out.push_back(':');
    char c = n[i];
    out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  }
  return out;
}

// Expects the output of normFingerprint; upper-case digits or separators make it false.
bool isFingerprint(std::string_view norm) {
  return norm.size() == 64 && std::all_of(norm.begin(), norm.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Full folding may change the length, so "Straße" equals "STRASSE"; a byte-wise comparison would
// miss that.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  icu::UnicodeString ua =
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub =
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

// Two passes: ids first, display names second, so an id match far down the list beats a display
// name match near its top. Within a pass the first entry in configuration order wins. The result
// points into f and lives no longer than that configuration.
const FederateConfig* findFederate(const FederationConfig& f, std::string_view fingerprint,
                                   std::string_view name, bool outbound) {
  const std::string fp = normFingerprint(fingerprint);
  // An inbound link with a certificate is named by that certificate's
  // subject: entries written for a fingerprint are not reached by name.
  const bool byNameToo = fp.empty() || outbound;
  // For an inbound link with a certificate, an entry whose id is another fingerprint is skipped
  // even if its name equals the link's; an entry with a plain id such as "alpha" can still be
  // reached by name.
  auto nameMayReach = [&](const FederateConfig& e) {
    return byNameToo || !isFingerprint(normFingerprint(e.id));
  };
  for (const FederateConfig& e : f.federates) {
    if (!fp.empty() && normFingerprint(e.id) == fp) return &e;
    if (!name.empty() && e.id == name && nameMayReach(e)) return &e;
  }
  if (name.empty()) return nullptr;
  for (const FederateConfig& e : f.federates) {
    if (!e.name.empty() && nameMayReach(e) && equalFoldUnicode(e.name, name)) return &e;
  }
  return nullptr;
}

const FederateCAConfig* findFederateCA(const FederationConfig& f, std::string_view caFingerprint) {
  const std::string fp = normFingerprint(caFingerprint);
  // Without this, an entry whose fingerprint is left empty would match a link with no known CA.
  if (fp.empty()) return nullptr;
  for (const FederateCAConfig& e : f.federateCAs) {
    if (normFingerprint(e.fingerprint) == fp) return &e;
  }
  return nullptr;
}

FederationPolicy fedPolicyFor(const Config& cfg, Directory& dir, std::string_view fingerprint,
                              std::string_view name, std::string_view caFingerprint,
                              const std::vector<std::string>& linkGroups, bool outbound) {
  const FederationConfig& f = cfg.federation;
  FederationPolicy p;
  p.link = linkGroups;
  p.id = normFingerprint(fingerprint);
  p.name = std::string(name);
  p.caFP = normFingerprint(caFingerprint);
  // Hop example: 3 here, 5 in the CA entry and 0 in the federates entry gives 5, since only
  // positive values override.
  p.in = p.out = f.groups;
  p.maxHops = f.maxHops;
  p.outbound = outbound;
  if (!linkGroups.empty()) p.in = p.out = linkGroups;
  // Groups replace the earlier list, they are not merged, and each direction is overridden on its
  // own; an empty list leaves that direction as it was.
  if (const FederateCAConfig* ca = findFederateCA(f, caFingerprint)) {
    if (!ca->inboundGroups.empty()) p.in = ca->inboundGroups;
    if (!ca->outboundGroups.empty()) p.out = ca->outboundGroups;
    if (ca->maxHops > 0) p.maxHops = ca->maxHops;
  }
  if (const FederateConfig* e = findFederate(f, fingerprint, name, outbound)) {
    if (!e->inboundGroups.empty()) p.in = e->inboundGroups;
    if (!e->outboundGroups.empty()) p.out = e->outboundGroups;
    p.groupMap.clear();
    for (const auto& [k, v] : e->groupMap)
      p.groupMap.emplace(k, std::vector<std::string>(v.begin(), v.end()));
    p.autoMap = e->automaticGroupMapping;
    p.fallback = e->fallbackWhenNoGroupMappings;
    p.noAlerts = e->noAlerts;
    p.noArchive = e->noArchive;
    p.missions = e->missions;
    p.disabled = e->disabled;
    if (e->maxHops > 0) p.maxHops = e->maxHops;
    if (e->useGroupHopLimiting) p.hopLimits = e->groupHopLimits;
    if (e->missionsDefault) p.missionOn = *e->missionsDefault;
    if (!e->name.empty()) p.name = e->name;
  }
  // Only the in and out lists are created. Local targets named in groupMap are not, which is why
  // inboundMask checks that they exist.
  for (const auto* list : {&p.in, &p.out}) {
    for (const std::string& g : *list) (void)dir.EnsureGroup(g, "Federation", false);
  }
  if (p.maxHops < 1) p.maxHops = 4;
  return p;
}

std::int64_t federateFilePort(const Config& cfg, const FederationPolicy& p) {
  if (p.outbound) {
    for (const PeerConfig& e : cfg.peers) {
      if (e.name == p.name && e.filePort > 0) return e.filePort;
    }
  }
  // A filePort of 0 or less counts as unset and falls through to the default.
  if (const FederateConfig* e = findFederate(cfg.federation, p.id, p.name, p.outbound); e && e->filePort > 0)
    return e->filePort;
  return 8444;
}

FedMasks fedMasks(const FederationPolicy& p, const Directory& dir) {
  FedMasks m{dir.Mask(p.in), dir.Mask(p.out), false};
  // The anonymous group steps in only when both masks are empty. With just one empty, that
  // direction stays closed.
  if (m.in.Empty() && m.out.Empty()) {
    m.in = m.out = dir.Mask({dir.AnonGroup()});
    m.anonymous = true;
  }
  return m;
}

std::optional<GroupMask> inboundMask(const FederationPolicy* p, const GroupMask& current,
                                     const std::vector<std::string>& remote, const Directory& dir) {
  if (!p || remote.empty()) return current;
  std::vector<std::string> local;
  // A federate may repeat a name or send thousands: each distinct name is
  // looked at once.
  std::vector<std::string_view> seen;
  for (const std::string& g : remote) {
    if (std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
    seen.push_back(g);
    // A mapped name uses its mapping alone; autoMap and the in list are consulted only for
    // unmapped names. With "Blue" mapped to "Ops" and "Gone", and no local "Gone", an event for
    // "Blue" enters "Ops".
    if (auto it = p->groupMap.find(g); it != p->groupMap.end()) {
      for (const std::string& l : it->second) {
        if (dir.Group(l)) addUnique(local, l);
      }
    } else if ((p->autoMap || contains(p->in, g)) && dir.Group(g)) {
      addUnique(local, g);
    }
  }
  if (!local.empty()) return dir.Mask(local);
  // Nothing matched: a link with explicit mappings refuses the event unless fallback or autoMap is
  // on; otherwise the event enters the link's current groups.
  if (!p->groupMap.empty() && !p->fallback && !p->autoMap) return std::nullopt;
  return current;
}

std::vector<std::string> fedGroups(const Message& m, const std::vector<std::string>& list,
                                   const Directory& dir) {
  if (m.Everyone) return list;
  std::vector<std::string> out;
  for (std::string& n : dir.Names(m.Groups)) {
    if (contains(list, n)) out.push_back(std::move(n));
  }
  return out;
}

std::pair<std::vector<std::string>, bool> outboundGroups(const FederationPolicy* p, const Message& m,
                                                         std::int64_t hops, const Directory& dir) {
  if (!p) return {{}, true};
  std::vector<std::string> names = fedGroups(m, p->out, dir);
  // Names that were empty before any hop limit still give true; only names removed by limits stop
  // the event.
  if (p->hopLimits.empty() || names.empty()) return {std::move(names), true};
  std::vector<std::string> kept;
  for (std::string& g : names) {
    auto it = p->hopLimits.find(g);
    // Limits below 1 mean no limit. With limits A=1 and B=3 and hops 2, A is dropped and B kept.
    if (it != p->hopLimits.end() && it->second >= 1 && it->second < hops) continue;
    kept.push_back(std::move(g));
  }
  // Read before kept is moved from in the return.
  const bool send = !kept.empty();
  return {std::move(kept), send};
}

}  // namespace kelb::server
