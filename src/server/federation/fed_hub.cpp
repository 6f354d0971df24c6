/*
 * Decides whether a message that came in over one server link may go out to another, and whether a
 * link may connect or sign in with a token. HubPolicy::Set swaps a configuration in;
 * HubPolicy::Allows reads it, resolves the message's group names and asks hubAllows. That tries
 * the node graph first and the from/to name rules second, and one match is enough. The graph and
 * the refusal of unlisted links both find a link's nodes through nodesFor, so they agree on who
 * belongs where.
 */
#include "server/federation/fed_hub.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/filter/checks.hpp"
#include "server/hub/client.hpp"
#include "server/hub/message.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A character class starting after "[" at p; the index after "]", or npos
// when the class never closes.
std::size_t classEnd(std::string_view p, std::size_t i) {
  if (i < p.size() && p[i] == '^') ++i;
  // A "]" right after "[" or "[^" is a literal member, so it is stepped over before the search.
  // For "[]a]" the scan starts at index 1, skips that "]", passes "a" and returns 4.
  if (i < p.size() && p[i] == ']') ++i;
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == ']') return i + 1;
  }
  return std::string_view::npos;
}

// cls is the text between the brackets. A leading "^" inverts the result: "^a-c" against "b" ends
// with hit and neg both true, so there is no match.
bool classMatches(std::string_view cls, char c) {
  bool neg = false;
  std::size_t i = 0;
  if (!cls.empty() && cls[0] == '^') {
    neg = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < cls.size()) {
    char lo = cls[i];
    if (lo == ']' && !first) break;
    first = false;
    if (lo == '\\' && i + 1 < cls.size()) lo = cls[++i];
    ++i;
    char hi = lo;
    // A "-" makes a range only with a character after it. In "a-c" lo is "a", hi becomes "c" and i
    // moves to 3; in "a-" the "-" is read in the next round as a literal.
    if (i + 1 < cls.size() && cls[i] == '-' && cls[i + 1] != ']') {
      hi = cls[i + 1];
      if (hi == '\\' && i + 2 < cls.size()) {
        hi = cls[i + 2];
        ++i;
      }
      i += 2;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  return hit != neg;
}

// globFrom relies on this check: it uses the result of classEnd without testing for npos. A lone
// "\" at the end or an unclosed "[" makes the pattern invalid.
bool validGlob(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      std::size_t e = classEnd(p, i + 1);
      if (e == std::string_view::npos) return false;
      i = e - 1;
    }
  }
  return true;
}

