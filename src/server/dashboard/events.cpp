// Events of the cache and of the history, recent tracks, and the KML
// exports for the dashboard and for TAK clients.
#include <unordered_set>

#include <boost/beast/http/field.hpp>

#include "cot/time.hpp"
#include "json/writer.hpp"
#include "server/dashboard/access.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/dashboard/view.hpp"
#include "server/devices/devices.hpp"
#include "server/filter/routes.hpp"
#include "server/history/history.hpp"
#include "server/http/content.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

// The dashboard's time window: secago seconds back, replaced by start; end
// as the upper bound; an unparsable time leaves that side open.
std::pair<cot::Time, cot::Time> timeWindow(const Request& r, cot::Time now) {
  // A default cot::Time stands for an open side. With secago=3600 and no start, the window begins
  // an hour before now; when start is present it decides alone, so an unreadable start drops the
  // secago bound as well.
  cot::Time from, to;
  if (auto s = wholeNumber(r.query("secago").value_or("")); s && *s > 0) from = secondsBefore(now, *s);
  if (auto start = r.query("start")) {
    auto t = cot::ParseTime(*start);
    from = t ? *t : cot::Time{};
  }
  if (auto end = r.query("end")) {
    auto t = cot::ParseTime(*end);
    to = t ? *t : cot::Time{};
  }
  return {from, to};
}

// The UIDs of a comma list, each once, in their first order.
std::vector<std::string> uidList(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& u : splitList(text)) {
    // The set takes a copy before the string is moved out, so the order of the two steps matters.
    // "a,b,a" gives a, b.
    if (seen.insert(u).second) out.push_back(std::move(u));
  }
  return out;
}

// Appends t as a JSON string; the quotes are added here, around the text appendTimeUTC writes.
void appendTime(std::string& out, cot::Time t) {
  out += '"';
  appendTimeUTC(out, t);
  out += '"';
}

// A number AppendDouble refuses is written as 0, so the member still has a value and the document
// stays well-formed JSON.
void appendNumber(std::string& out, double x) {
  if (!json::AppendDouble(out, x)) out += '0';
}

// A JSON list of views written straight into the reply.
template <class Range, class View>
void writeViews(Response& w, const Range& items, View view) {
  detail::beginJSON(w, 200);
  std::string& b = w.body();
  // Views are a few hundred bytes: one allocation instead of a doubling series.
  b.reserve(std::size(items) * 320);
  b += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) b += ',';
    first = false;
    AppendViewJSON(b, view(item));
  }
  b += ']';
  // The views are written with their markup characters plain already.
  detail::finishJSON(w, b.size());
}

}  // namespace

// The rule is built from the hub, the device register and the directory on every call, so handlers
// fetch it once per request and pass it on to the history. The register may be null here.
Visibility Dashboard::historyAccess(const IdentityPtr& id) {
  return historyAccessFor(id, d_.hub, devices(), d_.dir);
}

// Works on the list returned by Cached(): everything the filters or the caller's rights exclude is
// erased, and the rest is written as views. An empty type means no filter, whereas uid filters as
// soon as the parameter is present.
void Dashboard::apiLatest(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  const std::string type = r.query("type").value_or("");
  const std::optional<std::string> uid = r.query("uid");
  const bool withXML = boolParam(r, "xml");
  std::vector<MessagePtr> cached = d_.hub->Cached();
  std::optional<std::vector<ViewerDevice>> own;
  std::erase_if(cached, [&](const MessagePtr& m) {
    if (!type.empty() && !m->Event.Is(type)) return true;
    if (uid && m->Event.UID != *uid) return true;
    if (!visibleTo(id.get(), *m)) return true;
    // Administrators skip this second check. For others, the caller's devices are looked up at the
    // first event that needs them and reused for the rest, so a request without such events never
    // pays for the lookup.
    if (id && !id->Admin && namesPeople(m->Event)) {
      if (!own) own = ownDevices(*id, d_.hub, devices());
      return !seesMessage(id.get(), *m, *own);
    }
    return false;
  });
  writeViews(w, cached, [withXML](const MessagePtr& m) { return viewOf(*m, withXML); });
}

