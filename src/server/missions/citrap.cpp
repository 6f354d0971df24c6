// CI-TRAP reports: the upload of a zip with its report.xml, the list with
// its filters, the download, the deletion and attachments to a report's
// mission.
#include "server/missions/citrap.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/http/body.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"
#include "server/frame/reply.hpp"
#include "xmltree/parse.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kReportNotFound = "report not found";
constexpr std::string_view kNoReportXML = "report.xml not found in the zip";

// A finite decimal number; none for anything else ("nan" and "inf" too).
std::optional<double> finiteNumber(std::string_view s) {
  s = utf8::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so "12abc" is refused. "1e999" overflows to infinity and is
  // refused too.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal: "0x1A" would pass as 26, but the x is not in this set.
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
          c == 'E'))
      return std::nullopt;
  return v;
}

// The report's time: unreadable, or past what the store can write (the
// year 9999), is the zero time.
cot::Time reportTime(std::string_view text) {
  auto t = cot::ParseTime(text);
  if (!t) return {};
  // Both limits are parsed once, on the first call, and count as valid times themselves.
  static const cot::Time latest = *cot::ParseTime("9999-12-31T23:59:59.999Z");
  static const cot::Time earliest = *cot::ParseTime("0001-01-01T00:00:00Z");
  if (*t > latest || *t < earliest) return {};
  return *t;
}

// A request without an identity and an anonymous one both give the empty name.
std::string userOf(const Request& r) {
  return r.identity && !r.identity->Anon ? r.identity->Name : std::string();
}

// A missing parameter and an empty one look the same to the callers.
std::string firstQuery(const Request& r, std::string_view name) {
  return r.query(name).value_or("");
}

}  // namespace

Result<std::unique_ptr<Reports>> Reports::OpenReports(const std::string& dataDir) {
  auto db = store::Collection<CITrapReport>::Open(
      (std::filesystem::path(dataDir) / "db" / "citrap.jsonl").string(), true);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<Reports>(new Reports(std::move(*db)));
}

// Takes "POINT(lon lat)" in any letter case, or the bare numbers. "Point(13.4 52.5)" loses its
// keyword and brackets and gives lon 13.4 and lat 52.5. With fewer than two parts the result is a
// default point; a part that is no number becomes 0 by itself, and parts after the second are
// ignored. Only white space separates, so "13.4,52.5" is a single part.
WKTPoint parseWKTPoint(std::string_view text) {
  // Upper case also turns an exponent's e into E, which finiteNumber accepts as well.
  std::string s = upperCase(utf8::TrimSpace(text));
  std::string_view v = s;
  if (v.size() > 4 && v.starts_with("POINT")) v.remove_prefix(5);
  v = utf8::TrimSpace(v);
  while (!v.empty() && (v.front() == '(' || v.front() == ')')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '(' || v.back() == ')')) v.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    size_t j = i;
    while (j < v.size() && !std::isspace(static_cast<unsigned char>(v[j]))) ++j;
    if (j > i) parts.push_back(v.substr(i, j - i));
    i = j;
  }
  WKTPoint p;
  if (parts.size() < 2) return p;
  p.lon = finiteNumber(parts[0]).value_or(0);
  p.lat = finiteNumber(parts[1]).value_or(0);
  return p;
}

// Without an identity nothing is visible. Administrators see every report, and a report without
// groups is visible to any identity. Otherwise the groups decide, as an empty mask when no mask
// function is set.
bool CITrap::reportVisible(const Identity* id, const CITrapReport& rep) const {
  if (!id) return false;
  if (id->Admin || rep.Groups.empty()) return true;
  return visibleTo(id, d_.mask ? d_.mask(rep.Groups) : GroupMask{});
}

