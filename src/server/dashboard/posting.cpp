// Events put into routing from the dashboard: raw CoT in the name of the
// posting client, and chat messages, markers and deletions made by the
// server itself. Each goes through the hub's Publish like a client's event.
#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/dashboard/access.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/devices/devices.hpp"
#include "server/filter/routes.hpp"
#include "server/frame/reply.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "takproto/codec.hpp"
#include "takproto/reader.hpp"

namespace kelb::server {

namespace {

// An empty "to" addresses all chat rooms. The sender is taken from the body only for an
// administrator; for others apiChat ignores it.
struct ChatBody {
  std::string message, to, sender;
  static constexpr auto fields() {
    return std::tuple{json::field("message", &ChatBody::message), json::field("to", &ChatBody::to),
                      json::field("sender", &ChatBody::sender)};
  }
};

struct MarkerBody {
  std::string uid, name, type;
  double lat = 0, lon = 0, hae = 0;
  std::string remarks;
  std::int64_t minutes = 0;
  boost::json::value color;  // the ARGB number, as text or as a number
  static constexpr auto fields() {
    return std::tuple{
        json::field("uid", &MarkerBody::uid),         json::field("name", &MarkerBody::name),
        json::field("type", &MarkerBody::type),       json::field("lat", &MarkerBody::lat),
        json::field("lon", &MarkerBody::lon),         json::field("hae", &MarkerBody::hae),
        json::field("remarks", &MarkerBody::remarks), json::field("minutes", &MarkerBody::minutes),
        json::field("color", &MarkerBody::color)};
  }
};

// 527040 minutes, a leap year. apiMarker cuts longer lifetimes down to this.
constexpr std::int64_t kMaxMarkerMinutes = 366 * 24 * 60;

// The colour as the text of a signed or unsigned 32-bit number; none when it
// is not one. Absent and empty give "".
std::optional<std::string> argbText(const boost::json::value& v) {
  // Stays empty for a type no branch accepts, such as a boolean or a fraction, and then fails the
  // range check. Both ways of writing a colour pass: -1 and 4294967295 are each returned as
  // written, while 4294967296 is refused.
  std::optional<std::int64_t> n;
  if (v.is_null()) return std::string();
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s.empty()) return std::string();
    n = wholeNumber(s);
  } else if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= UINT32_MAX) {
    n = static_cast<std::int64_t>(v.get_uint64());
  }
  if (!n || *n < INT32_MIN || *n > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return std::to_string(*n);
}

bool hasControl(std::string_view s) {
  // Read as unsigned, because where char is signed the bytes of a UTF-8 letter would be negative
  // and count as below 0x20. Tabs and line breaks do count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The events of a body of CoT XML elements and TAK protocol frames in any
// mix; what does not decode is passed over, a framing fault ends the body.
std::vector<cot::Event> bodyEvents(std::string_view body, std::int64_t max) {
  std::vector<cot::Event> out;
  takproto::Reader reader(max > 0 ? max : takproto::kDefaultMaxMessage);
  // Takes every complete message out of the reader. True means the reader needs more bytes; false
  // means the framing is broken and nothing after it can be trusted to start at a message
  // boundary.
  auto take = [&]() -> bool {
    for (;;) {
      auto m = reader.TryNext();
      if (!m) return false;
      if (!*m) return true;
      Result<cot::Event> ev = (*m)->proto ? takproto::UnmarshalEvent((*m)->data) : cot::Parse((*m)->data);
      // Events without a UID or type are dropped here, so the callers of bodyEvents may rely on
      // both being set.
      if (ev && !ev->UID.empty() && !ev->Type.empty()) out.push_back(std::move(*ev));
    }
  };
  while (!body.empty()) {
    // Feed may take just part of the body, so the loop moves on by the count it returns. A count
    // of zero ends it, as it would otherwise spin forever. Events decoded up to that point are
    // kept.
    auto n = reader.Feed(body);
    if (!n || *n == 0) break;
    body.remove_prefix(*n);
    if (!take()) break;
  }
  return out;
}

}  // namespace

