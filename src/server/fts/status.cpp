// GET /Clients, /RecentCoT, /URL and /checkStatus: the connected clients,
// the recent events, the service addresses and which services are on, under
// the dashboard's list rules.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "server/dashboard/access.hpp"
#include "server/dashboard/view.hpp"
#include "server/filter/routes.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"
#include "json/value.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/transport/listen.hpp"

namespace kelb::server {

namespace {

// Answers four read-only queries about the running server. The client and event lists come from
// the hub and are cut down to what the caller may see; the addresses and the service states are
// read from the configuration alone. Clients are built as a JSON tree, while events are appended
// as text straight to the reply body. A missing hub gives an empty list, not an error, and relay
// connections are left out of the clients.
void ftsClients(const FtsDeps& d, Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  boost::json::array rows;
  if (d.hub) {
    for (const ClientPtr& c : d.hub->Clients()) {
      // seesClient leaves out, for a caller who is not an administrator,
      // every client without an identity.
      if (c->Relay || !seesClient(id.get(), *c)) continue;
      // Fetched once, so that callsign, role, team and UID of a row come from the same call.
      const ClientInfo info = c->Info();
      std::string ip = remoteHost(c->Remote);
      // Where no host can be taken from the remote address, the address is shown as it stands.
      if (ip.empty()) ip = c->Remote;
      boost::json::object o;
      o["callsign"] = info.Callsign;
      o["ip"] = ip;
      o["lastUpdate"] = RFC3339Local(c->LastSeen().ToSys());
      o["protocol"] = c->Kind;
      o["role"] = info.Role;
      o["team"] = info.Team;
      o["uid"] = info.UID;
      o["user"] = c->User();
      rows.emplace_back(std::move(o));
    }
  }
  boost::json::object out;
  out["Clients"] = std::move(rows);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

void ftsRecent(const FtsDeps& d, Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  std::vector<MessagePtr> cached = d.hub ? d.hub->Cached() : std::vector<MessagePtr>{};
  // Filled at the first event that needs it, so the caller's devices are looked up at most once,
  // and not at all when no event names people.
  std::optional<std::vector<ViewerDevice>> own;
  Devices* devices = d.devices ? d.devices() : nullptr;
  detail::beginJSON(w, 200);
  std::string& b = w.body();
  // An estimate that saves repeated growth: 1,000 events reserve 640,000 bytes, and longer text
  // still fits by growing.
  b.reserve(cached.size() * 640);
  b += '[';
  bool first = true;
  for (const MessagePtr& m : cached) {
    if (!visibleTo(id.get(), *m)) continue;
    // Events addressed to people: only the caller's own.
    if (id && !id->Admin && namesPeople(m->Event)) {
      if (!own) own = ownDevices(*id, d.hub, devices);
      if (!seesMessage(id.get(), *m, *own)) continue;
    }
    // Placed after the visibility tests, so that a skipped event leaves no stray comma.
    if (!first) b += ',';
    first = false;
    AppendViewJSON(b, viewOf(*m, true));
  }
  b += ']';
  // The views are written with their markup characters plain already.
  detail::finishJSON(w, b.size());
}

void ftsURL(const FtsDeps& d, Response& w) {
  auto cfg = d.config();
  const std::string& a = cfg->address;
  // Only the http and https addresses use this form; the two CoT addresses take the configured
  // address unchanged.
  const std::string h = HostForURL(a);
  const Ports& p = cfg->ports;
  boost::json::object o;
  o["APIURL"] = fmt::format("http://{}:{}", h, p.api);
  o["COTURL"] = fmt::format("{}:{}", a, p.tcp);
  o["DATAPACKAGEURL"] = fmt::format("http://{}:{}", h, p.http);
  o["SSLCOTURL"] = fmt::format("{}:{}", a, p.tls);
  o["SSLDATAPACKAGEURL"] = fmt::format("https://{}:{}", h, p.https);
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void ftsStatus(const FtsDeps& d, Response& w) {
  auto cfg = d.config();
  const Ports& p = cfg->ports;
  boost::json::object o;
  // The status is derived from the configured port, without probing the listener: 8087 gives true,
  // 0 gives false.
  auto put = [&o](std::string_view name, int64_t port) {
    boost::json::object s;
    s["port"] = port;
    s["status"] = port > 0;
    o[name] = std::move(s);
  };
  put("CoTService", p.tcp);
  put("DataPackageService", p.http);
  put("FederationServerService", p.federation);
  put("RestAPIService", p.api);
  put("SSLCoTService", p.tls);
  put("SSLDataPackageService", p.https);
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

}  // namespace

// The last two handlers are not given the request, since their answers do not depend on the
// caller.
void ftsStatusRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.user("GET /Clients", [d](Request& r, Response& w) { ftsClients(*d, r, w); }, {.name = "ftsClients"});
  add.user("GET /RecentCoT", [d](Request& r, Response& w) { ftsRecent(*d, r, w); }, {.name = "ftsRecent"});
  add.user("GET /URL", [d](Request&, Response& w) { ftsURL(*d, w); }, {.name = "ftsURL"});
  add.user("GET /checkStatus", [d](Request&, Response& w) { ftsStatus(*d, w); }, {.name = "ftsStatus"});
}

}  // namespace kelb::server
