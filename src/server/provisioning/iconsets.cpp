// The icon-set store and its TAK routes under /Marti/api/.
#include "server/provisioning/iconsets.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <set>

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>

#include "base/text.hpp"
#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "server/http/body.hpp"
#include "server/http/content.hpp"
#include "server/http/mime.hpp"
#include "server/http/multipart.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/errors.hpp"
#include "store/catalog.hpp"
#include "xmltree/parse.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace http = boost::beast::http;
namespace bj = boost::json;

namespace {

// 64 MiB, or 67108864 bytes. The upload route's maxBody, the body source and the multipart reader
// all take this one bound, so a change here moves the three together.
constexpr size_t kUploadLimit = 64 << 20;
// Uploaded images run in the dashboard's origin when opened directly (an
// SVG can hold script): the sandbox keeps them from reaching its cookies.
constexpr std::string_view kIconPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// "Roads/a.png" gives "a.png"; a name without "/" comes back whole. The result is a view into the
// argument, which has to outlive it.
std::string_view baseName(std::string_view name) {
  size_t cut = name.rfind('/');
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The comparison is exact, so ext must be lower case already and include its dot; parseIconsetZip
// lowers it first.
bool imageExtension(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".svg" || ext == ".bmp";
}

// The folder that holds an entry: the last directory of its name, with a
// backslash read as a separator.
std::string groupOf(std::string_view name) {
  // Works on a copy because the separators are rewritten. "set/Roads/a.png" is cut to "set/Roads",
  // whose last part is "Roads"; a name with no directory gives an empty group.
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  size_t cut = n.rfind('/');
  if (cut == std::string::npos) return {};
  std::string_view dir = std::string_view(n).substr(0, cut);
  return std::string(baseName(dir));
}

std::string sha256Hex(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned: a negative char would index outside the digit table. 0xAB
  // becomes "a" then "b".
  for (unsigned char c : sha256Raw(data)) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Removes blobs that a failed parse added.
struct AddedBlobs {
  store::Blobs& blobs;
  std::vector<std::string> hashes;
  // Set once the whole archive has been taken in. Until then each early return runs the
  // destructor, which deletes the listed blobs.
  bool keep = false;
  ~AddedBlobs() {
    if (keep) return;
    for (const auto& h : hashes) (void)blobs.Delete(h);
  }
};

}  // namespace

// Goes over the archive twice: first to find iconset.xml, so that an archive without a usable uid
// fails before a blob is written, then to store the images and list them in the set.
Result<Iconset> parseIconsetZip(std::string bytes, store::Blobs& blobs, IconsetLimits limits) {
  auto zr = zip::Reader::FromMemory(std::move(bytes));
  if (!zr) return Fail(ErrNotIconZip);
  const size_t count = zr->Count();
  std::optional<xmltree::Node> root;
  for (size_t i = 0; i < count; ++i) {
    auto st = zr->Stat(i);
    // Matches at any depth and in any letter case. The loop does not stop at a match, so with
    // several such entries the last one read supplies the attributes.
    if (!st || !ascii::IEquals(baseName(st->name), "iconset.xml")) continue;
    auto text = zr->Read(i, kMaxIconsetXML);
    if (!text) {
      if (text.error().Is(zip::ErrTooLarge)) return Fail(ErrIconsetXML);
      return std::unexpected(text.error());
    }
    auto doc = xmltree::Parse(*text);
    if (!doc) return Fail(ErrIconsetXML);
    root = std::move(*doc);
  }
  if (!root || root->Attr("uid").empty()) return Fail(ErrNoIconsetUID);

  Iconset set;
  set.UID = root->Attr("uid");
  // A set without a name goes by its UID, so the upload reply and the log still have something to
  // show.
  set.Name = root->Attr("name").empty() ? set.UID : root->Attr("name");
  set.Version = root->Attr("version");
  set.DefaultFriendly = root->Attr("default_friendly");
  set.DefaultHostile = root->Attr("default_hostile");
  set.DefaultNeutral = root->Attr("default_neutral");
  set.DefaultUnknown = root->Attr("default_unknown");
  set.SelectedGroup = root->Attr("selected_group");
  set.SkipResize = ascii::IEquals(root->Attr("skipResize"), "true");
  set.Uploaded = cot::Time::Now();

  // Declared before the image loop so that the returns inside it, for a broken limit or a failed
  // write, undo the blobs stored so far.
  AddedBlobs added{blobs, {}};
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    auto st = zr->Stat(i);
    if (!st || st->name.empty() || st->name.back() == '/') continue;
    // Tests the size the archive states, which spares unpacking an image that is too large; the
    // read further down has the same bound.
    if (st->size > static_cast<uint64_t>(kMaxIconBytes)) continue;
    const std::string& name = st->name;
    size_t dot = name.rfind('.');
    // The last dot must belong to the file name, not to a folder: in "v1.0/readme" a "/" follows
    // the dot, so the entry is skipped.
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) continue;
    const std::string ext = asciiLower(std::string_view(name).substr(dot));
    if (!imageExtension(ext)) continue;
    // Checked before the image is read. With the default limit, 10000 images pass and the next one
    // fails the whole upload.
    if (set.Icons.size() >= limits.maxIcons) return Fail(ErrIconsetTooLarge);
    auto data = zr->Read(i, kMaxIconBytes);
    // An image that cannot be read is left out and the set goes on without it, while breaking a
    // limit of the set fails the upload.
    if (!data) continue;
    total += static_cast<int64_t>(data->size());
    if (total > limits.maxBytes) return Fail(ErrIconsetTooLarge);
    std::string hash = sha256Hex(*data);
    // Has to be asked before PutBytes, after which the blob is there in either case. A blob
    // another set already uses is thus not listed for removal, and an image found twice in one
    // archive is listed once.
    const bool existed = blobs.Exists(hash);
    auto put = blobs.PutBytes(*data);
    if (!put) return std::unexpected(put.error());
    if (!existed) added.hashes.push_back(*put);
    std::string mime = typeByExtension(ext);
    set.Icons.push_back({groupOf(name), std::string(baseName(name)), std::move(*put),
                         mime.empty() ? std::string("image/png") : std::move(mime)});
  }
  // Icons with equal group and name keep their order in the archive. findIcon returns the first
  // match, so this order decides which of them is served.
  std::stable_sort(set.Icons.begin(), set.Icons.end(), [](const IconRecord& a, const IconRecord& b) {
    return a.Group + "/" + a.Name < b.Group + "/" + b.Name;
  });
  // Must come after the last step that can fail; from here on the blobs belong to the returned
  // set.
  added.keep = true;
  return set;
}

