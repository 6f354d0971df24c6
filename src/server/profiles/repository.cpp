/*
 * Publishes the plugin packages over HTTP as a CSV index, as a zip of that index with the icons,
 * and as single APK or icon downloads. Index and zip requests go through built, which filters the
 * packages by ATAK version, renders them and caches the result until the store's generation
 * changes. Downloads skip that cache: they find a record by file name in the current snapshot and
 * follow its hash to the content in the file store. Without a profile store the lists are simply
 * empty.
 */
#include "server/profiles/repository.hpp"

#include <algorithm>
#include <set>

#include <boost/beast/http/field.hpp>

#include "server/files/resources.hpp"
#include "server/http/content.hpp"
#include "server/frame/reply.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

// The key of the versions no package names.
constexpr std::string_view kOtherVersion = "\x01";

// Unicode white space at the start of s (what a CSV reader may trim).
bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // The UTF-8 forms of U+0085, U+00A0, U+1680, U+2028, U+2029, U+202F, U+205F and U+3000.
  static constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                 "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return true;
  // U+2000 to U+200A.
  return s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
         static_cast<unsigned char>(s[2]) <= 0x8A;
}

// The result is a view into v or dflt, so whichever is chosen must outlive it.
std::string_view orDefault(const std::string& v, std::string_view dflt) {
  return v.empty() ? dflt : std::string_view(v);
}

void notFound(Response& w) {
  writeText(w, 404, "404 page not found");
}

}  // namespace

// Quotes inside a quoted field are doubled: say "hi" becomes "say ""hi""". A leading space forces
// quotes, a trailing one does not, and an empty field adds nothing.
void appendCSVField(std::string& out, std::string_view field) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || startsWithSpace(field);
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// An empty atak keeps every package. Otherwise "5.1" keeps the packages for exactly "5.1" and
// those without a version, in the order given.
std::vector<Plugin> PackageRepository::listed(const std::vector<Plugin>& all, std::string_view atak) {
  std::vector<Plugin> out;
  for (const auto& p : all)
    if (atak.empty() || p.ATAKVersion.empty() || p.ATAKVersion == atak) out.push_back(p);
  return out;
}

std::string PackageRepository::indexOf(const std::vector<Plugin>& listed) {
  std::string out;
  for (const auto& p : listed) {
    // The columns are views, so the number's text needs a variable that lives until the row is
    // written.
    const std::string size = std::to_string(p.Size);
    const std::string_view cols[] = {orDefault(p.Platform, "Android"),
                                     orDefault(p.Type, "plugin"),
                                     p.Package,
                                     p.Name,
                                     p.Version,
                                     orDefault(p.Revision, "1"),
                                     p.File,
                                     p.Icon,
                                     p.Description,
                                     p.Hash,
                                     p.OSRequired,
                                     p.TAKPrereq,
                                     size};
    bool first = true;
    for (auto c : cols) {
      if (!first) out += ',';
      first = false;
      appendCSVField(out, c);
    }
    out += '\n';
  }
  return out;
}

// Packs the given index text first, then the icons of the same list. The second result holds the
// hashes of icons that could not be read; built uses it to notice when one turns up.
std::pair<std::string, std::vector<std::string>> PackageRepository::archiveOf(
    const std::string& index, const std::vector<Plugin>& listed) const {
  std::string out;
  zip::Writer zw([&out](std::string_view b) -> Status {
    out.append(b);
    return Ok();
  });
  std::vector<std::string> missing;
  (void)zw.Add("product.inf", index);
  for (const auto& p : listed) {
    if (p.Icon.empty() || p.IconHash.empty()) continue;
    // Without a file store each icon counts as a failed read, so its hash is reported as missing
    // too.
    auto icon = d_.res ? d_.res->Blobs().Read(p.IconHash) : Result<std::string>(Fail("no file store"));
    if (!icon) {
      missing.push_back(p.IconHash);
      continue;
    }
    // One entry that fails leaves the others in place.
    (void)zw.Add(safeFileName(p.Icon), *icon);
  }
  (void)zw.Finish();
  return {std::move(out), std::move(missing)};
}

// Builds afresh, past the cache. The list is returned with the text so that productInfz packs
// icons for exactly the rows in the index.
std::pair<std::string, std::vector<Plugin>> PackageRepository::productInf(std::string_view atak) const {
  std::vector<Plugin> l = d_.profiles ? listed(*d_.profiles->PluginSnapshot(), atak) : std::vector<Plugin>{};
  std::string text = indexOf(l);
  return {std::move(text), std::move(l)};
}

