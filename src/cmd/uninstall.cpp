// The uninstall command (the service, the firewall rules, the program and,
// with --purge, the data) and the service commands start, stop and restart.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "cmd/install.hpp"
#include "cmd/manage.hpp"
#include "flock/flock.hpp"
#include "server/frame/config.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;

namespace {

// Takes the installation apart in a fixed order: the service, the firewall rules, the data if
// --purge is given, and the program file last. cmdUninstall goes on after a failed step; a warning
// clears one shared flag, which decides the closing line and the returned status. cmdStart,
// cmdStop and cmdRestart check for root, find the service of the data directory and pass it
// through requireService before acting. Start and restart then wait up to 60 seconds for the
// server before they report success.
constexpr std::string_view kNotUp = "KELB TAK did not come up; check 'kelb-tak logs -f'";

// Whether dir is the root folder, a home folder (of any account, or the
// folders that hold them) or lacks config.json: no folder to delete whole.
bool purgeable(const std::string& dir) {
  std::error_code ec;
  // Links and .. are resolved first, so another spelling of a protected folder still matches
  // below.
  const fs::path p = fs::weakly_canonical(dir, ec);
  if (ec || p.empty() || p == p.root_path()) return false;
  // Whole paths are compared: /opt is refused, while /opt/kelb-tak goes on to the next checks.
  for (const char* top : {"/home", "/root", "/usr", "/etc", "/var", "/var/lib", "/tmp", "/opt", "/srv"}) {
    if (p == fs::path(top)) return false;
  }
  ::setpwent();
  bool home = false;
  while (const passwd* pw = ::getpwent()) {
    // The service account is left out because the data directory may be its home. An entry whose
    // path cannot be resolved is passed over.
    if (pw->pw_dir && *pw->pw_dir && fs::weakly_canonical(pw->pw_dir, ec) == p && !ec &&
        std::string_view(pw->pw_name) != kServiceName)
      home = true;
  }
  ::endpwent();
  if (home) return false;
  struct stat st {};
  // lstat does not follow links, so config.json has to be a regular file itself; a link to one is
  // refused.
  return ::lstat((p / "config.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The rules uninstall removed or left, as step and warning lines; false when
// something was left.
bool reportFirewall(const firewallRemoval& r) {
  bool ok = true;
  if (r.error) {
    installWarn(fmt::format("firewall: {}", r.error->message()));
    ok = false;
  }
  if (!r.check.empty()) {
    installWarn(
        fmt::format("no record of the rules setup opened in {}; check these ports and close the ones "
                    "you do not need: {}",
                    r.method, fmt::join(ruleStrings(r.check), " ")));
    ok = false;
  }
  return ok;
}

}  // namespace

bool removeProgram(const std::string& path) {
  // Linux lets the running program's file go: the process keeps its copy.
  bool ok = true;
  // Both files are tried even if the first fails. A file that is already gone counts as deleted,
  // so a repeated uninstall succeeds here.
  for (const std::string& p : {path, path + ".old"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      installWarn(fmt::format("could not delete {}: {}", p, std::strerror(errno)));
      ok = false;
    }
  }
  return ok;
}

// A failed status query is returned as its own error, so it is not mistaken for a missing service.
Status requireService(const service::ServiceConfig& svc) {
  const service::State s = service::Status(svc);
  if (s.error) return std::unexpected(*s.error);
  if (s.name == service::kNotInstalled)
    return Fail(
        "KELB TAK is not installed as a service; run 'kelb-tak setup' (or 'kelb-tak run' to run it in this "
        "window)");
  return Ok();
}

// Up to the directory check a failure ends the command with nothing changed; after it, failures
// clear the clean flag and the remaining steps still run.
Status cmdUninstall(const Args& a) {
  if (auto st = requireRoot("uninstall"); !st) return st;
  const std::string dir = installDataDir(a);
  if (auto st = checkInstallDataDir(dir); !st) return st;
  const service::ServiceConfig svc = installedService(dir);
  bool clean = true;
  writeOut("Removing KELB TAK\n");

  installStep("Stopping and removing the service");
  if (auto st = service::Uninstall(svc); !st) {
    installWarn(st.error().message());
    clean = false;
  }

  installStep("Removing firewall rules");
  // Without a usable record the configuration's ports are looked at; a
  // configuration that does not load is taken with its defaults.
  auto cfg = server::LoadConfig(dir);
  const server::Config fallback;
  // Has to come before the purge, which deletes the configuration that names the ports.
  if (!reportFirewall(closeInstallFirewall(dir, cfg ? *cfg : fallback))) clean = false;

  if (a.on("purge")) {
    installStep(fmt::format("Deleting all data in {}", dir));
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      // Nothing to delete.
    } else if (!purgeable(dir)) {
      installWarn(fmt::format("{} does not look like a KELB TAK data directory; delete it manually", dir));
      clean = false;
    } else if (auto lock = flock::Acquire((fs::path(dir) / "kelb-tak.lock").string()); !lock) {
      installWarn(fmt::format("data directory is still in use; delete {} manually", dir));
      clean = false;
    } else {
      // Getting the lock shows that no other process holds it. It is let go first because the lock
      // file lies in the folder being deleted.
      lock->Release();
      fs::remove_all(dir, ec);
      if (ec) {
        installWarn(fmt::format("could not delete {}: {}", dir, ec.message()));
        clean = false;
      }
    }
  } else {
    installStep(fmt::format("Keeping data in {} (use --purge to delete it)", dir));
  }

  installStep("Removing the program");
  if (!removeProgram(std::string(kInstallPath))) clean = false;

  if (clean) {
    writeOut("\nKELB TAK has been removed.\n");
    return Ok();
  }
  writeOut("\nKELB TAK was removed, except for what the warnings above name.\n");
  // The warnings have already told the causes, so this only makes the command fail.
  return Fail(ErrReported);
}

Status cmdStart(const Args& a) {
  if (auto st = requireRoot("start"); !st) return st;
  const std::string dir = installDataDir(a);
  const service::ServiceConfig svc = installedService(dir);
  if (auto st = requireService(svc); !st) return st;
  if (auto st = service::Start(svc); !st) return st;
  if (!waitRunning(dir, std::chrono::seconds(60))) return Fail(std::string(kNotUp));
  writeOut("KELB TAK is running.\n");
  return Ok();
}

Status cmdStop(const Args& a) {
  if (auto st = requireRoot("stop"); !st) return st;
  const service::ServiceConfig svc = installedService(installDataDir(a));
  if (auto st = requireService(svc); !st) return st;
  if (auto st = service::Stop(svc); !st) return st;
  writeOut(
      "KELB TAK is stopped. It will start again at the next boot; use 'kelb-tak uninstall' to remove it.\n");
  return Ok();
}

// The same steps as cmdStart with another service call and message; a change to the wait belongs
// in both.
Status cmdRestart(const Args& a) {
  if (auto st = requireRoot("restart"); !st) return st;
  const std::string dir = installDataDir(a);
  const service::ServiceConfig svc = installedService(dir);
  if (auto st = requireService(svc); !st) return st;
  if (auto st = service::Restart(svc); !st) return st;
  if (!waitRunning(dir, std::chrono::seconds(60))) return Fail(std::string(kNotUp));
  writeOut("KELB TAK restarted.\n");
  return Ok();
}

}  // namespace kelb::cmd
