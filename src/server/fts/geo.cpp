/*
 * Turns posted object descriptions into CoT events and lists the cached objects near a point or
 * inside a zone. A post goes from the body through type, how and position to ftsPublish, and on
 * request into the repeated store; everything that can refuse it for its content, its uid or the
 * creator's limit comes before publishing. The two listings share one walk over the hub's cache
 * and differ only in the test they pass to it. The lookup tables supply CoT types in which a dot
 * marks the place of the attitude letter.
 */
#include "server/fts/geo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "json/time.hpp"
#include "server/filter/routes.hpp"
#include "server/filter/shapes.hpp"
#include "server/frame/reply.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/repeated/repeated.hpp"

namespace kelb::server {

namespace {

using FtsPair = std::pair<std::string_view, std::string_view>;

// Keys must be lower case, because ftsAttitude lowers the word before it looks here.
constexpr std::array<FtsPair, 10> kFtsAttitudes{{
    {"friend", "f"},
    {"friendly", "f"},
    {"hostile", "h"},
    {"unknown", "u"},
    {"pending", "p"},
    {"assumed", "a"},
    {"neutral", "n"},
    {"suspect", "s"},
    {"joker", "j"},
    {"faker", "k"},
}};

// Matched exactly, letter case included: "nonCoT" is found, "noncot" falls to the default of
// ftsHow.
constexpr std::array<FtsPair, 22> kFtsHows{{
    {"mensurated", "m-i"}, {"human", "h-t"},        {"retyped", "h-t"},    {"machine", "m-"},
    {"gps", "m-g"},        {"nonCoT", "h-g-i-g-o"}, {"gigo", "h-g-i-g-o"}, {"estimated", "h-e"},
    {"calculated", "h-c"}, {"transcribed", "h-t"},  {"ins+gps", "m-g-n"},  {"pasted", "h-p"},
    {"magnetic", "m-m"},   {"ins", "m-n"},          {"simulated", "m-s"},  {"configured", "m-c"},
    {"radio", "m-r"},      {"passed", "m-p"},       {"propagated", "m-p"}, {"fused", "m-f"},
    {"tracker", "m-a"},    {"dgps", "m-g-d"},
}};

// Names match exactly, with case and blanks: "gas Station" is found, "Gas Station" is not. The
// first dot gives way to the attitude letter, the third character in "a-.-G" and the fifth in
// "b-r-.-O-O-O"; "b-l" has none, so the attitude does not change it. The array size must equal the
// number of entries, as a larger one would add empty keys that match an empty name.
constexpr std::array<FtsPair, 61> kFtsGeoObjects{{
    {"Ground", "a-.-G"},
    {"Sniper", "a-.-G-U-C-I-d"},
    {"Medic", "a-.-G-U-i-m-etf"},
    {"Recon", "a-.-G-U-C-R"},
    {"LMG", "a-.-G-E-W-R"},
    {"Grenadier", "a-.-G-E-W-Z"},
    {"anti Tank", "a-.-G-U-C-A-A"},
    {"AA", "a-.-G-U-C-D"},
    {"Engineer", "a-.-G-U-C-E"},
    {"Mortar", "a-.-G-E-W-O"},
    {"Vehicle", "a-.-G-E-V-C"},
    {"Ambulance", "a-.-G-E-V-m"},
    {"Emergency Station", "a-.-G-I-i-e"},
    {"Police Station", "a-.-G-I-i-l"},
    {"gas Station", "a-.-G-I-R-P"},
    {"Power Station", "a-.-G-I-U-E"},
    {"Telco Station", "a-.-G-I-U-T"},
    {"Hospital", "a-.-G-I-X-H"},
    {"Resources", "a-.-G-U-i"},
    {"Food", "b-r-.-O-O-O"},
    {"Police", "a-.-G-U-i-l-cct"},
    {"Incident", "a-.-X-i-o"},
    {"SAR", "a-.-A-M-F-Q-H"},
    {"Medevac", "a-.-G-U-C-V-R-E"},
    {"Alarm", "b-l"},
    {"Disorder", "b-l-l-l-cd"},
    {"Refugees", "b-r-.-O-I-R"},
    {"Riot", "b-r-.-O-I-V"},
    {"Gnd Combat Infantry Rifleman", "a-.-G-U-C-I"},
    {"Gnd Combat Infantry grenadier", "a-.-G-E-W-Z"},
    {"Gnd Combat Infantry Mortar", "a-.-G-E-W-O"},
    {"Gnd Combat Infantry MachineGunner (LMG)", "a-.-G-E-W-R"},
    {"Gnd Combat Infantry Medic", "a-.-G-U-i-m-etf"},
    {"Gnd Combat Infantry Sniper", "a-.-G-U-C-I-d"},
    {"Gnd Combat Infantry Recon", "a-.-G-U-C-R"},
    {"Gnd Combat Infantry anti Tank", "a-.-G-U-C-A-A"},
    {"Gnd Combat Infantry air defense", "a-.-G-U-C-D"},
    {"Gnd Combat Infantry Engineer", "a-.-G-U-C-E"},
    {"geo incident", "a-.-X-i-g"},
    {"avalanche", "a-.-X-i-g-a"},
    {"earthquake", "a-.-X-i-g-e"},
    {"landslide", "a-.-X-i-g-l"},
    {"subsistance", "a-.-X-i-g-s"},
    {"volcano", "a-.-X-i-g-v"},
    {"eruption", "a-.-X-i-g-v-e"},
    {"drought", "a-.-X-i-m-d"},
    {"cyclone", "a-.-X-i-m-c"},
    {"tsunami", "a-.-X-i-m-n"},
    {"fire", "a-.-X-i-f"},
    {"medical incident", "a-.-X-i-h"},
    {"vehicle accident", "a-.-X-i-t-v-a"},
    {"Air Air Track", "a-.-A"},
    {"Air Civ", "a-.-A-C"},
    {"Air Civ fixed", "a-.-A-C-F"},
    {"Air Civ rotary", "a-.-A-C-H"},
    {"Air Mil", "a-.-A-M"},
    {"Air Mil Fixed", "a-.-A-M-F"},
    {"Air Mil Rotary", "a-.-A-M-H"},
    {"Sea Surface", "a-.-S"},
    {"Subsurface", "a-.-U"},
    {"Space", "a-.-P"},
}};

// The result points into a table that lives as long as the program, so it may be kept; null means
// no such key.
template <size_t N>
const std::string_view* ftsLookup(const std::array<FtsPair, N>& table, std::string_view key) {
  for (const FtsPair& p : table) {
    if (p.first == key) return &p.second;
  }
  return nullptr;
}

constexpr double kFtsPi = 3.141592653589793;
// The diameter, not the radius: distanceMeters multiplies it by half of the central angle.
constexpr double kFtsEarthDiameter = 12742017.6;
// Holds for creators who are not administrators. The refusal text in ftsGeoObject spells out the
// number, so both have to change together.
constexpr size_t kFtsMaxRepeated = 100;

}  // namespace

// None for an unknown or empty word, which lets each caller choose: ftsCoTType takes 'u', the
// listings then do not filter.
std::optional<char> ftsAttitude(std::string_view word) {
  const std::string lower = ascii::Lower(word);
  if (const std::string_view* l = ftsLookup(kFtsAttitudes, lower)) return (*l)[0];
  return std::nullopt;
}

// An unknown word, the empty one included, gives the same how as "gigo".
std::string ftsHow(std::string_view word) {
  if (const std::string_view* h = ftsLookup(kFtsHows, word)) return std::string(*h);
  return "h-g-i-g-o";
}

// "Sniper" with "hostile" gives "a-h-G-U-C-I-d". A name outside the table is used as the type
// itself: "a-.-G-U" still receives the letter, while "a-f-G" has no dot and keeps its own whatever
// the attitude says. An empty name means a ground object.
std::string ftsCoTType(std::string_view geoObject, std::string_view attitude) {
  std::string type;
  if (const std::string_view* t = ftsLookup(kFtsGeoObjects, geoObject)) {
    type = *t;
  } else if (!geoObject.empty()) {
    type = geoObject;
  } else {
    type = "a-.-G";
  }
  const char letter = ftsAttitude(attitude).value_or('u');
  if (size_t dot = type.find('.'); dot != std::string::npos) type[dot] = letter;
  return type;
}

// Decides what ftsCoTType may be given, since a name outside the table becomes the event's type as
// written.
bool ftsGeoObjectAllowed(std::string_view g) {
  // The table comes first because some of its names hold blanks or parentheses, which the
  // character rule below would refuse.
  if (g.empty() || ftsLookup(kFtsGeoObjects, g)) return true;
  if (g.size() > 64 || g.starts_with("t-")) return false;
  for (char c : g) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The haversine formula: h is the squared sine of half the central angle, and atan2 gives that
// half angle back. One degree of latitude along a meridian gives about 0.0087266 and so about
// 111195 m. Longitudes 359 degrees apart come out like those 1 degree apart, so the 180 degree
// line needs no special case.
double distanceMeters(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = kFtsPi / 180;
  const double dLat = (lat2 - lat1) * rad, dLon = (lon2 - lon1) * rad;
  const double s1 = std::sin(dLat / 2), s2 = std::sin(dLon / 2);
  const double h = s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2;
  return std::atan2(std::sqrt(h), std::sqrt(1 - h)) * kFtsEarthDiameter;
}

// A polygon takes precedence over the bounds, whose edges count as inside.
bool ftsZone::contains(double lat, double lon) const {
  if (polygon) return polygon->contains(lat, lon);
  if (lat < south || lat > north) return false;
  if (west <= east) return lon >= west && lon <= east;
  // West greater than east means a box across the 180 degree line: with west 170 and east -170,
  // the longitudes 175 and -175 are inside and 0 is not.
  return lon >= west || lon <= east;
}

// A "zone" that is not empty wins, and the bounds are then not looked at; if it does not parse,
// the request fails instead of falling back to them.
Result<ftsZone> parseZone(const Request& r) {
  ftsZone z;
  if (std::string zone = r.query("zone").value_or(""); !zone.empty()) {
    auto poly = parseFilterPolygon(zone);
    if (!poly) return Fail(R"(zone must be at least three "longitude latitude" points separated by commas)");
    z.polygon.emplace(*poly);
    return z;
  }
  // Tries the names in order and passes over a value that does not read as a finite number, so a
  // bad "north" can still be replaced by a good "maxLatitude".
  auto bound = [&r](std::initializer_list<std::string_view> names) -> std::optional<double> {
    for (std::string_view n : names) {
      auto v = r.query(n);
      if (!v) continue;
      double x = cot::parseFloat(*v, std::numeric_limits<double>::quiet_NaN());
      if (std::isfinite(x)) return x;
    }
    return std::nullopt;
  };
  auto north = bound({"north", "maxLatitude", "top"});
  auto south = bound({"south", "minLatitude", "bottom"});
  auto east = bound({"east", "maxLongitude", "right"});
  auto west = bound({"west", "minLongitude", "left"});
  if (!north || !south || !east || !west) return Fail("give north, south, east and west, or a zone polygon");
  // Swapped north and south are put in order. East and west are kept as given, because west
  // greater than east has a meaning in contains.
  z.south = std::min(*north, *south);
  z.north = std::max(*north, *south);
  z.west = *west;
  z.east = *east;
  return z;
}

std::string ftsTime(cot::Time t) {
  json::TimeParts p;
  p.unix_seconds = t.UnixSeconds();
  p.nanos = t.Nanosecond();
  std::string out;
  (void)json::AppendRFC3339(out, p);
  return out;
}

boost::json::object ftsGeoRow(const cot::Event& ev) {
  // Keys in ascending order.
  boost::json::object o;
  o["how"] = ev.How;
  o["latitude"] = ev.Point.Lat;
  o["longitude"] = ev.Point.Lon;
  o["name"] = ev.Callsign();
  o["stale"] = ftsTime(ev.Stale);
  o["time"] = ftsTime(ev.Time);
  o["type"] = ev.Type;
  o["uid"] = ev.UID;
  return o;
}

namespace {

// The cached objects ("a-" types) the caller may see, of the letter when
// one is asked, that pass the test; in the cache's order (by receive time).
// The cache is walked in place, under its lock, and only the matches are
// kept and sorted.
template <class Test>
boost::json::array ftsCachedObjects(const FtsDeps& d, const Request& r, Test&& inside) {
  boost::json::array rows;
  if (!d.hub) return rows;
  const IdentityPtr id = identityOf(r);
  // An attitude word that is missing or not in the table means no filter, not an empty result.
  const std::optional<char> letter = ftsAttitude(r.query("attitude").value_or(""));
  std::vector<MessagePtr> kept;
  d.hub->VisitCached([&](const Message& m) {
    const cot::Event& ev = m.Event;
    if (!ev.Is("a-") || !visibleTo(id.get(), m)) return;
    // The letter is the third character of the type, as in "a-h-G"; a shorter type cannot match
    // and must not be indexed.
    if (letter && (ev.Type.size() <= 2 || ev.Type[2] != *letter)) return;
    if (!inside(ev.Point.Lat, ev.Point.Lon)) return;
    // Keeps a reference to the message, not its bare address, because the rows are built after the
    // walk, when the cache may already have changed.
    kept.emplace_back(const_cast<Message*>(&m));
  });
  // Stable, so objects received at the same moment stay in the order of the walk.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const MessagePtr& a, const MessagePtr& b) { return a->Received < b->Received; });
  rows.reserve(kept.size());
  for (const MessagePtr& m : kept) rows.emplace_back(ftsGeoRow(m->Event));
  return rows;
}

// A missing parameter and an unreadable one both give def.
double ftsQueryNumber(const Request& r, std::string_view name, double def) {
  auto v = r.query(name);
  return v ? cot::parseFloat(*v, def) : def;
}

// POST and PUT differ in one point: put requires a uid, while a post without one gets a new one. A
// post may also name an existing uid and so update that object.
void ftsGeoObject(const FtsDeps& d, Request& r, Response& w, bool put) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  auto pos = ftsPosition(b, w);
  if (!pos) return;
  double la = pos->lat, lo = pos->lon;
  if (auto dist = b.num("distance")) {
    double bearing = 360;
    // A missing bearing counts as 360, one that is there but does not read as a number as 0;
    // value() tells the two cases apart, which num() alone could not.
    if (b.value("bearing")) bearing = b.num("bearing").value_or(0);
    std::tie(la, lo) = destinationPoint(la, lo, *dist, bearing);
  }
  std::string uid = b.str("uid");
  if (uid.empty()) {
    if (put) return writeText(w, 400, "uid is a required parameter");
    uid = cot::NewUID();
  }
  const std::string geoObject = b.str("geoObject");
  if (!ftsGeoObjectAllowed(geoObject)) return writeText(w, 400, kFtsBadGeoObject);
  // Has to follow the choice of the uid and precede publishing, which would put the new event out
  // under that uid.
  if (ftsForeignUID(d, r, w, uid)) return;
  const IdentityPtr id = identityOf(r);
  const std::string creator = id ? id->Name : std::string();
  // Compared as text, so JSON true and the string "true" both count.
  const bool repeat = b.str("repeat") == "true";
  // Null also when repeating was asked for but the store is closed; the object is then published
  // without being stored for repetition.
  Repeated* rep = repeat && d.repeated ? d.repeated() : nullptr;
  if (rep && !(id && id->Admin)) {
    // Each creator keeps a bounded number of objects alive; replacing one
    // of them does not count.
    size_t mine = 0;
    bool replacing = false;
    // Counts the creator's records and notes whether uid is among them. With 100 records held,
    // posting one of those uids again passes, a new uid is refused.
    rep->Records().Each([&](const std::string& key, RepeatedMessage& rec) {
      if (rec.creator != creator) return true;
      ++mine;
      if (key == uid) replacing = true;
      return true;
    });
    if (!replacing && mine >= kFtsMaxRepeated)
      return writeText(w, 400, "you already repeat 100 objects; stop some first");
  }
  // Without a usable "timeout" the object lives for 300 seconds.
  cot::Event ev = cot::New(uid, ftsCoTType(geoObject, b.str("attitude")), ftsHow(b.str("how")),
                           ftsLifetime(b, std::chrono::seconds(300)));
  ftsPoint(ev, la, lo);
  // A reference into ev, so the details must be complete before ev is moved into ftsPublish.
  xmltree::Node& detail = ev.Detail();
  detail.AddNew("contact", "callsign", ftsOr(b.str("name"), "Object"));
  if (std::string remarks = b.str("remarks"); !remarks.empty())
    detail.AddNew("remarks").Text = std::move(remarks);
  detail.AddNew("archive");
  MessagePtr m = ftsPublish(d, r, std::move(ev));
  if (!m) return ftsUnavailable(w);
  // Stored only after publishing, from the identified message. A failure here answers 500 but does
  // not take back the event that already went out.
  if (rep) {
    if (auto added = rep->addRepeated(*m, creator); !added) return writeTextError(w, 500, added.error());
  }
  // The uid is the whole answer; after a post without one, this is how the client learns which uid
  // to use for later updates.
  writeText(w, 200, uid);
}

}  // namespace

void ftsGeoRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.user("POST /ManageGeoObject/postGeoObject",
           [d](Request& r, Response& w) { ftsGeoObject(*d, r, w, false); },
           {.name = "ftsGeoObject", .blocking = true});
  add.user("PUT /ManageGeoObject/putGeoObject",
           [d](Request& r, Response& w) { ftsGeoObject(*d, r, w, true); },
           {.name = "ftsGeoObject", .blocking = true});
  add.user("GET /ManageGeoObject/getGeoObject",
           [d](Request& r, Response& w) {
             // A missing coordinate reads as 0, so a request without any searches around latitude
             // 0, longitude 0.
             const double lat = ftsQueryNumber(r, "latitude", 0), lon = ftsQueryNumber(r, "longitude", 0);
             double radius = ftsQueryNumber(r, "radius", std::numeric_limits<double>::quiet_NaN());
             // The negated comparison catches the NaN of a missing or unreadable radius along with
             // zero and negative values; all of them become 100 metres.
             if (!(radius > 0)) radius = 100;
             writeJSON(w, 200, boost::json::value(ftsCachedObjects(*d, r, [&](double la, double lo) {
                         // An object exactly at the radius is included, and so is one whose
                         // distance is NaN, because every comparison with NaN is false.
                         return !(distanceMeters(lat, lon, la, lo) > radius);
                       })));
           },
           {.name = "ftsGetGeoObjects", .blocking = true});
  add.user("GET /ManageGeoObject/getGeoObjectByZone",
           [d](Request& r, Response& w) {
             // The zone is parsed before the cache is walked, so a bad request gets its 400
             // without taking the cache's lock.
             auto zone = parseZone(r);
             if (!zone) return writeText(w, 400, zone.error().message());
             writeJSON(w, 200, boost::json::value(ftsCachedObjects(*d, r, [&](double la, double lo) {
                         return zone->contains(la, lo);
                       })));
           },
           {.name = "ftsGeoByZone", .blocking = true});
}

}  // namespace kelb::server
