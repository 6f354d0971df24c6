// The routes of the TAK REST basics, the client lookups they share and the
// version and caller answers.
#include "server/marti/marti.hpp"

#include <charconv>

#include <boost/beast/http/field.hpp>

#include "server/frame/reply.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/properties.hpp"
#include "server/marti/servlets.hpp"

namespace kelb::server {

namespace http = boost::beast::http;
using marti::JsonText;

namespace {

constexpr std::string_view kProduct = "KELB TAK";

}  // namespace

// The searches and the sequences are made here rather than handed in through deps, so each Marti
// starts with its own.
Marti::Marti(MartiDeps deps)
    : d_(std::move(deps)), searches_(std::make_shared<CotSearches>()), seq_(std::make_shared<Sequences>()) {}

// Callers use the result without a null check, so a missing source or a null answer from it
// becomes a default Config. Each call asks the source again, and two calls may see different
// settings. Code that needs several settings to agree should hold one result, as locatePost does.
std::shared_ptr<const Config> Marti::cfg() const {
  if (d_.config) {
    if (auto c = d_.config()) return c;
  }
  return std::make_shared<const Config>();
}

// data must already be valid JSON text: envelopeText copies it in unescaped, while the node id and
// type are written as JSON strings.
void Marti::envelopeReply(Response& w, int status, std::string_view type, std::string_view data) const {
  marti::writeJSONText(w, status, marti::envelopeText(cfg()->nodeId, type, data));
}

// The value is tried as a UID first, so a UID made of digits wins over a client id with the same
// digits.
ClientPtr Marti::clientByUID(std::string_view value) const {
  if (!d_.hub) return nullptr;
  if (ClientPtr c = d_.hub->ByUID(value)) return c;
  uint64_t id = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  // The whole text must be one unsigned decimal number. "12" looks up client 12. "12a" leaves a
  // rest, "-1" does not parse as unsigned and a number beyond 64 bits is out of range, so all
  // three give null.
  if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return nullptr;
  return d_.hub->Client(id);
}

ClientPtr Marti::localClientByUID(std::string_view value) const {
  if (!d_.hub) return nullptr;
  // The hub indexes a federated contact's UID under the relay it came
  // through; acting on that relay would mute, filter or close every contact
  // behind it. Only the decimal client id names a relay.
  if (ClientPtr c = d_.hub->ByUID(value); c && !c->Relay) return c;
  // A UID that led to a relay does not end the search, as its text still goes through the number
  // parse. A federated contact's "ANDROID-1" therefore gives null, while the relay's own decimal
  // id is returned below without a relay test.
  uint64_t id = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return nullptr;
  return d_.hub->Client(id);
}

// ---- version and caller

void Marti::martiVersion(Request&, Response& w) const {
  writeText(w, 200, std::string(kProduct) + " " + d_.version);
}

// Gives the bare version, where martiVersion puts the product name before it.
void Marti::martiVer(Request&, Response& w) const {
  writeText(w, 200, d_.version);
}

void Marti::martiVersionConfig(Request& r, Response& w) const {
  // The host is taken from the request when there is a frame, so the answer can differ by the name
  // the caller used. Without a frame it is the configured address.
  std::string host = d_.frame ? d_.frame->hostOf(r) : cfg()->address;
  JsonText j;
  // JsonText writes keys in the order of the calls, so a new key has to go in at its alphabetical
  // place.
  j.beginObject().key("api").str("3").key("hostname").str(host);
  // This version is the server's own. The envelope adds a separate "version" of "3" outside data,
  // so a reader must not mix up the two.
  j.key("version").str(std::string(kProduct) + " " + d_.version).endObject();
  envelopeReply(w, 200, "ServerConfig", j.text());
}

void Marti::martiVersionInfo(Request&, Response& w) const {
  JsonText j;
  j.beginObject().key("name").str(kProduct).key("version").str(d_.version).endObject();
  envelopeReply(w, 200, "ServerVersion", j.text());
}

void Marti::martiNodeID(Request&, Response& w) const {
  writeText(w, 200, cfg()->nodeId);
}

// The answer describes the connection this request came over, not the server's settings, and is a
// bare JSON true or false without the envelope.
void Marti::martiIsSecure(Request& r, Response& w) const {
  marti::writeJSONText(w, 200, r.tls ? "true" : "false");
}

void Marti::martiUserRoles(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  // The tests run in order and the first that fits decides. No identity or an anonymous one is
  // settled before Admin is looked at, so the array holds exactly one role, and an administrator
  // is not listed as a user as well.
  std::string_view role = !id || id->Anon ? "ROLE_ANONYMOUS" : id->Admin ? "ROLE_ADMIN" : "ROLE_USER";
  JsonText j;
  j.beginArray().str(role).endArray();
  marti::writeJSONText(w, 200, std::move(j.text()));
}

void Marti::martiIsAdmin(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  marti::writeJSONText(w, 200, id && id->Admin ? "true" : "false");
}

void Marti::martiHome(Request&, Response& w) const {
  // Answers 302 towards the site root. The short HTML body is for clients that do not follow the
  // Location header.
  w.result(http::status::found);
  w.set(http::field::location, "/");
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.body() = "<a href=\"/\">Found</a>.\n";
}

// ---- routes

namespace {

using Method = void (Marti::*)(Request&, Response&) const;

// A handler calling one method of the shared Marti.
auto binder(const std::shared_ptr<Marti>& m) {
  // Each handler holds its own copy of the shared pointer, so the Marti lives at least as long as
  // any route that can call it. Only const methods taking just request and response fit Method.
  // One with a further argument, such as setStoreForward, needs its own lambda.
  return [m](Method fn) { return [m, fn](Request& r, Response& w) { ((*m).*fn)(r, w); }; };
}

// The second argument is the body limit and the third the blocking flag, so a blocking route
// without a limit of its own must still pass 0. Writing opt("x", true) would compile and set a
// limit of one byte. legacyServletRoutes hides this function with one whose second argument is the
// flag.
RouteOptions opt(std::string name, size_t maxBody = 0, bool blocking = false) {
  RouteOptions o;
  o.name = std::move(name);
  o.maxBody = maxBody;
  o.blocking = blocking;
  return o;
}

}  // namespace

void Marti::routes(const std::shared_ptr<Marti>& m, const RouteAdders& add) {
  auto bind = binder(m);
  constexpr size_t kJSON = kJSONBodyLimit;

  add.pub("GET /Marti/api/version", bind(&Marti::martiVersion), opt("martiVersion"));
  add.pub("GET /Marti/api/version/config", bind(&Marti::martiVersionConfig), opt("martiVersionConfig"));
  add.pub("GET /Marti/api/version/info", bind(&Marti::martiVersionInfo), opt("martiVersionInfo"));
  add.pub("GET /Marti/api/node/id", bind(&Marti::martiNodeID), opt("martiNodeID"));
  add.pub("GET /Marti/api/security/isSecure", bind(&Marti::martiIsSecure), opt("martiIsSecure"));
  add.client("GET /Marti/api/util/user/roles", bind(&Marti::martiUserRoles), opt("martiUserRoles"));
  add.client("GET /Marti/api/util/isAdmin", bind(&Marti::martiIsAdmin), opt("martiIsAdmin"));
  add.client("GET /Marti/api/home", bind(&Marti::martiHome), opt("martiHome"));
  add.client("GET /Marti/api/ver", bind(&Marti::martiVer), opt("martiVer"));

  add.client("GET /Marti/api/clientEndPoints", bind(&Marti::martiClientEndpoints),
             opt("martiClientEndpoints"));
  // The three paths share one handler and one option name. Nothing in the registration tells the
  // handler which of them was called, so it could only learn that from the request.
  add.client("GET /Marti/api/contacts/all", bind(&Marti::martiContacts), opt("martiContacts"));
  add.client("GET /Marti/api/contacts/all/full", bind(&Marti::martiContacts), opt("martiContacts"));
  add.client("GET /Marti/api/contacts/all/lite", bind(&Marti::martiContacts), opt("martiContacts"));

  add.client("GET /Marti/api/groups/all", bind(&Marti::martiGroupsAll), opt("martiGroupsAll"));
  add.client("GET /Marti/api/groups", bind(&Marti::martiGroupsAll), opt("martiGroupsAll"));
  add.client("GET /Marti/api/groups/user", bind(&Marti::martiGroupsAll), opt("martiGroupsAll"));
  add.client("GET /Marti/api/groups/groupCacheEnabled", bind(&Marti::martiGroupCache),
             opt("martiGroupCache"));
  add.client("GET /Marti/api/groups/{name}/{direction}", bind(&Marti::martiGroup), opt("martiGroup"));
  add.client("PUT /Marti/api/groups/active", bind(&Marti::martiGroupsActive),
             opt("martiGroupsActive", kJSON, true));
  add.client("PUT /Marti/api/groups/activebits", bind(&Marti::martiGroupsActiveBits),
             opt("martiGroupsActiveBits", kJSON, true));
  add.admin("PUT /Marti/api/groups/activeForce", bind(&Marti::martiGroupsActiveForce),
            opt("martiGroupsActiveForce", kJSON, true));
  add.admin("POST /Marti/api/groups/update", bind(&Marti::martiGroupsBulkUpdate),
            opt("martiGroupsBulkUpdate", kJSON));
  // A path such as /Marti/api/groups/update/ann also fits groups/{name}/{direction} above. Only
  // the literal "update" sets this route apart, so a group of that name would share its path.
  add.client("GET /Marti/api/groups/update/{user}", bind(&Marti::martiGroupsUpdate),
             opt("martiGroupsUpdate"));

  add.client("GET /Marti/api/users/all", bind(&Marti::martiUsersAll), opt("martiUsersAll"));
  add.client("GET /Marti/api/users/{id}", bind(&Marti::martiUserByConnection), opt("martiUserByConnection"));
  add.client("GET /Marti/api/util/isLdapAdmin", bind(&Marti::martiIsLdapAdmin), opt("martiIsLdapAdmin"));
  add.admin("GET /Marti/api/groups/members", bind(&Marti::martiGroupMembers), opt("martiGroupMembers"));

  add.client("GET /Marti/api/subscriptions/all", bind(&Marti::martiSubscriptions), opt("martiSubscriptions"));
  takAdminRoutes(m, add.client, add.admin);
  // Only the public adder is passed on, because sign-in is decided per request: locatePost reads
  // locate.isPublic from the current configuration and asks for an identity when it is false.
  locateRoutes(m, add.pub);

  // What may read the history waits on the disk.
  add.client("GET /Marti/api/cot/xml/{uid}", bind(&Marti::martiCotXML), opt("martiCotXML", 0, true));
  add.client("GET /Marti/api/cot/xml/{uid}/all", bind(&Marti::martiCotXMLAll),
             opt("martiCotXMLAll", 0, true));
  add.client("GET /Marti/api/cot/sa", bind(&Marti::martiCotSA), opt("martiCotSA"));
  // GET and POST carry the same body limit and flag, so both methods reach the one handler under
  // equal terms.
  add.client("GET /Marti/api/cot", bind(&Marti::martiCotByUIDs), opt("martiCotByUIDs", kMaxBodyBytes, true));
  add.client("POST /Marti/api/cot", bind(&Marti::martiCotByUIDs), opt("martiCotByUIDs", kMaxBodyBytes, true));
  add.client("GET /Marti/GetTime", bind(&Marti::martiServerTime), opt("martiServerTime"));
  add.client("POST /Marti/GetTime", bind(&Marti::martiServerTime), opt("martiServerTime"));
  // formAsQuery lets the handler read its parameters as query values whether they came in the URL
  // or in a posted form. The route's limit is the most the form parser reads.
  add.client("GET /Marti/GetCotData", formAsQuery(bind(&Marti::martiGetCotData)),
             opt("martiGetCotData", kFormLimit, true));
  add.client("POST /Marti/GetCotData", formAsQuery(bind(&Marti::martiGetCotData)),
             opt("martiGetCotData", kFormLimit, true));

  adminRoutes(m, add.client, add.admin);
  dataFeedRoutes(m, add);
  // TAK clients replace one video connection here; the rest of
  // /Marti/api/video belongs to the video area.
  if (m->videos()) {
    // videos() is asked once, while the routes are set up. If it gives nothing then, this path
    // stays unregistered, even if videos become available later.
    add.client("PUT /Marti/api/video/{uid}", bind(&Marti::videoPut), opt("videoPut", 0, true));
  }

  // One handler for every method; adding and removing sync the store and
  // are for administrators.
  for (const char* pattern : {"GET /Marti/api/injectors/cot/uid", "GET /Marti/api/injectors/cot/uid/{uid}"}) {
    // Reading is open to clients while the writes below go through the admin adder. The handler is
    // the same for both, so a new method pattern has to be put in the right loop.
    add.client(pattern, bind(&Marti::martiInjectors), opt("martiInjectors", kJSON, true));
  }
  for (const char* pattern :
       {"POST /Marti/api/injectors/cot/uid", "PUT /Marti/api/injectors/cot/uid",
        "DELETE /Marti/api/injectors/cot/uid", "DELETE /Marti/api/injectors/cot/uid/{uid}"}) {
    add.admin(pattern, bind(&Marti::martiInjectors), opt("martiInjectors", kJSON, true));
  }
}

void Marti::adminRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client, const RouteAdder& admin) {
  auto bind = binder(m);
  // Every action below is for administrators, also the ones that do not
  // exist; the handlers check again. Password hashing, configuration saves
  // and directory writes wait: the blocking pool.
  for (const char* pattern :
       {"GET /Marti/api/user-management/api/{action}", "POST /Marti/api/user-management/api/{action}",
        "PUT /Marti/api/user-management/api/{action}", "GET /Marti/api/user-management/api/{action}/{arg}",
        "DELETE /Marti/api/user-management/api/{action}/{arg}"}) {
    // Only GET and DELETE have a form with {arg}. The handler gets every action and method and has
    // to tell them apart from the request itself.
    admin(pattern, bind(&Marti::martiUserManagement), opt("martiUserManagement", kJSONBodyLimit, true));
  }
  // The list and the removal serve everyone, each caller what it may see.
  client("GET /Marti/api/repeater/list", bind(&Marti::martiRepeaterList), opt("martiRepeaterList"));
  // Reading and setting the period share a path and an option name but not a handler: the GET is
  // for clients, and the POST for administrators with a JSON body on the blocking pool.
  client("GET /Marti/api/repeater/period", bind(&Marti::martiRepeaterPeriod), opt("martiRepeaterPeriod"));
  admin("POST /Marti/api/repeater/period", bind(&Marti::martiRepeaterPeriodSet),
        opt("martiRepeaterPeriod", kJSONBodyLimit, true));
  client("GET /Marti/api/repeater/remove/{uid}", bind(&Marti::martiRepeaterRemove),
         opt("martiRepeaterRemove", 0, true));
  admin("GET /Marti/api/security/config", bind(&Marti::martiSecurityConfig), opt("martiSecurityConfig"));
  admin("GET /Marti/api/authentication/config", bind(&Marti::martiAuthConfig), opt("martiAuthConfig"));
  admin("GET /Marti/api/security/verifyConfig", bind(&Marti::martiVerifyConfig), opt("martiVerifyConfig"));
  // A pattern covers one exact number of path segments, so every depth the handler serves is
  // listed on its own. There is no DELETE for the bare path, so a removal has to name at least one
  // segment.
  for (const char* pattern : {"GET /Marti/api/certadmin/cert", "GET /Marti/api/certadmin/cert/{a}",
                              "GET /Marti/api/certadmin/cert/{a}/{b}", "DELETE /Marti/api/certadmin/cert/{a}",
                              "DELETE /Marti/api/certadmin/cert/{a}/{b}"}) {
    admin(pattern, bind(&Marti::martiCertAdmin), opt("martiCertAdmin", 0, true));
  }
}

