/*
 * Turns position reports of two kinds into a TrackerFix each, and fixes into CoT events. For a
 * request, osmandAnswer cuts the query out of the target, osmandFix reads a JSON body or the URL
 * and form parameters, and trackerEvent decides whether the fix still makes an event. For a poll,
 * traccarFixes joins positions to their devices and leaves the call of trackerEvent to its caller.
 * An optional value that was not given stays unset on the way, so the event leaves it out or marks
 * it unknown. The functions share no changeable state, and the current time comes in as a
 * parameter.
 */
#include "server/feeds/trackers.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/json/parse.hpp>

#include "base/url_query.hpp"
#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "server/feeds/ais.hpp"
#include "server/hub/text.hpp"

namespace kelb::server {

namespace {

// An event needs at least this much life left; trackerEvent makes none of a fix that would go
// stale sooner.
constexpr auto kMinLeft = std::chrono::seconds(30);
constexpr auto kFutureSlack = std::chrono::seconds(60);

std::optional<double> decimal(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  // Unreadable text takes the NaN fallback and fails the Finite test, so it ends up unset like
  // blank text instead of passing for 0.
  double v = cot::parseFloat(text, std::numeric_limits<double>::quiet_NaN());
  if (!cot::Finite(v)) return std::nullopt;
  return v;
}

std::string fixText(cot::Time t) {
  cot::CivilTime c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", c.Year, c.Month, c.Day, c.Hour, c.Minute,
                     c.Second);
}

// A JSON member that must be a number when it is there; bad says it was not.
std::optional<double> jsonNumber(const boost::json::object* o, std::string_view key, bool& bad) {
  // A null parent counts as an absent member, so osmandJSON can look up coords in a missing
  // location without testing each level. Absence and JSON null leave bad alone; only a wrong type
  // sets it.
  if (!o) return std::nullopt;
  const boost::json::value* v = o->if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    bad = true;
    return std::nullopt;
  }
  return v->to_number<double>();
}

const boost::json::object* jsonObject(const boost::json::object* o, std::string_view key, bool& bad) {
  if (!o) return nullptr;
  const boost::json::value* v = o->if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    bad = true;
    return nullptr;
  }
  return &v->get_object();
}

std::string jsonText(const boost::json::object* o, std::string_view key, bool& bad) {
  if (!o) return {};
  const boost::json::value* v = o->if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    bad = true;
    return {};
  }
  return std::string(v->get_string());
}

std::pair<TrackerFix, bool> osmandJSON(std::string_view body) {
  TrackerFix f;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return {f, false};
  bool bad = false;
  const boost::json::object* root = &doc.get_object();
  f.id = jsonText(root, "device_id", bad);
  const boost::json::object* loc = jsonObject(root, "location", bad);
  const boost::json::object* coords = jsonObject(loc, "coords", bad);
  const boost::json::object* battery = jsonObject(loc, "battery", bad);
  f.fixTime = parseFixTime(jsonText(loc, "timestamp", bad));
  f.lat = jsonNumber(coords, "latitude", bad).value_or(0);
  f.lon = jsonNumber(coords, "longitude", bad).value_or(0);
  f.altitude = jsonNumber(coords, "altitude", bad);
  f.accuracy = jsonNumber(coords, "accuracy", bad);
  // Divided by kKnot because TrackerFix holds knots; trackerEvent multiplies by it again. A
  // negative speed, heading or level is dropped without failing the report.
  if (auto s = jsonNumber(coords, "speed", bad); s && *s >= 0) f.speed = *s / cot::kKnot;
  if (auto h = jsonNumber(coords, "heading", bad); h && *h >= 0) f.course = h;
  // The level is a fraction and the fix holds percent: 0.85 becomes 85.
  if (auto b = jsonNumber(battery, "level", bad); b && *b >= 0) f.battery = *b * 100;
  // Looked at once, after the members were read: a single one of the wrong type discards the whole
  // report, not just that value.
  if (bad) return {TrackerFix{}, false};
  return {f, !f.id.empty()};
}

using Params = std::map<std::string, std::string, std::less<>>;

// The first value of each parameter; false when the text is no query.
bool readParams(std::string_view text, Params& out) {
  auto q = ParseQuery(text, true);
  if (!q) return false;
  for (QueryParam& p : *q) out.try_emplace(std::move(p.key), std::move(p.value));
  return true;
}