// Serves both POST and PUT. The order matters: the body is read, report.xml found and the right to
// write checked before anything is stored; then come the zip, the report record and last the
// mission.
void CITrap::citrapPost(Request& r, Response& w) const {
  if (!places_.acquire(kReportWait)) return apiError(w, 503, "too many report uploads at once, try again");
  // Gives the place back on every return below. It is set up only after acquire succeeded, so a
  // refused request releases nothing.
  struct Release {
    Places& p;
    ~Release() { p.release(); }
  } release{places_};

  const std::string clientUid = firstQuery(r, "clientUid");
  std::string body;
  {
    BodySource src = bodySource(r, static_cast<int64_t>(kMaxReportBytes));
    char buf[65536];
    for (;;) {
      auto n = src(buf, sizeof buf);
      if (!n) {
        if (n.error().Is(ErrBodyTooLarge)) return apiError(w, 413, "CI-TRAP reports are limited to 64 MB");
        return apiError(w, 400, n.error().message());
      }
      if (*n == 0) break;
      // Counted here as well as in the source, and before the append, so body never grows past the
      // limit.
      if (body.size() + *n > kMaxReportBytes) return apiError(w, 413, "CI-TRAP reports are limited to 64 MB");
      body.append(buf, *n);
    }
  }
  auto zr = zip::Reader::FromMemory(body);
  if (!zr) return apiError(w, 400, "report must be a zip file");
  std::optional<xmltree::Node> root;
  bool chosen = false;
  // The first matching entry that can be opened decides. If it is too large, does not parse or has
  // another root element, later entries are not tried and the answer is 400. Only the end of the
  // name is compared, in lower case, so "docs/Report.XML" matches.
  for (size_t i = 0; i < zr->Count() && !chosen; ++i) {
    auto info = zr->Stat(i);
    if (!info || !ascii::Lower(info->name).ends_with("report.xml")) continue;
    auto data = zr->Read(i, kMaxReportXML);
    if (!data && !data.error().Is(zip::ErrTooLarge)) continue;  // cannot be opened: the next one
    chosen = true;
    if (!data) break;
    if (auto doc = xmltree::Parse(*data); doc && doc->Name == "report") root = std::move(*doc);
  }
  if (!root) return apiError(w, 400, kNoReportXML);

  CITrapReport rep;
  const auto attr = [&](std::string_view name) { return root->Attr(name); };
  // The id comes from the path, then from the report's own attribute, and only then is a new one
  // made.
  rep.ID = r.pathValue("id");
  if (rep.ID.empty()) rep.ID = attr("id");
  if (rep.ID.empty()) rep.ID = cot::NewUID();
  // The id becomes the report's key, the mission's name and part of the file's uid, so it has to
  // pass the rules for mission names.
  if (!validMissionName(rep.ID) || !utf8::HasNonSpace(rep.ID)) return apiError(w, 400, "invalid report id");
  rep.Type = attr("type");
  rep.Title = attr("title");
  rep.UserCallsign = attr("userCallsign");
  rep.UserDescription = attr("userDescription");
  rep.DateTime = reportTime(attr("dateTime"));
  rep.DateTimeDescription = attr("dateTimeDescription");
  rep.Location = attr("location");
  rep.LocationDescription = attr("locationDescription");
  rep.EventScale = attr("eventScale");
  rep.Importance = attr("importance");
  rep.Status = attr("status");
  rep.Tags = attr("tags");
  rep.ClientUID = clientUid;
  rep.Groups = d_.identityGroups ? d_.identityGroups(r.identity) : std::vector<std::string>{};
  // The position is worked out once here and stored, so that the bbox filter of citrapList need
  // not parse the location text.
  const WKTPoint p = parseWKTPoint(rep.Location);
  rep.Lat = p.lat;
  rep.Lon = p.lon;

  FilesDeps fd = d_.files();
  Resources* files = fd.res;
  if (!files) return apiError(w, 500, "files: the store is not open");
  // citrapGet and citrapDelete build the same uid from the id; all three must agree or the zip is
  // not found.
  const std::string fileUID = "citrap-" + rep.ID;
  const std::string user = userOf(r);
  const bool admin = r.identity && r.identity->Admin;
  // An existing report may be replaced only by the submitter of its zip or by an administrator; if
  // the zip is gone, only by an administrator. A new report may share its id with an existing
  // mission only when that mission's tool is "citrap".
  if (d_.reports->db().Get(rep.ID)) {
    ResourcePtr zipFile = files->Find(fileUID);
    if (!admin && (!zipFile || zipFile->UID != fileUID || zipFile->Submitter != user))
      return apiError(w, 403, "only the author or an administrator can change this report");
  } else if (auto m = d_.missions->Get(rep.ID); m && m->Tool != "citrap") {
    return apiError(w, 409, "a mission with this name already exists");
  }

  size_t at = 0;
  // Hands out the body piece by piece and returns 0 at its end: 10 bytes read 4 at a time give 4,
  // 4, 2, 0.
  store::Source src = [&](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, body.size() - at);
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return k;
  };
  auto staged = files->Blobs().Stage(src, static_cast<int64_t>(body.size()));
  if (!staged) return apiError(w, uploadFailureStatus(staged.error(), 500), staged.error());
  // The bytes are staged and not read again, so up to 64 MB are given up before the remaining
  // writes. clear() would keep the capacity.
  body = std::string();
  // Record, type and name in one write: the download never sees it half made.
  auto stored = files->StoreStaged(*staged, [&](const store::Stored& content) -> Result<Resource> {
    Resource rec;
    // Taking over the old key makes a repeated upload replace the file record instead of adding a
    // second one.
    if (ResourcePtr old = files->Find(fileUID); old && old->UID == fileUID) rec.Key = old->Key;
    rec.UID = fileUID;
    rec.Hash = content.hash;
    rec.Size = content.size;
    rec.Name = safeFileName(rep.Title.empty() ? rep.ID : rep.Title) + ".zip";
    rec.MIMEType = "application/zip";
    rec.Keywords = std::vector<std::string>{"citrap"};
    rec.Tool = "citrap";
    rec.Submitter = user;
    rec.Submitted = cot::Now();
    rec.Groups = rep.Groups;
    rec.Expiration = -1;
    return rec;
  });
  if (!stored) return apiError(w, 500, stored.error());
  // The hash is known only after the file is stored, so the report record follows it and a new
  // report is not listed before its zip exists.
  rep.Hash = stored->Hash;
  if (auto st = d_.reports->db().Put(rep.ID, rep); !st) return apiError(w, 500, st.error());

  (void)d_.missions->Records().Update(rep.ID, [&](Mission& m, bool exists) -> Result<bool> {
    if (exists) return true;  // kept as it is (false would remove it)
    m = Mission{};
    m.Name = rep.ID;
    m.GUID = cot::NewUID();
    m.Description = rep.Title;
    m.Tool = "citrap";
    m.CreatorUID = clientUid;
    m.CreatorUser = user;
    m.Created = cot::Now();
    m.Groups = rep.Groups;
    m.DefaultRole = std::string(kRoleSubscriber);
    m.Expiration = -1;
    // The uploading client becomes the owner; without a client uid the mission starts with no
    // subscriber.
    if (!clientUid.empty())
      m.Subs.push_back(MissionSub{clientUid, user, std::string(kRoleOwner), cot::Now()});
    MissionChange c;
    c.Type = kCreateMission;
    c.CreatorUID = clientUid;
    m.addChange(c);
    return true;
  });
  d_.log.Info("report received", {{"id", rep.ID}, {"title", rep.Title}, {"by", user}});
  boost::json::object out;
  out["id"] = rep.ID;
  writeJSON(w, 201, boost::json::value(std::move(out)));
}

