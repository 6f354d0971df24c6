/*
 * Chooses the data folder from the environment and the parent process, falling back to the
 * password database for a home folder.
 */
#include "server/frame/datadir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kelb::server {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  passwd pw{};
  passwd* out = nullptr;
  char buf[4096];
  // A user without an entry still gives a return value of 0, with out left null, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

}  // namespace

std::string SystemDataDir() {
  return "/var/lib/kelb-tak";
}

std::string userDataDir() {
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/kelb-tak";
  std::string home = homeDir();
  if (home.empty()) return "kelb-tak-data";
  // Avoids a double slash: a HOME of "/" gives "/.local/share/kelb-tak".
  if (home.back() == '/') home.pop_back();
  return home + "/.local/share/kelb-tak";
}

bool RunningAsService() {
  // systemd gives every unit it starts an invocation id; the system manager
  // is process 1 (a user manager is not).
  return !env("INVOCATION_ID").empty() && ::getppid() == 1;
}

std::string DefaultDataDir(bool asService) {
  std::string d = env("KELB_TAK_DATA");
  if (!d.empty()) return d;
  if (asService) return SystemDataDir();
  return userDataDir();
}

}  // namespace kelb::server
