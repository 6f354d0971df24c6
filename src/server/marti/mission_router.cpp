/*
 * Takes each request below the missions prefix, splits its path into segments and picks one
 * handler from the MissionHandlers it was given. missionRouterRoutes registers one entry point for
 * the whole path tree; missionAdmit runs on the header before a body is read, then missionRouter
 * builds a Dispatch for that single request. Dispatch::route settles the fixed paths and the
 * mission's name or GUID, and subResource chooses by what follows. Path values reach the handlers
 * through r.params, so they must be set before the handler is called. The table kGroups does not
 * route: it feeds the documented patterns and the access levels that missionAdmit enforces.
 */
#include "server/marti/mission_router.hpp"

#include <cctype>

#include "server/frame/reply.hpp"
#include "server/http/routes.hpp"

namespace kelb::server {

namespace {

// The mission store builds item keys from the name, a NUL and the item
// UID: a NUL in a name could make the keys of two missions meet, and a
// line break in a name or key ends up in logs and CoT attributes.
bool controlFree(std::string_view s) {
  // The length 3 is needed: built from the literal alone, the view would end at the leading NUL,
  // the set would be empty and every string would pass.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The state of one request, all references or views: it must not outlive the missionRouter call
// that creates it.
struct Dispatch {
  const MissionRouterDeps& d;
  Request& r;
  Response& w;
  std::string_view method;

  // The callback takes the response first, unlike a Handler. Without a callback the response is
  // left as it is.
  void unknown() const {
    if (d.unknown) d.unknown(w, r);
  }
  // An empty handler answers like an unknown path, so an area that leaves out a handler needs no
  // change in the dispatch below.
  void call(const Handler& h) const {
    if (h) return h(r, w);
    unknown();
  }
  // Appends and never replaces: a name set twice stands in r.params twice, in order, which the
  // "layers" branch relies on.
  void set(std::string_view name, std::string value) const { r.params.emplace_back(name, std::move(value)); }
  bool is(std::string_view m) const { return method == m; }
  bool isAny(std::string_view a, std::string_view b) const { return method == a || method == b; }

  // R: the segments after the mission.
  void subResource(const std::vector<std::string>& seg, size_t from) const {
    const MissionHandlers& h = d.handlers;
    // Needs from <= seg.size(), or the unsigned subtraction wraps; route passes 1 after a name and
    // 2 only once a GUID segment exists. For guid/G/contents/missionpackage, from is 2 and k is 2,
    // with R(0) "contents" and R(1) "missionpackage". R(i) is valid only for i < k, so each branch
    // tests k before it reads further.
    const size_t k = seg.size() - from;
    auto R = [&](size_t i) -> const std::string& { return seg[from + i]; };
    if (k == 0) {
      if (is("GET")) return call(h.missionGet);
      if (is("DELETE")) return call(h.missionDelete);
      // A mission is created by name only: below "guid" the path value set by route is there, so a
      // PUT or POST falls through to unknown.
      if (isAny("PUT", "POST") && r.pathValue("guid").empty()) return call(h.missionCreate);
      return unknown();
    }
    const std::string& r0 = R(0);
    // An empty first segment (M//contents) names no sub-resource; the
    // whole-mission handlers are only for the mission itself.
    if (r0.empty()) return unknown();
    if (r0 == "cot") return call(h.missionCoT);
    if (r0 == "kml") return call(h.missionKML);
    if (r0 == "log") return call(h.missionLogs);
    // Any method but PUT reads the role.
    if (r0 == "role") return call(is("PUT") ? h.missionSetRole : h.missionMyRole);
    if (r0 == "send") return isAny("POST", "PUT") ? call(h.missionSend) : unknown();
    if (r0 == "copy") return isAny("PUT", "POST") ? call(h.missionCopy) : unknown();
    if (r0 == "feed" || r0 == "feeds") {
      if (k == 1 && isAny("POST", "PUT")) return call(h.missionFeedAdd);
      if (k == 2 && is("DELETE")) {
        set("uid", R(1));
        return call(h.missionFeedDelete);
      }
      if (k == 1 && is("GET")) return call(h.missionFeedList);
      return unknown();
    }
    if (r0 == "token") return call(h.missionAccessToken);
    if (r0 == "invite") {
      // With three segments the type and the invitee come from the path. Every other length needs
      // a POST and reaches missionInvite without these two values.
      if (k == 3) {
        set("type", R(1));
        set("invitee", R(2));
        return call(is("DELETE") ? h.missionUninvite : h.missionInvite);
      }
      return is("POST") ? call(h.missionInvite) : unknown();
    }
    if (r0 == "layers") {
      // All further segments go under the one name "rest", in path order: layers/U/name gives
      // "rest" = U, then "rest" = name.
      for (size_t i = 1; i < k; ++i) set("rest", R(i));
      return call(h.missionLayers);
    }
    if (r0 == "parent") {
      // The parent may be given by GUID, but missionSetParent gets it under the same key "parent"
      // as a name. If the lookup is not set or finds nothing, the GUID text itself is passed on.
      if (k == 3 && R(1) == "guid" && is("PUT")) {
        std::string parent = R(2);
        if (d.guidName) {
          if (auto n = d.guidName(parent)) parent = std::move(*n);
        }
        set("parent", std::move(parent));
        return call(h.missionSetParent);
      }
      // Only PUT sets and only DELETE clears: a read of the path of a parent
      // must never change the mission.
      if (k == 2 && isAny("PUT", "DELETE")) {
        set("parent", R(1));
        return call(h.missionSetParent);
      }
      // A DELETE of the bare "parent" path reaches missionSetParent with no "parent" value. Other
      // methods that get this far only read, so GET A/parent/B answers like GET A/parent.
      return call(is("DELETE") ? h.missionSetParent : h.missionParent);
    }
    if (r0 == "archive") return call(h.missionArchive);
    if (r0 == "changes") return call(h.missionChanges);
    if (r0 == "children") return call(h.missionChildren);
    if (r0 == "contacts") return call(h.missionContacts);
    if (r0 == "contents") {
      if (isAny("PUT", "POST")) {
        // Only the exact path contents/missionpackage means a package; any other tail is handled
        // as a plain addition.
        return call(k == 2 && R(1) == "missionpackage" ? h.missionContentsPackage : h.missionContentsAdd);
      }
      if (is("DELETE")) return call(h.missionContentsRemove);
      if (is("GET")) return call(h.missionContentsList);
      return unknown();
    }
    if (r0 == "keywords") {
      if (k == 2) set("keyword", R(1));
      return call(h.missionKeywords);
    }
    if (r0 == "password") return call(h.missionPassword);
    if (r0 == "maplayers") {
      if (k == 1 && isAny("POST", "PUT")) return call(h.missionMapLayerSave);
      if (k == 2 && is("DELETE")) {
        set("uid", R(1));
        return call(h.missionMapLayerDelete);
      }
      if (k == 1 && is("GET")) return call(h.missionMapLayerList);
      return unknown();
    }
    if (r0 == "expiration") return call(h.missionExpiration);
    if (r0 == "properties") {
      if (k > 2) return unknown();
      // The key is set only when the path has one, so the handler tells the whole property set
      // from a single property by its presence.
      if (k == 2) set("key", R(1));
      return call(h.missionProperties);
    }
    if (r0 == "invitations") return call(h.missionInvitations);
    if (r0 == "externaldata") {
      // Three segments are accepted only as externaldata/{id}/change with POST; any other
      // three-segment path skips the next test too and ends at unknown.
      if (k == 3 && R(2) == "change" && is("POST")) {
        set("id", R(1));
        return call(h.missionExternalDataChanged);
      }
      if (k == 1 || k == 2) {
        if (k == 2) set("id", R(1));
        return call(h.missionExternalData);
      }
      return unknown();
    }
    if (r0 == "subscription") {
      if (is("POST")) {
        // The route's body limit has refused anything longer than the 4 MiB
        // this test reads, so the handler sees the whole body.
        std::string_view body = r.body();
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
        // A body whose first non-blank character is "[" is a JSON array and sets roles; an object
        // or an empty body subscribes. Only the local view was trimmed, so the handler still reads
        // the body unchanged.
        return call(body.starts_with('[') ? h.missionSetSubscriptionRoles : h.missionSubscribe);
      }
      if (is("PUT")) return call(h.missionSubscribe);
      if (is("GET")) return call(h.missionSubscription);
      if (is("DELETE")) return call(h.missionUnsubscribe);
      return unknown();
    }
    if (r0 == "subscriptions") {
      return call(k == 2 && R(1) == "roles" ? h.missionRoles : h.missionSubscriptions);
    }
    // One handler serves both item kinds; "kind" carries the path word, "uid" or "content", to
    // tell them apart.
    if ((r0 == "uid" || r0 == "content") && k == 3 && R(2) == "keywords" && isAny("PUT", "DELETE")) {
      set("kind", r0);
      set("item", R(1));
      return call(h.missionItemKeywords);
    }
    unknown();
  }

  void route() const {
    const MissionHandlers& h = d.handlers;
    const std::vector<std::string> seg = pathSegments(r, kMissionsPrefix);
    // Every segment is checked before any is matched or stored, so no handler gets a path value
    // with a NUL, CR or LF.
    for (size_t i = 0; i < seg.size(); ++i) {
      if (controlFree(seg[i])) continue;
      // Selects the message only: the name is segment 0, or segment 1 after "guid". A line break
      // in B of A/keywords/B therefore gets the second text.
      const bool name = i == 0 || (i == 1 && seg[0] == "guid");
      return apiError(w, 400,
                      name ? "invalid mission name" : "a mission path may not hold control characters");
    }
    const size_t n = seg.size();
    if (n == 0) {
      if (is("GET")) return call(h.missionList);
      if (is("DELETE")) return call(h.missionDeleteByQuery);
      return unknown();
    }
    const std::string& s0 = seg[0];
    // The fixed words are tested before a segment is taken as a mission name. Only GET is claimed
    // here: a PUT to "invitations" goes on and addresses a mission of that name.
    if (n == 1 && s0 == "invitations" && is("GET")) return call(h.missionInvitations);
    if (n == 3 && s0 == "all" && seg[1] == "subscriptions" && seg[2] == "guid")
      return call(h.missionAllSubscriptionsGUID);
    // Two segments below "all" end here whatever the second is, so all/contents is unknown, while
    // "all" alone falls through and is taken as a mission name.
    if (n == 2 && s0 == "all") {
      if (seg[1] == "logs") return call(h.missionAllLogs);
      if (seg[1] == "invitations") return call(h.missionInvitations);
      if (seg[1] == "subscriptions") return call(h.missionAllSubscriptions);
      return unknown();
    }
    // Claims everything below logs/entries; other paths starting with "logs" are left to a mission
    // of that name.
    if (n >= 2 && s0 == "logs" && seg[1] == "entries") {
      if (n == 2 && isAny("POST", "PUT")) return call(h.missionLogCreate);
      if (n == 3) {
        set("id", seg[2]);
        if (is("DELETE")) return call(h.missionLogDelete);
        if (is("GET")) return call(h.missionLogGet);
      }
      return unknown();
    }
    if (n == 1 && (s0 == "exchecktemplates" || s0 == "ExCheckTemplates"))
      return call(h.excheckTemplateMission);
    if (s0 == "guid") {
      if (n < 2) return unknown();
      set("guid", seg[1]);
      // Handlers get both "guid" and "name" when the lookup knows the GUID, and "guid" alone when
      // it does not.
      if (d.guidName) {
        if (auto name = d.guidName(seg[1])) set("name", std::move(*name));
      }
      return subResource(seg, 2);
    }
    set("name", s0);
    subResource(seg, 1);
  }
};

struct DocGroup {
  std::string_view path;
  // The list does not own its array. The rows of kGroups are initialised at namespace scope, which
  // keeps their arrays alive for the whole program; a DocGroup returned from a function would be
  // left with a dangling list.
  std::initializer_list<std::string_view> methods;
  // The level the handler enforces, as the description states it.
  Access level = Access::Client;
};

}  // namespace

// Without an identity the guard must pass before any dispatch; with no guard set the request goes
// straight on.
void missionRouter(const MissionRouterDeps& d, Request& r, Response& w) {
  // Signed in already by the route's header check (missionAdmit), which
  // must not count a limited API token twice.
  if (!r.identity && d.guard && !d.guard(r, w)) return;
  Dispatch{d, r, w, r.method_string()}.route();
}

namespace {

// One row per path below the prefix, its level holding for all its methods. Dispatch does not read
// this table, so a new route has to be added in both places; forms such as "feeds" or a POST to
// "copy" are routed though no row lists them. An Admin level is more than documentation, as
// missionAdmit refuses other callers by it.
const DocGroup kGroups[] = {
    {"", {"GET", "DELETE"}},
    {"/invitations", {"GET"}},
    {"/all/invitations", {"GET"}},
    {"/all/logs", {"GET"}},
    {"/all/subscriptions", {"GET"}},
    {"/all/subscriptions/guid", {"GET"}, Access::Admin},
    {"/logs/entries", {"POST", "PUT"}},
    {"/logs/entries/{id}", {"GET", "DELETE"}},
    {"/{name}", {"GET", "PUT", "POST", "DELETE"}},
    {"/{name}/archive", {"GET"}},
    {"/{name}/changes", {"GET"}},
    {"/{name}/children", {"GET"}},
    {"/{name}/contacts", {"GET"}},
    {"/{name}/cot", {"GET"}},
    {"/{name}/kml", {"GET"}},
    {"/{name}/parent", {"GET", "DELETE"}},
    {"/{name}/log", {"GET"}},
    {"/{name}/invitations", {"GET"}},
    {"/{name}/role", {"GET", "PUT"}},
    {"/{name}/token", {"GET"}},
    {"/{name}/subscription", {"GET", "PUT", "POST", "DELETE"}},
    {"/{name}/subscriptions", {"GET"}},
    {"/{name}/subscriptions/roles", {"GET"}},
    {"/{name}/copy", {"PUT"}},
    {"/{name}/contents", {"PUT", "DELETE"}},
    {"/{name}/contents/missionpackage", {"PUT"}},
    {"/{name}/content/{hash}/keywords", {"PUT", "DELETE"}},
    {"/{name}/keywords", {"PUT", "DELETE"}},
    {"/{name}/keywords/{keyword}", {"DELETE"}},
    {"/{name}/uid/{uid}/keywords", {"PUT", "DELETE"}},
    {"/{name}/password", {"PUT", "DELETE"}},
    {"/{name}/expiration", {"PUT"}},
    {"/{name}/externaldata", {"POST"}},
    {"/{name}/externaldata/{id}", {"DELETE"}},
    {"/{name}/externaldata/{id}/change", {"POST"}},
    {"/{name}/invite", {"POST"}},
    {"/{name}/invite/{type}/{invitee}", {"PUT", "DELETE"}},
    {"/{name}/send", {"POST"}},
    {"/{name}/feed", {"POST"}},
    {"/{name}/feed/{uid}", {"DELETE"}},
    {"/{name}/layers", {"GET", "PUT", "DELETE"}},
    {"/{name}/layers/parent", {"PUT"}},
    {"/{name}/layers/{layerUid}", {"GET"}},
    {"/{name}/layers/{layerUid}/name", {"PUT"}},
    {"/{name}/maplayers", {"POST", "PUT"}},
    {"/{name}/maplayers/{uid}", {"DELETE"}},
    {"/{name}/parent/{parentName}", {"PUT"}},
    {"/guid/{guid}", {"GET"}},
    {"/guid/{guid}/children", {"GET"}},
    {"/guid/{guid}/changes", {"GET"}},
    {"/guid/{guid}/contacts", {"GET"}},
    {"/guid/{guid}/cot", {"GET"}},
    {"/guid/{guid}/kml", {"GET"}},
    {"/guid/{guid}/invitations", {"GET"}},
    {"/guid/{guid}/role", {"GET", "PUT"}},
    {"/guid/{guid}/subscription", {"GET", "PUT", "POST", "DELETE"}},
    {"/guid/{guid}/subscriptions", {"GET"}},
    {"/guid/{guid}/subscriptions/roles", {"GET"}},
    {"/guid/{guid}/properties", {"GET", "PUT", "DELETE"}},
    {"/guid/{guid}/properties/{key}", {"GET", "DELETE"}},
    {"/guid/{guid}/contents", {"PUT", "DELETE"}},
    {"/guid/{guid}/expiration", {"PUT"}},
    {"/guid/{guid}/password", {"PUT", "DELETE"}},
    {"/guid/{guid}/externaldata", {"POST"}},
    {"/guid/{guid}/externaldata/{id}", {"DELETE"}},
    {"/guid/{guid}/externaldata/{id}/change", {"POST"}},
    {"/guid/{guid}/invite", {"POST"}},
    {"/guid/{guid}/invite/{type}/{invitee}", {"PUT", "DELETE"}},
    {"/guid/{guid}/send", {"POST"}},
    {"/guid/{guid}/layers", {"GET", "PUT", "DELETE"}},
    {"/guid/{guid}/layers/parent", {"PUT"}},
    {"/guid/{guid}/layers/{layerUid}", {"GET"}},
    {"/guid/{guid}/layers/{layerUid}/name", {"PUT"}},
    {"/guid/{guid}/layers/{layerUid}/position", {"PUT"}},
    {"/guid/{guid}/maplayers", {"POST", "PUT"}},
    {"/guid/{guid}/parent/guid/{parentGuid}", {"PUT"}},
    {"/guid/{guid}/parent", {"DELETE"}},
};

// PUT with the path "/{name}/copy" gives "PUT ", the missions prefix and "/{name}/copy". The level
// lookup and the documentation share this text and so cannot drift apart.
std::string docPattern(std::string_view method, const DocGroup& g) {
  return std::string(method) + " " + std::string(kMissionsPrefix) + std::string(g.path);
}

}  // namespace

// Built on the first call, in table order with one entry per method, so the first row yields two.
// The returned reference stays valid for the rest of the program.
const std::vector<std::string>& missionDocumentedPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const DocGroup& g : kGroups)
      for (std::string_view m : g.methods) out.push_back(docPattern(m, g));
    return out;
  }();
  return patterns;
}

