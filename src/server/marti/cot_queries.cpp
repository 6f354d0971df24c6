// CoT events over HTTP: the latest event of a UID, its stored track, the
// current picture, the latest events of a list of UIDs, the summary of one
// event and the server's clock. The cache answers first; the history only
// for what the cache does not hold or the caller may not see there.
#include <chrono>
#include <unordered_set>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/filter/routes.hpp"
#include "server/frame/reply.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

// The newest this many events of a stored track are answered.
constexpr int64_t kTrackLimit = 10000;
// UIDs one list request may name, body and query together.
constexpr size_t kMaxUIDs = 10000;

constexpr std::string_view kEventsHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><events>";
constexpr std::string_view kEventsTail = "</events>";

// writeXML, taking the document over: the picture of a large cache is tens
// of megabytes.
void writeEvents(Response& w, std::string& doc) {
  doc += kEventsTail;
  w.result(boost::beast::http::status::ok);
  w.set(boost::beast::http::field::content_type, "application/xml");
  w.body() = std::move(doc);
  w.prepare_payload();
}

struct Box {
  double left = 0, right = 0, top = 0, bottom = 0;
  bool contains(const cot::Point& p) const {
    return bottom <= p.Lat && p.Lat <= top && left <= p.Lon && p.Lon <= right;
  }
};

// The box of left, right, top and bottom when all four are given.
std::optional<Box> boxOf(const Request& r) {
  double v[4];
  const std::string_view names[4] = {"left", "right", "top", "bottom"};
  for (int i = 0; i < 4; ++i) {
    auto q = r.query(names[i]);
    if (!q || q->empty()) return std::nullopt;
    v[i] = cot::parseFloat(*q, 0);
  }
  return Box{v[0], v[1], v[2], v[3]};
}

void appendNumber(std::string& out, double x) {
  if (!json::AppendDouble(out, x)) out += '0';
}

}  // namespace

std::function<bool(const LineMeta&)> Marti::historyAccess(const IdentityPtr& id) const {
  if (d_.historyAccess) return d_.historyAccess(id);
  if (id && id->Admin) return {};
  return [](const LineMeta&) { return false; };
}

std::optional<cot::Event> Marti::latestStored(const IdentityPtr& id, const std::string& uid) const {
  History* h = history();
  if (!h || uid.empty()) return std::nullopt;
  HistoryQuery q;
  q.UID = uid;
  q.Limit = 1;
  q.Latest = true;
  q.Can = historyAccess(id);
  std::vector<cot::Event> found = h->Query(q);
  if (found.empty()) return std::nullopt;
  return std::move(found.back());
}

void Marti::martiCotXML(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  const std::string uid = r.pathValue("uid");
  // Only the groups count here: a message to everyone that the caller shares
  // no group with is answered from the history, where the line says so.
  if (MessagePtr m = d_.hub ? d_.hub->CachedEvent(uid) : MessagePtr{}; m && visibleTo(id, m->Groups)) {
    writeXML(w, 200, m->XML());
    return;
  }
  if (auto ev = latestStored(id, uid)) {
    writeXML(w, 200, ev->XML());
    return;
  }
  apiError(w, 404, "no event found for uid " + quoteText(uid));
}

void Marti::martiCotXMLAll(Request& r, Response& w) const {
  HistoryQuery q;
  q.UID = r.pathValue("uid");
  if (auto s = wholeNumber(r.query("secago").value_or(""))) q.Start = secondsBefore(cot::Now(), *s);
  // An unreadable bound is refused rather than dropped: dropping it would
  // answer the whole stored track for a request of the last minute.
  for (auto [name, bound] : {std::pair{"start", &q.Start}, std::pair{"end", &q.End}}) {
    auto v = r.query(name);
    if (!v || v->empty()) continue;
    auto t = cot::ParseTime(*v);
    if (!t) {
      apiError(w, 400, "start and end must be times: ISO 8601, or Unix seconds or milliseconds");
      return;
    }
    *bound = *t;
  }
  q.Limit = kTrackLimit;
  q.Can = historyAccess(identityOf(r));
  std::string doc(kEventsHead);
  if (History* h = history()) {
    for (const cot::Event& ev : h->Query(q)) ev.AppendXML(doc);
  }
  writeEvents(w, doc);
}

