// The routes that belong to the server frame itself, each group registered
// by Server::registerRoutes (routes.cpp) through the adders of its levels.
#pragma once

#include <string_view>

#include "server/http/request.hpp"
#include "server/http/routes.hpp"

namespace boost::json {
class value;
}

namespace kelb::server {

class Server;
struct MetricsInputs;

// "POST /api/restart", "GET /api/jobs" and "POST /api/jobs/{id}/{action}";
// who the caller is and the server's status are the dashboard's.
void serverRoutes(Server& s, const RouteAdders& add);
// "GET /metrics" (public: it checks the metrics token or an administrator
// itself) and "GET /api/performance".
void metricsRoutes(Server& s, const RouteAdders& add);
// The TAK-compatible QoS endpoints under "/Marti/api/qos/", all for
// administrators.
void qosRoutes(Server& s, const RouteAdder& admin);
// A TAK envelope of the given type around data, as the QoS and retention
// endpoints answer; takError's type is "error" and its data the message.
void takReply(Server& s, Response& w, int status, std::string_view type, boost::json::value data);
void takError(Server& s, Response& w, int status, std::string_view message);
// The TAK REST basics under "/Marti/api/" (server/marti).
void martiRoutes(Server& s, RouteTable& t);
// The older servlets: KML, the CoT query servlet with its searches and
// database maintenance (server/marti).
void legacyServletRoutes(Server& s, RouteTable& t);
// The TAK federation administration API, then the public CA download
// (server/core/fed_admin_wiring.cpp).
void fedAdminRoutes(Server& s, RouteTable& t);
// "DELETE /api/files/{uid}" and "GET /api/files/{uid}/download" over the
// file store's own handlers: deleteByHash finds a file by the path value
// "hash" (hash or uid), sendByUID sends the file of the path value "uid".
void fileRoutes(const RouteAdder& user, Handler deleteByHash, Handler sendByUID);

// GET /api/metrics/cloudwatch (server/core/cloudwatch_wiring.cpp).
void apiCloudWatchStatus(Server& s, Request& r, Response& w);

// Whether a scrape may read the metrics: the metrics token as a bearer
// token, or the credentials of an administrator.
bool metricsAllowed(Server& s, const Request& r);
// What a metrics snapshot of the running server reads besides the hub.
MetricsInputs metricsInputs(Server& s);

}  // namespace kelb::server
