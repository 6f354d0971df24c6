#include "cot/event.hpp"

#include "xmltree/parse.hpp"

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
  auto t = ParseTime(text);
  if (!t || t->TruncateToMillis().IsZero()) return {};
  return *t;
}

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

}  // namespace

void Event::Normalize() {
  if (Version.empty()) Version = "2.0";
  if (Time.IsZero()) Time = Start.IsZero() ? cot::Time::Now() : Start;
  if (Start.IsZero()) Start = Time;
  if (Stale.IsZero()) Stale = Start + 2min;
}

std::string& Event::AppendXML(std::string& buf) const {
  appendAttr(buf, "<event version=\"", Version.empty() ? std::string_view("2.0") : std::string_view(Version));
  appendAttr(buf, " uid=\"", UID);
  appendAttr(buf, " type=\"", Type);
  appendAttr(buf, " how=\"", How);
  appendTimeAttr(buf, " time=\"", Time);
  appendTimeAttr(buf, " start=\"", Start);
  appendTimeAttr(buf, " stale=\"", Stale);
  if (!Access.empty()) appendAttr(buf, " access=\"", Access);
  if (!QoS.empty()) appendAttr(buf, " qos=\"", QoS);
  if (!Opex.empty()) appendAttr(buf, " opex=\"", Opex);
  if (!Caveat.empty()) appendAttr(buf, " caveat=\"", Caveat);
  if (!Releasable.empty()) appendAttr(buf, " releasableTo=\"", Releasable);
  xmltree::AppendAttrs(buf, Extra, kKnownAttrs);
  appendFloatAttr(buf, "><point lat=\"", Point.Lat);
  appendFloatAttr(buf, " lon=\"", Point.Lon);
  appendFloatAttr(buf, " hae=\"", Point.Hae);
  appendFloatAttr(buf, " ce=\"", Point.Ce);
  appendFloatAttr(buf, " le=\"", Point.Le);
  buf.append("/>");
  if (Detail.Children.empty() && Detail.Text.empty() && Detail.Attrs.empty()) {
    buf.append("<detail/>");
  } else {
    Detail.AppendXMLAs(buf, "detail");
  }
  buf.append("</event>");
  return buf;
}

std::string Event::XML() const {
  std::string s;
  s.reserve(512);
  AppendXML(s);
  return s;
}

Event New(std::string uid, std::string type, std::string how, std::chrono::nanoseconds staleAfter) {
  Event ev;
  ev.Version = "2.0";
  ev.UID = std::move(uid);
  ev.Type = std::move(type);
  ev.How = std::move(how);
  const cot::Time now = cot::Time::Now();
  ev.Time = now;
  ev.Start = now;
  ev.Stale = now + staleAfter;
  return ev;
}

Result<Event> FromNode(xmltree::Node node) {
  if (node.Name != "event") return Fail(ErrNotEvent);
  Event ev;
  for (auto& a : node.Attrs) {
    const std::string_view n = a.Name;
    // Dispatch on length first: most names are told apart by it alone.
    switch (n.size()) {
      case 3:
        if (n == "uid") {
          ev.UID = std::move(a.Value);
          continue;
        }
        if (n == "how") {
          ev.How = std::move(a.Value);
          continue;
        }
        if (n == "qos") {
          ev.QoS = std::move(a.Value);
          continue;
        }
        break;
      case 4:
        if (n == "type") {
          ev.Type = std::move(a.Value);
          continue;
        }
        if (n == "time") {
          ev.Time = eventTime(a.Value);
          continue;
        }
        if (n == "opex") {
          ev.Opex = std::move(a.Value);
          continue;
        }
        break;
      case 5:
        if (n == "start") {
          ev.Start = eventTime(a.Value);
          continue;
        }
        if (n == "stale") {
          ev.Stale = eventTime(a.Value);
          continue;
        }
        break;
      case 6:
        if (n == "access") {
          ev.Access = std::move(a.Value);
          continue;
        }
        if (n == "caveat") {
          ev.Caveat = std::move(a.Value);
          continue;
        }
        break;
      case 7:
        if (n == "version") {
          ev.Version = std::move(a.Value);
          continue;
        }
        break;
      case 12:
        if (n == "releasableTo") {
          ev.Releasable = std::move(a.Value);
          continue;
        }
        break;
      case 13:
        if (n == "releaseableTo") {
          ev.Releasable = std::move(a.Value);
          continue;
        }
        break;
      default:
        break;
    }
    ev.Extra.push_back(std::move(a));
  }
  if (ev.UID.empty()) return Fail(ErrNoUID);
  if (ev.Type.empty()) return Fail(ErrNoType);

  bool havePoint = false;
  bool haveDetail = false;
  for (auto& c : node.Children) {
    if (c.Name == "point") {
      if (havePoint) continue;
      havePoint = true;
      ev.Point.Lat = parseFloat(c.Attr("lat"), 0);
      ev.Point.Lon = parseFloat(c.Attr("lon"), 0);
      ev.Point.Hae = parseFloat(c.Attr("hae"), kUnknown);
      ev.Point.Ce = parseFloat(c.Attr("ce"), kUnknown);
      ev.Point.Le = parseFloat(c.Attr("le"), kUnknown);
    } else if (c.Name == "detail") {
      if (!haveDetail) {
        haveDetail = true;
        ev.Detail = std::move(c);
        continue;
      }
      auto& kids = ev.Detail.Children;
      kids.insert(kids.end(), std::make_move_iterator(c.Children.begin()),
                  std::make_move_iterator(c.Children.end()));
    }
  }
  ev.Normalize();
  return ev;
}

Result<Event> Parse(std::string_view xml) {
  auto root = xmltree::Parse(xml);
  if (!root) return Fail(std::move(root.error()));
  return FromNode(std::move(*root));
}

}  // namespace kelb::cot
