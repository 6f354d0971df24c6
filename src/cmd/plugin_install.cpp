/*
 * Puts a server plugin in place from a folder, a zip archive or an https address and registers it.
 * installPlugin leads: downloadPlugin and extractPlugin, or copyTree, fill a temporary folder
 * under the data directory, findManifestDir picks the folder to install, and only after manifest
 * and name have passed is it renamed into plugin-apps. Both ways of filling write through
 * writeNewFile, and each archive name first passes safePluginEntryName. The existing entry is read
 * through the client before the folders are swapped, and the new one is sent after. Errors travel
 * up as Status, and TempFolder clears what is left.
 */
#include "cmd/plugin_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/ascii.hpp"
#include "cmd/client.hpp"
#include "cmd/manage.hpp"
#include "json/codec.hpp"
#include "server/frame/config_json.hpp"
#include "server/http/request.hpp"
#include "server/identity/http_client.hpp"
#include "server/plugins/manifest.hpp"
#include "zip/zip.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;
namespace bjson = boost::json;

namespace {

std::string errnoText() {
  return std::strerror(errno);
}

// Whether one path element is a device name of Windows: the part before the
// first dot, without trailing spaces, is CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, CONIN$ or CONOUT$ (any case).
bool deviceName(std::string_view element) {
  // What follows the first dot is dropped, then trailing spaces: "nul .txt" becomes "nul " and
  // then "nul", which matches. Without a dot, find gives npos and substr keeps the whole element.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (ascii::IEquals(base, d)) return true;
  }
  return base.size() == 4 &&
         (ascii::IEquals(base.substr(0, 3), "COM") || ascii::IEquals(base.substr(0, 3), "LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

// Writes a file from an archive entry or a source file: a new or truncated
// file (never through a link) with mode, filled by fill.
Status writeNewFile(const fs::path& path, mode_t mode,
                    const std::function<Status(const std::function<Status(std::string_view)>&)>& fill) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Failf("create {}: {}", path.string(), errnoText());
  Status st = fill([fd, &path](std::string_view data) -> Status {
    while (!data.empty()) {
      // write may take fewer bytes than offered, so the part taken is cut off the front and the
      // rest offered again: of 100 bytes with 60 taken, 40 go into the next round.
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write {}: {}", path.string(), errnoText());
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  });
  // The umask must not take away what the plugin needs (its execute bits).
  if (st && ::fchmod(fd, mode) != 0) st = Failf("chmod {}: {}", path.string(), errnoText());
  if (::close(fd) != 0 && st) st = Failf("close {}: {}", path.string(), errnoText());
  return st;
}

Status makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Failf("create {}: {}", p.string(), ec.message());
  return Ok();
}

// Removes its folder with all content when it goes out of scope, so early returns in installPlugin
// clean up too. An empty path means that nothing was created yet. A copy would remove the same
// folder a second time, so it stays a single local object.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Lets callers look up keys in a value of any kind: what is not an object reads as one without
// keys. The result refers into v or to the static empty object, so v must outlive it.
const bjson::object& asObject(const bjson::value& v) {
  static const bjson::object empty;
  return v.is_object() ? v.as_object() : empty;
}

}  // namespace

bool safePluginEntryName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::string n(name);
  // extractPlugin makes the same replacement before it builds the path, so the name checked here
  // is the name used there.
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.front() == '/' || n.find(':') != std::string::npos) return false;
  // depth counts the folders entered so far, and a name is refused as soon as it would go above
  // its start: "a/../b" gives 1, 0, 1 and passes, "a/../../b" gives 1, 0, -1 and fails.
  int depth = 0;
  std::string_view rest = n;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    // Without another slash rest becomes empty and ends the loop; npos + 1 wraps to 0 and would
    // start over at the same element.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (--depth < 0) return false;
      continue;
    }
    if (deviceName(element)) return false;
    ++depth;
  }
  return true;
}