void Marti::legacyServletRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client,
                                const RouteAdder& admin) {
  // The same binding as binder, with the form parser in front, so servlet methods such as
  // latestKML can use r.query alone for both GET and POST.
  auto form = [m](Method fn) { return formAsQuery([m, fn](Request& r, Response& w) { ((*m).*fn)(r, w); }); };
  auto bind = binder(m);
  // Hides the file's opt on purpose of its shorter call: here the second argument is the blocking
  // flag, and the body limit is the form limit for every route that uses it. Moving a line between
  // this function and routes changes what its arguments mean.
  auto opt = [](std::string name, bool blocking = false) {
    RouteOptions o;
    o.name = std::move(name);
    o.maxBody = kFormLimit;
    o.blocking = blocking;
    return o;
  };
  if (m->videos()) {
    // Form bodies past the form cap count as empty rather than refused;
    // the delete reads its query only.
    auto big = [](std::string name) {
      // maxBody keeps the default of RouteOptions, since setting kFormLimit here would have the
      // route itself apply the form cap to these bodies.
      RouteOptions o;
      o.name = std::move(name);
      o.blocking = true;
      return o;
    };
    client("DELETE /Marti/vcm", bind(&Marti::vcmDelete), big("vcmDelete"));
    client("POST /Marti/vcu", form(&Marti::vcuPost), big("vcuPost"));
    client("POST /Marti/vcs", form(&Marti::vcsPost), big("vcsPost"));
  }
  client("GET /Marti/LatestKML", form(&Marti::latestKML), opt("latestKML"));
  client("POST /Marti/LatestKML", form(&Marti::latestKML), opt("latestKML"));
  client("GET /Marti/KmlMasterSA", form(&Marti::kmlMasterSA), opt("kmlMasterSA"));
  client("POST /Marti/KmlMasterSA", form(&Marti::kmlMasterSA), opt("kmlMasterSA"));
  admin("GET /Marti/CotQueryServlet", form(&Marti::cotQueryServlet), opt("cotQueryServlet", true));
  admin("POST /Marti/CotQueryServlet", form(&Marti::cotQueryServlet), opt("cotQueryServlet", true));
  // The searches take their input from the path and query of a GET, so they are bound without the
  // form parser.
  admin("GET /Marti/api/cot/search", bind(&Marti::cotSearchList), opt("cotSearchList"));
  admin("GET /Marti/api/cot/search/date", bind(&Marti::cotSearchDate), opt("cotSearchDate"));
  admin("GET /Marti/api/cot/search/{id}", bind(&Marti::cotSearchGet), opt("cotSearchGet"));
  admin("POST /Marti/DBAdmin", form(&Marti::dbAdmin), opt("dbAdmin", true));
}

