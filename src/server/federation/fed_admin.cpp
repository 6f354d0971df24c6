// The federation administration API: its route table, the shared reply
// and body helpers, and the federate routes (list, details, delete,
// groups, group map, hop limits, remote groups, contacts, missions).
#include "server/federation/fed_admin.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/federation/fed_admin_impl.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/json_text.hpp"

namespace kelb::server {

namespace bj = boost::json;
using fedadmin::FedAdmin;
using fedadmin::Members;

namespace fedadmin {

namespace {
// These type names go out in the reply envelope as plain strings, so renaming a C++ type must
// leave them as they are.
constexpr std::string_view kFederateType = "com.bbn.marti.config.Federation$Federate";
constexpr std::string_view kGroupType = "com.bbn.marti.network.FederateGroupAssociation";
constexpr std::string_view kHopType = "com.bbn.marti.config.Federation$Federate$OutboundGroupHopLimit";

bj::array stringArray(const Strings& list) {
  bj::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

// One row per group and direction: inbound {A} with outbound {A, B} gives three rows, A twice. The
// id is a parameter because groupsGet may have a record without one and then passes the path
// instead.
bj::array associations(const FederateConfig& f, std::string_view id) {
  bj::array a;
  for (const std::string& g : f.inboundGroups)
    a.emplace_back(bj::object{{"federateId", id}, {"group", g}, {"direction", "INBOUND"}});
  for (const std::string& g : f.outboundGroups)
    a.emplace_back(bj::object{{"federateId", id}, {"group", g}, {"direction", "OUTBOUND"}});
  return a;
}

bj::array hopLimitList(const FederateConfig& f) {
  bj::array a;
  for (const auto& [g, n] : f.groupHopLimits) a.emplace_back(bj::object{{"groupName", g}, {"hopLimit", n}});
  return a;
}

// Each remote group becomes a key holding an array of local names, unlike federateJSON, which
// flattens the same map into "remote:local" strings.
bj::object groupMapJSON(const FederateConfig& f) {
  bj::object o;
  for (const auto& [remote, locals] : f.groupMap) o[remote] = stringArray(locals);
  return o;
}
}  // namespace

// Nullopt means the text is no valid JSON, an empty body included. A body of just null does parse,
// so callers must still test is_object() before they use it.
std::optional<bj::value> parseBody(const Request& r) {
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body(), ec);
  if (ec) return std::nullopt;
  return v;
}

std::optional<std::int64_t> toInt64(const bj::value& v, bool truncate) {
  if (v.is_int64()) return v.as_int64();
  // Boost's parser picks int64 whenever the number fits, so a parsed uint64 is past the range and
  // refused; the cast serves values built in other ways.
  if (v.is_uint64()) {
    if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.as_uint64());
  }
  if (!v.is_double()) return std::nullopt;
  const double d = v.as_double();
  // -2^63 is exact as a double; 2^63 is the first value past the range.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  const double t = std::trunc(d);
  if (!truncate && t != d) return std::nullopt;
  // Defined only because of the range test above: casting a double that int64 can't hold is
  // undefined behaviour.
  return static_cast<std::int64_t>(t);
}

// Null counts as absent, so a client that sends null for a setting leaves it unchanged rather than
// getting an error.
const bj::value* Members::get(std::string_view key) const {
  const bj::value* v = o_.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// Nullopt stands for both absent and wrong type; only the second clears ok_. The flag is never set
// back here, so a handler can read all its members first and test ok() once before it changes
// anything.
std::optional<std::string> Members::str(std::string_view key) {
  const bj::value* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return ok_ = false, std::nullopt;
  return std::string(v->as_string());
}

// Nothing is converted: 1 or "true" in place of a boolean clears ok_.
std::optional<bool> Members::boolean(std::string_view key) {
  const bj::value* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_bool()) return ok_ = false, std::nullopt;
  return v->as_bool();
}

// Accepts a whole number however it is written, so 5 and 5.0 both give 5, while 5.5 clears ok_.
std::optional<std::int64_t> Members::integer(std::string_view key) {
  const bj::value* v = get(key);
  if (!v) return std::nullopt;
  auto n = toInt64(*v, false);
  if (!n) ok_ = false;
  return n;
}

// One element that is no string, null included, refuses the whole list. An empty array returns an
// empty list, not nullopt: in detailsUpdate the first clears the groups and the second keeps them.
std::optional<Strings> Members::strings(std::string_view key) {
  const bj::value* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return ok_ = false, std::nullopt;
  Strings out;
  for (const bj::value& e : v->as_array()) {
    if (!e.is_string()) return ok_ = false, std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

void FedAdmin::reply(Response& w, std::string_view type, const bj::value& data) const {
  replyText(w, type, bj::serialize(data));
}

// The envelope takes JSON text, so the message is serialised into a quoted string first; a quote
// inside it would otherwise break the reply.
void FedAdmin::error(Response& w, int status, std::string_view message) const {
  marti::writeJSONText(w, status,
                       marti::envelopeText(cfg()->nodeId, "error", bj::serialize(bj::value(message))));
}

std::string FedAdmin::by(const Request& r) {
  return r.identity ? r.identity->Name : std::string();
}

// Finds the key under which the seen store holds this federate, trying the normalised fingerprint,
// the raw id and then "link:" plus the name. A record without an id and named north is found as
// "link:north". Callers use seen()-> without a test after a non-empty result, since that can only
// come from an existing store.
std::string FedAdmin::seenKeyOf(const FederateConfig& rec) const {
  SeenFederates* store = seen();
  if (!store) return {};
  for (const std::string& k : {normFingerprint(rec.id), rec.id, "link:" + rec.name}) {
    // An empty id or name leaves just "" or a bare "link:", which identifies no federate and must
    // not be looked up.
    if (!k.empty() && k != "link:" && store->Get(k)) return k;
  }
  return {};
}

// The common way for the handlers to edit one federate. The record it returns is what
// detailsUpdate, groupsAdd and missions build their reply from, so they need no second look-up.
Result<FederateConfig> FedAdmin::update(std::string_view ident, const FederateEdit& edit) {
  return updateFederate(d_.change, *cfg(), seen(), ident, edit);
}

// Writes one complete object, so it can stand alone or as an array element. Sharing, archiving and
// enabling are stored negated and flipped here: a record with noAlerts false shows shareAlerts
// true. detailsUpdate must flip them back the same way.
void federateJSON(marti::JsonText& j, const FederateConfig& f) {
  // A map of Blue to {B, A} becomes "Blue:B" and "Blue:A", one string per pair.
  std::vector<std::string> mapping;
  for (const auto& [remote, locals] : f.groupMap) {
    for (const std::string& l : locals) mapping.push_back(remote + ":" + l);
  }
  // Sorting the finished strings keeps the reply the same whatever order the map or its lists are
  // in.
  std::sort(mapping.begin(), mapping.end());
  j.beginObject().key("id").str(f.id).key("name").str(f.name).key("notes").str(f.notes);
  j.key("shareAlerts").boolean(!f.noAlerts).key("archive").boolean(!f.noArchive);
  // Derived from the map, not stored: it turns true with the first mapping and false when the last
  // one goes.
  j.key("federatedGroupMapping").boolean(!f.groupMap.empty());
  j.key("automaticGroupMapping").boolean(f.automaticGroupMapping).key("maxHops").num(f.maxHops);
  j.key("useGroupHopLimiting").boolean(f.useGroupHopLimiting);
  j.key("fallbackWhenNoGroupMappings").boolean(f.fallbackWhenNoGroupMappings);
  j.key("tokenFederate").boolean(f.tokenFederate).key("tokenExpiration").num(f.tokenExpiration);
  j.key("inboundGroup").strings(f.inboundGroups, false).key("outboundGroup").strings(f.outboundGroups, false);
  j.key("inboundGroupMapping").strings(mapping, false);
  j.key("outboundGroupHopLimit").beginArray();
  for (const auto& [g, n] : f.groupHopLimits)
    j.beginObject().key("groupName").str(g).key("hopLimit").num(n).endObject();
  j.endArray();
  // A default that was never set is shown as true; the record itself keeps it unset.
  j.key("missionFederateDefault").boolean(f.missionsDefault.value_or(true)).key("mission").beginArray();
  for (const auto& [name, on] : f.missions)
    j.beginObject().key("name").str(name).key("enabled").boolean(on).endObject();
  j.endArray().key("enabled").boolean(!f.disabled).endObject();
}

// The data must already be JSON text, because it goes to the envelope without being serialised
// here. Handlers with a bj::value use reply instead.
void FedAdmin::replyText(Response& w, std::string_view type, std::string_view data) const {
  marti::writeJSONText(w, 200, marti::envelopeText(cfg()->nodeId, type, data));
}

// The data is a single object here, while federates sends an array under the same type name.
void FedAdmin::replyFederate(Response& w, const FederateConfig& f) const {
  marti::JsonText j;
  federateJSON(j, f);
  replyText(w, kFederateType, j.text());
}

// ---- federates

void FedAdmin::federates(Request&, Response& w) {
  const std::vector<FederateConfig> all = allFederates(*cfg(), seen());
  // Thousands of federates: written straight into the reply text.
  marti::JsonText j;
  // An estimate of 512 bytes a record, to save regrowing the text: 2000 federates reserve
  // 1,024,000 bytes.
  j.reserve(all.size() * 512);
  j.beginArray();
  for (const FederateConfig& f : all) federateJSON(j, f);
  j.endArray();
  replyText(w, kFederateType, j.text());
}

void FedAdmin::details(Request& r, Response& w) {
  auto rec = federateRecord(*cfg(), seen(), r.pathValue("id"));
  if (!rec) return error(w, 404, "no such federate");
  replyFederate(w, *rec);
}

// A partial update: the federate is named by the id in the body, and a member left out keeps its
// stored value. The reply is the record after the change.
void FedAdmin::detailsUpdate(Request& r, Response& w) {
  constexpr std::string_view bad = "expected a federate with an id";
  auto v = parseBody(r);
  if (!v || !v->is_object()) return error(w, 400, bad);
  Members m(v->as_object());
  auto id = m.str("id");
  auto name = m.str("name"), notes = m.str("notes");
  auto shareAlerts = m.boolean("shareAlerts"), archive = m.boolean("archive");
  auto autoMap = m.boolean("automaticGroupMapping"), fedMap = m.boolean("federatedGroupMapping");
  auto maxHops = m.integer("maxHops");
  auto useHops = m.boolean("useGroupHopLimiting"), fallback = m.boolean("fallbackWhenNoGroupMappings");
  auto enabled = m.boolean("enabled");
  auto in = m.strings("inboundGroup"), out = m.strings("outboundGroup");
  auto missionDefault = m.boolean("missionFederateDefault");
  // Every member has been read by now and nothing changed yet, so one wrong type refuses the whole
  // request.
  if (!m.ok() || !id || id->empty()) return error(w, 400, bad);
  auto res = update(*id, [&](FederateConfig& f) -> Status {
    if (name) f.name = *name;
    if (notes) f.notes = *notes;
    if (shareAlerts) f.noAlerts = !*shareAlerts;
    if (archive) f.noArchive = !*archive;
    if (autoMap) f.automaticGroupMapping = *autoMap;
    // Only false has an effect, and it drops all mappings. True can't create any; those come
    // through groupMap.
    if (fedMap && !*fedMap) f.groupMap.clear();
    if (maxHops) f.maxHops = *maxHops;
    if (useHops) f.useGroupHopLimiting = *useHops;
    if (fallback) f.fallbackWhenNoGroupMappings = *fallback;
    if (enabled) f.disabled = !*enabled;
    // A given list replaces the stored one whole, so an empty array removes every inbound group.
    if (in) f.inboundGroups = *in;
    if (out) f.outboundGroups = *out;
    if (missionDefault) f.missionsDefault = *missionDefault;
    return Ok();
  });
  if (!res) return error(w, 400, res.error().message());
  replyFederate(w, *res);
}

// A federate can be known from the configuration, from the seen store or from both, so both are
// cleared. The record is fetched first because its id and name are still needed once the
// configuration entry has gone.
void FedAdmin::remove(Request& r, Response& w) {
  auto rec = federateRecord(*cfg(), seen(), r.pathValue("federateId"));
  if (!rec) return error(w, 404, "no such federate");
  auto [next, st] = d_.change([&](Config& c) -> Status {
    auto& list = c.federation.federates;
    std::erase_if(list, [&](const FederateConfig& e) {
      return e.id == rec->id || (e.id.empty() && e.name == rec->name);
    });
    return Ok();
  });
  // Stops before the seen store is touched, so a failed configuration change leaves that entry in
  // place.
  if (!st) return error(w, 500, st.error().message());
  // An empty key means the store has nothing to drop. If the delete fails, the reply is a 500
  // although the configuration change has already been made.
  if (std::string key = seenKeyOf(*rec); !key.empty()) {
    if (auto s = seen()->Delete(key); !s) return error(w, 500, s.error().message());
  }
  d_.log.Info("federate deleted", {{"federate", rec->id}, {"by", by(r)}});
}

// An unknown federate gets an empty list, not the 404 that details gives.
void FedAdmin::groupsGet(Request& r, Response& w) {
  const std::string path = r.pathValue("federateId");
  auto rec = federateRecord(*cfg(), seen(), path);
  if (!rec) return reply(w, kGroupType, bj::array());
  reply(w, kGroupType, associations(*rec, rec->id.empty() ? path : rec->id));
}

void FedAdmin::groupsAdd(Request& r, Response& w) {
  constexpr std::string_view bad = "expected federateId, group and direction";
  auto v = parseBody(r);
  if (!v || !v->is_object()) return error(w, 400, bad);
  Members m(v->as_object());
  auto id = m.str("federateId"), group = m.str("group"), direction = m.str("direction");
  if (!m.ok() || !id || id->empty() || !group || !validGroupName(*group)) return error(w, 400, bad);
  // Runs before the federate refers to the group. Its result is dropped on purpose: the assignment
  // goes ahead whatever the directory answers, and also without a directory.
  if (d_.dir) (void)d_.dir->EnsureGroup(*group, "Federation", false);
  const Directions dirs = directionOf(direction.value_or(""));
  auto res = update(*id, [&](FederateConfig& f) -> Status {
    addGroup(f.inboundGroups, f.outboundGroups, *group, dirs);
    return Ok();
  });
  if (!res) return error(w, 500, res.error().message());
  reply(w, kGroupType, associations(*res, res->id));
}

// Group and direction come from the query, and success writes no body, unlike groupsAdd, which
// returns the new rows.
void FedAdmin::groupsRemove(Request& r, Response& w) {
  const std::string group = r.query("group").value_or("");
  const Directions dirs = directionOf(r.query("direction").value_or(""));
  auto res = update(r.pathValue("federateId"), [&](FederateConfig& f) -> Status {
    removeGroup(f.inboundGroups, f.outboundGroups, group, dirs);
    return Ok();
  });
  if (!res) return error(w, 500, res.error().message());
}

// Serves GET, POST and DELETE. A change that succeeds falls through to the read at the end, so
// each method answers with the map as it then stands.
void FedAdmin::groupMap(Request& r, Response& w) {
  const std::string path = r.pathValue("federateId");
  const std::string method(r.method_string());
  if (method != "GET") {
    const std::string remote = r.query("remoteGroup").value_or("");
    const std::string local = r.query("localGroup").value_or("");
    constexpr std::string_view bad = "remoteGroup and localGroup are required";
    if (remote.empty()) return error(w, 400, bad);
    const bool add = method == "POST";
    if (add) {
      if (!validGroupName(local)) return error(w, 400, bad);
      if (d_.dir) (void)d_.dir->EnsureGroup(local, "Federation", false);
    }
    auto res = update(path, [&](FederateConfig& f) -> Status {
      if (add) {
        f.groupMap[remote] = withValue(f.groupMap[remote], local);
      } else if (!local.empty()) {
        // Removes one pair, and the remote group with its last local one. From Blue to {A, B},
        // deleting A leaves {B}; deleting B then erases Blue, so no empty entry keeps
        // federatedGroupMapping true.
        auto it = f.groupMap.find(remote);
        if (it != f.groupMap.end()) {
          it->second = removeValue(it->second, local);
          if (it->second.empty()) f.groupMap.erase(it);
        }
      } else {
        // Without localGroup, every mapping of the remote group goes.
        f.groupMap.erase(remote);
      }
      return Ok();
    });
    if (!res) return error(w, 500, res.error().message());
  }
  auto rec = federateRecord(*cfg(), seen(), path);
  reply(w, "java.util.Map", rec ? groupMapJSON(*rec) : bj::object());
}

// POST takes either one group, {"groupName": "A", "hopLimit": 2}, or a table, {"A": 2, "B": 3}.
// All methods end with the list read afresh.
void FedAdmin::hopLimits(Request& r, Response& w) {
  const std::string path = r.pathValue("federateId");
  const std::string method(r.method_string());
  if (method == "POST") {
    constexpr std::string_view bad = "expected a group and hop limit";
    auto v = parseBody(r);
    if (!v || !v->is_object()) return error(w, 400, bad);
    const bj::object& o = v->as_object();
    std::map<std::string, std::int64_t> limits;
    // Takes the limit for a single named group. A missing or non-numeric hopLimit counts as 0, 2.9
    // is cut to 2, and a negative one such as -1 refuses the body. The caller must have checked
    // that g is a string.
    auto one = [&](const bj::value& g) -> bool {
      const bj::value* h = o.if_contains("hopLimit");
      std::int64_t n = 0;
      if (h && h->is_number()) {
        auto t = toInt64(*h, true);
        if (!t || *t < 0) return false;
        n = *t;
      }
      limits[std::string(g.as_string())] = n;
      return true;
    };
    bool ok = true;
    // Only a string selects the single form, and groupName wins over group. So {"group": 4} is
    // read as a table in which a group called "group" has limit 4.
    if (const bj::value* g = o.if_contains("groupName"); g && g->is_string()) {
      ok = one(*g);
    } else if (const bj::value* g2 = o.if_contains("group"); g2 && g2->is_string()) {
      ok = one(*g2);
    } else {
      for (const auto& [k, val] : o) {
        // Members that are no numbers are skipped, so {"note": "x", "A": 2} sets A alone.
        if (!val.is_number()) continue;
        auto t = toInt64(val, true);
        if (!t || *t < 0) {
          // One bad number refuses the whole table; the limits gathered so far are local and have
          // changed nothing.
          ok = false;
          break;
        }
        limits[std::string(k)] = *t;
      }
    }
    if (!ok) return error(w, 400, bad);
    auto res = update(path, [&](FederateConfig& f) -> Status {
      // Merges into the stored limits: groups the body doesn't name keep theirs. Setting a limit
      // also switches limiting on.
      for (const auto& [g, n] : limits) f.groupHopLimits[g] = n;
      f.useGroupHopLimiting = true;
      return Ok();
    });
    if (!res) return error(w, 500, res.error().message());
  } else if (method == "DELETE") {
    const std::string group = r.query("group").value_or("");
    // The reply shows the limits as they stand, whatever this change did.
    (void)update(path, [&](FederateConfig& f) -> Status {
      // Erasing an unknown group does nothing. Limiting stays switched on even after the last
      // limit goes; detailsUpdate can switch it off.
      f.groupHopLimits.erase(group);
      return Ok();
    });
  }
  auto rec = federateRecord(*cfg(), seen(), path);
  reply(w, kHopType, rec ? hopLimitList(*rec) : bj::array());
}

// Lists what the seen store recorded for the federate, not its configured groups. An unknown
// federate, or one never seen, gives an empty array.
void FedAdmin::remoteGroups(Request& r, Response& w) {
  bj::array a;
  if (auto rec = federateRecord(*cfg(), seen(), r.pathValue("federateId"))) {
    if (std::string key = seenKeyOf(*rec); !key.empty()) {
      // Fetched again, and tested, because the entry may have gone since seenKeyOf found it.
      if (auto s = seen()->Get(key)) {
        for (const std::string& g : s->remoteGroups) a.emplace_back(g);
      }
    }
  }
  reply(w, "java.lang.String", a);
}

// Finds the live links that belong to the federate, then keeps the contacts those links announced.
// Without a record, the path itself serves as the id or name to match and as the federateId in the
// rows.
void FedAdmin::contacts(Request& r, Response& w) {
  const std::string path = r.pathValue("federateId");
  FederateConfig rec = federateRecord(*cfg(), seen(), path).value_or(FederateConfig{});
  const std::string id = rec.id.empty() ? path : rec.id;
  const std::string fpPath = normFingerprint(path), fpRec = normFingerprint(rec.id);
  std::vector<ClientPtr> matched;
  // The link source is optional; without it the loop runs over an empty list and the reply is an
  // empty array.
  for (const FedConn& fc : d_.links ? d_.links() : std::vector<FedConn>{}) {
    if (!fc.c) continue;
    auto p = fc.c->fedPol();
    if (!p) continue;
    // A link matches by id or by name, the name regardless of case: path North finds a link named
    // north. The tests for empty values keep a link without a name from matching a record without
    // one.
    const bool match = (!p->id.empty() && (p->id == fpPath || p->id == fpRec)) ||
                       (!p->name.empty() && (equalFoldUnicode(p->name, path) ||
                                             (!rec.name.empty() && equalFoldUnicode(p->name, rec.name))));
    if (match) matched.push_back(fc.c);
  }
  bj::array a;
  if (!matched.empty() && d_.contacts) {
    // The relays' contacts come with every other contact; a link's own
    // are those it announced.
    for (const ClientInfo& info : d_.contacts()) {
      for (const ClientPtr& c : matched) {
        if (!c->HasRemote(info.UID)) continue;
        a.emplace_back(bj::object{{"uid", info.UID}, {"callsign", info.Callsign}, {"federateId", id}});
      }
    }
  }
  reply(w, "com.bbn.marti.remote.RemoteContact", a);
}

// The table sent replaces the stored one whole, and leaving out missions empties it.
// missionFederateDefault, by contrast, is kept when absent.
void FedAdmin::missions(Request& r, Response& w) {
  constexpr std::string_view bad = "expected mission federation settings";
  auto v = parseBody(r);
  if (!v || !v->is_object()) return error(w, 400, bad);
  Members m(v->as_object());
  auto def = m.boolean("missionFederateDefault");
  std::map<std::string, bool> table;
  if (const bj::value* list = m.get("missions")) {
    if (!list->is_array()) return error(w, 400, bad);
    for (const bj::value& e : list->as_array()) {
      if (!e.is_object()) return error(w, 400, bad);
      // Each element has its own Members and so its own flag, tested below; m.ok() covers only the
      // outer members.
      Members em(e.as_object());
      auto name = em.str("name");
      auto on = em.boolean("enabled");
      if (!em.ok()) return error(w, 400, bad);
      // A missing enabled means false, and for a repeated name the last entry wins: A sent as true
      // and then without enabled ends up false.
      table[name.value_or("")] = on.value_or(false);
    }
  }
  if (!m.ok()) return error(w, 400, bad);
  auto res = update(r.pathValue("federateId"), [&](FederateConfig& f) -> Status {
    if (def) f.missionsDefault = *def;
    f.missions = table;
    return Ok();
  });
  if (!res) return error(w, 500, res.error().message());
  replyFederate(w, *res);
}

}  // namespace fedadmin

// ---- the route table

void federationAPIRoutes(const RouteAdder& admin, FedAdminDeps deps) {
  // Every handler captures this pointer by value, so the one FedAdmin lives as long as any of its
  // routes.
  auto a = std::make_shared<FedAdmin>(std::move(deps));
  using Method = void (FedAdmin::*)(Request&, Response&);
  // Of the handlers above, those that change the configuration are registered as blocking and
  // plain reads are not; a new route should keep to that.
  auto add = [&](std::string_view pattern, Method m, std::string_view name,
                 size_t maxBody = fedadmin::kSmallBody, bool blocking = false) {
    // Copies a and m: the handler outlives this function, so it must not refer to its locals.
    admin(pattern, [a, m](Request& r, Response& w) { ((*a).*m)(r, w); },
          {.name = std::string(name), .maxBody = maxBody, .blocking = blocking});
  };
  constexpr size_t big = fedadmin::kLargeBody;
  add("GET /Marti/api/federates", &FedAdmin::federates, "fedFederates");
  add("GET /Marti/api/federatedetails/{id}", &FedAdmin::details, "fedDetails");
  add("PUT /Marti/api/federatedetails", &FedAdmin::detailsUpdate, "fedDetailsUpdate", big, true);
  add("DELETE /Marti/api/federatedetails/{federateId}", &FedAdmin::remove, "fedDelete", fedadmin::kSmallBody,
      true);
  add("GET /Marti/api/federategroups/{federateId}", &FedAdmin::groupsGet, "fedGroupsGet");
  add("POST /Marti/api/federategroups", &FedAdmin::groupsAdd, "fedGroupsAdd", fedadmin::kSmallBody, true);
  add("DELETE /Marti/api/federategroups/{federateId}", &FedAdmin::groupsRemove, "fedGroupsRemove",
      fedadmin::kSmallBody, true);
  // Goes straight to admin with an empty handler, since add takes only FedAdmin members; the call
  // is accepted and changes nothing.
  admin("POST /Marti/api/federategroupconfig", [](Request&, Response&) {},
        {.name = "fedGroupConfig", .maxBody = fedadmin::kSmallBody});
  for (std::string_view m : {"GET", "POST", "DELETE"}) {
    // The doubled braces are fmt's escape: the pattern comes out with {federateId} as its path
    // parameter.
    add(fmt::format("{} /Marti/api/federategroupsmap/{{federateId}}", m), &FedAdmin::groupMap, "fedGroupMap",
        fedadmin::kSmallBody, m != "GET");
  }
  for (std::string_view m : {"GET", "POST", "DELETE"}) {
    add(fmt::format("{} /Marti/api/federate-outbound-groups-hop-limit/{{federateId}}", m),
        &FedAdmin::hopLimits, "fedHopLimits", fedadmin::kSmallBody, m != "GET");
  }
  add("GET /Marti/api/federateremotegroups/{federateId}", &FedAdmin::remoteGroups, "fedRemoteGroups");
  add("GET /Marti/api/federatecontacts/{federateId}", &FedAdmin::contacts, "fedContacts");
  add("PUT /Marti/api/federatemissions/{federateId}", &FedAdmin::missions, "fedMissions", big, true);

  add("GET /Marti/api/federatecagroups/{caId}", &FedAdmin::caGroupsGet, "fedCAGroupsGet");
  add("POST /Marti/api/federatecagroups", &FedAdmin::caGroupsAdd, "fedCAGroupsAdd", fedadmin::kSmallBody,
      true);
  add("DELETE /Marti/api/federatecagroups/{caId}", &FedAdmin::caGroupsRemove, "fedCAGroupsRemove",
      fedadmin::kSmallBody, true);
  add("POST /Marti/api/federatecahops", &FedAdmin::caHops, "fedCAHops", fedadmin::kSmallBody, true);
  add("POST /Marti/api/federatecatokenauth", &FedAdmin::caTokenAuth, "fedCATokenAuth", fedadmin::kSmallBody,
      true);
  add("GET /Marti/api/federatecertificates", &FedAdmin::certificates, "fedCertificates");
  add("POST /Marti/api/federatecertificates", &FedAdmin::certificateAdd, "fedCertificateAdd", big, true);
  add("DELETE /Marti/api/federatecertificates/{fingerprint}", &FedAdmin::certificateDelete,
      "fedCertificateDelete", fedadmin::kSmallBody, true);

  add("GET /Marti/api/outgoingconnections", &FedAdmin::outgoingList, "fedOutgoingList");
  // outgoingSave takes a third argument, which add's Method type can't carry, so a lambda binds
  // it: true for POST, false for PUT.
  auto save = [&](std::string_view pattern, bool create) {
    admin(pattern, [a, create](Request& r, Response& w) { a->outgoingSave(r, w, create); },
          {.name = "fedOutgoingSave", .maxBody = fedadmin::kSmallBody, .blocking = true});
  };
  save("POST /Marti/api/outgoingconnections", true);
  save("PUT /Marti/api/outgoingconnections", false);
  add("GET /Marti/api/outgoingconnections/{name}", &FedAdmin::outgoingGet, "fedOutgoingGet");
  add("DELETE /Marti/api/outgoingconnections/{name}", &FedAdmin::outgoingDelete, "fedOutgoingDelete",
      fedadmin::kSmallBody, true);
  // One flag decides both what the handler is told and whether it is blocking, so the two can't
  // drift apart.
  auto status = [&](std::string_view pattern, bool change) {
    admin(pattern, [a, change](Request& r, Response& w) { a->outgoingStatus(r, w, change); },
          {.name = "fedOutgoingStatus", .maxBody = fedadmin::kSmallBody, .blocking = change});
  };
  status("GET /Marti/api/outgoingconnectionstatus/{name}", false);
  status("POST /Marti/api/outgoingconnectionstatus/{name}", true);

  add("GET /Marti/api/fednum", &FedAdmin::fedNum, "fedNum");
  // The one GET route in this table marked as blocking.
  add("GET /Marti/api/clearFederationEvents", &FedAdmin::clearEvents, "fedClearEvents", fedadmin::kSmallBody,
      true);
  add("GET /Marti/api/cadownloadenabled", &FedAdmin::caDownloadEnabled, "fedCADownloadEnabled");
  add("GET /Marti/api/federationconfig", &FedAdmin::configGet, "fedConfigGet");
  add("PUT /Marti/api/federationconfig", &FedAdmin::configPut, "fedConfigPut", big, true);
  add("GET /Marti/api/federationconfig/verify", &FedAdmin::configVerify, "fedConfigVerify");
}

// Returns the handler instead of registering it, leaving the route and its access rules to the
// caller. It holds its own FedAdmin, separate from the one the route table shares.
Handler fedCADownload(FedAdminDeps deps) {
  auto a = std::make_shared<FedAdmin>(std::move(deps));
  return [a](Request& r, Response& w) { a->caDownload(r, w); };
}

}  // namespace kelb::server
