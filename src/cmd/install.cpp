// The setup command: the program installed as the systemd service kelb-tak
// (or repaired when it is there already), with its data directory, its
// certificates and administrator, the system user it runs as, its firewall
// rules, a start, a self-test and the summary of how devices connect.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fold.hpp"
#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/install.hpp"
#include "cmd/manage.hpp"
#include "cmd/overlay.hpp"
#include "cmd/selftest.hpp"
#include "flock/flock.hpp"
#include "pki/pki.hpp"
#include "safe/tool.hpp"
#include "server/calls/calls.hpp"
#include "server/core/banner.hpp"
#include "server/core/server.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/datadir.hpp"
#include "server/identity/directory.hpp"
#include "turn/relay.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;

// Steps and warnings go through the same writeOut as the closing summary, so they appear in the
// order in which setup reached them.
void installStep(std::string_view text) {
  writeOut(fmt::format("  - {}\n", text));
}

void installWarn(std::string_view text) {
  writeOut(fmt::format("  ! {}\n", text));
}

// The path ends up in the unit file, where the caller's current folder means nothing, so it is
// made absolute: --data data/../tak given in /srv becomes /srv/tak. The clean-up is by text alone,
// so the folder need not exist yet and links in it are not resolved.
std::string installDataDir(const Args& a) {
  std::string d = a.val("data");
  if (d.empty()) {
    const char* env = std::getenv("KELB_TAK_DATA");
    // An empty KELB_TAK_DATA counts as unset.
    d = env && *env ? std::string(env) : server::SystemDataDir();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(d, ec);
  return ec ? d : abs.lexically_normal().string();
}

Status requireRoot(std::string_view command) {
  if (::geteuid() == 0) return Ok();
  return Failf("{} needs root; run it with sudo", command);
}

Status checkInstallDataDir(const std::string& dir) {
  // The folder is written into the unit file and into messages: a line
  // break there would split them.
  for (char c : dir) {
    // The cast matters where char is signed: the bytes of a UTF-8 name are 0x80 and up, would read
    // as negative, and would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Failf("the data directory {} contains a line break or another control character", quote(dir));
  }
  return Ok();
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // stat follows links, so a link to the installed program counts as that program. When either
  // path is missing the answer is false, which lets a first installation go on to the copy.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// To be called right after the call that failed: a close or unlink in between may overwrite errno
// and with it the reason.
std::string installErrno() {
  return std::strerror(errno);
}

// Copies all of src into the open descriptor and syncs it.
Status copyInto(int in, int out, const std::string& target) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read the program: {}", installErrno());
    if (n == 0) break;
    // write may take less than it was given. With 65536 bytes read and 40000 written, the next
    // round offers the 25536 bytes from offset 40000.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Failf("write {}: {}", target, installErrno());
      off += w;
    }
  }
  // Synced before the caller renames the file into place; otherwise a power loss could leave the
  // final name on a program whose contents never reached the disk.
  if (::fsync(out) != 0) return Failf("write {}: {}", target, installErrno());
  return Ok();
}

}  // namespace

Status copyBinary(const std::string& src, const std::string& dst) {
  // Setup run from the installed program itself, as for a repair, has nothing to copy.
  if (sameFile(src, dst)) return Ok();
  std::error_code ec;
  const fs::path folder = fs::path(dst).parent_path();
  fs::create_directories(folder, ec);
  if (ec) return Failf("create {}: {}", folder.string(), ec.message());
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failf("open {}: {}", src, installErrno());
  // The new program is written beside the old one, in the same folder, so that the rename stays
  // inside one file system. A program still running keeps its old file, whereas opening that file
  // for writing would fail with "text file busy".
  const std::string tmp = dst + ".new";
  // A leftover from an interrupted setup is emptied and used again; a symbolic link of that name
  // is refused. The mode here is cut by the umask and has no effect on a file that exists, which
  // is why chmod follows after the copy.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    // The reason is kept before close can change errno.
    const std::string why = installErrno();
    ::close(in);
    return Failf("create {}: {}", tmp, why);
  }
  Status copied = copyInto(in, out, tmp);
  ::close(in);
  // close can report a write error that came late. It is taken over only when the copy had
  // succeeded, so the first error is the one reported.
  if (::close(out) != 0 && copied) copied = Failf("write {}: {}", tmp, installErrno());
  // Up to here dst has not been touched: a failed copy leaves the installed program as it was.
  if (!copied) {
    ::unlink(tmp.c_str());
    return copied;
  }
  ::chmod(tmp.c_str(), 0755);
  // rename replaces dst in one step, so the path never names a half-written program.
  if (::rename(tmp.c_str(), dst.c_str()) == 0) return Ok();
  // A program file that cannot be replaced is moved aside first.
  const std::string first = installErrno();
  const std::string old = dst + ".old";
  ::unlink(old.c_str());
  // When dst cannot be moved aside either, the reason of the first rename is reported, as that is
  // the step that was wanted.
  if (::rename(dst.c_str(), old.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", tmp, first);
  }
  // At this moment nothing stands at dst. If the new program cannot take the place, the old one is
  // moved back so that the service still has a file to start.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    const std::string why = installErrno();
    ::rename(old.c_str(), dst.c_str());
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", tmp, why);
  }
  return Ok();
}

