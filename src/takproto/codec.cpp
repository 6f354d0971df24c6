#include "takproto/codec.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "cot/number.hpp"
#include "takproto/wire.hpp"
#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"
#include "xmltree/plain.hpp"
#include "xmltree/scan.hpp"

namespace kelb::takproto {

using cot::Event;
using xmltree::Node;

uint64_t millis(cot::Time t) {
  if (t.IsZero()) return 0;
  const int64_t ms = t.UnixMillis();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

cot::Time fromMillis(uint64_t ms) {
  if (ms == 0 || ms > (uint64_t{1} << 62)) return cot::Time();
  return cot::Time::FromUnixMillis(static_cast<int64_t>(ms));
}

namespace {

// The structured detail elements, in the order of their Detail fields 2-7.
enum Kind { kContact, kGroup, kPrecision, kStatus, kTakv, kTrack, kKinds };

// Each shape lists its attribute names, the required ones first; the
// sub-message fields follow the order of kFieldOf.
struct Shape {
  std::string_view name;
  std::array<std::string_view, 4> attrs;
  int nattrs;
  int required;
};

const std::array<Shape, kKinds> kShapes = {{
    {"contact", {"callsign", "endpoint"}, 2, 1},
    {"__group", {"name", "role"}, 2, 2},
    {"precisionlocation", {"geopointsrc", "altsrc"}, 2, 2},
    {"status", {"battery"}, 1, 1},
    {"takv", {"device", "platform", "os", "version"}, 4, 4},
    {"track", {"speed", "course"}, 2, 2},
}};

int kindOf(std::string_view n) {
  int k = -1;
  switch (n.size()) {
    case 4:
      k = kTakv;
      break;
    case 5:
      k = kTrack;
      break;
    case 6:
      k = kStatus;
      break;
    case 7:
      k = n[0] == 'c' ? kContact : kGroup;
      break;
    case 17:
      k = kPrecision;
      break;
    default:
      return -1;
  }
  return kShapes[k].name == n ? k : -1;
}

// A plain decimal integer from 0 to 4294967295: digits only.
std::optional<uint32_t> parseBattery(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number with optional sign, fraction and exponent that is finite
// and in range; nothing around it.
std::optional<double> parseFinite(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A detail child that travels as a sub-message, with its values.
struct Pick {
  const void* id = nullptr;                // the element (a Node, or the start of a plain element)
  std::array<std::string_view, 4> vals{};  // by the shape's attribute order
  std::array<bool, 4> has{};
  uint32_t battery = 0;
  double speed = 0, course = 0;
};

// Takes one attribute of an element of the shape; false for one the shape
// does not have, or has already.
bool takeAttr(const Shape& s, Pick& p, std::string_view name, std::string_view value) {
  int j = 0;
  while (j < s.nattrs && (s.attrs[j].size() != name.size() || s.attrs[j][0] != name[0] || s.attrs[j] != name))
    ++j;
  if (j == s.nattrs || p.has[j]) return false;
  p.has[j] = true;
  p.vals[j] = value;
  return true;
}

// After the attributes: all required ones there, and values the sub-message
// can hold.
bool finishPick(int kind, Pick& p, const void* id) {
  const Shape& s = kShapes[kind];
  for (int j = 0; j < s.required; ++j)
    if (!p.has[j]) return false;
  if (kind == kStatus) {
    auto b = parseBattery(p.vals[0]);
    if (!b) return false;
    p.battery = *b;
  } else if (kind == kTrack) {
    auto speed = parseFinite(p.vals[0]);
    auto course = parseFinite(p.vals[1]);
    if (!speed || !course) return false;
    p.speed = *speed;
    p.course = *course;
  }
  p.id = id;
  return true;
}

// Whether n has exactly the attributes of its shape (all required ones, no
// others, none twice), nothing inside, and values its sub-message can hold.
bool pick(const Node& n, int kind, Pick& p) {
  if (!n.Children.empty() || !n.Text.empty()) return false;
  p = Pick{};
  for (const auto& a : n.Attrs)
    if (!takeAttr(kShapes[kind], p, a.Name, a.Value)) return false;
  return finishPick(kind, p, &n);
}

bool pick(const xmltree::PlainElement& e, int kind, Pick& p) {
  if (!e.Content.empty()) return false;
  p = Pick{};
  const Shape& s = kShapes[kind];
  // Each attribute is ` name="value"`: a short ASCII name, a value without
  // a quote. Compared here byte by byte, which beats calls for such sizes.
  const char* d = e.Attrs.data();
  const char* const end = d + e.Attrs.size();
  while (d < end) {
    const char* const name = d + 1;
    const char* eq = name;
    while (*eq != '=') ++eq;
    const size_t n = static_cast<size_t>(eq - name);
    int j = 0;
    for (; j < s.nattrs; ++j) {
      const std::string_view a = s.attrs[j];
      if (a.size() != n) continue;
      size_t k = 0;
      while (k < n && a[k] == name[k]) ++k;
      if (k == n) break;
    }
    if (j == s.nattrs || p.has[j]) return false;
    const char* const value = eq + 2;
    const char* q = value;
#if defined(KELB_XMLTREE_SSE2)
    // Long values (a version, a device name) sixteen bytes at a time.
    while (end - q >= 16) {
      const uint32_t m = xmltree::maskOf(xmltree::eq(xmltree::load16(q), '"'));
      if (m != 0) {
        q += __builtin_ctz(m);
        break;
      }
      q += 16;
    }
#endif
    while (*q != '"') ++q;
    p.has[j] = true;
    p.vals[j] = std::string_view(value, static_cast<size_t>(q - value));
    d = q + 1;
  }
  return finishPick(kind, p, e.Whole.data());
}

std::string_view val(const Pick& p, int j) {
  return p.vals[j];
}

void appendSub(std::string& b, int kind, const Pick& p) {
  const size_t body = beginNested(b, 2 + kind);
  switch (kind) {
    case kContact:
      appendString(b, 1, val(p, 1));
      appendString(b, 2, val(p, 0));
      break;
    case kStatus:
      appendUint(b, 1, p.battery);
      break;
    case kTrack:
      appendDouble(b, 1, p.speed);
      appendDouble(b, 2, p.course);
      break;
    default:
      for (int j = 0; j < kShapes[kind].nattrs; ++j) appendString(b, 1 + j, val(p, j));
      break;
  }
  endNested(b, body);
}

const void* idOf(const Node& n) {
  return &n;
}
const void* idOf(const xmltree::PlainElement& e) {
  return e.Whole.data();
}
void appendXML(std::string& b, const Node& n) {
  n.AppendXML(b);
}
void appendXML(std::string& b, const xmltree::PlainElement& e) {
  b.append(e.Whole);
}

// Ends the XML text of a Detail message begun at xml (dropping it when it
// stayed empty) and appends the picked elements as messages of their own.
void endDetail(std::string& b, size_t xml, const std::array<Pick, kKinds>& picks) {
  if (b.size() == xml)
    b.resize(xml - 2);  // no XML text: drop the key and length
  else
    endNested(b, xml);
  for (int k = 0; k < kKinds; ++k)
    if (picks[k].id != nullptr) appendSub(b, k, picks[k]);
}

// The Detail message, appended to b in place. Children are the detail's
// elements: Nodes, or PlainElements; each(f) calls f for every one of them,
// f(name, id, xml, pick) with what it needs of it.
template <typename Each>
void marshalDetailOf(std::string_view text, Each&& each, std::string& b) {
  // A name that occurs more than once sends every element of it as XML.
  std::array<int, kKinds> count{};
  each([&](std::string_view name, const auto&) {
    if (const int k = kindOf(name); k >= 0) ++count[k];
  });
  std::array<Pick, kKinds> picks;
  each([&](std::string_view name, const auto& c) {
    const int k = kindOf(name);
    if (k >= 0 && count[k] == 1 && !pick(c, k, picks[k])) picks[k].id = nullptr;
  });
  // The XML text: the detail's own text, then every child not picked.
  const size_t xml = beginNested(b, 1);
  xmltree::EscapeText(b, text);
  each([&](std::string_view, const auto& c) {
    const void* id = idOf(c);
    bool picked = false;
    for (const Pick& p : picks) picked |= p.id == id;
    if (!picked) appendXML(b, c);
  });
  endDetail(b, xml, picks);
}

// The Detail message of a plain detail of at most 16 elements, which the
// index gives without walking the bytes; false, with nothing appended, for
// one of more elements.
bool marshalPlainDetail(const Event& ev, const std::string& plain, std::string& b) {
  constexpr size_t kMaxElems = 16;
  // Each element's bytes (plain arrays: only the first n are set). The
  // first element of each known name is taken as it comes; a name that
  // occurs more than once sends every element of it as XML.
  const char* at[kMaxElems];
  size_t size[kMaxElems];
  std::array<int, kKinds> count{};
  std::array<Pick, kKinds> picks;
  size_t n = 0;
  bool all = true;
  ev.PlainDetailIndex().Each(plain, [&](const xmltree::PlainElement& e) {
    if (n == kMaxElems) {
      all = false;
      return;
    }
    if (const int k = kindOf(e.Name); k >= 0 && count[k]++ == 0 && !pick(e, k, picks[k]))
      picks[k].id = nullptr;
    at[n] = e.Whole.data();
    size[n++] = e.Whole.size();
  });
  if (!all) return false;
  for (int k = 0; k < kKinds; ++k)
    if (count[k] > 1) picks[k].id = nullptr;
  // The XML text: the elements not picked, each run of them that lies
  // together in the bytes appended at once.
  const size_t xml = beginNested(b, 1);
  const char* from = nullptr;
  const char* to = nullptr;
  for (size_t i = 0; i < n; ++i) {
    bool picked = false;
    for (const Pick& p : picks) picked |= p.id == at[i];
    if (picked) continue;
    if (at[i] != to) {
      if (from != nullptr) b.append(from, static_cast<size_t>(to - from));
      from = at[i];
    }
    to = at[i] + size[i];
  }
  if (from != nullptr) b.append(from, static_cast<size_t>(to - from));
  endDetail(b, xml, picks);
  return true;
}

void marshalEvent(const Event& ev, std::string& b) {
  appendString(b, 1, ev.Type);
  appendString(b, 2, ev.Access);
  appendString(b, 3, ev.QoS);
  appendString(b, 4, ev.Opex);
  appendString(b, 5, ev.UID);
  appendUint(b, 6, millis(ev.Time));
  appendUint(b, 7, millis(ev.Start));
  appendUint(b, 8, millis(ev.Stale));
  appendString(b, 9, ev.How);
  appendDouble(b, 10, ev.Point.Lat);
  appendDouble(b, 11, ev.Point.Lon);
  appendDouble(b, 12, ev.Point.Hae);
  appendDouble(b, 13, ev.Point.Ce);
  appendDouble(b, 14, ev.Point.Le);
  const size_t detail = beginNested(b, 15);
  if (const std::string* plain = ev.PlainDetail()) {
    if (!marshalPlainDetail(ev, *plain, b)) {
      // Very many elements: walked again for each pass.
      marshalDetailOf(
          {},
          [&](auto&& f) {
            ev.PlainDetailIndex().Each(*plain, [&](const xmltree::PlainElement& e) { f(e.Name, e); });
          },
          b);
    }
  } else {
    const Node& d = ev.Detail();
    marshalDetailOf(
        d.Text,
        [&](auto&& f) {
          for (const Node& c : d.Children) f(c.Name, c);
        },
        b);
  }
  endNested(b, detail);
  appendString(b, 16, ev.Caveat);
  appendString(b, 17, ev.Releasable);
}

// ---- decoding ----

Status unmarshalControl(std::string_view in, Control& c) {
  return eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        c.MinVersion = static_cast<uint32_t>(f.uint());
        break;
      case 2:
        c.MaxVersion = static_cast<uint32_t>(f.uint());
        break;
      case 3:
        assignView(c.ContactUID, f.bytes());
        break;
      default:
        break;
    }
    return {};
  });
}

// The values of one received structured sub-message, as views into it.
struct Sub {
  bool present = false;
  std::array<std::string_view, 4> s{};
  uint64_t battery = 0;
  double num[2] = {0, 0};
};

Status readSub(int kind, std::string_view in, Sub& out) {
  out = Sub{};
  out.present = true;
  return eachField(in, [&](const Field& f) -> Status {
    if (f.num < 1 || f.num > 4) return {};
    const auto i = static_cast<size_t>(f.num - 1);
    if (kind == kStatus) {
      if (i == 0) out.battery = f.uint();
    } else if (kind == kTrack) {
      if (i < 2) out.num[i] = f.dbl();
    } else {
      out.s[i] = f.bytes();
    }
    return {};
  });
}

void addAttr(Node& n, std::string_view name, std::string_view value) {
  auto& a = n.Attrs.emplace_back();
  assignView(a.Name, name);
  assignView(a.Value, value);
}

// Builds the element of a structured sub-message at the end of children.
void buildElement(std::vector<Node>& children, int kind, const Sub& v) {
  Node& n = children.emplace_back();
  assignView(n.Name, kShapes[kind].name);
  switch (kind) {
    case kContact:
      n.Attrs.reserve(2);
      addAttr(n, "callsign", v.s[1]);
      if (!v.s[0].empty()) addAttr(n, "endpoint", v.s[0]);
      break;
    case kStatus: {
      char tmp[16];
      const auto r = std::to_chars(tmp, tmp + sizeof tmp, static_cast<uint32_t>(v.battery));
      addAttr(n, "battery", std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
      break;
    }
    case kTrack: {
      n.Attrs.reserve(2);
      auto& speed = n.Attrs.emplace_back();
      assignView(speed.Name, "speed");
      cot::AppendFloat(speed.Value, finiteOr(v.num[0], 0));
      auto& course = n.Attrs.emplace_back();
      assignView(course.Name, "course");
      cot::AppendFloat(course.Value, finiteOr(v.num[1], 0));
      break;
    }
    default: {
      const Shape& s = kShapes[kind];
      n.Attrs.reserve(s.nattrs);
      for (int j = 0; j < s.nattrs; ++j) addAttr(n, s.attrs[j], v.s[j]);
      break;
    }
  }
}

// Whether xml is plain content, with whitespace between its elements or
// not (spaced), as the reader would read it inside a detail element; kinds
// gets a bit for each structured kind among its elements.
// Where the first elements lie, for the detail's index: enough of them to
// fill it, and one more to mark where it ends.
struct ElementSpans {
  static constexpr size_t kMax = xmltree::PlainIndex::kMax + 1;
  size_t at[kMax];  // only the first n are set
  size_t size[kMax];
  size_t n = 0;
};

bool plainXML(std::string_view xml, bool& spaced, unsigned& kinds, ElementSpans& spans) {
  spaced = false;
  kinds = 0;
  bool any = false;
  size_t i = 0;
  for (;;) {
    const size_t j = i;
    while (i < xml.size() && (xml[i] == ' ' || xml[i] == '\t' || xml[i] == '\n' || xml[i] == '\r')) ++i;
    spaced |= i != j;
    if (i == xml.size()) return any || !spaced;  // whitespace alone is text
    const size_t size = xmltree::PlainElementSize(xml, i, 1);
    if (size == 0) return false;
    size_t name = i + 1;
    while (xml[name] != ' ' && xml[name] != '/' && xml[name] != '>') ++name;
    if (const int k = kindOf(xml.substr(i + 1, name - i - 1)); k >= 0) kinds |= 1u << k;
    if (spans.n < ElementSpans::kMax) {
      spans.at[spans.n] = i;
      spans.size[spans.n++] = size;
    }
    i += size;
    any = true;
  }
}

// The element of a structured sub-message in plain form; false when a value
// is not plain.
bool appendPlainElement(std::string& out, int kind, const Sub& v) {
  const Shape& s = kShapes[kind];
  // The values of the shape's attributes, in its order, as many as written
  // (plain arrays: nothing is cleared first).
  const char* val[4];
  size_t len[4];
  size_t n = 0;
  auto add = [&](std::string_view x) {
    val[n] = x.data();
    len[n++] = x.size();
  };
  char num[2][cot::kMaxFloatSize];
  switch (kind) {
    case kContact:
      add(v.s[1]);
      if (!v.s[0].empty()) add(v.s[0]);
      break;
    case kStatus: {
      const auto r = std::to_chars(num[0], num[0] + sizeof num[0], static_cast<uint32_t>(v.battery));
      add(std::string_view(num[0], static_cast<size_t>(r.ptr - num[0])));
      break;
    }
    case kTrack:
      for (int j = 0; j < 2; ++j)
        add(std::string_view(num[j],
                             static_cast<size_t>(cot::WriteFloat(num[j], finiteOr(v.num[j], 0)) - num[j])));
      break;
    default:
      for (int j = 0; j < s.nattrs; ++j) add(v.s[j]);
      break;
  }
  // The names are the shape's own, plain and distinct: only the values are
  // checked.
  size_t need = s.name.size() + 3;
  for (size_t i = 0; i < n; ++i) {
    if (!xmltree::PlainValue(std::string_view(val[i], len[i]), true)) return false;
    need += s.attrs[i].size() + len[i] + 4;
  }
  const size_t old = out.size();
  out.resize_and_overwrite(old + need, [&](char* d, size_t) {
    char* p = d + old;
    // An empty value may have no storage at all (a null pointer), which
    // memcpy must not be given even for no bytes.
    auto put = [&](const char* t, size_t k) {
      if (k == 0) return;
      std::memcpy(p, t, k);
      p += k;
    };
    *p++ = '<';
    put(s.name.data(), s.name.size());
    for (size_t i = 0; i < n; ++i) {
      *p++ = ' ';
      put(s.attrs[i].data(), s.attrs[i].size());
      *p++ = '=';
      *p++ = '"';
      put(val[i], len[i]);
      *p++ = '"';
    }
    *p++ = '/';
    *p++ = '>';
    return old + need;
  });
  return true;
}

// The detail in plain form, the same as the tree the general path builds:
// when the XML text is plain and so is every structured value.
bool plainDetail(std::string_view xml, const std::array<Sub, kKinds>& subs, Event& ev) {
  bool spaced;
  unsigned inXML;
  ElementSpans spans;
  if (!plainXML(xml, spaced, inXML, spans)) return false;
  std::string out;
  out.reserve(xml.size() + 192);
  xmltree::PlainIndex index;
  for (int k = 0; k < kKinds; ++k) {
    if (!subs[k].present || (inXML & (1u << k))) continue;
    const size_t at = out.size();
    if (!appendPlainElement(out, k, subs[k])) return false;
    index.Add(out, at, out.size() - at);
  }
  if (spaced) {
    // The whitespace between the elements is left out: the index is built
    // from what remains.
    xmltree::AppendPlainContent(out, xml, spaced);
    ev.SetPlainDetail(std::move(out));
    return true;
  }
  const size_t base = out.size();
  out.append(xml);
  for (size_t i = 0; i < spans.n; ++i) index.Add(out, base + spans.at[i], spans.size[i]);
  ev.SetPlainDetail(std::move(out), &index);
  return true;
}

Status unmarshalDetail(std::string_view in, Event& ev) {
  std::string_view xml;
  std::array<Sub, kKinds> subs;
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num < 1 || f.num > 7) return {};
    if (f.wire != kWireBytes) return Fail(ErrWireType);
    if (f.num == 1) {
      xml = f.payload;
      return {};
    }
    return readSub(static_cast<int>(f.num - 2), f.payload, subs[f.num - 2]);
  });
  if (!st) return st;
  if (plainDetail(xml, subs, ev)) return {};
  Node& detail = ev.Detail();
  Node parsed;
  if (!xml.empty()) {
    thread_local std::string doc;
    doc.clear();
    doc.append("<detail>").append(xml).append("</detail>");
    if (auto p = xmltree::Parse(doc)) parsed = std::move(*p);
    if (doc.capacity() > 65536) std::string().swap(doc);  // do not keep a large detail's buffer
  }
  size_t count = parsed.Children.size();
  for (const auto& v : subs) count += v.present;
  detail.Children.reserve(count);
  for (int k = 0; k < kKinds; ++k)
    if (subs[k].present && parsed.Child(kShapes[k].name) == nullptr)
      buildElement(detail.Children, k, subs[k]);
  for (auto& c : parsed.Children) detail.Children.push_back(std::move(c));
  detail.Text = std::move(parsed.Text);
  return {};
}

