// The TAK video connection endpoints around the video feed store: one feed
// replaced from a version 2 video connection, and the older servlets that
// delete a feed, create or replace one from form fields, and share one with
// chosen contacts as a "b-i-v" event.
//
// A stored feed is replaced or deleted only by a caller who can see it and
// is its creator (administrators always). Feed URLs may carry credentials:
// no log line here carries an address, a path or a URL.
#include <charconv>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/route_opts.hpp"
#include "server/frame/reply.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server {

namespace {

// Also the answer for a feed the caller cannot see, so that a hidden feed and an absent one look
// alike.
constexpr std::string_view kNoFeed = "no such video feed";
constexpr std::string_view kNoChange = "only the creator or an administrator can change this video";
constexpr std::string_view kNoDelete = "only the creator or an administrator can delete this feed";
constexpr std::string_view kNeedFeeds = "expected a video connection with at least one feed";

// Most contacts one share may name: each is a destination of one event.
constexpr size_t kMaxShareContacts = 1000;

// A TAK version 2 video connection; only the first feed is used.
struct VideoConnectionBody {
  // Optional, to tell a body that leaves the field out from one that says false: videoPut takes a
  // missing value as true.
  std::optional<bool> active;
  std::string alias, classification, thumbnail;
  std::vector<VideoFeedUpload> feeds;
  static constexpr auto fields() {
    using T = VideoConnectionBody;
    return std::tuple{json::field("active", &T::active), json::field("alias", &T::alias),
                      json::field("classification", &T::classification),
                      json::field("thumbnail", &T::thumbnail), json::field("feeds", &T::feeds)};
  }
};

// A caller without identity gives an empty name, which is then stored as the creator and logged.
std::string nameOf(const IdentityPtr& id) {
  return id ? id->Name : std::string();
}

// A missing parameter and an empty one read the same, so the callers test for emptiness only.
std::string form(const Request& r, std::string_view key) {
  return r.query(key).value_or("");
}

}  // namespace

void Marti::videoPut(Request& r, Response& w) const {
  Videos* videos = this->videos();
  if (!videos || !d_.dir) return apiError(w, 404, kNoFeed);
  const std::string uid = r.pathValue("uid");
  const IdentityPtr id = identityOf(r);
  const auto mask = [this](const std::vector<std::string>& names) { return d_.dir->Mask(names); };
  const std::optional<VideoFeed> old = videos->Get(uid);
  // Visibility is tested before the right to change: the 403 below would otherwise tell a caller
  // that a feed hidden from them exists. The body is read only after both tests.
  if (old && !videoVisible(id, *old, mask)) return apiError(w, 404, kNoFeed);
  // For a uid not stored yet the feed is null, and mayChangeVideo decides from the caller and the
  // uid.
  if (!mayChangeVideo(id, old ? &*old : nullptr, uid)) return apiError(w, 403, kNoChange);
  VideoConnectionBody body;
  if (!readJSON(r, body) || body.feeds.empty()) return apiError(w, 400, kNeedFeeds);
  const VideoFeedUpload& in = body.feeds.front();
  VideoFeed f = feedFromUpload(in);
  // Set after the conversion, so the uid of the path wins over whatever the upload brought. The
  // same holds for the fields below, where the connection's own alias goes before that of its
  // feed.
  f.UID = uid;
  f.Alias = firstNonEmpty(body.alias, in.alias);
  f.Classification = body.classification;
  f.Thumbnail = body.thumbnail;
  f.Active = body.active.value_or(true);
  if (old) {
    // Replacing a feed keeps its groups and creator: an administrator's edit neither takes the
    // feed over nor changes who can see it. Only a new feed gets them from the caller.
    f.Groups = old->Groups;
    f.Creator = old->Creator;
  } else {
    f.Groups = d_.dir->identityGroups(id);
    f.Creator = nameOf(id);
  }
  if (auto st = videos->Put(f); !st) return apiError(w, 500, st.error());
  d_.log.Info("video feed saved", {{"alias", f.Alias}, {"by", nameOf(id)}});
  writeJSON(w, 200, videoJSON(f));
}

void Marti::vcmDelete(Request& r, Response& w) const {
  Videos* videos = this->videos();
  if (!videos || !d_.dir) return writeText(w, 404, kNoFeed);
  // The first filled parameter names the feed: with an empty id, uid=a and feedId=b the key is a.
  const std::string key = firstNonEmpty(form(r, "id"), form(r, "uid"), form(r, "feedId"));
  const IdentityPtr id = identityOf(r);
  const auto mask = [this](const std::vector<std::string>& names) { return d_.dir->Mask(names); };
  // An empty key is not looked up and ends in the 404 below. The result is a copy, so its alias
  // can still be logged once the feed is deleted.
  const std::optional<VideoFeed> f = key.empty() ? std::nullopt : videos->Get(key);
  if (!f || !videoVisible(id, *f, mask)) return writeText(w, 404, kNoFeed);
  if (!mayChangeVideo(id, &*f, key)) return writeText(w, 403, kNoDelete);
  if (auto st = videos->Delete(key); !st) return writeTextError(w, 500, st.error());
  d_.log.Info("video feed deleted", {{"alias", f->Alias}, {"by", nameOf(id)}});
  w.result(200);
}

