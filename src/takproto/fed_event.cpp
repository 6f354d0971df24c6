/*
 * Encodes and decodes the federated event message field by field on top of the wire helpers. On
 * the way out marshalGeo moves track, status, precisionlocation and image content from a clone of
 * the detail into numbered fields and writes what is left as XML; unmarshalGeo first collects the
 * fields, then builds the event and puts back elements its XML lacks. The field numbers on the two
 * sides must stay in step. An error inside a nested message ends the walk in UnmarshalFed, and the
 * half-filled record is dropped.
 */
#include "takproto/fed_event.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "json/writer.hpp"
#include "takproto/codec.hpp"
#include "takproto/wire.hpp"
#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"

namespace kelb::takproto {

using cot::Event;
using xmltree::Node;

namespace {

// The whole text as a double by the usual text-to-double rules: optional
// sign, decimal or hexadecimal digits with fraction and exponent, or the
// names of infinity and NaN in any case. Too large a magnitude reads as the
// infinity of its sign; anything that is not such a number as a whole, blanks
// around it included, reads 0.
double readNumber(std::string_view s) {
  // std::from_chars takes neither a leading plus nor a 0x prefix, so both come off by hand and the
  // sign is put back at the end: "-0x1p3" is parsed as hexadecimal "1p3" and gives -8.
  bool neg = false;
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto fmt = std::chars_format::general;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    fmt = std::chars_format::hex;
    t.remove_prefix(2);
  }
  // from_chars accepts a minus of its own, so without this check "+-5" or "0x-5" would pass as
  // numbers.
  if (t.empty() || t[0] == '+' || t[0] == '-') return 0;
  // After a 0x prefix from_chars would still take the names of infinity and NaN; asking for a
  // digit or a point first makes "0xinf" read 0.
  if (fmt == std::chars_format::hex && !std::isxdigit(static_cast<unsigned char>(t[0])) && t[0] != '.')
    return 0;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, fmt);
  // This comes before the range check because from_chars also reports the end of the pattern when
  // the value is out of range; "1e999x" must read 0, not infinity.
  if (end != t.data() + t.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    // The syntax is sound; strtod gives the saturated value (an infinity for
    // overflow, zero or a subnormal for underflow).
    const std::string z(s);
    // Works on the whole of s, sign and prefix included, so the sign is not applied again here.
    v = std::strtod(z.c_str(), nullptr);
    return v;
  }
  if (ec != std::errc()) return 0;
  return neg ? -v : v;
}

