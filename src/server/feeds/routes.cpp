/*
 * Answers the read requests over the feed catalogue. The TAK handlers cut the catalogue down to
 * the rows FeedViewer lets the caller see, then take statistics or cached messages from the state
 * of those feeds and wrap the result in the TAK envelope. The handlers share one const Ctx through
 * a shared pointer, but its feed and directory pointers are plain ones, so both objects must
 * outlive the routes. The dashboard list skips the filter and the envelope.
 */
#include "server/feeds/routes.hpp"

#include <array>
#include <charconv>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {
namespace {

// The TAK envelope around rows encoded once by the record codec: the same
// members in the same order as HttpFrame::envelope writes them.
struct RowsEnvelope {
  json::Raw data;
  std::vector<std::string> messages;
  std::string nodeId, type, version;
};

}  // namespace
}  // namespace kelb::server
namespace kelb::json {

// Only the feed list answers through this description; the other TAK answers go through tak, so a
// change to the envelope has to be made here as well.
template <>
struct Describe<server::RowsEnvelope> {
  using T = server::RowsEnvelope;
  static constexpr auto fields() {
    return std::tuple{json::field("data", &T::data), json::field("messages", &T::messages),
                      json::field("nodeId", &T::nodeId), json::field("type", &T::type),
                      json::field("version", &T::version)};
  }
};

}  // namespace kelb::json

namespace kelb::server {

namespace {

constexpr std::string_view kFeedType = "tak.server.feeds.DataFeed";
constexpr std::string_view kStatsType = "tak.server.feeds.DataFeedStats";

struct Ctx {
  DataFeedRouteDeps d;

  // Fetches the configuration for each answer, so a new node id shows from the next request on.
  void tak(Response& w, int status, std::string_view type, boost::json::value data) const {
    writeJSON(w, status, envelope(d.config()->nodeId, type, std::move(data)));
  }

  // The first catalogue row of the path value "uuid" when the caller may see
  // it; else the answer is a 404 with data null.
  std::optional<DataFeedView> visibleFeed(const Request& r, Response& w) const {
    auto v = d.feeds->find(r.pathValue("uuid"));
    // An unknown uuid and a feed hidden from the caller share this branch, so the answer does not
    // reveal that a hidden feed exists.
    if (!v || !FeedViewer(identityOf(r).get(), *d.dir).sees(*v)) {
      tak(w, 404, kFeedType, nullptr);
      return std::nullopt;
    }
    return v;
  }

  std::vector<DataFeedView> visibleFeeds(const Request& r) const {
    std::vector<DataFeedView> rows = d.feeds->allDataFeeds();
    // The constructor resolves the caller's groups once; the check of each row then needs no
    // further directory lookup.
    const FeedViewer viewer(identityOf(r).get(), *d.dir);
    std::erase_if(rows, [&](const DataFeedView& v) { return !viewer.sees(v); });
    return rows;
  }

  std::vector<MessagePtr> recent(const std::string& uuid) const {
    return d.feeds->state(uuid)->cached(kFeedCacheAge);
  }
};

}  // namespace

// Without an identity all members keep their defaults and only rows without groups are visible. An
// administrator's groups stay empty because sees answers before it would look at them.
FeedViewer::FeedViewer(const Identity* id, const Directory& dir) {
  if (!id) return;
  signedIn_ = true;
  admin_ = id->Admin;
  if (admin_) return;
  groups_ = dir.Names(id->Out);
  if (groups_.empty()) groups_.push_back(dir.AnonGroup());
}

// One shared group is enough: a caller with groups A and B sees a row with B and C. A row without
// groups is visible even to a caller who is not signed in.
bool FeedViewer::sees(const DataFeedView& v) const {
  if (v.filterGroups.empty() || admin_) return true;
  if (!signedIn_) return false;
  for (const std::string& g : v.filterGroups) {
    if (std::find(groups_.begin(), groups_.end(), g) != groups_.end()) return true;
  }
  return false;
}

// "50, 7,49,9" gives 50, 7, 49, 9. "1,2,3" ends the loop with n at 3 and gives none; "1,2,3,4,"
// comes round once more with n at 4 and gives none too.
std::optional<std::array<double, 4>> parseFeedBox(std::string_view text) {
  std::array<double, 4> box{};
  std::size_t n = 0;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view part = utf8::TrimSpace(text.substr(0, comma));
    // The test of n has to come before the parse, since box[n] with n at 4 would write past the
    // array.
    if (n == 4 || part.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), box[n]);
    // from_chars stops at the first character it cannot use, so comparing the end pointer is what
    // refuses a part such as "12x".
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    ++n;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (n != 4) return std::nullopt;
  return box;
}

