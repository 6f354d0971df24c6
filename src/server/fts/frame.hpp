// The FreeTAKServer-compatible API on the API port: a route table of its
// own that the port asks before the main one (HttpFrame::setAPIPortRoutes),
// the reading of its flat JSON bodies, and the publishing of the events its
// handlers build. Every event goes out from the shared API client with the
// caller's write groups (to everyone for an administrator), like any client's.
//
//   auto table = ftsRoutes(std::make_shared<FtsDeps>(FtsDeps{.hub = &hub, ...}));
//   frame.setAPIPortRoutes(table);
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/files/files.hpp"
#include "server/http/request.hpp"
#include "server/hub/message.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

struct Config;
class Hub;
class Directory;
class Repeated;
class Videos;
class RouteTable;
class Dashboard;
class Devices;
class Missions;
class MissionAPI;
class ExCheck;
class PeerManager;
class Federation;

struct FtsDeps {
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  // The shared relay client "api", source of every event posted over HTTP.
  std::function<ClientPtr()> apiClient;
  // The server's own CoT UID.
  std::function<std::string()> serverUID;
  // The stores; null while closed.
  std::function<Repeated*()> repeated;
  std::function<Videos*()> videos;
  Logger log;

  // ---- clients, files, missions, users and federations; each empty or
  // null while its area is not there.
  std::function<Dashboard*()> dashboard;
  std::function<Devices*()> devices;
  // The file area (its `res` null while the file store is not open).
  std::function<FilesDeps()> files;
  std::function<Missions*()> missions;
  std::function<MissionAPI*()> missionApi;
  std::function<std::shared_ptr<ExCheck>()> excheck;
  // The outgoing links and the federation server.
  std::function<std::shared_ptr<PeerManager>()> peers;
  std::function<Federation*()> federation;
  // UpdateConfig of the server: edit runs on a private copy; the
  // configuration in force afterwards and the edit's or the save's error.
  std::function<std::pair<std::shared_ptr<const Config>, Status>(const std::function<Status(Config&)>& edit)>
      updateConfig;
  // Brings the outgoing links in line with the configuration in force.
  std::function<void()> reloadPeers;
};

// A decoded request body: keys matched exactly.
struct ftsBody {
  boost::json::object values;

  const boost::json::value* value(std::string_view key) const;
  // Text trimmed; a number in plain decimal with the fewest digits that read
  // back the same ("12", "1.5"); "true"/"false"; anything else empty.
  std::string str(std::string_view key) const;
  // A finite number, or a text that reads as one.
  std::optional<double> num(std::string_view key) const;
  // The first key whose str is not empty, read so.
  std::string first(std::initializer_list<std::string_view> keys) const;
};

// s, or def when s is empty.
inline std::string ftsOr(std::string s, std::string_view def) {
  return s.empty() ? std::string(def) : s;
}
// The str reading of one value.
std::string ftsText(const boost::json::value& v);
// The body read through 1 MiB; empty or blank is an empty object; anything
// but a JSON object (or null) is the error "invalid JSON".
Result<ftsBody> readFTS(const Request& r);

// The body, or none after answering 400 with the reader's error.
std::optional<ftsBody> ftsRead(const Request& r, Response& w);
// "latitude" and "longitude", both numbers and on the earth; none after
// answering 400.
struct ftsLatLon {
  double lat = 0, lon = 0;
};
std::optional<ftsLatLon> ftsPosition(const ftsBody& b, Response& w);

// The event as a message of the caller from the API client, identified and
// routed through the hub; null when the API client is not there.
MessagePtr ftsPublish(const FtsDeps& d, const Request& r, cot::Event ev);

// Lifetimes have an upper bound: ten years.
inline constexpr std::chrono::seconds kFtsMaxLifetime{315360000};
// "timeout" in whole seconds when above 0, at most ten years; else def.
std::chrono::seconds ftsLifetime(const ftsBody& b, std::chrono::seconds def);
// The point at lat/lon, height and errors unknown.
void ftsPoint(cot::Event& ev, double lat, double lon);
inline bool ftsOnEarth(double lat, double lon) {
  return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}
inline constexpr std::string_view kFtsOffEarth =
    "latitude must be between -90 and 90 and longitude between -180 and 180";
// Whether a caller who is not an administrator would take over, with uid, a
// live object it may not see (posted for other groups through the same API
// client); answered 403 in w when so.
bool ftsForeignUID(const FtsDeps& d, const Request& r, Response& w, std::string_view uid);
// 503 when the API client is not there.
void ftsUnavailable(Response& w);

// The route table of the API port.
std::shared_ptr<RouteTable> ftsRoutes(std::shared_ptr<const FtsDeps> d);

// The handlers' registrations (the router does not depend on their order).
struct RouteAdders;
void ftsGeoRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsChatRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsEmergencyRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsSensorRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsVideoRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsStatusRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsPackageRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsUserRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsFederationRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);
void ftsExCheckRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d);

// The objects of a body's list key, in order: entries that are not objects
// skipped; a key that is missing or not a list gives none.
std::vector<ftsBody> ftsObjects(const ftsBody& b, std::string_view key);

}  // namespace kelb::server
