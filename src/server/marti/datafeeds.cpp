/*
 * Turns the JSON body of a data feed request into feed settings, finds a configured feed by key,
 * and reads a search area into points. newDataFeed sets its defaults and then runs
 * applyDataFeedBody over them, so whatever the body leaves out keeps its default. These functions
 * hold no state: they work on what they are passed, and the caller stores the result.
 */
#include "server/marti/datafeeds.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>

#include "base/fold.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/hub/text.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Merges two spellings of one list, a before b, keeping duplicates. With neither given, out stays
// as it was; a given but empty list clears it.
void joinLists(Strings& out, const std::optional<std::vector<std::string>>& a,
               const std::optional<std::vector<std::string>>& b) {
  if (!a && !b) return;
  std::vector<std::string> joined;
  if (a) joined.insert(joined.end(), a->begin(), a->end());
  if (b) joined.insert(joined.end(), b->begin(), b->end());
  out = std::move(joined);
}

// The value under the first of keys that the object has; null when none.
const boost::json::value* firstAny(const boost::json::object& o,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const boost::json::value* v = o.if_contains(k)) return v;
  }
  return nullptr;
}

// Accepts null so that the result of firstAny can be passed straight in. Strings and non-finite
// doubles give no number.
std::optional<double> number(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double() && std::isfinite(v->get_double())) return v->get_double();
  return std::nullopt;
}

}  // namespace

void applyDataFeedBody(DataFeedConfig& f, const TAKDataFeedBody& b) {
  // From here to url, an empty string or port 0 counts as not given, so a body cannot clear these
  // fields.
  if (std::string n = firstNonEmpty(b.name, b._name); !n.empty()) f.name = std::move(n);
  if (!b.protocol.empty()) f.protocol = LowerASCII(b.protocol);
  if (b.port != 0) f.port = b.port;
  if (!b.group.empty()) f.address = b.group;
  if (!b.iface.empty()) f.iface = b.iface;
  if (!b.url.empty()) f.url = b.url;
  if (b.archive) f.archive = *b.archive;
  if (b.sync) f.sync = *b.sync;
  if (b.enabled) f.enabled = *b.enabled;
  joinLists(f.tags, b.tag, b.tags);
  joinLists(f.groups, b.filtergroup, b.filterGroups);
  // Must follow the protocol assignment, because it tests the result: x509 with "tcp" ends as
  // "tls", while "ssl" stays.
  if (EqualFoldASCII(b.auth, "x509") && f.protocol != "tls" && f.protocol != "ssl") f.protocol = "tls";
}

DataFeedConfig newDataFeed(const TAKDataFeedBody& b) {
  DataFeedConfig f;
  f.uuid = b.uuid.empty() ? cot::NewUID() : b.uuid;
  f.protocol = "tcp";
  f.sync = true;
  f.enabled = true;
  f.groups = std::vector<std::string>{};
  f.tags = std::vector<std::string>{};
  applyDataFeedBody(f, b);
  return f;
}

std::optional<size_t> findFeedIndex(const std::vector<DataFeedConfig>& feeds, std::string_view key,
                                    std::optional<size_t> skip) {
  // An empty key would otherwise match the first feed without a name.
  if (key.empty()) return std::nullopt;
  const std::string folded = utf8::FoldSimple(key);
  for (size_t i = 0; i < feeds.size(); ++i) {
    if (skip && *skip == i) continue;
    // Position decides, not the kind of match: an earlier feed named like the key wins over a
    // later one with that uuid.
    if (feeds[i].uuid == key || utf8::FoldSimple(feeds[i].name) == folded) return i;
  }
  return std::nullopt;
}

Polygon parsePolygonBody(std::string_view text) {
  Polygon out;
  auto parsed = json::Parse(text);
  // Once the text parses as an array the answer comes from it alone, even if no element is usable.
  if (parsed && parsed->is_array()) {
    for (const boost::json::value& e : parsed->get_array()) {
      if (const boost::json::object* o = e.if_object()) {
        auto lat = number(firstAny(*o, {"lat", "latitude"}));
        auto lon = number(firstAny(*o, {"lon", "lng", "longitude"}));
        if (lat && lon) out.push_back({*lat, *lon});
      } else if (const boost::json::array* a = e.if_array(); a && a->size() >= 2) {
        // Pairs come longitude first but are stored latitude first: [24.9, 60.2] becomes {60.2,
        // 24.9}.
        auto lon = number(&(*a)[0]);
        auto lat = number(&(*a)[1]);
        if (lat && lon) out.push_back({*lat, *lon});
      }
    }
    return out;
  }
  if (auto p = parseFilterPolygon(text)) return std::move(*p);
  return out;
}

}  // namespace kelb::server
