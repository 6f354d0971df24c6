/*
 * Upgrades a version-2 data directory in place. MigrateKelb2 recognises the old config.json, backs
 * up the old JSON files, imports the accounts into the Directory, moves the shared files into the
 * resource store and saves the converted configuration last. The steps can be repeated: existing
 * backups, accounts, records and blobs are detected and left as they are, so an attempt that
 * failed halfway can be run again. Accounts and files are both assigned to the anonymous group of
 * the new configuration. The resource store is reached through Kelb2Resources, which the options
 * can replace with another implementation.
 */
#include "server/identity/kelb2.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/frame/config_net.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "store/blobs.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

// The flat settings of version 2, read by kelb2Config. The initial values are in place before
// json::Decode runs.
struct Kelb2Settings {
  std::string name, host;
  std::vector<std::string> extraNames;
  int64_t streamPort = 8089;
  int64_t wsPort = 8090;
  int64_t martiPort = 8443;
  int64_t enrollPort = 8446;
  int64_t tcpPort = 0;
  std::string wsBind, bind;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Kelb2Settings::name),
                      json::field("host", &Kelb2Settings::host),
                      json::field("extraNames", &Kelb2Settings::extraNames),
                      json::field("streamPort", &Kelb2Settings::streamPort),
                      json::field("wsPort", &Kelb2Settings::wsPort),
                      json::field("martiPort", &Kelb2Settings::martiPort),
                      json::field("enrollPort", &Kelb2Settings::enrollPort),
                      json::field("tcpPort", &Kelb2Settings::tcpPort),
                      json::field("wsBind", &Kelb2Settings::wsBind),
                      json::field("bind", &Kelb2Settings::bind)};
  }
};

struct Kelb2User {
  std::string salt, hash;
  cot::Time created;
  std::vector<std::string> serials;
  static constexpr auto fields() {
    return std::tuple{json::field("salt", &Kelb2User::salt), json::field("hash", &Kelb2User::hash),
                      json::field<RecordTime>("created", &Kelb2User::created),
                      json::field("serials", &Kelb2User::serials)};
  }
};

struct Kelb2Users {
  // An optional entry lets a name carry a JSON null; migrateKelb2Users skips such names.
  std::map<std::string, std::optional<Kelb2User>> users;
  std::vector<std::string> revoked;
  static constexpr auto fields() {
    return std::tuple{json::field("users", &Kelb2Users::users), json::field("revoked", &Kelb2Users::revoked)};
  }
};

// The stored resource record of the default store.
struct ResourceRecord {
  std::string uid, hash, name, mimeType;
  int64_t size = 0;
  cot::Time submitted;
  std::string submitter;
  std::vector<std::string> groups;
  int64_t expiration = 0;
  bool package = false;
  int64_t primaryKey = 0;
  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("uid", &ResourceRecord::uid),
                      json::field("hash", &ResourceRecord::hash),
                      json::field("name", &ResourceRecord::name),
                      json::field("mimeType", &ResourceRecord::mimeType, omitempty),
                      json::field("size", &ResourceRecord::size),
                      json::field<RecordTime>("submitted", &ResourceRecord::submitted),
                      json::field("submitter", &ResourceRecord::submitter, omitempty),
                      json::field("groups", &ResourceRecord::groups, omitempty),
                      json::field("expiration", &ResourceRecord::expiration),
                      json::field("package", &ResourceRecord::package, omitempty),
                      json::field("primaryKey", &ResourceRecord::primaryKey)};
  }
};

class DefaultResources final : public Kelb2Resources {
 public:
  DefaultResources(store::Collection<ResourceRecord> c, std::unique_ptr<store::Blobs> b)
      : c_(std::move(c)), blobs_(std::move(b)) {}
  std::string blobPath(std::string_view hash) override { return blobs_->Path(hash); }
  // Looks for the uid as a record key first. A uid of 64 characters, the length of a SHA-256 in
  // hex, is then compared with the content hash of the records, ignoring letter case, so content
  // already recorded under another uid also counts as present.
  bool has(std::string_view uid) override {
    if (c_.Has(uid)) return true;
    if (uid.size() != 64) return false;
    std::string h = asciiLower(uid);
    for (const auto& r : c_.All()) {
      if (asciiLower(r.hash) == h) return true;
    }
    return false;
  }
  // Gives the record a primaryKey one above the highest in use: keys 3 and 7 lead to 8, and an
  // empty store starts at 1. Each call scans the records for this.
  Status put(const Kelb2File& f) override {
    int64_t next = 1;
    for (const auto& r : c_.All()) next = std::max(next, r.primaryKey + 1);
    ResourceRecord r{f.uid,       f.hash,   f.name,       f.mimeType, f.size, f.submitted,
                     f.submitter, f.groups, f.expiration, f.package,  next};
    return c_.Put(r.uid, r);
  }
  void close() override { (void)c_.Close(); }