// Backtracking over the last "*" only: linear in practice for link names.
bool globFrom(std::string_view p, std::string_view t) {
  // starP is the pattern position after the last "*", starT the end of the text that star has
  // taken. With "a*c" on "abcc" the star takes nothing, then "b"; "c" matches but another "c" is
  // left over, so the star grows to "bc" and the last "c" completes the match.
  std::size_t pi = 0, ti = 0, starP = std::string_view::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = ++pi;
      starT = ti;
      continue;
    }
    bool ok = false;
    std::size_t next = pi + 1;
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '?') {
        ok = t[ti] != '/';
      } else if (c == '[') {
        std::size_t e = classEnd(p, pi + 1);
        // The length e - pi - 2 leaves out both brackets: for "[abc]" at pi 0, e is 5 and the
        // class text is the 3 characters from index 1.
        ok = t[ti] != '/' && classMatches(p.substr(pi + 1, e - pi - 2), t[ti]);
        next = e;
      } else if (c == '\\' && pi + 1 < p.size()) {
        ok = p[pi + 1] == t[ti];
        next = pi + 2;
      } else {
        ok = c == t[ti];
      }
    }
    if (ok) {
      pi = next;
      ++ti;
      continue;
    }
    // "*" runs over anything but "/".
    if (starP != std::string_view::npos && t[starT] != '/') {
      pi = starP;
      ti = ++starT;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool isLink(const Client& c) {
  return c.IsFederation() || c.IsPeer();
}

// "allowed" needs one of the message's groups in its list, "disallowed" needs none in its own.
// With "both", a message in groups A and B is refused when A is allowed and B disallowed. A
// message without groups fails "allowed" and passes "disallowed".
bool edgePasses(const FederationHubConfig& h, const HubEdge& e, const std::vector<std::string>& groups) {
  std::string f = LowerASCII(trim(e.filter));
  auto collect = [&](const Strings& names, const Strings& sets) {
    std::vector<std::string> out(names.begin(), names.end());
    for (const std::string& s : sets) {
      if (auto it = h.groupSets.find(s); it != h.groupSets.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  };
  auto anyIn = [&](const std::vector<std::string>& list) {
    return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) { return has(list, g); });
  };
  const bool wantAllowed = f == "allowed" || f == "both" || f == "allowedanddisallowed";
  const bool wantDisallowed = f == "disallowed" || f == "both" || f == "allowedanddisallowed";
  if (wantAllowed && !anyIn(collect(e.allowedGroups, e.allowedGroupSets))) return false;
  if (wantDisallowed && anyIn(collect(e.disallowedGroups, e.disallowedGroupSets))) return false;
  return true;
}

bool graphAllows(const FederationHubConfig& h, const Message& m, const std::vector<std::string>& groups,
                 const Client& src, const Client& dst) {
  std::vector<std::string> s = nodesFor(h, src.fedPol().get(), src.Name);
  if (s.empty()) return false;
  std::vector<std::string> t = nodesFor(h, dst.fedPol().get(), dst.Name);
  if (t.empty()) return false;
  // Two links in one interconnected node reach each other without an edge. Sharing a node that is
  // not interconnected settles nothing yet: an edge from that node to itself can still let the
  // message through.
  for (const std::string& id : s) {
    if (!has(t, id)) continue;
    for (const HubNode& n : h.nodes) {
      if (n.id == id && n.interconnected) return true;
    }
  }
  // Edges are one-way, so traffic back needs an edge of its own. An edge without types applies to
  // whatever type the message has.
  for (const HubEdge& e : h.edges) {
    if (!has(s, e.from) || !has(t, e.to)) continue;
    if (!e.types.empty() && !typeMatches(m.Event.Type, e.types)) continue;
    if (edgePasses(h, e, groups)) return true;
  }
  return false;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  return validGlob(pattern) && globFrom(pattern, text);
}

bool linkNameMatches(std::string_view pattern, std::string_view name) {
  const std::string p = LowerASCII(trim(pattern));
  const std::string n = LowerASCII(name);
  // An empty pattern matches whatever the name is, so a caller for whom empty means "not set" must
  // test for it first, as hubNodeMatches does.
  if (p.empty() || p == "*") return true;
  if (globMatch(p, n)) return true;
  std::string_view base = n;
  if (auto i = base.find(" ("); i != std::string_view::npos) base = base.substr(0, i);
  // The plain comparison covers names that hold glob characters: "node[1" is malformed as a glob,
  // yet equals a link of that name.
  if (globMatch(p, base) || p == base) return true;
  // Without its prefix the name is compared by equality, not as a glob: "alpha" matches
  // "link-alpha", "alph*" does not.
  std::string_view bare = n;
  if (bare.starts_with("link-")) bare.remove_prefix(5);
  return bare == p;
}

bool hubNodeMatches(const FederationPolicy* link, std::string_view name, const HubNode& node) {
  if (node.type == "ca") {
    return link && !link->caFP.empty() && normFingerprint(node.caFingerprint) == link->caFP;
  }
  if (node.type == "token") return link && !link->tokenGroup.empty() && link->tokenGroup == node.id;
  if (node.type != "federate" && node.type != "outgoing") return false;
  if (node.federate.empty()) return false;
  // federate may hold a certificate fingerprint or a name pattern, so the link's id, its policy
  // name and the name passed in are tried in turn. A link without an id must not match a value
  // that normalises to nothing.
  if (link && !link->id.empty() && link->id == normFingerprint(node.federate)) return true;
  if (link && !link->name.empty() && linkNameMatches(node.federate, link->name)) return true;
  return linkNameMatches(node.federate, name);
}

std::vector<std::string> nodesFor(const FederationHubConfig& h, const FederationPolicy* link,
                                  std::string_view name) {
  std::vector<std::string> out;
  for (const HubNode& n : h.nodes) {
    if (hubNodeMatches(link, name, n)) out.push_back(n.id);
  }
  return out;
}

bool hubAllows(const FederationHubConfig& h, const Message& m, const std::vector<std::string>& groups,
               const Client& source, const Client& receiver) {
  if (!h.enabled || !isLink(source)) return true;
  // brokerOnly keeps link traffic from receivers that are not links. From here on both ends are
  // links, and the answer is no unless the graph or a rule says yes.
  if (!isLink(receiver)) return !h.brokerOnly;
  if (!h.nodes.empty() && graphAllows(h, m, groups, source, receiver)) return true;
  for (const HubRule& r : h.rules) {
    if (linkNameMatches(r.from, source.Name) && linkNameMatches(r.to, receiver.Name) &&
        (r.types.empty() || typeMatches(m.Event.Type, r.types)))
      return true;
  }
  return false;
}

bool hubRefuses(const FederationHubConfig& h, const FederationPolicy* link, std::string_view name) {
  // denyUnlisted has no effect while the node list is empty; otherwise it would shut out every
  // link.
  if (!h.enabled || h.nodes.empty() || !h.denyUnlisted) return false;
  return nodesFor(h, link, name).empty();
}

std::optional<HubNode> hubCANode(const FederationHubConfig& h, std::string_view caFingerprint) {
  const std::string want = normFingerprint(caFingerprint);
  if (!h.enabled || want.empty()) return std::nullopt;
  for (const HubNode& n : h.nodes) {
    if (n.type == "ca" && n.allowTokenAuth && normFingerprint(n.caFingerprint) == want) return n;
  }
  return std::nullopt;
}

bool hubTokenAllowed(const FederationHubConfig& h, std::string_view group, std::string_view tokenID,
                     std::string_view caFingerprint, int64_t now) {
  if (!h.enabled) return false;
  // A token without a group is judged by its CA alone; its id and the time play no part.
  if (group.empty()) return hubCANode(h, caFingerprint).has_value();
  for (const HubNode& n : h.nodes) {
    if (n.id != group) continue;
    if (n.type != "token") return false;
    return std::any_of(n.tokens.begin(), n.tokens.end(), [&](const HubToken& t) {
      // An expires of 0 means no expiry. Otherwise the token ends at that second: with expires
      // 1000 it holds at 999 and no longer at 1000.
      return t.id == tokenID && (t.expires == 0 || t.expires > now);
    });
  }
  return false;
}

void HubPolicy::Set(const FederationHubConfig& h) {
  // The configuration is stored before the flag. The release below pairs with the acquire in
  // Allows, so a thread that sees the flag set also finds a policy to read.
  h_.store(std::make_shared<const FederationHubConfig>(h));
  on_.store(h.enabled, std::memory_order_release);
}

bool HubPolicy::Allows(const Message& m, const Client& receiver) const {
  if (!on_.load(std::memory_order_acquire) || !m.Source) return true;
  // This pointer keeps the policy alive through the decision, even if Set swaps in another
  // meanwhile.
  auto h = h_.load();
  if (!h) return true;
  const std::vector<std::string>& groups =
      m.HubGroups([&] { return m.Everyone ? std::vector<std::string>{"__ANON__"} : dir_.Names(m.Groups); });
  return hubAllows(*h, m, groups, *m.Source, receiver);
}

// Ids are settled in h as the loop goes, so a failure can leave earlier nodes already changed.
// hubPolicyReplace passes a copy of its own.
Status validateHubPolicy(FederationHubConfig& h) {
  std::vector<std::string> seen;
  for (HubNode& n : h.nodes) {
    n.id = std::string(trim(n.id));
    if (n.id.empty()) n.id = NewSecret(8);
    const std::string& label = n.name.empty() ? n.id : n.name;
    if (has(seen, n.id)) return Failf("federation hub node id {} is used twice", quoteText(n.id));
    seen.push_back(n.id);
    if (n.type == "ca") {
      if (normFingerprint(n.caFingerprint).empty())
        return Failf("federation hub CA node {} needs a CA fingerprint", label);
    } else if (n.type == "federate" || n.type == "outgoing") {
      if (trim(n.federate).empty())
        return Failf("federation hub node {} needs a federate name or certificate fingerprint", label);
    } else if (n.type != "token") {
      return Failf("federation hub node {} has unknown type {}; use ca, token, outgoing or federate", label,
                   quoteText(n.type));
    }
  }
  // Keep these spellings in step with edgePasses, where an unknown value sets neither flag and so
  // filters nothing.
  static constexpr std::string_view kFilters[] = {
      "", "all", "allowall", "allowed", "disallowed", "both", "allowedanddisallowed"};
  // Edges wait until the node loop is done, because they may name a node anywhere in the list.
  // Their ends are not trimmed, so they must spell the final id exactly.
  for (const HubEdge& e : h.edges) {
    if (!has(seen, e.from) || !has(seen, e.to))
      return Failf("federation hub rule {} -> {} refers to a node that does not exist", e.from, e.to);
    std::string f = LowerASCII(trim(e.filter));
    if (std::find(std::begin(kFilters), std::end(kFilters), f) == std::end(kFilters))
      return Failf("federation hub rule {} -> {} has unknown filter {}; use all, allowed, disallowed or both",
                   e.from, e.to, quoteText(e.filter));
    for (const auto* sets : {&e.allowedGroupSets, &e.disallowedGroupSets}) {
      // edgePasses skips a set name it cannot find, which would quietly empty a disallowed list;
      // the name is therefore checked here.
      for (const std::string& s : *sets) {
        if (!h.groupSets.contains(s))
          return Failf("federation hub rule {} -> {} uses unknown group set {}", e.from, e.to, quoteText(s));
      }
    }
  }
  return Ok();
}

}  // namespace kelb::server
