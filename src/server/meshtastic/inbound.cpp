// Mesh packets to CoT: the topics read, repeats dropped, channel keys tried,
// the node table kept current, and a position event per node and a GeoChat
// per broadcast text published on the hub.
#include <unicode/uchar.h>

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cot/event.hpp"
#include "cot/number.hpp"
#include "meshtastic/crypto.hpp"
#include "server/feeds/catalog.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/message.hpp"
#include "server/meshtastic/bridge.hpp"

namespace kelb::server {

namespace {

using namespace std::chrono_literals;

// The index is the number on the wire, so the order must not change. Slot 0 stands for none, and
// slot 10, Cyan, is the fallback in both directions.
constexpr std::array<std::string_view, 15> kMeshTeams{"",     "White",  "Yellow", "Orange",     "Magenta",
                                                      "Red",  "Maroon", "Purple", "Dark Blue",  "Blue",
                                                      "Cyan", "Teal",   "Green",  "Dark Green", "Brown"};
constexpr std::array<std::string_view, 9> kMeshRoles{"",      "Team Member",      "Team Lead", "HQ", "Sniper",
                                                     "Medic", "Forward Observer", "RTO",       "K9"};

// The port numbers decrypt accepts. Bytes decrypted with a wrong key can parse by chance, and this
// test rejects many of those.
bool meshPort(uint32_t p) {
  return (p >= 1 && p <= 10) || (p >= 32 && p <= 34) || (p >= 64 && p <= 74) || p == 256 || p == 257;
}

std::string nodeName(uint32_t num) {
  // Padded to eight hex digits: 0xabcd gives "!0000abcd".
  return fmt::format("!{:08x}", num);
}

// A text cut to max bytes at a character boundary.
std::string meshCut(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, utf8::CutBoundary(s, max)));
}

bool validLatLon(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180;
}

// A JSON number that is a whole number in [lo, hi].
std::optional<int64_t> meshJSONInt(const boost::json::value* v, int64_t lo, int64_t hi) {
  if (v == nullptr) return std::nullopt;
  int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // Compared while still unsigned, because a value above the signed range would turn negative in
    // the cast. This needs hi to be zero or more, as it is for the callers here.
    if (v->get_uint64() > static_cast<uint64_t>(hi)) return std::nullopt;
    n = static_cast<int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    const double d = v->get_double();
    // A whole double such as 1e3 is accepted and 1.5 is not. The range is checked before the cast,
    // which is undefined for values that do not fit.
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
      return std::nullopt;
    n = static_cast<int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::string_view meshJSONString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing member and one of another type both read as empty. The returned view points into o
  // and must not outlive it.
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

}  // namespace

