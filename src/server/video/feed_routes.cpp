// The TAK video connection routes: the XML list and upload at /Marti/vcm and
// the JSON API at /Marti/api/video.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "server/http/request.hpp"
#include "server/frame/reply.hpp"
#include "server/video/live_video.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

namespace {

// 1 MiB, 1,048,576 bytes: vcmPost parses no more of the XML body than this.
constexpr size_t kUploadLimit = 1 << 20;
constexpr std::string_view kNotFound = "video not found";
constexpr std::string_view kNoChange = "only the creator or an administrator can change this video";
constexpr std::string_view kNoDelete = "only the creator or an administrator can delete this feed";
constexpr std::string_view kTooMany = "too many feeds in one request";

// The result is a view into s, so the text behind it must outlive it. Text of white space alone
// becomes empty.
std::string_view trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Folds the ASCII letters only, so "TRUE" equals "true", while other bytes must match exactly
// whatever the locale.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string callerName(const IdentityPtr& id) {
  return id ? id->Name : std::string();
}

// One connection of the JSON upload. Its classification and thumbnail are copied to each of its
// feeds, and its uuid and alias take part in naming them.
struct ConnectionUpload {
  std::string uuid, alias, classification, thumbnail;
  std::vector<VideoFeedUpload> feeds;
  static constexpr auto fields() {
    using T = ConnectionUpload;
    return std::tuple{json::field("uuid", &T::uuid), json::field("alias", &T::alias),
                      json::field("classification", &T::classification),
                      json::field("thumbnail", &T::thumbnail), json::field("feeds", &T::feeds)};
  }
};
struct VideoUpload {
  std::vector<ConnectionUpload> videoConnections;
  static constexpr auto fields() {
    return std::tuple{json::field("videoConnections", &VideoUpload::videoConnections)};
  }
};

struct VideoList {
  std::vector<VideoConnectionJSON> videoConnections;
  static constexpr auto fields() {
    return std::tuple{json::field("videoConnections", &VideoList::videoConnections)};
  }
};

// One instance serves all the routes. Its methods are const and keep nothing between requests; the
// feeds live in d_.videos. Both uploads work in two passes, first checking each feed for
// permission and then storing them, so the checks must stay ahead of the first Put.
class FeedHandlers {
 public:
  explicit FeedHandlers(VideoRouteDeps d) : d_(std::move(d)) {}

  void vcmGet(Request& r, Response& w) const {
    IdentityPtr id = identityOf(r);
    std::vector<VideoFeed> feeds = d_.videos->All();
    std::erase_if(feeds, [&](const VideoFeed& f) { return !videoVisible(id, f, d_.mask); });
    writeXML(w, 200, vcmDocument(feeds));
  }

