// The JSON shapes in which TAK clients read missions. Every view is built
// with its keys in ascending byte order, the order the clients' own server
// writes them in.
#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "cot/time.hpp"
#include "server/files/resources.hpp"
#include "server/missions/api.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

namespace bjson = boost::json;

// An unset time becomes an empty text instead of a formatted date, so views can keep the key and
// still show that there is no time.
std::string viewTime(cot::Time t) {
  if (t.IsZero()) return {};
  return cot::FormatTime(t);
}

namespace {

bjson::array texts(const std::vector<std::string>& list) {
  bjson::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Text that does not parse, an empty one included, becomes JSON null, so one bad stored value does
// not fail the view around it.
bjson::value rawValue(const kelb::json::Raw& raw) {
  boost::system::error_code ec;
  bjson::value v = bjson::parse(raw.bytes, ec);
  if (ec) return nullptr;
  return v;
}

// A free object with its members in ascending key order, nested ones too.
bjson::value sortedValue(const bjson::value& v) {
  // Array elements keep their order, since it carries meaning; only the objects inside them are
  // sorted.
  if (v.is_array()) {
    bjson::array a;
    for (const auto& e : v.as_array()) a.push_back(sortedValue(e));
    return a;
  }
  if (!v.is_object()) return v;
  // A Boost.JSON object keeps insertion order while nothing is erased, so inserting sorted members
  // is enough: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. The collected keys and
  // pointers refer into v, which stays unchanged throughout.
  std::vector<std::pair<std::string_view, const bjson::value*>> members;
  for (const auto& kv : v.as_object()) members.emplace_back(kv.key(), &kv.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bjson::object o;
  for (const auto& [k, val] : members) o[k] = sortedValue(*val);
  return o;
}

// Goes through text to reach a Boost.JSON value: the record is encoded by the project's codec,
// then parsed again. Members stay in the order the codec wrote them, as nothing is sorted here.
bjson::value recordValue(const auto& record) {
  std::string text;
  (void)kelb::json::EncodeTo(text, record);
  return rawValue(kelb::json::Raw(std::move(text)));
}

bjson::object itemDetails(const MissionItem& item) {
  bjson::object loc;
  loc["lat"] = item.Lat;
  loc["lon"] = item.Lon;
  bjson::object d;
  d.reserve(5);
  d["callsign"] = item.Callsign;
  d["color"] = item.Color;
  d["iconsetPath"] = item.IconsetPath;
  d["location"] = std::move(loc);
  d["type"] = item.Type;
  return d;
}

}  // namespace

bjson::object MissionAPI::missionFeedJSON(const MissionFeed& f) const {
  bjson::object o;
  o["uid"] = f.UID;
  o["dataFeedUid"] = f.DataFeedUID;
  o["filterCotTypes"] = texts(f.FilterCotTypes);
  // The filter list a second time, now as one string holding a JSON array. The comma goes before
  // each entry but the first, and an empty list gives "[]".
  std::string serialized = "[";
  for (size_t i = 0; i < f.FilterCotTypes.size(); ++i) {
    if (i) serialized += ',';
    kelb::json::AppendString(serialized, f.FilterCotTypes[i]);
  }
  serialized += ']';
  o["filterCotTypesSerialized"] = serialized;
  if (!f.FilterPolygon.empty()) o["filterPolygon"] = f.FilterPolygon;
  if (!f.FilterCallsign.empty()) o["filterCallsign"] = f.FilterCallsign;
  // The key is left out both when no name lookup is set and when the lookup has no name for this
  // feed.
  if (d_.dataFeedName) {
    if (auto name = d_.dataFeedName(f.DataFeedUID)) o["name"] = *name;
  }
  return o;
}

bjson::object MissionAPI::itemJSON(const MissionItem& item) {
  bjson::object o;
  o.reserve(5);
  o["creatorUid"] = item.CreatorUID;
  // For an item "data" is just the UID, while contentJSON puts a whole resource object under the
  // same key.
  o["data"] = item.UID;
  o["details"] = itemDetails(item);
  o["keywords"] = texts(item.Keywords);
  o["timestamp"] = viewTime(item.Added);
  return o;
}

bjson::object MissionAPI::contentJSON(const MissionContent& c) const {
  bjson::object o;
  o.reserve(4);
  o["creatorUid"] = c.CreatorUID;
  // The file store is optional, and so is the function that supplies it. The UID is tried first
  // and the hash only when that finds nothing.
  Resources* res = d_.files ? d_.files() : nullptr;
  ResourcePtr file;
  if (res) {
    file = res->Find(c.UID);
    if (!file && !c.Hash.empty()) file = res->Find(c.Hash);
  }
  if (file) {
    o["data"] = resourceJSON(*file);
  } else {
    // With no stored file, a resource carrying just the UID and hash goes through the same
    // resourceJSON, so "data" keeps the shape of a resource.
    Resource bare;
    bare.UID = c.UID;
    bare.Hash = c.Hash;
    o["data"] = resourceJSON(bare);
  }
  if (!c.Keywords.empty()) o["keywords"] = texts(c.Keywords);
  o["timestamp"] = viewTime(c.Added);
  return o;
}

bjson::object MissionAPI::changeJSON(const Mission& m, const MissionChange& c) const {
  bjson::object o;
  o.reserve(13);
  // Resource, item, map layer and feed are optional parts of a change; the key of an absent one is
  // left out rather than written as null.
  if (c.Resource) {
    o["contentHash"] = c.Resource->Hash;
    o["contentResource"] = resourceJSON(*c.Resource);
  }
  o["contentUid"] = c.ContentUID;
  o["creatorUid"] = c.CreatorUID;
  if (c.Item) o["details"] = itemDetails(*c.Item);
  o["isFederatedChange"] = false;
  if (c.MapLayer) o["mapLayer"] = recordValue(*c.MapLayer);
  if (c.Feed) o["missionFeed"] = missionFeedJSON(*c.Feed);
  o["missionGuid"] = m.GUID;
  o["missionName"] = m.Name;
  // A change carries one time, so both time keys show the same text.
  std::string t = viewTime(c.Time);
  o["serverTime"] = t;
  o["timestamp"] = t;
  o["type"] = c.Type;
  return o;
}

bjson::object MissionAPI::logJSON(const Mission& m, const MissionLog& l) {
  bjson::object o;
  o["content"] = l.Content;
  o["contentHashes"] = texts(l.ContentHashes);
  o["created"] = viewTime(l.Created);
  o["creatorUid"] = l.CreatorUID;
  o["dtg"] = viewTime(l.DTG);
  o["entryUid"] = l.ID;
  o["id"] = l.ID;
  o["keywords"] = texts(l.Keywords);
  // The log is shown as belonging to the one mission it was read from, but the key holds an array.
  bjson::array names;
  names.emplace_back(m.Name);
  o["missionNames"] = std::move(names);
  o["servertime"] = viewTime(l.ServerTime);
  return o;
}

bjson::object MissionAPI::missionJSON(const Mission& m, bool withChanges, bool withLogs, cot::Time start,
                                      cot::Time end) const {
  bjson::object o;
  o.reserve(28);
  o["baseLayer"] = m.BaseLayer;
  o["bbox"] = m.BBox;
  o["chatRoom"] = m.ChatRoom;
  o["classification"] = m.Classification;
  bjson::array contents;
  contents.reserve(m.Contents.size());
  for (const auto& c : m.Contents) contents.push_back(contentJSON(c));
  o["contents"] = std::move(contents);
  o["createTime"] = viewTime(m.Created);
  o["creatorUid"] = m.CreatorUID;
  o["defaultRole"] = roleJSON(m.DefaultRole);
  o["description"] = m.Description;
  o["expiration"] = m.Expiration;
  bjson::array external;
  // External data is kept as raw JSON text, so it is parsed and sorted here; an entry that does
  // not parse still takes its place in the array, as null.
  for (const auto& e : m.ExternalData) external.push_back(sortedValue(rawValue(e)));
  o["externalData"] = std::move(external);
  bjson::array feeds;
  for (const auto& f : m.Feeds) feeds.push_back(missionFeedJSON(f));
  o["feeds"] = std::move(feeds);
  o["groups"] = texts(m.Groups);
  o["guid"] = m.GUID;
  o["inviteOnly"] = m.InviteOnly;
  o["keywords"] = texts(m.Keywords);
  if (withLogs) {
    bjson::array logs;
    for (const auto& l : m.Logs) logs.push_back(logJSON(m, l));
    o["logs"] = std::move(logs);
  }
  bjson::array layers;
  for (const auto& l : m.MapLayers) layers.push_back(recordValue(l));
  o["mapLayers"] = std::move(layers);
  if (withChanges) {
    bjson::array changes;
    // The time window limits only the changes; start and end have no effect on the rest of the
    // view or when withChanges is false.
    for (const MissionChange* c : selectChanges(m, start, end, false)) changes.push_back(changeJSON(m, *c));
    o["missionChanges"] = std::move(changes);
  }
  o["name"] = m.Name;
  if (!m.Parent.empty()) o["parentMission"] = m.Parent;
  // Only the fact that a password is set goes into the view, not its hash.
  o["passwordProtected"] = !m.PasswordHash.empty();
  o["path"] = m.Path;
  o["tool"] = m.Tool.empty() ? std::string("public") : m.Tool;
  bjson::array items;
  items.reserve(m.Items.size());
  // Moves not yet written into the record are shown as they are now.
  const auto moved = pendingMoves(m.Name);
  for (const auto& i : m.Items) {
    // The moves are fetched once before the loop and looked up by item UID. The mission itself is
    // const and stays as stored; only the view gets the moved item.
    auto it = moved.find(i.UID);
    items.push_back(itemJSON(it == moved.end() ? i : movedItem(i, it->second)));
  }
  o["uids"] = std::move(items);
  return o;
}

// Reads the window from the query; a bound that is not given stays the zero time. "secago" sets
// only the start, and an explicit "start" is read after it and so wins over it.
std::pair<cot::Time, cot::Time> MissionAPI::timeWindow(const Request& r) {
  cot::Time start, end;
  if (auto s = r.query("secago")) {
    auto n = parseInt64(*s);
    // Beyond what nanoseconds hold the window reaches back past any change.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    // The cap is 9223372036 seconds, about 292 years, the most that fits in 64-bit nanoseconds; a
    // larger number would overflow in the conversion. For example, secago=600 starts the window
    // ten minutes ago, while zero, negative or unreadable values leave the start alone.
    if (n && *n > 0) start = cot::Now() - std::chrono::seconds(std::min(*n, kMaxSeconds));
  }
  auto readTime = [](const std::string& text) {
    // Unreadable text gives the zero time instead of an error, so a bad "start" also clears one
    // that "secago" had set.
    auto t = cot::ParseTime(text);
    return t ? *t : cot::Time();
  };
  if (auto s = r.query("start"); s && !s->empty()) start = readTime(*s);
  if (auto e = r.query("end"); e && !e->empty()) end = readTime(*e);
  return {start, end};
}

}  // namespace kelb::server