// Decodes a CotEvent into a freshly made event.
Status unmarshalEvent(std::string_view in, Event& ev) {
  assignView(ev.Version, "2.0");
  ev.Point = cot::Point{0, 0, 0, 0, 0};
  bool hasDetail = false;
  std::string_view detail;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        assignView(ev.Type, f.bytes());
        break;
      case 2:
        assignView(ev.Access, f.bytes());
        break;
      case 3:
        assignView(ev.QoS, f.bytes());
        break;
      case 4:
        assignView(ev.Opex, f.bytes());
        break;
      case 5:
        assignView(ev.UID, f.bytes());
        break;
      case 6:
        ev.Time = fromMillis(f.uint());
        break;
      case 7:
        ev.Start = fromMillis(f.uint());
        break;
      case 8:
        ev.Stale = fromMillis(f.uint());
        break;
      case 9:
        assignView(ev.How, f.bytes());
        break;
      case 10:
        ev.Point.Lat = finiteOr(f.dbl(), 0);
        break;
      case 11:
        ev.Point.Lon = finiteOr(f.dbl(), 0);
        break;
      case 12:
        ev.Point.Hae = finiteOr(f.dbl(), cot::kUnknown);
        break;
      case 13:
        ev.Point.Ce = finiteOr(f.dbl(), cot::kUnknown);
        break;
      case 14:
        ev.Point.Le = finiteOr(f.dbl(), cot::kUnknown);
        break;
      case 15:
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        detail = f.payload;
        hasDetail = true;
        break;
      case 16:
        assignView(ev.Caveat, f.bytes());
        break;
      case 17:
        assignView(ev.Releasable, f.bytes());
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return st;
  if (ev.UID.empty()) return Fail(cot::ErrNoUID);
  if (ev.Type.empty()) return Fail(cot::ErrNoType);
  if (hasDetail)
    if (auto d = unmarshalDetail(detail, ev); !d) return d;
  ev.Normalize();
  return {};
}