// The level table is built once, when the routes are registered. The returned check holds it and
// the dependencies by shared pointer, so copies of the function share one table.
std::function<bool(Request&, Response&)> missionAdmit(std::shared_ptr<const MissionRouterDeps> d) {
  // The documented patterns with their levels, to look a request's level up.
  auto levels = std::make_shared<Router<Access>>();
  for (const DocGroup& g : kGroups)
    for (std::string_view m : g.methods) {
      if (auto p = Pattern::Parse(docPattern(m, g))) (void)levels->Add(*p, g.level);
    }
  return [d, levels](Request& r, Response& w) {
    // The guard comes first because the level test below reads r.identity.
    if (d->guard && !d->guard(r, w)) return false;
    Match<Access> m = levels->Find(r.method_string(), r.path());
    // A path and method matching no row have no level and pass here; Dispatch then decides about
    // them. GET on all/subscriptions/guid matches an Admin row, so a caller who is no
    // administrator gets the 403 before the body is read.
    if (m.value && *m.value == Access::Admin && !(r.identity && r.identity->Admin)) {
      apiError(w, 403, "administrators only");
      return false;
    }
    return true;
  };
}

void missionRouterRoutes(RouteTable& t, std::shared_ptr<const MissionRouterDeps> d) {
  // The handler keeps the dependencies alive by its own shared pointer, since missionRouter takes
  // them only by reference.
  Handler h = [d](Request& r, Response& w) { missionRouter(*d, r, w); };
  // Mission writes sync the store and password checks derive keys: off
  // the network threads. The caller is signed in on the header, before a
  // body is read.
  RouteOptions opts{.name = "missionRouter", .blocking = true, .beforeBody = missionAdmit(d)};
  // Both forms are registered: the bare prefix for the mission list, the one with the slash for
  // everything below it.
  t.handle(kMissionsPrefix, h, opts);
  t.handle(std::string(kMissionsPrefix) + "/", h, opts);
  // Only describes the routes; requests are served by the two registrations above.
  for (const DocGroup& g : kGroups)
    for (std::string_view m : g.methods) t.document(g.level, docPattern(m, g));
}

}  // namespace kelb::server
