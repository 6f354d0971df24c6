// The mission data feed endpoints the mission router hands over: attaching
// a catalogue feed to a mission with its filters, and detaching it.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// The text must be one finite number and nothing else. from_chars takes no leading plus, so one is
// dropped first; it does take "inf" and "nan", which isfinite turns away. "12x" fails because the
// end pointer stops short of the text's end.
bool finiteNumber(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

// "lon,lat" with two finite numbers.
bool pointPiece(std::string_view p) {
  // Exactly one comma: "1,2,3" and "1" both fail here, while an empty side as in "1," fails in
  // finiteNumber.
  const size_t comma = p.find(',');
  if (comma == std::string_view::npos || p.find(',', comma + 1) != std::string_view::npos) return false;
  return finiteNumber(p.substr(0, comma)) && finiteNumber(p.substr(comma + 1));
}

}  // namespace

// Gathers the pieces of all values into one ring, so a polygon may be spread over repeated
// parameters. "-77,38;-77,39;-76,39" gives "-77 38,-77 39,-76 39,-77 38".
std::string polygonParam(const std::vector<std::string>& values, bool* tooMany) {
  if (tooMany) *tooMany = false;
  std::vector<std::string> pieces;
  for (const std::string& v : values) {
    size_t start = 0;
    for (;;) {
      const size_t semi = v.find(';', start);
      std::string_view raw =
          std::string_view(v).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      std::string piece;
      for (char c : utf8::TrimSpace(raw))
        if (c != ' ') piece += c;
      if (!piece.empty()) {
        // Refused before any more work: the text can be as long as a query.
        if (pieces.size() == kMaxFilterPolygonPoints) {
          if (tooMany) *tooMany = true;
          return {};
        }
        pieces.push_back(std::move(piece));
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  if (pieces.size() < 3) return {};
  for (const std::string& p : pieces)
    if (!pointPiece(p)) return {};
  // The ends are compared as text, so "1,2" and "1.0,2" differ and a closing point is added, which
  // leaves the shape the same.
  if (pieces.back() != pieces.front()) {
    std::string first = pieces.front();
    pieces.push_back(std::move(first));
  }
  std::string out;
  for (std::string& p : pieces) {
    // pointPiece has made sure of exactly one comma, so find cannot miss.
    p[p.find(',')] = ' ';
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::vector<std::string> cotTypesParam(std::string_view value) {
  std::vector<std::string> types;
  if (auto list = textList(value)) {
    types = std::move(*list);
  } else {
    types = splitList(value);
  }
  std::sort(types.begin(), types.end());
  return types;
}

namespace {

void replyFeed(Response& w, const MissionAPI& api, boost::json::value data) {
  writeJSON(w, 200, api.deps().envelope("MissionFeed", std::move(data)));
}

}  // namespace

void MissionFeeds::missionFeedAdd(Request& r, Response& w) const {
  const MissionAPI& api = *d_.api;
  MissionPtr m = api.loadMissionAny(w, r);
  if (!m || !api.requirePermission(w, r, kPermWrite, *m)) return;

  const std::string uuid(utf8::TrimSpace(r.query("dataFeedUid").value_or("")));
  std::optional<DataFeedView> view;
  if (!uuid.empty() && d_.findFeed) view = d_.findFeed(uuid);
  if (!view) return apiError(w, 404, "no data feed with that dataFeedUid");
  const IdentityPtr id = identityOf(r);
  // An admin may use any feed, and a feed without filter groups needs none in common. Otherwise
  // one shared group is enough; with no identityGroups hook the caller counts as having no groups
  // and is refused.
  if (!(id && id->Admin) && !view->filterGroups.empty()) {
    std::vector<std::string> mine =
        api.deps().identityGroups ? api.deps().identityGroups(id) : std::vector<std::string>{};
    const bool shares = std::any_of(
        view->filterGroups.begin(), view->filterGroups.end(),
        [&](const std::string& g) { return std::find(mine.begin(), mine.end(), g) != mine.end(); });
    if (!shares) return apiError(w, 403, "you cannot use that data feed");
  }

  MissionFeed f;
  f.UID = r.query("uid").value_or("");
  // With a uid of the client's own, a repeated request finds the feed attached and changes
  // nothing; a new uid makes each request another attachment.
  if (f.UID.empty()) f.UID = cot::NewUID();
  f.DataFeedUID = uuid;
  f.FilterCallsign = std::string(utf8::TrimSpace(r.query("filterCallsign").value_or("")));
  // Tells an empty list from none: the change notice writes "[]" for a list given but empty, and
  // "null" when the parameter is missing or blank.
  bool typesGiven = false;
  if (auto t = r.query("filterCotTypes"); t && !t->empty()) {
    f.FilterCotTypes = cotTypesParam(*t);
    typesGiven = true;
  }
  if (std::vector<std::string> polys = queryAll(r, "filterPolygon"); !polys.empty()) {
    bool tooMany = false;
    f.FilterPolygon = polygonParam(polys, &tooMany);
    if (tooMany) return apiError(w, 400, "the polygon has too many points");
  }
  const std::string creator = firstNonEmpty(r.query("creatorUid").value_or(""), api.callerUID(r));

  auto added = addMissionFeed(m->Name, creator, f, typesGiven);
  if (!added) return missionStoreError(w, added.error());
  // A uid attached already is no error: nothing was stored, so no create is passed on, yet the
  // reply is still 200 with the feed as this request describes it.
  if (added->added && api.deps().rolMissionFeed)
    api.deps().rolMissionFeed("create", added->mission, f, &*view);
  replyFeed(w, api, api.missionFeedJSON(f));
}

void MissionFeeds::missionFeedDelete(Request& r, Response& w) const {
  const MissionAPI& api = *d_.api;
  MissionPtr m = api.loadMissionAny(w, r);
  if (!m || !api.requirePermission(w, r, kPermWrite, *m)) return;
  const std::string creator = firstNonEmpty(r.query("creatorUid").value_or(""), api.callerUID(r));
  auto removed = removeMissionFeed(m->Name, r.pathValue("uid"), creator);
  if (!removed) return missionStoreError(w, removed.error());
  // removeMissionFeed reports a missing uid as a value and not as an error, so it gets its own 404
  // here.
  if (!removed->removed) return apiError(w, 404, "that feed is not in the mission");
  if (api.deps().rolMissionFeed && d_.findFeed) {
    // The hook is given the catalogue entry; when findFeed has none for this feed, the hook is
    // skipped but the detaching stands.
    if (auto view = d_.findFeed(removed->feed.DataFeedUID))
      api.deps().rolMissionFeed("delete", removed->mission, removed->feed, &*view);
  }
  emptyReply(w);
}

}  // namespace kelb::server
