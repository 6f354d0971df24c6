// Connected clients as TAK subscriptions: listing, incognito, area filters,
// static subscriptions (outgoing links) and store-and-forward chat.
#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <cmath>

#include "base/utf8.hpp"
#include "server/http/auth.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/views.hpp"
#include "server/frame/reply.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

constexpr std::string_view kSubscriptionType = "SubscriptionInfo";
constexpr std::string_view kNoClient = "no connected client with that uid";
constexpr std::string_view kBadBox =
    "each boundingBox needs minLatitude, minLongitude, maxLatitude and maxLongitude in degrees";

// Writes one row of the listing, shared by the full list and the single lookup. A client without
// an identity gets null for groups and an empty username. The names cache comes from the caller,
// so one listing uses the same cache for all its rows.
void subscriptionInfo(JsonText& j, const Client& c, marti::NamesCache& names, cot::Time now) {
  const ClientInfo info = c.Info();
  const IdentityPtr id = c.Identity();
  const int64_t ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.LastSeen()).count();
  j.beginObject().key("callsign").str(info.Callsign).key("clientUid").str(info.UID).key("dn").str("");
  j.key("groups");
  if (id) {
    j.strings(names.names(id->In), true);
  } else {
    j.null();
  }
  // A relaxed load is enough here, as the flag is reported by itself and no other data depends on
  // its order.
  j.key("handlerType").str(c.Kind).key("incognito").boolean(c.incognito.load(std::memory_order_relaxed));
  j.key("ipAddress").str(hostPart(c.Remote)).key("lastReportDiffMillis").num(ago);
  j.key("lastReportMillisecondsAgo").num(ago).key("protocol").str(c.Kind).key("role").str(info.Role);
  j.key("subscriptionUid").str(std::to_string(c.ID)).key("takClient").boolean(!info.Platform.empty());
  j.key("takv").str(marti::takvText(info.Platform, info.Version)).key("team").str(info.Team);
  j.key("username").str(id ? std::string_view(id->Name) : std::string_view()).key("xpath").str("");
  j.endObject();
}

// Accepts a whole number or decimal within plus or minus limit, with blanks around it. On false,
// out may already hold a value, so callers must drop it.
bool parseDegrees(std::string_view text, double limit, double& out) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return false;
  // from_chars stops at the first character it cannot use, so the end pointer is compared too:
  // "12.5x" fails rather than reading as 12.5. It also takes "inf" and "nan", which the finite
  // check turns away.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && std::isfinite(out) && std::fabs(out) <= limit;
}

}  // namespace

// A colon marks the host as an IPv6 literal, which must then parse as one. So "host:80" and the
// bracketed "[::1]" are refused, and the brackets are added later by subscriptionLink.
bool validLinkHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  unsigned char buf[16];
  if (host.find(':') != std::string_view::npos) return inet_pton(AF_INET6, text.c_str(), buf) == 1;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Turns the request into the peer entry that martiSubscriptionAdd saves, or nullopt when a part of
// it is unusable. The uid becomes the peer's name, and that is the key by which duplicates are
// found and martiSubscriptionDelete removes the entry.
std::optional<SubscriptionLink> subscriptionLink(const StaticSubscription& req) {
  SubscriptionLink l;
  l.uid = std::string(utf8::TrimSpace(req.uid));
  l.protocol = LowerASCII(utf8::TrimSpace(req.protocol));
  const std::string host(utf8::TrimSpace(req.subaddr));
  const std::string_view portText = utf8::TrimSpace(req.subport);
  // Parsed into 64 bits so that 70000 is read as a number and then fails the range check. Text
  // such as "80a" or "+80" fails as well, because the whole text must be digits.
  int64_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  bool portOK = !portText.empty() && ec == std::errc() && p == portText.data() + portText.size() &&
                port >= 1 && port <= 65535;
  bool protoOK = l.protocol == "tcp" || l.protocol == "udp" || l.protocol == "stcp" || l.protocol == "tls";
  // The host goes into the link's URL: nothing that could end the
  // authority or add user information to it.
  if (l.uid.empty() || req.subaddr.empty() || !validLinkHost(host) || !portOK || !protoOK)
    return std::nullopt;
  // Written back from the number, so "08089" becomes "8089" in the URL.
  const std::string portStr = std::to_string(port);
  l.to = l.protocol + ":" + req.subaddr + ":" + portStr;
  l.groups = splitList(req.filterGroups);
  l.peer.name = l.uid;
  l.peer.url =
      l.protocol + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portStr;
  l.peer.enabled = true;
  l.peer.direction = "out";
  l.peer.groups = l.groups;
  l.peer.noPresence = true;
  return l;
}