void Marti::vcuPost(Request& r, Response& w) const {
  Videos* videos = this->videos();
  if (!videos || !d_.dir) return writeText(w, 404, kNoFeed);
  const IdentityPtr id = identityOf(r);
  VideoFeed f;
  f.UID = firstNonEmpty(form(r, "uuid"), form(r, "feedId"));
  // Without an id in the form the request creates a feed under a new UID; the reply's text is that
  // UID, which is how the caller learns it.
  if (f.UID.empty()) f.UID = cot::NewUID();
  f.Alias = form(r, "alias");
  f.Protocol = form(r, "protocol");
  f.Address = form(r, "address");
  f.Path = form(r, "path");
  f.RoverPort = form(r, "roverPort");
  f.PreferredMAC = form(r, "preferredMacAddress");
  f.Buffer = form(r, "buffer");
  f.Timeout = form(r, "timeout");
  f.RTSPReliable = form(r, "rtspReliable");
  f.Thumbnail = form(r, "thumbnail");
  f.Classification = form(r, "classification");
  f.Lat = form(r, "latitude");
  f.Lon = form(r, "longitude");
  const std::string port = form(r, "port");
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), f.Port);
  // The whole text must be a number that fits: "8554" gives 8554, while "", "8554x" and an
  // overflowing number give 0 instead of refusing the request.
  if (ec != std::errc() || p != port.data() + port.size()) f.Port = 0;
  f.IgnoreKLV = form(r, "ignoreEmbeddedKLV") == "true";
  const std::string active = form(r, "active");
  // Active unless the form says exactly "false" or "0"; a missing field counts as active. The flag
  // above works the other way and needs exactly "true".
  f.Active = active != "false" && active != "0";
  f.Groups = d_.dir->identityGroups(id);
  f.Creator = nameOf(id);
  // One of the two is enough: a feed with only a path passes.
  if (f.Address.empty() && f.Path.empty()) return writeText(w, 400, "address is required");
  const auto mask = [this](const std::vector<std::string>& names) { return d_.dir->Mask(names); };
  const std::optional<VideoFeed> old = videos->Get(f.UID);
  if (old && !videoVisible(id, *old, mask)) return writeText(w, 404, kNoFeed);
  if (!mayChangeVideo(id, old ? &*old : nullptr, f.UID)) return writeText(w, 403, kNoChange);
  if (auto st = videos->Put(f); !st) return writeTextError(w, 500, st.error());
  d_.log.Info("video feed saved", {{"alias", f.Alias}, {"by", f.Creator}});
  writeText(w, 200, f.UID);
}

void Marti::vcsPost(Request& r, Response& w) const {
  Videos* videos = this->videos();
  if (!videos || !d_.dir || !d_.hub) return writeText(w, 404, kNoFeed);
  const IdentityPtr id = identityOf(r);
  const auto mask = [this](const std::vector<std::string>& names) { return d_.dir->Mask(names); };
  const std::string feedId = form(r, "feedId");
  const std::optional<VideoFeed> f = feedId.empty() ? std::nullopt : videos->Get(feedId);
  // Seeing the feed is enough to share it, since the stored feed is not changed; the creator test
  // of the other handlers does not apply.
  if (!f || !videoVisible(id, *f, mask)) return writeText(w, 404, kNoFeed);
  std::vector<cot::Dest> dests;
  const std::string contacts = form(r, "contacts");
  // A view into contacts, which must outlive the loop; the pieces kept are copied into their
  // destinations.
  std::string_view rest = contacts;
  while (true) {
    const size_t cut = rest.find_first_of("|,");
    // Without a further separator cut is npos and substr takes all that is left, so the last piece
    // is handled before the loop ends. "a| b,,c" gives a, b and c: blanks are trimmed and empty
    // pieces skipped.
    const std::string_view piece = utf8::TrimSpace(rest.substr(0, cut));
    if (!piece.empty()) {
      // Tested only when another contact is about to be added: exactly 1000 pass, also with a
      // trailing separator, and the 1001st is refused.
      if (dests.size() == kMaxShareContacts)
        return writeText(w, 400, fmt::format("at most {} contacts can be named", kMaxShareContacts));
      cot::Dest d;
      // A piece that is the UID of a client known to the hub is addressed by UID, anything else as
      // a callsign.
      if (d_.hub->ByUID(piece)) {
        d.UID = std::string(piece);
      } else {
        d.Callsign = std::string(piece);
      }
      dests.push_back(std::move(d));
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (dests.empty()) return writeText(w, 400, "contacts are required");
  cot::Event ev = VideoEvent(*f);
  ev.SetDests(dests);
  MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
  // The flags are set before Publish, since from then on the hub has the message.
  m->Everyone = true;
  m->NoReplay = true;
  d_.hub->Publish(m);
  w.result(200);
}

}  // namespace kelb::server