void Dashboard::apiHistory(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  HistoryQuery q;
  std::tie(q.Start, q.End) = timeWindow(r, cot::Now());
  q.Limit = 1000;
  // A limit outside 1 to 100000 is ignored, not clamped: 200000 gives 1000 events, as does 0 or
  // text that is no number.
  if (auto l = wholeNumber(r.query("limit").value_or("")); l && *l >= 1 && *l <= 100000) q.Limit = *l;
  q.UID = r.query("uid").value_or("");
  q.Type = r.query("type").value_or("");
  q.Can = historyAccess(id);
  // Up to 100,000 events: written to a file as they are read, never held.
  auto out = SpooledBody::Open(spoolDirectory(d_.dataDir));
  if (!out) return writeTextError(w, 500, out.error());
  const bool asXML = r.query("format").value_or("") == "xml";
  const bool withXML = boolParam(r, "xml");
  std::string piece;
  bool first = true;
  // The reply is assembled in the spool file and handed to w only at the end, so a failure at any
  // step can still be answered with a 500 instead of a truncated list. With no open history, the
  // brackets or the events element are still written, which gives an empty but valid document.
  Status st = out->Append(asXML ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?><events>" : "[");
  if (History* h = history(); h && st) {
    h->Each(q, [&](const cot::Event& ev) {
      // The callback returns nothing to Each, so after a failed write the remaining events are
      // skipped here, and st keeps the first error.
      if (!st) return;
      piece.clear();
      if (asXML) {
        ev.AppendXML(piece);
      } else {
        if (!first) piece += ',';
        AppendViewJSON(piece, viewOf(ev, withXML));
      }
      first = false;
      st = out->Append(piece);
    });
  }
  if (st) st = out->Append(asXML ? "</events>" : "]\n");
  if (!st) return writeTextError(w, 500, st.error());
  auto file = out->Finish();
  if (!file) return writeTextError(w, 500, file.error());
  w.set(http::field::content_type, asXML ? "application/xml" : "application/json");
  if (!asXML) w.set(http::field::cache_control, "no-store");
  writeFileBody(w, 200, std::move(*file));
}

void Dashboard::apiTracks(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  const cot::Time now = cot::Now();
  cot::Time since = secondsBefore(now, 3600);
  if (auto m = wholeNumber(r.query("minutes").value_or("")); m && *m > 0) {
    // Minutes become seconds without overflow: 90 gives 5400, while a value above INT64_MAX / 60
    // becomes INT64_MAX, which secondsBefore clamps. Zero or negative minutes keep the default
    // hour.
    since = secondsBefore(now, *m > INT64_MAX / 60 ? INT64_MAX : *m * 60);
  }
  std::vector<std::string> uids = uidList(r.query("uid").value_or(""));
  if (uids.empty()) {
    std::unordered_set<std::string> seen;
    // Without a uid parameter, the candidates are the distinct UIDs of the cached SA events. They
    // are not checked against the caller here; that is left to the visibility rule given to Track
    // below.
    for (const MessagePtr& m : d_.hub->Cached()) {
      if (m->Event.IsSA() && seen.insert(m->Event.UID).second) uids.push_back(m->Event.UID);
    }
  }
  const Visibility can = historyAccess(id);
  detail::beginJSON(w, 200);
  std::string& b = w.body();
  b += '{';
  bool first = true;
  History* h = history();
  // While the history is not open the loop runs over an empty list, and the answer is {}.
  for (const std::string& uid : h ? uids : std::vector<std::string>{}) {
    auto [callsign, points] = h->Track(uid, since, can);
    // A UID without points in the window is left out entirely, so the caller gets no member for
    // it. This must come before the comma is written.
    if (points.empty()) continue;
    if (!first) b += ',';
    first = false;
    json::AppendString(b, uid);
    b += ":{\"callsign\":";
    json::AppendString(b, callsign);
    b += ",\"points\":[";
    for (size_t i = 0; i < points.size(); ++i) {
      const TrackPoint& p = points[i];
      if (i) b += ',';
      b += "{\"t\":";
      appendTime(b, p.t);
      b += ",\"lat\":";
      appendNumber(b, p.lat);
      b += ",\"lon\":";
      appendNumber(b, p.lon);
      b += ",\"hae\":";
      appendNumber(b, p.hae);
      // Speed and course are written only when they are not zero; a reader takes a missing member
      // as 0.
      if (p.speed != 0) {
        b += ",\"speed\":";
        appendNumber(b, p.speed);
      }
      if (p.course != 0) {
        b += ",\"course\":";
        appendNumber(b, p.course);
      }
      b += '}';
    }
    b += "]}";
  }
  b += '}';
  detail::finishJSON(w, 0);
}

// Shared by the dashboard export and the TAK exports. An empty uids means every device in the
// register, and the caller's history access is applied when the tracks are built. fileName goes
// between the header's quotes as it stands, so it must contain no quote or line break.
void Dashboard::writeKML(Response& w, const IdentityPtr& id, std::vector<std::string> uids, cot::Time from,
                         cot::Time to, const char* fileName) {
  if (uids.empty()) {
    if (Devices* reg = devices()) {
      for (Device& d : reg->All()) uids.push_back(std::move(d.uid));
    }
  }
  std::string doc;
  if (History* h = history()) {
    doc = tracksKML(*h, config()->name, uids, from, historyAccess(id), to);
  } else {
    // Without an open history the client still gets a valid KML document, named like the server
    // but holding no tracks.
    doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\">"
        "<Document><name>" +
        xmlEscapeASCII(config()->name + " tracks") + "</name></Document></kml>";
  }
  w.result(200);
  w.set("Content-Type", "application/vnd.google-earth.kml+xml");
  w.set("Content-Disposition", std::string("attachment; filename=\"") + fileName + "\"");
  w.body() = std::move(doc);
  // Derives the length header from the body, so it has to follow the assignment of the body.
  w.prepare_payload();
}

void Dashboard::apiKML(Request& r, Response& w) {
  auto [from, to] = timeWindow(r, cot::Now());
  writeKML(w, identityOf(r), uidList(r.query("uid").value_or("")), from, to, "tracks.kml");
}

void Dashboard::martiExportKML(Request& r, Response& w, const char* fileName) {
  // A form body over 64 KiB contributes nothing; the query still counts.
  if (r.body().size() > 65536) r.body().clear();
  // formAsQuery wraps the handler so that form fields are read through r.query like URL
  // parameters. The inner r and w hide the outer ones. Unlike the dashboard's window there is no
  // secago, and a missing or unreadable time leaves its side open.
  formAsQuery([this, fileName](Request& r, Response& w) {
    cot::Time from, to;
    if (auto t = cot::ParseTime(r.query("startTime").value_or(""))) from = *t;
    if (auto t = cot::ParseTime(r.query("endTime").value_or(""))) to = *t;
    writeKML(w, identityOf(r), uidList(r.query("uid").value_or("")), from, to, fileName);
  })(r, w);
}

}  // namespace kelb::server
