#include "takproto/codec.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "cot/number.hpp"
#include "takproto/wire.hpp"
#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"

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

struct Shape {
  std::string_view name;
  std::initializer_list<std::string_view> required;
  std::initializer_list<std::string_view> optional;
};

const std::array<Shape, kKinds> kShapes = {{
    {"contact", {"callsign"}, {"endpoint"}},
    {"__group", {"name", "role"}, {}},
    {"precisionlocation", {"geopointsrc", "altsrc"}, {}},
    {"status", {"battery"}, {}},
    {"takv", {"device", "platform", "os", "version"}, {}},
    {"track", {"speed", "course"}, {}},
}};

int kindOf(std::string_view name) {
  for (int k = 0; k < kKinds; ++k)
    if (kShapes[k].name == name) return k;
  return -1;
}

bool listed(std::initializer_list<std::string_view> l, std::string_view n) {
  for (auto x : l)
    if (x == n) return true;
  return false;
}

// Exactly the attributes of the shape (all required ones, no others, none
// twice) and nothing inside.
bool onlyAttrs(const Node& n, const Shape& s) {
  if (!n.Children.empty() || !n.Text.empty()) return false;
  for (auto r : s.required)
    if (!n.HasAttr(r)) return false;
  for (size_t i = 0; i < n.Attrs.size(); ++i) {
    const auto& a = n.Attrs[i].Name;
    if (!listed(s.required, a) && !listed(s.optional, a)) return false;
    for (size_t j = 0; j < i; ++j)
      if (n.Attrs[j].Name == a) return false;
  }
  return true;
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

// Appends the sub-message of a structured element to out, or returns false
// when the element must travel as XML.
bool structured(const Node& n, int kind, std::string& out) {
  if (!onlyAttrs(n, kShapes[kind])) return false;
  switch (kind) {
    case kContact:
      appendString(out, 1, n.Attr("endpoint"));
      appendString(out, 2, n.Attr("callsign"));
      return true;
    case kGroup:
      appendString(out, 1, n.Attr("name"));
      appendString(out, 2, n.Attr("role"));
      return true;
    case kPrecision:
      appendString(out, 1, n.Attr("geopointsrc"));
      appendString(out, 2, n.Attr("altsrc"));
      return true;
    case kStatus: {
      auto b = parseBattery(n.Attr("battery"));
      if (!b) return false;
      appendUint(out, 1, *b);
      return true;
    }
    case kTakv:
      appendString(out, 1, n.Attr("device"));
      appendString(out, 2, n.Attr("platform"));
      appendString(out, 3, n.Attr("os"));
      appendString(out, 4, n.Attr("version"));
      return true;
    case kTrack: {
      auto speed = parseFinite(n.Attr("speed"));
      auto course = parseFinite(n.Attr("course"));
      if (!speed || !course) return false;
      appendDouble(out, 1, *speed);
      appendDouble(out, 2, *course);
      return true;
    }
  }
  return false;
}

void marshalDetail(const Node& d, std::string& out) {
  std::string xml;
  xmltree::EscapeText(xml, d.Text);
  // All sub-messages go into one scratch buffer; each kind remembers its slice.
  std::string subs;
  std::array<std::pair<size_t, size_t>, kKinds> slice{};
  std::array<bool, kKinds> carried{};
  // A name that occurs more than once sends every element of it as XML.
  std::array<int, kKinds> count{};
  for (const Node& c : d.Children)
    if (const int k = kindOf(c.Name); k >= 0) ++count[k];
  for (const Node& c : d.Children) {
    const int kind = kindOf(c.Name);
    const size_t at = subs.size();
    if (kind >= 0 && count[kind] == 1 && structured(c, kind, subs)) {
      carried[kind] = true;
      slice[kind] = {at, subs.size() - at};
      continue;
    }
    subs.resize(at);
    c.AppendXML(xml);
  }
  appendString(out, 1, xml);
  for (int k = 0; k < kKinds; ++k)
    if (carried[k]) appendBytes(out, 2 + k, std::string_view(subs).substr(slice[k].first, slice[k].second));
}

std::string marshalEvent(const Event& ev) {
  std::string b;
  b.reserve(256);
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
  std::string detail;
  marshalDetail(ev.Detail, detail);
  appendBytes(b, 15, detail);
  appendString(b, 16, ev.Caveat);
  appendString(b, 17, ev.Releasable);
  return b;
}

// ---- decoding ----

Result<Control> unmarshalControl(std::string_view in) {
  Control c;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        c.MinVersion = static_cast<uint32_t>(f.uint());
        break;
      case 2:
        c.MaxVersion = static_cast<uint32_t>(f.uint());
        break;
      case 3:
        c.ContactUID = f.str();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

double finiteOr(double v, double def) {
  return std::isfinite(v) ? v : def;
}

// Builds the element of a structured sub-message.
Result<Node> buildElement(int kind, std::string_view in) {
  std::array<std::string_view, 4> s{};
  uint64_t battery = 0;
  double num[2] = {0, 0};
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num < 1 || f.num > 4) return {};
    const auto i = static_cast<size_t>(f.num - 1);
    if (kind == kStatus) {
      if (i == 0) battery = f.uint();
    } else if (kind == kTrack) {
      if (i < 2) num[i] = f.dbl();
    } else {
      s[i] = f.bytes();
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  Node n(std::string(kShapes[kind].name));
  auto add = [&](std::string_view name, std::string value) {
    n.Attrs.push_back(xmltree::Attr{std::string(name), std::move(value)});
  };
  switch (kind) {
    case kContact:
      n.Attrs.reserve(2);
      add("callsign", std::string(s[1]));
      if (!s[0].empty()) add("endpoint", std::string(s[0]));
      break;
    case kGroup:
      n.Attrs.reserve(2);
      add("name", std::string(s[0]));
      add("role", std::string(s[1]));
      break;
    case kPrecision:
      n.Attrs.reserve(2);
      add("geopointsrc", std::string(s[0]));
      add("altsrc", std::string(s[1]));
      break;
    case kStatus: {
      char tmp[16];
      const auto r = std::to_chars(tmp, tmp + sizeof tmp, static_cast<uint32_t>(battery));
      add("battery", std::string(tmp, r.ptr));
      break;
    }
    case kTakv:
      n.Attrs.reserve(4);
      add("device", std::string(s[0]));
      add("platform", std::string(s[1]));
      add("os", std::string(s[2]));
      add("version", std::string(s[3]));
      break;
    case kTrack:
      n.Attrs.reserve(2);
      add("speed", cot::FormatFloat(finiteOr(num[0], 0)));
      add("course", cot::FormatFloat(finiteOr(num[1], 0)));
      break;
  }
  return n;
}

Status unmarshalDetail(std::string_view in, Node& detail) {
  std::string_view xml;
  std::array<std::optional<Node>, kKinds> built;
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num < 1 || f.num > 7) return {};
    if (f.wire != kWireBytes) return Fail(ErrWireType);
    if (f.num == 1) {
      xml = f.payload;
      return {};
    }
    auto n = buildElement(static_cast<int>(f.num - 2), f.payload);
    if (!n) return std::unexpected(std::move(n.error()));
    built[f.num - 2] = std::move(*n);
    return {};
  });
  if (!st) return st;
  Node parsed;
  if (!xml.empty()) {
    std::string doc;
    doc.reserve(xml.size() + 17);
    doc.append("<detail>").append(xml).append("</detail>");
    if (auto p = xmltree::Parse(doc)) parsed = std::move(*p);
  }
  size_t count = parsed.Children.size();
  for (const auto& b : built) count += b.has_value();
  detail.Children.reserve(count);
  for (int k = 0; k < kKinds; ++k) {
    if (!built[k] || parsed.Child(kShapes[k].name) != nullptr) continue;
    detail.Children.push_back(std::move(*built[k]));
  }
  for (auto& c : parsed.Children) detail.Children.push_back(std::move(c));
  detail.Text = std::move(parsed.Text);
  return {};
}

