/*
 * Turns drone telemetry carried in a video stream into map events. onStreamMetadata limits the
 * rate per stream, decodes the unit, and passes the events built by uasEvents to the publish
 * callback with the groups from metadataGroups. Only the map of last update times is shared state;
 * mu_ guards it and is not held while decoding or publishing. forget() has to be called when a
 * stream goes away, as entries are not removed otherwise.
 */
#include "server/video/uas.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "klv/klv.hpp"
#include "media/registry.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

namespace {

using namespace std::chrono_literals;
using Groups = std::vector<std::string>;

constexpr auto kMinInterval = 1s;
// Much longer than the one-second interval, so a few lost or unusable units do not make the events
// go stale.
constexpr auto kStaleAfter = 15s;
constexpr std::string_view kAircraftType = "a-f-A-M-F-Q";

std::string dashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

// Characters that would break a line, move the cursor or reorder the text
// around them on a client's screen.
bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

std::string fixed(double v, int digits) {
  return fmt::format("{:.{}f}", v, digits);
}

}  // namespace

std::string uasUID(std::string_view path) {
  return "uas-" + dashed(path);
}

std::string uasText(std::string_view raw) {
  const std::string repaired = utf8::RepairRuns(raw);
  std::string kept;
  // A UTF-8 character takes at most four bytes, so this holds the longest possible result without
  // growing.
  kept.reserve(std::min(repaired.size(), kMaxUASText * 4));
  std::string_view s = repaired;
  // Leading white space does not count toward the limit.
  s = utf8::TrimSpace(s);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < kMaxUASText;) {
    std::size_t len = 1;
    char32_t c = utf8::Decode(s, i, len);
    // Only kept characters count toward the limit. Dropped ones disappear without a substitute, so
    // "A", tab, "B" becomes "AB".
    if (!dropped(c)) {
      kept.append(s.substr(i, len));
      ++chars;
    }
    i += len;
  }
  // Trimmed again because the cut may fall right after a blank, or a dropped character may have
  // shielded one at the start.
  return std::string(utf8::TrimSpace(kept));
}

std::size_t UASTelemetry::tracked() const {
  std::lock_guard lk(mu_);
  return uasSeen_.size();
}

void UASTelemetry::forget(std::string_view path) {
  std::lock_guard lk(mu_);
  // If the path is published again, its first usable unit goes out at once instead of waiting out
  // the old interval.
  if (auto it = uasSeen_.find(path); it != uasSeen_.end()) uasSeen_.erase(it);
}

void UASTelemetry::onStreamMetadata(const std::shared_ptr<media::Stream>& s, std::string_view unit) {
  if (!s || !d_.publish) return;
  auto cfg = d_.config();
  if (cfg->videoServer.hideUAS) return;
  const auto now = std::chrono::steady_clock::now();
  // Within the second nothing is published whatever the unit holds, so the
  // decoding of most units is skipped.
  {
    std::lock_guard lk(mu_);
    auto it = uasSeen_.find(s->Name);
    if (it != uasSeen_.end() && now - it->second < kMinInterval) return;
  }
  std::optional<klv::UAS> last;
  for (std::string_view set : klv::FindAll(unit)) {
    // Sets that do not parse are skipped and the last good one wins. If that one lacks a sensor
    // position nothing is published, even when an earlier set had one.
    if (auto u = klv::Parse(set)) last = std::move(*u);
  }
  if (!last || !last->HasSensor) return;
  {
    std::lock_guard lk(mu_);
    // Checked again because the lock was released for decoding and another call may have stored a
    // time since. Storing it only now means a unit without a position does not use up the second.
    auto [it, fresh] = uasSeen_.try_emplace(s->Name, now);
    if (!fresh) {
      if (now - it->second < kMinInterval) return;
      it->second = now;
    }
  }
  const Groups groups = metadataGroups(*s);
  for (cot::Event& ev : uasEvents(*cfg, s->Name, *last)) d_.publish(std::move(ev), groups);
}

Groups UASTelemetry::metadataGroups(const media::Stream& s) const {
  // Present, even empty, once the live video service published the stream.
  if (auto g = s.MetaAs<Groups>("groups")) return *g;
  // A source's stream that is not published yet (no key frame so far).
  auto cfg = d_.config();
  for (const VideoSource& src : cfg->videoServer.sources) {
    // A source without a path is known by its name. Both are cleaned before comparing, so a
    // differently written setting still matches the stream.
    auto p = media::CleanPath(src.path.empty() ? src.name : src.path);
    if (p && *p == s.Name) return src.groups;
  }
  return {};
}

std::vector<cot::Event> UASTelemetry::uasEvents(std::string_view path, const klv::UAS& u) const {
  // The temporary shared pointer lives until the call returns, so the configuration stays valid
  // for the whole build even if it is replaced meanwhile.
  return uasEvents(*d_.config(), path, u);
}