// Truncated toward zero; NaN, the infinities and values outside int64 give
// the smallest int64.
int64_t truncate(double v) {
  // Written as a negated range test so that NaN, which fails both comparisons, takes this branch
  // too. The upper bound is exclusive because 2^63 itself does not fit int64, and casting a value
  // outside the range would be undefined.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void marshalGeo(const Event& ev, std::string_view feedUID, const std::vector<std::string>& missionGUIDs,
                std::string& b) {
  appendUint(b, 1, millis(ev.Time));
  appendUint(b, 2, millis(ev.Start));
  appendUint(b, 3, millis(ev.Stale));
  appendDouble(b, 4, ev.Point.Lat);
  appendDouble(b, 5, ev.Point.Lon);
  appendDouble(b, 6, ev.Point.Hae);
  appendDouble(b, 7, ev.Point.Ce);
  appendDouble(b, 8, ev.Point.Le);
  appendString(b, 9, ev.UID);
  appendString(b, 10, ev.Type);
  appendString(b, 11, ev.How);

  // The typed elements leave a copy of the detail; the event stays as it is.
  Node d = ev.Detail().Clone();
  d.Name = "detail";
  double speed = 0, course = 0;
  // A track missing either attribute stays in the XML as it is. The node lives inside d, so its
  // values have to be read before Remove.
  if (const Node* t = d.Child("track"); t != nullptr && t->HasAttr("speed") && t->HasAttr("course")) {
    speed = readNumber(t->Attr("speed"));
    course = readNumber(t->Attr("course"));
    d.Remove(t);
  }
  int64_t battery = 0;
  // A status that also carries readiness stays in the XML, since only the battery has a field of
  // its own here.
  if (const Node* s = d.Child("status"); s != nullptr && s->HasAttr("battery") && !s->HasAttr("readiness")) {
    // A fraction is cut off, so "87.9" is sent as 87; text that is no number gives 0.
    battery = truncate(readNumber(s->Attr("battery")));
    d.Remove(s);
  }
  std::string geopointsrc, altsrc;
  if (const Node* p = d.Child("precisionlocation");
      p != nullptr && p->HasAttr("geopointsrc") && p->HasAttr("altsrc")) {
    geopointsrc = p->Attr("geopointsrc");
    altsrc = p->Attr("altsrc");
    d.Remove(p);
  }
  std::string image;
  // Only the text of the image moves to field 22. The element stays in the XML with its
  // attributes, which gives unmarshalGeo a place to put the text back. Text that does not decode,
  // or decodes to nothing, stays where it is and no field 22 is written.
  if (Node* img = d.Child("image"); img != nullptr) {
    if (json::DecodeBase64(utf8::TrimSpace(img->Text), image) && !image.empty())
      img->Text.clear();
    else
      image.clear();
  }
  std::vector<std::string> uids, callsigns, missions;
  // A destination can feed several lists: one with both a UID and a callsign adds an entry to
  // each, and the pairing is not kept in these fields.
  for (const auto& dest : ev.Dests()) {
    if (!dest.UID.empty()) uids.push_back(dest.UID);
    if (!dest.Callsign.empty()) callsigns.push_back(dest.Callsign);
    if (!dest.Mission.empty()) missions.push_back(dest.Mission);
  }

  // The detail is written only now, after the typed elements have left d; otherwise they would be
  // sent twice. The value from beginNested belongs to the matching endNested, called right after
  // the content.
  const size_t xml = beginNested(b, 12);
  d.AppendXML(b);
  endNested(b, xml);
  appendInt(b, 13, battery);
  appendString(b, 14, geopointsrc);
  appendString(b, 15, altsrc);
  // readNumber lets "inf" and "nan" through, hence the finite check before speed and course are
  // written.
  appendDouble(b, 20, finiteOr(speed, 0));
  appendDouble(b, 21, finiteOr(course, 0));
  if (!image.empty()) {
    Blob blob;
    // Type 2 marks the blob as an image; unmarshalGeo ignores a blob of another type.
    blob.Type = 2;
    blob.Data = std::move(image);
    appendBytes(b, 22, MarshalBlob(blob));
  }
  appendRepeated(b, 23, uids);
  appendRepeated(b, 24, callsigns);
  appendString(b, 25, feedUID);
  appendRepeated(b, 26, missions);
  appendString(b, 27, ev.Access);
  appendString(b, 28, ev.Caveat);
  appendString(b, 29, ev.Releasable);
  appendRepeated(b, 31, missionGUIDs);
}

// The numbers 1 to 6 are the cases of unmarshalContact, so a change here needs the same change
// there.
void marshalContact(const ContactEntry& c, std::string& b) {
  appendInt(b, 1, c.Operation);
  appendString(b, 2, c.UID);
  appendString(b, 3, c.Callsign);
  appendString(b, 4, c.Phone);
  appendString(b, 5, c.Sip);
  appendString(b, 6, c.DirectConnect);
}

// The values of a geo event message besides the event itself.
struct Geo {
  std::string FeedUID;
  std::vector<std::string> MissionGUIDs;
};

