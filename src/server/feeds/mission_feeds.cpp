// The mission feed index, the delivery of feed messages to missions, and
// attaching and detaching a data feed with its change record and notice.
#include "server/feeds/mission_feeds.hpp"

#include <algorithm>
#include <limits>

#include "json/writer.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {

namespace {

// Aborts an attach whose uid is there already: nothing is written.
constexpr ErrorId kAttachedAlready{"mission feeds: attached already"};
constexpr ErrorId kNotAttached{"mission feeds: not attached"};

bool holdsFeed(const Mission& m, const MissionFeed& f) {
  for (const MissionFeed& x : m.Feeds)
    if (x.UID == f.UID && x.DataFeedUID == f.DataFeedUID) return true;
  return false;
}

std::string typesJSON(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, types[i]);
  }
  out += ']';
  return out;
}

void addText(xmltree::Node& parent, std::string name, std::string_view text) {
  parent.AddNew(std::move(name)).Text = std::string(text);
}

}  // namespace

MissionFeedRef makeFeedRef(std::string mission, std::string guid, size_t ordinal, MissionFeed feed) {
  MissionFeedRef ref;
  ref.mission = std::move(mission);
  ref.guid = std::move(guid);
  ref.ordinal = ordinal;
  ref.feed = std::move(feed);
  if (!ref.feed.FilterPolygon.empty()) ref.poly = parseFilterPolygon(ref.feed.FilterPolygon);
  if (ref.poly) ref.area.emplace(*ref.poly);
  if (!ref.feed.FilterCallsign.empty()) ref.foldedCallsign = simpleFold(ref.feed.FilterCallsign);
  return ref;
}

bool MissionFeedRef::inside(double lat, double lon) const { return area && area->contains(lat, lon); }

