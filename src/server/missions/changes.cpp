// Three read-only views of one mission: its change log (also reduced to
// the last change of each content uid), its map items as CoT events and as
// a KML document. Each document is built in one buffer.
#include <unordered_map>

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>

#include "cot/number.hpp"
#include "server/frame/kml.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kXMLDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

}  // namespace

// The result points into m.Changes, so the mission must outlive it and stay unchanged. Both bounds
// are inclusive, and a zero time leaves that side open.
std::vector<const MissionChange*> selectChanges(const Mission& m, cot::Time start, cot::Time end,
                                                bool squashed) {
  std::vector<const MissionChange*> out;
  out.reserve(m.Changes.size());
  // Maps a content uid to its index in out; the keys are views of strings owned by the mission.
  std::unordered_map<std::string_view, size_t> place;
  for (const MissionChange& c : m.Changes) {
    if (!start.IsZero() && c.Time < start) continue;
    if (!end.IsZero() && c.Time > end) continue;
    if (squashed && !c.ContentUID.empty()) {
      // A later change takes the slot of the first one with its uid: A1, B1, A2 becomes A2, B1.
      // Changes without a content uid are all kept.
      auto [it, first] = place.try_emplace(c.ContentUID, out.size());
      if (!first) {
        out[it->second] = &c;
        continue;
      }
    }
    out.push_back(&c);
  }
  return out;
}

// A caller who already holds a role in the mission needs no password. On false the 401 is already
// written, so the handler must only return.
bool MissionAPI::passwordGate(Response& w, const Request& r, const Mission& m) const {
  if (m.PasswordHash.empty() || !callerRole(r, m).empty()) return true;
  auto pw = r.query("password");
  if (pw && !pw->empty() && passwordMatches(r, m, *pw)) return true;
  apiError(w, 401, "this mission is password protected");
  return false;
}

// Gives a plain yes or no and writes no answer. A password in the query is not considered here.
bool MissionAPI::readableWithoutPassword(const Request& r, const Mission& m) const {
  if (!missionVisible(r.identity.get(), m)) return false;
  return m.PasswordHash.empty() || !callerRole(r, m).empty();
}

void MissionAPI::missionChanges(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !passwordGate(w, r, *m)) return;
  auto [start, end] = timeWindow(r);
  bjson::array list;
  // These are pointers into *m; the local m keeps the mission alive until the list is built.
  const auto selected = selectChanges(*m, start, end, boolParam(r, "squashed"));
  list.reserve(selected.size());
  for (const MissionChange* c : selected) list.push_back(changeJSON(*m, *c));
  reply(w, 200, std::move(list), "MissionChange");
}

std::string MissionAPI::missionCoTText(const Mission& m, const Identity* id) const {
  std::string out;
  // A guess to save regrowth, not a limit: ten items reserve 5,184 bytes.
  out.reserve(64 + m.Items.size() * 512);
  out += kXMLDecl;
  out += "<events>";
  for (const MissionItem& item : m.Items) {
    // The event cached with the mission wins. Otherwise the event this identity may see is used,
    // and an item with neither is left out.
    if (auto xml = d_.store->CoT(m.Name, item.UID)) {
      out += *xml;
      continue;
    }
    if (MessagePtr msg = visibleEvent(item.UID, id)) out += msg->XML();
  }
  out += "</events>";
  return out;
}

void MissionAPI::missionCoT(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !passwordGate(w, r, *m)) return;
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/xml");
  w.body() = missionCoTText(*m, r.identity.get());
}

std::string MissionAPI::missionKMLText(const Mission& m) const {
  std::string out;
  out.reserve(256 + m.Items.size() * 160);
  out += kXMLDecl;
  out += kKMLOpen;
  out += "<Document>";
  kmlElement(out, "name", m.Name);
  // Moves waiting for this mission, by item uid, are laid over the stored items so that the
  // document shows the newer positions.
  const auto moved = pendingMoves(m.Name);
  // Declared outside the if because item may point to it until the placemark is written.
  MissionItem current;
  for (const MissionItem& stored : m.Items) {
    const MissionItem* item = &stored;
    if (auto it = moved.find(stored.UID); it != moved.end()) {
      current = movedItem(stored, it->second);
      item = &current;
    }
    out += "<Placemark>";
    kmlElement(out, "name", item->Callsign.empty() ? item->UID : item->Callsign);
    kmlElement(out, "description", item->Type);
    out += "<Point><coordinates>";
    // KML puts longitude first: latitude 52.5 and longitude 13.4 give "13.4,52.5,0".
    cot::AppendFloat(out, item->Lon);
    out += ',';
    cot::AppendFloat(out, item->Lat);
    out += ",0</coordinates></Point></Placemark>";
  }
  out += "</Document></kml>";
  return out;
}

void MissionAPI::missionKML(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !passwordGate(w, r, *m)) return;
  // The mission name lands inside a quoted header value, hence safeFileName.
  kmlReply(w, missionKMLText(*m), "attachment; filename=\"" + safeFileName(m->Name) + ".kml\"");
}

}  // namespace kelb::server