// Fields may come in any order: a single one that is repeated keeps its last value, while the
// lists grow. On an error geo may already be partly filled, so the caller must not use it.
Result<std::shared_ptr<Event>> unmarshalGeo(std::string_view in, Geo& geo) {
  int64_t times[3] = {0, 0, 0};
  double pt[5] = {0, 0, 0, 0, 0};
  double speed = 0, course = 0;
  int32_t battery = 0;
  // Views into the input, which must stay alive until they have been copied into the event below.
  std::string_view uid, type, how, xml, geopointsrc, altsrc, access, caveat, releasable;
  std::string image;
  std::vector<std::string> uids, callsigns, missions;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
      case 2:
      case 3:
        // Fields 1 to 3 land in times[0] to times[2], so the stale time, field 3, is times[2].
        times[f.num - 1] = static_cast<int64_t>(f.uint());
        break;
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
        // Fields 4 to 8 land in pt[0] to pt[4]; the height, field 6, is pt[2].
        pt[f.num - 4] = f.dbl();
        break;
      case 9:
        uid = f.bytes();
        break;
      case 10:
        type = f.bytes();
        break;
      case 11:
        how = f.bytes();
        break;
      case 12:
        xml = f.bytes();
        break;
      case 13:
        // Keeps the low 32 bits as a signed number, so a varint with all 64 bits set reads as -1.
        battery = static_cast<int32_t>(static_cast<uint32_t>(f.uint()));
        break;
      case 14:
        geopointsrc = f.bytes();
        break;
      case 15:
        altsrc = f.bytes();
        break;
      case 20:
        speed = f.dbl();
        break;
      case 21:
        course = f.dbl();
        break;
      case 22:
        // A field of another wire type, a blob that does not decode or one of another type is
        // passed over without failing the event.
        if (f.wire == kWireBytes) {
          auto blob = UnmarshalBlob(f.payload);
          if (blob && blob->Type == 2) image = std::move(blob->Data);
        }
        break;
      case 23:
        uids.push_back(f.str());
        break;
      case 24:
        callsigns.push_back(f.str());
        break;
      case 25:
        geo.FeedUID = f.str();
        break;
      case 26:
        missions.push_back(f.str());
        break;
      case 27:
        access = f.bytes();
        break;
      case 28:
        caveat = f.bytes();
        break;
      case 29:
        releasable = f.bytes();
        break;
      case 31:
        geo.MissionGUIDs.push_back(f.str());
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  // Checked only after the walk, since the UID and the type may stand behind other fields.
  if (uid.empty()) return Fail(cot::ErrNoUID);
  if (type.empty()) return Fail(cot::ErrNoType);

  auto ev = std::make_shared<Event>();
  ev->Version = "2.0";
  ev->UID = uid;
  ev->Type = type;
  ev->How = how;
  // The times are read as signed, and a negative one becomes 0; passed on unsigned, -1 would turn
  // into 18446744073709551615 milliseconds.
  ev->Time = fromMillis(times[0] < 0 ? 0 : static_cast<uint64_t>(times[0]));
  ev->Start = fromMillis(times[1] < 0 ? 0 : static_cast<uint64_t>(times[1]));
  ev->Stale = fromMillis(times[2] < 0 ? 0 : static_cast<uint64_t>(times[2]));
  ev->Access = access;
  ev->Caveat = caveat;
  ev->Releasable = releasable;
  // Non-finite coordinates become 0, while height and the two errors become kUnknown. A field that
  // was absent keeps the 0 that pt starts with.
  ev->Point = cot::Point{finiteOr(pt[0], 0), finiteOr(pt[1], 0), finiteOr(pt[2], cot::kUnknown),
                         finiteOr(pt[3], cot::kUnknown), finiteOr(pt[4], cot::kUnknown)};

  Node& d = ev->Detail();
  // Blank or unparsable XML is no error and leaves the detail without children from it. A root
  // that is not named detail is hung below the detail instead of replacing it.
  if (utf8::HasNonSpace(xml)) {
    if (auto root = xmltree::Parse(xml)) {
      if (root->Name == "detail")
        d = std::move(*root);
      else
        d.Add(std::move(*root));
    }
  }
  // What the XML holds wins over the typed fields. With no track there, one is added even when
  // both values are 0.
  if (d.Child("track") == nullptr)
    d.AddNew("track", "speed", cot::FormatFloat(finiteOr(speed, 0)), "course",
             cot::FormatFloat(finiteOr(course, 0)));
  // A battery of 0 cannot be told from an absent field, so it adds no status.
  if (d.Child("status") == nullptr && battery > 0) d.AddNew("status", "battery", std::to_string(battery));
  if (d.Child("precisionlocation") == nullptr && (!geopointsrc.empty() || !altsrc.empty())) {
    Node& p = d.AddNew("precisionlocation");
    if (!geopointsrc.empty()) p.SetAttr("geopointsrc", geopointsrc);
    if (!altsrc.empty()) p.SetAttr("altsrc", altsrc);
  }
  // The blob is encoded back only into an image element that the XML brought along; without one it
  // is not used.
  if (Node* img = d.Child("image"); img != nullptr && !image.empty()) {
    img->Text.clear();
    json::AppendBase64(img->Text, image);
  }
  // The lists count only when the event has no destinations yet. Each entry becomes a destination
  // of its own, with just one of the three members set.
  if (ev->Dests().empty() && (!uids.empty() || !callsigns.empty() || !missions.empty())) {
    std::vector<cot::Dest> dests;
    dests.reserve(uids.size() + callsigns.size() + missions.size());
    for (auto& u : uids) dests.push_back(cot::Dest{.UID = std::move(u)});
    for (auto& c : callsigns) dests.push_back(cot::Dest{.Callsign = std::move(c)});
    for (auto& m : missions) dests.push_back(cot::Dest{.Mission = std::move(m)});
    ev->SetDests(dests);
  }
  ev->Normalize();
  return ev;
}