std::string PackageRepository::productInfz(std::string_view atak) const {
  auto [index, l] = productInf(atak);
  return archiveOf(index, l).first;
}

// Returns a copy whose shared pointers keep the texts alive after the cache is cleared. The lock
// is held while icons are read, so other index requests wait for an archive being built.
PackageRepository::Built PackageRepository::built(std::string_view atak, bool archive) {
  std::lock_guard lk(mu_);
  // The generation is read before the snapshot. A change in between may put newer records under
  // the older number, which only makes the next call clear the cache; the other order could keep
  // old records under the new number.
  const uint64_t gen = d_.profiles ? d_.profiles->Generation() : 0;
  const PluginList all =
      d_.profiles ? d_.profiles->PluginSnapshot() : std::make_shared<std::vector<Plugin>>();
  if (gen != gen_) {
    cache_.clear();
    gen_ = gen;
  }
  // Versions that no package names share one entry, so the cache stays bounded whatever the path
  // says. With packages for 5.0 and 5.1, a request for 5.0 has its own entry, while 9.8 and 9.9
  // both use the shared key. An empty version keeps the empty key and lists everything.
  std::string key(atak);
  if (!key.empty() &&
      std::none_of(all->begin(), all->end(), [&](const Plugin& p) { return p.ATAKVersion == atak; }))
    key = std::string(kOtherVersion);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    // The shared entry is filtered by the placeholder, not by the version asked for, so its
    // content does not depend on which request came first.
    const std::vector<Plugin> l = listed(*all, key == kOtherVersion ? std::string_view(kOtherVersion) : atak);
    // The archive stays null until a request asks for it, so plain index requests read no icons.
    it = cache_.emplace(key, Built{std::make_shared<const std::string>(indexOf(l)), nullptr}).first;
  }
  // A left-out icon that has arrived since makes the archive again; the
  // check is one look at the file store per such icon.
  if (archive && it->second.infz && d_.res &&
      std::any_of(it->second.missing.begin(), it->second.missing.end(),
                  [&](const std::string& h) { return d_.res->Blobs().Exists(h); }))
    it->second.infz.reset();
  if (archive && !it->second.infz) {
    const std::vector<Plugin> l = listed(*all, key == kOtherVersion ? std::string_view(kOtherVersion) : atak);
    // The cached index text is packed as it stands, which keeps the zipped index equal to the
    // plain one.
    auto [bytes, missing] = archiveOf(*it->second.inf, l);
    it->second.infz = std::make_shared<const std::string>(std::move(bytes));
    it->second.missing = std::move(missing);
  }
  return it->second;
}

// Each handler holds a copy of the shared pointer, so the repository lives as long as its routes.
// The routes marked blocking are those whose handlers read the file store.
void PackageRepository::Routes(const std::shared_ptr<PackageRepository>& repo, const RouteAdder& pub) {
  auto bind = [repo](void (PackageRepository::*fn)(Request&, Response&)) {
    return [repo, fn](Request& r, Response& w) { ((*repo).*fn)(r, w); };
  };
  pub("GET /api/packages", bind(&PackageRepository::packagesList),
      {.name = "packagesList", .summary = "The ATAK plugin packages of the app repository"});
  pub("GET /api/packages/product.infz", bind(&PackageRepository::packagesProductInfz),
      {.name = "packagesProductInfz",
       .summary = "The repository index with the icons, zipped",
       .blocking = true});
  pub("HEAD /api/packages/product.infz", bind(&PackageRepository::packagesProductInfz),
      {.name = "packagesProductInfz",
       .summary = "The headers of the zipped repository index",
       .blocking = true});
  pub("GET /api/packages/product.inf", bind(&PackageRepository::packagesProductInf),
      {.name = "packagesProductInf", .summary = "The repository index"});
  pub("GET /api/packages/repositories.inf", bind(&PackageRepository::packagesRepositories),
      {.name = "packagesRepositories", .summary = "The ATAK versions the repository has packages for"});
  pub("GET /api/packages/{file}", bind(&PackageRepository::packagesFile),
      {.name = "packagesFile", .summary = "One APK or icon of the repository", .blocking = true});
  pub("GET /api/packages/{atak}/product.infz", bind(&PackageRepository::packagesProductInfz),
      {.name = "packagesProductInfz", .summary = "The zipped index for one ATAK version", .blocking = true});
  pub("HEAD /api/packages/{atak}/product.infz", bind(&PackageRepository::packagesProductInfz),
      {.name = "packagesProductInfz",
       .summary = "The headers of the zipped index for one ATAK version",
       .blocking = true});
  pub("GET /api/packages/{atak}/product.inf", bind(&PackageRepository::packagesProductInf),
      {.name = "packagesProductInf", .summary = "The index for one ATAK version"});
  pub("GET /api/packages/{atak}/{file}", bind(&PackageRepository::packagesFile),
      {.name = "packagesFile",
       .summary = "One APK or icon, preferring the build for that ATAK version",
       .blocking = true});
}

