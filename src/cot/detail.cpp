// Reading the well-known detail elements, and the events the server builds.
#include <cctype>

#include "base/utf8.hpp"
#include "cot/chat_line.hpp"
#include "cot/event.hpp"
#include "xmltree/plain.hpp"

namespace kelb::cot {

namespace {

using namespace std::chrono_literals;

// Compares byte by byte with tolower, which is enough for fixed ASCII words such as "true". The
// length test comes first and keeps b[i] in range; the casts are needed because tolower is
// undefined for a negative char.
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

namespace {

// The first child of a name directly under the detail, in whichever form the
// event holds it.
struct Child {
  // Set when the event holds its detail as a tree. When it is null and found is true, plain
  // describes the element instead.
  const xmltree::Node* node = nullptr;
  xmltree::PlainElement plain;
  bool found = false;

  // An absent element and an absent attribute both give an empty view; HasAttr tells them from an
  // attribute that is present but empty. The view refers to the event's detail and not to this
  // Child, which is what lets DetailAttr return it from a temporary. It must not be used after the
  // detail changes.
  std::string_view Attr(std::string_view name) const {
    if (!found) return {};
    return node != nullptr ? std::string_view(node->Attr(name)) : plain.Attr(name);
  }
  bool HasAttr(std::string_view name) const {
    if (!found) return false;
    return node != nullptr ? node->HasAttr(name) : plain.HasAttr(name);
  }
  std::string_view Text() const {
    if (!found) return {};
    return node != nullptr ? std::string_view(node->Text) : plain.Text();
  }
};

Child child(const Event& ev, std::string_view name) {
  Child c;
  // While the bytes are at hand the search runs on them through the index, so looking up one
  // element does not make the event build its tree.
  if (const std::string* p = ev.PlainDetail()) {
    c.found = ev.PlainDetailIndex().Find(*p, name, c.plain);
  } else {
    c.node = ev.Detail().Child(name);
    c.found = c.node != nullptr;
  }
  return c;
}

// Calls f(element) for each element of that name directly under the
// detail, or under each of them when sub is given, as a Child.
template <typename F>
void each(const Event& ev, std::string_view name, std::string_view sub, F&& f) {
  // Both walks reuse one Child for all elements, so f must not keep a reference to it, and it must
  // not change the detail, which the walk is still pointing into.
  if (const std::string* p = ev.PlainDetail()) {
    Child c;
    c.found = true;
    // Most details have none (a marti, a link): told by the index alone.
    if (!ev.PlainDetailIndex().Find(*p, name, c.plain)) return;
    ev.PlainDetailIndex().Each(*p, [&](const xmltree::PlainElement& top) {
      if (top.Name != name) return;
      if (sub.empty()) {
        c.plain = top;
        f(c);
        return;
      }
      // A copy of the view, which NextPlain moves along from one child to the next. Every element
      // called name is searched, so the dest elements of two marti elements are all reported.
      std::string_view inner = top.Content;
      while (xmltree::NextPlain(inner, c.plain)) {
        if (c.plain.Name == sub) f(c);
      }
    });
    return;
  }
  Child c;
  c.found = true;
  for (const auto& m : ev.Detail().Children) {
    if (m.Name != name) continue;
    if (sub.empty()) {
      c.node = &m;
      f(c);
      continue;
    }
    for (const auto& d : m.Children) {
      if (d.Name != sub) continue;
      c.node = &d;
      f(c);
    }
  }
}

}  // namespace

bool Event::HasDetail(std::string_view name) const {
  return child(*this, name).found;
}

std::string_view Event::DetailAttr(std::string_view name, std::string_view attr) const {
  return child(*this, name).Attr(attr);
}

std::string_view Event::Callsign() const {
  return DetailAttr("contact", "callsign");
}

std::string_view Event::Endpoint() const {
  return DetailAttr("contact", "endpoint");
}

TeamInfo Event::Team() const {
  const Child g = child(*this, "__group");
  return TeamInfo{g.Attr("name"), g.Attr("role")};
}

TakvInfo Event::Takv() const {
  const Child t = child(*this, "takv");
  return TakvInfo{t.Attr("device"), t.Attr("platform"), t.Attr("os"), t.Attr("version")};
}

std::string_view Event::Remarks() const {
  return child(*this, "remarks").Text();
}

// A dest with none of the four attributes names nobody and is left out. The strings are copied, so
// the result stays good after the event changes.
std::vector<Dest> Event::Dests() const {
  std::vector<Dest> out;
  each(*this, "marti", "dest", [&](const Child& d) {
    Dest x{std::string(d.Attr("uid")), std::string(d.Attr("callsign")), std::string(d.Attr("mission")),
           std::string(d.Attr("group"))};
    if (x.UID.empty() && x.Callsign.empty() && x.Mission.empty() && x.Group.empty()) return;
    out.push_back(std::move(x));
  });
  return out;
}

std::vector<Link> Event::Links() const {
  std::vector<Link> out;
  each(*this, "link", {}, [&](const Child& l) {
    out.push_back(Link{std::string(l.Attr("uid")), std::string(l.Attr("type")),
                       std::string(l.Attr("relation")), std::string(l.Attr("parent_callsign"))});
  });
  return out;
}

std::string_view Event::FlowTag(std::string_view name) const {
  return DetailAttr("_flow-tags_", name);
}

bool Event::IsSA() const {
  if (!Is("a-")) return false;
  // The endpoint has to be present but may be empty: a contact with endpoint="" counts, which a
  // test of Endpoint() for emptiness would miss. Failing that, a takv element is enough.
  return child(*this, "contact").HasAttr("endpoint") || HasDetail("takv");
}

bool Event::IsEmergency() const {
  return Is("b-a-") && HasDetail("emergency");
}

// Either sign is enough: the attribute, in upper or lower case, or the event type by itself, even
// with no emergency element.
bool Event::EmergencyCancel() const {
  return equalsFold(DetailAttr("emergency", "cancel"), "true") || Type == "b-a-o-can";
}

// Replaces whatever marti elements there were with a single one. An empty list leaves none at all,
// so Dests() then returns nothing.
void Event::SetDests(std::span<const Dest> dests) {
  xmltree::Node& detail = Detail();
  detail.RemoveAll("marti");
  if (dests.empty()) return;
  auto& marti = detail.AddNew("marti");
  // Room for all of them up front, so that adding one does not move those already there.
  marti.Children.reserve(dests.size());
  for (const auto& d : dests) {
    auto& e = marti.AddNew("dest");
    // Empty fields are not written. Dests() reads a missing attribute as empty, so the list reads
    // back the same.
    if (!d.UID.empty()) e.Attrs.push_back({"uid", d.UID});
    if (!d.Callsign.empty()) e.Attrs.push_back({"callsign", d.Callsign});
    if (!d.Mission.empty()) e.Attrs.push_back({"mission", d.Mission});
    if (!d.Group.empty()) e.Attrs.push_back({"group", d.Group});
  }
}

void Event::AddFlowTag(std::string_view name, cot::Time t) {
  const std::string* plain = PlainDetail();
  // The bytes can be edited directly only if the name is fit to stand in them as it is; any other
  // name takes the tree path below.
  if (plain != nullptr && xmltree::PlainName(name)) {
    // Done on the bytes, as the tree would do it: the value replaced in
    // place, or the attribute added at the end of the first _flow-tags_, or
    // that element added at the end.
    const std::string stamp = FormatTime(t);
    const std::string_view p = *plain;
    std::string out;
    // The 20 covers the fixed text of the longest addition: 13 bytes for the opening with its
    // space, 2 for the equals sign and quote and 3 for the ending make 18.
    out.reserve(p.size() + name.size() + stamp.size() + 20);
    xmltree::PlainElement tags;
    if (!PlainDetailIndex().Find(p, "_flow-tags_", tags)) {
      out.append(p).append("<_flow-tags_ ").append(name).append("=\"").append(stamp).append("\"/>");
    } else {
      // NextPlainAttr uses up its argument, so it works on a copy; tags.Attrs is needed whole for
      // the insertion point below.
      std::string_view attrs = tags.Attrs, n, v;
      bool found = false;
      while (xmltree::NextPlainAttr(attrs, n, v)) {
        if (n == name) {
          found = true;
          break;
        }
      }
      if (found) {
        // After the break v is the matching value and lies inside p, so the pointer difference is
        // its offset. In <_flow-tags_ a="X"/> at the start of p, X is at offset 16: bytes 0 to 15
        // are kept, the stamp follows, and the rest resumes at 17.
        const size_t at = static_cast<size_t>(v.data() - p.data());
        out.append(p.substr(0, at)).append(stamp).append(p.substr(at + v.size()));
      } else {
        // The end of the attribute text, again as an offset into p. Inserting here keeps the
        // element's own ending, whichever form it has.
        const size_t at = static_cast<size_t>(tags.Attrs.data() + tags.Attrs.size() - p.data());
        out.append(p.substr(0, at)).append(" ").append(name).append("=\"").append(stamp).append("\"");
        out.append(p.substr(at));
      }
    }
    // p, tags and v point into the old bytes, so out has to be complete before they are replaced.
    SetPlainDetail(std::move(out));
    return;
  }
  xmltree::Node& detail = Detail();
  auto* tags = detail.Child("_flow-tags_");
  if (tags == nullptr) tags = &detail.AddNew("_flow-tags_");
  tags->SetAttr(name, FormatTime(t));
}

Event Ping(std::string uid) {
  return New(std::move(uid), "t-x-c-t", "h-g-i-g-o", 20s);
}

// Builds a deletion event with a UID of its own; the object to delete is named by the link. The
// link's type is left out when none is given.
Event DeleteFor(std::string_view uid, std::string_view type) {
  Event ev = New(NewUID(), "t-x-d-d", "h-g-i-g-o", 20s);
  auto& link = ev.Detail().AddNew("link", "uid", uid, "relation", "p-p");
  if (!type.empty()) link.Attrs.push_back({"type", std::string(type)});
  return ev;
}

Event Chat(std::string_view senderUID, std::string_view senderCallsign, std::string_view roomName,
           std::string_view roomID, std::string_view text, std::span<const Dest> dests) {
  // The same ID goes into the event UID and the messageId attribute, so it has to be made once and
  // kept. Sender S1 and room R1 give the UID GeoChat.S1.R1. followed by this ID.
  const std::string messageID = NewUID();
  std::string uid = "GeoChat.";
  uid.append(senderUID).append(".").append(roomID).append(".").append(messageID);
  Event ev = New(std::move(uid), "b-t-f", "h-g-i-g-o", 24h);
  auto& d = ev.Detail();
  // At most five children are added here: __chat, link, remarks, __serverdestination and, when
  // there are dests, marti.
  d.Children.reserve(5);
  d.AddNew("__chat", "parent", "RootContactGroup", "groupOwner", "false", "messageId", messageID, "chatroom",
           roomName, "id", roomID, "senderCallsign", senderCallsign)
      .AddNew("chatgrp", "uid0", senderUID, "uid1", roomID, "id", roomID);
  d.AddNew("link", "uid", senderUID, "type", "a-f-G-U-C", "relation", "p-p");
  // Takes the time from the event and not from the clock, so both carry the same moment.
  auto& remarks = d.AddNew("remarks", "source", std::string("BAO.F.ATAK.").append(senderUID), "to", roomID,
                           "time", FormatTime(ev.Time));
  remarks.Text.assign(text);
  d.AddNew("__serverdestination", "destinations", std::string("0.0.0.0:4242:tcp:").append(senderUID));
  if (!dests.empty()) ev.SetDests(dests);
  return ev;
}

bool BroadcastChat(const Event& ev) {
  const Child chat = child(ev, "__chat");
  if (chat.found) {
    // The id decides when it has a value, and chatroom is looked at just when it is empty. A match
    // on the common room makes the chat a broadcast even if a marti names recipients.
    std::string_view room = chat.Attr("id");
    if (room.empty()) room = chat.Attr("chatroom");
    if (equalsFold(room, "All Chat Rooms")) return true;
  }
  bool addressed = false;
  // The same test as in Dests(), made without copying strings. With or without a __chat element,
  // one dest that names someone is enough to make the event addressed.
  each(ev, "marti", "dest", [&](const Child& d) {
    if (!d.Attr("uid").empty() || !d.Attr("callsign").empty() || !d.Attr("mission").empty() ||
        !d.Attr("group").empty())
      addressed = true;
  });
  return !addressed;
}

std::string ChatLine(const Event& ev) {
  const std::string_view text = utf8::TrimSpace(ev.Remarks());
  if (text.empty()) return {};
  std::string_view sender = ev.DetailAttr("__chat", "senderCallsign");
  if (sender.empty()) sender = ev.Callsign();
  if (sender.empty()) sender = "TAK";
  std::string line;
  // Sized for one allocation: sender "Ann" and text "hi" need 3 + 2 + 2 = 7 bytes.
  line.reserve(sender.size() + 2 + text.size());
  line.append(sender).append(": ").append(text);
  return line;
}

}  // namespace kelb::cot