// Reads the filter from a geospatialFilter element that is the root or a direct child of it. One
// bad box refuses the whole document, so a client never gets a filter with part of its boxes.
Result<GeoFilter> parseGeoFilter(std::string_view xml) {
  auto root = xmltree::Parse(xml);
  if (!root) return Fail("expected a filter XML document");
  const xmltree::Node* f = root->Name == "geospatialFilter" ? &*root : root->Child("geospatialFilter");
  if (!f) return Fail("the filter has no geospatialFilter");
  GeoFilter out;
  // The value "false", in any letter case, turns allTAK on; any other value leaves it off.
  out.allTAK = LowerASCII(f->Attr("filterTAKClients")) == "false";
  for (const xmltree::Node& b : f->Children) {
    if (b.Name != "boundingBox") continue;
    // Tested before the push, so the list never grows beyond kMaxFilterBoxes.
    if (out.boxes.size() == kMaxFilterBoxes) return Fail("a filter holds at most 256 boundingBox elements");
    BBox box;
    bool ok = parseDegrees(b.Attr("minLatitude"), 90, box.minLat) &&
              parseDegrees(b.Attr("minLongitude"), 180, box.minLon) &&
              parseDegrees(b.Attr("maxLatitude"), 90, box.maxLat) &&
              parseDegrees(b.Attr("maxLongitude"), 180, box.maxLon);
    // A minimum may equal its maximum but not exceed it. A box across the 180th meridian, from 170
    // to -170, is therefore refused and has to be sent as two: 170 to 180 and -180 to -170.
    if (!ok || box.minLat > box.maxLat || box.minLon > box.maxLon) return Fail(std::string(kBadBox));
    out.boxes.push_back(box);
  }
  if (out.boxes.empty()) return Fail("the filter has no boundingBox");
  return out;
}

void Marti::martiSubscriptions(Request& r, Response& w) const {
  const IdentityPtr caller = identityOf(r);
  marti::NamesCache names(d_.dir);
  const cot::Time now = cot::Now();
  JsonText j;
  j.beginArray();
  if (d_.hub) {
    const std::vector<ClientPtr> clients = d_.hub->Clients();
    j.reserve(clients.size() * 360 + 16);
    for (const ClientPtr& c : clients) {
      // Relays are links rather than devices, and the rest are listed only when the caller may see
      // their groups.
      if (c->Relay || !visibleTo(caller, c->InMask())) continue;
      subscriptionInfo(j, *c, names, now);
    }
  }
  j.endArray();
  envelopeReply(w, 200, kSubscriptionType, j.text());
}

void Marti::martiSubscriptionOne(Request& r, Response& w) const {
  ClientPtr c = clientByUID(r.pathValue("uid"));
  // An unknown uid, a relay and a client outside the caller's groups give the same answer, so the
  // reply does not reveal which it was.
  if (!c || c->Relay || !visibleTo(identityOf(r), c->InMask())) {
    return envelopeReply(w, 404, kSubscriptionType, "null");
  }
  marti::NamesCache names(d_.dir);
  JsonText j;
  subscriptionInfo(j, *c, names, cot::Now());
  envelopeReply(w, 200, kSubscriptionType, j.text());
}

void Marti::storeForwardState(Request&, Response& w) const {
  envelopeReply(w, 200, "java.lang.Boolean", cfg()->retention.chatDays > 0 ? "true" : "false");
}

// Store-and-forward has no switch of its own: it is on while chatDays is above zero. Switching off
// sets 0 and forgets the former number, so 30 days turned off and on again come back as the
// default. Switching on what is already on keeps its days.
void Marti::setStoreForward(Request&, Response& w, bool on) const {
  if (!d_.updateConfig) return apiError(w, 500, "the configuration cannot be changed here");
  auto now = d_.updateConfig([on](Config& c) -> Status {
    if (!on) {
      c.retention.chatDays = 0;
    } else if (c.retention.chatDays <= 0) {
      c.retention.chatDays = DefaultConfig().retention.chatDays;
    }
    return Ok();
  });
  if (!now) return apiError(w, 500, now.error());
  // Answered from the configuration the update returned, so the reply shows what is now in force.
  envelopeReply(w, 200, "java.lang.Boolean", (*now)->retention.chatDays > 0 ? "true" : "false");
}

