/*
 * Flattens a CoT event into an EventView and writes that as one compact JSON object. Both viewOf
 * overloads share fill and differ in where the source label and the XML come from. AppendViewJSON
 * then builds the text by hand, appending straight to the caller's string: uid goes first without
 * a comma, and the members after it bring their own.
 */
#include "server/dashboard/view.hpp"

#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/hub/client.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// A detail child's attribute as a number within [lo, hi] (hi excluded when open).
std::optional<double> bounded(const cot::Event& ev, std::string_view attr, double lo, double hi, bool open) {
  // Both ends of the range are valid unless open is set: a course of 360 passes, a speed of
  // exactly 100000 does not. Without a value AppendViewJSON leaves the member out.
  auto v = numAttr(ev, "track", attr);
  if (!v || *v < lo || *v > hi || (open && *v == hi)) return std::nullopt;
  return v;
}

void fill(EventView& v, const cot::Event& ev) {
  v.uid = ev.UID;
  v.type = ev.Type;
  v.callsign = ev.Callsign();
  const bool chat = ev.IsChat();
  const xmltree::Node* chatEl = chat ? ev.Detail().Child("__chat") : nullptr;
  // In a chat the sender named in __chat wins over the event's own callsign; a missing or empty
  // senderCallsign keeps the one set above.
  if (chatEl && !chatEl->Attr("senderCallsign").empty()) v.callsign = chatEl->Attr("senderCallsign");
  v.lat = ev.Point.Lat;
  v.lon = ev.Point.Lon;
  v.hae = ev.Point.Hae;
  v.course = bounded(ev, "course", 0, 360, false);
  v.speed = bounded(ev, "speed", 0, 100000, true);
  v.time = ev.Time;
  v.stale = ev.Stale;
  v.team = std::string(ev.Team().Name);
  v.remarks = ev.Remarks();
  if (chat) {
    v.chat = ev.Remarks();
    if (chatEl) v.to = chatEl->Attr("chatroom");
  }
  // Only routes and drawings have shapes.
  if (ev.Is("b-m-r") || ev.Is("u-")) v.shape = shapeOf(ev);
  v.medevac = medevacOf(ev);
  const xmltree::Node* img = ev.Detail().Child("image");
  v.image = img && utf8::HasNonSpace(img->Text);
}

// Writes k unescaped, so callers must pass names that need no escaping. The medevac keys are data
// and go through json::AppendString instead.
void key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

void number(std::string& out, std::string_view k, double x) {
  out += ',';
  key(out, k);
  // Positions are finite; a value that is not is written as 0 rather than
  // breaking the object.
  if (!json::AppendDouble(out, x)) out += '0';
}

void text(std::string& out, std::string_view k, std::string_view s, bool first = false) {
  if (!first) out += ',';
  key(out, k);
  json::AppendString(out, s);
}

void textIf(std::string& out, std::string_view k, std::string_view s) {
  if (!s.empty()) text(out, k, s);
}

void time(std::string& out, std::string_view k, cot::Time t) {
  out += ',';
  key(out, k);
  out += '"';
  appendTimeUTC(out, t);
  out += '"';
}

}  // namespace

void appendTimeUTC(std::string& out, cot::Time t) {
  const cot::CivilTime c = t.ToCivil();
  // The year is written as exactly four digits, so one that does not fit is replaced by the text
  // of the zero time.
  if (c.Year < 0 || c.Year > 9999) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  char buf[32];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(c.Year);
  two(buf, y / 100);
  two(buf + 2, y % 100);
  buf[4] = '-';
  two(buf + 5, c.Month);
  buf[7] = '-';
  two(buf + 8, c.Day);
  buf[10] = 'T';
  two(buf + 11, c.Hour);
  buf[13] = ':';
  two(buf + 14, c.Minute);
  buf[16] = ':';
  two(buf + 17, c.Second);
  // Date and time up to the seconds take 19 characters; a point, at most nine digits and the Z
  // bring that to 30, which fits buf.
  size_t n = 19;
  if (int ns = c.Nanosecond; ns > 0) {
    buf[n++] = '.';
    // Stopping when the remainder reaches zero drops the trailing zeros: 50000000 ns writes 0,
    // then 5, and ends as .05.
    for (int div = 100000000; div > 0 && ns > 0; div /= 10) {
      buf[n++] = static_cast<char>('0' + ns / div);
      ns %= div;
    }
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

EventView viewOf(const Message& m, bool withXML) {
  EventView v;
  fill(v, m.Event);
  v.source = m.Source ? m.Source->Kind + " " + m.Source->Remote : "server";
  if (withXML) v.xml = std::string(m.XML());
  return v;
}

EventView viewOf(const cot::Event& ev, bool withXML) {
  EventView v;
  fill(v, ev);
  v.source = "server";
  if (withXML) v.xml = ev.XML();
  return v;
}

void AppendViewJSON(std::string& out, const EventView& v) {
  const size_t from = out.size();
  out += '{';
  text(out, "uid", v.uid, true);
  text(out, "type", v.type);
  text(out, "callsign", v.callsign);
  number(out, "lat", v.lat);
  number(out, "lon", v.lon);
  number(out, "hae", v.hae);
  if (v.course) number(out, "course", *v.course);
  if (v.speed) number(out, "speed", *v.speed);
  time(out, "time", v.time);
  time(out, "stale", v.stale);
  textIf(out, "team", v.team);
  textIf(out, "remarks", v.remarks);
  text(out, "source", v.source);
  textIf(out, "chat", v.chat);
  textIf(out, "to", v.to);
  textIf(out, "xml", v.xml);
  if (v.shape) {
    // The comma and the key wait until serializing has worked, so a failure omits the shape and
    // the object stays well formed.
    if (auto s = json::Serialize(boost::json::value(ShapeJSON(*v.shape)))) {
      out += ',';
      key(out, "shape");
      out += *s;
    }
  }
  if (v.medevac) {
    out += ',';
    key(out, "medevac");
    out += '{';
    bool first = true;
    for (const auto& [k, val] : *v.medevac) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, k);
      out += ':';
      json::AppendString(out, val);
    }
    out += '}';
  }
  if (v.image) out += ",\"image\":true";
  out += '}';
  // Given from so that it starts at this object, not at text the caller already had in out.
  plainMarkup(out, from);
}

std::string viewJSON(const Message& m, bool withXML) {
  std::string out;
  AppendViewJSON(out, viewOf(m, withXML));
  return out;
}

}  // namespace kelb::server
