// The pieces of the TAK data feed endpoints that are plain functions: the
// data feed body and how it lays onto a configured feed, the lookup of a
// feed by uuid or name, and the polygon of the area search with its point
// test over many points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/feeds/geometry.hpp"

namespace kelb::server {

// The body of a data feed creation or change. Optional members tell a value
// that was given (even false or []) from one that was absent or null.
struct TAKDataFeedBody {
  std::string uuid, name, _name, type, protocol;
  int64_t port = 0;
  std::string group, iface, auth, url;
  std::optional<bool> archive, sync, enabled;
  std::optional<std::vector<std::string>> tag, tags, filtergroup, filterGroups;
  static constexpr auto fields() {
    using T = TAKDataFeedBody;
    return std::tuple{json::field("uuid", &T::uuid),
                      json::field("name", &T::name),
                      json::field("_name", &T::_name),
                      json::field("type", &T::type),
                      json::field("protocol", &T::protocol),
                      json::field("port", &T::port),
                      json::field("group", &T::group),
                      json::field("iface", &T::iface),
                      json::field("auth", &T::auth),
                      json::field("archive", &T::archive),
                      json::field("sync", &T::sync),
                      json::field("tag", &T::tag),
                      json::field("tags", &T::tags),
                      json::field("filtergroup", &T::filtergroup),
                      json::field("filterGroups", &T::filterGroups),
                      json::field("url", &T::url),
                      json::field("enabled", &T::enabled)};
  }
};

// Lays the body onto one configured feed (never its uuid, user name,
// password or interval).
void applyDataFeedBody(DataFeedConfig& f, const TAKDataFeedBody& b);
// A feed made from the body: the body's uuid or a new one, "tcp", sync and
// enabled on, empty lists, then the body laid on.
DataFeedConfig newDataFeed(const TAKDataFeedBody& b);

// The position of the first configured feed whose uuid is key exactly or
// whose name equals it ignoring case; skip is passed over.
std::optional<size_t> findFeedIndex(const std::vector<DataFeedConfig>& feeds, std::string_view key,
                                    std::optional<size_t> skip = std::nullopt);

// Most points a search polygon may have: each cached message of each
// visible feed is tested against it.
inline constexpr size_t kMaxPolygonPoints = 1000;

// The polygon of a search text: a JSON array of points ([lon, lat] pairs or
// objects with lat/latitude and lon/lng/longitude; other elements skipped),
// else the filter polygon text. Anything unusable gives no points.
Polygon parsePolygonBody(std::string_view text);


}  // namespace kelb::server
