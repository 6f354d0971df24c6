/*
 * Reads the flat JSON bodies of the API, publishes the events built from them and assembles the
 * API port's route table. A handler usually starts with ftsRead, picks fields through str, num and
 * first, builds an event and hands it to ftsPublish. ftsRead, ftsPosition and ftsForeignUID write
 * the error answer themselves, so their callers just return. ftsPublish writes none: a null
 * message is for the caller to answer, with ftsUnavailable. ftsForeignUID has to be asked before
 * publishing, since it looks at the object that currently holds the uid.
 */
#include "server/fts/frame.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "json/value.hpp"
#include "server/frame/config.hpp"
#include "server/filter/routes.hpp"
#include "server/http/body.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/repeated/repeated.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

constexpr size_t kFtsBodyLimit = 1 << 20;

// The shortest decimal that reads back as x, never with an exponent: the
// digits of the shortest scientific form, moved around the point.
std::string ftsPlainNumber(double x) {
  // Infinity and NaN have no decimal form; the empty text makes them look like a missing value to
  // the callers.
  if (!std::isfinite(x)) return {};
  // The longest shortest form of a double takes 24 characters, as in -1.7976931348623157e+308, so
  // the buffer has room to spare.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (res.ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The scientific format always writes an exponent, even "e+00", so the search cannot fail.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus; with the plus left in, exp would stay 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The point stands after digit number exp + 1.
  const int point = exp + 1;
  // 0.00125 arrives as 1.25e-03: digits "125", exp -3, point -2, so two zeros follow "0." and the
  // digits come last.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1200 arrives as 1.2e+03: digits "12", point 4, so two zeros are appended and no point is
    // written.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as 1.25e+01: digits "125", point 2, which splits them into "12" and "5".
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

// Null only when the key is absent; a key holding JSON null gives a pointer to that null. The
// pointer leads into values and lasts only while the body is alive and unchanged.
const boost::json::value* ftsBody::value(std::string_view key) const {
  return values.if_contains(key);
}

std::string ftsText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(utf8::TrimSpace(std::string_view(v.get_string())));
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    // 12.0 is a double in JSON but reads as "12", the same text as the integer.
    case boost::json::kind::double_:
      return ftsPlainNumber(v.get_double());
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    // Null, lists and objects read as empty, just like a missing key.
    default:
      return {};
  }
}

// An absent key and an empty text look the same here; a caller that must tell them apart asks
// value().
std::string ftsBody::str(std::string_view key) const {
  const boost::json::value* v = value(key);
  return v ? ftsText(*v) : std::string();
}

