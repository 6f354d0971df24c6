// The TAK sync endpoints over the stored files: uploads, data packages,
// search, download, the three metadata changes, the file list and deletion.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/files/files.hpp"
#include "server/frame/reply.hpp"
#include "server/http/body.hpp"
#include "server/identity/errors.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

// Each request is answered from the shared record index behind FilesDeps: parameters are read from
// the query, the path or a small body, a record is found or built, and the reply is plain text or
// JSON. The two upload handlers fill a Resource and hand it to storeUpload. Changes look the
// record up first, then address it by its uid through Update or Delete, since the caller's key may
// have been a content hash. FileRoutes builds one Handlers object that its routes share; the
// handlers are const and keep no state between requests.
constexpr size_t kMaxKeywords = 1000;
constexpr size_t kMaxKeywordBytes = 256;
// This limit applies to the JSON body of one keyword change, in bytes. It can be reached before
// the other two: 1000 keywords of 256 bytes would need 256000 bytes, so a very long list has to be
// added in several requests.
constexpr size_t kMaxKeywordBody = 65536;

std::string param(const Request& r, std::string_view name) {
  return r.query(name).value_or("");
}

// Collects the values of a repeated parameter in query order, so "keyword=a&keyword=b" gives a and
// b, whereas param yields a single string. Empty values are kept; callers that mind must drop
// them.
std::vector<std::string> params(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.queryValues()) {
    if (k == name) out.push_back(std::move(v));
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number; what does not parse counts as 0.
double number(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12.5" gives 12.5, while "12.5m", an empty text and a value
  // out of range give 0. Texts such as "inf" and "nan" do parse, which is why syncUpload still
  // tests for a finite result.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Unlike number, this tells a bad text from a real 0: " +60 " gives 60, while "60s", an empty text
// or a value beyond 64 bits gives nullopt, which the caller can refuse.
std::optional<int64_t> parseInt64(std::string_view s) {
  s = trimSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An absent and an anonymous identity both give an empty name, so uploads by either are stored
// with an empty Submitter.
std::string userOf(const Identity* id) {
  return id && !id->Anon ? id->Name : std::string();
}

void writeEmpty(Response& w) {
  writeText(w, 200, "");
}

// The uid travels in the parameter named hash. That works because the record lookup tries a key as
// a uid before it tries it as a content hash. The uid is escaped because an uploader may have
// chosen it freely.
std::string contentURL(const FilesDeps& d, const Request& r, std::string_view uid) {
  return (d.baseURL ? d.baseURL(r) : std::string()) + "/Marti/sync/content?hash=" + escapeQuery(uid);
}

// Whether a caller belongs to a group, reading or writing.
bool memberOf(const FilesDeps& d, const Identity* id, const std::string& group) {
  if (!id || !d.mask) return false;
  GroupMask m = d.mask({group});
  return id->In.Intersects(m) || id->Out.Intersects(m);
}

// A text of the query compared with a record's, without regard to case.
bool containsFolded(std::string_view hay, const std::string& foldedNeedle) {
  return foldCase(hay).find(foldedNeedle) != std::string::npos;
}

// Different criteria must all hold, but one matching keyword is enough. An empty criterion is
// skipped, so a query without any returns every record the caller may see. Name matches on a part
// of the text; tool and keywords must match whole, all three without regard to case; uid, mimetype
// and creatorUid must be identical. The newest-first order of the index is kept.
std::vector<ResourcePtr> searchResources(const FilesDeps& d, const Request& r) {
  std::vector<std::string> keywords = splitList(param(r, "keywords"));
  for (auto& k : params(r, "keyword")) {
    if (!k.empty()) keywords.push_back(std::move(k));
  }
  // The query's texts are folded once here, so the loop only has to fold the record's side.
  for (auto& k : keywords) k = foldCase(k);
  const std::string tool = foldCase(param(r, "tool"));
  const std::string name = foldCase(firstNonEmpty(param(r, "name"), param(r, "filename")));
  const std::string uid = param(r, "uid");
  // Records are indexed by lower-case hashes and the comparison below is exact, so a hash typed in
  // capitals must be lowered first.
  const std::string hash = asciiLower(param(r, "hash"));
  const std::string mimetype = param(r, "mimetype");
  const std::string creator = param(r, "creatorUid");
  const Identity* id = r.identity.get();
  std::vector<ResourcePtr> out;
  for (const ResourcePtr& rec : d.res->Newest()) {
    if (!uid.empty() && rec->UID != uid) continue;
    if (!hash.empty() && rec->Hash != hash) continue;
    if (!mimetype.empty() && rec->MIMEType != mimetype) continue;
    if (!creator.empty() && rec->CreatorUID != creator) continue;
    // A record without a tool counts as "public", the same default the uploads fill in, so a
    // search for tool=public finds both.
    if (!tool.empty() && foldCase(rec->Tool.empty() ? std::string_view("public") : rec->Tool) != tool)
      continue;
    if (!name.empty() && !containsFolded(rec->Name, name)) continue;
    if (!keywords.empty()) {
      bool any = false;
      for (const auto& k : rec->Keywords.value_or(std::vector<std::string>{})) {
        std::string f = foldCase(k);
        if (std::find(keywords.begin(), keywords.end(), f) != keywords.end()) {
          any = true;
          break;
        }
      }
      if (!any) continue;
    }
    // Visibility is tested before a record joins the result, so the count that syncSearch reports
    // does not reveal records hidden from the caller.
    if (!resourceVisible(d, id, *rec)) continue;
    out.push_back(rec);
  }
  return out;
}

// Holds its own copy of the dependencies, so a handler does not rely on the FilesDeps passed at
// registration staying alive.
struct Handlers {
  FilesDeps d;

  // Fills the record from the query alone and refuses bad keywords or coordinates before
  // storeUpload takes the content. The list parameter "keywords" and each repeated "keyword" are
  // joined into one list, and the limits apply to the joined list.
  void syncUpload(Request& r, Response& w) const {
    const Identity* id = r.identity.get();
    Resource t;
    t.Name = param(r, "name");
    std::vector<std::string> keywords = splitList(param(r, "keywords"));
    for (auto& k : params(r, "keyword")) keywords.push_back(std::move(k));
    if (auto st = checkKeywords(keywords); !st) {
      writeText(w, 400, "upload failed: " + st.error().message());
      return;
    }
    t.Keywords = std::move(keywords);
    t.Tool = firstNonEmpty(param(r, "tool"), std::string("public"));
    t.CreatorUID = firstNonEmpty(param(r, "creatorUid"), param(r, "CreatorUid"));
    t.UID = param(r, "uid");
    // A caller that names no uid gets a fresh one, so such an upload makes a new record; a named
    // uid may meet an existing record, which OnExisting::OwnerOnly then governs.
    if (t.UID.empty()) t.UID = cot::NewUID();
    struct {
      const char* name;
      double* field;
    } coords[] = {{"latitude", &t.Lat}, {"longitude", &t.Lon}, {"altitude", &t.Alt}};
    for (auto& c : coords) {
      *c.field = number(param(r, c.name));
      // Checked before any content is written: such a record cannot be stored.
      if (!std::isfinite(*c.field)) {
        writeText(w, 400, fmt::format("upload failed: {} is not a finite number", c.name));
        return;
      }
    }
    t.Submitter = userOf(id);
    t.Groups = d.identityGroups ? d.identityGroups(r.identity) : std::vector<std::string>{};
    UploadResult res = storeUpload(d, r, std::move(t), OnExisting::OwnerOnly);
    if (!res.err) {
      // A refusal with status 403 is passed on in its own words; other failures get the "upload
      // failed" prefix.
      if (res.status == 403) {
        writeText(w, 403, res.err.error().message());
      } else {
        writeText(w, res.status, "upload failed: " + res.err.error().message());
      }
      return;
    }
    // The record was moved into storeUpload, so name and size must be read from the returned one,
    // not from t.
    d.log.Info("file uploaded", {{"name", res.record.Name}, {"user", userOf(id)}, {"size", res.record.Size}});
    writeJSON(w, 200, boost::json::value(legacyMetadata(res.record)));
  }

  // The claimed hash also serves as the record's uid, which lets a client later ask for the
  // package by the hash it sent. Unlike syncUpload, only the first non-empty of "keyword" and
  // "keywords" is used, with "missionpackage" as the default.
  void missionUpload(Request& r, Response& w) const {
    const Identity* id = r.identity.get();
    Resource t;
    const std::string hash = asciiLower(trimSpace(param(r, "hash")));
    t.UID = hash;
    // A claimed content hash is checked against the content.
    if (store::ValidHash(hash)) t.Hash = hash;
    t.Name = param(r, "filename");
    // A name without any dot gets the package extension: "plan" becomes "plan.zip", while
    // "plan.kmz" and an empty name stay as they are.
    if (!t.Name.empty() && t.Name.find('.') == std::string::npos) t.Name += ".zip";
    t.MIMEType = firstNonEmpty(param(r, "mimetype"), std::string("application/x-zip-compressed"));
    t.Keywords =
        splitList(firstNonEmpty(param(r, "keyword"), param(r, "keywords"), std::string("missionpackage")));
    if (auto st = checkKeywords(*t.Keywords); !st) {
      writeText(w, 400, "upload failed: " + st.error().message());
      return;
    }
    t.Tool = firstNonEmpty(param(r, "tool"), std::string("public"));
    t.CreatorUID = firstNonEmpty(param(r, "creatorUid"), param(r, "CreatorUid"));
    std::vector<std::string> groups = params(r, "groups");
    // Administrators may name any group. For others, including callers without an identity, the
    // groups they do not belong to are silently dropped rather than failing the upload.
    if (!groups.empty() && !(id && id->Admin)) {
      // Nobody files a package into a group it is not in.
      std::erase_if(groups, [&](const std::string& g) { return !memberOf(d, id, g); });
    }
    // This must follow the filter, because it also covers a list that the filter emptied. A member
    // of Red who names Red and Blue files into Red; one who names only Blue falls back to the
    // caller's own groups.
    if (groups.empty() && d.identityGroups) groups = d.identityGroups(r.identity);
    t.Groups = std::move(groups);
    t.Package = true;
    t.Submitter = userOf(id);
    UploadResult res = storeUpload(d, r, std::move(t), OnExisting::OwnerOrNewUID);
    if (!res.err) {
      writeText(w, res.status, "upload failed: " + res.err.error().message());
      return;
    }
    const Resource& rec = res.record;
    d.log.Info("data package uploaded",
               {{"name", rec.Name}, {"user", userOf(id)}, {"size", rec.Size}, {"uid", rec.UID}});
    writeText(w, 200, contentURL(d, r, rec.UID));
  }

  // The blob is checked as well as the record, so a client is not sent to a download URL whose
  // content is gone.
  void missionQuery(Request& r, Response& w) const {
    ResourcePtr rec = lookupFor(d, r.identity.get(), param(r, "hash"));
    if (!rec || !d.res->Blobs().Exists(rec->Hash)) {
      writeText(w, 404, "File not found");
      return;
    }
    writeText(w, 200, contentURL(d, r, rec->UID));
  }

  void syncSearch(Request& r, Response& w) const {
    auto found = searchResources(d, r);
    boost::json::array results;
    results.reserve(found.size());
    for (const auto& rec : found) results.emplace_back(legacyMetadata(*rec));
    boost::json::object o;
    // The count is taken from found, because results is moved into the object on the next line.
    o["resultCount"] = static_cast<int64_t>(found.size());
    o["results"] = std::move(results);
    writeJSON(w, 200, boost::json::value(std::move(o)));
  }

  void apiSyncSearch(Request& r, Response& w) const {
    boost::json::array data;
    for (const auto& rec : searchResources(d, r)) data.emplace_back(resourceJSON(*rec));
    writeJSON(w, 200, d.envelope("Resource", std::move(data)));
  }

  void syncContent(Request& r, Response& w) const {
    // "hash" wins when both are given. Either way a single key is passed on, and it may be a uid
    // even under "hash", as the links made by contentURL are.
    std::string key = firstNonEmpty(param(r, "hash"), param(r, "uid"));
    if (key.empty()) {
      writeText(w, 400, "hash or uid is required");
      return;
    }
    serveResource(d, r, w, key);
  }

  // Serves both the download and the change under one path: GET and HEAD return the content, and
  // any other method sets the tool from the request body. The lookup comes before the owner check,
  // so an unknown key answers 404 and a file of someone else 403.
  void metadataTool(Request& r, Response& w) const {
    const std::string key = r.pathValue("hash");
    if (r.method() == boost::beast::http::verb::get || r.method() == boost::beast::http::verb::head) {
      serveResource(d, r, w, key);
      return;
    }
    ResourcePtr rec = lookupFor(d, r.identity.get(), key);
    if (!rec) {
      writeText(w, 404, "File not found");
      return;
    }
    auto body = bodyText(r, 1024);
    std::string_view tool = body ? trimSpace(*body) : std::string_view();
    while (tool.starts_with('"')) tool.remove_prefix(1);
    while (tool.ends_with('"')) tool.remove_suffix(1);
    // The second trim removes spaces that stood inside the quotes: a body of "\" maps \"" followed
    // by a newline ends as maps. The text is copied into a string of its own, which the change
    // below stores.
    std::string value(trimSpace(tool));
    // An empty body or a pair of quotes resets the tool to the default instead of storing an empty
    // one.
    if (value.empty()) value = "public";
    if (!resourceOwner(r.identity.get(), *rec)) {
      writeText(w, 403, "only the submitter or an administrator can change this file");
      return;
    }
    // rec is a shared, read-only record of the index, so the change is made on the record that
    // Update passes in. The file may be deleted between the lookup and this call; Update then
    // fails with not found and the caller gets 404.
    auto up = d.res->Update(rec->UID, [&](Resource& x) -> Status {
      x.Tool = value;
      return Ok();
    });
    if (!up) return writeUpdateError(w, up.error());
    writeEmpty(w);
  }

  // Adds to the stored keywords and never removes any; an empty list is accepted and leaves them
  // unchanged.
  void metadataKeywords(Request& r, Response& w) const {
    ResourcePtr rec = lookupFor(d, r.identity.get(), r.pathValue("hash"));
    if (!rec) {
      writeText(w, 404, "File not found");
      return;
    }
    // The cap handed to bodyText is one byte above the limit, so the size test below draws the
    // line: 65536 bytes pass, 65537 do not.
    auto body = bodyText(r, kMaxKeywordBody + 1);
    std::vector<std::string> list;
    // The text must open with a bracket before it is decoded, so other JSON such as null or an
    // object is not taken for a list.
    bool ok = body && body->size() <= kMaxKeywordBody && trimSpace(*body).starts_with('[') &&
              json::Decode(*body, list).has_value();
    if (!ok) {
      writeText(w, 400, "expected a JSON list of keywords");
      return;
    }
    if (auto st = checkKeywords(list); !st) {
      writeText(w, 400, st.error().message());
      return;
    }
    // The merge starts from the keywords in x, not from those in rec, because another request may
    // have added some since the lookup. Existing order is kept and exact duplicates are skipped:
    // a, b plus b, c gives a, b, c. "Map" and "map" count as different.
    auto up = d.res->Update(rec->UID, [&](Resource& x) -> Status {
      std::vector<std::string> k = x.Keywords.value_or(std::vector<std::string>{});
      for (const auto& s : list) {
        if (std::find(k.begin(), k.end(), s) == k.end()) k.push_back(s);
      }
      // The limits are checked again on the merged list, since two valid lists can be too long
      // together: 990 stored keywords and 20 new ones make 1010. The error stops the update, so
      // the record keeps its old list.
      if (auto st = checkKeywords(k); !st) return st;
      x.Keywords = std::move(k);
      return Ok();
    });
    if (!up) {
      // A record that has vanished answers 404; the limit error raised inside the change comes
      // back the same way and is answered with 400 and its message.
      if (up.error().Is(store::ErrNotFound)) return writeUpdateError(w, up.error());
      writeText(w, 400, up.error().message());
      return;
    }
    writeEmpty(w);
  }

  // The file a key names for a change that only its owner or an
  // administrator may make: ownership decides, not visibility, so a
  // submitter who left the file's groups can still let it expire or remove it.
  ResourcePtr ownedLookup(std::string_view key) const {
    // This only finds the record and checks no rights. Callers must test resourceOwner before they
    // change or delete anything, as metadataExpiration and fileDelete do.
    if (!d.res || key.empty()) return nullptr;
    return d.res->Find(key);
  }

  void metadataExpiration(Request& r, Response& w) const {
    ResourcePtr rec = ownedLookup(r.pathValue("hash"));
    if (!rec) {
      writeText(w, 404, "File not found");
      return;
    }
    if (!resourceOwner(r.identity.get(), *rec)) {
      writeText(w, 403, "only the submitter or an administrator can change this file");
      return;
    }
    // Zero is a valid number here, so a missing or malformed value is told apart by the empty
    // optional and refused, rather than stored as 0.
    auto exp = parseInt64(param(r, "expiration"));
    if (!exp) {
      writeText(w, 400, "expiration must be seconds since 1970 or -1");
      return;
    }
    auto up = d.res->Update(rec->UID, [&](Resource& x) -> Status {
      x.Expiration = *exp;
      return Ok();
    });
    if (!up) return writeUpdateError(w, up.error());
    writeEmpty(w);
  }

  // Lists the visible records newest first, narrowed to data packages or to names containing a
  // text when the query asks for it. The capitalised field names are part of the reply that
  // clients read.
  void filesMetadata(Request& r, Response& w) const {
    const bool packages = boolParam(r, "missionPackage");
    const std::string name = foldCase(param(r, "name"));
    const Identity* id = r.identity.get();
    boost::json::array data;
    for (const ResourcePtr& rec : d.res->Newest()) {
      if (packages && !rec->Package) continue;
      if (!name.empty() && !containsFolded(rec->Name, name)) continue;
      if (!resourceVisible(d, id, *rec)) continue;
      boost::json::object o;
      o["Name"] = rec->Name;
      o["User"] = rec->Submitter;
      o["Creator"] = rec->CreatorUID;
      o["Size"] = rec->Size;
      // A record without a submission time gets an empty string instead of a formatted zero date.
      o["Time"] = rec->Submitted.IsZero() ? std::string() : isoTime(rec->Submitted.ToSys());
      o["MimeType"] = rec->MIMEType;
      // A record without a keyword list shows null, one with an empty list shows []; the two stay
      // distinct for the client.
      if (rec->Keywords) {
        boost::json::array k;
        for (const auto& s : *rec->Keywords) k.emplace_back(s);
        o["Keywords"] = std::move(k);
      } else {
        o["Keywords"] = nullptr;
      }
      o["Expiration"] = rec->Expiration;
      o["Hash"] = rec->Hash;
      o["UID"] = rec->UID;
      o["Tool"] = rec->Tool;
      data.emplace_back(std::move(o));
    }
    writeJSON(w, 200, d.envelope("Resource", std::move(data)));
  }

  void fileDelete(Request& r, Response& w) const {
    // One handler serves several routes: the key comes from the path where the route has {hash},
    // else from the query's hash, then uid. With none given the key is empty, ownedLookup finds
    // nothing and the answer is 404.
    std::string key = firstNonEmpty(r.pathValue("hash"), param(r, "hash"), param(r, "uid"));
    const Identity* id = r.identity.get();
    ResourcePtr rec = ownedLookup(key);
    if (!rec) {
      writeText(w, 404, "File not found");
      return;
    }
    if (!resourceOwner(id, *rec)) {
      writeText(w, 403, "only the submitter or an administrator can delete this file");
      return;
    }
    // Deleting by the record's uid removes just this record even if the key was a hash shared by
    // several; the content stays while another record names it.
    if (auto st = d.res->Delete(rec->UID); !st) return writeUpdateError(w, st.error());
    // rec shares ownership of the record, so its name can still be read after the store has
    // dropped it.
    d.log.Info("file deleted", {{"name", rec->Name}, {"by", userOf(id)}});
    writeEmpty(w);
  }
};

}  // namespace

// Maps a failed Update or Delete to a reply: a missing record is the caller's 404, anything else a
// 500.
void writeUpdateError(Response& w, const Error& e) {
  if (e.Is(store::ErrNotFound)) {
    writeText(w, 404, "File not found");
  } else {
    writeTextError(w, 500, e);
  }
}

// Both limits are inclusive: 1000 keywords and 256 bytes pass. Length is counted in bytes, not
// characters, so a keyword of two-byte UTF-8 letters holds at most 128 of them.
Status checkKeywords(const std::vector<std::string>& k) {
  if (k.size() > kMaxKeywords) return Failf("a file holds at most {} keywords", kMaxKeywords);
  for (const auto& s : k) {
    if (s.size() > kMaxKeywordBytes) return Failf("a keyword holds at most {} bytes", kMaxKeywordBytes);
  }
  return Ok();
}

// The returned function shares ownership of its Handlers, so it can be copied and outlive d. A
// route that passes the key in its path must name that part {hash}; otherwise the key is looked
// for in the query.
Handler fileDeleteHandler(const FilesDeps& d) {
  auto h = std::make_shared<Handlers>(Handlers{d});
  return [h](Request& r, Response& w) { h->fileDelete(r, w); };
}

// The key is read from the path value "uid", so the route this is mounted on must have a part of
// that name.
Handler fileDownloadHandler(const FilesDeps& d) {
  auto h = std::make_shared<Handlers>(Handlers{d});
  return [h](Request& r, Response& w) { serveResource(h->d, r, w, r.pathValue("uid")); };
}

void FileRoutes(const RouteAdders& add, const FilesDeps& d) {
  auto h = std::make_shared<Handlers>(Handlers{d});
  // Turns a member function into a route handler. The shared pointer is captured by value, which
  // keeps the Handlers alive after FileRoutes returns.
  auto bind = [h](void (Handlers::*fn)(Request&, Response&) const) {
    return [h, fn](Request& r, Response& w) { ((*h).*fn)(r, w); };
  };
  auto cfg = d.config;
  // The cap is a function rather than a number, so each call reads the current configuration and a
  // changed limit applies without registering the routes again. Without a configuration source the
  // defaults of Config count.
  auto cap = [cfg] { return uploadBodyCap(cfg ? *cfg() : Config()); };
  const RouteOptions upload{.name = "martiSyncUpload",
                            .summary = "Upload a file",
                            .bodyLimit = cap,
                            .blocking = true,
                            .streamBody = true};
  for (const char* p : {"POST /Marti/sync/upload", "PUT /Marti/sync/upload", "PUT /Marti/sync/content",
                        "POST /Marti/sync/content"})
    add.client(p, bind(&Handlers::syncUpload), upload);
  RouteOptions package = upload;
  package.name = "martiMissionUpload";
  package.summary = "Upload a data package";
  add.client("POST /Marti/sync/missionupload", bind(&Handlers::missionUpload), package);
  add.client("PUT /Marti/sync/missionupload", bind(&Handlers::missionUpload), package);
  add.client("GET /Marti/sync/missionquery", bind(&Handlers::missionQuery),
             {.name = "martiMissionQuery", .summary = "Find a data package by its hash"});
  // missionQuery reads only query parameters, so the POST form goes through formAsQuery; the POST
  // routes for search and delete do the same.
  add.client("POST /Marti/sync/missionquery", formAsQuery(bind(&Handlers::missionQuery)),
             {.name = "martiMissionQuery", .summary = "Find a data package by its hash"});
  add.client("GET /Marti/sync/search", bind(&Handlers::syncSearch),
             {.name = "martiSyncSearch", .summary = "Search the stored files"});
  add.client("POST /Marti/sync/search", formAsQuery(bind(&Handlers::syncSearch)),
             {.name = "martiSyncSearch", .summary = "Search the stored files"});
  add.client("GET /Marti/api/sync/search", bind(&Handlers::apiSyncSearch),
             {.name = "martiAPISyncSearch", .summary = "Search the stored files"});
  add.client("GET /Marti/sync/content", bind(&Handlers::syncContent),
             {.name = "martiSyncContent", .summary = "Download a stored file"});
  add.client("GET /Marti/api/files/metadata", bind(&Handlers::filesMetadata),
             {.name = "martiFilesMetadata", .summary = "List the stored files"});
  add.client("GET /Marti/api/files/{hash}",
             [h](Request& r, Response& w) { serveResource(h->d, r, w, r.pathValue("hash")); },
             {.name = "martiFileGet", .summary = "Download a stored file"});
  const RouteOptions tool{
      .name = "martiMetadataTool", .summary = "Download a file or set its tool", .blocking = true};
  add.client("GET /Marti/api/sync/metadata/{hash}/tool", bind(&Handlers::metadataTool),
             {.name = "martiMetadataTool", .summary = "Download a stored file"});
  add.client("PUT /Marti/api/sync/metadata/{hash}/tool", bind(&Handlers::metadataTool), tool);
  add.client("PUT /Marti/api/sync/metadata/{hash}/keywords", bind(&Handlers::metadataKeywords),
             {.name = "martiMetadataKeywords", .summary = "Add keywords to a file", .blocking = true});
  add.client("PUT /Marti/api/sync/metadata/{hash}/expiration", bind(&Handlers::metadataExpiration),
             {.name = "martiMetadataExpiration", .summary = "Set the expiry of a file", .blocking = true});
  const RouteOptions del{.name = "martiFileDelete", .summary = "Delete a stored file", .blocking = true};
  // All four deletion routes end in fileDelete, so the owner check there covers each of them.
  add.client("DELETE /Marti/sync/delete", bind(&Handlers::fileDelete), del);
  add.client("GET /Marti/sync/delete", bind(&Handlers::fileDelete), del);
  add.client("POST /Marti/sync/delete", formAsQuery(bind(&Handlers::fileDelete)), del);
  add.client("DELETE /Marti/api/files/{hash}", bind(&Handlers::fileDelete), del);
}

}  // namespace kelb::server
