// The read API over the data feed catalogue: the TAK endpoints under
// "/Marti/api/datafeeds" (the feeds a caller may see, their statistics, CoT
// types and CoT events of the last hour, the feeds with traffic inside a
// box) and the dashboard's whole list "GET /api/datafeeds".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/frame/config.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"

namespace kelb::server {

class Directory;

struct DataFeedRouteDeps {
  DataFeeds* feeds = nullptr;
  kelb::server::Directory* dir = nullptr;
  std::function<std::shared_ptr<const Config>()> config;  // the node id of the envelope
  // The TAK "not implemented" answer (HttpFrame::martiUnknown).
  std::function<void(Response&, const Request&)> unknown;
};

// Which catalogue rows a caller may see: every one for an administrator,
// rows without groups, and rows with one of the caller's read groups (the
// anonymous group when it has none).
class FeedViewer {
 public:
  FeedViewer(const Identity* id, const kelb::server::Directory& dir);
  bool sees(const DataFeedView& v) const;

 private:
  bool signedIn_ = false, admin_ = false;
  std::vector<std::string> groups_;
};

// The north, west, south and east of "n,w,s,e"; none unless exactly four
// numbers.
std::optional<std::array<double, 4>> parseFeedBox(std::string_view text);

void DataFeedRoutes(const RouteAdders& add, DataFeedRouteDeps deps);

}  // namespace kelb::server
