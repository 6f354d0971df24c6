/*
 * Turns aircraft reports from two kinds of source into CoT events. BaseStation text lines go one
 * at a time through SbsState::line, which merges them per aircraft under a lock and from time to
 * time hands out a copy of the merged record. A dump1090 list arrives parsed, and dump1090Events
 * fills the newer fields from their older names before use. Both ways share one record type, from
 * which adsbEvent builds the event.
 */
#include "server/feeds/aircraft.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "server/hub/text.hpp"
#include "server/missions/mission.hpp"

namespace kelb::server {

namespace {

constexpr double kFeet = 0.3048;

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trimmed(std::string_view s) {
  return utf8::TrimSpace(s);
}

// The barometric altitude in feet: none when it holds no value, 0 for a
// text such as "ground".
std::optional<double> baroFeet(const json::Raw& raw) {
  std::string_view b = trimmed(raw.bytes);
  if (b.empty() || b == "null") return std::nullopt;
  const char c = b.front();
  // The bytes are raw JSON, so a text still has its opening quote and falls through to 0, while a
  // number starts with a digit or a minus sign.
  if (c == '-' || (c >= '0' && c <= '9')) {
    double v = cot::parseFloat(b, std::numeric_limits<double>::quiet_NaN());
    if (cot::Finite(v)) return v;
  }
  return 0.0;
}

void addItem(std::string& out, std::string_view a, std::string_view b = {}) {
  if (!out.empty()) out += ", ";
  out += a;
  out += b;
}

}  // namespace

std::optional<double> sbsFloat(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  double v = cot::parseFloat(text, std::numeric_limits<double>::quiet_NaN());
  if (!cot::Finite(v)) return std::nullopt;
  return v;
}

std::optional<cot::Event> adsbEvent(std::chrono::nanoseconds stale, const AdsbAircraft& a) {
  if (!a.lat || !a.lon || a.hex.empty()) return std::nullopt;
  if (a.seen_pos && *a.seen_pos > kMaxPositionAge) return std::nullopt;
  std::string_view hexView = a.hex;
  if (hexView.starts_with('~')) hexView.remove_prefix(1);
  const std::string hex = upperASCII(hexView);
  const bool military = (a.dbFlags & 1) != 0;
  std::string_view type = military ? "a-n-A-M-F" : "a-n-A-C-F";
  const std::string cat = upperASCII(a.category);
  // The category overrides the default type; B6, C1 and C2 give one type whether the military bit
  // is set or not.
  if (cat == "A7") {
    type = military ? "a-n-A-M-H" : "a-n-A-C-H";
  } else if (cat == "B6") {
    type = "a-n-A-M-F-Q";
  } else if (cat == "C1" || cat == "C2") {
    type = "a-n-G-E-V";
  }

  cot::Event ev = cot::New("ICAO-" + hex, std::string(type), "m-g", stale);
  ev.Detail().Children.reserve(4);
  ev.Point.Lat = *a.lat;
  ev.Point.Lon = *a.lon;
  ev.Point.Ce = cot::kUnknown;
  ev.Point.Le = cot::kUnknown;
  // Geometric altitude wins over barometric. An alt_baro of "ground" gives 0, and only an aircraft
  // with neither value gets kUnknown.
  if (a.alt_geom) {
    ev.Point.Hae = *a.alt_geom * kFeet;
  } else if (auto baro = baroFeet(a.alt_baro)) {
    ev.Point.Hae = *baro * kFeet;
  } else {
    ev.Point.Hae = cot::kUnknown;
  }

  const std::string_view flight = trimmed(a.flight);
  const std::string_view reg = trimmed(a.r);
  // Both texts were trimmed first, so a flight of blanks counts as empty and the registration,
  // then the hex address, takes its place.
  std::string_view callsign = !flight.empty() ? flight : !reg.empty() ? reg : std::string_view(hex);
  ev.Detail().AddNew("contact", "callsign", callsign);
  if (a.track || a.gs) {
    xmltree::Node& tr = ev.Detail().AddNew("track");
    if (a.track) tr.SetAttr("course", cot::FormatFloat(*a.track));
    if (a.gs) tr.SetAttr("speed", cot::FormatFloat(*a.gs * cot::kKnot));
  }
  ev.Detail().AddNew("_aircot_", "flight", flight, "reg", reg, "cat", a.category, "icao", hex, "squawk",
                     a.squawk, "type", a.t);

  std::string remarks;
  remarks.reserve(96);
  // A declared emergency suppresses the squawk alarm, so the remarks open with one alarm at most;
  // the plain squawk is still listed further on.
  const bool declared = !a.emergency.empty() && a.emergency != "none";
  if (declared) {
    addItem(remarks, "EMERGENCY ", upperCase(a.emergency));
  } else if (a.squawk == "7500" || a.squawk == "7600" || a.squawk == "7700") {
    addItem(remarks, "EMERGENCY SQUAWK ", a.squawk);
  }
  if (!a.t.empty()) addItem(remarks, "Type ", a.t);
  if (!reg.empty()) addItem(remarks, "Registration ", reg);
  if (!flight.empty()) addItem(remarks, "Flight ", flight);
  if (!a.squawk.empty()) addItem(remarks, "Squawk ", a.squawk);
  addItem(remarks, "ICAO ", hex);
  if (military) addItem(remarks, "Military");
  ev.Detail().AddNew("remarks").Text = std::move(remarks);
  return ev;
}

std::optional<AdsbAircraft> SbsState::line(std::string_view text, Clock::time_point now) {
  text = trimmed(text);
  // At most the 20 fields read below are looked at; the rest of the line is
  // never split.
  std::array<std::string_view, 20> f{};
  std::size_t n = 0;
  {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = text.find(',', start);
      if (n < f.size()) f[n] = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
      ++n;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // n counts every field though only 20 are kept. Fields the line lacks after f[10] are empty
  // views, which leave the stored values as they are.
  if (n < 11 || f[0] != "MSG") return std::nullopt;
  std::string_view identView = trimmed(f[4]);
  if (identView.size() < 6 || identView.size() > kMaxIdent) return std::nullopt;
  std::string key = LowerASCII(identView);
  for (std::string_view& v : f) v = trimmed(v);

  std::lock_guard lk(mu_);
  auto it = tracks_.find(key);
  if (it == tracks_.end()) {
    if (tracks_.size() > kSweepAbove) {
      std::erase_if(tracks_, [&](const auto& kv) { return now - kv.second.touched > kUntouched; });
    }
    if (tracks_.size() >= kMaxTracks) return std::nullopt;
    it = tracks_.emplace(key, Track{}).first;
    it->second.a.hex = key;
  }
  Track& t = it->second;
  AdsbAircraft& a = t.a;
  t.touched = now;
  if (!f[10].empty()) a.flight = std::string(f[10]);
  // An empty altitude keeps the last one, but text that is not a number clears it, so no outdated
  // height stays.
  if (!f[11].empty()) {
    if (sbsFloat(f[11])) {
      a.alt_baro.bytes = std::string(f[11]);
    } else {
      a.alt_baro.bytes.clear();
    }
  }
  if (auto v = sbsFloat(f[12])) a.gs = v;
  if (auto v = sbsFloat(f[13])) a.track = v;
  auto lat = sbsFloat(f[14]);
  auto lon = sbsFloat(f[15]);
  // Both halves must come in one line, or a new latitude would be paired with an old longitude;
  // exactly 0,0 is taken as no position.
  if (lat && lon && !(*lat == 0 && *lon == 0)) {
    a.lat = lat;
    a.lon = lon;
    t.posAt = now;
    t.hasPos = true;
  }
  if (!f[17].empty()) a.squawk = std::string(f[17]);
  if (f[19] == "-1" || f[19] == "1") {
    a.emergency = "general";
  } else if (f[19] == "0") {
    a.emergency.clear();
  }
  // Values are merged before this check, so a line held back still counts: with lines at 0, 1 and
  // 2 s, the third hands out what the second brought.
  if (!t.hasPos || (t.sent && now - t.sentAt < kEvery)) return std::nullopt;
  t.sentAt = now;
  t.sent = true;
  // seen_pos goes on the copy alone, as the age holds for this moment only. Once positions stop
  // for over 60 s, adsbEvent gives no event, however many other lines arrive.
  AdsbAircraft out = a;
  out.seen_pos = std::chrono::duration<double>(now - t.posAt).count();
  return out;
}

std::size_t SbsState::size() const {
  std::lock_guard lk(mu_);
  return tracks_.size();
}

std::string dump1090URL(std::string_view url) {
  std::string_view beforeQuery = url.substr(0, url.find('?'));
  if (LowerASCII(beforeQuery).ends_with(".json")) return std::string(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    std::string s(url);
    while (s.ends_with('/')) s.pop_back();
    return s + "/data/aircraft.json";
  }
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  while (path.ends_with('/')) path.pop_back();
  // Replacing just the encoded path keeps the query and existing escapes: /radar/?x=1 becomes
  // /radar/data/aircraft.json?x=1.
  u.set_encoded_path(path + "/data/aircraft.json");
  return std::string(u.buffer());
}

std::vector<cot::Event> dump1090Events(Dump1090File& file) {
  std::vector<cot::Event> out;
  out.reserve(file.aircraft.size());
  for (Dump1090Aircraft& a : file.aircraft) {
    // A "ground" in alt_baro counts as a value, so the older field is used only where alt_baro is
    // missing, null or blank. The text is moved out, which changes the caller's file.
    if (!baroFeet(a.alt_baro) && !a.altitude.empty()) a.alt_baro = std::move(a.altitude);
    if (!a.gs && a.speed) a.gs = a.speed;
    if (auto ev = adsbEvent(kAircraftStale, a)) out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace kelb::server