// "/u1/Roads/a.png/" gives uid "u1", group "Roads" and name "a.png"; "u1/a.png" leaves the group
// empty. One part alone, or more than three, gives nothing.
std::optional<IconPath> splitIconsetPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = path.find('/', start);
    parts.emplace_back(
        path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
    // Stops at the fourth part, so a path with very many slashes is not split to its end.
    if (parts.size() > 3) return std::nullopt;
  }
  if (parts.size() == 2) return IconPath{parts[0], "", parts[1]};
  if (parts.size() == 3) return IconPath{parts[0], parts[1], parts[2]};
  return std::nullopt;
}

// The fixed order makes the key independent of the order in the request: color=red&cotType=a-f-G
// gives "cotType=a-f-G&medevac=&groupName=&role=&color=red&". A missing parameter and an empty one
// give the same key.
std::string iconQueryKey(const Request& r) {
  std::string key;
  for (std::string_view p : {"cotType", "medevac", "groupName", "role", "color"}) {
    key += p;
    key += '=';
    key += r.query(p).value_or("");
    key += '&';
  }
  return key;
}

// ----- the store

Result<std::unique_ptr<IconStore>> IconStore::openIconsets(const std::string& dataDir) {
  auto sets = store::Collection<Iconset>::Open(store::CatalogPath(dataDir, store::catalog::kIconsets), true);
  if (!sets) return std::unexpected(sets.error());
  auto blobs = store::Blobs::Open(dataDir + "/" + std::string(store::catalog::kIconsets.blobs));
  // The collection is already open at this point, so it is closed before the error goes back.
  if (!blobs) {
    (void)sets->Close();
    return std::unexpected(blobs.error());
  }
  return std::unique_ptr<IconStore>(new IconStore(std::move(*sets), std::move(*blobs)));
}

