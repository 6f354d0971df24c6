// The TAK device profile API under /Marti/api/device/profile (one
// dispatcher that guards itself), the push of a profile's mission package
// to chosen devices, and the connection and tool profile endpoints.
//
//   DeviceProfileAPI api(deps);   // core's provisioning wiring fills deps
//   api.Routes(table);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/files/resources.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/group_mask.hpp"
#include "server/frame/log.hpp"
#include "server/provisioning/device_profiles.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrNoFileStore{"the file store is not available"};
inline constexpr ErrorId ErrProfileNoFiles{"the profile has no files"};

struct DeviceProfileDeps {
  DeviceProfiles* store = nullptr;
  // The file store that pushed packages are served from; null while it is
  // not open.
  Resources* res = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  Logger log;
  // The directory's mask of group names (unknown names add nothing).
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // The HTTP frame: the TAK envelope, the unknown-route answer, the route
  // guard and the base URL of a request.
  std::function<boost::json::value(std::string_view type, boost::json::value data)> envelope;
  std::function<void(Response&, const Request&)> martiUnknown;
  std::function<bool(Access, Request&, Response&)> guard;
  std::function<std::string(const Request&)> baseURL;
  // Provisioning: the groups a request speaks for, and the connection profile.
  std::function<ProfileScope(const IdentityPtr&, std::string_view clientUid)> clientGroups;
  std::function<Result<std::optional<std::string>>(const Request&, bool enrollment,
                                                   std::string_view clientUid, int64_t changedWithin)>
      buildProfile;
  // The profile items of a tool for a scope, changed at or after since
  // (zero: all): its preference values and files. Empty adds nothing.
  std::function<ProfileContent(std::string_view tool, const ProfileScope&, cot::Time since)> toolItems;
  // The hub: whether a client with that UID or callsign is connected, and
  // the publishing of a server event to its named destinations.
  std::function<bool(std::string_view uid)> hasUID;
  std::function<bool(std::string_view callsign)> hasCallsign;
  std::function<void(cot::Event)> publish;
};

class DeviceProfileAPI {
 public:
  explicit DeviceProfileAPI(DeviceProfileDeps d);

  // The dispatcher on both prefixes, its sub-routes in the description, and
  // "GET /api/connection" and "GET /Marti/api/tls/profile/tool/{tool}/file".
  static void Routes(const std::shared_ptr<DeviceProfileAPI>& api, RouteTable& t);
  void dispatch(Request& r, Response& w);

  // The zip of a profile's uploaded and folder files with its manifest.
  Result<std::string> profilePackage(const DeviceProfile& p);
  // Stores the package in the file store and announces it to dests.
  Result<Resource> pushPackage(const Request& r, const std::string& fileName, const std::string& profileName,
                               const std::string& zip, const std::vector<std::string>& groups,
                               std::span<const std::string> dests);

  void martiConnectionProfile(Request& r, Response& w);
  void martiToolProfile(Request& r, Response& w);
  void martiToolProfileFile(Request& r, Response& w);

 private:
  void devProfileList(Request& r, Response& w);
  void devProfileGet(Request& r, Response& w);
  void devProfileCreate(Request& r, Response& w);
  void devProfileUpdate(Request& r, Response& w);
  void devProfileDelete(Request& r, Response& w);
  void devProfileFiles(Request& r, Response& w);
  void devProfileAddFile(Request& r, Response& w);
  void devProfileGetFile(Request& r, Response& w);
  void devProfileDeleteFile(Request& r, Response& w);
  void devProfileValidDirectories(Request& r, Response& w);
  void devProfileDirectories(Request& r, Response& w);
  void devProfileMissionPackage(Request& r, Response& w);
  void devProfileSend(Request& r, Response& w);

  std::optional<DeviceProfile> loadDeviceProfile(Response& w, const Request& r);
  boost::json::object profileJSON(const DeviceProfile& p) const;
  void writeEnvelope(Response& w, int status, std::string_view type, boost::json::value data) const;
  void writeError(Response& w, int status, std::string_view message) const;
  int64_t limit() const;
  // Reads the chosen files within the limit and zips them with a manifest
  // of that name, after the entries of first; all go under prefix.
  // ErrProfileNoFiles for none.
  Result<std::string> packFiles(std::span<const ProfileFileRef> refs, const std::string& manifestName,
                                const std::string& prefix, std::vector<zip::zipEntry> first = {});
  // A failure of packFiles that is the size limit: 500 and a warn line.
  bool refusedTooLarge(Response& w, const Error& e, std::string_view what);

  DeviceProfileDeps d_;
  // Packages are built in memory: at most this many at once.
  std::counting_semaphore<4> builds_{4};
};

// The time limit of "syncSecago": zero (no limit) for a value that does not
// parse or is 0 or less; saturates for huge values.
cot::Time syncSince(const Request& r, cot::Time now);

}  // namespace kelb::server