void Marti::takAdminRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client,
                           const RouteAdder& admin) {
  auto bind = binder(m);
  // Configuration changes write config.json: they may wait on the disk.
  client("GET /Marti/api/inputs/storeForwardChat/enabled", bind(&Marti::storeForwardState),
         opt("martiStoreForwardChat"));
  // A lambda stands in for bind because setStoreForward takes a third argument. That argument is
  // all that separates enable from disable, so the two registrations must keep their opposite
  // values.
  admin(
      "PUT /Marti/api/inputs/storeForwardChat/enable",
      [m](Request& r, Response& w) { m->setStoreForward(r, w, true); },
      opt("martiStoreForwardChatEnable", 0, true));
  admin(
      "PUT /Marti/api/inputs/storeForwardChat/disable",
      [m](Request& r, Response& w) { m->setStoreForward(r, w, false); },
      opt("martiStoreForwardChatDisable", 0, true));
  client("GET /Marti/api/subscription/{uid}", bind(&Marti::martiSubscriptionOne),
         opt("martiSubscriptionOne"));
  admin("POST /Marti/api/subscriptions/add", bind(&Marti::martiSubscriptionAdd),
        opt("martiSubscriptionAdd", kJSONBodyLimit, true));
  // Changing incognito or the filter runs without the blocking flag, unlike adding and deleting a
  // subscription, so a handler here that starts to wait on the disk would need the flag too.
  admin("POST /Marti/api/subscriptions/incognito/{uid}", bind(&Marti::martiSubscriptionIncognito),
        opt("martiSubscriptionIncognito"));
  admin("PUT /Marti/api/subscriptions/{uid}/filter", bind(&Marti::martiSubscriptionFilterPut),
        opt("martiSubscriptionFilterPut", kJSONBodyLimit));
  admin("DELETE /Marti/api/subscriptions/{a}/{b}", bind(&Marti::martiSubscriptionDelete),
        opt("martiSubscriptionDelete", 0, true));
  takExtraRoutes(m, client, admin);
}

}  // namespace kelb::server
