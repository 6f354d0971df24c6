// The one route table of the server. Every feature registers its routes here,
// each under a pattern and an access level; levels 1 to 3 run behind the route
// guard, and every recorded route is listed in the OpenAPI description.
//
//   void qosRoutes(const RouteAdders& add) {
//     add.admin("GET /api/qos", [](Request& r, Response& w) { ... }, {.name = "apiQoS"});
//   }
//   qosRoutes(table.adders());
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/http/request.hpp"
#include "server/http/router.hpp"
#include "server/identity/identity.hpp"

namespace kelb::server {

// Requests bodies are read through this limit unless a route asks for another.
inline constexpr size_t kDefaultBodyLimit = 4 << 20;

// A route's own check of Basic credentials, in place of the sign-in check
// (the enrollment routes, where an enrollment code stands in for a password).
using PasswordCheck = std::function<Result<IdentityPtr>(const Request& r, std::string_view address,
                                                        std::string_view user, std::string_view password)>;

struct RouteOptions {
  std::string name;     // the handler's name, the summary of the API description
  std::string summary;  // a longer summary; the name when empty
  // Largest request body this route reads; 0 takes kDefaultBodyLimit. A longer
  // body is refused with 413 before it is read.
  size_t maxBody = 0;
  // A function of the request giving the limit at request time (an upload size
  // setting); used instead of maxBody when set.
  std::function<size_t()> bodyLimit;
  // The text of the 413 for a body past the limit; "request body too
  // large" when empty.
  std::string tooLarge;
  // The handler may block (disk, child processes, outgoing calls): it runs on
  // the blocking pool, never on a network thread.
  bool blocking = false;
  // The body is spooled to a temporary file within the limit instead of
  // being held in memory (Request::bodyFile).
  bool streamBody = false;
  // Checks Basic credentials instead of the identity source's sign-in.
  PasswordCheck password;
  // A route that signs in itself (mounted with handle): called with the
  // request's header before its body is read or a 100 Continue is sent, on
  // the blocking pool when the route is blocking. False refuses the request
  // with w, the body unread and the connection closed; true goes on to the
  // handler with the identity it stored in the request. Called before the
  // handler in any case, once.
  std::function<bool(Request&, Response&)> beforeBody;
  // The path is taken as sent: no redirect to its cleaned form ("." and
  // ".." segments, escaped or not, repeated slashes). The route refuses
  // what it cannot take itself.
  bool keepPath = false;
  // For a pattern without a method: the methods its handler serves, as
  // the API description lists them; empty lists every method.
  std::vector<std::string> methods;
};

// One line of the API description.
struct RouteDoc {
  std::string method;  // empty: every method
  std::string path;
  Access level = Access::Public;
  std::string name;
  std::string summary;
  std::vector<std::string> params;  // path value names
  // With an empty method: the methods served (RouteOptions::methods).
  std::vector<std::string> methods;
};

struct Route {
  Access level = Access::Public;
  bool guarded = false;  // false for routes mounted without the guard
  Handler handler;
  RouteOptions options;
};

class RouteTable;

// A registration function bound to one access level.
class RouteAdder {
 public:
  RouteAdder() = default;
  RouteAdder(RouteTable* t, Access level) : table_(t), level_(level) {}
  void operator()(std::string_view pattern, Handler h, RouteOptions opts = {}) const;
  Access level() const { return level_; }

 private:
  RouteTable* table_ = nullptr;
  Access level_ = Access::Public;
};

// One adder per level, handed to sub-route functions.
struct RouteAdders {
  RouteAdder pub, client, user, admin;
};

class RouteTable {
 public:
  // recordRoute: records the route for the API description and mounts the
  // handler, behind the guard of its level for levels 1 to 3.
  void add(Access level, std::string_view pattern, Handler h, RouteOptions opts = {});
  // Mounts a handler on the router without an entry in the description and
  // without the guard (a dispatcher that guards itself, a catch-all).
  void handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Lists a pattern served by a dispatcher in the description only; methods
  // as RouteOptions::methods.
  void document(Access level, std::string_view pattern, std::string_view name = {},
                std::vector<std::string> methods = {});

  RouteAdder adder(Access level) { return RouteAdder(this, level); }
  RouteAdders adders() {
    return {adder(Access::Public), adder(Access::Client), adder(Access::User), adder(Access::Admin)};
  }

  Match<Route> find(std::string_view method, std::string_view escapedPath) const {
    return router_.Find(method, escapedPath);
  }
  // Routes recorded for the description, in registration order.
  const std::vector<RouteDoc>& docs() const { return docs_; }
  // Registration mistakes (bad or conflicting patterns); the frame logs them.
  const std::vector<std::string>& errors() const { return errors_; }
  size_t size() const { return router_.size(); }

 private:
  void mount(Access level, bool guarded, std::string_view pattern, Handler h, RouteOptions opts, bool record);

  Router<Route> router_;
  std::vector<RouteDoc> docs_;
  std::vector<std::string> errors_;
};

}  // namespace kelb::server
