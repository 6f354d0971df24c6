// Mission data feeds: a data feed of the catalogue attached to a mission,
// narrowed by a polygon, CoT types and a callsign. Every feed message that
// passes reaches the mission's subscribers besides its group routing.
//
// The index maps a feed uuid to the mission data feeds that name it. It is
// replaced whole on each rebuild (at start, after each attach and detach,
// and when the missions store creates a mission with feeds or deletes one
// the index names), so the publishing thread reads it without a lock held.
//
//   auto mf = std::make_shared<MissionFeeds>(deps);
//   mf->rebuildFeedIndex();               // before the data feeds start
//   feedsDeps.feedToMissions = [mf](const MessagePtr& m) { mf->feedToMissions(m); };
//   missions->Records().SetOnChange([mf](auto& k, auto& t, bool del) { mf->missionStored(k, t, del); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cot/event.hpp"
#include "server/feeds/catalog.hpp"
#include "server/feeds/geometry.hpp"
#include "server/http/request.hpp"
#include "server/hub/message.hpp"
#include "server/hub/queue.hpp"
#include "server/frame/log.hpp"
#include "server/missions/mission.hpp"
#include "store/collection.hpp"

namespace kelb::server {

class Missions;
class MissionAPI;

// A polygon filter holds at most this many points: every feed message is
// tested against each of them.
inline constexpr size_t kMaxFilterPolygonPoints = 10000;

// One entry of the index: the mission (its stored name, its GUID and its
// place in the listing), a copy of the mission data feed and what matching
// needs of it made ready.
struct MissionFeedRef {
  std::string mission;
  std::string guid;
  size_t ordinal = 0;
  MissionFeed feed;
  std::optional<Polygon> poly;
  // The polygon made ready for the point tests of every feed message.
  std::optional<PolygonIndex> area;
  std::string foldedCallsign;

  bool inside(double lat, double lon) const;

  // The three filters: types (equal or prefix), callsign (regardless of
  // case; foldedEventCallsign is the event's, folded, made on first use)
  // and polygon.
  bool matches(const cot::Event& ev, std::optional<std::string>& foldedEventCallsign) const;
  bool matches(const cot::Event& ev) const {
    std::optional<std::string> folded;
    return matches(ev, folded);
  }
};

MissionFeedRef makeFeedRef(std::string mission, std::string guid, size_t ordinal, MissionFeed feed);

// The stored polygon form of every value of the request's filterPolygon
// ("lon,lat;lon,lat;..."): pieces joined by ",", longitude and latitude
// separated by a space, the ring closed. Empty when the values are no
// polygon; too many set when they hold more than kMaxFilterPolygonPoints.
std::string polygonParam(const std::vector<std::string>& values, bool* tooMany = nullptr);

// The type list of the request's filterCotTypes: a JSON list of texts, or
// else a comma list; sorted.
std::vector<std::string> cotTypesParam(std::string_view value);

struct MissionFeedDeps {
  Missions* store = nullptr;
  // The mission area: lookup and permission of requests, the JSON view,
  // notices and delivery to subscribers. Null leaves delivery and notices
  // out (benchmarks of the index).
  std::shared_ptr<const MissionAPI> api;
  // The catalogue entry of a feed uuid.
  std::function<std::optional<DataFeedView>(std::string_view uuid)> findFeed;
  // Delivery of a matching feed message to one mission; empty: the mission
  // area's delivery to its subscribers.
  std::function<void(const MessagePtr&, const Mission&)> deliver;
  Logger log;
};

class MissionFeeds {
 public:
  explicit MissionFeeds(MissionFeedDeps deps);

  struct Index {
    // By feed uuid: the entries of every mission in listing order and,
    // within a mission, list order.
    std::unordered_map<std::string, std::vector<MissionFeedRef>> byFeed;
    // The stored names of the missions it refers to.
    std::unordered_set<std::string> missions;
  };

  // Reads every stored mission and swaps in the new index; rebuilds run one
  // at a time from the reading to the swap.
  void rebuildFeedIndex() const;
  std::shared_ptr<const Index> index() const { return index_.load(); }

  // The data feed hook: the message goes to each mission that holds a
  // matching mission data feed of its feed, once per mission.
  void feedToMissions(const MessagePtr& msg) const;

  // The missions store's change hook: a deleted mission that the index
  // names, or a mission with feeds that it does not, rebuilds it.
  void missionStored(const std::string& key, const store::Text& text, bool deleted) const;

  struct Added {
    Mission mission;
    bool added = false;  // false: the uid was attached already
  };
  // Attaches the feed unless one of that uid is attached; records
  // CREATE_DATA_FEED, rebuilds and sends the notice. typesGiven tells the
  // notice whether a type list was given at all. The store's error.
  Result<Added> addMissionFeed(std::string_view mission, std::string_view creatorUid, const MissionFeed& feed,
                               bool typesGiven) const;
  struct Removed {
    Mission mission;
    MissionFeed feed;
    bool removed = false;  // false: the mission holds no feed of that uid
  };
  // Detaches the first feed of that uid; records DELETE_DATA_FEED, rebuilds
  // and sends the notice. The store's error.
  Result<Removed> removeMissionFeed(std::string_view mission, std::string_view uid,
                                    std::string_view creatorUid) const;
  // The t-x-m-c CHANGE notice to the mission's subscribers.
  void notifyFeedChange(std::string_view changeType, std::string_view creatorUid, const Mission& m,
                        const MissionFeed& f, bool typesGiven) const;
  // The MissionChange element of that notice.
  xmltree::Node feedChangeXML(std::string_view changeType, std::string_view creatorUid, const Mission& m,
                              const MissionFeed& f, bool typesGiven) const;

  // POST or PUT /Marti/api/missions/{name}/feeds and DELETE .../feeds/{uid}.
  void missionFeedAdd(Request& r, Response& w) const;
  void missionFeedDelete(Request& r, Response& w) const;

 private:
  MissionFeedDeps d_;
  mutable std::mutex rebuildMu_;
  mutable AtomicShared<const Index> index_;
};

}  // namespace kelb::server
