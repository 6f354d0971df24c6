// Where every area's HTTP routes join the one route table. The table is
// built once, on the first request in process or when the listeners start;
// an area adds its registration to the list below, in its place.
#include "server/core/routes.hpp"

#include <functional>
#include <string_view>
#include <vector>

#include "server/core/server.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/http/frame.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/plugins/admin_routes.hpp"
#include "server/updates/updates.hpp"

namespace kelb::server {

namespace {

// The area name is a label for the reader of the list: registerRoutes looks at add alone, so a
// changed name alters no route.
struct RouteStep {
  std::string_view area;
  // Registers the area's routes; empty while the area is not built.
  std::function<void(Server&, RouteTable&)> add;
};

// Makes a new list at each call. The lambdas capture nothing and get the server and the table as
// arguments, so the list is tied to no Server and can be dropped once the routes are in.
std::vector<RouteStep> routeSteps() {
  // Entries are registered from top to bottom, and an area that needs two groups of routes calls
  // both from its one entry, as provisioning and plugins do.
  return {
      // The API description and its pages.
      {"frame", [](Server& s, RouteTable& t) { s.HTTP().addFrameRoutes(t); }},
      {"server", [](Server& s, RouteTable& t) { serverRoutes(s, t.adders()); }},
      {"metrics", [](Server& s, RouteTable& t) { metricsRoutes(s, t.adders()); }},
      {"qos", [](Server& s, RouteTable& t) { qosRoutes(s, t.adder(Access::Admin)); }},
      {"hub", [](Server& s, RouteTable& t) { s.hubRoutes(t); }},
      {"files", [](Server& s, RouteTable& t) { s.fileRoutes(t); }},
      {"identity", [](Server& s, RouteTable& t) { s.SignInWeb().routes(t.adders()); }},
      {"ldap", [](Server& s, RouteTable& t) { s.ldapRoutes(t); }},
      {"marti", [](Server& s, RouteTable& t) { martiRoutes(s, t); }},
      {"file metadata", [](Server& s, RouteTable& t) { s.fileMetadataRoutes(t); }},
      {"missions", [](Server& s, RouteTable& t) { s.missionRoutes(t); }},
      {"retention", [](Server& s, RouteTable& t) { s.retentionRoutes(t); }},
      {"legacy", [](Server& s, RouteTable& t) { legacyServletRoutes(s, t); }},
      {"video", [](Server& s, RouteTable& t) { s.videoRoutes(t); }},
      {"provisioning",
       [](Server& s, RouteTable& t) {
         s.deviceProfileRoutes(t);
         s.provisioningRoutes(t);
       }},
      // The ATAK update server: public, so that devices need no sign-in.
      {"packages", [](Server& s, RouteTable& t) { s.packageRoutes(t); }},
      {"certs", [](Server& s, RouteTable& t) { s.certRoutes(t); }},
      {"feeds", [](Server& s, RouteTable& t) { s.feedRoutes(t); }},
      {"inputs", [](Server& s, RouteTable& t) { s.inputRoutes(t); }},
      {"federation", [](Server& s, RouteTable& t) { s.federationRoutes(t); }},
      {"federation hub", [](Server& s, RouteTable& t) { s.fedHubRoutes(t); }},
      {"federation api", [](Server& s, RouteTable& t) { fedAdminRoutes(s, t); }},
      {"voice", [](Server& s, RouteTable& t) { s.voiceRoutes(t); }},
      {"meshtastic", [](Server& s, RouteTable& t) { s.meshtasticRoutes(t); }},
      {"telegram", [](Server& s, RouteTable& t) { s.telegramRoutes(t); }},
      {"dashboard", [](Server& s, RouteTable& t) { s.DashboardAPI().Routes(t.adders()); }},
      {"calls", [](Server& s, RouteTable& t) { s.callRoutes(t); }},
      {"signal", [](Server& s, RouteTable& t) { s.signalRoutes(t); }},
      {"cluster", [](Server& s, RouteTable& t) { s.clusterRoutes(t); }},
      {"plugins",
       [](Server& s, RouteTable& t) {
         s.Plugins().routes(t.adders());
         s.Plugins().webRoutes(t);
       }},
      {"updates", [](Server& s, RouteTable& t) { s.UpdateArea().routes(t.adders()); }},
  };
}

}  // namespace

// Hands the same table to the areas one after another. The temporary list lives until the loop
// ends, so the references to its steps stay valid.
void Server::registerRoutes(RouteTable& t) {
  for (const RouteStep& step : routeSteps()) {
    // Calling an empty std::function throws std::bad_function_call, which would leave the areas
    // after it without routes; the test lets such an entry keep its place in the list.
    if (step.add) step.add(*this, t);
  }
}

// The handlers come by value and are moved into the routes, so the caller need not keep them. Both
// routes are marked blocking.
void fileRoutes(const RouteAdder& user, Handler deleteByHash, Handler sendByUID) {
  user("DELETE /api/files/{uid}",
       [h = std::move(deleteByHash)](Request& r, Response& w) {
         // The pattern names its part "uid" while the handler looks for "hash". For DELETE
         // /api/files/abc the pair ("hash", "abc") is added before the handler runs, and "uid"
         // stays readable beside it.
         r.params.emplace_back("hash", r.pathValue("uid"));
         h(r, w);
       },
       {.name = "martiFileDeleteByUID", .summary = "Delete a stored file by its uid", .blocking = true});
  // This handler already reads "uid", the name used in the pattern, so it goes in without a
  // wrapper.
  user("GET /api/files/{uid}/download", std::move(sendByUID),
       {.name = "apiFileDownload", .summary = "Download a stored file by its uid", .blocking = true});
}

}  // namespace kelb::server
