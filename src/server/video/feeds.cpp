/*
 * Converts video feeds between their forms: a URL or an upload becomes a VideoFeed, and a
 * VideoFeed becomes a URL, an XML entry, a JSON connection or a CoT event. feedFromURL and
 * VideoFeed::URL are near inverses, and the JSON and event forms take their address from URL.
 * feedFromURL accepts whatever text it gets, so text from a person has to go through
 * checkStreamURL first. Videos stores feeds by uid and stamps them; it applies neither the
 * visibility nor the change rule, which callers ask for separately.
 */
#include "server/video/feeds.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "cot/uid.hpp"
#include "server/frame/config_net.hpp"
#include "server/hub/text.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace {

// Touches only A to Z and ignores the locale, so UTF-8 bytes pass through unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Returns a reference to one of its arguments, so the fallback must outlive the result. feedXML
// keeps its fallbacks in static strings for that reason; use orText for a literal.
const std::string& orElse(const std::string& v, const std::string& fallback) {
  return v.empty() ? fallback : v;
}

std::string orText(const std::string& v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// A coordinate is taken only when it is a finite number within its range:
// "NaN", "Inf" or 1e400 would otherwise put a point off the globe into CoT.
double coordinate(const std::string& text, double limit) {
  double v = 0;
  auto s = trimSpace(text);
  // from_chars skips no leading space, hence the trim, and it stops at the first foreign
  // character, hence the check of p: "52.1N" gives 0, not 52.1.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v) || std::fabs(v) > limit) return 0;
  return v;
}

}  // namespace

// Used in both directions: feedFromURL fills in a missing port from here and URL leaves out a port
// that equals it. Changing a number therefore also changes the URL text of feeds already stored.
int64_t defaultPort(std::string_view scheme) {
  std::string s = lowerASCII(scheme);
  if (s == "http" || s == "hls") return 80;
  if (s == "https" || s == "rtmps") return 443;
  if (s == "rtsp" || s == "rtsps") return 554;
  if (s == "rtmp") return 1935;
  if (s == "udp" || s == "rtp") return 1234;
  if (s == "srt") return 8890;
  return 0;
}

std::string VideoFeed::URL() const {
  std::string scheme = Protocol.empty() ? std::string("rtsp") : lowerASCII(Protocol);
  if (Address.empty()) return {};
  // A whole URL in Address wins over Protocol, Port and Path, which are then ignored.
  if (Address.find("://") != std::string::npos) return Address;
  std::string out = scheme + "://";
  std::string_view addr = Address;
  // Splitting at the last "@" keeps an earlier one inside the user information. That part is
  // copied as it stands, since feedFromURL stores it still percent-encoded.
  if (auto at = addr.rfind('@'); at != std::string_view::npos) {
    out.append(addr.substr(0, at + 1));
    addr.remove_prefix(at + 1);
  }
  out += HostForURL(addr);
  // With rtsp, port 554 is left out and 8554 is written as ":8554"; zero or a negative port is
  // left out too.
  if (Port > 0 && Port != defaultPort(scheme)) out += fmt::format(":{}", Port);
  if (!Path.empty() && Path.front() != '/') out += '/';
  out += Path;
  return out;
}

VideoFeed feedFromURL(std::string_view text) {
  VideoFeed f;
  auto u = boost::urls::parse_uri(trimSpace(text));
  if (!u || !u->has_authority() || u->encoded_host().empty()) {
    f.Address = std::string(text);
    return f;
  }
  f.Protocol = lowerASCII(u->scheme());
  std::string host(u->encoded_host_address());
  if (u->has_userinfo()) {
    f.Address = std::string(u->encoded_userinfo()) + "@" + host;
  } else {
    f.Address = host;
  }
  int64_t port = 0;
  std::string_view ps = u->port();
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port == 0)
    port = defaultPort(f.Protocol);
  f.Port = port;
  f.Path = std::string(u->encoded_path());
  // VideoFeed has no field for the query, so it travels at the end of Path; a fragment is dropped.
  if (!u->encoded_query().empty()) f.Path += "?" + std::string(u->encoded_query());
  return f;
}

Status checkStreamURL(std::string_view url) {
  url = trimSpace(url);
  if (url.empty()) return Fail(ErrNoStreamURL);
  for (char c : url) {
    // char may be signed: without the cast, UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail(ErrNotStreamURL);
  }
  // Eleven characters are enough, the length of "javascript:", the longest scheme in the list.
  std::string head = lowerASCII(url.substr(0, 11));
  for (std::string_view scheme : {"javascript:", "vbscript:", "data:", "file:"}) {
    if (std::string_view(head).starts_with(scheme)) return Fail(ErrNotStreamURL);
  }
  return Ok();
}

std::string liveFeedUID(std::string_view path) {
  std::string out(kLiveFeedPrefix);
  for (char c : path) out.push_back(c == '/' ? '-' : c);
  return out;
}

Result<std::unique_ptr<Videos>> Videos::OpenVideos(const std::string& dataDir, store::Options opts) {
  auto c = store::OpenCataloged<VideoFeed>(dataDir, store::catalog::kVideo, std::move(opts));
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<Videos>(new Videos(std::move(*c)));
}

Result<std::string> Videos::Put(VideoFeed f) {
  if (f.UID.empty()) f.UID = cot::NewUID();
  // f is the callee's own copy: the caller's object keeps its old UID and Updated, so a newly
  // drawn uid is known only from the return value.
  f.Updated = cot::Now();
  if (auto st = c_.Put(f.UID, f); !st) return std::unexpected(st.error());
  return f.UID;
}

Status Videos::Delete(std::string_view uid) {
  return c_.Delete(uid);
}