// Checks and writes entry by entry, so a refusal halfway leaves the earlier entries in dest.
// installPlugin passes its temporary folder, which is removed as a whole.
Status extractPlugin(const std::string& archive, const std::string& dest) {
  auto zr = zip::Reader::FromFile(archive);
  if (!zr) return Failf("not a zip file: {}", zr.error().message());
  const size_t count = zr->Count();
  if (count > kPluginMaxFiles) return Fail("the plugin has too many files");
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    auto info = zr->Stat(i);
    if (!info) return std::unexpected(info.error());
    const std::string& stored = info->name;
    if (!safePluginEntryName(stored)) return Failf("the zip contains an unsafe path {}", quote(stored));
    std::string local = stored;
    std::replace(local.begin(), local.end(), '\\', '/');
    const fs::path target = (fs::path(dest) / local).lexically_normal();
    // back() needs a non-empty string, which safePluginEntryName has made sure of. As backslashes
    // were replaced, a folder entry stored as "lib\" is recognised too.
    if (local.back() == '/') {
      if (auto st = makeDirs(target); !st) return st;
      continue;
    }
    if (info->isLink()) return Failf("the zip contains a link {}, which is not allowed", quote(stored));
    total += info->size;
    if (total > kPluginUnpackLimit) return Fail("the plugin unpacks to more than 2 GB");
    if (auto st = makeDirs(target.parent_path()); !st) return st;
    // Of the stored mode only one thing survives, whether anyone may execute the file: 0700
    // becomes 0755, 0600 becomes 0644, and special bits such as setuid are dropped.
    const mode_t mode = (info->mode & 0111) != 0 ? 0755 : 0644;
    // The total above was added up from header sizes, so the same size goes to ReadTo as the limit
    // for the real content. Its ErrTooLarge is turned into a message that names the entry.
    const uint64_t declared = info->size;
    auto st = writeNewFile(target, mode, [&](const std::function<Status(std::string_view)>& sink) -> Status {
      Status read = zr->ReadTo(i, declared, sink);
      if (!read && read.error().Is(zip::ErrTooLarge))
        return Failf("the zip entry {} holds more than its header says", quote(stored));
      return read;
    });
    if (!st) return st;
  }
  return Ok();
}

Status copyTree(const std::string& source, const std::string& dest) {
  // Shared by all levels of the recursion, so the limit holds for the whole tree and not for each
  // folder. Folders are not counted.
  size_t files = 0;
  std::function<Status(const fs::path&, const fs::path&)> walk = [&](const fs::path& from,
                                                                     const fs::path& to) -> Status {
    if (auto st = makeDirs(to); !st) return st;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return Failf("read {}: {}", from.string(), ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      // symlink_status describes the entry itself; a call that follows links would report a link
      // to a folder as a folder, and walk could leave the source tree.
      const fs::file_status s = e.symlink_status(ec);
      if (ec) return Failf("read {}: {}", e.path().string(), ec.message());
      const fs::path name = e.path().filename();
      if (fs::is_symlink(s)) continue;
      if (fs::is_directory(s)) {
        if (name == ".git") continue;
        if (auto st = walk(e.path(), to / name); !st) return st;
        continue;
      }
      // Sockets, pipes and devices are no part of a plugin (reading a pipe
      // would wait for ever).
      if (!fs::is_regular_file(s)) continue;
      if (++files > kPluginMaxFiles) return Fail("the plugin folder has too many files");
      // The permission bits of the source are kept, with read and write for the owner added: 0555
      // becomes 0755 and 0440 becomes 0640.
      const mode_t mode = (static_cast<mode_t>(s.permissions()) & 07777) | S_IRUSR | S_IWUSR;
      const fs::path src = e.path();
      auto st = writeNewFile(
          to / name, mode, [&src](const std::function<Status(std::string_view)>& sink) -> Status {
            const int fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return Failf("open {}: {}", src.string(), errnoText());
            std::vector<char> buf(1 << 16);
            Status out = Ok();
            for (;;) {
              const ssize_t n = ::read(fd, buf.data(), buf.size());
              if (n < 0 && errno == EINTR) continue;
              if (n < 0) {
                out = Failf("read {}: {}", src.string(), errnoText());
                break;
              }
              if (n == 0) break;
              if (auto w = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
                out = w;
                break;
              }
            }
            ::close(fd);
            return out;
          });
      if (!st) return st;
    }
    return Ok();
  };
  return walk(fs::path(source), fs::path(dest));
}

Result<std::string> findManifestDir(const std::string& folder) {
  std::error_code ec;
  // The folder itself wins over its subfolders. The search below serves archives that wrap
  // everything in a top folder, such as "myplugin-1.0/plugin.json".
  if (fs::is_regular_file(fs::path(folder) / "plugin.json", ec)) return folder;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because ec steers the loop: an entry that cannot be examined is
    // passed over without ending the search.
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    if (fs::is_regular_file(d / "plugin.json", ec)) return d.string();
  }
  return Fail("no plugin.json found; a plugin needs a plugin.json describing it");
}