  void vcmPost(Request& r, Response& w) const {
    std::string_view body = r.body();
    if (body.size() > kUploadLimit) body = body.substr(0, kUploadLimit);
    auto root = xmltree::Parse(body);
    if (!root) return writeText(w, 400, "invalid XML");
    std::vector<const xmltree::Node*> elems;
    // Three shapes are accepted: a root that is itself a feed, a root with feed elements inside,
    // and, when there are none, a root of another name read as a single feed. elems points into
    // root, which has to stay alive while they are read.
    if (root->Name == "feed") {
      elems.push_back(&*root);
    } else {
      elems = std::as_const(*root).All("feed");
      if (elems.empty()) elems.push_back(&*root);
    }
    IdentityPtr id = identityOf(r);
    const std::string name = callerName(id);
    const std::vector<std::string> groups = d_.identityGroups(id);
    std::vector<VideoFeed> feeds;
    for (const xmltree::Node* e : elems) {
      auto text = [e](std::string_view child) {
        const xmltree::Node* c = e->Child(child);
        return c ? std::string(trimmed(c->Text)) : std::string();
      };
      VideoFeed f;
      f.Address = text("address");
      f.Path = text("path");
      // An entry with neither address nor path is skipped and does not count toward the limit; an
      // upload of such entries alone stores nothing and still answers 200.
      if (f.Address.empty() && f.Path.empty()) continue;
      if (feeds.size() == kMaxFeedsPerUpload) return writeText(w, 400, kTooMany);
      f.UID = text("uid");
      f.Alias = text("alias");
      f.Protocol = text("protocol");
      f.RoverPort = text("roverPort");
      f.PreferredMAC = text("preferredMacAddress");
      f.PreferredIface = text("preferredInterfaceAddress");
      f.Buffer = text("buffer");
      f.Timeout = text("timeout");
      f.RTSPReliable = text("rtspReliable");
      f.IgnoreKLV = equalFoldASCII(text("ignoreEmbeddedKLV"), "true");
      std::string port = text("port");
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), f.Port);
      // The whole text must be a number: "554" gives 554, but "554x" stops before the end and
      // becomes 0, as does an empty or overflowing port.
      if (ec != std::errc() || p != port.data() + port.size()) f.Port = 0;
      f.Groups = groups;
      f.Creator = name;
      f.Active = true;
      feeds.push_back(std::move(f));
    }
    // Every feed is checked before any is stored, so a refused request
    // leaves nothing behind.
    std::vector<VideoFeed> stored;
    bool scanned = false;
    for (VideoFeed& f : feeds) {
      // An upload with an alias but no uid updates the stored feed of that alias if the caller may
      // change it; with several such feeds the last one listed wins. The store is listed at most
      // once for this, and only when needed.
      if (f.UID.empty() && !f.Alias.empty()) {
        if (!scanned) stored = d_.videos->All();
        scanned = true;
        for (const VideoFeed& s : stored) {
          if (s.Alias == f.Alias && mayChangeVideo(id, &s, s.UID)) f.UID = s.UID;
        }
      }
      if (f.UID.empty()) continue;
      auto old = d_.videos->Get(f.UID);
      if (!mayChangeVideo(id, old ? &*old : nullptr, f.UID)) return writeText(w, 403, kNoChange);
    }
    for (VideoFeed& f : feeds) {
      // Copied first, because f is moved into Put and the log line still needs the alias.
      std::string alias = f.Alias;
      if (auto st = d_.videos->Put(std::move(f)); !st) return writeTextError(w, 500, st.error());
      d_.log.Info("video feed saved", {{"alias", alias}, {"by", name}});
    }
    w.result(200);
  }

  void videoList(Request& r, Response& w) const {
    IdentityPtr id = identityOf(r);
    VideoList out;
    for (const VideoFeed& f : d_.videos->All()) {
      if (videoVisible(id, f, d_.mask)) out.videoConnections.push_back(videoJSON(f));
    }
    writeJSON(w, 200, out);
  }

  void videoGet(Request& r, Response& w) const {
    auto f = d_.videos->Get(r.pathValue("uid"));
    // A feed the caller may not see answers exactly like a missing one, so the reply does not
    // reveal that it exists.
    if (!f || !videoVisible(identityOf(r), *f, d_.mask)) return apiError(w, 404, kNotFound);
    writeJSON(w, 200, videoJSON(*f));
  }

  void videoPost(Request& r, Response& w) const {
    VideoUpload up;
    if (!readJSON(r, up)) return apiError(w, 400, "invalid JSON");
    size_t n = 0;
    // Counts over all connections together, before any feed is built: three connections of two
    // feeds make 6.
    for (const auto& c : up.videoConnections) n += c.feeds.size();
    if (n > kMaxFeedsPerUpload) return apiError(w, 400, kTooMany);
    IdentityPtr id = identityOf(r);
    const std::string name = callerName(id);
    const std::vector<std::string> groups = d_.identityGroups(id);
    std::vector<VideoFeed> feeds;
    for (const auto& c : up.videoConnections) {
      for (const auto& in : c.feeds) {
        VideoFeed f = feedFromUpload(in);
        // The uuid of the connection goes before the feed's own, while for the alias it is the
        // other way round: connection alias "yard" and feed alias "gate" give "gate".
        f.UID = firstNonEmpty(c.uuid, in.uuid);
        if (f.UID.empty()) f.UID = cot::NewUID();
        f.Alias = firstNonEmpty(in.alias, c.alias);
        f.Classification = c.classification;
        f.Thumbnail = c.thumbnail;
        f.Groups = groups;
        f.Creator = name;
        f.Active = true;
        feeds.push_back(std::move(f));
      }
    }
    for (const VideoFeed& f : feeds) {
      auto old = d_.videos->Get(f.UID);
      if (!mayChangeVideo(id, old ? &*old : nullptr, f.UID)) return apiError(w, 403, kNoChange);
    }
    for (VideoFeed& f : feeds) {
      if (auto st = d_.videos->Put(std::move(f)); !st) return apiError(w, 500, st.error());
    }
    w.result(200);
  }

  void videoDelete(Request& r, Response& w) const {
    const std::string uid = r.pathValue("uid");
    auto f = d_.videos->Get(uid);
    if (!f) return apiError(w, 404, kNotFound);
    IdentityPtr id = identityOf(r);
    const bool admin = id && id->Admin;
    // Live feeds are refused to everyone but administrators, even to the caller named as Creator,
    // so this test comes before the one on Creator.
    if (!admin && isLiveFeed(uid)) return apiError(w, 403, kNoChange);
    if (!admin && f->Creator != callerName(id)) return apiError(w, 403, kNoDelete);
    if (auto st = d_.videos->Delete(uid); !st) return apiError(w, 500, st.error());
    w.result(200);
  }

 private:
  VideoRouteDeps d_;
};

}  // namespace

void videoFeedRoutes(VideoRouteDeps d, const RouteAdders& add) {
  // Without a video store no route is added. The test must come before d is moved into the
  // handlers.
  if (!d.videos) return;
  auto h = std::make_shared<FeedHandlers>(std::move(d));
  using Method = void (FeedHandlers::*)(Request&, Response&) const;
  // Each route's function holds its own reference to the handlers, so they live as long as the
  // last route does.
  auto bind = [h](Method fn) { return [h, fn](Request& r, Response& w) { ((*h).*fn)(r, w); }; };
  auto opt = [](std::string name, bool blocking) {
    RouteOptions o;
    o.name = std::move(name);
    o.blocking = blocking;
    return o;
  };
  // The routes that write to the store are marked blocking; the ones that only read are not.
  add.client("GET /Marti/vcm", bind(&FeedHandlers::vcmGet), opt("vcmGet", false));
  add.client("POST /Marti/vcm", bind(&FeedHandlers::vcmPost), opt("vcmPost", true));
  add.client("GET /Marti/api/video", bind(&FeedHandlers::videoList), opt("videoList", false));
  add.client("POST /Marti/api/video", bind(&FeedHandlers::videoPost), opt("videoPost", true));
  add.client("GET /Marti/api/video/{uid}", bind(&FeedHandlers::videoGet), opt("videoGet", false));
  add.client("DELETE /Marti/api/video/{uid}", bind(&FeedHandlers::videoDelete), opt("videoDelete", true));
  // The dashboard deletes a feed the same way.
  add.user("DELETE /api/video/{uid}", bind(&FeedHandlers::videoDelete), opt("videoDelete", true));
}

}  // namespace kelb::server
