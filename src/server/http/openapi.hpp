// The OpenAPI 3.1.0 description of the route table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/http/routes.hpp"

namespace kelb::server {

// The tag of the operations of the API port's own table.
inline constexpr std::string_view kFtsTag = "FreeTAKServer-compatible API";

// The routes that only the API port serves, ahead of the main table there
// (the FreeTAKServer-compatible API), and where that port listens.
struct APIPortDocs {
  const std::vector<RouteDoc>* docs = nullptr;  // none: not described
  int64_t port = 0;                             // 0: the port is off and the routes are not described
  std::string host;                             // the server's address
};

// Every recorded route under paths, per path and method: tags (the first
// names its area), summary, operationId, path parameters, x-access ("client",
// "user" or "admin"; absent on public routes). A pattern without a method is
// listed under the methods it declares, or under every method when it
// declares none. The API port's routes are tagged kFtsTag and carry that
// port as their server; where one has the path and method of a main route,
// the main route is described (every other port serves it).
boost::json::object openAPIDocument(const std::vector<RouteDoc>& docs, std::string_view version,
                                    const APIPortDocs& apiPort = {});

// A JSON value written as YAML (block style, every text double-quoted).
std::string toYAML(const boost::json::value& v);

}  // namespace kelb::server
