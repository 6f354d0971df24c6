// Chat to all rooms, presence markers, routes and KML points.
#include <algorithm>
#include <vector>

#include "cot/number.hpp"
#include "json/value.hpp"
#include "server/frame/config.hpp"
#include "server/fts/frame.hpp"
#include "server/fts/geo.hpp"
#include "server/http/routes.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Answers 200 once ftsPublish has accepted the event. Without a body the handler returns and
// writes nothing of its own, since ftsRead is handed w too; the other posting handlers follow the
// same pattern.
void ftsChat(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  std::string text = b.first({"message", "text", "remarks"});
  // When the flat fields give no text, the nested form is tried: {"detail": {"remarks": {"INTAG":
  // "hi"}}} yields "hi". Each step tests for a missing member and for the wrong kind before going
  // deeper, so a malformed nesting ends in the 400 below.
  if (text.empty()) {
    const boost::json::value* detail = b.value("detail");
    const boost::json::value* remarks =
        detail && detail->is_object() ? detail->get_object().if_contains("remarks") : nullptr;
    const boost::json::value* intag =
        remarks && remarks->is_object() ? remarks->get_object().if_contains("INTAG") : nullptr;
    if (intag && intag->is_string()) text = std::string(intag->get_string());
  }
  if (text.empty()) return writeText(w, 400, "message is required");
  // Only an administrator speaks under a name of their choosing, as on
  // the dashboard; anyone else's line carries the server's name.
  const IdentityPtr id = identityOf(r);
  // A "sender" from a caller who is no administrator is ignored, not refused. The id may be null,
  // hence the test before Admin is read.
  const std::string chosen = id && id->Admin ? b.str("sender") : std::string();
  const std::string sender = ftsOr(chosen, d.config()->name);
  cot::Event ev = cot::Chat(d.serverUID(), sender, "All Chat Rooms", "All Chat Rooms", text);
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, "success");
}

// Publishes a marker for one person and answers with its uid, so that a caller who sent none
// learns which one was made and can send it as "uid" the next time.
void ftsPresence(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  auto pos = ftsPosition(b, w);
  if (!pos) return;
  const std::string uid = ftsOr(b.str("uid"), cot::NewUID());
  // Has to come before the event is built and published, because the uid may be the caller's own
  // choice. On true the handler stops without writing an answer itself.
  if (ftsForeignUID(d, r, w, uid)) return;
  cot::Event ev = cot::New(uid, "a-f-G-U-C", ftsHow(b.str("how")), ftsLifetime(b, std::chrono::seconds(300)));
  ftsPoint(ev, pos->lat, pos->lon);
  // The reference leads into ev, so all details must be added before ev is moved into ftsPublish.
  xmltree::Node& detail = ev.Detail();
  detail.AddNew("contact", "callsign", ftsOr(b.str("name"), "Presence"));
  detail.AddNew("__group", "name", ftsOr(b.str("team"), "Cyan"), "role", ftsOr(b.str("role"), "Team Member"));
  if (std::string remarks = b.str("remarks"); !remarks.empty())
    detail.AddNew("remarks").Text = std::move(remarks);
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, uid);
}

// Publishes a route as one event whose two ends are link elements. Both the route and its
// waypoints get new uids on each call, so posting the same route twice makes two routes.
void ftsRoute(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  auto lat = b.num("latitude"), lon = b.num("longitude");
  auto latDest = b.num("latitudeDest"), lonDest = b.num("longitudeDest");
  // The test is for presence, not for value: a coordinate of 0 counts as given. It must stay ahead
  // of the range check, which dereferences all four.
  if (!lat || !lon || !latDest || !lonDest)
    return writeText(w, 400, "latitude, longitude, latitudeDest and longitudeDest are required");
  if (!ftsOnEarth(*lat, *lon) || !ftsOnEarth(*latDest, *lonDest)) return writeText(w, 400, kFtsOffEarth);
  const std::string uid = cot::NewUID();
  cot::Event ev = cot::New(uid, "b-m-r", "h-e", ftsLifetime(b, std::chrono::seconds(86400)));
  ftsPoint(ev, *lat, *lon);
  xmltree::Node& detail = ev.Detail();
  // Appends one end of the route to detail, with the point written as latitude, comma, longitude.
  // The calls below add the start before the end, and the links stand in that order.
  auto waypoint = [&](std::string callsign, double la, double lo) {
    detail.AddNew("link", "uid", cot::NewUID(), "callsign", callsign, "type", "b-m-p-w", "point",
                  cot::FormatFloat(la) + "," + cot::FormatFloat(lo), "remarks", "", "relation", "c");
  };
  waypoint(ftsOr(b.str("startName"), "Start"), *lat, *lon);
  waypoint(ftsOr(b.str("endName"), "End"), *latDest, *lonDest);
  detail.AddNew("link_attr", "color", "-1", "method", ftsOr(b.str("method"), "Driving"), "direction", "Infil",
                "routetype", "Primary", "order", "Ascending Check Points");
  detail.AddNew("strokeColor", "value", "-1");
  detail.AddNew("strokeWeight", "value", "4.0");
  detail.AddNew("contact", "callsign", ftsOr(b.str("routeName"), "Route"));
  detail.AddNew("remarks");
  // AddNew returns the node it added, so __navcues ends up inside __routeinfo and not beside it.
  detail.AddNew("__routeinfo").AddNew("__navcues");
  detail.AddNew("archive");
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, uid);
}

