// The OpenAPI 3.1.0 description of the route table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/http/routes.hpp"

namespace kelb::server {

// Every recorded route under paths, per path and method: tags (the first
// names its area), summary, operationId, path parameters, x-access ("client",
// "user" or "admin"; absent on public routes). A pattern without a method is
// listed under the methods it declares, or under every method when it
// declares none. The API port's own table (the FreeTAKServer-compatible
// API) is not described: its callers are that API's tools, not the explorer.
boost::json::object openAPIDocument(const std::vector<RouteDoc>& docs, std::string_view version);

// A JSON value written as YAML (block style, every text double-quoted).
std::string toYAML(const boost::json::value& v);

}  // namespace kelb::server