void Marti::martiCotSA(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  const std::optional<Box> box = boxOf(r);
  std::vector<MessagePtr> cached = d_.hub ? d_.hub->Cached() : std::vector<MessagePtr>{};
  size_t size = kEventsHead.size() + kEventsTail.size();
  std::erase_if(cached, [&](const MessagePtr& m) {
    if (!visibleTo(id.get(), *m) || (box && !box->contains(m->Event.Point))) return true;
    size += m->XML().size();
    return false;
  });
  std::string doc;
  doc.reserve(size);
  doc += kEventsHead;
  for (const MessagePtr& m : cached) doc += m->XML();
  writeEvents(w, doc);
}

void Marti::martiCotByUIDs(Request& r, Response& w) const {
  std::vector<std::string> uids;
  if (std::string_view body = utf8::TrimSpace(r.body()); !body.empty()) {
    json::Reader reader(body);
    if (!json::DecodeValue(reader, uids)) {
      apiError(w, 400, "expected a JSON list of UIDs");
      return;
    }
  }
  for (auto& [k, v] : r.queryValues()) {
    if (k != "uid") continue;
    for (std::string& u : splitList(v)) uids.push_back(std::move(u));
  }
  if (uids.size() > kMaxUIDs) {
    apiError(w, 400, "at most 10000 UIDs per request");
    return;
  }
  if (uids.empty()) {
    martiCotSA(r, w);
    return;
  }
  const IdentityPtr id = identityOf(r);
  // The cache first; every UID it cannot answer is looked up in one pass
  // over the history, however many there are.
  std::vector<MessagePtr> cached(uids.size());
  std::vector<std::string> missing;
  std::unordered_set<std::string_view> asked;
  for (size_t i = 0; i < uids.size(); ++i) {
    MessagePtr m = d_.hub ? d_.hub->CachedEvent(uids[i]) : MessagePtr{};
    if (m && visibleTo(id.get(), *m)) {
      cached[i] = std::move(m);
    } else if (!uids[i].empty() && asked.insert(uids[i]).second) {
      missing.push_back(uids[i]);
    }
  }
  std::unordered_map<std::string, cot::Event> stored;
  if (History* h = history(); h && !missing.empty()) stored = h->LatestOf(missing, historyAccess(id));
  std::string doc(kEventsHead);
  for (size_t i = 0; i < uids.size(); ++i) {
    if (cached[i]) {
      doc += cached[i]->XML();
    } else if (auto it = stored.find(uids[i]); it != stored.end()) {
      it->second.AppendXML(doc);
    }
  }
  writeEvents(w, doc);
}

void Marti::martiServerTime(Request&, Response& w) const {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  JsonText j;
  j.beginObject().key("iso").str(isoTime(now)).key("time").num(now.time_since_epoch().count()).endObject();
  marti::writeJSONText(w, 200, std::move(j.text()));
}

void Marti::martiGetCotData(Request& r, Response& w) const {
  const std::string uid = r.query("uid").value_or("");
  if (uid.empty()) {
    writeText(w, 400, "either uid or cotId must be specified as a request parameter");
    return;
  }
  const IdentityPtr id = identityOf(r);
  MessagePtr m = d_.hub ? d_.hub->CachedEvent(uid) : MessagePtr{};
  if (m && !visibleTo(id.get(), *m)) m = MessagePtr{};
  std::optional<cot::Event> stored;
  if (!m) stored = latestStored(id, uid);
  if (!m && !stored) {
    writeText(w, 404, "no event for uid " + quoteText(uid));
    return;
  }
  const bool asXML =
      !r.query("xml").value_or("").empty() || r.header("Accept").find("xml") != std::string_view::npos;
  if (asXML || !m) {
    writeXML(w, 200, m ? std::string(m->XML()) : stored->XML());
    return;
  }
  const cot::Event& ev = m->Event;
  std::string detail;
  ev.Detail().AppendXMLAs(detail, "detail");
  std::string j = "{\"ce\":";
  appendNumber(j, ev.Point.Ce);
  j += ",\"detail\":";
  json::AppendString(j, detail);
  j += ",\"hae\":";
  appendNumber(j, ev.Point.Hae);
  j += ",\"how\":";
  json::AppendString(j, ev.How);
  j += ",\"lat\":";
  appendNumber(j, ev.Point.Lat);
  j += ",\"le\":";
  appendNumber(j, ev.Point.Le);
  j += ",\"lon\":";
  appendNumber(j, ev.Point.Lon);
  j += ",\"remarks\":";
  json::AppendString(j, ev.Remarks());
  j += ",\"type\":";
  json::AppendString(j, ev.Type);
  j += ",\"uid\":";
  json::AppendString(j, ev.UID);
  j += '}';
  marti::writeJSONText(w, 200, std::move(j));
}

}  // namespace kelb::server