bool keyMatches(std::string_view given, std::string_view want) {
  // Equal lengths are compared in constant time; the length itself is not
  // the secret.
  if (given.size() != want.size()) {
    (void)CRYPTO_memcmp(want.data(), want.data(), want.size());
    return false;
  }
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

std::string firstQueryValue(std::string_view query, std::string_view name) {
  auto q = ParseQuery(query);
  if (!q) return {};
  for (QueryParam& p : *q) {
    if (p.key == name) return std::move(p.value);
  }
  return {};
}

// An empty value counts as missing, so id=&deviceid=7 gives 7. The view returned points into p,
// which must outlive it.
std::string_view param(const Params& p, std::string_view a, std::string_view b = {}) {
  if (auto it = p.find(a); it != p.end() && !it->second.empty()) return it->second;
  if (!b.empty()) {
    if (auto it = p.find(b); it != p.end() && !it->second.empty()) return it->second;
  }
  return {};
}

}  // namespace

// The limit counts bytes, not characters. The text is then decoded one code point at a time, and
// the control ranges below 0x20, 0x7f and 0x80 to 0x9f are refused. An empty id passes here;
// osmandAnswer has turned it away before.
bool deviceIdUsable(std::string_view id) {
  if (id.size() > kMaxDeviceId) return false;
  for (std::size_t i = 0; i < id.size();) {
    std::size_t len = 1;
    char32_t c = utf8::Decode(id, i, len);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return false;
    i += len;
  }
  return true;
}

cot::Time parseFixTime(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return {};
  bool numeric = true;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) {
      numeric = false;
      break;
    }
  }
  if (numeric) {
    if (auto v = decimal(text)) {
      // The size of the number tells the unit: 1700000000000 is read as milliseconds and
      // 1700000000 as seconds, and both give the same instant.
      if (*v > 1e12) return cot::Time::FromUnixMillis(static_cast<int64_t>(*v));
      return cot::Time::FromUnix(static_cast<int64_t>(*v));
    }
    return {};
  }
  auto t = cot::ParseTime(text);
  return t ? *t : cot::Time{};
}

std::string_view trackerType(std::string_view category) {
  // Built once, on first use; the views point at string literals and stay valid. An OsmAnd fix
  // carries no category and so gets the default below.
  static const std::unordered_map<std::string, std::string_view> kTypes = [] {
    std::unordered_map<std::string, std::string_view> m;
    for (const char* c : {"car", "bus", "van", "tram", "train", "truck", "crane", "pickup", "tractor",
                          "offroad", "trolleybus"})
      m[c] = "a-f-G-E-V-C";
    m["boat"] = m["ship"] = "a-f-S-X";
    m["plane"] = "a-f-A-C-F";
    m["helicopter"] = "a-f-A-C-H";
    m["animal"] = "a-f-G";
    m["bicycle"] = m["scooter"] = m["motorcycle"] = "a-f-G-E-V";
    return m;
  }();
  auto it = kTypes.find(LowerASCII(category));
  return it == kTypes.end() ? std::string_view("a-f-G-U-C") : it->second;
}

std::optional<cot::Event> trackerEvent(std::chrono::nanoseconds stale, const TrackerFix& f, cot::Time now) {
  // A fix whose coordinates were never set holds 0, 0, so that point is treated as no position.
  if (f.id.empty() || f.lat < -90 || f.lat > 90 || f.lon < -180 || f.lon > 180 || (f.lat == 0 && f.lon == 0))
    return std::nullopt;
  cot::Time fix = f.fixTime;
  // A time up to 60 seconds ahead is tolerated. One further ahead would stretch the event's life
  // well past stale, so it is replaced by now, as a missing time is.
  if (fix.IsZero() || fix > now + kFutureSlack) fix = now;
  const cot::Time expiry = fix + stale;
  // Life runs from the fix, not from its arrival. With a stale span of 900 seconds, a fix 600
  // seconds old gets 300 seconds, while one 880 seconds old has 20 left and makes no event.
  if (expiry - now < kMinLeft) return std::nullopt;
  cot::Event ev = cot::New("traccar-" + f.id, std::string(trackerType(f.category)), "m-g", expiry - now);
  ev.Point.Lat = f.lat;
  ev.Point.Lon = f.lon;
  ev.Point.Hae = f.altitude.value_or(cot::kUnknown);
  ev.Point.Ce = f.accuracy && *f.accuracy > 0 ? *f.accuracy : cot::kUnknown;
  ev.Point.Le = cot::kUnknown;
  ev.Detail().Children.reserve(4);
  ev.Detail().AddNew("contact", "callsign", f.name.empty() ? "Tracker " + f.id : f.name);
  if (f.speed || f.course) {
    xmltree::Node& tr = ev.Detail().AddNew("track");
    if (f.course) tr.SetAttr("course", cot::FormatFloat(*f.course));
    if (f.speed) tr.SetAttr("speed", cot::FormatFloat(*f.speed * cot::kKnot));
  }
  if (f.battery)
    ev.Detail().AddNew("status", "battery", fmt::format("{}", static_cast<int64_t>(std::round(*f.battery))));
  std::string remarks = "Device " + f.id + ", Fix " + fixText(fix);
  if (!f.status.empty()) remarks += ", Status " + f.status;
  ev.Detail().AddNew("remarks").Text = std::move(remarks);
  return ev;
}

