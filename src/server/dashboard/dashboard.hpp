// The dashboard's JSON API under /api/ (and the TAK KML exports under
// /Marti/): who is connected, which devices the server knows, the events of
// the cache and the history, tracks and KML, events posted from the
// dashboard, and the live event and log streams.
//
// The area reaches the rest of the server only through DashboardDeps,
// filled by the server's wiring; a store that is not open reads as empty.
//
//   auto dash = std::make_shared<Dashboard>(deps);
//   dash->Routes(table.adders());
//   ClientPtr poster = dash->apiClient();   // shared with other APIs
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/history/history.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/log.hpp"

namespace kelb::server {

class Devices;
class Directory;
class History;
class LogBuffer;
class Runtime;
class ViewCache;

struct DashboardDeps {
  Hub* hub = nullptr;
  Directory* dir = nullptr;
  LogBuffer* logs = nullptr;
  // The network threads, the wait group and the stop signal of the streams.
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  // Null while the store is not open.
  std::function<Devices*()> devices;
  std::function<History*()> history;
  // "kelb-tak-" + nodeId.
  std::function<std::string()> serverUID;
  // A signed-in relay client of the anonymous group, made but not registered.
  std::function<ClientPtr(std::string kind, std::string name, std::string remote)> relayClient;
};

class Dashboard : public std::enable_shared_from_this<Dashboard> {
 public:
  explicit Dashboard(DashboardDeps deps);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Every route of the area, the TAK KML exports at level client among them.
  void Routes(const RouteAdders& add);

  // The posting client: one registered relay of kind "api" in whose name
  // raw CoT is published; made anew when it does not exist or was closed.
  ClientPtr apiClient();

  // The event stream's ping interval; tests shorten it.
  std::atomic<std::int64_t> pingMillis{25000};
  // Hub subscriptions of event streams that are open or being opened.
  std::atomic<std::int64_t> liveSubscriptions{0};

  const DashboardDeps& deps() const { return d_; }
  Devices* devices() const { return d_.devices ? d_.devices() : nullptr; }
  History* history() const { return d_.history ? d_.history() : nullptr; }
  std::shared_ptr<const Config> config() const;
  ViewCache& views() { return *views_; }

  // Handlers, one per route.
  void apiClients(Request& r, Response& w);
  void apiKick(Request& r, Response& w);
  void apiDevices(Request& r, Response& w);
  void apiDeviceDelete(Request& r, Response& w);
  void apiLatest(Request& r, Response& w);
  void apiHistory(Request& r, Response& w);
  void apiTracks(Request& r, Response& w);
  void apiKML(Request& r, Response& w);
  void martiExportKML(Request& r, Response& w, const char* fileName);
  void apiPostCoT(Request& r, Response& w);
  void apiChat(Request& r, Response& w);
  void apiMarker(Request& r, Response& w);
  void apiDeleteEvent(Request& r, Response& w);
  void apiStream(Request& r, Response& w);
  void apiLogs(Request& r, Response& w);
  void apiLogStream(Request& r, Response& w);
  void apiEmergencies(Request& r, Response& w);

 private:
  void writeKML(Response& w, const IdentityPtr& id, std::vector<std::string> uids, cot::Time from,
                cot::Time to, const char* fileName);
  // What of the history a caller may see: everything for an administrator.
  Visibility historyAccess(const IdentityPtr& id);

  DashboardDeps d_;
  std::mutex apiMu_;
  ClientPtr apiSrc_;
  std::unique_ptr<ViewCache> views_;
};

// Query helpers shared by the handlers.
// A whole decimal number (sign allowed); none for anything else, overflow included.
std::optional<std::int64_t> wholeNumber(std::string_view text);
// now minus seconds, the seconds clamped so that nothing overflows.
cot::Time secondsBefore(cot::Time now, std::int64_t seconds);

}  // namespace kelb::server
