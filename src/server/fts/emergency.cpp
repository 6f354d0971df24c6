// Emergencies raised, listed and cancelled the way a client's emergency
// button does it; the hub's emergency bookkeeping tracks them.
#include <array>
#include <utility>

#include <boost/json/array.hpp>

#include "server/frame/config.hpp"
#include "server/filter/routes.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Maps the words of a request to event types. Words are compared exactly, including case and
// spaces.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFtsEmergencyTypes{{
    {"911 Alert", "b-a-o-tbl"},
    {"Ring The Bell", "b-a-o-pan"},
    {"Geo-fence Breached", "b-a-g"},
    {"In Contact", "b-a-o-opn"},
}};

std::string_view ftsEmergencyCoT(std::string_view word) {
  for (const auto& [w, t] : kFtsEmergencyTypes) {
    if (w == word) return t;
  }
  // An unknown word is treated as "911 Alert": "in contact" in lower case gives b-a-o-tbl, not
  // b-a-o-opn. The returned view points at a string literal, so it stays valid after the call.
  return "b-a-o-tbl";
}

// Raises an alert and answers with its uid, which ftsEmergencyDelete needs to cancel it.
void ftsEmergencyPost(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const ftsBody& b = *body;
  // A position left out is 0, 0; one given must be on the earth.
  const double lat = b.num("latitude").value_or(0), lon = b.num("longitude").value_or(0);
  if (!ftsOnEarth(lat, lon)) return writeText(w, 400, kFtsOffEarth);
  const std::string name = ftsOr(b.str("name"), d.config()->name);
  const std::string word = ftsOr(b.str("emergencyType"), "911 Alert");
  const std::string uid = ftsOr(b.str("uid"), cot::NewUID() + "-9-1-1");
  if (ftsForeignUID(d, r, w, uid)) return;
  cot::Event ev = cot::New(uid, std::string(ftsEmergencyCoT(word)), "m-g", std::chrono::seconds(600));
  ftsPoint(ev, lat, lon);
  xmltree::Node& detail = ev.Detail();
  // The cancel built in ftsEmergencyDelete carries this same link, so alert and cancel both name
  // the server's uid.
  detail.AddNew("link", "uid", d.serverUID(), "type", "a-f-G-U-C", "relation", "p-p");
  detail.AddNew("contact", "callsign", name);
  // The caller's word is kept here even when the table lacks it: "Fire" gives an event of type
  // b-a-o-tbl whose emergency element still says "Fire".
  detail.AddNew("emergency", "type", word).Text = name;
  if (std::string remarks = b.str("remarks"); !remarks.empty())
    detail.AddNew("remarks").Text = std::move(remarks);
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, uid);
}

// Cancels by publishing a further event under the alert's uid; nothing is removed from the hub
// directly here.
void ftsEmergencyDelete(const FtsDeps& d, Request& r, Response& w) {
  auto body = ftsRead(r, w);
  if (!body) return;
  const std::string uid = body->str("uid");
  if (uid.empty()) return writeText(w, 400, "uid is required");
  const IdentityPtr id = identityOf(r);
  // Null when there is no hub or it holds no event for this uid, so each later use tests it first.
  MessagePtr held = d.hub ? d.hub->CachedEvent(uid) : MessagePtr();
  if (!(id && id->Admin) && d.hub) {
    // Every alert raised through the API has the API client as its source,
    // which the hub lets cancel it: only one the caller may see is
    // cancelled, and the answer does not tell the others apart.
    bool hidden = held && !visibleTo(id.get(), *held);
    // The cached event and the list of emergencies are looked up separately, and one hidden match
    // in either is enough. A visible cached event does not outweigh a hidden alert with the same
    // uid.
    for (const MessagePtr& m : d.hub->Emergencies()) {
      if (m->Event.UID == uid && !visibleTo(id.get(), *m)) hidden = true;
    }
    // Must stay word for word the same as the answer at the end, or a caller could tell a hidden
    // alert from a cancelled one.
    if (hidden) return writeText(w, 200, "success");
  }
  cot::Event ev = cot::New(uid, "b-a-o-can", "m-g", std::chrono::seconds(60));
  // Puts the cancel where the held event was; without one the point stays as cot::New set it.
  if (held) ev.Point = held->Event.Point;
  xmltree::Node& detail = ev.Detail();
  detail.AddNew("link", "uid", d.serverUID(), "type", "a-f-G-U-C", "relation", "p-p");
  detail.AddNew("emergency", "cancel", "true").Text = d.config()->name;
  if (!ftsPublish(d, r, std::move(ev))) return ftsUnavailable(w);
  writeText(w, 200, "success");
}

// Lists the emergencies visible to the caller. With no hub, or none visible, the answer is still
// 200 with an empty json_list.
void ftsEmergencyGet(const FtsDeps& d, Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  boost::json::array rows;
  if (d.hub) {
    for (const MessagePtr& m : d.hub->Emergencies()) {
      if (!visibleTo(id.get(), *m)) continue;
      const cot::Event& ev = m->Event;
      boost::json::object row;
      row["lat"] = ev.Point.Lat;
      row["lon"] = ev.Point.Lon;
      row["name"] = ev.Callsign();
      row["remarks"] = ev.Remarks();
      // Reads the attribute that ftsEmergencyPost fills with the caller's word, so a row shows
      // "Geo-fence Breached" and not b-a-g.
      row["type"] = ev.DetailAttr("emergency", "type");
      row["uid"] = ev.UID;
      rows.emplace_back(std::move(row));
    }
  }
  boost::json::object o;
  o["json_list"] = std::move(rows);
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

}  // namespace

// The two handlers that publish are marked blocking; the listing, which just reads from the hub,
// is not.
void ftsEmergencyRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.user("POST /ManageEmergency/postEmergency",
           [d](Request& r, Response& w) { ftsEmergencyPost(*d, r, w); },
           {.name = "ftsEmergencyPost", .blocking = true});
  add.user("GET /ManageEmergency/getEmergency", [d](Request& r, Response& w) { ftsEmergencyGet(*d, r, w); },
           {.name = "ftsEmergencyGet"});
  add.user("DELETE /ManageEmergency/deleteEmergency",
           [d](Request& r, Response& w) { ftsEmergencyDelete(*d, r, w); },
           {.name = "ftsEmergencyDelete", .blocking = true});
}

}  // namespace kelb::server