bool meshPrintable(std::string_view s) {
  if (s.empty() || !utf8::Valid(s)) return false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(s, i, len);
    i += len;
    if (c == U' ') continue;
    // Whatever is not listed fails the whole string: control characters, line breaks, invisible
    // format characters, private use, unassigned codes and spaces other than the ASCII one.
    switch (u_charType(static_cast<UChar32>(c))) {
      case U_UPPERCASE_LETTER:
      case U_LOWERCASE_LETTER:
      case U_TITLECASE_LETTER:
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER:
      case U_NON_SPACING_MARK:
      case U_ENCLOSING_MARK:
      case U_COMBINING_SPACING_MARK:
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER:
      case U_CONNECTOR_PUNCTUATION:
      case U_DASH_PUNCTUATION:
      case U_START_PUNCTUATION:
      case U_END_PUNCTUATION:
      case U_INITIAL_PUNCTUATION:
      case U_FINAL_PUNCTUATION:
      case U_OTHER_PUNCTUATION:
      case U_MATH_SYMBOL:
      case U_CURRENCY_SYMBOL:
      case U_MODIFIER_SYMBOL:
      case U_OTHER_SYMBOL:
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validUIDChars(std::string_view s) {
  // An empty string passes this function; handlePacket pairs it with meshPrintable, which refuses
  // one.
  if (s.size() > 128) return false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t c = utf8::Decode(s, i, len);
    i += len;
    if (c == U'<' || c == U'>' || c == U'"' || c == U'&' || utf8::IsSpace(c)) return false;
  }
  return true;
}

std::string_view meshTeamName(uint32_t n) {
  // Numbers past the table read as Cyan: 14 is Brown, 15 and above are Cyan.
  return n == 0 ? std::string_view() : n < kMeshTeams.size() ? kMeshTeams[n] : kMeshTeams[10];
}

std::string_view meshRoleName(uint32_t n) {
  return n == 0 ? std::string_view() : n < kMeshRoles.size() ? kMeshRoles[n] : kMeshRoles[1];
}

uint32_t meshTeamNumber(std::string_view name) {
  // Starts at 1 so that an empty name does not match the empty slot 0 and falls through to Cyan.
  for (uint32_t i = 1; i < kMeshTeams.size(); ++i)
    if (ascii::IEquals(kMeshTeams[i], name)) return i;
  return 10;
}

uint32_t meshRoleNumber(std::string_view name) {
  // Slot 0 is skipped here too, so an empty role gives 1, while "hq" gives 3.
  for (uint32_t i = 1; i < kMeshRoles.size(); ++i)
    if (ascii::IEquals(kMeshRoles[i], name)) return i;
  return 1;
}

void meshBridge::inbound(std::string_view topic, std::string_view payload, std::string_view /*clientID*/) {
  // The topic alone decides how the payload is read, and topics matching neither form are ignored
  // without being counted. An envelope that does not parse or holds no packet counts as
  // undecryptable.
  if (topic.find("/2/e/") != std::string_view::npos || topic.find("/2/c/") != std::string_view::npos) {
    auto env = meshtastic::ParseEnvelope(payload);
    if (env.err || !env.value.Packet) {
      bad_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    handlePacket(*env.value.Packet, env.value.ChannelID);
  } else if (topic.find("/2/json/") != std::string_view::npos) {
    handleJSON(payload);
  }
}

std::optional<meshtastic::Data> meshBridge::decrypt(const meshtastic::Packet& p,
                                                    std::string_view channelID) const {
  auto attempt = [&](std::string_view key) -> std::optional<meshtastic::Data> {
    auto plain = meshtastic::Crypt(key, p.ID, p.From, p.Encrypted);
    if (!plain) return std::nullopt;
    auto d = meshtastic::ParseData(*plain);
    // A key counts as right only when the result parses as Data and names a known port.
    if (d.err || !meshPort(d.value.Portnum)) return std::nullopt;
    return std::move(d.value);
  };
  // The channel named in the envelope is the best guess and goes first. When it is unknown or its
  // key fails, the channels with the packet's hash are tried.
  if (auto it = keys_.keys.find(channelID); it != keys_.keys.end()) {
    if (auto d = attempt(it->second)) return d;
  }
  if (auto it = keys_.byHash.find(p.Channel); it != keys_.byHash.end()) {
    // Different channels can share a hash, so each candidate is tried until one fits, skipping the
    // one already tried by name.
    for (const meshKey& k : it->second) {
      if (k.name == channelID) continue;
      if (auto d = attempt(k.key)) return d;
    }
  }
  return std::nullopt;
}

std::string meshBridge::nodeCallsign(const meshNode& n) const {
  // The callsign from a TAK packet wins over the names from node information; the node number is
  // the last resort, so the result is never empty.
  if (!n.callsign.empty()) return n.callsign;
  if (!n.longName.empty()) return n.longName;
  if (!n.shortName.empty()) return n.shortName;
  return nodeName(n.num);
}

cot::Event meshBridge::nodeEvent(const meshNode& n) const {
  // A node that has told its TAK uid appears under it; others get one made from the number, such
  // as "MESHTASTIC-!0000abcd".
  std::string uid = n.takUID.empty() ? "MESHTASTIC-" + nodeName(n.num) : n.takUID;
  cot::Event ev = cot::New(std::move(uid), "a-f-G-U-C", "m-g", 15min);
  ev.Point.Lat = n.lat;
  ev.Point.Lon = n.lon;
  ev.Point.Hae = n.hasAlt ? n.alt : cot::kUnknown;
  ev.Point.Ce = cot::kUnknown;
  ev.Point.Le = cot::kUnknown;
  auto& d = ev.Detail();
  d.AddNew("contact", "callsign", nodeCallsign(n));
  d.AddNew("__group", "name", n.team.empty() ? std::string_view("Cyan") : std::string_view(n.team), "role",
           n.role.empty() ? std::string_view("Team Member") : std::string_view(n.role));
  d.AddNew("takv", "platform", "Meshtastic", "device", "Meshtastic", "os", "", "version", "");
  if (n.battery != 0) d.AddNew("status", "battery", std::to_string(n.battery));
  // Speed and course are written together once either is known, so one of them may still be 0 or
  // stem from an earlier packet.
  if (n.hasTrack) d.AddNew("track", "speed", cot::FormatFloat(n.speed), "course", cot::FormatFloat(n.course));
  std::string remarks = "Meshtastic node " + nodeName(n.num);
  if (!n.shortName.empty()) remarks += " (" + n.shortName + ")";
  d.AddNew("remarks").Text = std::move(remarks);
  return ev;
}

void meshBridge::publish(cot::Event ev, bool noReplay) {
  MessagePtr m = NewMessage(std::move(ev), client_, client_->InMask());
  // Without a group of its own the bridge addresses everyone. The fields are set before Publish,
  // after which other threads may be reading the message.
  m->Everyone = !hasGroup_;
  m->NoReplay = noReplay;
  m->Feed = std::string(kMeshtasticFeedUUID);
  d_.hub->Identify(client_, m);
  d_.hub->Publish(m);
}

void meshBridge::handlePacket(const meshtastic::Packet& p, std::string_view channelID) {
  // Gateways also hear what the bridge itself sent; dropping its own node number keeps those
  // packets from coming back as a mesh node.
  if (p.From == 0 || p.From == cfg_.nodeNum) return;
  const auto t = now();
  if (p.ID != 0) {
    // Sender in the upper half, id in the lower: sender 1 with id 2 gives 0x0000000100000002. Two
    // nodes using the same id therefore do not collide.
    const uint64_t key = (static_cast<uint64_t>(p.From) << 32) | p.ID;
    std::lock_guard lk(mu_);
    // A copy within ten minutes of the last one is a repeat; the
    // housekeeping forgets older ones only once a minute.
    const auto* last = seen_.find(key);
    // Must be worked out before touch, which overwrites the time that last points to. As touch
    // also renews the time for repeats, a packet arriving every five minutes stays a repeat. This
    // happens before decryption, so copies of an unreadable packet are counted once.
    const bool repeat = last != nullptr && t - last->at <= std::chrono::minutes(10);
    seen_.touch(key, t);
    if (repeat) return;
  }
  meshtastic::Data data;
  if (p.Decoded) {
    data = *p.Decoded;
  } else if (!p.Encrypted.empty()) {
    auto d = decrypt(p, channelID);
    if (!d) {
      bad_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    data = std::move(*d);
  } else {
    return;
  }
  in_.fetch_add(1, std::memory_order_relaxed);

  // Filled under the lock below and published after it is released, so the hub is not called while
  // mu_ is held.
  std::optional<cot::Event> position;
  std::string chat;
  std::string chatUID, chatCallsign, posUID;
  {
    std::lock_guard lk(mu_);
    // Any decoded packet, even on a port not handled below, creates its node or makes it the
    // newest. In a full table a new node pushes out the one heard longest ago. The reference n is
    // good only while mu_ is held.
    auto [entry, known] = nodes_.touch(p.From, t);
    meshNode& n = entry->value;
    if (!known) n.num = p.From;
    n.lastSeen = t;
    bool due = false;
    switch (data.Portnum) {
      case meshtastic::kPortText: {
        // Texts addressed to a single node are not published.
        if (p.To == meshtastic::kBroadcast && utf8::Valid(data.Payload)) {
          // A text of nothing but blanks ends up empty and so gives no chat.
          chat = meshCut(utf8::TrimSpace(data.Payload), kMeshMaxText);
          // Control characters other than line breaks and tabs have no
          // place in a chat message (nor in XML).
          for (char c : chat) {
            // Compared as unsigned, since bytes of multi-byte characters may be negative as char.
            // One forbidden character discards the whole text.
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7f) {
              chat.clear();
              break;
            }
          }
        }
        break;
      }
      case meshtastic::kPortPosition: {
        auto pos = meshtastic::ParsePosition(data.Payload);
        if (!pos.err && pos.value.HasPosition) {
          const double lat = pos.value.LatI / 1e7, lon = pos.value.LonI / 1e7;
          // This leaves the switch, so the node keeps its previous position and nothing is
          // published.
          if (!validLatLon(lat, lon)) break;
          n.lat = lat;
          n.lon = lon;
          n.hasPos = true;
          n.alt = pos.value.Altitude;
          // Altitude follows each position, so one without it makes the height unknown again.
          // Course and speed below keep their earlier values when absent.
          n.hasAlt = pos.value.HasAltitude;
          if (auto course = pos.value.Course()) {
            n.course = *course;
            n.hasTrack = true;
          }
          if (pos.value.HasSpeed) {
            n.speed = pos.value.GroundSpeed;
            n.hasTrack = true;
          }
          due = true;
        }
        break;
      }
      case meshtastic::kPortNodeInfo: {
        auto u = meshtastic::ParseUser(data.Payload);
        if (!u.err) {
          // An unprintable or empty name leaves the earlier one in place.
          if (meshPrintable(u.value.LongName)) n.longName = meshCut(u.value.LongName, kMeshMaxName);
          if (meshPrintable(u.value.ShortName)) n.shortName = meshCut(u.value.ShortName, kMeshMaxShortName);
          n.hw = u.value.HWModel;
          // New names show on the map at once, but only for a node with a known position;
          // otherwise the event would lie at 0, 0.
          due = n.hasPos;
        }
        break;
      }
      case meshtastic::kPortTelemetry: {
        auto m = meshtastic::ParseDeviceMetrics(data.Payload);
        // Telemetry does not make an event due; the new level goes out with the node's next one.
        if (!m.err && m.value && m.value->HasBattery) n.battery = std::min<uint32_t>(m.value->Battery, 100);
        break;
      }
      case meshtastic::kPortATAK: {
        auto tak = meshtastic::ParseTAK(data.Payload);
        if (tak.err) break;
        const meshtastic::TAKPacket& k = tak.value;
        // In a compressed packet the strings are not read as text, while the numeric fields below
        // are still used.
        if (!k.Compressed) {
          if (meshPrintable(k.Callsign)) n.callsign = meshCut(k.Callsign, kMeshMaxName);
          // This string becomes the uid of the node's events, so it must pass both tests; a
          // refused one leaves the earlier uid.
          if (meshPrintable(k.DeviceCallsign) && validUIDChars(k.DeviceCallsign)) n.takUID = k.DeviceCallsign;
        }
        if (k.Team != 0) n.team = std::string(meshTeamName(k.Team));
        if (k.Role != 0) n.role = std::string(meshRoleName(k.Role));
        if (k.Battery != 0) n.battery = std::min<uint32_t>(k.Battery, 100);
        // Both coordinates zero read as no position, matching downlinkMessage, which sends none
        // for 0, 0.
        if (k.PLI && (k.PLI->LatI != 0 || k.PLI->LonI != 0)) {
          const double lat = k.PLI->LatI / 1e7, lon = k.PLI->LonI / 1e7;
          if (validLatLon(lat, lon)) {
            n.lat = lat;
            n.lon = lon;
            n.alt = k.PLI->Altitude;
            // Unlike the position port, this branch replaces height, speed and course as a whole,
            // zeros included.
            n.hasAlt = true;
            n.speed = k.PLI->Speed;
            n.course = k.PLI->Course;
            n.hasTrack = true;
            n.hasPos = true;
            due = true;
          }
        }
        // Stricter than the plain text port: a message with a line break fails meshPrintable and
        // gives no chat.
        if (k.Chat && !k.Compressed && meshPrintable(k.Chat->Message))
          chat = meshCut(k.Chat->Message, kMeshMaxText);
        break;
      }
      default:
        break;
    }
    // Positions at 0, 1 and 2 s publish the first and the third; the second only updates the
    // table. A new node's lastPub is the clock's epoch, so its first position passes.
    if (due && t - n.lastPub >= 2s) {
      n.lastPub = t;
      position = nodeEvent(n);
      posUID = n.takUID;
    }
    if (!chat.empty()) {
      // The same uid rule as in nodeEvent, so the chat and the map position belong to one contact.
      chatUID = n.takUID.empty() ? "MESHTASTIC-" + nodeName(n.num) : n.takUID;
      chatCallsign = nodeCallsign(n);
    }
  }
  if (position) {
    // A TAK device connected here speaks for its own uid: a mesh packet
    // claiming it does not move that device on everyone's map.
    ClientPtr holder = posUID.empty() ? nullptr : d_.hub->ByUID(posUID);
    // A holder that is itself a relay does not stand in the way; only a directly connected client
    // keeps the position back.
    if (!holder || holder->Relay) publish(std::move(*position), false);
  }
  if (!chat.empty()) {
    // Chat is marked as not to be replayed, positions are not.
    publish(cot::Chat(chatUID, chatCallsign, "All Chat Rooms", "All Chat Rooms", chat), true);
  }
}

void meshBridge::handleJSON(std::string_view payload) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return;
  const boost::json::object& o = v.get_object();
  // Sender and id end up in the same repeat key as the binary form, so a packet arriving as JSON
  // and as an envelope is handled once.
  auto from = meshJSONInt(o.if_contains("from"), 0, 0xFFFFFFFF);
  if (!from || *from == 0) return;
  // A missing member counts as 0, but one that is present and malformed discards the message.
  // Without "to" a text is not a broadcast and gives no chat; without "id" the repeat check is
  // skipped.
  auto to = o.contains("to") ? meshJSONInt(o.if_contains("to"), 0, 0xFFFFFFFF) : std::optional<int64_t>(0);
  auto id = o.contains("id") ? meshJSONInt(o.if_contains("id"), 0, 0xFFFFFFFF) : std::optional<int64_t>(0);
  if (!to || !id) return;
  const boost::json::value* pv = o.if_contains("payload");
  if (pv == nullptr || !pv->is_object()) return;
  const boost::json::object& pl = pv->get_object();
  const std::string_view type = meshJSONString(o, "type");
  meshtastic::Data data;
  if (type == "text") {
    const auto* t = pl.if_contains("text");
    if (t == nullptr || !t->is_string()) return;
    data.Portnum = meshtastic::kPortText;
    data.Payload = std::string(t->get_string());
  } else if (type == "nodeinfo") {
    meshtastic::User u;
    u.ID = std::string(meshJSONString(pl, "id"));
    u.LongName = std::string(meshJSONString(pl, "longname"));
    u.ShortName = std::string(meshJSONString(pl, "shortname"));
    if (pl.contains("hardware")) {
      auto hw = meshJSONInt(pl.if_contains("hardware"), 0, 0xFFFFFFFF);
      if (!hw) return;
      u.HWModel = static_cast<uint32_t>(*hw);
    }
    data.Portnum = meshtastic::kPortNodeInfo;
    data.Payload = u.Marshal();
  } else if (type == "position") {
    meshtastic::Position pos;
    // True when the member is absent, leaving the default, or valid; false when it is present but
    // no whole number in range. An altitude of 12.5 therefore discards the whole position.
    auto i32 = [&](std::string_view k, int32_t& out) {
      if (!pl.contains(k)) return true;
      auto n = meshJSONInt(pl.if_contains(k), INT32_MIN, INT32_MAX);
      if (n) out = static_cast<int32_t>(*n);
      return n.has_value();
    };
    auto u32 = [&](std::string_view k, uint32_t& out) {
      if (!pl.contains(k)) return true;
      auto n = meshJSONInt(pl.if_contains(k), 0, 0xFFFFFFFF);
      if (n) out = static_cast<uint32_t>(*n);
      return n.has_value();
    };
    if (!i32("latitude_i", pos.LatI) || !i32("longitude_i", pos.LonI) || !i32("altitude", pos.Altitude) ||
        !u32("ground_speed", pos.GroundSpeed) || !u32("ground_track", pos.GroundTrack))
      return;
    data.Portnum = meshtastic::kPortPosition;
    data.Payload = pos.Marshal();
  } else {
    return;
  }
  // Through the Meshtastic encoding, so that the rules of the binary form
  // (zero reads as absent) hold for this form too.
  auto decoded = meshtastic::ParseData(data.Marshal());
  if (decoded.err) return;
  meshtastic::Packet p;
  p.From = static_cast<uint32_t>(*from);
  p.To = static_cast<uint32_t>(*to);
  p.ID = static_cast<uint32_t>(*id);
  p.Decoded = std::move(decoded.value);
  // The channel name can stay empty because a packet with Decoded set never reaches decrypt.
  handlePacket(p, "");
}

}  // namespace kelb::server
