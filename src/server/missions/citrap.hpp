// CI-TRAP incident reports: zip archives whose "report.xml" describes the
// report, kept as a record of db/citrap.jsonl, the archive as the stored
// file "citrap-<id>" and a mission named by the report id for attachments.
//
//   auto reports = Reports::OpenReports(dataDir);
//   auto ct = std::make_shared<CITrap>(CITrapDeps{.reports = reports->get(), ...});
//   citrapRoutes(ct, table.adder(Access::Client));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/files/files.hpp"
#include "server/http/routes.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"
#include "server/missions/missions.hpp"
#include "server/frame/places.hpp"
#include "store/collection.hpp"

namespace kelb::server {

class MissionAPI;
class ExCheck;

struct CITrapReport {
  std::string ID, Type, Title, UserCallsign, UserDescription;
  cot::Time DateTime;
  std::string DateTimeDescription, Location, LocationDescription, EventScale, Importance, Status, Tags;
  std::string ClientUID, Hash;
  std::vector<std::string> Groups;
  double Lat = 0, Lon = 0;

  static constexpr auto fields() {
    using T = CITrapReport;
    return std::tuple{json::field("id", &T::ID),
                      json::field("type", &T::Type),
                      json::field("title", &T::Title),
                      json::field("userCallsign", &T::UserCallsign),
                      json::field("userDescription", &T::UserDescription),
                      json::field<RecordTime>("dateTime", &T::DateTime),
                      json::field("dateTimeDescription", &T::DateTimeDescription),
                      json::field("location", &T::Location),
                      json::field("locationDescription", &T::LocationDescription),
                      json::field("eventScale", &T::EventScale),
                      json::field("importance", &T::Importance),
                      json::field("status", &T::Status),
                      json::field("tags", &T::Tags),
                      json::field("clientUid", &T::ClientUID),
                      json::field("hash", &T::Hash),
                      json::field("groups", &T::Groups),
                      json::field("lat", &T::Lat),
                      json::field("lon", &T::Lon)};
  }
};

class Reports {
 public:
  static Result<std::unique_ptr<Reports>> OpenReports(const std::string& dataDir);
  Status Close() { return db_.Close(); }
  store::Collection<CITrapReport>& db() { return db_; }

 private:
  explicit Reports(store::Collection<CITrapReport> db) : db_(std::move(db)) {}
  store::Collection<CITrapReport> db_;
};

// Longitude and latitude of a WKT point ("POINT (x y)", any case); 0 and 0
// without two finite numbers.
struct WKTPoint {
  double lon = 0, lat = 0;
};
WKTPoint parseWKTPoint(std::string_view text);

// Upload bounds: the archive, its report.xml, and how long an upload waits
// for one of the two places.
inline constexpr size_t kMaxReportBytes = size_t{64} << 20;
inline constexpr size_t kMaxReportXML = size_t{4} << 20;
inline constexpr int kReportPlaces = 2;
inline constexpr std::chrono::seconds kReportWait{30};

struct CITrapDeps {
  Reports* reports = nullptr;
  Missions* missions = nullptr;
  std::shared_ptr<MissionAPI> api;
  // Lists an attachment in a mission (ADD_CONTENT and its notice).
  std::shared_ptr<ExCheck> excheck;
  std::function<FilesDeps()> files;
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  Logger log;
};

class CITrap {
 public:
  explicit CITrap(CITrapDeps deps) : d_(std::move(deps)) {}
  void citrapList(Request& r, Response& w) const;
  void citrapPost(Request& r, Response& w) const;
  void citrapAttachment(Request& r, Response& w) const;
  void citrapGet(Request& r, Response& w) const;
  void citrapDelete(Request& r, Response& w) const;
  bool reportVisible(const Identity* id, const CITrapReport& rep) const;
  // The request body cap of uploads.
  size_t uploadCap() const {
    auto cfg = d_.files ? d_.files().config : nullptr;
    return cfg ? uploadBodyCap(*cfg()) : kDefaultBodyLimit;
  }

 private:
  CITrapDeps d_;
  mutable Places places_{kReportPlaces};
};

// The seven CI-TRAP routes under /Marti/api/citrap.
void citrapRoutes(const std::shared_ptr<CITrap>& ct, const RouteAdder& client);

}  // namespace kelb::server