void IconStore::Close() {
  (void)sets_.Close();
}

std::optional<Iconset> IconStore::get(std::string_view uid) const {
  if (uid.empty()) return std::nullopt;
  return sets_.Get(uid);
}

std::vector<std::string> IconStore::uids() const {
  auto keys = sets_.Keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Walks the set's icons in stored order and returns copies, so the result stays valid when the set
// is replaced later.
std::optional<FoundIcon> IconStore::findIcon(std::string_view uid, std::optional<std::string_view> group,
                                             std::string_view name) const {
  auto set = get(uid);
  if (!set) return std::nullopt;
  // "_" is what the URL list writes for an icon without a group, so it must not be compared as a
  // folder name.
  if (group && *group == "_") group.reset();
  for (const IconRecord& ic : set->Icons) {
    if (!ascii::IEquals(ic.Name, name)) continue;
    if (group && !ascii::IEquals(ic.Group, *group)) continue;
    return FoundIcon{ic.Group, ic.Name, ic.Hash, ic.Mime};
  }
  return std::nullopt;
}

Result<Iconset> IconStore::upload(std::string bytes) {
  // Held from parsing to the last delete. Another upload in between could start to use a blob that
  // this one is about to remove.
  std::lock_guard lk(uploadMu_);
  auto set = parseIconsetZip(std::move(bytes), *blobs_);
  if (!set) return set;
  // Read before Put, which replaces the record and with it the list of the old images.
  std::optional<Iconset> old = sets_.Get(set->UID);
  if (auto st = sets_.Put(set->UID, *set); !st) {
    // The images of a set that was not stored go again unless a stored set
    // has them.
    std::set<std::string> used;
    for (const Iconset& s : sets_.All())
      for (const IconRecord& ic : s.Icons) used.insert(ic.Hash);
    for (const IconRecord& ic : set->Icons)
      if (!used.count(ic.Hash)) (void)blobs_->Delete(ic.Hash);
    return Fail(ErrStoreSet);
  }
  if (old) {
    // Collected after Put, so the new set counts as a user too. If the old set had images h1 and
    // h2 and the new one has h2 and h3, only h1 can go, and only when no other set lists it.
    std::set<std::string> used;
    for (const Iconset& s : sets_.All())
      for (const IconRecord& ic : s.Icons) used.insert(ic.Hash);
    for (const IconRecord& ic : old->Icons)
      if (!used.count(ic.Hash)) (void)blobs_->Delete(ic.Hash);
  }
  return set;
}

std::string IconStore::drawn(const std::string& key, const std::function<std::string()>& make) {
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  // Drawn without the lock, so a slow drawing does not hold up other requests. Two threads may
  // draw the same key at once; the later one overwrites the entry.
  std::string png = make();
  std::lock_guard lk(mu_);
  // The cache is emptied as a whole instead of tracking which entries are old. The test runs
  // before the insert, so the map can reach 513 entries.
  if (cache_.size() > kIconCacheEntries) cache_.clear();
  cache_[key] = png;
  return png;
}

size_t IconStore::cached() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

// ----- routes

namespace {

// The uploaded file: the multipart field "file", else the whole body.
std::string uploadedBytes(const Request& r) {
  std::string_view ct = r.header("Content-Type");
  if (auto mt = parseMediaType(ct); mt && mt->type.starts_with("multipart/")) {
    auto mp = MultipartReader::Open(ct, bodySource(r, kUploadLimit), {.maxBytes = kUploadLimit});
    if (!mp) return {};
    for (;;) {
      auto part = (*mp)->Next();
      // An error and the end of the parts both give an empty string, which the upload route
      // answers with 400.
      if (!part || !*part) return {};
      if ((*part)->formName != "file") continue;
      std::string out;
      char buf[65536];
      for (;;) {
        auto n = (*mp)->Read(buf, sizeof buf);
        // A cut-off upload fails later as not a zip.
        if (!n || *n == 0) return out;
        out.append(buf, *n);
      }
    }
  }
  return r.body();
}

void serveIcon(Response& w, const IconDeps& d, const FoundIcon& ic) {
  auto bytes = d.store->blobs().Read(ic.hash);
  // The set's record and its blobs are stored apart, so a listed icon can still lack its image,
  // for instance when an upload replaces the set between lookup and read.
  if (!bytes) {
    writeText(w, 404, "icon missing");
    return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, ic.mime);
  w.set(http::field::cache_control, "max-age=86400");
  w.set("Content-Security-Policy", kIconPolicy);
  w.body() = std::move(*bytes);
}

std::string iconURLBase(const IconDeps& d, const Request& r) {
  return (d.baseURL ? d.baseURL(r) : std::string()) + "/Marti/api/icon/";
}

// The icon an "iconsetpath" names, when it names one.
std::optional<std::pair<IconPath, FoundIcon>> pathIcon(const IconDeps& d, const Request& r) {
  // Gives nothing for a missing parameter, a malformed path and an unknown icon alike; the callers
  // then go on to the drawn icon.
  auto p = r.query("iconsetpath");
  if (!p || p->empty()) return std::nullopt;
  auto ip = splitIconsetPath(*p);
  if (!ip) return std::nullopt;
  std::optional<std::string_view> group;
  // Left unset for a two-part path, so the name is looked up in all groups. The view points into
  // ip, which is therefore moved from only after the lookup.
  if (!ip->group.empty()) group = ip->group;
  auto found = d.store->findIcon(ip->uid, group, ip->name);
  if (!found) return std::nullopt;
  return std::pair{std::move(*ip), std::move(*found)};
}

}  // namespace

void iconRoutes(const RouteAdder& client, const RouteAdder& admin, const IconDeps& d) {
  // Without a store no route is added. The handlers copy d but share the store it points to, which
  // must outlive them.
  if (!d.store) return;
  admin("POST /Marti/api/iconset",
        [d](Request& r, Response& w) {
          std::string bytes = uploadedBytes(r);
          if (bytes.empty()) {
            writeText(w, 400, "You failed to upload because the file was empty.");
            return;
          }
          auto set = d.store->upload(std::move(bytes));
          if (!set) {
            // Only a failure to save the record counts as the server's; the other errors are put
            // down to the archive and give 400.
            writeText(w, set.error().Is(ErrStoreSet) ? 500 : 400, set.error().message());
            return;
          }
          d.log.Info(
              "iconset uploaded",
              {{"uid", set->UID}, {"name", set->Name}, {"icons", static_cast<int64_t>(set->Icons.size())}});
          writeText(w, 200, "You successfully uploaded " + set->Name);
        },
        {.name = "iconsetPost", .summary = "Upload an icon set", .maxBody = kUploadLimit, .blocking = true});

  client("GET /Marti/api/iconset/all/uid",
         [d](Request&, Response& w) {
           bj::array uids;
           for (auto& u : d.store->uids()) uids.emplace_back(u);
           writeJSON(w, 200, d.envelope("java.lang.String", std::move(uids)));
         },
         {.name = "iconsetUIDs", .summary = "List the UIDs of the icon sets"});

  client("GET /Marti/api/iconseturl/{uid}",
         [d](Request& r, Response& w) {
           const std::string uid = r.pathValue("uid");
           auto set = d.store->get(uid);
           if (!set) {
             writeJSON(w, 404, d.envelope("error", bj::value("Invalid request: uid: " + quoteText(uid))));
             return;
           }
           const std::string base = iconURLBase(d, r) + escapeSegment(uid) + "/";
           bj::array urls;
           for (const IconRecord& ic : set->Icons) {
             // An empty group would leave an empty path segment. An icon "a.png" at the top of set
             // "u1" is listed as ".../icon/u1/_/a.png", which iconGet can look up again.
             urls.emplace_back(base + (ic.Group.empty() ? std::string("_") : escapeSegment(ic.Group)) + "/" +
                               escapeSegment(ic.Name));
           }
           writeJSON(w, 200, d.envelope("java.lang.String", std::move(urls)));
         },
         {.name = "iconsetURLs", .summary = "List the icon URLs of an icon set"});

  client("GET /Marti/api/icon/{uid}/{group}/{name}",
         [d](Request& r, Response& w) {
           auto found = d.store->findIcon(r.pathValue("uid"), r.pathValue("group"), r.pathValue("name"));
           if (!found) {
             writeText(w, 404, "no such icon");
             return;
           }
           serveIcon(w, d, *found);
         },
         {.name = "iconGet", .summary = "An icon of an icon set", .blocking = true});

  client("GET /Marti/api/iconurl",
         [d](Request& r, Response& w) {
           if (auto pi = pathIcon(d, r)) {
             const IconPath& ip = pi->first;
             // Built from the path as the client wrote it, not from the stored spelling; the
             // lookup ignores letter case in group and name, so the URL still resolves.
             writeText(w, 200,
                       iconURLBase(d, r) + escapeSegment(ip.uid) + "/" +
                           (ip.group.empty() ? std::string("_") : escapeSegment(ip.group)) + "/" +
                           escapeSegment(ip.name));
             return;
           }
           // At least one of the four must be given; a role alone does not do.
           if (r.query("cotType").value_or("").empty() && r.query("groupName").value_or("").empty() &&
               r.query("color").value_or("").empty() && !boolParam(r, "medevac")) {
             writeText(w, 400, "not enough information to construct an image url");
             return;
           }
           auto params = r.queryValues();
           // Sorting by name gives requests that differ only in parameter order the same URL.
           // Being stable, it keeps repeated parameters in the order they came.
           std::stable_sort(params.begin(), params.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; });
           std::string q;
           for (const auto& [k, v] : params) {
             if (!q.empty()) q += '&';
             q += escapeQuery(k) + "=" + escapeQuery(v);
           }
           std::string base = boolParam(r, "relative") || !d.baseURL ? std::string() : d.baseURL(r);
           writeText(w, 200, base + "/Marti/api/iconimage?" + q);
         },
         {.name = "iconURL", .summary = "The URL of the icon for a CoT type or colour"});

  client(
      "GET /Marti/api/iconimage",
      [d](Request& r, Response& w) {
        if (auto pi = pathIcon(d, r)) {
          serveIcon(w, d, pi->second);
          return;
        }
        // The lambda holds references to the request, which works because drawn calls it before
        // returning or not at all.
        std::string png = d.store->drawn(iconQueryKey(r), [&] {
          return encodePNG(renderTypeIcon(r.query("cotType").value_or(""), r.query("groupName").value_or(""),
                                          r.query("color").value_or(""), boolParam(r, "medevac")));
        });
        w.result(http::status::ok);
        w.set(http::field::content_type, "image/png");
        w.set(http::field::cache_control, "max-age=86400");
        w.set("Content-Security-Policy", kIconPolicy);
        w.body() = std::move(png);
      },
      {.name = "iconImage", .summary = "A drawn icon for a CoT type or colour"});
}

}  // namespace kelb::server
