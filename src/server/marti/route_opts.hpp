// How a route of this area is mounted: the handler bound to the one Marti
// object (which the route table then keeps alive) and its options.
#pragma once

#include <memory>
#include <string>

#include "server/http/routes.hpp"
#include "server/marti/marti.hpp"

namespace kelb::server::marti {

using Method = void (Marti::*)(Request&, Response&) const;

inline Handler bound(const std::shared_ptr<Marti>& m, Method fn) {
  return [m, fn](Request& r, Response& w) { ((*m).*fn)(r, w); };
}

// maxBody 0 takes the frame's default; blocking routes run on the pool.
inline RouteOptions options(std::string name, size_t maxBody = 0, bool blocking = false) {
  RouteOptions o;
  o.name = std::move(name);
  o.maxBody = maxBody;
  o.blocking = blocking;
  return o;
}

}  // namespace kelb::server::marti