void Dashboard::apiPostCoT(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  if (!id) {
    apiError(w, 403, "sign in first");
    return;
  }
  // Without a groups parameter the events go to the groups in the caller's own In mask.
  GroupMask mask = id->In;
  bool everyone = false;
  const std::string groups = r.query("groups").value_or("");
  // "all" is special for administrators only. From anyone else it is read as an ordinary group
  // name and has to be among their groups.
  if (id->Admin && groups == "all") {
    everyone = true;
  } else if (std::vector<std::string> names = splitList(groups); !names.empty()) {
    if (!id->Admin) {
      const std::vector<std::string> mine = d_.dir->Names(id->In);
      for (const std::string& n : names) {
        if (std::find(mine.begin(), mine.end(), n) == mine.end()) {
          apiError(w, 403, "you are not in group " + quoteText(n));
          return;
        }
      }
    }
    mask = d_.dir->Mask(names);
  }
  std::vector<cot::Event> events = bodyEvents(r.body(), config()->limits.maxMessageBytes);
  if (events.empty()) {
    apiError(w, 400, "no valid CoT events in the request body");
    return;
  }
  ClientPtr poster = apiClient();
  if (!poster) {
    apiError(w, 503, "posting is not available on this server");
    return;
  }
  // Every post goes out from the one API client, which the hub lets replace
  // anything it posted before: a caller may not take over the UID of a live
  // object posted for groups it cannot see. Checked for the whole body
  // before any of it goes out.
  if (!id->Admin) {
    for (const cot::Event& ev : events) {
      MessagePtr held = d_.hub->CachedEvent(ev.UID);
      // A UID is free to use when nothing is cached under it, when the cached object went to
      // everyone, or when the caller shares sight of it.
      if (!held || held->Everyone || visibleTo(id, held->Groups)) continue;
      d_.log.Warn("CoT post refused: the uid belongs to an object the caller cannot see",
                  {{"remote", requestIP(r, r.remote)}, {"user", id->Name}, {"uid", ev.UID}});
      apiError(w, 403, "that uid belongs to an object you cannot see");
      return;
    }
  }
  boost::json::array uids;
  for (cot::Event& ev : events) {
    // The UID is copied out first because the next line moves the event away. Everyone is set
    // before Publish, as routing needs the message complete.
    uids.emplace_back(ev.UID);
    MessagePtr m = NewMessage(std::move(ev), poster, mask);
    m->Everyone = everyone;
    d_.hub->Identify(poster, m);
    d_.hub->Publish(m);
  }
  // Counted before the array is moved into the reply.
  const std::int64_t count = static_cast<std::int64_t>(uids.size());
  writeJSON(w, 200, boost::json::value{{"published", count}, {"uids", std::move(uids)}});
}

void Dashboard::apiChat(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  ChatBody body;
  // A body that does not decode, a message of nothing but white space and a caller without an
  // identity all get this same answer.
  if (!decodeBody(r, body) || !utf8::HasNonSpace(body.message) || !id) {
    apiError(w, 400, "message is required");
    return;
  }
  const std::shared_ptr<const Config> cfg = config();
  // Only an administrator speaks under a name of their choosing.
  std::string sender;
  // An administrator without a chosen name speaks as the server. Others appear under their stored
  // callsign, or their account name if that is empty.
  if (id->Admin) {
    sender = body.sender.empty() ? cfg->name : body.sender;
  } else {
    auto u = d_.dir->User(id->Name);
    sender = u && !u->callsign.empty() ? u->callsign : id->Name;
  }
  const std::string to(utf8::TrimSpace(body.to));
  std::string roomName = "All Chat Rooms", roomID = "All Chat Rooms";
  std::vector<cot::Dest> dests;
  // With no recipient, or "All Chat Rooms" in any letter case, dests stays empty. Otherwise "to"
  // is tried as the UID of a connected client, then as a client's callsign, then as that of a
  // known device, so a UID match beats a callsign match.
  if (!to.empty() && !EqualFoldASCII(to, "All Chat Rooms")) {
    Devices* reg = devices();
    if (ClientPtr c = d_.hub->ByUID(to)) {
      // A contact behind a relay has its own callsign, not the relay's.
      roomName = c->Relay ? std::string() : c->Callsign();
      // The name is sought in the cached event, then in the device record, and at last the UID
      // itself serves, so the room never goes unnamed.
      if (roomName.empty()) {
        if (MessagePtr m = d_.hub->CachedEvent(to)) roomName = m->Event.Callsign();
      }
      if (roomName.empty() && reg) {
        if (auto d = reg->Get(to)) roomName = d->callsign;
      }
      if (roomName.empty()) roomName = to;
      roomID = to;
      dests.push_back({.UID = to});
    } else if (ClientPtr c = d_.hub->ByCallsign(to)) {
      roomName = to;
      roomID = c->UID();
      dests.push_back({.Callsign = to});
    } else if (auto d = reg ? reg->ByCallsign(to) : std::nullopt) {
      roomName = to;
      roomID = d->uid;
      dests.push_back({.Callsign = to});
    } else {
      apiError(w, 404, "no contact called " + quoteText(to));
      return;
    }
  }
  const std::string self = d_.serverUID ? d_.serverUID() : std::string();
  cot::Event ev = cot::Chat(self, sender, roomName, roomID, body.message, dests);
  // Measured on the finished XML, not the typed text, since the markup around the message and its
  // escaping count too. A limit of zero or less means none.
  if (const std::int64_t max = cfg->limits.maxMessageBytes;
      max > 0 && ev.XML().size() > static_cast<size_t>(max)) {
    apiError(w, 400, "message is too long");
    return;
  }
  std::string uid = ev.UID;
  // The message has no sending client, because the server itself is the source. It is aimed at the
  // caller's groups, and an administrator's goes to everyone.
  MessagePtr m = NewMessage(std::move(ev), nullptr, id->In);
  m->Everyone = id->Admin;
  m->NoReplay = true;
  d_.hub->Publish(m);
  writeJSON(w, 200, boost::json::value{{"ok", true}, {"uid", uid}});
}