void DataFeedRoutes(const RouteAdders& add, DataFeedRouteDeps deps) {
  auto c = std::make_shared<const Ctx>(Ctx{std::move(deps)});

  add.client("GET /Marti/api/datafeeds",
             [c](Request& r, Response& w) {
               auto rows = json::Encode(c->visibleFeeds(r));
               if (!rows) {
                 c->tak(w, 500, "error", boost::json::value(rows.error().message()));
                 return;
               }
               writeJSON(
                   w, 200,
                   RowsEnvelope{
                       json::Raw(std::move(*rows)), {}, c->d.config()->nodeId, std::string(kFeedType), "3"});
             },
             {.name = "martiDataFeeds", .summary = "Data feeds the caller may see"});

  // Serves both statistics patterns: the one without a uuid leaves the path value empty and gets
  // an array over the visible feeds, the other gets the statistics of a single feed or the 404 of
  // visibleFeed.
  auto stats = [c](Request& r, Response& w) {
    if (r.pathValue("uuid").empty()) {
      boost::json::array out;
      for (const DataFeedView& v : c->visibleFeeds(r)) {
        out.emplace_back(feedStatsJSON(v.uuid, c->d.feeds->state(v.uuid)->stats()));
      }
      c->tak(w, 200, kStatsType, std::move(out));
      return;
    }
    auto v = c->visibleFeed(r, w);
    if (!v) return;
    c->tak(w, 200, kStatsType, feedStatsJSON(v->uuid, c->d.feeds->state(v->uuid)->stats()));
  };
  add.client("GET /Marti/api/datafeeds/stats", stats,
             {.name = "martiDataFeedStats", .summary = "Statistics of the data feeds the caller may see"});
  add.client("GET /Marti/api/datafeeds/stats/{uuid}", stats,
             {.name = "martiDataFeedStats", .summary = "Statistics of one data feed"});

  add.client("GET /Marti/api/datafeeds/{uuid}/{what}",
             [c](Request& r, Response& w) {
               // The last segment is a wildcard, so the handler checks the word itself and answers
               // other words before it looks up the feed.
               if (r.pathValue("what") != "cots_types") {
                 c->d.unknown(w, r);
                 return;
               }
               auto v = c->visibleFeed(r, w);
               if (!v) return;
               // The set removes repeated types and puts the answer in sorted order.
               std::set<std::string> types;
               for (const MessagePtr& m : c->recent(v->uuid)) types.insert(m->Event.Type);
               boost::json::array out;
               for (const std::string& t : types) out.emplace_back(t);
               c->tak(w, 200, kFeedType, std::move(out));
             },
             {.name = "martiDataFeedTypes", .summary = "CoT types a data feed delivered in the last hour"});

  auto cots = [c](Request& r, Response& w) {
    auto v = c->visibleFeed(r, w);
    if (!v) return;
    const std::string type = r.pathValue("type");
    // The pattern without a type leaves the value empty, which selects the same events as the word
    // "all".
    const bool all = type.empty() || type == "all";
    boost::json::array out;
    for (const MessagePtr& m : c->recent(v->uuid)) {
      if (all || m->Event.Is(type)) out.emplace_back(m->XML());
    }
    c->tak(w, 200, kFeedType, std::move(out));
  };
  add.client(
      "GET /Marti/api/datafeeds/{uuid}/cots/{type}", cots,
      {.name = "martiDataFeedCots", .summary = "CoT events of a data feed in the last hour, by type prefix"});
  add.client("GET /Marti/api/datafeeds/{uuid}/cots/{$}", cots,
             {.name = "martiDataFeedCots", .summary = "CoT events of a data feed in the last hour"});

  add.client(
      "GET /Marti/api/datafeeds/bounds/{bbox}",
      [c](Request& r, Response& w) {
        auto box = parseFeedBox(r.pathValue("bbox"));
        if (!box) {
          c->tak(w, 400, kFeedType, boost::json::array());
          return;
        }
        // The names follow the order of parseFeedBox. For "50,7,49,9" a point at latitude 49.5 and
        // longitude 8 is inside; points on an edge count as inside too.
        const auto [north, west, south, east] = *box;
        boost::json::array out;
        for (const DataFeedView& v : c->visibleFeeds(r)) {
          for (const MessagePtr& m : c->recent(v.uuid)) {
            const double lat = m->Event.Point.Lat, lon = m->Event.Point.Lon;
            if (south <= lat && lat <= north && west <= lon && lon <= east) {
              out.emplace_back(v.uuid);
              // One event inside the box is enough, so the feed is listed once and its remaining
              // messages are not tested.
              break;
            }
          }
        }
        c->tak(w, 200, kFeedType, std::move(out));
      },
      {.name = "martiDataFeedsInBounds", .summary = "Data feeds with a recent event inside a box (n,w,s,e)"});

  add.admin("GET /api/datafeeds",
            [c](Request&, Response& w) { writeJSON(w, 200, c->d.feeds->allDataFeeds()); },
            {.name = "apiDataFeeds", .summary = "Every data feed of the catalogue"});
}

}  // namespace kelb::server