void CITrap::citrapList(Request& r, Response& w) const {
  std::vector<CITrapReport> all;
  all = d_.reports->db().All();
  std::sort(all.begin(), all.end(),
            [](const CITrapReport& a, const CITrapReport& b) { return a.DateTime > b.DateTime; });
  const std::string keywords = ascii::Lower(firstQuery(r, "keywords"));
  const std::string type = simpleFold(firstQuery(r, "type"));
  const std::string callsign = simpleFold(firstQuery(r, "callsign"));
  std::optional<cot::Time> start, end;
  // A missing or unreadable time leaves that side of the window open.
  if (auto t = cot::ParseTime(firstQuery(r, "startTime"))) start = *t;
  if (auto t = cot::ParseTime(firstQuery(r, "endTime"))) end = *t;
  std::vector<double> box;
  if (auto b = r.query("bbox")) {
    std::string_view s = *b;
    // Pieces that are not numbers are dropped, and the filter below applies only when exactly four
    // remain, in the order west, south, east, north. "13,52,14,53" lets a report at longitude 13.4
    // and latitude 52.5 through.
    for (size_t from = 0;;) {
      const size_t comma = s.find(',', from);
      if (auto n = finiteNumber(s.substr(from, comma == s.npos ? s.npos : comma - from))) box.push_back(*n);
      if (comma == s.npos) break;
      from = comma + 1;
    }
  }
  int64_t limit = 0;
  if (auto m = r.query("maxReportCount")) {
    try {
      size_t used = 0;
      limit = std::stoll(*m, &used);
      // stoll stops at the first character it cannot use: "10x" reads 10 with used at 2 of 3, and
      // so sets no limit. Zero, negative and overflowing values mean no limit too.
      if (used != m->size()) limit = 0;
    } catch (...) {
      limit = 0;
    }
  }
  boost::json::array list;
  for (const auto& rep : all) {
    // Counts the reports accepted so far, not those looked at, so a limit of 5 gives the five
    // newest that match.
    if (limit > 0 && static_cast<int64_t>(list.size()) >= limit) break;
    if (!reportVisible(r.identity.get(), rep)) continue;
    // The keywords are one piece of text, not a list of words: "fire north" must occur just so in
    // the joined title, description and tags. Type and callsign below must match as a whole, apart
    // from letter case.
    if (!keywords.empty() &&
        ascii::Lower(rep.Title + " " + rep.UserDescription + " " + rep.Tags).find(keywords) ==
            std::string::npos)
      continue;
    if (!type.empty() && simpleFold(rep.Type) != type) continue;
    if (!callsign.empty() && simpleFold(rep.UserCallsign) != callsign) continue;
    // A report without a readable time cannot be placed after the start, so any start bound leaves
    // it out.
    if (start && (rep.DateTime.IsZero() || rep.DateTime < *start)) continue;
    if (end && rep.DateTime > *end) continue;
    if (box.size() == 4 && (rep.Lon < box[0] || rep.Lon > box[2] || rep.Lat < box[1] || rep.Lat > box[3]))
      continue;
    boost::json::object v;
    v["dateTime"] = viewTime(rep.DateTime);
    v["dateTimeDescription"] = rep.DateTimeDescription;
    v["eventScale"] = rep.EventScale;
    v["id"] = rep.ID;
    v["importance"] = rep.Importance;
    v["location"] = rep.Location;
    v["locationDescription"] = rep.LocationDescription;
    v["status"] = rep.Status;
    v["title"] = rep.Title;
    v["type"] = rep.Type;
    v["userCallsign"] = rep.UserCallsign;
    v["userDescription"] = rep.UserDescription;
    list.push_back(std::move(v));
  }
  writeJSON(w, 200, boost::json::value(std::move(list)));
}