namespace {

constexpr std::string_view kHttpsOnly = "plugins can only be downloaded over https";

// "https://host[:port]" of an https address; none for any other.
std::optional<std::string> httpsOrigin(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  const size_t end = url.find_first_of("/?#", 8);
  std::string_view authority =
      url.substr(8, end == std::string_view::npos ? std::string_view::npos : end - 8);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(url.substr(0, 8 + authority.size()));
}

// Where a redirect leads from url: an absolute https address, a path on the
// same origin or a path relative to url's folder; none for anything else.
std::optional<std::string> redirectTarget(const std::string& url, std::string_view location) {
  location = ascii::TrimBlanks(location);
  if (location.empty()) return std::nullopt;
  if (location.starts_with("//")) return redirectTarget(url, "https:" + std::string(location));
  if (location.find("://") != std::string_view::npos) {
    if (!httpsOrigin(location)) return std::nullopt;
    return std::string(location);
  }
  const auto origin = httpsOrigin(url);
  if (!origin) return std::nullopt;
  if (location.starts_with('/')) return *origin + std::string(location);
  std::string path = url.substr(origin->size());
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return *origin + path + std::string(location);
}

}  // namespace

Status downloadPlugin(const std::string& url, const std::string& dest) {
  if (!httpsOrigin(url)) return Fail(std::string(kHttpsOnly));
  constexpr auto kWhole = std::chrono::minutes(10);
  server::HttpClientSettings settings;
  settings.timeout = std::chrono::duration_cast<std::chrono::seconds>(kWhole);
  auto client = server::NewCurlClient(settings);
  if (!client) return std::unexpected(client.error());
  // One budget for the whole chain: the end is fixed before the first request and each hop gets
  // what is left. If the first two hops take 4 minutes, the third may take 6.
  const auto until = std::chrono::steady_clock::now() + kWhole;
  std::string at = url;
  // Redirects are followed here, each checked, so that none leads to a
  // plain http address.
  for (int hop = 0;; ++hop) {
    server::OutgoingRequest r;
    r.url = at;
    r.httpsOnly = true;
    r.followRedirects = false;
    r.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (r.timeout <= std::chrono::milliseconds(0)) return Failf("get {}: the download took too long", url);
    auto got = (*client)->download(r, dest, kPluginDownloadLimit);
    if (!got) return std::unexpected(got.error());
    if (got->truncated) return Fail("the plugin download is larger than 512 MB");
    if (got->status >= 300 && got->status < 400 && !got->header("Location").empty()) {
      // hop starts at 0, so five redirects are followed and the sixth, met at hop 5, fails.
      if (hop >= 5) return Fail("download failed: too many redirects");
      auto next = redirectTarget(at, got->header("Location"));
      if (!next) return Fail(std::string(kHttpsOnly));
      at = *next;
      continue;
    }
    if (got->status != 200) return Failf("download failed: HTTP {}", got->status);
    return Ok();
  }
}

