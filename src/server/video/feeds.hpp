// Video feeds: the stored video connections TAK clients open, their store,
// the rules between a feed and its URL, who may see a feed, and the three
// TAK forms of a feed (the XML list entry, the JSON connection object and
// the "b-i-v" announcement event).
//
//   auto videos = Videos::OpenVideos(dataDir);
//   VideoFeed f = feedFromURL("rtsp://cam.local/live");
//   f.Alias = "gate";
//   auto uid = (*videos)->Put(f);              // draws a UUID, sets Updated
//   std::string url = f.URL();
//   cot::Event ev = VideoEvent(f);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/identity.hpp"
#include "server/identity/records.hpp"
#include "store/collection.hpp"
#include "xmltree/node.hpp"

namespace kelb::server {

// Feeds of streams published on this server begin with it; the live video
// service owns them.
inline constexpr std::string_view kLiveFeedPrefix = "kelb-tak-live-";

struct VideoFeed {
  std::string UID;
  std::string Alias;
  std::string Protocol;
  // Host (IPv6 without brackets), optionally with user information and "@"
  // in front; or a whole URL holding "://".
  std::string Address;
  int64_t Port = 0;
  std::string Path;
  std::string RoverPort;
  bool IgnoreKLV = false;
  std::string PreferredMAC;
  std::string PreferredIface;
  std::string Buffer;
  std::string Timeout;
  std::string RTSPReliable;
  std::string Classification;
  std::string Thumbnail;
  std::string Lat;
  std::string Lon;
  std::string FOV;
  std::string Heading;
  std::string Range;
  std::vector<std::string> Groups;  // empty: everybody
  std::string Creator;
  cot::Time Updated;
  bool Active = false;

  // The address as it stands when it holds "://", else scheme://[userinfo@]host[:port]path.
  std::string URL() const;

  static constexpr auto fields() {
    return std::tuple{json::field("uid", &VideoFeed::UID),
                      json::field("alias", &VideoFeed::Alias),
                      json::field("protocol", &VideoFeed::Protocol),
                      json::field("address", &VideoFeed::Address),
                      json::field("port", &VideoFeed::Port),
                      json::field("path", &VideoFeed::Path),
                      json::field("roverPort", &VideoFeed::RoverPort),
                      json::field("ignoreEmbeddedKLV", &VideoFeed::IgnoreKLV),
                      json::field("preferredMacAddress", &VideoFeed::PreferredMAC),
                      json::field("preferredInterfaceAddress", &VideoFeed::PreferredIface),
                      json::field("buffer", &VideoFeed::Buffer),
                      json::field("timeout", &VideoFeed::Timeout),
                      json::field("rtspReliable", &VideoFeed::RTSPReliable),
                      json::field("classification", &VideoFeed::Classification),
                      json::field("thumbnail", &VideoFeed::Thumbnail),
                      json::field("latitude", &VideoFeed::Lat),
                      json::field("longitude", &VideoFeed::Lon),
                      json::field("fov", &VideoFeed::FOV),
                      json::field("heading", &VideoFeed::Heading),
                      json::field("range", &VideoFeed::Range),
                      json::field("groups", &VideoFeed::Groups),
                      json::field("creator", &VideoFeed::Creator),
                      json::field<RecordTime>("updated", &VideoFeed::Updated),
                      json::field("active", &VideoFeed::Active)};
  }
};

// 80 for http and hls, 443 for https and rtmps, 554 for rtsp and rtsps,
// 1935 for rtmp; 0 for anything else. The scheme is compared in lower case.
int64_t defaultPort(std::string_view scheme);

// A feed of a URL; text that is no URL with a host becomes the address as
// it was given. Never fails.
VideoFeed feedFromURL(std::string_view text);

// The check of a stream URL that a person hands in for a new feed (the
// dashboard, the FreeTAKServer-compatible API). The text is trimmed first;
// blank text fails with ErrNoStreamURL. Text holding a control character
// (a NUL byte included) or starting with a scheme that a client would run
// or read locally (javascript:, vbscript:, data:, file:, in any case)
// fails with ErrNotStreamURL: the URL goes to every TAK client that may see
// the feed. Anything else passes, a text without scheme included (it
// becomes the feed's address, see feedFromURL).
//
//   if (auto st = checkStreamURL(body.url); !st) return apiError(w, 400, st.error());
inline constexpr ErrorId ErrNoStreamURL{"a stream URL is required"};
inline constexpr ErrorId ErrNotStreamURL{"that is not a stream URL"};
Status checkStreamURL(std::string_view url);

// "kelb-tak-live-" + the stream path with every "/" as "-".
std::string liveFeedUID(std::string_view path);
inline bool isLiveFeed(std::string_view uid) {
  return uid.starts_with(kLiveFeedPrefix);
}

// The feed store: db/video.jsonl, every change synced before it returns.
class Videos {
 public:
  static Result<std::unique_ptr<Videos>> OpenVideos(const std::string& dataDir, store::Options opts = {});

