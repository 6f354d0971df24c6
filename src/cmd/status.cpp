// The status command: the state of the service, whether a server holds the
// data directory and, when one runs, what its own summary ("GET /api/status")
// and a fresh self-test say about it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/install.hpp"
#include "cmd/manage.hpp"
#include "cmd/selftest.hpp"
#include "flock/flock.hpp"
#include "server/frame/config.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;
namespace bjson = boost::json;

namespace {

void line(std::string_view label, std::string_view value) {
  std::string s = fmt::format("  {:<12} {}\n", label, value);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// The year-month-day of an RFC 3339 time; "unknown" when there is none.
std::string dateOf(const bjson::object& o, std::string_view key) {
  std::string t = textOf(o, key);
  return t.size() >= 10 ? t.substr(0, 10) : std::string("unknown");
}

}  // namespace

std::string formatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

int64_t runningServer(const std::string& dir) {
  // Probing the lock of a folder that does not exist would make it.
  fs::path lockFile = fs::path(dir) / "kelb-tak.lock";
  std::error_code ec;
  if (!fs::exists(lockFile, ec)) return 0;
  auto lock = flock::Acquire(lockFile.string());
  if (lock || !lock.error().Is(flock::ErrLocked)) return 0;
  const int64_t pid = flock::Owner(lockFile.string());
  return pid > 0 ? pid : -1;
}

Status cmdStatus(const Args& a) {
  // The installed service's folder unless another is named.
  const std::string dir = manageDataDir(a);
  // The service manager's view and the lock's are told apart: a server run
  // in a console shows beside a service that is stopped or not installed.
  line("Service", fmt::format("{} (systemd)", service::Status(installedService(dir)).name));
  fs::path lockFile = fs::path(dir) / "kelb-tak.lock";
  const bool running = runningServer(dir) != 0;
  if (!running) {
    line("Server", "not running");
    line("Data", dir);
    return Ok();
  }
  auto c = openClient(dir);
  if (!c) {
    line("Server", fmt::format("running (process {})", flock::Owner(lockFile.string())));
    return std::unexpected(c.error());
  }
  bjson::value reply;
  Status st = (*c)->call("GET", "/api/status", nullptr, &reply);
  (*c)->close();
  if (!st) return st;
  if (!reply.is_object()) return Fail("the server's status reply is not a JSON object");
  const bjson::object& o = reply.as_object();

  line("Server",
       fmt::format("running {}, up {}", textOf(o, "version"), formatUptime(intOf(o, "uptimeSeconds"))));
  line("Name", textOf(o, "name"));
  line("Address", textOf(o, "address"));
  std::string clients = std::to_string(intOf(o, "clients"));
  if (const bjson::value* k = o.if_contains("clientsByKind"); k && k->is_object()) {
    std::vector<std::string> items;
    for (const auto& kv : k->as_object()) {
      items.push_back(fmt::format("{} {}", std::string_view(kv.key()),
                                  kv.value().is_int64() ? kv.value().as_int64() : 0));
    }
    if (!items.empty()) clients += " " + fmt::format("{}", fmt::join(items, ", "));
  }
  line("Clients", clients);
  for (const auto& [label, key] : std::vector<std::pair<const char*, const char*>>{{"Users", "users"},
                                                                                   {"Devices", "devices"},
                                                                                   {"Missions", "missions"},
                                                                                   {"Files", "files"},
                                                                                   {"Events", "events"}}) {
    line(label, std::to_string(intOf(o, key)));
  }
  line("Memory", fmt::format("{:.1f} MB", static_cast<double>(intOf(o, "memoryBytes")) / 1048576.0));
  std::string history = fmt::format("{} days, {:.1f} MB", intOf(o, "historyDays"),
                                    static_cast<double>(intOf(o, "historyBytes")) / 1048576.0);
  if (const bjson::value* p = o.if_contains("historyPaused"); p && p->is_bool() && p->as_bool())
    history += ", paused: the disk is below its reserve of free space";
  if (const int64_t n = intOf(o, "historyUnwritten"); n > 0)
    history += fmt::format(", {} events not written", n);
  line("History", history);
  bjson::object ports;
  if (const bjson::value* p = o.if_contains("ports"); p && p->is_object()) ports = p->as_object();
  line("Ports",
       fmt::format("tcp {}  ssl {}  http {}  https {}  enroll {}  websocket {}  udp {}", intOf(ports, "tcp"),
                   intOf(ports, "tls"), intOf(ports, "http"), intOf(ports, "https"), intOf(ports, "enroll"),
                   intOf(ports, "websocket"), intOf(ports, "udp")));
  line("Server cert", "valid until " + dateOf(o, "serverCertExpires"));
  line("CA", "valid until " + dateOf(o, "caExpires"));
  line("Data", dir);
  // The listeners themselves, as the selftest command checks them; a
  // configuration that does not load leaves nothing to check.
  auto cfg = server::LoadConfig(dir);
  int failed = 0;
  if (cfg) {
    for (const auto& r : selfTest(dir, *cfg)) {
      if (!r.err) continue;
      ++failed;
      line("Self-test", fmt::format("{} FAILED: {}", r.name, r.err->message()));
    }
  }
  if (failed > 0) return Failf("self-test failed ({} check(s))", failed);
  std::fputs("self-test: ok\n", stdout);
  return Ok();
}

}  // namespace kelb::cmd
