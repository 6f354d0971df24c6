// The CoT notices that tell connected clients about mission changes, and the
// delivery of mission traffic to a mission's subscribers.
#include <algorithm>
#include <unordered_set>

#include "cot/number.hpp"
#include "cot/uid.hpp"
#include "server/files/resources.hpp"
#include "server/hub/client.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

namespace {

// An empty text still adds the element, so a receiver finds the tag even when the field has no
// value.
void addText(xmltree::Node& parent, std::string name, std::string_view text) {
  parent.AddNew(std::move(name)).Text = std::string(text);
}

}  // namespace

// Builds the shell the mission notices here share: an event under a fresh UID whose detail holds
// one "mission" element. A mission without a Tool is announced as "public", and authorUid is left
// out when empty. Change notices later look that element up by name and hang their content under
// it.
cot::Event MissionAPI::missionEvent(std::string_view type, std::string_view kind, std::string_view authorUid,
                                    const Mission& m) {
  using namespace std::chrono_literals;
  cot::Event ev = cot::New(cot::NewUID(), std::string(type), "h-g-i-g-o", 20s);
  ev.Access = "Undefined";
  ev.Point.Hae = 0;
  auto& el =
      ev.Detail().AddNew("mission", "type", kind, "tool", m.Tool.empty() ? std::string_view("public") : m.Tool,
                       "name", m.Name, "guid", m.GUID);
  if (!authorUid.empty()) el.SetAttr("authorUid", authorUid);
  return ev;
}

// Either pointer may be null, and each one that is set adds its own block plus a contentUid beside
// it. With both null, as for a change that concerns the mission itself, only the common fields
// from creatorUid down are written.
xmltree::Node MissionAPI::changeXML(std::string_view changeType, std::string_view creatorUid,
                                    const Resource* file, const MissionItem* item, const Mission& m) {
  xmltree::Node c("MissionChange");
  if (file) {
    auto& r = c.AddNew("contentResource");
    addText(r, "creatorUid", file->CreatorUID);
    addText(r, "expiration", std::to_string(file->Expiration));
    addText(r, "groupVector", "0");
    addText(r, "hash", file->Hash);
    // Keywords is optional: an absent list and an empty one both write no element, while two
    // keywords write two "keywords" siblings.
    if (file->Keywords)
      for (const auto& k : *file->Keywords) addText(r, "keywords", k);
    addText(r, "mimeType", file->MIMEType);
    addText(r, "name", file->Name);
    addText(r, "size", std::to_string(file->Size));
    addText(r, "submissionTime", viewTime(file->Submitted));
    addText(r, "submitter", file->Submitter);
    addText(r, "tool", file->Tool.empty() ? std::string_view("public") : std::string_view(file->Tool));
    addText(r, "uid", file->UID);
    addText(c, "contentUid", file->UID);
  }
  if (item) {
    auto& d = c.AddNew("details", "type", item->Type);
    // These attributes are dropped when empty, unlike the file fields above, which are written
    // regardless.
    if (!item->Callsign.empty()) d.SetAttr("callsign", item->Callsign);
    if (!item->Color.empty()) d.SetAttr("color", item->Color);
    if (!item->IconsetPath.empty()) d.SetAttr("iconsetPath", item->IconsetPath);
    d.AddNew("location", "lat", cot::FormatFloat(item->Lat), "lon", cot::FormatFloat(item->Lon));
    addText(c, "contentUid", item->UID);
  }
  addText(c, "creatorUid", creatorUid);
  addText(c, "isFederatedChange", "false");
  addText(c, "missionGuid", m.GUID);
  addText(c, "missionName", m.Name);
  // This is the time the notice is built; no change record is passed in to take one from.
  addText(c, "timestamp", cot::FormatTime(cot::Now()));
  addText(c, "type", changeType);
  return c;
}

void MissionAPI::notifyMissionChangeLocal(std::string_view changeType, std::string_view creatorUid,
                                          const Resource* file, const MissionItem* item,
                                          const Mission& m) const {
  cot::Event ev = missionEvent("t-x-m-c", "CHANGE", creatorUid, m);
  // Child("mission") is dereferenced unchecked, which relies on missionEvent having added that
  // element.
  ev.Detail().Child("mission")->AddNew("MissionChanges").Add(changeXML(changeType, creatorUid, file, item, m));
  // creatorUid goes into the XML only, not into the delivery filter, so an author who subscribes
  // gets the notice too.
  sendToSubscribers(std::move(ev), "", m);
}

