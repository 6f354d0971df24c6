// TAK-style QoS: read, delivery and denial-of-service limits whose rules are
// chosen by the number of connected clients. The hub's decisions live in
// hub.cpp; this header holds the settings, the rule choice, the per-client
// state and the plain-data halves of the "/Marti/api/qos/" endpoints.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "base/ordered_map.hpp"
#include "server/frame/config.hpp"
#include "server/hub/limits.hpp"

namespace kelb::server {

// Empty rule lists get the built-in tables and a non-positive interval 60 s;
// the enabled flags are left as they are.
QoSConfig WithDefaults(QoSConfig s);

struct ActiveRule {
  std::int64_t threshold = 0;
  std::int64_t value = 0;  // seconds, or messages per interval
};

// The rule with the greatest threshold not above clients (the last of equals).
std::optional<ActiveRule> ActiveQoSRule(const std::vector<QoSRule>& rules, std::int64_t clients);
std::optional<ActiveRule> ActiveDOSRule(const std::vector<DOSRule>& rules, std::int64_t clients);

// One per client; taken after every hub lock and holding nothing else.
struct QoSClientState {
  std::mutex mu;
  MonoTime lastRead{};
  bool hasRead = false;
  // When each UID was last delivered, oldest first: what left the window is
  // at the front.
  OrderedMap<MonoTime> delivered;
  MonoTime dosStart{};
  bool hasDOS = false;
  std::int64_t dosCount = 0;
};

// ---- endpoint halves; the routes wrap them in the TAK envelope ----

inline constexpr std::size_t kQoSEnableBodyLimit = 64;
inline constexpr std::size_t kQoSRulesBodyLimit = 65536;

enum class QoSLimiter { Delivery, Read, DoS };

// "deliveryRateLimiter", "readRateLimiter" and "dosRateLimiter" of the
// settings with defaults filled (delivery and read rules by ascending
// threshold, DoS rules in stored order).
boost::json::object QoSConfJSON(const QoSConfig& s);

// Body of PUT .../enable: a JSON boolean, read from at most 64 bytes;
// otherwise "send true or false".
Result<bool> ParseQoSEnable(std::string_view body);

// Body of PUT .../set: a non-empty JSON list of rules, read from at most
// 65536 bytes; "send a list of rate limit rules" or
// "rule values cannot be negative".
Result<std::vector<QoSRule>> ParseQoSRules(std::string_view body);

// The value GET .../ratelimit/<limiter>/active answers: the active rule's
// seconds (or message limit) for clients, -1 when the limiter is off or no
// rule applies.
std::int64_t ActiveQoSLimit(const QoSConfig& s, QoSLimiter which, std::int64_t clients);

}  // namespace kelb::server
