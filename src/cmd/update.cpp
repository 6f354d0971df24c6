// kelb-tak update: checks the download site for a newer build and installs
// it over the program file. It does not talk to a server; a server running
// from the replaced file keeps its version until it is restarted.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "server/updates/transport.hpp"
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
  // The service layer exists on Windows only: here the program is never
  // installed as a service, so the file to replace is the running one.
  auto target = update::selfPath();
  if (!target) return std::unexpected(target.error());
  const bool serverKeepsOld = serverRunsFrom(dir, *target);
  say(fmt::format("  - Downloading {} and checking it against {}\n", rel->asset, update::kSumsName));
  if (auto st = rel->Install(t, *target); !st) return st;
  say(fmt::format("  - Installed version {} to {}\n", rel->Version, *target));
  if (serverKeepsOld)
    say(fmt::format("  ! The running server keeps version {} until it is restarted.\n", current));
  return Ok();
}

}  // namespace kelb::cmd
