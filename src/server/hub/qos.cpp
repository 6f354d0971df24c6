/*
 * Picks the limit that applies to a given number of clients and converts QoS settings to and from
 * JSON. Output and lookup first fill the defaults on a copy, so callers may pass settings with
 * empty rule lists. The parsers go the other way: they turn a request body into a value or an
 * error text and leave storing it to the caller. Nothing here keeps state or takes a lock.
 */
#include "server/hub/qos.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kelb::server {

namespace {

// The lowest threshold is 1000, so with this table no rate rule applies to 999 clients or fewer.
std::vector<QoSRule> defaultRateRules() {
  return {{1000, 120}, {5000, 180}, {10000, 240}, {25000, 480}, {50000, 960}};
}

// Scans the whole list, so the rules need no order. With thresholds 1000, 5000 and 10000 and 7000
// clients, 1000 is taken first, 5000 replaces it and 10000 is skipped. The >= lets a later rule
// with an equal threshold win. The result is empty when the list is empty or every threshold is
// above clients.
template <class Rule, class Value>
std::optional<ActiveRule> activeRule(const std::vector<Rule>& rules, std::int64_t clients, Value value) {
  std::optional<ActiveRule> best;
  for (const Rule& r : rules) {
    if (r.clientThresholdCount > clients) continue;
    if (!best || r.clientThresholdCount >= best->threshold)
      best = ActiveRule{r.clientThresholdCount, value(r)};
  }
  return best;
}

// Sorts its own copy. The sort is stable, so among equal thresholds the rule listed last is still
// the one activeRule picks.
boost::json::array rateRulesJSON(std::vector<QoSRule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const QoSRule& a, const QoSRule& b) {
    return a.clientThresholdCount < b.clientThresholdCount;
  });
  boost::json::array out;
  for (const QoSRule& r : rules) {
    out.push_back(boost::json::object{{"clientThresholdCount", r.clientThresholdCount},
                                      {"reportingRateLimitSeconds", r.reportingRateLimitSeconds}});
  }
  return out;
}

// Reads a whole JSON number that is an integer (a fraction is no rule value).
bool jsonInt(const boost::json::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // The JSON parser uses the unsigned kind for numbers too big for int64, so the range test must
  // come before the cast.
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  // Numbers written with a point or an exponent arrive here: 120.0 and 1e3 pass as 120 and 1000,
  // while 2.5 truncates to 2, differs and is refused.
  if (v.is_double()) {
    const double d = v.get_double();
    if (d != static_cast<double>(static_cast<std::int64_t>(d))) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

QoSConfig WithDefaults(QoSConfig s) {
  if (s.deliveryRules.empty()) s.deliveryRules = defaultRateRules();
  if (s.readRules.empty()) s.readRules = defaultRateRules();
  // The first threshold is 0, so unlike the rate tables this one has a rule for any client count
  // from zero up.
  if (s.dosRules.empty()) s.dosRules = {{0, 6000}, {1000, 3000}, {5000, 1500}};
  if (s.dosIntervalSeconds <= 0) s.dosIntervalSeconds = 60;
  return s;
}

std::optional<ActiveRule> ActiveQoSRule(const std::vector<QoSRule>& rules, std::int64_t clients) {
  return activeRule(rules, clients, [](const QoSRule& r) { return r.reportingRateLimitSeconds; });
}

std::optional<ActiveRule> ActiveDOSRule(const std::vector<DOSRule>& rules, std::int64_t clients) {
  return activeRule(rules, clients, [](const DOSRule& r) { return r.messageLimitPerInterval; });
}

boost::json::object QoSConfJSON(const QoSConfig& in) {
  // Filled before printing, so the answer shows the rules that ActiveQoSLimit would use, not an
  // empty list.
  const QoSConfig s = WithDefaults(in);
  boost::json::array dos;
  for (const DOSRule& r : s.dosRules) {
    dos.push_back(boost::json::object{{"clientThresholdCount", r.clientThresholdCount},
                                      {"messageLimitPerInterval", r.messageLimitPerInterval}});
  }
  boost::json::object out;
  out["deliveryRateLimiter"] =
      boost::json::object{{"enabled", s.deliveryEnabled}, {"rateLimitRule", rateRulesJSON(s.deliveryRules)}};
  out["readRateLimiter"] =
      boost::json::object{{"enabled", s.readEnabled}, {"rateLimitRule", rateRulesJSON(s.readRules)}};
  out["dosRateLimiter"] = boost::json::object{
      {"enabled", s.dosEnabled}, {"intervalSeconds", s.dosIntervalSeconds}, {"dosLimitRule", std::move(dos)}};
  return out;
}

Result<bool> ParseQoSEnable(std::string_view body) {
  // A longer body is cut, not refused. Cutting inside a value makes the parse fail, but "true"
  // followed by 100 spaces still reads as true.
  if (body.size() > kQoSEnableBodyLimit) body = body.substr(0, kQoSEnableBodyLimit);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_bool()) return Fail("send true or false");
  return v.get_bool();
}

Result<std::vector<QoSRule>> ParseQoSRules(std::string_view body) {
  if (body.size() > kQoSRulesBodyLimit) body = body.substr(0, kQoSRulesBodyLimit);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // An empty list is refused here; once stored, WithDefaults would replace it with the built-in
  // table.
  if (ec || !v.is_array() || v.get_array().empty()) return Fail("send a list of rate limit rules");
  std::vector<QoSRule> rules;
  for (const boost::json::value& e : v.get_array()) {
    if (!e.is_object()) return Fail("send a list of rate limit rules");
    QoSRule r;
    for (const auto& kv : e.get_object()) {
      std::int64_t* field = nullptr;
      // Members are matched exactly first, then without regard to case.
      const std::string_view k = kv.key();
      auto eq = [&](std::string_view name) {
        return std::equal(k.begin(), k.end(), name.begin(), name.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
      };
      if (eq("clientThresholdCount")) field = &r.clientThresholdCount;
      if (eq("reportingRateLimitSeconds")) field = &r.reportingRateLimitSeconds;
      // Unknown members are ignored, and a null counts as absent: the field keeps the value a new
      // QoSRule starts with.
      if (!field) continue;
      if (kv.value().is_null()) continue;
      // One bad value fails the whole request, so a caller never gets part of a list.
      if (!jsonInt(kv.value(), *field)) return Fail("send a list of rate limit rules");
    }
    // Tested after all members are read, whatever their order; zero is allowed for both.
    if (r.clientThresholdCount < 0 || r.reportingRateLimitSeconds < 0) {
      return Fail("rule values cannot be negative");
    }
    rules.push_back(r);
  }
  return rules;
}

std::int64_t ActiveQoSLimit(const QoSConfig& in, QoSLimiter which, std::int64_t clients) {
  const QoSConfig s = WithDefaults(in);
  std::optional<ActiveRule> r;
  switch (which) {
    case QoSLimiter::Delivery:
      if (s.deliveryEnabled) r = ActiveQoSRule(s.deliveryRules, clients);
      break;
    case QoSLimiter::Read:
      if (s.readEnabled) r = ActiveQoSRule(s.readRules, clients);
      break;
    case QoSLimiter::DoS:
      if (s.dosEnabled) r = ActiveDOSRule(s.dosRules, clients);
      break;
  }
  // Parsed rules cannot be negative, so -1 stays distinct from their limits. With delivery enabled
  // and the built-in table, 999 clients give -1 and 1000 give 120.
  return r ? r->value : -1;
}

}  // namespace kelb::server
