// The routes of the server object: restart, the background jobs, who the
// caller is, and the summary of the running server that the command line's
// status reads.
#include <openssl/evp.h>
#include <unistd.h>

#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/value.hpp"
#include "pki/pki.hpp"
#include "server/config.hpp"
#include "server/core/jobs.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"
#include "server/metrics/osstats.hpp"
#include "server/reply.hpp"

namespace kelb::server {

namespace json = boost::json;

namespace {

std::string callerName(const Request& r) {
  auto id = identityOf(r);
  return id ? id->Name : std::string();
}

json::object portsJSON(const Ports& p) {
  return json::object{{"tcp", p.tcp},
                      {"tcpAlt", p.tcpAlt},
                      {"tls", p.tls},
                      {"udp", p.udp},
                      {"http", p.http},
                      {"https", p.https},
                      {"enroll", p.enroll},
                      {"websocket", p.websocket},
                      {"federation", p.federation},
                      {"federationV2", p.federationV2},
                      {"api", p.api}};
}

// GET /api/me: the caller's account, and whether it still uses the
// generated first administrator password (never the password itself).
void apiMe(Server& s, Request& r, Response& w) {
  IdentityPtr id = identityOf(r);
  auto cfg = s.Config();
  json::object o;
  o["user"] = id->Name;
  o["admin"] = id->Admin;
  std::vector<std::string> groups = s.Directory().Names(id->In.Union(id->Out));
  o["groups"] =
      groups.empty() ? json::value(nullptr) : json::value(json::array(groups.begin(), groups.end()));
  o["via"] = id->Via;
  o["server"] = cfg->name;
  o["version"] = s.Version();
  o["tileUrl"] = cfg->tileUrl;
  o["classification"] = cfg->vbm.networkClassification;
  if (auto sess = sessionOf(r)) o["csrf"] = sess->CSRF;
  if (auto pw = ReadInitialPassword(s.DataDir()); pw && asciiLower(pw->first) == asciiLower(id->Name)) {
    o["initialPassword"] = true;
  }
  writeJSON(w, 200, json::value(std::move(o)));
}

// GET /api/status: the summary of the running server, with what the areas
// built so far can tell; stores that do not exist yet count nothing.
void apiStatus(Server& s, Request&, Response& w) {
  auto cfg = s.Config();
  Hub& hub = s.Hub();
  json::object byKind;
  std::map<std::string, int64_t> kinds;
  for (const ClientPtr& c : hub.Clients()) {
    if (!c->Relay) kinds[c->Kind]++;
  }
  for (const auto& [k, n] : kinds) byKind[k] = n;
  auto started = s.Started();
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started);
  RuntimeStats rt = readRuntimeStats();

  json::object o;
  o["name"] = cfg->name;
  o["version"] = s.Version();
  o["address"] = cfg->address;
  o["hostname"] = hostName();
  o["os"] = platformOS();
  o["arch"] = platformArch();
  o["compiler"] = toolchainVersion();
  o["cpus"] = logicalCPUs();
  o["fips"] = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  o["started"] = RFC3339Time(started);
  o["uptimeSeconds"] = up.count();
  o["clients"] = hub.Count();
  o["clientsByKind"] = std::move(byKind);
  o["users"] = s.Directory().UserCount();
  o["devices"] = 0;
  o["missions"] = 0;
  o["files"] = 0;
  o["events"] = hub.Events.load();
  o["delivered"] = hub.Delivered.load();
  o["bytesOut"] = hub.Bytes.load();
  o["rateDropped"] = hub.RateDropped.load();
  o["cached"] = hub.Cached().size();
  o["emergencies"] = hub.Emergencies().size();
  o["memoryBytes"] = rt.heapInUse;
  o["dataDir"] = s.DataDir();
  o["ports"] = portsJSON(cfg->ports);
  o["allowAnonymous"] = cfg->allowAnonymous;
  o["protobuf"] = cfg->protobuf;
  if (auto p = s.PKI()) {
    const pki::Certificate& ca = p->CA().Cert;
    o["caSubject"] = ca.CommonName();
    o["caFingerprint"] = pki::Fingerprint(ca);
    o["caExpires"] = RFC3339Time(ca.NotAfter());
    pki::Certificate leaf = p->ServerLeaf();
    json::array names;
    if (leaf) {
      o["serverCertExpires"] = RFC3339Time(leaf.NotAfter());
      for (const auto& n : leaf.DNSNames()) names.push_back(json::value(n));
      for (const auto& n : leaf.IPAddresses()) names.push_back(json::value(n));
    }
    o["serverNames"] = std::move(names);
  }
  writeJSON(w, 200, json::value(std::move(o)));
}

}  // namespace

void serverRoutes(Server& s, const RouteAdders& add) {
  Server* sp = &s;
  add.admin("POST /api/restart",
            [sp](Request& r, Response& w) {
              sp->Log().Info("restart requested", {{"by", callerName(r)}});
              writeJSON(w, 200, json::value(json::object{{"ok", true}}));
              sp->requestRestart();
            },
            {.name = "apiRestart", .summary = "Restart the server"});
  add.admin(
      "GET /api/jobs",
      [sp](Request&, Response& w) { writeJSON(w, 200, json::value(JobViewsJSON(sp->Jobs().jobViews()))); },
      {.name = "apiJobs", .summary = "Background jobs with their last runs"});
  add.admin("POST /api/jobs/{id}/{action}",
            [sp](Request& r, Response& w) {
              auto [status, msg] = sp->jobAction(r.pathValue("id"), r.pathValue("action"), callerName(r));
              if (status != 200) {
                apiError(w, status, msg);
                return;
              }
              writeJSON(w, 200, json::value(json::object{{"ok", true}}));
            },
            {.name = "apiJobAction", .summary = "Run, pause or resume a background job"});
  // Both read files (the initial password, certificates, the data folder).
  add.user("GET /api/me", [sp](Request& r, Response& w) { apiMe(*sp, r, w); },
           {.name = "apiMe", .summary = "The signed-in account", .blocking = true});
  add.user("GET /api/status", [sp](Request& r, Response& w) { apiStatus(*sp, r, w); },
           {.name = "apiStatus", .summary = "Summary of the running server", .blocking = true});
}

}  // namespace kelb::server