void CITrap::citrapGet(Request& r, Response& w) const {
  const std::string id = r.pathValue("id");
  auto rep = d_.reports->db().Get(id);
  // A report the caller may not see gets the same answer as one that does not exist, so the reply
  // does not reveal it.
  if (!rep || !reportVisible(r.identity.get(), *rep)) return apiError(w, 404, kReportNotFound);
  serveResource(d_.files(), r, w, "citrap-" + id);
}

void CITrap::citrapDelete(Request& r, Response& w) const {
  const std::string id = r.pathValue("id");
  auto rep = d_.reports->db().Get(id);
  if (!rep) return apiError(w, 404, kReportNotFound);
  FilesDeps fd = d_.files();
  const std::string fileUID = "citrap-" + id;
  ResourcePtr zipFile = fd.res ? fd.res->Find(fileUID) : nullptr;
  const bool admin = r.identity && r.identity->Admin;
  // The same rule as for replacing a report: without its zip there is no author to compare, and
  // only an administrator may delete it.
  if (!admin && (!zipFile || zipFile->UID != fileUID || zipFile->Submitter != userOf(r)))
    return apiError(w, 403, "only the author or an administrator can delete a report");
  (void)d_.reports->db().Delete(id);
  // The file goes after the report record, so the list does not offer a report whose zip was just
  // removed.
  if (fd.res) (void)fd.res->Delete(fileUID);
  // Only the report's own mission goes, with its cached item events.
  (void)d_.missions->DeleteIf(id, [](const Mission& m) { return m.Tool == "citrap"; });
  emptyReply(w);
}