Status ensureServiceUser(const std::string& home) {
  // An account that exists is left as it is, its home folder included, so running setup again
  // changes nothing here.
  if (::getpwnam(std::string(kServiceName).c_str())) return Ok();
  installStep(fmt::format("Creating the system user {}", kServiceName));
  const std::string useradd = safe::SystemProgram("useradd");
  if (useradd.empty()) return Fail("useradd is not installed");
  // The home folder is only recorded, not created: the data directory is made by prepareData and
  // handed over by secureDataDir. The shell is nologin because the account exists to run the
  // service.
  auto r = safe::RunTool(useradd, {"--system", "--user-group", "--no-create-home", "--home-dir", home,
                                   "--shell", "/usr/sbin/nologin", std::string(kServiceName)});
  if (!r.ok()) return Failf("useradd: {} {}", r.failure, r.output);
  // Looked up again rather than trusting the exit status, since secureDataDir needs the numeric
  // ids of this account.
  if (!::getpwnam(std::string(kServiceName).c_str()))
    return Failf("useradd did not create the user {}", kServiceName);
  return Ok();
}

Status secureDataDir(const std::string& dir) {
  const passwd* pw = ::getpwnam(std::string(kServiceName).c_str());
  if (!pw) return Failf("there is no user {}", kServiceName);
  // getpwnam returns storage that the next lookup may overwrite, so both ids are copied out before
  // the walk.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // A failure on the folder itself ends the function. Failures further down do not: the walk goes
  // on, so that one stubborn file does not keep the rest from the service, and the first error is
  // returned at the end.
  if (::lchown(dir.c_str(), uid, gid) != 0) return Failf("{}: {}", dir, installErrno());
  if (::chmod(dir.c_str(), 0700) != 0) return Failf("{}: {}", dir, installErrno());
  std::error_code ec;
  Status st = Ok();
  // Links are given over themselves, never what they point at.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The test of st comes after the call, so ownership is still changed on later entries when an
    // error is already noted.
    if (::lchown(it->path().c_str(), uid, gid) != 0 && st)
      st = Failf("{}: {}", it->path().string(), installErrno());
  }
  // An error of the walk itself ends the loop early; it is reported unless an entry failed before
  // it.
  if (ec && st) st = Failf("{}: {}", dir, ec.message());
  return st;
}

namespace {

// How long setup waits for the started service: 60 s, or KELB_TAK_START_WAIT
// seconds (1 to 3600) for machines that start it slower, or faster.
int startWaitSeconds() {
  const char* v = std::getenv("KELB_TAK_START_WAIT");
  if (v == nullptr) return 60;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an older error
  // would look like a bad value.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // The whole text must be one number in range. An empty value, "90s", "0" and "4000" each fall
  // back to 60 instead of stopping setup.
  if (errno != 0 || end == v || *end != '\0' || n < 1 || n > 3600) return 60;
  return static_cast<int>(n);
}

}  // namespace