// "key: value" per member, in ascending key order.
std::vector<std::string> ftsKMLLines(const boost::json::object& o) {
  // Sorting makes the result independent of the order in which the request lists its members:
  // {"b": "x", "a": "y"} and the same members swapped both start with the line for "a".
  std::vector<std::string> lines;
  lines.reserve(o.size());
  for (const auto& kv : o) lines.push_back(std::string(kv.key()) + ": " + ftsText(kv.value()));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Publishes a point whose remarks are made from the "body" member, which may be an object, a
// string holding a JSON object, or plain text.
void ftsKML(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  auto lat = b.num("latitude"), lon = b.num("longitude");
  // The short circuit keeps ftsOnEarth from dereferencing a missing number; a point off the earth
  // gets this same answer.
  if (!lat || !lon || !ftsOnEarth(*lat, *lon))
    return writeText(w, 400, "latitude and longitude are required");
  std::vector<std::string> lines;
  if (const boost::json::value* v = b.value("body")) {
    if (v->is_object()) {
      lines = ftsKMLLines(v->get_object());
    } else if (v->is_string()) {
      auto inner = json::Parse(std::string_view(v->get_string()));
      // A string that fails to parse, or parses to something other than an object such as "[1,2]",
      // is kept whole as a single line. A "body" that is neither object nor string adds no lines,
      // and the event then has no remarks element.
      if (inner && inner->is_object()) {
        lines = ftsKMLLines(inner->get_object());
      } else if (std::string text = b.str("body"); !text.empty()) {
        lines.push_back(std::move(text));
      }
    }
  }
  const std::string uid = ftsOr(b.str("uid"), cot::NewUID());
  if (ftsForeignUID(d, r, w, uid)) return;
  cot::Event ev = cot::New(uid, "b-m-p-s-m", "h-g-i-g-o", ftsLifetime(b, std::chrono::seconds(86400)));
  ftsPoint(ev, *lat, *lon);
  xmltree::Node& detail = ev.Detail();
  detail.AddNew("contact", "callsign", ftsOr(b.str("name"), "KML point"));
  if (!lines.empty()) {
    std::string text;
    for (const std::string& l : lines) {
      // No line is empty (those of ftsKMLLines hold at least ": "), so text is empty just before
      // the first one. Two lines "a: 1" and "b: 2" become "a: 1\nb: 2", with no line feed at the
      // end.
      if (!text.empty()) text.push_back('\n');
      text += l;
    }
    detail.AddNew("remarks").Text = std::move(text);
  }
  detail.AddNew("archive");
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, uid);
}

}  // namespace

// The lambdas hold the shared_ptr by value, which keeps the FtsDeps alive as long as a handler
// exists. Chat and presence each serve two routes through one handler, under one name.
void ftsChatRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  Handler chat = [d](Request& r, Response& w) { ftsChat(*d, r, w); };
  Handler presence = [d](Request& r, Response& w) { ftsPresence(*d, r, w); };
  add.user("POST /ManageChat/postChatToAll", chat, {.name = "ftsChat", .blocking = true});
  add.user("POST /SendGeoChat", chat, {.name = "ftsChat", .blocking = true});
  add.user("POST /ManagePresence/postPresence", presence, {.name = "ftsPresence", .blocking = true});
  add.user("PUT /ManagePresence/putPresence", presence, {.name = "ftsPresence", .blocking = true});
  add.user("POST /ManageRoute/postRoute", [d](Request& r, Response& w) { ftsRoute(*d, r, w); },
           {.name = "ftsRoute", .blocking = true});
  add.user("POST /ManageKML/postKML", [d](Request& r, Response& w) { ftsKML(*d, r, w); },
           {.name = "ftsKML", .blocking = true});
}

}  // namespace kelb::server