Status installPlugin(const Args& a, Client& c, const std::string& source) {
  const fs::path data = fs::absolute(c.dataDir);
  TempFolder temp;
  {
    // The folder lies in the data directory so that the later move into plugin-apps can stay on
    // one file system; rename fails between two of them.
    std::string tmpl = (data / ".plugin-install-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, hence the writable tmpl. temp.path is set only
    // after success, so a failure leaves nothing for the destructor to remove.
    if (!::mkdtemp(tmpl.data()))
      return Failf("create a temporary folder in {}: {}", data.string(), errnoText());
    temp.path = tmpl;
  }
  const fs::path files = temp.path / "files";
  // mkdtemp gives its folder mode 0700. This inner one gets 0755 because it becomes the installed
  // folder itself when plugin.json lies at its top.
  if (::mkdir(files.c_str(), 0755) != 0) return Failf("create {}: {}", files.string(), errnoText());
  if (source.starts_with("https://") || source.starts_with("http://")) {
    writeOut(fmt::format("Downloading {}\n", source));
    const std::string archive = (temp.path / "plugin.zip").string();
    if (auto st = downloadPlugin(source, archive); !st) return st;
    if (auto st = extractPlugin(archive, files.string()); !st) return st;
  } else {
    std::error_code ec;
    const fs::file_status s = fs::status(source, ec);
    if (ec) return Failf("{}: {}", source, ec.message());
    if (fs::is_directory(s)) {
      if (auto st = copyTree(source, files.string()); !st) return st;
    } else if (auto st = extractPlugin(source, files.string()); !st) {
      return st;
    }
  }
  auto manifestDir = findManifestDir(files.string());
  if (!manifestDir) return std::unexpected(manifestDir.error());
  auto manifest = server::ReadPluginManifest(*manifestDir);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string name = !a.val("name").empty() ? a.val("name") : manifest->name;
  // The name becomes a folder name: it is checked before anything is moved.
  if (auto st = server::ValidatePluginName(name); !st) return st;
  const std::string command = manifest->CommandFor(server::PluginManifest::kPlatform);
  if (command.empty()) return Failf("plugin.json has no command for {}", server::PluginManifest::kPlatform);
  const fs::path apps = data / "plugin-apps";
  const fs::path folder = apps / name;

  server::PluginConfig entry;
  entry.name = name;
  entry.command = command;
  entry.args = server::Strings(manifest->args);
  entry.admin = manifest->admin;
  entry.groups = server::Strings(manifest->groups);
  entry.enabled = !a.on("disabled");

  // An upgrade keeps what was configured for the plugin: were either read
  // to fail, the new entry would replace the old one without its settings
  // and secrets.
  bjson::value list;
  if (auto st = c.call("GET", "/api/server-plugins", nullptr, &list); !st)
    return Failf("could not read the server plugins: {}", st.error().message());
  bool registered = false;
  if (list.is_array()) {
    for (const auto& row : list.as_array()) {
      if (ascii::IEquals(textOf(asObject(row), "name"), name)) registered = true;
    }
  }
  if (registered) writeOut(fmt::format("Upgrading {}.\n", name));
  bjson::value settings;
  // For a plugin not yet registered a failure is passed over, since there is no earlier entry
  // whose settings could be lost.
  if (auto st = c.call("GET", "/api/settings", nullptr, &settings); !st) {
    if (registered) return Failf("could not read the settings of {}: {}", name, st.error().message());
  } else if (const bjson::value* plugins = asObject(settings).if_contains("plugins");
             plugins && plugins->is_array()) {
    for (const auto& v : plugins->as_array()) {
      if (!ascii::IEquals(textOf(asObject(v), "name"), name)) continue;
      server::PluginConfig old;
      if (auto st = json::Decode(bjson::serialize(v), old); !st) continue;
      // Just settings and env come from the old entry; command, args, admin and groups follow the
      // new manifest, and enabled follows the command line.
      entry.settings = old.settings;
      entry.env = old.env;
    }
  }

  if (auto st = makeDirs(apps); !st) return st;
  ::chmod(apps.c_str(), 0755);
  fs::path old = folder;
  old += ".old";
  std::error_code ec;
  // A leftover from an interrupted run must go first, because a folder cannot be renamed onto one
  // that has content.
  fs::remove_all(old, ec);
  const bool had = fs::exists(fs::symlink_status(folder, ec));
  if (had && ::rename(folder.c_str(), old.c_str()) != 0) {
    return Failf("could not replace the installed plugin (stop it first with kelb-tak plugin disable {}): {}",
                 name, errnoText());
  }
  if (::rename(manifestDir->c_str(), folder.c_str()) != 0) {
    // The reason is saved first, as the rename that puts the earlier folder back may change errno.
    const std::string why = errnoText();
    if (had) (void)::rename(old.c_str(), folder.c_str());
    return Failf("move the plugin to {}: {}", folder.string(), why);
  }
  fs::remove_all(old, ec);

  entry.dir = folder.string();
  // A relative command is looked up in the plugin's folder: "bin/run" becomes its full path if it
  // is a regular file there. Otherwise, as with a bare "python3", the text of the manifest is
  // registered unchanged.
  if (!fs::path(command).is_absolute()) {
    const fs::path joined = (folder / command).lexically_normal();
    // Normalising has already resolved "bin/../../x" to a path beside the folder, whose relative
    // form is "../x", so its first element shows that it lies outside.
    const auto rel = joined.lexically_relative(folder);
    const bool inside = !rel.empty() && *rel.begin() != "..";
    struct stat st {};
    // lstat does not follow links, so a command that is a link fails S_ISREG; it is neither made
    // absolute nor changed in mode.
    if (inside && ::lstat(joined.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      entry.command = joined.string();
      // Archives made on Windows carry no execute bits.
      ::chmod(joined.c_str(), (st.st_mode & 07777) | 0755);
    }
  }
  auto body = json::Encode(entry);
  if (!body) return std::unexpected(body.error());
  boost::system::error_code pec;
  bjson::value send = bjson::parse(*body, pec);
  if (pec) return Failf("encode the plugin entry: {}", pec.message());
  const std::string path = "/api/server-plugins/" + server::escapeSegment(name);
  if (auto st = c.call("PUT", path, &send, nullptr); !st) return st;
  // A running plugin keeps its old program open after its folder was
  // replaced; an entry that reads the same would not restart by itself.
  if (registered && entry.enabled && c.online()) {
    // The entry is already stored at this point, so the message says that the installation itself
    // worked.
    if (auto st = c.call("POST", path + "/restart", nullptr, nullptr); !st)
      return Failf("the plugin was installed but not restarted: {}", st.error().message());
  }
  writeOut(fmt::format("Installed {}{} in {}.\n", name,
                       manifest->version.empty() ? "" : " " + manifest->version, folder.string()));
  if (!manifest->settings.empty()) {
    writeOut(
        fmt::format("Change its settings in the dashboard under Plugins and profiles, or with: kelb-tak "
                    "plugin settings {} "
                    "KEY=VALUE\n",
                    name));
  }
  return Ok();
}

}  // namespace kelb::cmd
