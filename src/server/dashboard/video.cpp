// The dashboard's video feeds: the stored feeds a caller may see, a new
// feed from a stream URL, and the announcement of a feed to TAK clients.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/ascii.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server {

namespace {

namespace bj = boost::json;

constexpr std::string_view kVideoNotFound = "video not found";

struct VideoBody {
  std::string alias, url;
  std::vector<std::string> groups;
  // Text as the feed keeps it; a JSON number is taken as its text too.
  bj::value latitude, longitude;
  static constexpr auto fields() {
    using T = VideoBody;
    return std::tuple{json::field("alias", &T::alias), json::field("url", &T::url),
                      json::field("groups", &T::groups), json::field("latitude", &T::latitude),
                      json::field("longitude", &T::longitude)};
  }
};

// The coordinate's text: "" for none (absent, null or blank), none when it
// does not read as a finite number.
std::optional<std::string> coordinateText(const bj::value& v) {
  if (v.is_null()) return std::string();
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) return std::nullopt;
    return fmt::format("{}", v.get_double());
  }
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = ascii::TrimSpace(v.get_string());
  if (s.empty()) return std::string();
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return std::string(s);
}

}  // namespace

void Dashboard::apiVideos(Request& r, Response& w) {
  Videos* store = d_.videoStore ? d_.videoStore() : nullptr;
  const IdentityPtr id = identityOf(r);
  bj::array list;
  if (store) {
    const MaskFn mask = [this](const std::vector<std::string>& names) { return d_.dir->Mask(names); };
    for (const VideoFeed& f : store->All()) {
      if (!videoVisible(id, f, mask)) continue;
      // The stored members at the top level, so the page reads them directly.
      bj::value v = json::ToValue(f).value_or(bj::object());
      if (!v.is_object()) continue;
      v.as_object()["url"] = f.URL();
      list.push_back(std::move(v));
    }
  }
  writeJSON(w, 200, bj::value(std::move(list)));
}

void Dashboard::apiVideoCreate(Request& r, Response& w) {
  Videos* store = d_.videoStore ? d_.videoStore() : nullptr;
  const IdentityPtr id = identityOf(r);
  if (!id) return apiError(w, 403, "sign in first");
  if (!store) return apiError(w, 503, "the video feed store is not open");
  VideoBody body;
  if (!decodeBody(r, body)) return apiError(w, 400, ErrNoStreamURL.text);
  if (auto st = checkStreamURL(body.url); !st) return apiError(w, 400, st.error());
  const std::optional<std::string> lat = coordinateText(body.latitude);
  const std::optional<std::string> lon = coordinateText(body.longitude);
  if (!lat || !lon) return apiError(w, 400, "latitude and longitude must be numbers");
  if (auto bad = checkGroups(id, body.groups)) return apiError(w, bad->status, bad->message);

  VideoFeed f = feedFromURL(ascii::TrimSpace(body.url));
  f.Alias = firstNonEmpty(body.alias, f.Path, f.Address);
  f.Groups = body.groups.empty() ? d_.dir->identityGroups(id) : body.groups;
  f.Lat = *lat;
  f.Lon = *lon;
  f.Creator = id->Name;
  f.Active = true;
  f.UID = cot::NewUID();
  auto uid = store->Put(f);
  if (!uid) return apiError(w, 500, uid.error());
  d_.log.Info("video feed saved", {{"alias", f.Alias}, {"by", id->Name}});
  // The record as stored, with the time the store gave it.
  auto back = store->Get(*uid);
  writeJSON(w, 200, back ? *back : f);
}

void Dashboard::apiVideoShare(Request& r, Response& w) {
  Videos* store = d_.videoStore ? d_.videoStore() : nullptr;
  const IdentityPtr id = identityOf(r);
  auto f = store ? store->Get(r.pathValue("uid")) : std::nullopt;
  const MaskFn mask = [this](const std::vector<std::string>& names) { return d_.dir->Mask(names); };
  if (!f || !videoVisible(id, *f, mask)) return apiError(w, 404, kVideoNotFound);
  if (!d_.hub) return apiError(w, 503, "the hub is not running");
  // Like a client's own announcement it enters the last-known cache, so a
  // client that connects later learns of the feed too.
  MessagePtr m = NewMessage(VideoEvent(*f), nullptr, d_.dir->Mask(f->Groups));
  m->Everyone = f->Groups.empty();
  d_.hub->Publish(m);
  writeJSON(w, 200, bj::value{{"ok", true}});
}

}  // namespace kelb::server
