// The data package table over the stored files (/DataPackageTable: list,
// upload, privacy, name and keywords, delete), the broadcast of a package to
// TAK clients, the QR code of its import link and the mission table.
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cot/uid.hpp"
#include "qr/qr.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/files/files.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/fts/frame.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

// Serves the table of data packages kept in the file store. Each handler fetches the file
// dependencies and most also take the caller's identity, then narrows the files to what that
// caller may see or owns before it answers. Listing, sharing and the QR code go by visibility,
// while a change or a deletion also asks for ownership. The changing handlers work through the
// request's objects in order, so an error part way leaves the earlier objects done.
constexpr std::string_view kFtsNoPackage = "data package not found";

// One row of the table, written straight into the reply (keys in order).
void ftsAppendPackageRow(std::string& out, const Resource& f) {
  // The literal pieces carry the quotes, colons and commas; values go through the JSON writer,
  // which escapes them.
  out += "{\"CreatorUid\":";
  json::AppendString(out, f.CreatorUID);
  out += ",\"Hash\":";
  json::AppendString(out, f.Hash);
  std::string keywords;
  if (f.Keywords) {
    for (const std::string& k : *f.Keywords) {
      // The comma is added only once there is text: "a" and "b" give "a,b", and an absent list
      // gives an empty string, not null.
      if (!keywords.empty()) keywords += ',';
      keywords += k;
    }
  }
  out += ",\"Keywords\":";
  json::AppendString(out, keywords);
  out += ",\"Name\":";
  json::AppendString(out, f.Name);
  out += ",\"PrimaryKey\":";
  json::AppendInt(out, f.Key);
  // Privacy is held in the Tool field: exactly "private" is reported as 1, any other value as 0.
  // ftsPackageChange sets the same field.
  out += f.Tool == "private" ? ",\"Privacy\":1" : ",\"Privacy\":0";
  out += ",\"Size\":";
  json::AppendInt(out, f.Size);
  out += ",\"SubmissionDateTime\":";
  // A submission time that is not set goes out as an empty string instead of a formatted zero
  // date.
  json::AppendString(out, f.Submitted.IsZero() ? std::string() : isoTime(f.Submitted.ToSys()));
  out += ",\"SubmissionUser\":";
  json::AppendString(out, f.Submitter);
  out += ",\"UID\":";
  json::AppendString(out, f.UID);
  out += '}';
}

// Without a provider this is an empty FilesDeps, so callers test res before they use the store.
FilesDeps ftsFiles(const FtsDeps& d) {
  return d.files ? d.files() : FilesDeps{};
}

void ftsPackageList(const FtsDeps& d, Request& r, Response& w) {
  const FilesDeps fd = ftsFiles(d);
  const IdentityPtr id = identityOf(r);
  // 100,000 files make a large reply: written as text, not as a tree.
  detail::beginJSON(w, 200);
  std::string& b = w.body();
  // Taken before the first append, so that finishJSON is given the whole text written here.
  const size_t from = b.size();
  b += "{\"DataPackages\":[";
  bool first = true;
  // With no file store the reply is still valid JSON: an empty list with status 200.
  if (fd.res) {
    for (const ResourcePtr& f : fd.res->Newest()) {
      // The store also holds files that are not packages, so the flag is tested before the
      // caller's visibility.
      if (!f->Package || !resourceVisible(fd, id.get(), *f)) continue;
      if (!first) b += ',';
      first = false;
      ftsAppendPackageRow(b, *f);
    }
  }
  b += "]}";
  detail::finishJSON(w, from);
}

// Fills a record from the query and the identity and hands it with the request to storeUpload. The
// record that comes back, not the one filled here, supplies the hash sent as the plain text reply.
void ftsPackageUpload(const FtsDeps& d, Request& r, Response& w) {
  const FilesDeps fd = ftsFiles(d);
  if (!fd.res) return writeText(w, 503, "the file store is not open");
  const IdentityPtr id = identityOf(r);
  Resource t;
  t.UID = cot::NewUID();
  t.Name = r.query("filename").value_or("");
  t.CreatorUID = r.query("creatorUid").value_or("");
  t.Keywords = std::vector<std::string>{"missionpackage"};
  t.MIMEType = "application/x-zip-compressed";
  t.Tool = "public";
  t.Package = true;
  // An anonymous or missing identity leaves the submitter empty.
  t.Submitter = id && !id->Anon ? id->Name : std::string();
  // The groups come from the caller's identity, not from anything in the request.
  if (fd.identityGroups) t.Groups = fd.identityGroups(id);
  UploadResult res = storeUpload(fd, r, std::move(t));
  if (!res.err) return writeText(w, res.status, res.err.error().message());
  d.log.Info("data package uploaded through the FreeTAKServer API",
             {{"name", res.record.Name}, {"user", res.record.Submitter}, {"uid", res.record.UID}});
  writeText(w, 200, res.record.Hash);
}