std::vector<cot::Event> UASTelemetry::uasEvents(const Config& cfg, std::string_view path,
                                                const klv::UAS& u) const {
  std::string name;
  // The first text with something left after cleaning is used, so a designation made only of
  // control characters gives way to the tail number.
  for (const std::string* t : {&u.Designation, &u.TailNumber, &u.Mission}) {
    name = uasText(*t);
    if (!name.empty()) break;
  }
  if (name.empty()) name = std::string(path);
  // Depends on the path alone, so successive updates carry the same identifier and clients move
  // the existing marker. "cams/a" gives "uas-cams-a", and the other two events add a suffix to it.
  const std::string uid = uasUID(path);
  std::vector<cot::Event> out;
  out.reserve(3);

  cot::Event air = cot::New(uid, std::string(kAircraftType), "m-g", kStaleAfter);
  air.Point.Lat = u.SensorLat;
  air.Point.Lon = u.SensorLon;
  // Prefers the height above the ellipsoid, then the plain altitude, and otherwise marks the
  // height as unknown.
  air.Point.Hae = u.HasHAE ? u.SensorHAE : u.HasAlt ? u.SensorAlt : cot::kUnknown;
  air.Point.Ce = 10;
  air.Point.Le = 10;
  air.Detail().Children.reserve(5);
  air.Detail().AddNew("contact", "callsign", name);
  if (u.HasHeading) {
    xmltree::Node& tr = air.Detail().AddNew("track", "course", fixed(u.Heading, 1));
    if (u.HasGroundSpeed) tr.SetAttr("speed", fixed(u.GroundSpeed, 1));
  }
  if (cfg.videoServer.rtspPort > 0) {
    air.Detail().AddNew("__video", "url", d_.rtspURL ? d_.rtspURL(path) : std::string(), "uid",
                      "kelb-tak-live-" + dashed(path));
  }
  if (u.HasFOV) {
    xmltree::Node& sn = air.Detail().AddNew(
        "sensor", "type", "r-e", "version", "0.6", "fov", fixed(u.HFOV, 2), "vfov", fixed(u.VFOV, 2),
        "azimuth", fixed(std::fmod(u.SensorRelAzimuth + u.Heading + 720, 360), 1), "north", "0", "fovAlpha",
        "0.3", "fovRed", "1", "fovGreen", "1", "fovBlue", "1", "strokeColor", "-1", "strokeWeight", "1",
        "hideFov", "false", "displayMagneticReference", "0");
    // Fourteen attributes are set above and up to four follow.
    sn.Attrs.reserve(18);
    if (u.HasRelElev) sn.SetAttr("elevation", fixed(u.Pitch + u.SensorRelElev, 1));
    if (u.HasSlant) sn.SetAttr("range", fixed(u.SlantRange, 0));
    sn.SetAttr("roll", fixed(u.SensorRelRoll, 1));
    if (std::string model = uasText(u.SensorName); !model.empty()) sn.SetAttr("model", model);
  }
  air.Detail().AddNew("remarks").Text = "Drone telemetry from video " + std::string(path);
  out.push_back(std::move(air));

  if (u.HasFrame) {
    cot::Event spi = cot::New(uid + "-spi", "b-m-p-s-p-i", "m-g", kStaleAfter);
    spi.Point.Lat = u.FrameLat;
    spi.Point.Lon = u.FrameLon;
    spi.Point.Hae = u.HasFrameElevation ? u.FrameElev : cot::kUnknown;
    spi.Detail().Children.reserve(3);
    spi.Detail().AddNew("contact", "callsign", name + " SPI");
    spi.Detail().AddNew("link", "uid", uid, "type", kAircraftType, "relation", "p-p", "parent_callsign", name);
    spi.Detail().AddNew("precisionlocation", "geopointsrc", "Calc", "altsrc", "Calc");
    out.push_back(std::move(spi));
  }

  // The averaging and the wrap-around below both rely on exactly four corners; any other number
  // gives no footprint.
  if (u.Corners.size() == 4) {
    cot::Event fp = cot::New(uid + "-footprint", "u-d-f", "h-e", kStaleAfter);
    double lat = 0, lon = 0;
    for (const klv::Corner& c : u.Corners) {
      lat += c.Lat;
      lon += c.Lon;
    }
    // The mean of the corners serves as the event's own position: latitudes 10, 10, 12 and 12 give
    // 11.
    fp.Point.Lat = lat / 4;
    fp.Point.Lon = lon / 4;
    fp.Detail().Children.reserve(10);
    fp.Detail().AddNew("contact", "callsign", name + " footprint");
    // Runs five times, and 4 % 4 leads back to corner 0, so the outline ends where it began and is
    // closed.
    for (int i = 0; i <= 4; ++i) {
      const klv::Corner& c = u.Corners[static_cast<std::size_t>(i % 4)];
      fp.Detail().AddNew("link", "point", fmt::format("{:.7f},{:.7f}", c.Lat, c.Lon));
    }
    fp.Detail().AddNew("strokeColor", "value", "-256");
    fp.Detail().AddNew("strokeWeight", "value", "2");
    fp.Detail().AddNew("fillColor", "value", "855703296");
    fp.Detail().AddNew("labels_on", "value", "false");
    out.push_back(std::move(fp));
  }
  return out;
}

}  // namespace kelb::server