bool waitRunning(const std::string& dataDir, std::chrono::milliseconds limit) {
  const std::string lockFile = (fs::path(dataDir) / "kelb-tak.lock").string();
  const fs::path token = fs::path(dataDir) / "control.token";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The lock is probed by trying to take it. Getting it means that the service does not hold the
    // directory yet.
    auto lock = flock::Acquire(lockFile);
    std::error_code ec;
    // Just the "locked" error counts as a sign of life; other failures, such as a folder that
    // cannot be opened, keep the loop waiting. The token is asked for as well because the lock
    // alone does not show that control.token has been written.
    if (!lock && lock.error().Is(flock::ErrLocked) && fs::exists(token, ec)) return true;
    // Released before the sleep; if setup kept the lock, the service it is waiting for would find
    // the directory in use.
    if (lock) lock->Release();
    // The limit is checked after the attempt, so even a limit of zero gets one try. With 500 ms
    // between tries the answer can come up to about half a second late.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

namespace {

// The first program of that name on the search path.
std::string onSearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // Without a further colon the position is npos, and substr then takes the rest as the last
    // entry.
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // In PATH an empty entry means the current folder, so "/usr/bin::/bin" is read as two folders
    // here.
    if (dir.empty() || dir.front() != '/') continue;  // never the current folder
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

// Best effort throughout: a missing docker, a failed listing or a failed stop does not end setup,
// and no error is returned.
void stopOldDocker() {
  const std::string docker = onSearchPath("docker");
  if (docker.empty()) return;
  // With -q docker prints just the ids, and without -a it lists running containers, so an already
  // stopped stack gives an empty list and no step line.
  auto ps = safe::RunTool(docker, {"ps", "-q", "--filter", "label=com.docker.compose.project=peltoran-tak"},
                          std::chrono::seconds(20));
  if (!ps.ok()) return;
  std::vector<std::string> ids;
  std::string_view rest = ps.output;
  // Cuts the output at white space: "a1\nb2\n" gives a1 and b2, and the trailing line feed ends
  // the loop without adding an empty id.
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t stop = rest.find_first_of(" \t\r\n");
    ids.emplace_back(rest.substr(0, stop));
    rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
  }
  if (ids.empty()) return;
  installStep("Stopping the old Docker TAK stack (its data is kept)");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto left = [&] {
    // Both commands share the 120 seconds: if update takes 30, stop gets the other 90. Past the
    // deadline the difference is zero or negative, so it is raised to 1 ms to stay a valid time
    // limit.
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      end - std::chrono::steady_clock::now()));
  };
  // The restart policy is switched off before the stop; a container set to restart always would
  // otherwise come back when the Docker daemon next starts.
  std::vector<std::string> update{"update", "--restart=no"};
  update.insert(update.end(), ids.begin(), ids.end());
  (void)safe::RunTool(docker, update, left());
  std::vector<std::string> stop{"stop"};
  stop.insert(stop.end(), ids.begin(), ids.end());
  (void)safe::RunTool(docker, stop, left());
}

namespace {

std::string trimmedOption(const Args& a, const std::string& name) {
  return std::string(ascii::TrimSpace(a.val(name)));
}

// The ws-bind value as setup stores it: trimmed, without brackets; empty for
// every interface.
std::string wsBindOption(const Args& a) {
  // The view b points into given, so the text is held in a variable of its own for as long as b is
  // used.
  const std::string given = a.val("ws-bind");
  std::string_view b = ascii::TrimSpace(given);
  while (!b.empty() && (b.front() == '[' || b.front() == ']')) b.remove_prefix(1);
  while (!b.empty() && (b.back() == '[' || b.back() == ']')) b.remove_suffix(1);
  return b.empty() || b == "0.0.0.0" || b == "::" ? std::string() : std::string(b);
}

// The changes the options ask for, on the server's working copy; the
// warnings they give are collected for after the save.
Status setupChanges(const Args& a, const std::string& tailnetName, server::Config& c,
                    std::vector<std::string>& warnings) {
  // --address wins over --host. Options left out or blank change nothing, so a repair without them
  // keeps the stored address and name.
  std::string address = trimmedOption(a, "address");
  if (address.empty()) address = trimmedOption(a, "host");
  if (!address.empty()) c.address = address;
  if (const std::string name = trimmedOption(a, "name"); !name.empty()) c.name = name;
  if (a.on("tcp")) {
    // A TCP port that is already set is kept; 8088 is used just when the port was off.
    if (c.ports.tcp == 0) c.ports.tcp = 8088;
    c.allowAnonymous = true;
  }
  // Asked with has and not by content: an empty --ws-bind is a request too and puts the port back
  // on every interface.
  if (a.has("ws-bind")) c.websocketBind = wsBindOption(a);
  if (!tailnetName.empty()) {
    // Compared without regard to case, so that setup run again with the same name does not add it
    // a second time.
    const bool there = std::any_of(c.extraNames.begin(), c.extraNames.end(), [&](const std::string& n) {
      return utf8::FoldSimple(n) == utf8::FoldSimple(tailnetName);
    });
    if (!there) c.extraNames.push_back(tailnetName);
  }
  // Comes after --tcp, which turns anonymous access on: with both options given, --no-anonymous
  // has the last word.
  if (a.on("no-anonymous")) {
    c.allowAnonymous = false;
    c.websocketAnonymous = false;
  }
  // The relay range matters only while calls are on and the TURN port is not negative. It is
  // rewritten when UsableRange had to change it; an accepted range keeps its stored text.
  if (!c.calls.disabled && c.calls.turnPort >= 0) {
    const auto [lo, hi] = server::RelayRange(c.calls.relayPorts);
    const turn::PortRange r = turn::UsableRange(lo, hi);
    if (r.changed) {
      c.calls.relayPorts = fmt::format("{}-{}", r.lo, r.hi);
      warnings.push_back(fmt::format("call relay ports {}-{} are reserved by the system; using {}-{} instead",
                                     lo, hi, r.lo, r.hi));
    }
  }
  // Saved only when the server can start with it.
  if (auto st = checkSetupOptions(a); !st) return st;
  return server::validateConfig(c);
}

}  // namespace