void CITrap::citrapAttachment(Request& r, Response& w) const {
  std::string name = r.pathValue("id");
  // The path id wins, then the first of these parameters that is not empty. With no name at all
  // the file is stored without being added to a mission.
  for (const char* q : {"id", "reportId", "missionName"})
    if (name.empty()) name = firstQuery(r, q);
  std::optional<Mission> m;
  if (!name.empty()) {
    m = d_.missions->Get(name);
    // Visibility and write permission are settled before storeUpload runs, so a refused caller
    // leaves no file behind.
    if (!m || !d_.api->missionVisible(r.identity.get(), *m)) return apiError(w, 404, kReportNotFound);
    if (!d_.api->canWriteMission(r, *m))
      return apiError(w, 403, "your mission role does not allow MISSION_WRITE");
  }
  const std::string clientUid = firstQuery(r, "clientUid");
  Resource tmpl;
  tmpl.UID = cot::NewUID();
  tmpl.Name = firstQuery(r, "filename");
  tmpl.Keywords = std::vector<std::string>{"citrap", "attachment"};
  tmpl.Tool = "citrap";
  tmpl.CreatorUID = clientUid;
  tmpl.Submitter = userOf(r);
  tmpl.Groups = d_.identityGroups ? d_.identityGroups(r.identity) : std::vector<std::string>{};
  FilesDeps fd = d_.files();
  UploadResult up = storeUpload(fd, r, tmpl);
  // An error that still carries status 200 is answered as 500.
  if (up.status != 200 || !up.err) return apiError(w, up.status == 200 ? 500 : up.status, up.err.error());
  if (m) {
    // The mission was looked up before the upload. If it has been deleted since, the file stays
    // stored and the request still succeeds; any other error is a 500.
    auto put = d_.excheck->missionPutContent(m->Name, clientUid, up.record);
    if (!put && !put.error().Is(ErrMissionNotFound)) return apiError(w, 500, put.error());
  }
  writeJSON(w, 200, boost::json::value(legacyMetadata(up.record)));
}

void citrapRoutes(const std::shared_ptr<CITrap>& ct, const RouteAdder& client) {
  using Fn = void (CITrap::*)(Request&, Response&) const;
  // Each handler holds its own shared_ptr, so the CITrap object lives as long as a route can call
  // it.
  auto bind = [ct](Fn fn) -> Handler { return [ct, fn](Request& r, Response& w) { ((*ct).*fn)(r, w); }; };
  auto opt = [](std::string name) {
    RouteOptions o;
    o.name = std::move(name);
    // All routes here are marked blocking, since their handlers work on the stores directly.
    o.blocking = true;
    return o;
  };
  // The archive is spooled; the handler answers a body past 64 MiB itself.
  RouteOptions upload = opt("citrapPost");
  // One MiB above the report limit leaves room for a slightly larger body to reach the handler and
  // get its own 413.
  upload.maxBody = kMaxReportBytes + (size_t{1} << 20);
  upload.streamBody = true;
  upload.tooLarge = "CI-TRAP reports are limited to 64 MB";
  client("GET /Marti/api/citrap", bind(&CITrap::citrapList), opt("citrapList"));
  client("POST /Marti/api/citrap", bind(&CITrap::citrapPost), upload);
  RouteOptions attach = opt("citrapAttachment");
  attach.streamBody = true;
  // The cap is asked for through a function rather than copied when the routes are set up, so a
  // later value can take effect.
  attach.bodyLimit = [ct] { return ct->uploadCap(); };
  client("POST /Marti/api/citrap/attachment", bind(&CITrap::citrapAttachment), attach);
  client("POST /Marti/api/citrap/{id}/attachment", bind(&CITrap::citrapAttachment), attach);
  client("GET /Marti/api/citrap/{id}", bind(&CITrap::citrapGet), opt("citrapGet"));
  // PUT runs the same handler as POST; the id in the path then takes precedence over the one in
  // report.xml.
  client("PUT /Marti/api/citrap/{id}", bind(&CITrap::citrapPost), upload);
  client("DELETE /Marti/api/citrap/{id}", bind(&CITrap::citrapDelete), opt("citrapDelete"));
}

}  // namespace kelb::server