Result<ContactEntry> unmarshalContact(std::string_view in) {
  ContactEntry c;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        c.Operation = static_cast<int64_t>(f.uint());
        break;
      case 2:
        c.UID = f.str();
        break;
      case 3:
        c.Callsign = f.str();
        break;
      case 4:
        c.Phone = f.str();
        break;
      case 5:
        c.Sip = f.str();
        break;
      case 6:
        c.DirectConnect = f.str();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

}  // namespace

// Wraps marshalGeo in field 1 just as MarshalFed does, so that the result can be copied into a
// message in place of the encoding.
std::string MarshalFedEventField(const cot::Event& ev, std::string_view feedUID,
                                 const std::vector<std::string>& missionGUIDs) {
  std::string b;
  b.reserve(1024);
  const size_t geo = beginNested(b, 1);
  marshalGeo(ev, feedUID, missionGUIDs, b);
  endNested(b, geo);
  return b;
}

std::string MarshalFed(const FedEvent& fe) {
  std::string b;
  b.reserve(1024);
  // The ready-made field wins over Event, and FeedUID and MissionGUIDs are not looked at then; it
  // must have been built from the same values.
  if (fe.EventField) {
    b += *fe.EventField;
  } else if (fe.Event) {
    const size_t geo = beginNested(b, 1);
    marshalGeo(*fe.Event, fe.FeedUID, fe.MissionGUIDs, b);
    endNested(b, geo);
  }
  if (fe.Contact) {
    const size_t c = beginNested(b, 2);
    marshalContact(*fe.Contact, b);
    endNested(b, c);
  }
  appendRepeated(b, 3, fe.Groups);
  appendProvenance(b, 4, fe.Provenance);
  // Only positive counts make the field; inside it each non-zero count.
  if (fe.MaxHops > 0 || fe.CurrentHops > 0) {
    const size_t h = beginNested(b, 5);
    appendHopCounts(b, fe.MaxHops, fe.CurrentHops);
    endNested(b, h);
  }
  appendString(b, 6, fe.HopLimits);
  return b;
}

Result<FedEvent> UnmarshalFed(std::string_view in) {
  FedEvent fe;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1: {
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        // Fresh for each event field, so a second one replaces the feed and the mission GUIDs
        // together with the event instead of adding to them.
        Geo geo;
        auto ev = unmarshalGeo(f.payload, geo);
        if (!ev) return std::unexpected(std::move(ev.error()));
        fe.Event = std::move(*ev);
        fe.FeedUID = std::move(geo.FeedUID);
        fe.MissionGUIDs = std::move(geo.MissionGUIDs);
        break;
      }
      case 2: {
        if (f.wire != kWireBytes) return Fail(ErrWireType);
        auto c = unmarshalContact(f.payload);
        if (!c) return std::unexpected(std::move(c.error()));
        fe.Contact = std::move(*c);
        break;
      }
      case 3:
        fe.Groups.push_back(f.str());
        break;
      case 4: {
        auto p = readProvenance(f.bytes());
        if (!p) return std::unexpected(std::move(p.error()));
        fe.Provenance.push_back(std::move(*p));
        break;
      }
      case 5:
        // Unlike the hop counts of the other messages, an absent count keeps
        // the value it had.
        return eachField(f.bytes(), [&](const Field& h) -> Status {
          if (h.num == 1) fe.MaxHops = static_cast<int64_t>(h.uint());
          if (h.num == 2) fe.CurrentHops = static_cast<int64_t>(h.uint());
          return {};
        });
      case 6:
        if (f.wire == kWireBytes) fe.HopLimits = f.str();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return fe;
}

std::string FedFrame(std::string_view msg) {
  const auto n = static_cast<uint32_t>(msg.size());
  std::string out;
  out.reserve(msg.size() + 4);
  // High byte first: a message of 258 bytes gets the prefix 00 00 01 02.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(msg);
  return out;
}

}  // namespace kelb::takproto
