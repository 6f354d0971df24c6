// Reading the well-known detail elements, and the events the server builds.
#include <cctype>

#include "cot/event.hpp"

namespace kelb::cot {

namespace {

using namespace std::chrono_literals;
using xmltree::AttrOf;

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::string& Event::Callsign() const {
  return AttrOf(Detail.Child("contact"), "callsign");
}

const std::string& Event::Endpoint() const {
  return AttrOf(Detail.Child("contact"), "endpoint");
}

TeamInfo Event::Team() const {
  const auto* g = Detail.Child("__group");
  return TeamInfo{AttrOf(g, "name"), AttrOf(g, "role")};
}

TakvInfo Event::Takv() const {
  const auto* t = Detail.Child("takv");
  return TakvInfo{AttrOf(t, "device"), AttrOf(t, "platform"), AttrOf(t, "os"), AttrOf(t, "version")};
}

const std::string& Event::Remarks() const {
  static const std::string kNone;
  const auto* r = Detail.Child("remarks");
  return r ? r->Text : kNone;
}

std::vector<Dest> Event::Dests() const {
  std::vector<Dest> out;
  for (const auto& m : Detail.Children) {
    if (m.Name != "marti") continue;
    for (const auto& d : m.Children) {
      if (d.Name != "dest") continue;
      Dest x{d.Attr("uid"), d.Attr("callsign"), d.Attr("mission"), d.Attr("group")};
      if (x.UID.empty() && x.Callsign.empty() && x.Mission.empty() && x.Group.empty()) continue;
      out.push_back(std::move(x));
    }
  }
  return out;
}

std::vector<Link> Event::Links() const {
  std::vector<Link> out;
  for (const auto& l : Detail.Children) {
    if (l.Name != "link") continue;
    out.push_back(Link{l.Attr("uid"), l.Attr("type"), l.Attr("relation"), l.Attr("parent_callsign")});
  }
  return out;
}

const std::string& Event::FlowTag(std::string_view name) const {
  return AttrOf(Detail.Child("_flow-tags_"), name);
}

bool Event::IsSA() const {
  if (!Is("a-")) return false;
  const auto* c = Detail.Child("contact");
  return (c != nullptr && c->HasAttr("endpoint")) || Detail.Child("takv") != nullptr;
}

bool Event::IsEmergency() const {
  return Is("b-a-") && Detail.Child("emergency") != nullptr;
}

bool Event::EmergencyCancel() const {
  const auto* e = Detail.Child("emergency");
  return (e != nullptr && equalsFold(e->Attr("cancel"), "true")) || Type == "b-a-o-can";
}

void Event::SetDests(std::span<const Dest> dests) {
  Detail.RemoveAll("marti");
  if (dests.empty()) return;
  auto& marti = Detail.AddNew("marti");
  marti.Children.reserve(dests.size());
  for (const auto& d : dests) {
    auto& e = marti.AddNew("dest");
    if (!d.UID.empty()) e.Attrs.push_back({"uid", d.UID});
    if (!d.Callsign.empty()) e.Attrs.push_back({"callsign", d.Callsign});
    if (!d.Mission.empty()) e.Attrs.push_back({"mission", d.Mission});
    if (!d.Group.empty()) e.Attrs.push_back({"group", d.Group});
  }
}

void Event::AddFlowTag(std::string_view name, cot::Time t) {
  auto* tags = Detail.Child("_flow-tags_");
  if (tags == nullptr) tags = &Detail.AddNew("_flow-tags_");
  tags->SetAttr(name, FormatTime(t));
}

Event Ping(std::string uid) {
  return New(std::move(uid), "t-x-c-t", "h-g-i-g-o", 20s);
}

Event DeleteFor(std::string_view uid, std::string_view type) {
  Event ev = New(NewUID(), "t-x-d-d", "h-g-i-g-o", 20s);
  auto& link = ev.Detail.AddNew("link", "uid", uid, "relation", "p-p");
  if (!type.empty()) link.Attrs.push_back({"type", std::string(type)});
  return ev;
}

Event Chat(std::string_view senderUID, std::string_view senderCallsign, std::string_view roomName,
           std::string_view roomID, std::string_view text, std::span<const Dest> dests) {
  const std::string messageID = NewUID();
  std::string uid = "GeoChat.";
  uid.append(senderUID).append(".").append(roomID).append(".").append(messageID);
  Event ev = New(std::move(uid), "b-t-f", "h-g-i-g-o", 24h);
  auto& d = ev.Detail;
  d.Children.reserve(5);
  d.AddNew("__chat", "parent", "RootContactGroup", "groupOwner", "false", "messageId", messageID, "chatroom",
           roomName, "id", roomID, "senderCallsign", senderCallsign)
      .AddNew("chatgrp", "uid0", senderUID, "uid1", roomID, "id", roomID);
  d.AddNew("link", "uid", senderUID, "type", "a-f-G-U-C", "relation", "p-p");
  auto& remarks = d.AddNew("remarks", "source", std::string("BAO.F.ATAK.").append(senderUID), "to", roomID,
                           "time", FormatTime(ev.Time));
  remarks.Text.assign(text);
  d.AddNew("__serverdestination", "destinations", std::string("0.0.0.0:4242:tcp:").append(senderUID));
  if (!dests.empty()) ev.SetDests(dests);
  return ev;
}

}  // namespace kelb::cot
