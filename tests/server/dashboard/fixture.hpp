// A running server for the dashboard tests: TCP stream port and HTTP port on
// free loopback ports, users in groups A and B, stream clients that sign in,
// curl for the JSON routes, and a Python WebSocket client for the streams.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "server/core/server.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// An event of a type and UID; detail is the inside of <detail>.
// Times default to now.
inline std::string event(const std::string& uid, const std::string& type, const std::string& detail = {},
                         std::string time = {}, const std::string& point = R"(lat="50.1" lon="8.25")") {
  if (time.empty()) time = cot::FormatTime(cot::Now());
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="{}" )"
                     R"(start="{}" stale="2099-01-01T00:00:00.000Z">)"
                     R"(<point {} hae="10" ce="5" le="5"/><detail>{}</detail></event>)",
                     uid, type, time, time, point, detail);
}

// A device's own position report: it identifies the connection.
inline std::string selfReport(const std::string& uid, const std::string& callsign,
                              const std::string& extra = {},
                              const std::string& point = R"(lat="50.1" lon="8.25")") {
  return event(
      uid, "a-f-G-U-C",
      fmt::format(R"(<contact callsign="{}" endpoint="*:-1:stcp"/><__group name="Cyan" role="Team Member"/>)"
                  R"(<takv platform="ATAK" version="5.1"/>{})",
                  callsign, extra),
      {}, point);
}

struct Shell {
  int status = -1;
  std::string out;
};
inline Shell sh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The Python WebSocket client: prints OPEN, then one line per frame
// ("TEXT ...", "PING") and at the end "CLOSE code reason" or "STATUS code".
// auth is "user:password" (Basic) or "Bearer TOKEN".
class WsClient {
 public:
  WsClient(const std::string& script, const std::string& url, const std::string& auth,
           const std::string& mode = "") {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv{"/usr/bin/python3", script, url, auth, mode};
    std::vector<char*> c;
    for (auto& s : argv) c.push_back(s.data());
    c.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, c.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~WsClient() {
    Stop();
    ::close(fd_);
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The next line that starts with prefix, within the limit.
  // The default limit is long: the client is a Python program, slow to
  // start on a busy machine.
  std::optional<std::string> Wait(std::string_view prefix, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < lines.size()) {
        const std::string& l = lines[next_++];
        if (l.starts_with(prefix)) return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      pump(left);
    }
  }
  // Every line that arrives within the wait.
  const std::vector<std::string>& Drain(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return lines;
  }
  std::vector<std::string> lines;

 private:
  void pump(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, wait.count()))) <= 0) return;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    part_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = part_.find('\n')) != std::string::npos;) {
      lines.push_back(part_.substr(0, nl));
      part_.erase(0, nl + 1);
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  size_t next_ = 0;
  std::string part_;
};

inline constexpr const char* kWsScript = R"PY(
import asyncio, base64, sys, websockets

async def main():
    url, auth, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()} if auth else {}
    if auth.startswith("Bearer "):
        headers = {"Authorization": auth}
    # "origin=URL": the Origin a page of that origin would send.
    origin = mode[len("origin="):] if mode.startswith("origin=") else None
    try:
        ws = await websockets.connect(url, extra_headers=headers, max_size=None, ping_interval=None,
                                      origin=origin)
    except websockets.InvalidStatusCode as e:
        print("STATUS", e.status_code, flush=True)
        return
    pong = ws.pong
    async def counted(data=b""):
        print("PING", flush=True)
        await pong(data)
    ws.pong = counted
    print("OPEN", flush=True)
    if mode == "big":
        await ws.send("x" * 70000)
    elif mode == "chatty":
        for _ in range(50):
            await ws.send("hello")
        print("SENT", flush=True)
    try:
        async for m in ws:
            print("TEXT " + (m if isinstance(m, str) else m.decode()).replace("\n", "\\n"), flush=True)
    except websockets.ConnectionClosed:
        pass
    print("CLOSE", ws.close_code, ws.close_reason, flush=True)

asyncio.run(main())
)PY";

class DashboardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // alice and bob are in group A, carol in B; admin is the administrator.
  void Start(const std::string& extra = "") {
    root_ = kelb::testing::TempDir("kelb-dash");
    tcp_ = kelb::testing::FreePort();
    http_ = kelb::testing::FreePort();
    extra_ = extra;
    std::ofstream(fs::path(root_) / "ws.py") << kWsScript;
    writeConfig();
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    Directory& d = srv_->Directory();
    ASSERT_TRUE(d.EnsureGroup("A", "", false));
    ASSERT_TRUE(d.EnsureGroup("B", "", false));
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"B"}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void writeConfig() {
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "name": "Test <&> Server", "allowAnonymous": false, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": {}, "enroll": 0,
                       "websocket": 0, "api": 0}}{}}})",
        tcp_, tls_, http_, https_, extra_);
  }
  // The same data directory, served anew.
  void Restart() {
    srv_->Stop();
    srv_.reset();
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::unique_ptr<TakClient> client(const std::string& user) {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    EXPECT_TRUE(
        c->Send(fmt::format(R"(<auth><cot username="{}" password="{}-pass-1"/></auth>)", user, user)));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  // A signed-in client that has identified itself as uid.
  std::unique_ptr<TakClient> device(const std::string& user, const std::string& uid,
                                    const std::string& callsign) {
    auto c = client(user);
    EXPECT_TRUE(c->Send(selfReport(uid, callsign)));
    EXPECT_TRUE(until([&] { return srv_->Hub().ByUID(uid) != nullptr; }));
    return c;
  }
  template <class F>
  static bool until(F f, std::chrono::milliseconds limit = 5s) {
    return kelb::testing::PollUntil(std::move(f), limit);
  }
  static std::optional<Received> waitUID(TakClient& c, const std::string& uid,
                                         std::chrono::milliseconds limit = 5s) {
    return c.WaitFor([&](const Received& r) { return r.ev.UID == uid; }, limit);
  }
  bool cached(const std::string& uid) { return srv_->Hub().CachedEvent(uid) != nullptr; }
  // A fence for a client that should not get something: an event to
  // everyone published after it, so that once the fence has arrived the
  // thing had its chance.
  void fence(TakClient& c, const std::string& uid) {
    ASSERT_EQ(send("admin", "POST", "/api/cot?groups=all", event(uid, "a-f-G")).status, 200);
    ASSERT_TRUE(waitUID(c, uid));
  }
  // Whether c received an event of the type at or after index from.
  static bool gotType(const TakClient& c, std::string_view type, size_t from = 0) {
    for (size_t i = from; i < c.got.size(); ++i)
      if (c.got[i].ev.Type == type) return true;
    return false;
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", http_, path); }
  std::string wsURL(std::string_view path) const { return fmt::format("ws://127.0.0.1:{}{}", http_, path); }
  static std::string creds(const std::string& user) { return user + ":" + user + "-pass-1"; }
  CurlResult get(const std::string& user, std::string_view path) {
    return curl({"-u", creds(user), url(path)});
  }
  CurlResult send(const std::string& user, const std::string& method, std::string_view path,
                  const std::string& body, const std::string& type = "application/json") {
    // Through a file: bodies may hold any byte.
    const std::string f = file("body.bin");
    std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
    return curl({"-u", creds(user), "-X", method, "-H", "Content-Type: " + type, "--data-binary", "@" + f,
                 url(path)});
  }
  // The "error" member of a JSON reply; "" when there is none.
  static std::string errorOf(const CurlResult& r) {
    auto v = parse(r);
    if (!v.is_object() || !v.as_object().contains("error") || !v.at("error").is_string()) return {};
    return std::string(v.at("error").as_string());
  }
  static boost::json::value parse(const CurlResult& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return ec ? boost::json::value() : v;
  }
  std::unique_ptr<WsClient> stream(const std::string& user, std::string_view path,
                                   const std::string& mode = "") {
    auto c = std::make_unique<WsClient>((fs::path(root_) / "ws.py").string(), wsURL(path),
                                        user.empty() ? "" : creds(user), mode);
    return c;
  }
  std::string file(const std::string& name) const { return (fs::path(root_) / name).string(); }

  std::string root_, extra_;
  int tcp_ = 0, http_ = 0;
  // Off unless a test sets them before Start.
  int tls_ = 0, https_ = 0;
  std::unique_ptr<Server> srv_;
};

}  // namespace kelb::server::test
