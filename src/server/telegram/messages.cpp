// Telegram to TAK (the Bot API objects, handle, publish) and TAK to
// Telegram (the forward filter, the texts posted and the alert spacing).
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "cot/chat_line.hpp"
#include "cot/event.hpp"
#include "cot/number.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/telegram/bridge.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

// An integer of any JSON integer kind in decimal; nothing for other kinds.
std::optional<std::string> tgDecimal(const bj::value* v) {
  // Ids are kept as text so that the chat id can be compared with the configured string. Negative
  // ids keep their sign, and a floating-point value counts as absent.
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return std::nullopt;
}

std::optional<double> tgNumber(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  double d = 0;
  // JSON writes a whole coordinate such as 45 as an integer, so the integer kinds are accepted
  // beside doubles.
  if (v->is_double()) {
    d = v->get_double();
  } else if (v->is_int64()) {
    d = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    d = static_cast<double>(v->get_uint64());
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> tgInteger(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const uint64_t u = v->get_uint64();
    // Values beyond int64 are clamped rather than refused, so 9223372036854775808 reads as
    // 9223372036854775807; pollLoop guards its offset against that maximum.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::string tgString(const bj::object& o, std::string_view key) {
  // A missing member and one of another type both give an empty string, so callers cannot tell
  // them apart.
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string tgUser::name() const {
  std::string full = firstName;
  full.append(" ").append(lastName);
  // Trimming removes the joining space when one name is missing: "Ann" without a last name gives
  // "Ann", and two empty names leave nothing, which leads to the fallbacks.
  std::string_view n = utf8::TrimSpace(full);
  if (!n.empty()) return std::string(n);
  if (!username.empty()) return username;
  return "Telegram " + id;
}

tgMessage tgReadMessage(const bj::object& o) {
  tgMessage m;
  if (auto id = tgInteger(o.if_contains("message_id"))) m.messageId = *id;
  if (const bj::value* f = o.if_contains("from"); f != nullptr && f->is_object()) {
    const bj::object& fo = f->get_object();
    tgUser u;
    // A sender without a usable id gets "0", which handle turns into the uid "telegram-0".
    u.id = tgDecimal(fo.if_contains("id")).value_or("0");
    u.firstName = tgString(fo, "first_name");
    u.lastName = tgString(fo, "last_name");
    u.username = tgString(fo, "username");
    const bj::value* bot = fo.if_contains("is_bot");
    u.isBot = bot != nullptr && bot->is_bool() && bot->get_bool();
    m.from = std::move(u);
  }
  if (const bj::value* c = o.if_contains("chat"); c != nullptr && c->is_object())
    m.chatId = tgDecimal(c->get_object().if_contains("id"));
  m.text = tgString(o, "text");
  m.caption = tgString(o, "caption");
  if (const bj::value* l = o.if_contains("location"); l != nullptr && l->is_object()) {
    const bj::object& lo = l->get_object();
    auto lat = tgNumber(lo.if_contains("latitude"));
    auto lon = tgNumber(lo.if_contains("longitude"));
    // A location needs both coordinates as finite numbers; otherwise the message reads as having
    // none, and handle goes on to its text. The range is checked there, not here.
    if (lat && lon) {
      tgLocation loc;
      loc.latitude = *lat;
      loc.longitude = *lon;
      loc.horizontalAccuracy = tgNumber(lo.if_contains("horizontal_accuracy")).value_or(0);
      loc.heading = tgNumber(lo.if_contains("heading"));
      loc.livePeriod = tgInteger(lo.if_contains("live_period")).value_or(0);
      m.location = loc;
    }
  }
  return m;
}

Result<std::vector<tgUpdate>> tgReadUpdates(const bj::value& result) {
  const bj::array* a = result.if_array();
  if (a == nullptr) return Fail("the result is not a list of updates");
  std::vector<tgUpdate> out;
  out.reserve(a->size());
  for (const bj::value& v : *a) {
    const bj::object* o = v.if_object();
    // An entry that is not an object also ends up without an id, so the check below protects the
    // later uses of o. One bad entry rejects the whole list.
    auto id = o != nullptr ? tgInteger(o->if_contains("update_id")) : std::nullopt;
    if (!id) return Fail("an update without an update_id");
    tgUpdate u;
    u.updateId = *id;
    if (const bj::value* m = o->if_contains("message"); m != nullptr && m->is_object())
      u.message = tgReadMessage(m->get_object());
    if (const bj::value* m = o->if_contains("edited_message"); m != nullptr && m->is_object())
      u.editedMessage = tgReadMessage(m->get_object());
    out.push_back(std::move(u));
  }
  return out;
}

void telegramBridge::handle(const tgMessage& m) {
  // A bot receives messages from every chat it is in, so anything outside the configured one is
  // dropped here. Messages without a sender, or from bots, go no further either.
  if (!m.chatId || *m.chatId != chatId_) return;
  if (!m.from || m.from->isBot) return;
  // Built from the user id, not the name, so a person who is renamed keeps the same uid, and a new
  // position updates the old one instead of adding another.
  const std::string uid = "telegram-" + m.from->id;
  const std::string callsign = m.from->name();
  // With locations switched off, a message that carries one falls through to the chat part below.
  if (m.location && cfg_.locations) {
    const tgLocation& l = *m.location;
    if (l.latitude < -90 || l.latitude > 90 || l.longitude < -180 || l.longitude > 180) return;
    // A location shared "until turned off" says 2147483647 seconds: it
    // stays on the maps a day at most after its last update.
    std::chrono::seconds stale = std::chrono::minutes(10);
    // A live period of 900 gives 15 minutes, 2147483647 is capped at 86400 seconds, and a single
    // location without a period keeps the 10 minutes.
    if (l.livePeriod > 0) stale = std::chrono::seconds(std::min<int64_t>(l.livePeriod, 24 * 3600));
    cot::Event ev = cot::New(uid, "a-f-G-U-C", "m-g", stale);
    ev.Point.Lat = l.latitude;
    ev.Point.Lon = l.longitude;
    ev.Point.Hae = 9999999;
    // An accuracy of 0 means the message gave none; the error then takes the same figure as height
    // and vertical error, which Telegram does not supply.
    ev.Point.Ce = l.horizontalAccuracy > 0 ? l.horizontalAccuracy : 9999999;
    ev.Point.Le = 9999999;
    auto& d = ev.Detail();
    d.AddNew("contact", "callsign", callsign);
    if (l.heading) d.AddNew("track", "course", cot::FormatFloat(*l.heading));
    d.AddNew("remarks").Text = "Shared from Telegram";
    publish(std::move(ev), false);
    return;
  }
  std::string_view text = utf8::TrimSpace(m.text);
  // Photos and other media carry their words in the caption, which is used only when the text is
  // blank.
  if (text.empty()) text = utf8::TrimSpace(m.caption);
  // A leading slash marks a bot command, which is not passed on as chat.
  if (text.empty() || text.front() == '/' || !cfg_.chat) return;
  // This limit counts bytes, whereas texts posted to Telegram are limited in UTF-16 units.
  text = text.substr(0, utf8::CutBoundary(text, kTelegramMaxIn));
  publish(cot::Chat(uid, callsign, "All Chat Rooms", "All Chat Rooms", text), true);
}

void telegramBridge::publish(cot::Event ev, bool noReplay) {
  // Naming the relay client as the source is what lets forwardTakes recognise the bridge's own
  // messages and not post them back into the chat.
  MessagePtr m = NewMessage(std::move(ev), client_, client_->InMask());
  m->Everyone = !hasGroup_;
  m->NoReplay = noReplay;
  d_.hub->Publish(m);
  in_.fetch_add(1, std::memory_order_relaxed);
}

bool telegramBridge::forwardTakes(const Message& m) const {
  // Refuses messages from this bridge and from other clients of kind "telegram", so that text
  // cannot circle between chat and hub. A message without a source passes this test.
  if (const Client* src = m.Source.get(); src != nullptr && (src == client_.get() || src->Kind == "telegram"))
    return false;
  const cot::Event& ev = m.Event;
  // The configuration's chat and alert switches are applied here, before a message is queued, so
  // forwardText does not look at them again.
  const bool chat = cfg_.chat && ev.IsChat() && cot::BroadcastChat(ev);
  const bool alert = cfg_.alerts && ev.Is("b-a-");
  if (!chat && !alert) return false;
  // A bridge without a group of its own speaks for the whole server.
  if (!hasGroup_ || m.Everyone) return true;
  return m.Groups.Intersects(groups_);
}

std::optional<std::string> telegramBridge::forwardText(const cot::Event& ev) {
  // forwardTakes lets through only chat and alerts, so whatever is not chat here is treated as an
  // alert. Chat is not subject to the spacing.
  if (ev.IsChat()) {
    std::string line = cot::ChatLine(ev);
    if (line.empty()) return std::nullopt;
    return line;
  }
  const auto t = now();
  // Entries past their 5 minutes go when the table is consulted; a flood of
  // distinct alerts within them is bounded too.
  while (!alertOrder_.empty() && (t - alertOrder_.front().first >= std::chrono::minutes(5) ||
                                  alertOrder_.size() > kTelegramMaxAlerts)) {
    auto it = alertAt_.find(alertOrder_.front().second);
    // Erased only when the times match, so an old queue entry cannot remove a newer time stored
    // for the same key.
    if (it != alertAt_.end() && it->second == alertOrder_.front().first) alertAt_.erase(it);
    alertOrder_.pop_front();
  }
  // The type is part of the key, so a cancellation of another type is posted at once. A repeat
  // within 5 minutes is dropped without renewing the time: an alert sent every minute is posted at
  // minutes 0, 5 and 10.
  std::string key = ev.UID + "|" + ev.Type;
  if (auto it = alertAt_.find(key); it != alertAt_.end() && t - it->second < std::chrono::minutes(5))
    return std::nullopt;
  // The map must copy the key before the next line moves it into the queue. Pruning runs before
  // this insertion, so the queue can reach one entry above kTelegramMaxAlerts.
  alertAt_[key] = t;
  alertOrder_.emplace_back(t, std::move(key));
  return telegramAlertText(ev);
}

std::string telegramAlertText(const cot::Event& ev) {
  std::string_view label = "Alert";
  const std::string_view type = ev.Type;
  if (type == "b-a-o-tbl") {
    label = "911 alert";
  } else if (type == "b-a-o-pan") {
    label = "Ring the bell";
  } else if (type == "b-a-g") {
    label = "Geofence breach";
  } else if (type == "b-a-o-opn") {
    label = "Troops in contact";
  } else if (type == "b-a-o-can") {
    label = "Emergency cancelled";
  }
  // The emergency detail outranks the event type: its own type text replaces the label, and
  // cancel="true" replaces both. A "b-a-o-tbl" event with that attribute therefore reads
  // "Emergency cancelled".
  if (ev.HasDetail("emergency")) {
    if (std::string_view t = ev.DetailAttr("emergency", "type"); !t.empty()) label = t;
    if (ev.DetailAttr("emergency", "cancel") == "true") label = "Emergency cancelled";
  }
  std::string_view subject = ev.Callsign();
  if (subject.empty()) subject = ev.UID;
  // Gives, for example, "911 alert: ALPHA at 59.43700, 24.75350"; five decimals of a degree are
  // about a metre.
  return fmt::format("{}: {} at {:.5f}, {:.5f}", label, subject, ev.Point.Lat, ev.Point.Lon);
}

std::string_view telegramCutUTF16(std::string_view s, size_t max) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const char32_t c = utf8::Decode(s, i, len);
    // Characters from U+10000 up take a surrogate pair, so they cost two units. For "a", an emoji
    // and "b" with max 2, the emoji would make three units and the result is "a"; with max 3 it
    // fits and "b" is left out.
    const size_t need = c >= 0x10000 ? 2 : 1;
    if (units + need > max) break;
    units += need;
    i += len;
  }
  // The result is a view into s and is valid only as long as the caller's text.
  return s.substr(0, i);
}

}  // namespace kelb::server