bool MissionFeedRef::matches(const cot::Event& ev, std::optional<std::string>& foldedEventCallsign) const {
  if (!feed.FilterCotTypes.empty()) {
    bool any = false;
    for (const std::string& t : feed.FilterCotTypes) {
      if (ev.Type.starts_with(t)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!feed.FilterCallsign.empty()) {
    const std::string_view cs = ev.Callsign();
    if (cs.empty()) return false;
    if (cs != feed.FilterCallsign) {
      if (!foldedEventCallsign) foldedEventCallsign = simpleFold(cs);
      if (*foldedEventCallsign != foldedCallsign) return false;
    }
  }
  return !poly || inside(ev.Point.Lat, ev.Point.Lon);
}

MissionFeeds::MissionFeeds(MissionFeedDeps deps) : d_(std::move(deps)) {
  index_.store(std::make_shared<const Index>());
}

void MissionFeeds::rebuildFeedIndex() const {
  if (!d_.store) return;
  // From the reading of the missions to the swap, so that the index of the
  // last rebuild holds every mission data feed stored before it began.
  std::lock_guard lk(rebuildMu_);
  auto idx = std::make_shared<Index>();
  size_t ordinal = 0;
  for (const MissionPtr& m : d_.store->Shared()) {
    ++ordinal;
    if (m->Feeds.empty()) continue;
    // Delivery looks the mission up by its stored key.
    std::string key = d_.store->key(m->Name);
    idx->missions.insert(key);
    for (const MissionFeed& f : m->Feeds)
      idx->byFeed[f.DataFeedUID].push_back(makeFeedRef(key, m->GUID, ordinal, f));
  }
  index_.store(std::move(idx));
}

void MissionFeeds::feedToMissions(const MessagePtr& msg) const {
  // The publishing thread: the index is read as it stands, each mission is
  // the store's shared decoded record (never a copy).
  std::shared_ptr<const Index> idx = index_.load();
  auto it = idx->byFeed.find(msg->Feed);
  if (it == idx->byFeed.end()) return;
  std::optional<std::string> folded;
  size_t served = 0;  // ordinals start at 1; a mission's entries are adjacent
  for (const MissionFeedRef& ref : it->second) {
    if (ref.ordinal == served) continue;
    if (!ref.matches(msg->Event, folded)) continue;
    MissionPtr m = d_.store->FindKey(ref.mission);
    // A mission deleted (and perhaps made anew under its name) or a feed
    // detached since the last rebuild gets nothing.
    if (!m || m->GUID != ref.guid || !holdsFeed(*m, ref.feed)) continue;
    served = ref.ordinal;
    if (d_.deliver) {
      d_.deliver(msg, *m);
    } else if (d_.api) {
      d_.api->deliverToSubscribers(msg, "", *m);
    }
  }
}

void MissionFeeds::missionStored(const std::string& key, const store::Text& text, bool deleted) const {
  std::shared_ptr<const Index> idx = index_.load();
  const bool named = idx->missions.contains(key);
  if (deleted) {
    if (named) rebuildFeedIndex();
    return;
  }
  // The record leaves out an empty feed list: a mission that the index
  // does not name and whose text holds no such list needs nothing, and
  // only a text that may hold one is decoded. One made with feeds (a copy,
  // an import) or given them elsewhere is taken in.
  if (named || !text || text->find("\"feeds\":[{") == std::string::npos) return;
  MissionPtr m = d_.store->Find(key);
  if (m && !m->Feeds.empty()) rebuildFeedIndex();
}

Result<MissionFeeds::Added> MissionFeeds::addMissionFeed(std::string_view mission,
                                                         std::string_view creatorUid, const MissionFeed& feed,
                                                         bool typesGiven) const {
  auto stored = d_.store->Update(mission, [&](Mission& m) -> Status {
    for (const MissionFeed& x : m.Feeds)
      if (x.UID == feed.UID) return Fail(kAttachedAlready);
    m.Feeds.push_back(feed);
    MissionChange c;
    c.Type = std::string(kCreateDataFeed);
    c.CreatorUID = std::string(creatorUid);
    c.ContentUID = feed.UID;
    c.Feed = feed;
    m.addChange(c);
    return Ok();
  });
  if (!stored) {
    if (!stored.error().Is(kAttachedAlready)) return std::unexpected(stored.error());
    Added out;
    if (MissionPtr m = d_.store->Find(mission)) out.mission = *m;
    return out;
  }
  rebuildFeedIndex();
  notifyFeedChange(kCreateDataFeed, creatorUid, *stored, feed, typesGiven);
  return Added{std::move(*stored), true};
}

Result<MissionFeeds::Removed> MissionFeeds::removeMissionFeed(std::string_view mission, std::string_view uid,
                                                              std::string_view creatorUid) const {
  Removed out;
  auto stored = d_.store->Update(mission, [&](Mission& m) -> Status {
    auto it =
        std::find_if(m.Feeds.begin(), m.Feeds.end(), [&](const MissionFeed& f) { return f.UID == uid; });
    if (it == m.Feeds.end()) return Fail(kNotAttached);
    out.feed = std::move(*it);
    m.Feeds.erase(it);
    MissionChange c;
    c.Type = std::string(kDeleteDataFeed);
    c.CreatorUID = std::string(creatorUid);
    c.ContentUID = out.feed.UID;
    c.Feed = out.feed;
    m.addChange(c);
    return Ok();
  });
  if (!stored) {
    if (!stored.error().Is(kNotAttached)) return std::unexpected(stored.error());
    return Removed{};
  }
  out.mission = std::move(*stored);
  out.removed = true;
  rebuildFeedIndex();
  // A stored list reads back the same whether it was given empty or not at
  // all: an empty one is told as none.
  notifyFeedChange(kDeleteDataFeed, creatorUid, out.mission, out.feed, !out.feed.FilterCotTypes.empty());
  return out;
}

xmltree::Node MissionFeeds::feedChangeXML(std::string_view changeType, std::string_view creatorUid,
                                          const Mission& m, const MissionFeed& f, bool typesGiven) const {
  xmltree::Node c = MissionAPI::changeXML(changeType, creatorUid, nullptr, nullptr, m);
  xmltree::Node& el = c.AddNew("missionFeed");
  addText(el, "uid", f.UID);
  addText(el, "dataFeedUid", f.DataFeedUID);
  if (!f.FilterPolygon.empty()) addText(el, "filterPolygon", f.FilterPolygon);
  addText(el, "filterCotTypesSerialized",
          typesGiven || !f.FilterCotTypes.empty() ? typesJSON(f.FilterCotTypes) : std::string("null"));
  if (!f.FilterCallsign.empty()) addText(el, "filterCallsign", f.FilterCallsign);
  if (d_.findFeed) {
    if (auto v = d_.findFeed(f.DataFeedUID)) addText(el, "name", v->name);
  }
  addText(c, "contentUid", f.UID);
  return c;
}

void MissionFeeds::notifyFeedChange(std::string_view changeType, std::string_view creatorUid,
                                    const Mission& m, const MissionFeed& f, bool typesGiven) const {
  if (!d_.api) return;
  cot::Event ev = MissionAPI::missionEvent("t-x-m-c", "CHANGE", creatorUid, m);
  ev.Detail().Child("mission")
      ->AddNew("MissionChanges")
      .Add(feedChangeXML(changeType, creatorUid, m, f, typesGiven));
  d_.api->sendToSubscribers(std::move(ev), "", m);
}

}  // namespace kelb::server
