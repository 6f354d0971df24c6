// Drones with their sensor cone and the points their sensors look at.
#include <boost/json/object.hpp>

#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server {

namespace {

// Turns posted drones and sensor points into CoT events and publishes them. Both handlers read the
// body, check the position, settle the UID, let ftsForeignUID refuse it and only then publish.
// This function builds the point event for both, with a fresh UID and with a link to the drone
// only when a drone UID is given; ftsSPI puts the request's own UID in its place if there is one.
// A drone post with both sensor coordinates yields two events, the drone first.
cot::Event spiEvent(std::string_view droneUID, std::string name, std::chrono::seconds lifetime, double lat,
                    double lon) {
  cot::Event ev = cot::New(cot::NewUID(), "b-m-p-s-p-i", "m-g", lifetime);
  ftsPoint(ev, lat, lon);
  xmltree::Node& detail = ev.Detail();
  detail.AddNew("contact", "callsign", name);
  if (!droneUID.empty()) detail.AddNew("link", "uid", droneUID, "type", "a-f-A-M-F-Q", "relation", "p-p");
  detail.AddNew("archive");
  return ev;
}

void ftsDrone(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  auto pos = ftsPosition(b, w);
  if (!pos) return;
  auto spiLat = b.num("SPILatitude"), spiLon = b.num("SPILongitude");
  // Both coordinates are needed: with only one of them the post counts as a drone without a sensor
  // point.
  const bool spi = spiLat && spiLon;
  // Tested before anything is published, so a bad sensor point does not leave a drone event
  // behind.
  if (spi && !ftsOnEarth(*spiLat, *spiLon)) return writeText(w, 400, kFtsOffEarth);
  const std::string uid = ftsOr(b.str("uid"), cot::NewUID());
  if (ftsForeignUID(d, r, w, uid)) return;
  // Used for the drone and its sensor point alike; 300 seconds when the post names no lifetime.
  const std::chrono::seconds lifetime = ftsLifetime(b, std::chrono::seconds(300));
  cot::Event ev = cot::New(uid, "a-f-A-M-F-Q", "m-g", lifetime);
  ftsPoint(ev, pos->lat, pos->lon);
  xmltree::Node& detail = ev.Detail();
  detail.AddNew("contact", "callsign", ftsOr(b.str("name"), "Drone"));
  // Missing values fall back one by one: a post with only Range "250" gives fov 45, range 250 and
  // azimuth 0.
  detail.AddNew("sensor", "fov", ftsOr(b.str("FieldOfView"), "45"), "vfov", "45", "range",
                ftsOr(b.str("Range"), "100"), "azimuth", ftsOr(b.str("Bearing"), "0"), "elevation", "0",
                "roll", "0", "model", "Drone", "type", "r-e", "strokeColor", "-16777216", "fovAlpha", "0.3",
                "displayMagneticReference", "0", "hideFov", "false");
  if (std::string video = b.str("VideoURLUID"); !video.empty()) {
    // The URL may carry a user name and password: only a feed the caller
    // may see goes into the event.
    Videos* store = d.videos ? d.videos() : nullptr;
    auto feed = store ? store->Get(video) : std::nullopt;
    // Holds d by reference, which is enough because it is used only within this call. Without a
    // directory the mask is empty.
    MaskFn mask = [&d](const std::vector<std::string>& names) {
      return d.dir ? d.dir->Mask(names) : GroupMask{};
    };
    // An unknown or hidden feed is no error: the drone goes out without its video.
    if (feed && videoVisible(identityOf(r), *feed, mask))
      detail.AddNew("__video", "url", feed->URL(), "uid", video);
  }
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  // The form of the reply depends on the post: plain text with one UID here, a JSON object with
  // both UIDs below.
  if (!spi) return writeText(w, 200, uid);
  cot::Event s = spiEvent(uid, ftsOr(b.str("SPIName"), "SPI"), lifetime, *spiLat, *spiLon);
  // Copied first, because the event is moved away by the publish.
  const std::string spiUID = s.UID;
  if (!ftsPublish(d, r, std::move(s))) return ftsUnavailable(w);
  boost::json::object o;
  o["SPI_uid"] = spiUID;
  o["uid"] = uid;
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void ftsSPI(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  auto pos = ftsPosition(b, w);
  if (!pos) return;
  cot::Event ev = spiEvent(b.str("droneUid"), ftsOr(b.str("name"), "SPI"),
                           ftsLifetime(b, std::chrono::seconds(300)), pos->lat, pos->lon);
  // Replaced before the check that follows, so that the check sees the UID that will be published.
  if (std::string uid = b.str("uid"); !uid.empty()) ev.UID = std::move(uid);
  if (ftsForeignUID(d, r, w, ev.UID)) return;
  const std::string uid = ev.UID;
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, uid);
}

}  // namespace

void ftsSensorRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.user("POST /Sensor/postDrone", [d](Request& r, Response& w) { ftsDrone(*d, r, w); },
           {.name = "ftsDrone", .blocking = true});
  add.user("POST /Sensor/postSPI", [d](Request& r, Response& w) { ftsSPI(*d, r, w); },
           {.name = "ftsSPI", .blocking = true});
}

}  // namespace kelb::server
