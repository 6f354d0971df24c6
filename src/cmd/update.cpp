// kelb-tak update: checks the download site for a newer build and installs
// it over the program file: the service's, restarting the service, when the
// program is installed as one, else the running program. It does not talk to
// a server; a server running from the replaced file keeps its version until
// it is restarted.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/version.hpp"
#include "cmd/cmd.hpp"
#include "cmd/install.hpp"
#include "server/updates/transport.hpp"
#include "service/service.hpp"
#include "update/update.hpp"

namespace kelb::cmd {

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Whether the server holding the data directory runs from target. The
// process's program is reached through /proc itself, which names the same
// file whatever root the server sees; one that cannot be looked at (another
// user's process) counts as yes.
bool serverRunsFrom(const std::string& dir, const std::string& target) {
  const int64_t pid = runningServer(dir);
  if (pid == 0) return false;
  if (pid < 0) return true;
  struct stat exe = {};
  struct stat file = {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &exe) != 0) return true;
  if (::stat(target.c_str(), &file) != 0) return true;
  return exe.st_dev == file.st_dev && exe.st_ino == file.st_ino;
}

}  // namespace

Status cmdUpdate(const Args& a) {
  // One deadline for the whole command, checked by every request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  const update::Transport t = server::updateTransport(
      std::chrono::minutes(10), [deadline] { return std::chrono::steady_clock::now() >= deadline; });
  const std::string& current = Version();
  auto rel = update::Latest(t, current);
  if (!rel) return std::unexpected(rel.error());
  say(fmt::format("Installed version: {}\nNewest release:    {}  ({})\n", current, rel->Version, rel->URL));
  const bool newer = update::Newer(rel->Version, current);
  if (!newer && !a.on("force")) {
    say("Already up to date.\n");
    return Ok();
  }
  if (a.on("check")) {
    if (newer) say("An update is available. Install it with: kelb-tak update\n");
    return Ok();
  }
  if (update::InContainer())
    return Fail("running in a container: pull the new image and recreate the container instead");
  const std::string dir = dataDir(a);
  // Installed as a service, the file to replace is the service's program and
  // the service is restarted into it; otherwise it is the running program. A
  // service manager that cannot be asked has no service of ours to restart.
  const service::ServiceConfig svc = installedService(dir);
  const service::State state = service::Status(svc);
  const bool asService = state.name != service::kNotInstalled && !state.error;
  std::string target;
  if (asService) {
    if (!service::IsAdmin())
      return Failf("the service {} is installed: run the update as root (sudo kelb-tak update) to replace {}",
                   svc.Name, svc.Exe);
    target = svc.Exe;
  } else {
    auto self = update::selfPath();
    if (!self) return std::unexpected(self.error());
    target = *self;
  }
  const bool serverKeepsOld = !asService && serverRunsFrom(dir, target);
  say(fmt::format("  - Downloading {} and checking it against {}\n", rel->asset, update::kSumsName));
  if (auto st = rel->Install(t, target); !st) return st;
  say(fmt::format("  - Installed version {} to {}\n", rel->Version, target));
  if (serverKeepsOld)
    say(fmt::format("  ! The running server keeps version {} until it is restarted.\n", current));
  if (!asService) return Ok();
  say("  - Restarting the service\n");
  if (auto st = service::Restart(svc); !st) return st;
  if (!service::WaitFor(service::kRunning, std::chrono::seconds(60), svc))
    return Fail("the service did not come back; check 'kelb-tak logs -f'");
  say(fmt::format("{} {} is running.\n", kProductName, rel->Version));
  return Ok();
}

}  // namespace kelb::cmd
