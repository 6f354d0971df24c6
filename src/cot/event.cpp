/*
 * Converts events between XML text and Event, and keeps the detail as raw bytes, as a tree or as
 * both. Parse feeds the document to EventSink, which fills the event as attributes and children
 * arrive; FromNode does the same from a finished tree, and both apply the same checks and
 * defaults. DetailStore holds a plain detail as bytes and builds the tree on demand, with state_
 * saying which forms are current. AppendXML sizes its output before writing it, and leaves texts
 * that need repair to a slower routine with the same layout.
 */
#include "cot/event.hpp"

#include <cstring>
#include <iterator>
#include <thread>

#include "xmltree/parse.hpp"
#include "xmltree/plain.hpp"

namespace kelb::cot {

namespace {

using namespace std::chrono_literals;

// The attributes that the writer puts in fixed places; an Extra attribute of
// one of these names would be read back as that field, so it is not written.
constexpr std::string_view kKnownAttrs[] = {"version", "uid",          "type",         "how", "time",
                                            "start",   "stale",        "access",       "qos", "opex",
                                            "caveat",  "releasableTo", "releaseableTo"};

// A time as read from an event attribute. A time that would be written as the
// unset time (the first millisecond of year 1) counts as unset, so that what
// the writer produces reads back the same.
cot::Time eventTime(std::string_view text) {
  // Text that does not parse also gives the unset time, which Normalize later replaces with a
  // default, so a bad time does not reject the event.
  auto t = ParseTime(text);
  if (!t || t->TruncateToMillis().IsZero()) return {};
  return *t;
}

// The lead brings everything up to and including the opening quote, as in ' uid="'; the closing
// quote is added here.
void appendAttr(std::string& buf, std::string_view lead, std::string_view value) {
  buf.append(lead);
  xmltree::EscapeAttr(buf, value);
  buf.push_back('"');
}

void appendTimeAttr(std::string& buf, std::string_view lead, cot::Time t) {
  buf.append(lead);
  AppendTime(buf, t);
  buf.push_back('"');
}

void appendFloatAttr(std::string& buf, std::string_view lead, double v) {
  buf.append(lead);
  AppendFloat(buf, v);
  buf.push_back('"');
}

// The detail element: its plain bytes as they are, or the tree written out.
void appendDetail(const Event& ev, std::string& buf) {
  // Bytes are preferred when the event has them, since writing them needs neither a tree nor
  // escaping.
  if (const std::string* plain = ev.PlainDetail()) {
    if (plain->empty()) {
      buf.append("<detail/>");
    } else {
      buf.append("<detail>").append(*plain).append("</detail>");
    }
    return;
  }
  const xmltree::Node& d = ev.Detail();
  if (d.Children.empty() && d.Text.empty() && d.Attrs.empty()) {
    buf.append("<detail/>");
  } else {
    d.AppendXMLAs(buf, "detail");
  }
}

// The general path, for texts that need repair.
void appendSlow(const Event& ev, std::string& buf) {
  // The order of attributes and the rule for leaving out empty ones must match AppendXML, or the
  // same event would be laid out differently depending on its texts.
  appendAttr(buf, "<event version=\"",
             ev.Version.empty() ? std::string_view("2.0") : std::string_view(ev.Version));
  appendAttr(buf, " uid=\"", ev.UID);
  appendAttr(buf, " type=\"", ev.Type);
  appendAttr(buf, " how=\"", ev.How);
  appendTimeAttr(buf, " time=\"", ev.Time);
  appendTimeAttr(buf, " start=\"", ev.Start);
  appendTimeAttr(buf, " stale=\"", ev.Stale);
  if (!ev.Access.empty()) appendAttr(buf, " access=\"", ev.Access);
  if (!ev.QoS.empty()) appendAttr(buf, " qos=\"", ev.QoS);
  if (!ev.Opex.empty()) appendAttr(buf, " opex=\"", ev.Opex);
  if (!ev.Caveat.empty()) appendAttr(buf, " caveat=\"", ev.Caveat);
  if (!ev.Releasable.empty()) appendAttr(buf, " releasableTo=\"", ev.Releasable);
  xmltree::AppendAttrs(buf, ev.Extra, kKnownAttrs);
  // The lead's first character closes the event start tag, so nothing that belongs to that tag can
  // be added after this line.
  appendFloatAttr(buf, "><point lat=\"", ev.Point.Lat);
  appendFloatAttr(buf, " lon=\"", ev.Point.Lon);
  appendFloatAttr(buf, " hae=\"", ev.Point.Hae);
  appendFloatAttr(buf, " ce=\"", ev.Point.Ce);
  appendFloatAttr(buf, " le=\"", ev.Point.Le);
  buf.append("/>");
  appendDetail(ev, buf);
  buf.append("</event>");
}

}  // namespace

DetailStore::DetailStore(const DetailStore& o) {
  *this = o;
}

DetailStore::DetailStore(DetailStore&& o) noexcept {
  *this = std::move(o);
}

// Copies whichever form o holds. The source may be shared with readers: Tree() writes tree_ and
// state_ but not the bytes or the index, so copying those does not depend on whether a tree is
// being built.
DetailStore& DetailStore::operator=(const DetailStore& o) {
  if (this == &o) return *this;
  if (const std::string* p = o.Plain()) {
    // The bytes are cheaper to copy than the tree, which is built again
    // when it is asked for.
    plain_ = *p;
    index_ = o.index_;
    // In state kPlain tree_ has to be an empty detail node. BuildPlain adds to the node it is
    // given, so leftover children would show up beside those from the new bytes.
    tree_ = xmltree::Node("detail");
    state_.store(kPlain, std::memory_order_relaxed);
  } else {
    plain_.clear();
    index_.Clear();
    tree_ = o.tree_;
    state_.store(kTree, std::memory_order_relaxed);
  }
  return *this;
}

// Takes over both forms and leaves o as an empty plain detail that can be filled again.
DetailStore& DetailStore::operator=(DetailStore&& o) noexcept {
  if (this == &o) return *this;
  const std::uint8_t st = o.state_.load(std::memory_order_acquire);
  plain_ = std::move(o.plain_);
  index_ = o.index_;
  tree_ = std::move(o.tree_);
  // A tree caught in the middle of being built is not usable, so kBuilding is taken as kPlain and
  // the tree is reset; it can be built anew from the bytes.
  state_.store(st == kBuilding ? std::uint8_t{kPlain} : st, std::memory_order_relaxed);
  if (st == kBuilding) tree_ = xmltree::Node("detail");
  o.plain_.clear();
  o.index_.Clear();
  o.tree_ = xmltree::Node("detail");
  o.state_.store(kPlain, std::memory_order_relaxed);
  return *this;
}

// Lets several threads read one event: the first to ask builds the tree and the others wait for
// it. The bytes are kept, so both forms are current afterwards. The reference is good until the
// detail is next changed.
const xmltree::Node& DetailStore::Tree() const {
  std::uint8_t st = state_.load(std::memory_order_acquire);
  // States from kBoth up have a finished tree. The acquire load pairs with the release store
  // below, so a thread that sees the state also sees the nodes.
  if (st >= kBoth) return tree_;
  // The exchange lets a single thread move from kPlain to kBuilding. A thread that loses the race
  // falls through to the wait.
  if (st == kPlain && state_.compare_exchange_strong(st, kBuilding, std::memory_order_acquire)) {
    xmltree::BuildPlain(tree_, plain_);
    // Must come after the build; stored earlier, it would let other threads read a half-built
    // tree.
    state_.store(kBoth, std::memory_order_release);
    return tree_;
  }
  // Another thread is building it; that takes a few microseconds.
  while (state_.load(std::memory_order_acquire) == kBuilding) std::this_thread::yield();
  return tree_;
}

// Makes the tree the one current form, because the caller may change it and the bytes would then
// be out of date. Unlike Tree(), it does not wait or synchronize, so the caller needs the event to
// itself.
xmltree::Node& DetailStore::MutableTree() {
  const std::uint8_t st = state_.load(std::memory_order_relaxed);
  if (st == kTree) return tree_;
  // In state kBoth the tree is there already, and building again would double its children.
  if (st == kPlain) xmltree::BuildPlain(tree_, plain_);
  // Swapping with an empty string gives the memory back, where clear() would usually keep the
  // capacity.
  std::string().swap(plain_);
  index_.Clear();
  state_.store(kTree, std::memory_order_relaxed);
  return tree_;
}

// Replaces the whole detail. A given index must have been made from exactly this content, as it is
// taken over unchecked; with null it is built here, after the bytes are in place.
void DetailStore::SetPlain(std::string content, const xmltree::PlainIndex* index) {
  plain_ = std::move(content);
  if (index != nullptr)
    index_ = *index;
  else
    index_.Build(plain_);
  // In state kPlain the tree is empty already, so the reset can be skipped.
  if (state_.load(std::memory_order_relaxed) != kPlain) tree_ = xmltree::Node("detail");
  state_.store(kPlain, std::memory_order_relaxed);
}

// Adds content in the form the detail has now. With a tree alone, the new elements become further
// children of it; otherwise the bytes grow, and a tree made from the shorter bytes is thrown away.
void DetailStore::AppendPlain(std::string_view content, bool spaced) {
  switch (state_.load(std::memory_order_relaxed)) {
    case kTree:
      xmltree::BuildPlain(tree_, content);
      return;
    case kBoth:
      tree_ = xmltree::Node("detail");
      state_.store(kPlain, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  xmltree::AppendPlainContent(plain_, content, spaced);
  // The old index describes the shorter bytes, so it is made again over the whole text.
  index_.Build(plain_);
}

// Fills unset times, and the order matters because each step uses the one before. With just a
// start of 12:00, the time becomes 12:00 and stale 12:02; with nothing set, time and start are
// both now and stale is two minutes later.
void Event::Normalize() {
  if (Version.empty()) Version = "2.0";
  if (Time.IsZero()) Time = Start.IsZero() ? cot::Time::Now() : Start;
  if (Start.IsZero()) Start = Time;
  if (Stale.IsZero()) Stale = Start + 2min;
}

// Appends to buf and keeps what is already there. The work goes in steps: the head up to
// releasableTo, the extra attributes, then the point together with a plain detail.
std::string& Event::AppendXML(std::string& buf) const {
  // Everything from "<event" up to the extra attributes is laid out in one
  // step: sized first, then written.
  static constexpr std::string_view kLeads[] = {" version=\"", " uid=\"",    " type=\"",
                                                " how=\"",     " access=\"", " qos=\"",
                                                " opex=\"",    " caveat=\"", " releasableTo=\""};
  // Must stay in the same order as kLeads. The first four are always written, and those from index
  // 4 on are left out when empty.
  const std::string_view texts[] = {Version.empty() ? std::string_view("2.0") : std::string_view(Version),
                                    UID,
                                    Type,
                                    How,
                                    Access,
                                    QoS,
                                    Opex,
                                    Caveat,
                                    Releasable};
  constexpr size_t kFields = std::size(kLeads);
  size_t esc[kFields];
  bool plain[kFields];
  constexpr std::string_view kOpen = "<event", kTimeLead = " time=\"", kStartLead = "\" start=\"",
                             kStaleLead = "\" stale=\"";
  // The leads of start and stale begin with the quote that closes the time before them, so the
  // three times need one more byte, for the last quote.
  size_t need = kOpen.size() + kTimeLead.size() + kStartLead.size() + kStaleLead.size() + 3 * kTimeSize + 1;
  for (size_t i = 0; i < kFields; ++i) {
    // plain[i] stays unset for a skipped field. The writing loop makes the same test for emptiness
    // and so never reads it.
    if (i >= 4 && texts[i].empty()) {
      esc[i] = 0;
      continue;
    }
    esc[i] = xmltree::EscapedSize(texts[i], true, &plain[i]);
    // Nothing has been written to buf up to here, so the slow path can start the event from the
    // beginning.
    if (esc[i] == xmltree::kNeedsRepair) {
      appendSlow(*this, buf);
      return buf;
    }
    need += kLeads[i].size() + esc[i] + 1;
  }
  auto put = [](char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  };
  size_t old = buf.size();
  // Avoids filling the new bytes with zeros first. The lambda has to write from d + old on and
  // return the total length, old text included; need must therefore not be smaller than what it
  // writes.
  buf.resize_and_overwrite(old + need, [&](char* d, size_t) {
    char* p = put(d + old, kOpen);
    auto field = [&](size_t i) {
      p = put(p, kLeads[i]);
      p = plain[i] ? put(p, texts[i]) : xmltree::WriteEscaped(p, texts[i], true);
      *p++ = '"';
    };
    for (size_t i = 0; i < 4; ++i) field(i);
    p = put(p, kTimeLead);
    // Remembers where the time was written, so that an equal start can be copied from there
    // instead of being formatted again. The source lies wholly before p, so memcpy does not
    // overlap.
    char* t = p;
    p = WriteTime(p, Time);
    p = put(p, kStartLead);
    p = Start == Time ? put(p, std::string_view(t, kTimeSize)) : WriteTime(p, Start);
    p = put(p, kStaleLead);
    p = WriteTime(p, Stale);
    *p++ = '"';
    for (size_t i = 4; i < kFields; ++i) {
      if (!texts[i].empty()) field(i);
    }
    return static_cast<size_t>(p - d);
  });
  // Written between the two sized steps, since its length is not worked out beforehand. It has to
  // come before the point, whose lead closes the start tag.
  if (!Extra.empty()) xmltree::AppendAttrs(buf, Extra, kKnownAttrs);

  // The point, and the detail when it is empty.
  static constexpr std::string_view kPointLeads[] = {"><point lat=\"", "\" lon=\"", "\" hae=\"", "\" ce=\"",
                                                     "\" le=\""};
  const double values[] = {Point.Lat, Point.Lon, Point.Hae, Point.Ce, Point.Le};
  // The length of a number is known only once it is written, so all five go into local buffers
  // first and are copied when the space is there.
  char numbers[5][kMaxFloatSize];
  size_t lengths[5];
  constexpr std::string_view kPointEnd = "\"/>";
  need = kPointEnd.size();
  for (size_t i = 0; i < 5; ++i) {
    lengths[i] = static_cast<size_t>(WriteFloat(numbers[i], values[i]) - numbers[i]);
    need += kPointLeads[i].size() + lengths[i];
  }
  // A plain detail goes in the same step.
  const std::string* plainDetail = PlainDetail();
  constexpr std::string_view kEmptyDetail = "<detail/></event>", kOpenDetail = "<detail>",
                             kCloseDetail = "</detail></event>";
  if (plainDetail != nullptr) {
    // Uses the same cases as the writing below: an empty detail takes the short form, any other
    // its bytes between the two tags. A change to one has to be made to the other.
    need += plainDetail->empty() ? kEmptyDetail.size()
                                 : kOpenDetail.size() + plainDetail->size() + kCloseDetail.size();
  }
  old = buf.size();
  buf.resize_and_overwrite(old + need, [&](char* d, size_t) {
    char* p = d + old;
    for (size_t i = 0; i < 5; ++i) {
      p = put(p, kPointLeads[i]);
      p = put(p, std::string_view(numbers[i], lengths[i]));
    }
    p = put(p, kPointEnd);
    if (plainDetail != nullptr) {
      if (plainDetail->empty()) {
        p = put(p, kEmptyDetail);
      } else {
        p = put(p, kOpenDetail);
        p = put(p, *plainDetail);
        p = put(p, kCloseDetail);
      }
    }
    return static_cast<size_t>(p - d);
  });
  // A tree has no size known in advance, so it is appended on its own, followed by the end tag
  // that kEmptyDetail and kCloseDetail already include.
  if (plainDetail == nullptr) {
    appendDetail(*this, buf);
    buf.append("</event>");
  }
  return buf;
}

std::string Event::XML() const {
  std::string s;
  s.reserve(512);
  AppendXML(s);
  return s;
}

// Does not check the UID or the type; unlike parsed events, these do not pass through finish().
Event New(std::string uid, std::string type, std::string how, std::chrono::nanoseconds staleAfter) {
  Event ev;
  ev.Version = "2.0";
  ev.UID = std::move(uid);
  ev.Type = std::move(type);
  ev.How = std::move(how);
  // One reading of the clock serves all three times, so time and start are equal and stale is
  // exactly staleAfter later.
  const cot::Time now = cot::Time::Now();
  ev.Time = now;
  ev.Start = now;
  ev.Stale = now + staleAfter;
  return ev;
}

namespace {

// Puts an attribute of the event element into its field; false for any other
// name (it then belongs in Extra).
template <typename V>
bool applyAttr(Event& ev, std::string_view n, V&& value) {
  // Dispatch on length first: most names are told apart by it alone.
  switch (n.size()) {
    // The value is moved from only when a name matches. FromNode relies on that: after a false
    // result it moves the whole attribute, value included, into Extra.
    case 3:
      if (n == "uid") return ev.UID = std::forward<V>(value), true;
      if (n == "how") return ev.How = std::forward<V>(value), true;
      if (n == "qos") return ev.QoS = std::forward<V>(value), true;
      break;
    case 4:
      if (n == "type") return ev.Type = std::forward<V>(value), true;
      if (n == "time") return ev.Time = eventTime(value), true;
      if (n == "opex") return ev.Opex = std::forward<V>(value), true;
      break;
    case 5:
      if (n == "start") return ev.Start = eventTime(value), true;
      if (n == "stale") return ev.Stale = eventTime(value), true;
      break;
    case 6:
      if (n == "access") return ev.Access = std::forward<V>(value), true;
      if (n == "caveat") return ev.Caveat = std::forward<V>(value), true;
      break;
    case 7:
      if (n == "version") return ev.Version = std::forward<V>(value), true;
      break;
    case 12:
      if (n == "releasableTo") return ev.Releasable = std::forward<V>(value), true;
      break;
    // This spelling is read into the same field as the one above, and the writer puts out
    // releasableTo for both.
    case 13:
      if (n == "releaseableTo") return ev.Releasable = std::forward<V>(value), true;
      break;
    default:
      break;
  }
  return false;
}

// The children of the event element: the first point, and every detail.
struct ChildState {
  bool havePoint = false;
  bool haveDetail = false;

  // Later points are ignored, while later details are merged into the first. Shared by FromNode
  // and EventSink, so both treat repeated children alike.
  void apply(Event& ev, xmltree::Node&& c) {
    if (c.Name == "point") {
      if (havePoint) return;
      havePoint = true;
      // Latitude and longitude fall back to 0, the other three to kUnknown. PointSink uses the
      // same fallbacks and has to be kept in step.
      ev.Point.Lat = parseFloat(c.Attr("lat"), 0);
      ev.Point.Lon = parseFloat(c.Attr("lon"), 0);
      ev.Point.Hae = parseFloat(c.Attr("hae"), kUnknown);
      ev.Point.Ce = parseFloat(c.Attr("ce"), kUnknown);
      ev.Point.Le = parseFloat(c.Attr("le"), kUnknown);
    } else if (c.Name == "detail") {
      if (!haveDetail) {
        haveDetail = true;
        // The first detail is taken whole, with its attributes and text.
        ev.Detail() = std::move(c);
        return;
      }
      // From a later detail the children alone are moved, to the end of the list, so document
      // order is kept.
      auto& kids = ev.Detail().Children;
      kids.insert(kids.end(), std::make_move_iterator(c.Children.begin()),
                  std::make_move_iterator(c.Children.end()));
    }
  }
};

// The checks after the attributes, then the defaults (which the children do
// not affect).
Status finish(Event& ev) {
  // An event that lacks both is reported as lacking the UID. The defaults are filled in only after
  // both checks pass.
  if (ev.UID.empty()) return Fail(ErrNoUID);
  if (ev.Type.empty()) return Fail(ErrNoType);
  ev.Normalize();
  return Ok();
}

// The first point element, read straight into the event: the first attribute
// of each name counts.
class PointSink final : public xmltree::ElementSink {
 public:
  explicit PointSink(cot::Point& p) : p_(p) {}

  void OnName(std::string_view) override {}
  void OnAttr(std::string_view name, std::string_view value) override {
    if (name.size() == 3 && name == "lat") {
      set(0, p_.Lat, value, 0);
    } else if (name.size() == 3 && name == "lon") {
      set(1, p_.Lon, value, 0);
    } else if (name.size() == 3 && name == "hae") {
      set(2, p_.Hae, value, kUnknown);
    } else if (name.size() == 2 && name == "ce") {
      set(3, p_.Ce, value, kUnknown);
    } else if (name.size() == 2 && name == "le") {
      set(4, p_.Le, value, kUnknown);
    }
  }
  void OnChild(xmltree::Node&&) override {}

 private:
  // Each field has one bit in seen_. With lat="1" and then lat="2", the first sets bit 0 and
  // stores 1, and the second finds the bit set and is dropped, even if the first value did not
  // parse. A field whose attribute never comes keeps its initial value.
  void set(int bit, double& field, std::string_view value, double def) {
    if (seen_ & (1u << bit)) return;
    seen_ |= 1u << bit;
    field = parseFloat(value, def);
  }

  cot::Point& p_;
  unsigned seen_ = 0;
};

// Parse builds the event straight from the document, without an intermediate
// event element: the same result as FromNode(xmltree::Parse(xml)) with fewer
// copies.
class EventSink final : public xmltree::ElementSink {
 public:
  // The event is filled where the caller keeps it: no move at the end.
  explicit EventSink(Event& e) : ev(e) {}

  Event& ev;
  // Parse reads this afterwards to tell a wrong root element from an event. While it is false, the
  // sink ignores everything it is given.
  bool isEvent = false;

  void OnName(std::string_view name) override { isEvent = name == "event"; }
  // The name must have been reported first, since attributes are dropped until isEvent is set.
  void OnAttr(std::string_view name, std::string_view value) override {
    if (!isEvent) return;
    // A start equal to the time, as nearly always, is not read twice.
    if (name.size() == 5 && name == "start" && value.size() == timeSize_ &&
        std::memcmp(value.data(), timeText_, timeSize_) == 0) {
      // Reached when the text matches the remembered time byte for byte. If start comes before
      // time in the document, nothing is remembered yet and it is parsed as usual.
      ev.Start = ev.Time;
      return;
    }
    if (!applyAttr(ev, name, value)) {
      ev.Extra.push_back(xmltree::Attr{std::string(name), std::string(value)});
    } else if (name.size() == 4 && name == "time") {
      // The text is copied, so that it can be compared after this call has returned. A time of 24
      // characters fits the 32 bytes; a longer one is not remembered, and kNoTime then matches no
      // real length.
      timeSize_ = value.size() <= sizeof timeText_ ? value.size() : kNoTime;
      if (timeSize_ != kNoTime) std::memcpy(timeText_, value.data(), timeSize_);
    }
  }
  void OnChild(xmltree::Node&& child) override {
    if (isEvent) children_.apply(ev, std::move(child));
  }
  bool WantsPlain(std::string_view name) override { return isEvent && name == "detail"; }
  void OnPlain(std::string_view, std::string_view content, bool spaced,
               const xmltree::PlainIndex* index) override {
    // Set here as well, so that a later detail arriving through OnChild is merged into this one
    // instead of replacing it.
    children_.haveDetail = true;
    // The first detail, as nearly always: taken with the reader's index.
    const std::string* plain = ev.PlainDetail();
    // The reader's index covers this content alone, so it can be used only while the event's
    // detail is still empty. Otherwise the content is appended and the index made again.
    if (index != nullptr && plain != nullptr && plain->empty()) {
      ev.SetPlainDetail(std::string(content), index);
      return;
    }
    ev.AppendPlainDetail(content, spaced);
  }
  // Hands the first point to PointSink, so no node is built for it. havePoint is shared with
  // ChildState, so a further point that comes through OnChild is ignored.
  xmltree::ElementSink* SinkFor(std::string_view name) override {
    if (!isEvent || children_.havePoint || name != "point") return nullptr;
    children_.havePoint = true;
    return &point_;
  }

 private:
  static constexpr size_t kNoTime = static_cast<size_t>(-1);

  ChildState children_;
  // Refers to the point inside the caller's event. Members are set up in the order they are
  // declared, so ev has to stay above this one.
  PointSink point_{ev.Point};
  // The text of the last time attribute, when short.
  char timeText_[32];
  size_t timeSize_ = kNoTime;
};

}  // namespace

// Takes the node by value so that its strings and children can be moved into the event; a caller
// that no longer needs the node should move it in.
Result<Event> FromNode(xmltree::Node node) {
  if (node.Name != "event") return Fail(ErrNotEvent);
  Event ev;
  for (auto& a : node.Attrs) {
    if (!applyAttr(ev, a.Name, std::move(a.Value))) ev.Extra.push_back(std::move(a));
  }
  // Checked before the children are touched, so an event without a UID or type fails without
  // moving them.
  const Status st = finish(ev);
  if (!st) return Fail(st.error());
  ChildState children;
  for (auto& c : node.Children) children.apply(ev, std::move(c));
  return ev;
}

Result<Event> Parse(std::string_view xml) {
  // The event is made inside the result, and the sink writes straight into it.
  Result<Event> out(std::in_place);
  EventSink sink(*out);
  auto st = xmltree::ParseRoot(xml, sink);
  // Reported only when the document itself was read without error, so a syntax error comes first,
  // then a wrong root, then a missing UID or type.
  if (st && !sink.isEvent) st = Fail(ErrNotEvent);
  if (st) st = finish(*out);
  // Replaces the partly filled event with the error, so the caller never sees it. The sink refers
  // to that event and must not be used from here on.
  if (!st) out = std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace kelb::cot