 private:
  store::Collection<ResourceRecord> c_;
  std::unique_ptr<store::Blobs> blobs_;
};

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return s;
}

// Accepts names of 16 to 128 hex digits. This also keeps the ".name" companions out of the
// candidates, as a dot is not a hex digit.
bool hexName(const std::string& n) {
  if (n.size() < 16 || n.size() > 128) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// A top-level "ports" key rules version 2 out, even beside old keys. Without it, one of the listed
// flat keys is enough: {"host": "a"} is accepted, while {"name": "a"} is not.
bool isKelb2Config(std::string_view content) {
  auto v = json::Parse(content);
  if (!v || !v->is_object()) return false;
  const auto& o = v->as_object();
  if (o.contains("ports")) return false;
  for (const char* k : {"streamPort", "wsPort", "martiPort", "enrollPort", "host"}) {
    if (o.contains(k)) return true;
  }
  return false;
}

std::optional<Config> kelb2Config(std::string_view content) {
  if (!isKelb2Config(content)) return std::nullopt;
  Kelb2Settings s;
  if (!json::Decode(content, s)) return std::nullopt;
  Config c = FreshConfig();
  if (!s.name.empty()) c.name = s.name;
  c.address = s.host;
  c.extraNames = Strings(s.extraNames.begin(), s.extraNames.end());
  c.bind = s.bind;
  c.ports.tcp = s.tcpPort;
  // The plain TCP port decides anonymous access: the default tcpPort of 0 leaves it off, and a
  // port such as 8087 turns it on.
  c.allowAnonymous = s.tcpPort > 0;
  c.ports.tls = s.streamPort;
  c.ports.https = s.martiPort;
  c.ports.enroll = s.enrollPort;
  c.ports.websocket = s.wsPort;
  // An empty or wildcard wsBind is not copied, so websocketBind then keeps the value from
  // FreshConfig.
  if (!s.wsBind.empty() && s.wsBind != "0.0.0.0" && s.wsBind != "::") c.websocketBind = s.wsBind;
  // Kelb2Settings has no field for these ports, so they are set to 0 here instead of keeping what
  // FreshConfig gave them.
  c.ports.tcpAlt = c.ports.udp = c.ports.http = c.ports.federation = c.ports.federationV2 = c.ports.api = 0;
  c.websocketAnonymous = true;
  c.videoServer.enabled = false;
  c.voice.enabled = false;
  c.calls.turnPort = -1;
  c.repeater.enabled = true;
  c.fill();
  return c;
}

// Builds the stored hash text from the separate base64 salt and hash of version 2. Both are
// decoded first, and a part that is empty or does not decode gives nullopt; migrateKelb2Users then
// imports the account without a password.
std::optional<std::string> kelb2Hash(std::string_view salt, std::string_view hash) {
  std::string s, h;
  if (!json::DecodeBase64(salt, s) || s.empty() || !json::DecodeBase64(hash, h) || h.empty())
    return std::nullopt;
  return "pbkdf2-sha256$210000$" + base64Std(s) + "$" + base64Std(h);
}

// A missing source counts as success, because the backup loop in MigrateKelb2 asks for files that
// a data directory may not have.
Status copyIfExists(const std::string& source, const std::string& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Ok();
    return Failf("open {}: {}", source, std::strerror(errno));
  }
  std::error_code ec;
  fs::path dir = fs::path(destination).parent_path();
  fs::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
  // Access is narrowed on the folder first and then on the still empty file. Doing this after the
  // copy would leave the password hashes of users.json under the default mode for a while.
  fs::permissions(dir, fs::perms::owner_all, ec);
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return Failf("create {}: {}", destination, std::strerror(errno));
  fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write, ec);
  out << in.rdbuf();
  out.close();
  if (!out || in.bad()) return Failf("copy {}: write failed", destination);
  return Ok();
}

