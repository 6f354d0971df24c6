// Video streams on the server's own feed store: listed, added and
// announced, removed and withdrawn.
#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server {

namespace {

MaskFn ftsVideoMask(const FtsDeps& d) {
  return
      [dir = d.dir](const std::vector<std::string>& names) { return dir ? dir->Mask(names) : GroupMask{}; };
}

// A port number, 0 for anything that is not a whole number from 1 to 65535.
int64_t ftsPort(std::string_view s) {
  int64_t p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || p < 1 || p > 65535) return 0;
  return p;
}

void ftsVideoGet(const FtsDeps& d, Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  Videos* store = d.videos ? d.videos() : nullptr;
  const MaskFn mask = ftsVideoMask(d);
  std::vector<std::pair<std::string, boost::json::object>> rows;
  if (store) {
    for (const VideoFeed& f : store->All()) {
      if (!videoVisible(id, f, mask)) continue;
      boost::json::object row;
      row["address"] = f.Address;
      row["alias"] = f.Alias;
      row["path"] = f.Path;
      row["port"] = f.Port;
      row["uid"] = f.UID;
      row["url"] = f.Path;
      rows.emplace_back(std::to_string(rows.size() + 1), std::move(row));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object streams;
  for (auto& [k, row] : rows) streams[k] = std::move(row);
  boost::json::object o;
  o["video_stream"] = std::move(streams);
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void ftsVideoPost(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  std::string address = b.str("streamAddress");
  if (address.empty()) return writeText(w, 400, "streamAddress is required");
  std::string protocol = ftsOr(b.str("streamProtocol"), "rtsp");
  if (address.find("://") != std::string::npos) {
    VideoFeed u = feedFromURL(address);
    protocol = ftsOr(u.Protocol, protocol);
    address = u.Address;
  }
  Videos* store = d.videos ? d.videos() : nullptr;
  if (!store) return writeText(w, 503, "the video feed store is not open");
  const IdentityPtr id = identityOf(r);
  VideoFeed f;
  f.UID = cot::NewUID();
  f.Alias = b.first({"alias", "streamPath"});
  if (f.Alias.empty()) f.Alias = address;
  f.Protocol = protocol;
  f.Address = address;
  f.Port = ftsPort(b.str("streamPort"));
  f.Path = b.str("streamPath");
  f.Groups = d.dir ? d.dir->identityGroups(id) : std::vector<std::string>{};
  f.Creator = id ? id->Name : std::string();
  f.Active = true;
  // What goes to every client that may see the feed: neither the URL nor
  // the parts it is made of may be script-like or hold control characters.
  const std::string url = f.URL();
  for (const std::string& part : {url, address, protocol + ":"}) {
    if (auto st = checkStreamURL(part); !st) return writeText(w, 400, st.error().message());
  }
  // Only a feed the caller may see counts as there already: any other
  // would be announced to the caller's groups and its UID given away.
  const MaskFn mask = ftsVideoMask(d);
  for (const VideoFeed& stored : store->All()) {
    if (stored.URL() != url || !videoVisible(id, stored, mask)) continue;
    if (!ftsPublish(d, r, VideoEvent(stored))) return ftsUnavailable(w);
    return writeText(w, 201, "entry already exists in db " + stored.UID + " resending existing entry");
  }
  auto put = store->Put(f);
  if (!put) return writeTextError(w, 500, put.error());
  if (!ftsPublish(d, r, VideoEvent(f))) return ftsUnavailable(w);
  writeText(w, 200, *put);
}

void ftsVideoDelete(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  const std::string key = b.first({"uid", "id"});
  const std::string address = b.str("streamAddress"), path = b.str("streamPath");
  Videos* store = d.videos ? d.videos() : nullptr;
  const IdentityPtr id = identityOf(r);
  if (store) {
    for (const VideoFeed& f : store->All()) {
      const bool match =
          (!key.empty() && f.UID == key) || (!address.empty() && f.Address == address && f.Path == path);
      // A feed the caller may not change is left as it is, and the answer
      // does not tell.
      if (!match || !mayChangeVideo(id, &f, f.UID)) continue;
      if (auto st = store->Delete(f.UID); !st) return writeTextError(w, 500, st.error());
      if (!ftsPublish(d, r, cot::DeleteFor(f.UID, "b-i-v"))) return ftsUnavailable(w);
    }
  }
  writeText(w, 200, "success");
}

}  // namespace

void ftsVideoRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.user("GET /ManageVideoStream/getVideoStream", [d](Request& r, Response& w) { ftsVideoGet(*d, r, w); },
           {.name = "ftsVideoGet"});
  add.user("POST /ManageVideoStream/postVideoStream",
           [d](Request& r, Response& w) { ftsVideoPost(*d, r, w); },
           {.name = "ftsVideoPost", .blocking = true});
  add.user("DELETE /ManageVideoStream/deleteVideoStream",
           [d](Request& r, Response& w) { ftsVideoDelete(*d, r, w); },
           {.name = "ftsVideoDelete", .blocking = true});
}

}  // namespace kelb::server
