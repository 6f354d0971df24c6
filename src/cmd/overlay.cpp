// What the Tailscale and ZeroTier commands share: finding the vendor tool,
// running it with its output on the console, and adding names to the
// server certificate.
#include "cmd/overlay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "base/ascii.hpp"
#include "cmd/client.hpp"
#include "cmd/manage.hpp"
#include "safe/child.hpp"
#include "safe/tool.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;

namespace {

// The search path wins over the fixed places, which are tried in the order given and taken only
// when this user may execute them. An empty text means no tool was found.
std::string overlayFind(const std::string& name, std::initializer_list<const char*> fixed) {
  if (auto p = safe::FindOnPath(name)) return *p;
  for (const char* f : fixed)
    if (::access(f, X_OK) == 0) return f;
  return {};
}

}  // namespace

OverlayTool tailscaleTool() {
  // Only path and poll are set; now and pause stay empty, so overlayNow and overlayPause use the
  // steady clock and a real sleep.
  return {overlayFind("tailscale", {"/usr/bin/tailscale", "/usr/local/bin/tailscale"}),
          std::chrono::seconds(2)};
}

OverlayTool zerotierTool() {
  return {overlayFind("zerotier-cli", {"/usr/sbin/zerotier-cli"}), std::chrono::seconds(3)};
}

std::chrono::steady_clock::time_point overlayNow(const OverlayTool& t) {
  return t.now ? t.now() : std::chrono::steady_clock::now();
}

void overlayPause(const OverlayTool& t) {
  if (t.pause) {
    t.pause(t.poll);
  } else {
    std::this_thread::sleep_for(t.poll);
  }
}

Status runShown(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) {
  // Text still buffered here has to reach the console before the child writes, or the two would
  // appear in the wrong order.
  std::fflush(stdout);
  safe::SpawnOptions o;
  o.env = safe::InheritedEnvironment();
  o.env.push_back("LC_ALL=C");
  auto child = safe::Spawn(program, args, o);
  if (!child) return std::unexpected(child.error());
  // One deadline covers both reading the output and waiting for the exit. The steady clock keeps
  // it in place when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (child->Out() >= 0 || child->Err() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->Kill();
      child->Reap();
      return Failf("timed out after {}", safe::CompactDuration(limit));
    }
    pollfd p[2] = {{child->Out(), POLLIN, 0}, {child->Err(), POLLIN, 0}};
    // The wait is capped at 1000 ms: with 90,000 ms left, poll returns after a second at the
    // latest and the loop works out the remaining time again. A failed poll goes back to the same
    // deadline check.
    if (::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor and leaves its revents at 0, so a closed stream is
      // passed over. A hang-up or error also leads to read, whose result of 0 or less closes that
      // stream.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        i == 0 ? child->CloseOut() : child->CloseErr();
        continue;
      }
      std::fwrite(buf, 1, static_cast<size_t>(n), i == 0 ? stdout : stderr);
      std::fflush(i == 0 ? stdout : stderr);
    }
  }
  // A program can close both outputs and keep running, so its exit is awaited with what is left of
  // the same limit.
  if (!child->WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()))) {
    child->Kill();
    child->Reap();
    return Failf("timed out after {}", safe::CompactDuration(limit));
  }
  int code = child->Reap();
  if (code != 0) return Failf("exit status {}", code);
  return Ok();
}

std::string canonicalIP(std::string_view s) {
  std::string in(s);
  char buf[INET6_ADDRSTRLEN];
  unsigned char bin[16];
  // Reading into binary and printing back removes differences in spelling: "::0001" becomes "::1".
  // The buffers have the IPv6 sizes, which also hold an IPv4 address.
  if (::inet_pton(AF_INET, in.c_str(), bin) == 1) return ::inet_ntop(AF_INET, bin, buf, sizeof buf);
  if (::inet_pton(AF_INET6, in.c_str(), bin) == 1) return ::inet_ntop(AF_INET6, bin, buf, sizeof buf);
  return {};
}

std::string outputShown(std::string_view out) {
  out = ascii::TrimSpace(out);
  if (out.size() > 1000) out = out.substr(0, 1000);
  return std::string(out);
}

Status needRoot() {
  if (::geteuid() == 0) return Ok();
  return Fail("this command needs root; run it with sudo");
}

Status certWarning(std::string_view label, const std::vector<std::string>& names, const Error& why) {
  writeOut(
      fmt::format("  ! could not add the {} address to the server certificate: {}; add it with "
                  "'kelb-tak config set extraNames \"{}\"' (keeping the names already there)\n",
                  label, why.message(), fmt::join(names, ", ")));
  // The reason has already been printed above, so the returned error carries ErrReported along
  // with its short text.
  return Fail(Error("the server certificate was not changed", ErrReported));
}

Status addCertNames(const std::string& dataDir, const std::vector<std::string>& names) {
  auto c = openClient(dataDir);
  if (!c) return std::unexpected(c.error());
  bjson::value settings;
  if (auto st = (*c)->call("GET", "/api/settings", nullptr, &settings); !st) return st;
  if (!settings.is_object()) return Fail("the server's settings are not a JSON object");
  const auto& o = settings.as_object();
  const std::string address = textOf(o, "address");
  bjson::array list;
  if (const auto* e = o.if_contains("extraNames"); e && e->is_array()) {
    for (const auto& v : e->as_array())
      if (v.is_string()) list.push_back(v);
  }
  bool added = false;
  // With address "a", extraNames ["b"] and names ["a", "b", "c", "c"], the list becomes ["b",
  // "c"]: the second "c" is found because the first was just appended. The comparison is exact,
  // letter case included.
  for (const auto& n : names) {
    if (n == address) continue;
    bool have = false;
    for (const auto& v : list) have = have || v.as_string() == n;
    if (have) continue;
    list.push_back(bjson::string(n));
    added = true;
  }
  if (!added) return Ok();
  // The patch carries the whole list, names already there first, not just the new ones.
  Status st = putSettings(**c, bjson::object{{"extraNames", list}});
  (*c)->close();
  return st;
}

}  // namespace kelb::cmd