Status checkSetupOptions(const Args& a) {
  std::string address = trimmedOption(a, "address");
  if (address.empty()) address = trimmedOption(a, "host");
  // The address goes into the certificate, links, QR codes and connection
  // strings, where a comma or a blank would add fields.
  if (!address.empty()) {
    if (auto st = server::CheckHost(address); !st)
      return Failf("--host {}: {}", quote(address), st.error().message());
  }
  for (char ch : a.val("name")) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
      return Failf("--name {}: a server name is one line of text", quote(a.val("name")));
  }
  if (a.has("ws-bind")) {
    const std::string b = wsBindOption(a);
    // An empty result of wsBindOption stands for every interface and is valid, so only a non-empty
    // text has to parse as an IP address.
    if (!b.empty() && canonicalIP(b).empty())
      return Failf("--ws-bind {}: the WebSocket port listens on an IP address", quote(a.val("ws-bind")));
  }
  return Ok();
}

Result<preparedData> prepareData(const Args& a, const std::string& dataDir, const std::string& tailnetName) {
  std::string password;
  // Resolved before the data directory is opened, so an unusable password ends setup with no data
  // changed.
  if (!a.val("admin-password").empty()) {
    auto pw = secretValue(a.val("admin-password"), "administrator password");
    if (!pw) return std::unexpected(pw.error());
    password = *pw;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  std::unique_ptr<server::Server> srv;
  // Just the "already running" error is retried, once a second, since a service that was told to
  // stop may need a moment to let go. Any other error would not pass by waiting and is returned at
  // once.
  for (;;) {
    auto s = server::Server::New(dataDir, {}, Version());
    if (s) {
      srv = std::move(*s);
      break;
    }
    if (!server::IsAlreadyRunning(s.error())) return std::unexpected(s.error());
    if (std::chrono::steady_clock::now() >= end) {
      return Failf("another KELB TAK (process {}) is using {}; stop it and run setup again",
                   flock::Owner((fs::path(dataDir) / "kelb-tak.lock").string()), dataDir);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Stops the server on each way out, errors included, so that the service started later does not
  // compete with setup for the directory. Declared after srv, it is destroyed first, while the
  // server object still exists.
  struct stopper {
    server::Server& s;
    ~stopper() { s.Stop(); }
  } stopAtEnd{*srv};

  preparedData out;
  auto [cfg, st] =
      srv->UpdateConfig([&](server::Config& c) { return setupChanges(a, tailnetName, c, out.warnings); });
  if (!st) return std::unexpected(st.error());
  for (const auto& w : out.warnings) installWarn(w);
  // The certificates come after the configuration change, because the address and the extra names
  // set there belong in the server certificate.
  if (auto s = srv->EnsureServerCert(); !s) return std::unexpected(s.error());
  if (auto s = srv->PKI()->SelfTestCert(); !s) return std::unexpected(s.error());
  auto admin = srv->EnsureAdmin(password);
  if (!admin) return std::unexpected(admin.error());
  out.user = admin->user;
  out.password = admin->password;
  out.created = admin->created;
  // No password came back, as for an administrator who existed before. The saved initial password
  // is shown instead, but only if it was saved for this same account; otherwise the summary would
  // pair one user with another's password.
  if (out.password.empty()) {
    if (auto saved = server::ReadInitialPassword(dataDir);
        saved && !saved->second.empty() && utf8::FoldSimple(saved->first) == utf8::FoldSimple(out.user))
      out.password = saved->second;
  }
  // A new administrator already got the given password from EnsureAdmin. For an existing one it is
  // set here, so --admin-password also serves as a reset.
  if (!password.empty() && !out.created) {
    if (auto s = srv->Directory().SetPassword(out.user, password); !s) return std::unexpected(s.error());
    out.password = password;
  }
  out.cfg = srv->Config();
  // A failure here is not an error of setup: itak stays empty and the rest of the result is still
  // returned.
  if (auto itak = srv->ITAKString(out.cfg->address, false)) out.itak = *itak;
  return out;
}

Status cmdInstall(const Args& a) {
  if (auto st = requireRoot("setup"); !st) return st;
  std::error_code ec;
  // The link names the file of the running process however it was started, where argv[0] could be
  // a bare name or a relative path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("cannot find the program itself: {}", ec.message());
  if (auto resolved = fs::canonical(exe, ec); !ec) exe = resolved;
  const std::string dir = installDataDir(a);
  if (auto st = checkInstallDataDir(dir); !st) return st;
  // Refused before anything on the machine changes.
  if (auto st = checkSetupOptions(a); !st) return st;
  const service::ServiceConfig svc = installedService(dir);
  const std::string target(kInstallPath);

  writeOut(fmt::format("Installing KELB TAK {}\n\n", Version()));
  stopOldDocker();
  // The running service holds the lock of the data directory, which prepareData needs. A failed
  // stop is just a warning: prepareData waits on its own and names the process if the directory
  // stays in use.
  if (service::Status(svc).name == service::kRunning) {
    installStep("Stopping the running KELB TAK service");
    if (auto st = service::Stop(svc); !st)
      installWarn(fmt::format("could not stop the service: {}", st.error().message()));
    (void)service::WaitFor(service::kStopped, std::chrono::seconds(30), svc);
  }
  installStep(fmt::format("Installing the program to {}", target));
  if (auto st = copyBinary(exe.string(), target); !st)
    return std::unexpected(st.error().Wrap(fmt::format("could not install the program to {}", target)));
  // The account must exist before the first call of secure, which looks up its ids.
  if (auto st = ensureServiceUser(dir); !st)
    return std::unexpected(st.error().Wrap(fmt::format("could not create the user {}", kServiceName)));

  installStep(fmt::format("Preparing data, certificates and the administrator account in {}", dir));
  auto secure = [&] {
    if (auto st = secureDataDir(dir); !st)
      installWarn(fmt::format("could not restrict access to {}: {}", dir, st.error().message()));
  };
  // On a repair the folder is there and is closed to others before new keys are written into it.
  // On a first installation it may not exist yet, and the call after prepareData does the work.
  if (fs::is_directory(dir, ec)) secure();
  std::string tailnetName;
  if (a.on("tailscale-serve")) {
    // Asked for before prepareData, because the name goes into the configuration and from there
    // into the certificate. If it cannot be found, setup ends before the data is changed.
    auto name = tailscaleDNSName(tailscaleTool());
    if (!name) return std::unexpected(name.error());
    tailnetName = *name;
  }
  auto data = prepareData(a, dir, tailnetName);
  if (!data) return std::unexpected(data.error());
  // Setup runs as root, so files prepareData just created belong to root; without this second pass
  // the service's own user could not open them.
  secure();
  // The reference stays valid because data holds the shared pointer until the function returns.
  const server::Config& cfg = *data->cfg;

  if (a.on("no-service")) {
    openInstallFirewall(a, dir, cfg);
    secure();  // firewall.json is the service's too
    writeOut(
        fmt::format("\nNot installing a service. Start it with:  {} run --data {}\n", target, quote(dir)));
    return Ok();
  }
  installStep("Registering the systemd service (starts at boot, restarts automatically)");
  if (auto st = service::Install(svc); !st)
    return std::unexpected(st.error().Wrap("could not register the service"));
  openInstallFirewall(a, dir, cfg);
  secure();
  if (a.on("no-start")) {
    writeOut("\nInstalled. Start it with: kelb-tak start\n");
    return Ok();
  }
  installStep("Starting KELB TAK");
  if (auto st = service::Start(svc); !st)
    return std::unexpected(st.error().Wrap("the service did not start"));
  const int upWait = startWaitSeconds();
  // A successful Start does not yet show that the server came up, so setup watches the lock and
  // the token. On a timeout the last 15 log lines are printed, which usually spares a look into
  // the log.
  if (!waitRunning(dir, std::chrono::seconds(upWait))) {
    writeOut("\n");
    for (const auto& l : tailFile((fs::path(dir) / "logs" / "kelb-tak.log").string(), 15))
      writeOut("    " + l + "\n");
    return Fail(fmt::format("KELB TAK did not come up within {} seconds; check 'kelb-tak logs -f'", upWait));
  }
  installStep("Testing connections");
  int failed = 0;
  // A failed check is counted and shown but does not fail the command: the service is installed
  // and running by now. The same holds for the network steps below, which just warn.
  for (const auto& r : selfTest(dir, cfg)) {
    if (r.err) {
      ++failed;
      installWarn(fmt::format("{:<32} FAILED: {}", r.name, r.err->message()));
    } else {
      writeOut(fmt::format("      {:<32} ok\n", r.name));
    }
  }
  if (const std::string zt = a.val("zerotier"); !zt.empty()) {
    installStep(fmt::format("Joining ZeroTier network {}", zt));
    auto j = zerotierJoin(dir, zt, std::chrono::seconds(60), zerotierTool());
    if (!j) {
      installWarn(fmt::format("ZeroTier: {}", j.error().message()));
    } else if (!j->addresses.empty()) {
      installStep(fmt::format("ZeroTier address {} (added to the server certificate)",
                              fmt::join(j->addresses, ", ")));
    } else {
      installWarn(
          "ZeroTier has not assigned an address yet; authorize this node, then run 'kelb-tak zerotier "
          "status'");
    }
  }
  if (const std::string key = a.val("tailscale"); !key.empty()) {
    installStep("Connecting to Tailscale");
    auto up = tailscaleUp(dir, key, a.val("tailscale-hostname"), std::chrono::seconds(90), tailscaleTool());
    if (!up) {
      installWarn(fmt::format("Tailscale: {}", up.error().message()));
    } else {
      installStep(
          fmt::format("Tailscale address {} (added to the server certificate)", fmt::join(up->names, ", ")));
    }
  }
  // Set only with --tailscale-serve; its name was put into the configuration before the service
  // started.
  if (!tailnetName.empty()) {
    installStep("Publishing the PELTORAN WebSocket on your tailnet");
    if (auto st = tailscaleServe(cfg, tailscaleTool()); !st) {
      installWarn(fmt::format("Tailscale: {}", st.error().message()));
    } else {
      installStep(fmt::format("PELTORAN over Tailscale (works from the web app too): wss://{}", tailnetName));
    }
  }
  writeOut(fmt::format("\nKELB TAK {} is installed and running", Version()));
  if (failed > 0) writeOut(fmt::format(" ({} self-test check(s) failed, see above)", failed));
  writeOut(".\n\n");
  // The user name is passed on only when the account is new or its password is known; otherwise it
  // is left empty.
  const bool known = data->created || !data->password.empty();
  server::printConnection(writeOut, known ? data->user : std::string(), data->password, false, dir, cfg);
  writeOut("\n  iTAK quick connect (scan with iTAK, then sign in):\n\n");
  server::printQR(writeOut, data->itak);
  writeOut(
      "\n  It starts automatically at boot and restarts itself if it stops.\n"
      "  Cloud servers: also allow the ports above in your provider's firewall or security group.\n"
      "  Manage it with: kelb-tak status | kelb-tak user add NAME | kelb-tak qr NAME | kelb-tak logs -f\n");
  writeOut(fmt::format("  Back up {}: it holds the certificate authority every device trusts.\n", dir));
  return Ok();
}

}  // namespace kelb::cmd
