/*
 * Serves and changes the metadata kept with stored files. Each handler for a single file finds it
 * by the hash in the path together with the caller's identity, and answers 404 when the lookup
 * gives nothing. The two changing handlers go through changeable first, check their input
 * completely, and only then write inside one store Update, so a refused request leaves the record
 * untouched. The count handler walks the store instead and decides visibility per group list.
 */
#include "server/marti/file_metadata.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/errors.hpp"
#include "server/provisioning/packages.hpp"
#include "store/collection.hpp"

namespace kelb::server {

namespace {

// Bytes of a single-field body that are used; a longer body is cut at this length, not refused.
constexpr size_t kMetadataBodyLimit = 65536;
constexpr std::string_view kNotOwner = "only the submitter or an administrator can change this file";
constexpr std::string_view kNotAdmin = "only an administrator can change the submitter";

// The characters HTTP allows in a token. Space, '/', ';' and control characters are not among
// them, which validMediaType relies on.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// Reads a whole decimal number: "12.5" passes, "12.5m" does not, because the parse must end at the
// end of the text. from_chars takes no leading plus sign, so it is removed first. It does accept
// "inf" and "nan", hence the isfinite test.
std::optional<double> finiteNumber(std::string_view s) {
  s = utf8::TrimSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void writeEmpty(Response& w) {
  writeText(w, 200, "");
}

struct Handlers {
  FilesDeps d;

  // The file of the path value hash that the caller may change; otherwise
  // the 404 or 403 is written and null returned.
  ResourcePtr changeable(const Request& r, Response& w) const {
    ResourcePtr rec = lookupFor(d, r.identity.get(), r.pathValue("hash"));
    if (!rec) {
      writeText(w, 404, "File not found");
      return nullptr;
    }
    // Runs after the lookup, so a caller for whom the lookup finds nothing gets 404 and never
    // reaches the 403.
    if (!resourceOwner(r.identity.get(), *rec)) {
      writeText(w, 403, kNotOwner);
      return nullptr;
    }
    return rec;
  }

  void martiResource(Request& r, Response& w) const {
    ResourcePtr rec = lookupFor(d, r.identity.get(), r.pathValue("hash"));
    if (!rec) return writeJSON(w, 404, d.envelope("error", "resource not found"));
    writeJSON(w, 200, d.envelope("Resource", resourceJSON(*rec)));
  }

  void syncMetadata(Request& r, Response& w) const {
    ResourcePtr rec = lookupFor(d, r.identity.get(), r.pathValue("hash"));
    if (!rec) return apiError(w, 404, "no file with that hash");
    writeJSON(w, 200, boost::json::value(legacyMetadata(*rec)));
  }

  // Counts what the caller may see: everything for an administrator, nothing without an identity,
  // otherwise a walk over all records.
  void filesCount(Request& r, Response& w) const {
    const Identity* id = r.identity.get();
    int64_t n = 0;
    if (id && id->Admin) {
      n = d.res->Len();
    } else if (id) {
      // Files share a few group lists: each list's mask is made once.
      std::unordered_map<std::string, bool> seen;
      std::string key;
      for (const ResourcePtr& rec : d.res->Newest()) {
        // Files without groups and the caller's own files are counted before the cache is
        // consulted. The cache key holds only group names, so an answer that depends on the
        // submitter must not get into it. An anonymous or nameless caller owns nothing here.
        if (!rec->Groups || rec->Groups->empty() ||
            (!id->Anon && !id->Name.empty() && id->Name == rec->Submitter)) {
          ++n;
          continue;
        }
        key.clear();
        // The newline after each name keeps lists apart: "ab","c" and "a","bc" would both give
        // "abc" without it. The same groups in another order make a second key, which costs one
        // more check but does not change the count.
        for (const auto& g : *rec->Groups) (key += g) += '\n';
        auto it = seen.find(key);
        if (it == seen.end()) it = seen.emplace(key, resourceVisible(d, id, *rec)).first;
        // The cached bool adds 1 or 0.
        n += it->second;
      }
    }
    writeJSON(w, 200, d.envelope("java.lang.Integer", n));
  }

  // Changes any of expiration, submitter and keywords in one request. Parameters that are absent
  // leave their fields alone.
  void martiFilePutMetadata(Request& r, Response& w) const {
    ResourcePtr rec = changeable(r, w);
    if (!rec) return;
    std::optional<int64_t> expiration;
    std::optional<std::string> user;
    bool keywordsGiven = false;
    std::vector<std::string> keywords;
    for (const auto& [k, v] : r.queryValues()) {
      if (k == "keywords") {
        // Set even if splitting yields no pieces, so a keywords parameter without content still
        // replaces the stored list. Repeated parameters are pooled into one list.
        keywordsGiven = true;
        for (auto& piece : splitList(v)) keywords.push_back(std::move(piece));
      }
    }
    // An empty expiration or user counts as absent, unlike keywords.
    if (auto e = r.query("expiration"); e && !e->empty()) {
      auto n = parseInt64(*e);
      if (!n) return writeText(w, 400, "expiration must be seconds since 1970 or -1");
      expiration = *n;
    }
    if (auto u = r.query("user"); u && !u->empty()) {
      // The submitter decides who may see and change the file.
      if (!r.identity || !r.identity->Admin) return writeText(w, 403, kNotAdmin);
      user = *u;
    }
    if (keywordsGiven) {
      if (auto st = checkKeywords(keywords); !st) return writeText(w, 400, st.error().message());
    }
    // The hash found the record, but the update addresses it by UID. Only values that were given
    // and passed their checks are assigned.
    auto up = d.res->Update(rec->UID, [&](Resource& x) -> Status {
      if (user) x.Submitter = *user;
      if (expiration) x.Expiration = *expiration;
      if (keywordsGiven) x.Keywords = keywords;
      return Ok();
    });
    if (!up) return writeUpdateError(w, up.error());
    writeEmpty(w);
  }

  // Sets the one field named in the path from the request body. Each branch below either answers
  // and returns or fills apply, so apply is never empty when Update runs.
  void martiSetMetadata(Request& r, Response& w) const {
    ResourcePtr rec = changeable(r, w);
    if (!rec) return;
    std::string_view body = r.body();
    if (body.size() > kMetadataBodyLimit) body = body.substr(0, kMetadataBodyLimit);
    // Trims, strips the quotes at both ends, then trims again, so a body of " map.png " with its
    // quotes gives map.png. Escapes inside a quoted value are not decoded.
    std::string_view text = utf8::TrimSpace(body);
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    const std::string value(utf8::TrimSpace(text));
    const std::string given = r.pathValue("metadata");
    // Field names match in any case; given keeps the caller's spelling for the error text.
    const std::string field = asciiLower(given);
    // Some of the lambdas stored here hold value by reference, so apply must not outlive this
    // call.
    std::function<void(Resource&)> apply;
    if (field == "name" || field == "filename" || field == "downloadpath") {
      // An empty name is answered as success without touching the record, so a file cannot lose
      // its name this way.
      if (value.empty()) return writeEmpty(w);
      apply = [name = safeFileName(value)](Resource& x) { x.Name = name; };
    } else if (field == "tool") {
      // An empty value resets the tool to "public" instead of storing nothing.
      apply = [&](Resource& x) { x.Tool = value.empty() ? "public" : value; };
    } else if (field == "keywords") {
      auto list = splitList(value);
      if (auto st = checkKeywords(list); !st) return writeText(w, 400, st.error().message());
      apply = [list = std::move(list)](Resource& x) { x.Keywords = list; };
    } else if (field == "mimetype") {
      // The type is sent back as the file's Content-Type.
      if (!value.empty() && !validMediaType(value))
        return writeText(w, 400, "mimetype must be a media type such as image/png");
      apply = [&](Resource& x) { x.MIMEType = value; };
    } else if (field == "latitude" || field == "longitude" || field == "altitude") {
      auto v = finiteNumber(value);
      if (!v) return writeText(w, 400, "latitude, longitude and altitude must be numbers");
      // A pointer to member picks the field once, so the three coordinates share one parse and one
      // assignment.
      double Resource::*member = field == "latitude"    ? &Resource::Lat
                                 : field == "longitude" ? &Resource::Lon
                                                        : &Resource::Alt;
      apply = [member, n = *v](Resource& x) { x.*member = n; };
    } else if (field == "submitter" || field == "submissionuser") {
      // Passing changeable is not enough here: an owner who is not an administrator still gets
      // 403.
      if (!r.identity || !r.identity->Admin) return writeText(w, 403, kNotAdmin);
      apply = [&](Resource& x) { x.Submitter = value; };
    } else if (field == "creatoruid") {
      apply = [&](Resource& x) { x.CreatorUID = value; };
    } else if (field == "expiration") {
      auto n = parseInt64(value);
      if (!n) return writeText(w, 400, "expiration must be a number");
      apply = [n = *n](Resource& x) { x.Expiration = n; };
    } else {
      return writeText(w, 400, "unknown metadata field " + quoteText(given));
    }
    auto up = d.res->Update(rec->UID, [&](Resource& x) -> Status {
      apply(x);
      return Ok();
    });
    if (!up) return writeUpdateError(w, up.error());
    writeEmpty(w);
  }
};

}  // namespace

// The whole text must be printable ASCII, since a line break would end the header early. Only the
// part before ';' is then split: "image/png; q=1" passes, "image/" fails on its empty subtype, and
// "a/b/c" fails because '/' is no token character. Parameters get the character check alone.
bool validMediaType(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  std::string_view type = text.substr(0, text.find(';'));
  type = utf8::TrimSpace(type);
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  return token(type.substr(0, slash)) && token(type.substr(slash + 1));
}

void fileMetadataRoutes(const RouteAdders& add, const FilesDeps& d) {
  // Without a file store none of these routes exist, so the handlers use d.res unchecked.
  if (!d.res) return;
  // Every bound route shares this object, which keeps it alive as long as one of them remains.
  auto h = std::make_shared<Handlers>(Handlers{d});
  auto bind = [h](void (Handlers::*fn)(Request&, Response&) const) {
    return [h, fn](Request& r, Response& w) { ((*h).*fn)(r, w); };
  };
  add.client("GET /Marti/api/resources/{hash}", bind(&Handlers::martiResource),
             {.name = "martiResource", .summary = "Read the metadata of a stored file"});
  add.client("GET /Marti/sync/{hash}/metadata", bind(&Handlers::syncMetadata),
             {.name = "syncMetadata", .summary = "Read the metadata of a stored file"});
  add.client("GET /Marti/api/files/metadata/count", bind(&Handlers::filesCount),
             {.name = "filesCount", .summary = "Count the stored files the caller may see"});
  add.client(
      "PUT /Marti/api/files/{hash}/metadata", bind(&Handlers::martiFilePutMetadata),
      {.name = "martiFilePutMetadata", .summary = "Change the metadata of a stored file", .blocking = true});
  add.client("PUT /Marti/api/sync/metadata/{hash}/{metadata}", bind(&Handlers::martiSetMetadata),
             {.name = "martiSetMetadata",
              .summary = "Change one metadata field of a stored file",
              .blocking = true});
}

}  // namespace kelb::server
