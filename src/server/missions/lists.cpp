// The lists of one mission the dispatcher hands over whole: its contents,
// its data feeds and its map layers.
#include <boost/json/array.hpp>

#include "json/value.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

// Lets the name in the path be a GUID as well. A mission with that very name wins; otherwise the
// parameter is rewritten to the name of the mission with that GUID, so that loadMission and later
// readers of the path see the real name.
MissionPtr MissionAPI::loadMissionAny(Response& w, Request& r) const {
  if (r.pathValue("guid").empty()) {
    const std::string name = r.pathValue("name");
    if (!d_.store->Find(name)) {
      if (MissionPtr m = d_.store->FindGUID(name)) {
        for (auto& [k, v] : r.params)
          if (k == "name") v = m->Name;
      }
    }
  }
  return loadMission(w, r);
}

void MissionAPI::missionContentsList(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  bjson::array list;
  list.reserve(m->Contents.size());
  for (const auto& c : m->Contents) list.push_back(contentJSON(c));
  reply(w, 200, std::move(list), "MissionContent");
}

// Unlike the contents list, this one goes through loadMissionAny, so the path may carry a GUID in
// place of the name.
void MissionAPI::missionFeedList(Request& r, Response& w) const {
  MissionPtr m = loadMissionAny(w, r);
  if (!m) return;
  bjson::array list;
  for (const auto& f : m->Feeds) list.push_back(missionFeedJSON(f));
  reply(w, 200, std::move(list), "MissionFeed");
}

void MissionAPI::missionMapLayerList(Request& r, Response& w) const {
  MissionPtr m = loadMissionAny(w, r);
  if (!m) return;
  bjson::array list;
  for (const auto& l : m->MapLayers) {
    auto v = kelb::json::ToValue(l);
    // One layer that cannot be converted fails the whole request. No partial list is sent, since
    // the reply is written after the loop.
    if (!v) return apiError(w, 500, v.error());
    list.push_back(std::move(*v));
  }
  reply(w, 200, std::move(list), "MapLayer");
}

}  // namespace kelb::server