// Local subscribers are served first, then the rolChanged hook, if set, gets the same arguments.
// The Local variant skips the hook.
void MissionAPI::notifyMissionChange(std::string_view changeType, std::string_view creatorUid,
                                     const Resource* file, const MissionItem* item, const Mission& m) const {
  notifyMissionChangeLocal(changeType, creatorUid, file, item, m);
  if (d_.rolChanged) d_.rolChanged(changeType, creatorUid, file, item, m);
}

// Goes out through the broadcast hook under the mission's group mask, without looking at its
// subscriptions. A mission with no groups is marked for everyone.
void MissionAPI::notifyMissionAllLocal(std::string_view type, std::string_view kind,
                                       std::string_view authorUid, const Mission& m) const {
  if (!d_.broadcast) return;
  MessagePtr msg = NewMessage(missionEvent(type, kind, authorUid, m), nullptr, d_.mask(m.Groups));
  msg->Everyone = m.Groups.empty();
  msg->NoReplay = true;
  d_.broadcast(msg);
}

void MissionAPI::notifyMissionAll(std::string_view type, std::string_view kind, std::string_view authorUid,
                                  const Mission& m) const {
  notifyMissionAllLocal(type, kind, authorUid, m);
  // Only these two kinds are federated, matched exactly; any other kind stays with the broadcast.
  if (d_.federate && (kind == "CREATE" || kind == "DELETE")) d_.federate(kind, authorUid, m);
}

// Takes the event by value and moves it into one message, which all receivers then share.
void MissionAPI::sendToSubscribers(cot::Event ev, std::string_view exceptUid, const Mission& m) const {
  MessagePtr msg = NewMessage(std::move(ev), nullptr, GroupMask{});
  msg->NoReplay = true;
  deliverToSubscribers(msg, exceptUid, m);
}

bool MissionAPI::receiverMayRead(const Client& c, const MissionSub& s, const Mission& m,
                                 const GroupMask& groups) {
  // A relay answers for the contacts behind it under its federation policy.
  if (c.Relay) return true;
  // A subscription names a UID, and a UID can change hands: the device that
  // holds it now must itself be allowed to read the mission, and a named
  // subscription stays with its user.
  IdentityPtr id = c.Identity();
  // Visibility is judged by the identity the connection has now, not by the one that subscribed.
  if (!missionVisible(id.get(), m, groups)) return false;
  if (s.Username.empty()) return true;
  // A subscription made by "anna" passes for "Anna" but not for "bob", nor for an anonymous or
  // missing identity.
  return id && !id->Anon && (id->Name == s.Username || simpleFold(id->Name) == simpleFold(s.Username));
}

void MissionAPI::deliverToSubscribers(const MessagePtr& msg, std::string_view exceptUid,
                                      const Mission& m) const {
  // Runs before the byUID test, so the cluster hook gets the message even where no local lookup is
  // set.
  if (d_.clusterDeliver) d_.clusterDeliver(msg, exceptUid, m);
  if (!d_.byUID) return;
  const GroupMask groups = m.Groups.empty() ? GroupMask{} : d_.mask(m.Groups);
  // What a data feed sent to some groups stays with them: a mission does
  // not widen who may read a feed.
  const bool feedGroups = !msg->Feed.empty() && !msg->Everyone;
  // Two subscriptions can resolve to one connection, which must get the message once. A client is
  // entered only after passing every check, so one refused under a subscription naming another
  // user can still be served by a later one.
  std::unordered_set<const Client*> served;
  for (const MissionSub& s : m.Subs) {
    if (s.ClientUID == exceptUid) continue;
    ClientPtr c = d_.byUID(s.ClientUID);
    // Skips UIDs with no client at present, and the sender itself.
    if (!c || c == msg->Source) continue;
    if (served.contains(c.get()) || !receiverMayRead(*c, s, m, groups)) continue;
    if (feedGroups && !c->OutMask().Intersects(msg->Groups)) continue;
    served.insert(c.get());
    if (d_.sendTo) {
      d_.sendTo(c, msg);
    } else {
      c->Send(msg);
    }
  }
}

// False means no lookup, no such client, or a Send that returned false. It is given no mission, so
// permission is the caller's to settle.
bool MissionAPI::sendToUID(std::string_view uid, cot::Event ev) const {
  ClientPtr c = d_.byUID ? d_.byUID(uid) : nullptr;
  if (!c) return false;
  return c->Send(NewMessage(std::move(ev), nullptr, GroupMask{}));
}

}  // namespace kelb::server
