// Free key/value properties of a mission, and the deletion of a mission
// named in a query parameter.
#include <boost/beast/http/status.hpp>
#include <boost/json/array.hpp>

#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Reads and changes the Properties map of a mission, and turns a guid parameter into a mission
// name before handing over to missionDelete. Reads answer from the mission that loadMission
// returns and ask for no write permission. Writes check the permission and the body first, then
// apply the count and size limits inside the store's Update callback, against the stored map.
// Errors raised there are turned into a status once Update returns, and subscribers are told only
// after it has succeeded.
constexpr ErrorId ErrTooManyProperties{"a mission can have up to 1000 properties"};
constexpr ErrorId ErrPropertiesTooLarge{"a mission's properties can hold up to 1 MB"};
constexpr std::string_view kBadProperty = "expected a key up to 255 characters and a value up to 64 KB";

struct PropertyBody {
  std::string key;
  std::string value;
  static constexpr auto fields() {
    return std::tuple{kelb::json::field("key", &PropertyBody::key),
                      kelb::json::field("value", &PropertyBody::value)};
  }
};

bjson::object propertyJSON(std::string_view key, std::string_view value) {
  bjson::object o;
  o["key"] = key;
  o["value"] = value;
  return o;
}

// Counts the bytes of keys and values alone; JSON quoting and punctuation are not part of the
// limit.
size_t propertyBytes(const std::map<std::string, std::string>& props) {
  size_t n = 0;
  for (const auto& [k, v] : props) n += k.size() + v.size();
  return n;
}

}  // namespace

void MissionAPI::missionProperties(Request& r, Response& w) const {
  const std::string method(r.method_string());
  const bool write = method == "PUT" || method == "POST";
  if (!write && method != "GET" && method != "DELETE") return d_.unknown(w, r);
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  const std::string key = r.pathValue("key");

  if (method == "GET") {
    if (!key.empty()) {
      auto it = m->Properties.find(key);
      if (it == m->Properties.end()) return apiError(w, 404, "no property with that key");
      return reply(w, 200, propertyJSON(it->first, it->second), "MissionProperty");
    }
    // Without a prefix the whole map is listed: lower_bound of an empty string is the first entry,
    // and every key starts with it.
    const std::string prefix = r.query("prefix").value_or("");
    bjson::array list;
    // The map keeps its keys in byte order: the matches are one run.
    for (auto it = m->Properties.lower_bound(prefix);
         it != m->Properties.end() && it->first.starts_with(prefix); ++it)
      list.push_back(propertyJSON(it->first, it->second));
    return reply(w, 200, std::move(list), "MissionProperty");
  }

  if (!requirePermission(w, r, kPermWrite, *m)) return;
  PropertyBody body;
  // A write takes its key from the body; the key in the path matters only to GET and DELETE.
  if (write) {
    if (!readJSON(r, body) || body.key.empty() || body.key.size() > kMaxPropertyKey ||
        body.value.size() > kMaxPropertyValue)
      return apiError(w, 400, kBadProperty);
  }
  const std::string creator = firstNonEmpty(r.query("creatorUid").value_or(""), callerUID(r));
  const std::string& changed = write ? body.key : key;
  bool removed = false;
  auto stored = d_.store->Update(m->Name, [&](Mission& x) -> Status {
    if (write) {
      auto it = x.Properties.find(body.key);
      // Replacing the value of an existing key is still allowed when the map is full, because the
      // count does not grow.
      if (it == x.Properties.end() && x.Properties.size() >= kMaxProperties)
        return Fail(ErrTooManyProperties);
      size_t bytes = propertyBytes(x.Properties) + body.key.size() + body.value.size();
      // The entry being replaced must not count twice. With 100 bytes stored, changing key "a"
      // from a 9-byte to a 5-byte value gives 100 + 6 - 10 = 96.
      if (it != x.Properties.end()) bytes -= it->first.size() + it->second.size();
      if (bytes > kMaxPropertyBytes) return Fail(ErrPropertiesTooLarge);
      x.Properties[body.key] = body.value;
    } else if (key.empty()) {
      removed = !x.Properties.empty();
      x.Properties.clear();
    } else {
      removed = x.Properties.erase(key) > 0;
    }
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = creator;
    c.ContentUID = changed;
    x.addChange(c);
    return Ok();
  });
  if (!stored) {
    const Error& e = stored.error();
    // The mission can be gone by now even though loadMission found it, since Update looks it up
    // again by name.
    if (e.Is(ErrTooManyProperties) || e.Is(ErrPropertiesTooLarge) || e.Is(ErrMissionNotFound))
      return apiError(w, 400, e.message());
    if (e.Is(ErrMissionTooLarge)) return apiError(w, 413, e.message());
    return apiError(w, 500, e);
  }
  // A removal that changed nothing leaves the subscribers' copies right.
  if (write || removed) sendToSubscribers(missionEvent("t-x-m-c", "CHANGE", creator, *stored), "", *stored);
  if (write) return reply(w, 200, propertyJSON(body.key, body.value), "MissionProperty");
  w.result(boost::beast::http::status::ok);
}

void MissionAPI::missionDeleteByQuery(Request& r, Response& w) const {
  const std::string value = r.query("guid").value_or("");
  MissionPtr m;
  if (!value.empty()) m = d_.store->FindGUID(value);
  // The value is tried as a GUID first and then as a mission name.
  if (!m) m = d_.store->Find(value);
  if (!m || value.empty()) return apiError(w, 404, "mission not found");
  // Hands the name over as a path parameter, the same way the router does before it calls
  // missionDelete.
  r.params.emplace_back("name", m->Name);
  missionDelete(r, w);
}

}  // namespace kelb::server
