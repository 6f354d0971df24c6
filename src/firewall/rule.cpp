/*
 * Turns a list of firewall rules into one canonical list, lower-cased, range-checked, sorted and
 * without duplicates, and prints a rule as ports and protocol.
 */
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "firewall/firewall.hpp"

namespace kelb::firewall {

std::string Rule::Ports(std::string_view sep) const {
  if (Port >= End) return fmt::format("{}", Port);
  return fmt::format("{}{}{}", Port, sep, End);
}

std::string Rule::String() const {
  return Ports("-") + "/" + Proto;
}

std::vector<Rule> Normalize(std::vector<Rule> rules) {
  std::vector<Rule> kept;
  kept.reserve(rules.size());
  for (Rule& r : rules) {
    r.Proto = ascii::Lower(r.Proto);
    if (r.Port < 1 || r.Port > 65535) continue;
    // An end at or below the start means a single port, so for one protocol 80-80 and 80-0 both
    // get End 0 and sort together.
    if (r.End <= r.Port) r.End = 0;
    if (r.End > 65535 || (r.Proto != "tcp" && r.Proto != "udp")) continue;
    kept.push_back(std::move(r));
  }
  std::sort(kept.begin(), kept.end(), [](const Rule& a, const Rule& b) {
    return std::tie(a.Proto, a.Port, a.End) < std::tie(b.Proto, b.Port, b.End);
  });
  // unique drops equal neighbours only, which is why the sort comes first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace kelb::firewall