// The stored files whose primary key, in decimal, is key.
std::vector<ResourcePtr> ftsByKey(Resources& res, std::string_view key) {
  std::vector<ResourcePtr> out;
  // An object without a primary key therefore matches no file.
  if (key.empty()) return out;
  for (const ResourcePtr& f : res.Newest()) {
    // Compared as text, so no parsing can fail or overflow: "7" finds key 7, "07" finds nothing.
    if (std::to_string(f->Key) == key) out.push_back(f);
  }
  return out;
}

// An empty field means "leave as it is", so a name cannot be cleared here. Unknown keys and files
// the caller does not own are passed over, and the reply is still "success".
void ftsPackageChange(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  const FilesDeps fd = ftsFiles(d);
  const IdentityPtr id = identityOf(r);
  for (const ftsBody& e : ftsObjects(*b, "DataPackages")) {
    if (!fd.res) break;
    const std::string privacy = e.str("Privacy"), name = e.str("Name"), keywords = e.str("Keywords");
    // Stays unset when no keywords were sent, which the update below tells apart from a list to
    // store.
    std::optional<std::vector<std::string>> words;
    if (!keywords.empty()) {
      words = splitList(keywords);
      if (auto st = checkKeywords(*words); !st) return writeText(w, 400, st.error().message());
    }
    for (const ResourcePtr& f : ftsByKey(*fd.res, e.str("PrimaryKey"))) {
      if (!resourceOwner(id.get(), *f)) continue;
      // The edit is made on the record that Update hands in; f serves only to find the file and
      // check its owner.
      auto st = fd.res->Update(f->UID, [&](Resource& rec) -> Status {
        // "1" and "true" make the package private; any other text that is not empty, such as "0",
        // makes it public.
        if (!privacy.empty()) rec.Tool = privacy == "1" || privacy == "true" ? "private" : "public";
        if (!name.empty()) rec.Name = safeFileName(name);
        if (words) rec.Keywords = *words;
        return Ok();
      });
      // A file that went in between is skipped like one that never was.
      if (!st && !st.error().Is(store::ErrNotFound)) return writeTextError(w, 500, st.error());
    }
  }
  writeText(w, 200, "success");
}

// Objects whose file is unknown, hidden from the caller or owned by someone else are skipped, so
// "success" does not tell how many files went.
void ftsPackageDelete(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  const FilesDeps fd = ftsFiles(d);
  const IdentityPtr id = identityOf(r);
  for (const ftsBody& e : ftsObjects(*b, "DataPackages")) {
    if (!fd.res) break;
    const boost::json::value* h = e.value("hash");
    // A lower-case "hash" counts only as a JSON string; a number, null or empty string there falls
    // through to "Hash".
    std::string key = h && h->is_string() ? ftsText(*h) : std::string();
    if (key.empty()) key = e.str("Hash");
    if (key.empty()) continue;
    ResourcePtr f = lookupFor(fd, id.get(), key);
    if (!f || !resourceOwner(id.get(), *f)) continue;
    // A file that another request deleted after the lookup counts as deleted, not as an error.
    if (auto st = fd.res->Delete(f->UID); !st && !st.error().Is(store::ErrNotFound))
      return writeTextError(w, 500, st.error());
    d.log.Info("data package deleted through the FreeTAKServer API",
               {{"uid", f->UID}, {"user", id ? id->Name : std::string()}});
  }
  writeText(w, 200, "success");
}