Result<std::string> fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // tells how many bytes arrived. They have to be hashed before the loop ends.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  }
  bool bad = in.bad();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (bad) return Failf("read {}: failed", path);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string mimeTypeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"apk", "application/vnd.android.package-archive"},
      {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"json", "application/json"},
      {"kml", "application/vnd.google-earth.kml+xml"},
      {"kmz", "application/vnd.google-earth.kmz"},
      {"mp4", "video/mp4"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"txt", "text/plain; charset=utf-8"},
      {"webp", "image/webp"},
      {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot must come after the last slash, so "a.b/c" has no extension and gets the general type.
  // Letter case is ignored: "Map.KMZ" finds "kmz".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    if (auto it = kTypes.find(asciiLower(name.substr(dot + 1))); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

Result<std::unique_ptr<Kelb2Resources>> OpenKelb2Resources(const std::string& dataDir) {
  auto c = store::OpenCataloged<ResourceRecord>(dataDir, store::catalog::kResources);
  if (!c) return std::unexpected(c.error());
  auto b = store::Blobs::Open((fs::path(dataDir) / "files").string());
  if (!b) {
    (void)c->Close();
    return std::unexpected(b.error());
  }
  return std::unique_ptr<Kelb2Resources>(std::make_unique<DefaultResources>(std::move(*c), std::move(*b)));
}

// Imports the accounts of users.json, with their certificates, into the Directory under "db". No
// users.json means there is nothing to do. Null entries and names that ValidUserName refuses are
// skipped without an error; a failed import ends the run, and Closer closes the directory on every
// way out.
Status migrateKelb2Users(const std::string& dataDir, std::string_view anonGroup, const Kelb2Options& opts) {
  std::string path = (fs::path(dataDir) / "users.json").string();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Ok();
  auto text = readWhole(path);
  if (!text) return std::unexpected(text.error());
  Kelb2Users old;
  if (auto st = json::Decode(json::StripBOM(*text), old); !st)
    return Fail("users.json is not valid JSON: " + st.error().message());
  DirectoryOptions dopts;
  dopts.log = opts.log;
  auto dir = Directory::OpenDirectory((fs::path(dataDir) / "db").string(), anonGroup, dopts);
  if (!dir) return std::unexpected(dir.error());
  struct Closer {
    Directory& d;
    ~Closer() { d.Close(); }
  } closer{**dir};
  std::vector<std::string> revoked;
  // Lower case and sorting are both needed for the binary_search below, which compares with
  // lower-case serials. Duplicates are dropped so that each serial is revoked once.
  for (const auto& s : old.revoked) revoked.push_back(asciiLower(s));
  std::sort(revoked.begin(), revoked.end());
  revoked.erase(std::unique(revoked.begin(), revoked.end()), revoked.end());
  std::vector<std::string> noPassword;
  for (const auto& [name, entry] : old.users) {
    if (!entry || !ValidUserName(name)) continue;
    auto hash = kelb2Hash(entry->salt, entry->hash);
    cot::Time created = entry->created == cot::Time() ? cot::Time::Now() : entry->created;
    User rec;
    rec.name = name;
    rec.hash = hash.value_or("");
    rec.in = rec.out = {std::string(anonGroup)};
    rec.created = created;
    for (const auto& serial : entry->serials) {
      CertRecord c;
      c.serial = asciiLower(serial);
      c.created = created;
      c.source = "kelb-tak 2";
      c.revoked = std::binary_search(revoked.begin(), revoked.end(), c.serial);
      rec.certs.push_back(std::move(c));
    }
    // An account moved by an earlier attempt stays as it is.
    auto added = (*dir)->importUser(rec);
    if (!added) return std::unexpected(added.error());
    // Only accounts added in this run are reported, so a repeated attempt does not ask again for
    // passwords that may have been set since.
    if (*added && !hash) noPassword.push_back(name);
  }
  // The full list is gone through again, because a revoked serial may belong to no imported
  // account. Serials the directory already knows as revoked are passed over.
  for (const auto& serial : revoked) {
    if ((*dir)->IsRevoked(serial)) continue;
    if (auto st = (*dir)->revoke(serial, ""); !st) return st;
  }
  if (!noPassword.empty()) {
    std::string names;
    for (const auto& n : noPassword) names += (names.empty() ? "" : ",") + n;
    opts.log.Warn("version-2 accounts carried over without a password; set one for each", {{"users", names}});
  }
  return Ok();
}

// Moves the hex-named files directly under "files" to the blob paths of their content and records
// each one. The names are collected before the store is opened, so later moves and new folders do
// not disturb the directory listing.
Status migrateKelb2Files(const std::string& dataDir, std::string_view anonGroup, const Kelb2Options& opts) {
  fs::path folder = fs::path(dataDir) / "files";
  std::error_code ec;
  if (!fs::exists(folder, ec)) return Ok();
  std::vector<std::string> candidates;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    std::string n = it->path().filename().string();
    // symlink_status does not follow links, so a symbolic link is not a regular file here and
    // stays where it is.
    if (fs::is_regular_file(st) && hexName(n)) candidates.push_back(n);
  }
  if (ec) return Failf("list {}: {}", folder.string(), ec.message());
  if (candidates.empty()) return Ok();
  std::sort(candidates.begin(), candidates.end());
  auto opener = opts.resources ? opts.resources : OpenKelb2Resources;
  auto res = opener(dataDir);
  if (!res) return std::unexpected(res.error());
  struct Closer {
    Kelb2Resources& r;
    ~Closer() { r.close(); }
  } closer{**res};

  for (const auto& n : candidates) {
    std::string path = (folder / n).string();
    auto hash = fileSHA256(path);
    if (!hash) return std::unexpected(hash.error());
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
    std::string display = n + ".zip";
    if (auto companion = readWhole(path + ".name")) {
      std::string t(utf8::TrimSpace(*companion));
      if (!t.empty()) {
        // Only the last path part of the companion's text is used, with either kind of slash:
        // "C:\maps\north.kml" becomes "north.kml". Text that ends in a slash leaves an empty part,
        // and the hex name with ".zip" stays.
        size_t slash = t.find_last_of("/\\");
        std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
        if (!last.empty()) display = last;
      }
    }
    // The record goes in first: should the move below fail, the next start
    // finds the file where it was and the record in place, and loses nothing.
    std::string uid = asciiLower(n);
    // A record may remain from an earlier attempt that failed while moving the file; it is then
    // kept as it is and only the move is done again.
    if (!(*res)->has(uid)) {
      Kelb2File f;
      f.uid = uid;
      f.hash = *hash;
      f.name = display;
      f.mimeType = mimeTypeOf(display);
      f.size = static_cast<int64_t>(sb.st_size);
      f.submitted = cot::Time::FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
      f.submitter = "kelb-tak";
      f.groups = {std::string(anonGroup)};
      f.expiration = -1;
      std::string lower = asciiLower(display);
      f.package = lower.size() >= 4 && lower.ends_with(".zip");
      if (auto st = (*res)->put(f); !st) return st;
    }
    std::string blob = (*res)->blobPath(*hash);
    if (blob.empty()) return Failf("no blob path for {}", *hash);
    // The blob path comes from the content hash, so two old files with the same bytes share one
    // blob: the first is moved there and the second is only deleted.
    if (fs::is_regular_file(blob, ec)) {
      fs::remove(path, ec);
      if (ec) return Failf("remove {}: {}", path, ec.message());
    } else {
      fs::path parent = fs::path(blob).parent_path();
      fs::create_directories(parent, ec);
      if (ec) return Failf("mkdir {}: {}", parent.string(), ec.message());
      fs::permissions(parent, fs::perms(0755), ec);
      fs::rename(path, blob, ec);
      if (ec) return Failf("move {}: {}", path, ec.message());
    }
    fs::remove(path + ".name", ec);
  }
  return Ok();
}