  // Stores the feed under its uid (a new random UUID when it has none),
  // replacing any feed of that uid, with Updated set to now; returns the uid.
  Result<std::string> Put(VideoFeed f);
  Status Delete(std::string_view uid);
  std::optional<VideoFeed> Get(std::string_view uid) const;
  // In ascending uid order.
  std::vector<VideoFeed> All() const;
  int64_t Len() const { return c_.Len(); }
  void Close() { (void)c_.Close(); }
  store::Collection<VideoFeed>& Records() { return c_; }

 private:
  explicit Videos(store::Collection<VideoFeed> c) : c_(std::move(c)) {}
  store::Collection<VideoFeed> c_;
};

// The directory's group mask of names (unknown names ignored).
using MaskFn = std::function<GroupMask(const std::vector<std::string>&)>;

// Nobody without an identity; administrators everything; a feed without
// groups everyone; else a read or write group in common with its groups.
// Live streams and recordings use the same rule over their groups.
bool videoVisible(const IdentityPtr& id, const std::vector<std::string>& groups, const MaskFn& mask);
inline bool videoVisible(const IdentityPtr& id, const VideoFeed& f, const MaskFn& mask) {
  return videoVisible(id, f.Groups, mask);
}

// Who may replace or delete the feed stored under uid (existing: null when
// none is): administrators always; live feeds belong to the live video
// service; any other feed its creator, an empty creator matching only an
// anonymous caller.
bool mayChangeVideo(const IdentityPtr& id, const VideoFeed* existing, std::string_view uid);

// One feed object of a TAK version 2 upload: every member a string or null.
struct VideoFeedUpload {
  std::string uuid, alias, url, macAddress, roverPort, ignoreEmbeddedKLV, networkTimeout, bufferTime,
      rtspReliable, latitude, longitude, fov, heading, range;
  static constexpr auto fields() {
    using T = VideoFeedUpload;
    return std::tuple{json::field("uuid", &T::uuid),
                      json::field("alias", &T::alias),
                      json::field("url", &T::url),
                      json::field("macAddress", &T::macAddress),
                      json::field("roverPort", &T::roverPort),
                      json::field("ignoreEmbeddedKLV", &T::ignoreEmbeddedKLV),
                      json::field("networkTimeout", &T::networkTimeout),
                      json::field("bufferTime", &T::bufferTime),
                      json::field("rtspReliable", &T::rtspReliable),
                      json::field("latitude", &T::latitude),
                      json::field("longitude", &T::longitude),
                      json::field("fov", &T::fov),
                      json::field("heading", &T::heading),
                      json::field("range", &T::range)};
  }
};

// A feed of the upload's URL with the upload's connection settings; uid,
// alias, classification, thumbnail, groups, creator and active are the
// caller's to set.
VideoFeed feedFromUpload(const VideoFeedUpload& in);

// The `feed` element of the XML list.
xmltree::Node feedXML(const VideoFeed& f);
// The declaration and the compact `videoConnections` tree of the feeds.
std::string vcmDocument(const std::vector<VideoFeed>& feeds);

// The JSON forms (members in ascending key order, as TAK clients read them).
struct VideoFeedJSON {
  bool active = true;
  std::string alias;
  int64_t bitrate = 0;
  std::string bufferTime, classification, fov, heading;
  int64_t height = 0;
  std::string ignoreEmbeddedKLV, latitude, longitude, macAddress, networkTimeout;
  int64_t order = 0;
  std::string range, roverPort, rtspReliable, source, thumbnail, url, uuid;
  int64_t width = 0;
  static constexpr auto fields() {
    using T = VideoFeedJSON;
    return std::tuple{json::field("active", &T::active),
                      json::field("alias", &T::alias),
                      json::field("bitrate", &T::bitrate),
                      json::field("bufferTime", &T::bufferTime),
                      json::field("classification", &T::classification),
                      json::field("fov", &T::fov),
                      json::field("heading", &T::heading),
                      json::field("height", &T::height),
                      json::field("ignoreEmbeddedKLV", &T::ignoreEmbeddedKLV),
                      json::field("latitude", &T::latitude),
                      json::field("longitude", &T::longitude),
                      json::field("macAddress", &T::macAddress),
                      json::field("networkTimeout", &T::networkTimeout),
                      json::field("order", &T::order),
                      json::field("range", &T::range),
                      json::field("roverPort", &T::roverPort),
                      json::field("rtspReliable", &T::rtspReliable),
                      json::field("source", &T::source),
                      json::field("thumbnail", &T::thumbnail),
                      json::field("url", &T::url),
                      json::field("uuid", &T::uuid),
                      json::field("width", &T::width)};
  }
};
struct VideoConnectionJSON {
  bool active = true;
  std::string alias, classification;
  std::vector<VideoFeedJSON> feeds;
  std::string thumbnail, uuid;
  static constexpr auto fields() {
    using T = VideoConnectionJSON;
    return std::tuple{json::field("active", &T::active),
                      json::field("alias", &T::alias),
                      json::field("classification", &T::classification),
                      json::field("feeds", &T::feeds),
                      json::field("thumbnail", &T::thumbnail),
                      json::field("uuid", &T::uuid)};
  }
};
VideoConnectionJSON videoJSON(const VideoFeed& f);

// The "b-i-v" event announcing the feed; built, not sent.
cot::Event VideoEvent(const VideoFeed& f);

}  // namespace kelb::server
