// The Cursor-on-Target event: the one in-memory form of every event the server
// receives, routes, stores and sends.
//
// An Event is a plain value. Copying it (or Clone) gives an independent event
// with its own Extra list and detail tree; moving it is cheap. It is not
// synchronized: an event that other threads may read is changed only on a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/number.hpp"
#include "cot/time.hpp"
#include "cot/uid.hpp"
#include "xmltree/node.hpp"
#include "xmltree/plain.hpp"

namespace kelb::cot {

inline constexpr ErrorId ErrNotEvent{"cot: root element is not <event>"};
inline constexpr ErrorId ErrNoUID{"cot: event has no uid"};
inline constexpr ErrorId ErrNoType{"cot: event has no type"};

struct Point {
  double Lat = 0;
  double Lon = 0;
  double Hae = kUnknown;  // metres above the ellipsoid
  double Ce = kUnknown;   // circular error, metres
  double Le = kUnknown;   // linear error, metres

  bool operator==(const Point&) const = default;
};

// One explicit addressee: a dest element under marti in the detail.
struct Dest {
  std::string UID;
  std::string Callsign;
  std::string Mission;
  std::string Group;

  bool operator==(const Dest&) const = default;
};

// One link element of the detail.
struct Link {
  std::string UID;
  std::string Type;
  std::string Relation;
  std::string Callsign;  // the parent_callsign attribute

  bool operator==(const Link&) const = default;
};

// Views into the event's detail: valid while the event lives unchanged.
struct TeamInfo {
  std::string_view Name;
  std::string_view Role;
};
struct TakvInfo {
  std::string_view Device;
  std::string_view Platform;
  std::string_view OS;
  std::string_view Version;
};

// How an event holds its detail: the plain bytes alone (kPlain), the plain
// bytes and the tree built from them (kBoth), or the tree alone (kTree);
// kBuilding while one thread builds the tree from the bytes. A copy takes
// the bytes where there are any, else the tree.
class DetailStore {
 public:
  DetailStore() = default;
  DetailStore(const DetailStore& o);
  DetailStore(DetailStore&& o) noexcept;
  DetailStore& operator=(const DetailStore& o);
  DetailStore& operator=(DetailStore&& o) noexcept;
  ~DetailStore() = default;

  const xmltree::Node& Tree() const;
  xmltree::Node& MutableTree();
  const std::string* Plain() const { return state_.load(std::memory_order_acquire) != kTree ? &plain_ : nullptr; }
  // Where the plain bytes' elements lie; meaningful while Plain() is set.
  const xmltree::PlainIndex& Index() const { return index_; }
  // The index, when given, must be the one built for content.
  void SetPlain(std::string content, const xmltree::PlainIndex* index = nullptr);
  void AppendPlain(std::string_view content, bool spaced);

 private:
  enum : std::uint8_t { kPlain = 0, kBuilding = 1, kBoth = 2, kTree = 3 };

  std::string plain_;
  xmltree::PlainIndex index_;
  mutable xmltree::Node tree_{"detail"};
  mutable std::atomic<std::uint8_t> state_{kPlain};
};

class Event {
 public:
  std::string Version;  // "2.0" when unset
  std::string UID;
  std::string Type;
  std::string How;
  cot::Time Time;
  cot::Time Start;
  cot::Time Stale;
  std::string Access;
  std::string QoS;
  std::string Opex;
  std::string Caveat;
  std::string Releasable;  // written as releasableTo
  // Every other attribute of the event element, in document order.
  std::vector<xmltree::Attr> Extra;
  cot::Point Point;  // Hae, Ce and Le default to kUnknown

  // Everything empty or zero except the point's unknown height and errors;
  // Normalize or New fill in the rest.
  Event() = default;

  // The detail element. It is always there; written under the name "detail"
  // whatever its Name says. An event read from XML or from the TAK protocol
  // keeps a plain detail (xmltree/plain.hpp) as its bytes, which the writers
  // copy and the lookups below read directly; the tree is built on the first
  // call of Detail. The const form may be called from any number of threads
  // at once; the other one is for changing the detail, and from then on the
  // tree is all the event holds.
  const xmltree::Node& Detail() const { return detail_.Tree(); }
  xmltree::Node& Detail() { return detail_.MutableTree(); }
  // The detail's content in plain form, or null when the event holds its
  // detail as a tree only. Valid while the event lives unchanged.
  const std::string* PlainDetail() const { return detail_.Plain(); }
  // Where the elements of the plain detail lie, for lookups that do not walk
  // it; meaningful while PlainDetail() is not null.
  const xmltree::PlainIndex& PlainDetailIndex() const { return detail_.Index(); }
  // Replaces the detail by an element holding this plain content (checked by
  // the caller), with the index of its elements when the caller has it.
  void SetPlainDetail(std::string content, const xmltree::PlainIndex* index = nullptr) {
    detail_.SetPlain(std::move(content), index);
  }
  // Adds plain content (see xmltree::AppendPlainContent) after the detail's
  // children.
  void AppendPlainDetail(std::string_view content, bool spaced = false) { detail_.AppendPlain(content, spaced); }