// Returns true after an upgrade, and false when config.json cannot be read or is not a version-2
// configuration. An error means that the upgrade stopped on the way.
Result<bool> MigrateKelb2(const std::string& dataDir, const Kelb2Options& opts) {
  auto content = readWhole((fs::path(dataDir) / "config.json").string());
  if (!content) return false;
  auto cfg = kelb2Config(json::StripBOM(*content));
  if (!cfg) return false;
  fs::path backup = fs::path(dataDir) / kKelb2Backup;
  for (const char* name : {"config.json", "users.json", "status.json"}) {
    std::error_code ec;
    // An existing backup is not overwritten, so a repeated attempt keeps the copies made by the
    // first one.
    if (fs::exists(backup / name, ec)) continue;
    if (auto st = copyIfExists((fs::path(dataDir) / name).string(), (backup / name).string()); !st)
      return Failf("could not back up {} before upgrading: {}", name, st.error().message());
  }
  if (auto st = migrateKelb2Users(dataDir, cfg->anonymousGroup, opts); !st)
    return Fail(st.error().Wrap("could not move the users over"));
  if (auto st = migrateKelb2Files(dataDir, cfg->anonymousGroup, opts); !st)
    return Fail(st.error().Wrap("could not move the shared files over"));
  if (cfg->address.empty()) cfg->address = opts.primaryAddress ? opts.primaryAddress() : PrimaryIP();
  // Saving comes last. A failure in an earlier step returns before this point, so the old settings
  // are still there to be recognised and the next call resumes the upgrade.
  if (auto st = SaveConfig(dataDir, *cfg); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace kelb::server
