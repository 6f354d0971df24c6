// The event view: the compact JSON object in which the dashboard (and the
// other APIs that show events) presents one CoT event. It only reads the
// message; the JSON text of a message's view is the same for every reader.
//
//   EventView v = viewOf(*msg, /*withXML=*/false);
//   std::string text = viewJSON(*msg, false);   // one object, no line break
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cot/event.hpp"
#include "json/codec.hpp"
#include "server/filter/shapes.hpp"
#include "server/hub/message.hpp"

namespace kelb::server {

struct EventView {
  std::string uid, type, callsign;
  double lat = 0, lon = 0, hae = 0;
  std::optional<double> course, speed;
  cot::Time time, stale;
  std::string team, remarks;
  std::string source;
  // Chat events only.
  std::string chat, to;
  std::string xml;  // only when asked for
  std::optional<ShapeView> shape;
  std::optional<std::map<std::string, std::string>> medevac;
  bool image = false;
};

// The view of a routed message: source is the source client's kind and
// remote address, "server" for a message without a source (one the server
// made, or one made only to carry a stored event).
EventView viewOf(const Message& m, bool withXML);
// The view of a stored event (source "server"; xml encoded anew when asked).
EventView viewOf(const cot::Event& ev, bool withXML);

// Appends the view as one compact JSON object, markup characters as they are.
void AppendViewJSON(std::string& out, const EventView& v);
std::string viewJSON(const Message& m, bool withXML);
// A time in UTC as RFC 3339 with the fraction's trailing zeros dropped
// (2026-01-01T10:00:00.5Z); the zero time as 0001-01-01T00:00:00Z.
void appendTimeUTC(std::string& out, cot::Time t);

}  // namespace kelb::server

namespace kelb::json {
template <>
struct Codec<kelb::server::EventView> {
  static Status Encode(std::string& out, const kelb::server::EventView& v) {
    kelb::server::AppendViewJSON(out, v);
    return Ok();
  }
  static Status Decode(Reader&, kelb::server::EventView&) { return Fail("event views are not read"); }
};
}  // namespace kelb::json
