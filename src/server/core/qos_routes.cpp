// The TAK-compatible QoS endpoints: the settings, switching each limiter
// on or off, replacing the delivery and read rules, and the limit in force
// for the current number of clients. Every reply is the TAK envelope.
#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "server/frame/config.hpp"
#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/qos.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

// Reads and changes the rate limit settings over HTTP. The handler makers take a member pointer or
// a limiter kind, so the three switches share one code path and the two rule lists another. A
// change is parsed first and then goes through changeQoS, which either saves it or answers the
// request with the error itself; the success reply comes last. The handlers hold the server by
// reference, so it must outlive the routes. The two reply helpers also serve the retention
// endpoints.
void takReply(Server& s, Response& w, int status, std::string_view type, boost::json::value data) {
  writeJSON(w, status, envelope(s.Config()->nodeId, type, std::move(data)));
}

// The message travels as the data of an envelope of type "error"; the HTTP status tells the kind
// of failure.
void takError(Server& s, Response& w, int status, std::string_view message) {
  takReply(s, w, status, "error", boost::json::value(message));
}

namespace {

using QoSChange = std::function<void(QoSConfig&)>;

// Through UpdateConfig: saved, and the hub's QoS installed anew.
bool changeQoS(Server& s, Response& w, const QoSChange& change, std::shared_ptr<const Config>* now) {
  // The edit itself cannot fail, so an error here comes from UpdateConfig and is answered with
  // 500. When this function returns false the reply is already written and now is untouched, so
  // the caller must return without writing.
  auto [cfg, st] = s.UpdateConfig([&](Config& c) {
    change(c.qos);
    return Ok();
  });
  if (!st) {
    takError(s, w, 500, st.error().message());
    return false;
  }
  *now = cfg;
  return true;
}

Handler enableHandler(Server& s, bool QoSConfig::*flag) {
  return [&s, flag](Request& r, Response& w) {
    // A body that does not parse ends in 400 before the configuration is touched.
    auto on = ParseQoSEnable(r.body());
    if (!on) {
      takError(s, w, 400, on.error().message());
      return;
    }
    std::shared_ptr<const Config> cfg;
    if (!changeQoS(
            s, w, [&](QoSConfig& q) { q.*flag = *on; }, &cfg))
      return;
    // Echoes the parsed value; cfg is there only because changeQoS needs somewhere to put the new
    // configuration.
    takReply(s, w, 200, "java.lang.Boolean", boost::json::value(*on));
  };
}

Handler setHandler(Server& s, List<QoSRule> QoSConfig::*rules) {
  return [&s, rules](Request& r, Response& w) {
    auto parsed = ParseQoSRules(r.body());
    if (!parsed) {
      takError(s, w, 400, parsed.error().message());
      return;
    }
    std::shared_ptr<const Config> cfg;
    // The parsed list replaces the old one as a whole: a rule left out of the request is gone
    // afterwards.
    if (!changeQoS(
            s, w, [&](QoSConfig& q) { q.*rules = List<QoSRule>(parsed->begin(), parsed->end()); }, &cfg))
      return;
    // Built from the configuration this update returned, not from s.Config(), which another change
    // could have replaced by now.
    takReply(s, w, 200, "com.bbn.marti.config.Qos", boost::json::value(QoSConfJSON(cfg->qos)));
  };
}

Handler activeHandler(Server& s, QoSLimiter which) {
  return [&s, which](Request&, Response& w) {
    // Worked out per request, so the answer can differ between two calls when clients come or go,
    // with no setting changed.
    std::int64_t v = ActiveQoSLimit(s.Config()->qos, which, s.Hub().Count());
    takReply(s, w, 200, "java.lang.Integer", boost::json::value(v));
  };
}

}  // namespace

void qosRoutes(Server& s, const RouteAdder& admin) {
  // Changes save config.json: those run on the blocking pool.
  auto opts = [](const char* name, const char* summary, bool blocking = false) {
    // blocking is false unless given, so a new route that saves must pass true.
    return RouteOptions{.name = name, .summary = summary, .blocking = blocking};
  };
  admin(
      "GET /Marti/api/qos/conf",
      [&s](Request&, Response& w) {
        takReply(s, w, 200, "com.bbn.marti.config.Qos", boost::json::value(QoSConfJSON(s.Config()->qos)));
      },
      opts("qosConf", "QoS settings with the rules in force"));
  admin("PUT /Marti/api/qos/delivery/enable", enableHandler(s, &QoSConfig::deliveryEnabled),
        opts("qosDeliveryEnable", "Switch the delivery rate limit on or off", true));
  admin("PUT /Marti/api/qos/read/enable", enableHandler(s, &QoSConfig::readEnabled),
        opts("qosReadEnable", "Switch the read rate limit on or off", true));
  admin("PUT /Marti/api/qos/dos/enable", enableHandler(s, &QoSConfig::dosEnabled),
        opts("qosDosEnable", "Switch the denial-of-service limit on or off", true));
  admin("PUT /Marti/api/qos/delivery/set", setHandler(s, &QoSConfig::deliveryRules),
        opts("qosDeliverySet", "Replace the delivery rate limit rules", true));
  admin("PUT /Marti/api/qos/read/set", setHandler(s, &QoSConfig::readRules),
        opts("qosReadSet", "Replace the read rate limit rules", true));
  admin("GET /Marti/api/qos/ratelimit/delivery/active", activeHandler(s, QoSLimiter::Delivery),
        opts("qosDeliveryActive", "Delivery rate limit for the current number of clients"));
  admin("GET /Marti/api/qos/ratelimit/read/active", activeHandler(s, QoSLimiter::Read),
        opts("qosReadActive", "Read rate limit for the current number of clients"));
  admin("GET /Marti/api/qos/ratelimit/dos/active", activeHandler(s, QoSLimiter::DoS),
        opts("qosDosActive", "Message limit for the current number of clients"));
}

}  // namespace kelb::server