Result<Event> unmarshalEvent(std::string_view in) {
  Event ev;
  ev.Version = "2.0";
  ev.Point = cot::Point{0, 0, 0, 0, 0};
  bool hasDetail = false;
  std::string_view detail;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        ev.Type = f.str();
        break;
      case 2:
        ev.Access = f.str();
        break;
      case 3:
        ev.QoS = f.str();
        break;
      case 4:
        ev.Opex = f.str();
        break;
      case 5:
        ev.UID = f.str();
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
        ev.How = f.str();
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
        ev.Caveat = f.str();
        break;
      case 17:
        ev.Releasable = f.str();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  if (ev.UID.empty()) return Fail(cot::ErrNoUID);
  if (ev.Type.empty()) return Fail(cot::ErrNoType);
  ev.Detail = Node("detail");
  if (hasDetail)
    if (auto d = unmarshalDetail(detail, ev.Detail); !d) return std::unexpected(std::move(d.error()));
  ev.Normalize();
  return ev;
}

}  // namespace

std::string Marshal(const Event& ev) {
  const std::string e = marshalEvent(ev);
  std::string out;
  out.reserve(e.size() + 8);
  appendBytes(out, 2, e);
  return out;
}

Result<Message> Unmarshal(std::string_view in) {
  Message m;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1: {
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        auto c = unmarshalControl(f.payload);
        if (!c) return std::unexpected(std::move(c.error()));
        m.Control = std::move(*c);
        break;
      }
      case 2: {
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        auto e = unmarshalEvent(f.payload);
        if (!e) return std::unexpected(std::move(e.error()));
        m.Event = std::move(*e);
        break;
      }
      case 3:
        m.SubmissionTime = f.uint();
        break;
      case 4:
        m.CreationTime = f.uint();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return m;
}

Result<Event> UnmarshalEvent(std::string_view in) {
  auto m = Unmarshal(in);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!m->Event) return Fail(ErrNoEvent);
  return std::move(*m->Event);
}

}  // namespace kelb::takproto
