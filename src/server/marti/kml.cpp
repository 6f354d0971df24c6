// The KML servlets: the last-known picture as placemarks, and the network
// links that make a map program fetch it again every 10 seconds.
#include <algorithm>
#include <cmath>

#include <boost/beast/http/field.hpp>

#include "cot/number.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/filter/routes.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/frame/kml.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/servlets.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

// The secago form value: none when absent or empty; false when it is no
// whole number of 0 or more (the request was answered 400).
bool readSecago(const Request& r, Response& w, std::optional<int64_t>& out) {
  // An absent secago and an empty "secago=" both end as empty text here, so out stays unset and
  // the caller applies no age limit.
  const std::string text = r.query("secago").value_or("");
  if (text.empty()) return true;
  auto n = wholeNumber(text);
  if (!n || *n < 0) {
    writeText(w, 400, "Illegal value for parameter \"secago\"");
    return false;
  }
  out = *n;
  return true;
}

}  // namespace

// A pattern is a plain prefix with or without its star: "a-f" and "a-f*" both match "a-f-G", while
// "a-f-*" no longer matches a bare "a-f". Only one star at the end is cut, and only from the view,
// so the caller's list stays as it was. "*" alone matches every type. An empty list matches
// nothing, so latestKML tests for that before calling.
bool typeMatchesPrefix(std::string_view type, const std::vector<std::string>& patterns) {
  for (std::string_view p : patterns) {
    if (p.ends_with('*')) p.remove_suffix(1);
    if (type.starts_with(p)) return true;
  }
  return false;
}

// KML colours are written alpha, blue, green, red, so "ffffff00" is opaque cyan and "ff0000ff"
// opaque red, not the other way round. A type shorter than three characters is compared whole and
// falls through to yellow.
std::string_view affiliationKMLColor(std::string_view type) {
  const std::string_view a = type.substr(0, 3);
  if (a == "a-f" || a == "a-a") return "ffffff00";
  if (a == "a-h" || a == "a-s" || a == "a-j" || a == "a-k") return "ff0000ff";
  if (a == "a-n") return "ff00ff00";
  return "ff00ffff";
}

double haversineM(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = M_PI / 180;
  const double dLat = (lat2 - lat1) * rad, dLon = (lon2 - lon1) * rad;
  // Both sines are squared below, so the order of the points does not matter and the date line
  // needs no special case: from 179.5 to -179.5 the half difference is -179.5 degrees, whose
  // squared sine equals that of half a degree.
  const double s1 = std::sin(dLat / 2), s2 = std::sin(dLon / 2);
  const double a = s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2;
  // The factor already holds the 2 of the haversine formula. One degree of latitude gives an angle
  // of half a degree, 0.0087266 radians, and so about 111195 metres.
  return 12742000.0 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

void Marti::latestKML(Request& r, Response& w) const {
  std::optional<int64_t> secago;
  if (!readSecago(r, w, secago)) return;
  const std::vector<std::string> types = splitList(r.query("cotType").value_or(""));
  const IdentityPtr id = identityOf(r);
  const cot::Time now = cot::Now();
  // secago=0 leaves the zero time, which the filter below reads as no age limit, the same as an
  // absent value. With secago=60 an event stays if its own Time is at most 60 seconds before now.
  const cot::Time oldest = secago && *secago > 0 ? secondsBefore(now, *secago) : cot::Time{};
  std::vector<MessagePtr> cached = d_.hub ? d_.hub->Cached() : std::vector<MessagePtr>{};
  std::erase_if(cached, [&](const MessagePtr& m) {
    const cot::Event& ev = m->Event;
    if (!visibleTo(id.get(), *m)) return true;
    if (!oldest.IsZero() && ev.Time < oldest) return true;
    if (!types.empty() && !typeMatchesPrefix(ev.Type, types)) return true;
    // Exactly 0/0 counts as having no position. A point on the equator or the zero meridian stays
    // as long as its other coordinate is not zero.
    return ev.Point.Lat == 0 && ev.Point.Lon == 0;
  });
  // Sorting by UID keeps the placemarks in the same order from one fetch to the next, whatever
  // order the hub gives.
  std::sort(cached.begin(), cached.end(),
            [](const MessagePtr& a, const MessagePtr& b) { return a->Event.UID < b->Event.UID; });

  const std::string icon =
      (d_.frame ? d_.frame->baseURL(r) : std::string()) + "/Marti/api/iconimage?cotType=";
  std::string doc;
  doc.reserve(160 + cached.size() * (400 + icon.size()));
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  doc += kKMLOpen;
  doc += "<Document>";
  kmlElement(doc, "name", cfg()->name + " latest");
  std::string text;
  for (const MessagePtr& m : cached) {
    const cot::Event& ev = m->Event;
    doc += "<Placemark>";
    kmlElement(doc, "name", ev.Callsign().empty() ? ev.UID : ev.Callsign());
    text.assign(ev.Type).append(" ");
    cot::AppendTime(text, ev.Time);
    kmlElement(doc, "description", text);
    doc += "<Style><IconStyle><color>";
    doc += affiliationKMLColor(ev.Type);
    doc += "</color><Icon>";
    kmlElement(doc, "href", icon + escapeQuery(ev.Type));
    doc += "</Icon></IconStyle></Style><Point><coordinates>";
    // KML wants longitude before latitude, then height, with commas and no spaces, because white
    // space starts the next coordinate.
    cot::AppendFloat(doc, ev.Point.Lon);
    doc += ',';
    cot::AppendFloat(doc, ev.Point.Lat);
    doc += ',';
    cot::AppendFloat(doc, ev.Point.Hae);
    doc += "</coordinates></Point></Placemark>";
  }
  doc += "</Document></kml>";
  kmlReply(w, std::move(doc), "attachment; filename=\"LatestKML.kml\"");
}

void Marti::kmlMasterSA(Request& r, Response& w) const {
  std::optional<int64_t> secago;
  // The parsed number is not used further. The call is made so that a bad value is answered with
  // 400 here rather than by each link later.
  if (!readSecago(r, w, secago)) return;
  // The parameter goes into the links as it was written.
  const std::string secagoText = r.query("secago").value_or("");
  const std::string base = (d_.frame ? d_.frame->baseURL(r) : std::string()) + "/Marti/LatestKML?";
  static constexpr std::pair<std::string_view, std::string_view> kLinks[] = {{"Friendlies", "a-f"},
                                                                             {"Hostiles", "a-h"},
                                                                             {"Neutrals", "a-n"},
                                                                             {"Unknowns", "a-u"},
                                                                             {"Routes", "b-m-r"}};
  std::string doc = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>";
  doc += kKMLOpen;
  doc += "<Folder>";
  kmlElement(doc, "name", cfg()->name);
  doc += "<open>1</open>";
  for (const auto& [label, type] : kLinks) {
    doc += "<NetworkLink>";
    kmlElement(doc, "name", label);
    doc += "<open>0</open><Link>";
    // base ends in "?", so cotType follows directly and secago needs the "&". With secago=300 the
    // first link's query is "cotType=a-f&secago=300", which latestKML reads back through
    // typeMatchesPrefix and readSecago.
    std::string href = base + "cotType=" + escapeQuery(type);
    if (!secagoText.empty()) href += "&secago=" + escapeQuery(secagoText);
    kmlElement(doc, "href", href);
    doc += "<refreshMode>onInterval</refreshMode><refreshInterval>10</refreshInterval></Link></NetworkLink>";
  }
  doc += "</Folder></kml>";
  kmlReply(w, std::move(doc), "filename=TAK-Master-Links.kml");
}

}  // namespace kelb::server