void Dashboard::apiMarker(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  MarkerBody body;
  if (auto st = decodeBody(r, body); !st) {
    apiError(w, 400, st.error());
    return;
  }
  if (!id) {
    apiError(w, 403, "sign in first");
    return;
  }
  // Written as "not inside the range" so that NaN is refused too: every comparison with NaN is
  // false, and a test for "outside" would let it through.
  if (!(body.lat >= -90 && body.lat <= 90) || !(body.lon >= -180 && body.lon <= 180)) {
    apiError(w, 400, "latitude or longitude out of range");
    return;
  }
  if (!std::isfinite(body.hae)) body.hae = 0;
  const std::optional<std::string> color = argbText(body.color);
  // No value means the colour was unreadable. An empty one means none was given, and the marker is
  // then made without a color element further down.
  if (!color) {
    apiError(w, 400, "color must be an ARGB number");
    return;
  }
  if (hasControl(body.uid) || hasControl(body.type)) {
    apiError(w, 400, "uid and type must not contain control characters");
    return;
  }
  // Zero or less gives a day; 1000000 is cut to 527040.
  std::int64_t minutes = body.minutes <= 0 ? 1440 : std::min(body.minutes, kMaxMarkerMinutes);
  // A UID from the caller is used as given, and a fresh one is made otherwise. The reply returns
  // it, so the marker can later be named to apiDeleteEvent.
  std::string uid = body.uid.empty() ? cot::NewUID() : body.uid;
  cot::Event ev =
      cot::New(uid, body.type.empty() ? "a-u-G" : body.type, "h-g-i-g-o", std::chrono::minutes(minutes));
  ev.Point = cot::Point{body.lat, body.lon, body.hae, cot::kUnknown, cot::kUnknown};
  ev.Detail().AddNew("contact", "callsign", body.name.empty() ? std::string("Marker") : body.name);
  if (!body.remarks.empty()) ev.Detail().AddNew("remarks").Text = body.remarks;
  if (!color->empty()) ev.Detail().AddNew("color", "argb", *color);
  ev.Detail().AddNew("link", "uid", d_.serverUID ? d_.serverUID() : std::string(), "relation", "p-p", "type",
                     "a-f-G-U-C");
  ev.Detail().AddNew("archive");
  MessagePtr m = NewMessage(std::move(ev), nullptr, id->In);
  m->Everyone = id->Admin;
  d_.hub->Publish(m);
  writeJSON(w, 200, boost::json::value{{"ok", true}, {"uid", uid}});
}

void Dashboard::apiDeleteEvent(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  if (!id) {
    apiError(w, 403, "sign in first");
    return;
  }
  const std::string uid = r.pathValue("uid");
  // May be null. For a UID that is neither cached nor a hidden emergency, a deletion is still
  // published and answered as ok.
  MessagePtr cached = d_.hub->CachedEvent(uid);
  if (!id->Admin) {
    // Someone else's map item or emergency is answered as one that is not
    // there, and left alone.
    std::vector<ViewerDevice> own = ownDevices(*id, d_.hub, devices());
    // Both the cached event and the active emergencies are checked, since an emergency with this
    // UID may be hidden from the caller even when the cached event is not.
    bool hidden = cached && !seesMessage(id.get(), *cached, own);
    for (const MessagePtr& e : d_.hub->Emergencies()) {
      if (e->Event.UID == uid && !seesMessage(id.get(), *e, own)) hidden = true;
    }
    if (hidden) {
      writeJSON(w, 200, boost::json::value{{"ok", true}});
      return;
    }
  }
  // The deletion names the type of the object it removes, or "a-u-G" when none is cached. The view
  // into the cached event stays valid because cached still holds the message.
  cot::Event ev =
      cot::DeleteFor(uid, cached ? std::string_view(cached->Event.Type) : std::string_view("a-u-G"));
  ev.Detail().AddNew("__forcedelete");
  MessagePtr m = NewMessage(std::move(ev), nullptr, id->In);
  m->Everyone = id->Admin;
  d_.hub->Publish(m);
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

}  // namespace kelb::server