// Walks a TakMessage; each event field is decoded into the event that
// newEvent() gives (fresh each time, so a later field replaces an earlier
// one).
template <typename NewEvent>
Status walkTak(std::string_view in, std::optional<Control>* control, uint64_t* times, NewEvent&& newEvent) {
  return eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1: {
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        Control c;
        if (auto st = unmarshalControl(f.payload, c); !st) return st;
        if (control != nullptr) *control = std::move(c);
        break;
      }
      case 2:
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        return unmarshalEvent(f.payload, newEvent());
      case 3:
      case 4:
        if (times != nullptr) times[f.num - 3] = f.uint();
        break;
      default:
        break;
    }
    return {};
  });
}

}  // namespace

std::string Marshal(const Event& ev) {
  std::string out;
  out.reserve(512);
  const size_t body = beginNested(out, 2);
  marshalEvent(ev, out);
  endNested(out, body);
  return out;
}

Result<Message> Unmarshal(std::string_view in) {
  Result<Message> out(std::in_place);
  Message& m = *out;
  uint64_t times[2] = {0, 0};
  auto st = walkTak(in, &m.Control, times, [&]() -> Event& {
    m.Event.emplace();
    return *m.Event;
  });
  if (!st) {
    out = std::unexpected(std::move(st.error()));
    return out;
  }
  m.SubmissionTime = times[0];
  m.CreationTime = times[1];
  return out;
}

Result<Event> UnmarshalEvent(std::string_view in) {
  Result<Event> out(std::in_place);
  bool has = false;
  auto st = walkTak(in, nullptr, nullptr, [&]() -> Event& {
    if (has) *out = Event();
    has = true;
    return *out;
  });
  if (!st)
    out = std::unexpected(std::move(st.error()));
  else if (!has)
    out = std::unexpected(Error(ErrNoEvent));
  return out;
}

}  // namespace kelb::takproto