std::optional<VideoFeed> Videos::Get(std::string_view uid) const {
  return c_.Get(uid);
}

std::vector<VideoFeed> Videos::All() const {
  return c_.All();
}

bool videoVisible(const IdentityPtr& id, const std::vector<std::string>& groups, const MaskFn& mask) {
  // Comes before the test for empty groups, so even a feed open to everyone needs an identity.
  if (!id) return false;
  if (id->Admin || groups.empty()) return true;
  return visibleTo(id, mask(groups));
}

bool mayChangeVideo(const IdentityPtr& id, const VideoFeed* existing, std::string_view uid) {
  if (id && id->Admin) return true;
  // Stands before the creator test because a live feed carries its publisher's name as Creator,
  // which would otherwise let that user change it.
  if (isLiveFeed(uid)) return false;
  return !existing || existing->Creator == (id ? id->Name : std::string());
}

VideoFeed feedFromUpload(const VideoFeedUpload& in) {
  VideoFeed f = feedFromURL(in.url);
  f.PreferredMAC = in.macAddress;
  f.RoverPort = in.roverPort;
  f.IgnoreKLV = EqualFoldASCII(in.ignoreEmbeddedKLV, "true");
  f.Timeout = in.networkTimeout;
  f.Buffer = in.bufferTime;
  f.RTSPReliable = in.rtspReliable;
  // Coordinates are stored as the text that came in; VideoEvent checks their range when it builds
  // the event.
  f.Lat = in.latitude;
  f.Lon = in.longitude;
  f.FOV = in.fov;
  f.Heading = in.heading;
  f.Range = in.range;
  return f;
}

xmltree::Node feedXML(const VideoFeed& f) {
  static const std::string kRTSP = "rtsp", kRover = "-1", kTimeout = "10000", kReliable = "1";
  xmltree::Node n("feed");
  // One slot for each add call below; keep the number in step when an element is added.
  n.Children.reserve(13);
  auto add = [&n](const char* name, std::string text) {
    xmltree::Node& c = n.Add(xmltree::Node(name));
    c.Text = std::move(text);
  };
  add("protocol", orElse(f.Protocol, kRTSP));
  add("alias", orElse(f.Alias, f.UID));
  add("uid", f.UID);
  add("address", f.Address);
  add("port", std::to_string(f.Port));
  add("roverPort", orElse(f.RoverPort, kRover));
  add("ignoreEmbeddedKLV", f.IgnoreKLV ? "true" : "false");
  add("preferredMacAddress", f.PreferredMAC);
  add("preferredInterfaceAddress", f.PreferredIface);
  add("path", f.Path);
  add("buffer", f.Buffer);
  add("timeout", orElse(f.Timeout, kTimeout));
  add("rtspReliable", orElse(f.RTSPReliable, kReliable));
  return n;
}

std::string vcmDocument(const std::vector<VideoFeed>& feeds) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  if (feeds.empty()) return out + "<videoConnections/>";
  out += "<videoConnections>";
  for (const auto& f : feeds) feedXML(f).AppendXML(out);
  out += "</videoConnections>";
  return out;
}

// Builds one connection holding exactly one feed, both under the same uid and alias. f.Active is
// not read: both active members keep their default of true.
VideoConnectionJSON videoJSON(const VideoFeed& f) {
  VideoConnectionJSON c;
  c.alias = orElse(f.Alias, f.UID);
  c.classification = f.Classification;
  c.thumbnail = f.Thumbnail;
  c.uuid = f.UID;
  VideoFeedJSON& v = c.feeds.emplace_back();
  v.alias = c.alias;
  v.bufferTime = f.Buffer;
  v.classification = f.Classification;
  v.fov = f.FOV;
  v.heading = f.Heading;
  v.ignoreEmbeddedKLV = f.IgnoreKLV ? "true" : "false";
  v.latitude = f.Lat;
  v.longitude = f.Lon;
  v.macAddress = f.PreferredMAC;
  v.networkTimeout = orText(f.Timeout, "10000");
  v.range = f.Range;
  v.roverPort = orText(f.RoverPort, "-1");
  v.rtspReliable = orText(f.RTSPReliable, "1");
  v.url = f.URL();
  v.source = v.url;
  v.thumbnail = f.Thumbnail;
  v.uuid = f.UID;
  return c;
}

cot::Event VideoEvent(const VideoFeed& f) {
  cot::Event ev = cot::New(f.UID, "b-i-v", "m-g", std::chrono::hours(24));
  ev.Point.Lat = coordinate(f.Lat, 90);
  ev.Point.Lon = coordinate(f.Lon, 180);
  const std::string alias = orText(f.Alias, f.UID);
  ev.Detail().AddNew("contact", "callsign", alias);
  xmltree::Node& video = ev.Detail().AddNew("__video", "url", f.URL());
  const std::string port = std::to_string(f.Port);
  // The fallbacks differ from those of feedXML and videoJSON: an empty timeout becomes 12000 here
  // and 10000 there, and an empty rtspReliable becomes 0 here and 1 there.
  video.AddNew("ConnectionEntry", "networkTimeout", orText(f.Timeout, "12000"), "uid", f.UID, "path", f.Path,
               "protocol", orText(f.Protocol, "rtsp"), "bufferTime", orText(f.Buffer, "-1"), "address",
               f.Address, "port", port, "roverPort", orText(f.RoverPort, "-1"), "rtspReliable",
               orText(f.RTSPReliable, "0"), "ignoreEmbeddedKLV", f.IgnoreKLV ? "true" : "false", "alias",
               alias);
  return ev;
}

}  // namespace kelb::server