std::optional<double> ftsBody::num(std::string_view key) const {
  const boost::json::value* v = value(key);
  if (!v) return std::nullopt;
  double x;
  switch (v->kind()) {
    case boost::json::kind::int64:
      // Integers beyond 2^53 may be rounded here.
      x = static_cast<double>(v->get_int64());
      break;
    case boost::json::kind::uint64:
      x = static_cast<double>(v->get_uint64());
      break;
    case boost::json::kind::double_:
      x = v->get_double();
      break;
    case boost::json::kind::string:
      // NaN stands for an unreadable text, so the finite test below turns it into none.
      x = cot::parseFloat(utf8::TrimSpace(std::string_view(v->get_string())),
                          std::numeric_limits<double>::quiet_NaN());
      break;
    default:
      return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// The order of the keys is their precedence. A blank text does not count: with id " " and name
// "a", asking for id then name gives "a".
std::string ftsBody::first(std::initializer_list<std::string_view> keys) const {
  for (std::string_view k : keys) {
    if (std::string s = str(k); !s.empty()) return s;
  }
  return {};
}

Result<ftsBody> readFTS(const Request& r) {
  auto text = bodyText(r, kFtsBodyLimit);
  if (!text) return std::unexpected(text.error());
  ftsBody b;
  // Tested before parsing, because an empty text is not valid JSON and would be refused.
  if (utf8::TrimSpace(*text).empty()) return b;
  auto v = json::Parse(*text);
  if (!v) return Fail("invalid JSON");
  if (v->is_null()) return b;
  if (!v->is_object()) return Fail("invalid JSON");
  b.values = std::move(v->get_object());
  return b;
}

// Each object is copied out, so the result may outlive b; the ExCheck deletion relies on this by
// passing a temporary body.
std::vector<ftsBody> ftsObjects(const ftsBody& b, std::string_view key) {
  std::vector<ftsBody> out;
  const boost::json::value* v = b.value(key);
  if (!v || !v->is_array()) return out;
  for (const boost::json::value& e : v->get_array()) {
    if (e.is_object()) out.push_back(ftsBody{e.get_object()});
  }
  return out;
}

std::optional<ftsBody> ftsRead(const Request& r, Response& w) {
  auto b = readFTS(r);
  if (!b) {
    writeText(w, 400, b.error().message());
    return std::nullopt;
  }
  return std::move(*b);
}

std::optional<ftsLatLon> ftsPosition(const ftsBody& b, Response& w) {
  auto lat = b.num("latitude"), lon = b.num("longitude");
  if (!lat || !lon) {
    writeText(w, 400, "latitude and longitude are required");
    return std::nullopt;
  }
  // num yields only finite numbers, so the range test never sees NaN.
  if (!ftsOnEarth(*lat, *lon)) {
    writeText(w, 400, kFtsOffEarth);
    return std::nullopt;
  }
  return ftsLatLon{*lat, *lon};
}

MessagePtr ftsPublish(const FtsDeps& d, const Request& r, cot::Event ev) {
  const IdentityPtr id = identityOf(r);
  ClientPtr poster = d.apiClient ? d.apiClient() : nullptr;
  if (!poster || !d.hub) return MessagePtr();
  // A caller without an identity writes to no groups: the mask stays empty.
  MessagePtr m = NewMessage(std::move(ev), poster, id ? id->In : GroupMask{});
  // Set before Publish, as is the identification, so that the message is complete when the hub
  // routes it.
  m->Everyone = id && id->Admin;
  d.hub->Identify(poster, m);
  d.hub->Publish(m);
  return m;
}

std::chrono::seconds ftsLifetime(const ftsBody& b, std::chrono::seconds def) {
  auto t = b.num("timeout");
  // Written as a negated comparison, it sends zero and negative values to the default.
  if (!t || !(*t > 0)) return def;
  // Whole seconds; a value past the bound (1e300 included) is held at it
  // before it is ever turned into a duration.
  if (*t >= static_cast<double>(kFtsMaxLifetime.count())) return kFtsMaxLifetime;
  // The fraction is cut off: 90.7 gives 90 seconds.
  return std::chrono::seconds(static_cast<int64_t>(*t));
}

void ftsPoint(cot::Event& ev, double lat, double lon) {
  ev.Point = cot::Point{.Lat = lat, .Lon = lon};
}

// True means the refusal is already written. An empty uid, an administrator, a uid with no cached
// event and an object the caller can see all pass.
bool ftsForeignUID(const FtsDeps& d, const Request& r, Response& w, std::string_view uid) {
  const IdentityPtr id = identityOf(r);
  if (uid.empty() || !d.hub || (id && id->Admin)) return false;
  MessagePtr held = d.hub->CachedEvent(uid);
  if (!held || visibleTo(id.get(), *held)) return false;
  d.log.Warn("FreeTAKServer API post refused: the uid belongs to an object the caller cannot see",
             {{"remote", requestIP(r, r.remote)}, {"user", id ? id->Name : std::string()}, {"uid", uid}});
  writeText(w, 403, "that uid belongs to an object you cannot see");
  return true;
}

void ftsUnavailable(Response& w) {
  writeText(w, 503, "posting is not available on this server");
}

namespace {

// Fixed texts handed out by getHelp, not derived from the route table: a new route appears in the
// help only when it is also added here.
constexpr std::string_view kFtsHelp[] = {
    "/ManageGeoObject/postGeoObject",
    "/ManageGeoObject/putGeoObject",
    "/ManageGeoObject/getGeoObject",
    "/ManageGeoObject/GetRepeatedMessages",
    "/ManageGeoObject/DeleteRepeatedMessage",
    "/ManageChat/postChatToAll",
    "/ManagePresence/postPresence",
    "/ManagePresence/putPresence",
    "/ManageRoute/postRoute",
    "/ManageEmergency/postEmergency",
    "/ManageEmergency/getEmergency",
    "/ManageEmergency/deleteEmergency",
    "/Sensor/postDrone",
    "/Sensor/postSPI",
    "/ManageVideoStream/getVideoStream",
    "/ManageVideoStream/postVideoStream",
    "/ManageVideoStream/deleteVideoStream",
    "/Clients",
    "/RecentCoT",
    "/URL",
    "/checkStatus",
    "/DataPackageTable",
    "/BroadcastDataPackage",
    "/GenerateQR",
    "/MissionTable",
    "/ManageSystemUser/getAll",
    "/ManageSystemUser/postSystemUser",
    "/ManageSystemUser/putSystemUser",
    "/ManageSystemUser/deleteSystemUser",
    "/FederationTable",
    "/ExCheckTable",
    "/ManageKML/postKML",
    "/ManageGeoObject/getGeoObjectByZone",
};

}  // namespace

// Registration failures do not stop the start: the table collects them and they are logged at the
// end, so that loop must stay behind the last registration.
std::shared_ptr<RouteTable> ftsRoutes(std::shared_ptr<const FtsDeps> d) {
  auto t = std::make_shared<RouteTable>();
  RouteAdders add = t->adders();
  add.pub("GET /Alive", [](Request&, Response& w) { writeText(w, 200, "API Alive"); }, {.name = "ftsAlive"});
  add.pub("GET /AuthenticateUser",
          [d](Request& r, Response& w) {
            const std::string user = r.query("username").value_or("");
            const std::string password = r.query("password").value_or("");
            if (!d->dir) {
              writeText(w, 403, "invalid credentials");
              return;
            }
            auto id = d->dir->CheckPassword(requestIP(r, r.remote), user, password, PasswordUse::SignIn);
            // A failed check and a missing identity get the same answer, as does an absent
            // directory above, so the caller cannot tell them apart.
            if (!id || !*id) {
              writeText(w, 403, "invalid credentials");
              return;
            }
            boost::json::object o;
            o["uid"] = (*id)->Name;
            writeJSON(w, 200, boost::json::value(std::move(o)));
          },
          // The password check runs the key derivation.
          {.name = "ftsAuthenticate", .blocking = true});
  ftsGeoRoutes(add, d);
  // The store is asked for once, while the table is built; if it is null now, these routes are
  // absent from this table. The geo and federation handlers ask for their stores on each request
  // instead.
  if (Repeated* rep = d->repeated ? d->repeated() : nullptr) FTSRepeatedRoutes(add, *rep);
  ftsChatRoutes(add, d);
  ftsEmergencyRoutes(add, d);
  ftsSensorRoutes(add, d);
  ftsVideoRoutes(add, d);
  ftsStatusRoutes(add, d);
  ftsPackageRoutes(add, d);
  ftsUserRoutes(add, d);
  ftsFederationRoutes(add, d);
  ftsExCheckRoutes(add, d);
  add.pub("GET /manageAPI/getHelp",
          [](Request&, Response& w) {
            boost::json::array list;
            for (std::string_view p : kFtsHelp) list.emplace_back(p);
            boost::json::object o;
            o["APIs"] = std::move(list);
            writeJSON(w, 200, boost::json::value(std::move(o)));
          },
          {.name = "ftsHelp"});
  for (const std::string& e : t->errors()) d->log.Error("FreeTAKServer route not registered", {{"err", e}});
  return t;
}

}  // namespace kelb::server