void Marti::martiSubscriptionAdd(Request& r, Response& w) const {
  StaticSubscription req;
  if (auto st = readJSON(r, req); !st) return apiError(w, 400, st.error());
  auto link = subscriptionLink(req);
  if (!link) return envelopeReply(w, 400, kSubscriptionType, "null");
  const std::string_view xpath = utf8::TrimSpace(req.xpath);
  if (!xpath.empty() && xpath != "*") {
    return apiError(w, 400, "xpath subscriptions are not supported; use Message filters or groups instead");
  }
  if (!d_.updateConfig) return apiError(w, 409, "the configuration cannot be changed here");
  // The duplicate check runs inside the update, against the very configuration being changed,
  // rather than against an earlier snapshot.
  auto changed = d_.updateConfig([&](Config& c) -> Status {
    for (const PeerConfig& p : c.peers) {
      if (p.name == link->uid) return Fail("a subscription or link with that uid already exists");
    }
    c.peers.push_back(link->peer);
    // Checked here so that an entry the validator refuses is never saved.
    return validateConfig(c);
  });
  if (!changed) return apiError(w, 409, changed.error());
  // The link manager starts the connection.
  if (d_.reloadPeers) d_.reloadPeers();
  JsonText j;
  j.beginObject().key("clientUid").str(link->uid).key("groups").strings(link->groups, true);
  j.key("protocol").str(link->protocol).key("to").str(link->to).key("uid").str(link->uid).endObject();
  envelopeReply(w, 201, kSubscriptionType, j.text());
}

void Marti::martiSubscriptionIncognito(Request& r, Response& w) const {
  const std::string uid = r.pathValue("uid");
  ClientPtr c = localClientByUID(uid);
  if (!c) return apiError(w, 404, kNoClient);
  bool was = c->incognito.load();
  // A failed exchange reloads was, and the next try inverts the fresh value, so two toggles at the
  // same moment both count. After the loop was holds the old state, which is why !was is logged.
  while (!c->incognito.compare_exchange_weak(was, !was)) {
  }
  const IdentityPtr by = identityOf(r);
  d_.log.Info("incognito changed",
              {{"client", uid}, {"incognito", !was}, {"by", by ? by->Name : std::string()}});
  emptyOK(w);
}

void Marti::martiSubscriptionFilterPut(Request& r, Response& w) const {
  ClientPtr c = localClientByUID(r.pathValue("uid"));
  if (!c) return apiError(w, 404, kNoClient);
  std::string_view body = r.body();
  if (body.size() > kFilterBodyLimit) body = body.substr(0, kFilterBodyLimit);
  auto filter = parseGeoFilter(body);
  if (!filter) return apiError(w, 400, filter.error());
  // The filter is built completely and handed over as a const object, so a new filter replaces the
  // old one as a whole and is never edited in place.
  c->SetGeo(std::make_shared<const GeoFilter>(std::move(*filter)));
  emptyOK(w);
}

// Serves two path shapes: uid/filter clears a client's area filter, and delete/uid removes a
// static subscription or, failing that, disconnects the client. Other pairs are treated as unknown
// routes.
void Marti::martiSubscriptionDelete(Request& r, Response& w) const {
  const std::string a = r.pathValue("a");
  const std::string b = r.pathValue("b");
  if (b == "filter") {
    ClientPtr c = localClientByUID(a);
    if (!c) return apiError(w, 404, kNoClient);
    c->SetGeo(nullptr);
    return emptyOK(w);
  }
  if (a != "delete") {
    if (d_.frame) return d_.frame->martiUnknown(w, r);
    return apiError(w, 404, "not implemented");
  }
  if (!requireAdmin(r, w)) return;
  size_t removed = 0;
  bool configured = false;
  const auto c = cfg();
  // Looking in the current configuration first avoids a configuration update when the uid belongs
  // only to a connected client.
  for (const PeerConfig& p : c->peers) configured = configured || p.name == b;
  if (configured && d_.updateConfig) {
    auto changed = d_.updateConfig([&](Config& c) -> Status {
      // The count is taken inside the update, so it tells what was really removed even if the
      // entry went away after the look above.
      removed = std::erase_if(c.peers, [&](const PeerConfig& p) { return p.name == b; });
      return Ok();
    });
    if (!changed) return apiError(w, 500, changed.error());
    if (removed > 0 && d_.reloadPeers) d_.reloadPeers();
  }
  bool closed = false;
  // A client is closed only when no configured link was removed, so one request never does both.
  if (removed == 0) {
    if (ClientPtr c = localClientByUID(b)) {
      c->Close();
      closed = true;
    }
  }
  JsonText j;
  if (removed > 0 || closed) {
    j.str("Successfully deleted subscription with uid: " + b);
    return envelopeReply(w, 200, "String", j.text());
  }
  j.str("Could not delete subscription with uid: " + b);
  envelopeReply(w, 400, "String", j.text());
}

}  // namespace kelb::server