// Takes the key from the body, else from the query, and lets the dashboard share the file. The
// reply carries the link that shareFile returns.
void ftsBroadcastPackage(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  std::string key = b->first({"DataPackageUID", "hash", "uid"});
  if (key.empty()) key = r.query("DataPackageUID").value_or("");
  const FilesDeps fd = ftsFiles(d);
  const IdentityPtr id = identityOf(r);
  // A file the caller may not see is answered as one that does not exist.
  ResourcePtr f = fd.res && !key.empty() ? lookupFor(fd, id.get(), key) : nullptr;
  if (!f) return writeText(w, 404, kFtsNoPackage);
  // Asked for after the lookup, so an unknown file gives 404 even where sharing is not available.
  Dashboard* dash = d.dashboard ? d.dashboard() : nullptr;
  if (!dash) return writeText(w, 503, "sharing files is not available on this server");
  const std::string requestHost = dash->deps().hostOf ? dash->deps().hostOf(r) : std::string();
  auto url = dash->shareFile(id, *f, {}, "", requestHost);
  if (!url) return apiError(w, url.error().status, url.error().message);
  boost::json::object o;
  o["ok"] = true;
  o["url"] = *url;
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void ftsQR(const FtsDeps& d, Request& r, Response& w) {
  const std::string key = r.query("datapackage_id").value_or("");
  const FilesDeps fd = ftsFiles(d);
  const IdentityPtr id = identityOf(r);
  // The same answer for a file the caller may not see as for a missing one:
  // the code would tell its UID.
  ResourcePtr f = fd.res && !key.empty() ? lookupFor(fd, id.get(), key) : nullptr;
  if (!f) return writeText(w, 404, kFtsNoPackage);
  auto cfg = d.config();
  // A port of zero or below means the service is off, and a link to it would lead nowhere.
  if (cfg->ports.http <= 0) return writeText(w, 409, "the HTTP port is turned off; no import link can be made");
  // The hash parameter is filled with the file's UID, not with its Hash field.
  const std::string inner = fmt::format("http://{}:{}/Marti/sync/content?hash={}", HostForURL(cfg->address),
                                        cfg->ports.http, f->UID);
  // The inner address is escaped as a whole, so that its own "?" and "=" stay inside the url
  // parameter.
  auto code = qr::EncodeBytes("tak://com.atakmap.app/import?url=" + escapeQuery(inner), qr::LevelM);
  if (!code) return writeTextError(w, 500, code.error());
  w.result(boost::beast::http::status::ok);
  w.set(boost::beast::http::field::content_type, "image/png");
  w.body() = code->PNG(8, 4);
  // The body was assigned directly, so the length header has to be set from it here.
  w.prepare_payload();
}

// Without a dashboard the answer is an empty array with status 200, not an error.
void ftsMissions(const FtsDeps& d, Request& r, Response& w) {
  Dashboard* dash = d.dashboard ? d.dashboard() : nullptr;
  boost::json::array list = dash ? dash->missionList(identityOf(r)) : boost::json::array();
  writeJSON(w, 200, boost::json::value(std::move(list)));
}

}  // namespace

// Each route captures the shared pointer by value, which keeps the dependencies alive as long as
// the route.
void ftsPackageRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.user("GET /DataPackageTable", [d](Request& r, Response& w) { ftsPackageList(*d, r, w); },
           {.name = "ftsDataPackages"});
  // The upload goes through the file intake like the TAK sync upload: the
  // body spooled to a file within the upload limit.
  auto cfg = d->config;
  // The body limit is a function, so it is worked out from the configuration at the time of the
  // call and not fixed at registration.
  add.user("POST /DataPackageTable", [d](Request& r, Response& w) { ftsPackageUpload(*d, r, w); },
           {.name = "ftsDataPackages",
            .bodyLimit = [cfg] { return uploadBodyCap(cfg ? *cfg() : Config()); },
            .blocking = true,
            .streamBody = true});
  add.user("PUT /DataPackageTable", [d](Request& r, Response& w) { ftsPackageChange(*d, r, w); },
           {.name = "ftsDataPackages", .blocking = true});
  add.user("DELETE /DataPackageTable", [d](Request& r, Response& w) { ftsPackageDelete(*d, r, w); },
           {.name = "ftsDataPackages", .blocking = true});
  add.user("POST /BroadcastDataPackage", [d](Request& r, Response& w) { ftsBroadcastPackage(*d, r, w); },
           {.name = "ftsBroadcastPackage"});
  add.user("GET /GenerateQR", [d](Request& r, Response& w) { ftsQR(*d, r, w); }, {.name = "ftsQR"});
  add.user("GET /MissionTable", [d](Request& r, Response& w) { ftsMissions(*d, r, w); }, {.name = "ftsMissions"});
}

}  // namespace kelb::server