  // Fills unset fields: version "2.0"; time from start, else now; start from
  // time; stale two minutes after start.
  void Normalize();

  // Appends the CoT XML; only the buffer grows.
  std::string& AppendXML(std::string& buf) const;
  std::string XML() const;
  std::string String() const { return XML(); }
  Event Clone() const { return *this; }

  // Type tests, exact byte comparisons.
  bool Is(std::string_view prefix) const { return std::string_view(Type).starts_with(prefix); }
  bool IsPing() const { return Type == "t-x-c-t"; }
  bool IsControl() const { return Is("t-x-"); }
  bool IsChat() const { return Is("b-t-f"); }
  bool IsDelete() const { return Type == "t-x-d-d"; }
  // Stale is set and now is after it.
  bool IsStale(cot::Time now) const { return !Stale.IsZero() && now > Stale; }

  // Detail lookups. None of them fails: a missing element or attribute reads
  // as null or empty. Each looks at the first child of a name directly under
  // the detail and at the first attribute of a name.
  template <typename... Names>
  xmltree::Node* D(const Names&... names) {
    return Detail().Find(names...);
  }
  template <typename... Names>
  const xmltree::Node* D(const Names&... names) const {
    return Detail().Find(names...);
  }
  // Whether the detail has a child of that name, and an attribute of its first
  // such child; neither builds the tree.
  bool HasDetail(std::string_view child) const;
  std::string_view DetailAttr(std::string_view child, std::string_view attr) const;
  std::string_view Callsign() const;  // contact callsign
  std::string_view Endpoint() const;  // contact endpoint
  TeamInfo Team() const;              // __group name and role
  TakvInfo Takv() const;              // takv device, platform, os, version
  std::string_view Remarks() const;   // text of remarks
  // Every dest of every marti, in document order; a dest with none of the four
  // attributes is skipped.
  std::vector<Dest> Dests() const;
  std::vector<Link> Links() const;
  // The relay mark of the server named name in _flow-tags_.
  std::string_view FlowTag(std::string_view name) const;
  // A client's own position report: type "a-..." with a contact endpoint
  // attribute (of any value) or a takv element.
  bool IsSA() const;
  // Type "b-a-..." with an emergency element.
  bool IsEmergency() const;
  // emergency cancel="true" (any case), or type "b-a-o-can".
  bool EmergencyCancel() const;

  // Replaces every marti element by one holding these addressees (none for an
  // empty list), appended at the end of the detail.
  void SetDests(std::span<const Dest> dests);
  // Sets this server's relay mark, keeping the others.
  void AddFlowTag(std::string_view name, cot::Time t);

 private:
  DetailStore detail_;
};

// A new event: version "2.0", time and start now, stale now plus staleAfter,
// point unknown, empty detail.
Event New(std::string uid, std::string type, std::string how, std::chrono::nanoseconds staleAfter);

// CoT XML bytes to an event: the XML errors, or those of FromNode.
Result<Event> Parse(std::string_view xml);
// An event element to an event. Its first detail element becomes the detail
// as it is (pass an rvalue to move it rather than copy); later detail elements
// add their children to it. Bad times and numbers fall back to their defaults.
Result<Event> FromNode(xmltree::Node node);

// The keep-alive ping: type "t-x-c-t", stale 20 seconds.
Event Ping(std::string uid);
// A delete notice for the item uid (type "t-x-d-d", stale 20 seconds) with a
// link to it, of the given type when not empty.
Event DeleteFor(std::string_view uid, std::string_view type = {});
// A GeoChat message. For everybody pass "All Chat Rooms" as room name and id;
// for one contact its callsign as room name and its UID as room id.
Event Chat(std::string_view senderUID, std::string_view senderCallsign, std::string_view roomName,
           std::string_view roomID, std::string_view text, std::span<const Dest> dests = {});

// Whether a GeoChat event is meant for everyone, as the bridges to other
// chat systems (a mesh, a bot's group chat) decide what to pass on. With a
// __chat element (the first one): its room, the id or, when the id is empty,
// the chatroom, is "All Chat Rooms" in any letter case. Otherwise, and when
// the room is another one, the event has no destinations (Dests). Reads the
// plain detail without building its tree and allocates nothing, so it may
// run on the hub's publishing path.
bool BroadcastChat(const Event& ev);

}  // namespace kelb::cot