void PackageRepository::packagesList(Request&, Response& w) {
  const PluginList all =
      d_.profiles ? d_.profiles->PluginSnapshot() : std::make_shared<std::vector<Plugin>>();
  writeJSON(w, 200, *all);
}

// An empty listing is still answered with 200 and an empty body, unlike repositories.inf.
void PackageRepository::packagesProductInf(Request& r, Response& w) {
  Built b = built(r.pathValue("atak"), false);
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/plain");
  w.body() = *b.inf;
  w.prepare_payload();
}

void PackageRepository::packagesProductInfz(Request& r, Response& w) {
  Built b = built(r.pathValue("atak"), true);
  // The frame leaves the body out of a HEAD answer and keeps its length.
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/zip");
  w.body() = *b.infz;
  w.prepare_payload();
}

void PackageRepository::packagesRepositories(Request&, Response& w) {
  const PluginList all =
      d_.profiles ? d_.profiles->PluginSnapshot() : std::make_shared<std::vector<Plugin>>();
  // The views point into the snapshot's records, which all keeps alive for the whole call.
  std::set<std::string_view> seen;
  std::string out;
  for (const auto& p : *all) {
    // Packages for every version have no version to list. Others appear once, in order of first
    // appearance: 5.1, none, 5.0, 5.1 gives 5.1 and then 5.0.
    if (p.ATAKVersion.empty() || !seen.insert(p.ATAKVersion).second) continue;
    out += p.ATAKVersion;
    out += '\n';
  }
  // Also reached when packages exist but none of them names a version.
  if (out.empty()) {
    w.result(http::status::not_found);
    w.body().clear();
    w.prepare_payload();
    return;
  }
  writeText(w, 200, out);
}

void PackageRepository::packagesFile(Request& r, Response& w) {
  const std::string name = r.pathValue("file");
  const std::string atak = r.pathValue("atak");
  const PluginList all =
      d_.profiles ? d_.profiles->PluginSnapshot() : std::make_shared<std::vector<Plugin>>();
  // With a version segment, that version's build comes first, then one for
  // every version, then any other: two builds under one file name each
  // reach the devices of their version.
  const Plugin* match = nullptr;
  // Worse than any real rank, so the first record with the right name is taken whatever its
  // version.
  int rank = 3;
  for (const auto& p : *all) {
    if (p.File != name && p.Icon != name) continue;
    // For a request under 5.1, builds for 5.0, for every version and for 5.1 rank 2, 1 and 0.
    // Without a version each match ranks 0 and the first one ends the search.
    const int pr = atak.empty() ? 0 : p.ATAKVersion == atak ? 0 : p.ATAKVersion.empty() ? 1 : 2;
    // Strictly less, so among equal ranks the earlier record in the snapshot's name and id order
    // stays.
    if (pr < rank) {
      match = &p;
      rank = pr;
    }
    if (rank == 0) break;
  }
  if (!match || !d_.res) return notFound(w);
  // When a record uses one name for both its APK and its icon, the icon is served.
  const bool icon = match->Icon == name;
  const std::string& hash = icon ? match->IconHash : match->Hash;
  // Only a well-formed hash names a file: Path is empty for anything else.
  const std::string path = d_.res->Blobs().Path(hash);
  if (path.empty()) return notFound(w);
  auto f = openContentFile(path);
  if (!f) return notFound(w);
  // The type follows from which name matched, not from the file's ending or content.
  w.set(http::field::content_type, icon ? "image/png" : "application/vnd.android.package-archive");
  serveContent(r, w, std::move(*f));
}

}  // namespace kelb::server