std::pair<TrackerFix, bool> osmandFix(std::string_view query, std::string_view body) {
  // With a JSON body the URL's parameters add nothing to the fix.
  if (!body.empty() && body.front() == '{') return osmandJSON(body);
  Params p;
  // The result may be ignored: a query that cannot be read leaves p empty, and a form body can
  // still supply everything.
  readParams(query, p);
  if (!body.empty()) {
    // A body that is no form is ignored whole, so it cannot half override
    // the URL's parameters.
    Params form;
    if (readParams(body, form)) {
      // The form wins over the URL, even with an empty value: id=7 in the URL and id= in the body
      // leave no id.
      for (auto& [k, v] : form) p[k] = std::move(v);
    }
  }
  TrackerFix f;
  f.id = std::string(param(p, "id", "deviceid"));
  auto lat = decimal(param(p, "lat"));
  auto lon = decimal(param(p, "lon", "lng"));
  if (!lat || !lon) {
    // Half a pair is dropped, so a latitude from one parameter is never joined with a longitude
    // from another.
    lat.reset();
    lon.reset();
    std::string_view loc = param(p, "location");
    std::size_t comma = loc.find(',');
    // Exactly one comma is accepted: "52.1,4.3" splits into two numbers, while "52,1,4,3" is left
    // unread as ambiguous.
    if (comma != std::string_view::npos && loc.find(',', comma + 1) == std::string_view::npos) {
      lat = decimal(loc.substr(0, comma));
      lon = decimal(loc.substr(comma + 1));
    }
  }
  if (auto it = p.find("name"); it != p.end()) f.name = it->second;
  f.fixTime = parseFixTime(param(p, "timestamp"));
  f.altitude = decimal(param(p, "altitude"));
  f.speed = decimal(param(p, "speed"));
  f.course = decimal(param(p, "bearing", "heading"));
  f.accuracy = decimal(param(p, "accuracy", "hdop"));
  f.battery = decimal(param(p, "batt"));
  if (lat && lon) {
    f.lat = *lat;
    f.lon = *lon;
  }
  // Only presence is tested. A latitude of 95 passes here, and trackerEvent then makes no event of
  // it, so the sender still gets 200.
  return {f, !f.id.empty() && lat && lon};
}

OsmandAnswer osmandAnswer(std::string_view method, std::string_view target, std::string_view body,
                          std::string_view key, cot::Time now) {
  if (method != "GET" && method != "POST") return {405, {}, {}};
  std::string_view query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  if (std::size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  auto [fix, ok] = osmandFix(query, body);
  if (!ok) return {400, "missing device id or position", {}};
  if (!deviceIdUsable(fix.id)) return {400, "the device id is too long or not printable", {}};
  if (!key.empty() && !keyMatches(firstQueryValue(query, "key"), key)) return {401, "unknown key", {}};
  return {200, {}, trackerEvent(kTrackerStale, fix, now)};
}

std::vector<TrackerFix> traccarFixes(const std::vector<TraccarDevice>& devices,
                                     const std::vector<TraccarPosition>& positions) {
  std::unordered_map<int64_t, const TraccarDevice*> byId;
  // The pointers refer into devices, which outlives this map. Should an id occur twice, the later
  // device wins.
  for (const TraccarDevice& d : devices) byId[d.id] = &d;
  std::vector<TrackerFix> out;
  for (const TraccarPosition& p : positions) {
    auto it = byId.find(p.deviceId);
    if (it == byId.end() || it->second->disabled) continue;
    const TraccarDevice& d = *it->second;
    TrackerFix f;
    f.id = d.uniqueId.empty() ? fmt::format("{}", d.id) : d.uniqueId;
    f.name = d.name;
    f.category = d.category;
    f.status = d.status;
    f.fixTime = parseFixTime(p.fixTime);
    f.lat = p.latitude;
    f.lon = p.longitude;
    f.altitude = p.altitude;
    f.speed = p.speed;
    f.course = p.course;
    f.accuracy = p.accuracy;
    if (!p.attributes.empty()) {
      boost::system::error_code ec;
      boost::json::value a = boost::json::parse(p.attributes.bytes, ec);
      // Attributes that do not parse, or are no object, cost only the battery level; the fix
      // itself is kept.
      if (!ec && a.is_object()) f.battery = anyNum(a.get_object().if_contains("batteryLevel"));
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::chrono::seconds traccarStale(int64_t intervalSec) {
  // Six polls may pass before a fix goes stale, but never less than 900 seconds: an interval of 60
  // gives 900, one of 300 gives 1800. A negative interval counts as 0.
  return std::max<std::chrono::seconds>(kTrackerStale,
                                        std::chrono::seconds(6 * std::max<int64_t>(intervalSec, 0)));
}

}  // namespace kelb::server
