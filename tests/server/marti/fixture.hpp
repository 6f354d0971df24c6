// A running server for the TAK REST tests: HTTP, HTTPS, TCP, TLS and
// WebSocket ports on free loopback ports, users in groups A and B, curl with
// passwords or client certificates, and real TAK clients on each stream port.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/devices/devices.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/transport/tak_client.hpp"
#include "store/collection.hpp"
#include "websocket/dial.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace net = boost::asio;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// Starts a real server in a temporary directory for each test and offers ways to reach it: curl
// over HTTP and HTTPS, TAK clients over TCP and TLS, and a WebSocket connection. The free
// functions build CoT events and search JSON replies. SetUp() seeds the device database, writes
// config.json, creates the accounts, starts the server and last starts the threads that run io_,
// on which the WebSocket helpers depend. TearDown() ends those threads before it stops the server
// and removes the directory.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bj::value parse(const std::string& s) {
  boost::system::error_code ec;
  auto v = bj::parse(s, ec);
  // Invalid JSON becomes null instead of an exception, so is_object() or is_array() on the result
  // also tells whether parsing worked.
  return ec ? bj::value(nullptr) : v;
}

// A device's own position report; team and role left out when empty.
inline std::string selfReport(const std::string& uid, const std::string& callsign,
                              const std::string& team = "", const std::string& role = "") {
  // One of the two is enough to write the element: team "Red" without a role gives name="Red"
  // role="".
  std::string group = team.empty() && role.empty()
                          ? std::string()
                          : fmt::format(R"(<__group name="{}" role="{}"/>)", team, role);
  // The arguments are inserted without escaping, so they must already be valid inside an XML
  // attribute. The stale time in 2099 keeps the event current whenever the test runs.
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="10" ce="5" le="5"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/>{}<takv platform="ATAK-CIV" version="5.1"/>)"
      R"(</detail></event>)",
      uid, callsign, group);
}

inline std::string marker(const std::string& uid, double lat = 1, double lon = 1,
                          const std::string& type = "a-h-G") {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="{}" how="h-g-i-g-o" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="{}" lon="{}" hae="0" ce="0" le="0"/><detail/></event>)",
      uid, type, lat, lon);
}

inline std::vector<std::string> field(const bj::value& list, std::string_view key) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  // A list that is no array gives an empty result, but an element without the key, or with a value
  // that is no string, throws.
  for (const auto& v : list.as_array()) out.emplace_back(v.as_object().at(key).as_string());
  return out;
}

// Returns the first match. The pointer leads into list, so list must outlive it; do not keep the
// result of a call on a temporary.
inline const bj::object* byKey(const bj::value& list, std::string_view key, std::string_view value) {
  if (!list.is_array()) return nullptr;
  for (const auto& v : list.as_array()) {
    if (v.as_object().at(key).as_string() == value) return &v.as_object();
  }
  return nullptr;
}

inline bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Googletest builds a new object for each test, so directory, ports and accounts are not shared
// between tests.
class MartiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-marti");
    http_ = kelb::testing::FreePort();
    https_ = kelb::testing::FreePort();
    tcp_ = kelb::testing::FreePort();
    tls_ = kelb::testing::FreePort();
    ws_ = kelb::testing::FreePort();
    // Devices seen before this start: one away for twenty minutes, one of
    // an account that no longer exists, one that never signed in.
    {
      // The server has not run yet, so the directory for the seeded database has to be made here.
      fs::create_directories(fs::path(root_) / "db");
      auto db = store::Collection<Device>::Open((fs::path(root_) / "db" / "devices.jsonl").string(), false);
      ASSERT_TRUE(db);
      const cot::Time old = cot::Now() - 20min;
      ASSERT_TRUE(db->Put("OLD-alice", Device{.uid = "OLD-alice",
                                              .callsign = "OLDA",
                                              .user = "alice",
                                              .firstSeen = old,
                                              .lastSeen = old,
                                              .lastStatus = "Connected"}));
      ASSERT_TRUE(db->Put("GONE-1", Device{.uid = "GONE-1",
                                           .callsign = "GONE",
                                           .user = "deleted-user",
                                           .firstSeen = old,
                                           .lastSeen = cot::Now(),
                                           .lastStatus = "Connected"}));
      ASSERT_TRUE(db->Put("ANON-1", Device{.uid = "ANON-1",
                                           .callsign = "ANON",
                                           .firstSeen = old,
                                           .lastSeen = cot::Now(),
                                           .lastStatus = "Disconnected"}));
      // The database must be closed before Server::New() below works on the same directory.
      db->Close();
    }
    // Doubled braces are literal ones for fmt, and each {} takes a port in the order of the
    // arguments: tcp, tls, http, https, websocket. A port added to the text needs its argument at
    // the same place.
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "websocketBind": "127.0.0.1", "allowAnonymous": true,
             "mesh": {{"enabled": false}}, "web": {{"accessLog": true, "auditLog": true}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": {}, "https": {}, "enroll": 0,
                       "websocket": {}, "api": 0}}}})",
        tcp_, tls_, http_, https_, ws_);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The password must be the one password() returns for the administrator. The server picks the
    // account's name, so it is kept in admin_.
    auto admin = srv_->EnsureAdmin("admin-pass-1");
    ASSERT_TRUE(admin);
    admin_ = admin->user;
    Directory& d = srv_->Directory();
    // alice and bob share no group while carol is in both, which lets tests tell visibility by
    // group apart.
    ASSERT_TRUE(d.AddUser("alice", "alice-pass-1", false, {"A"}));
    ASSERT_TRUE(d.AddUser("bob", "bob-pass-1", false, {"B"}));
    ASSERT_TRUE(d.AddUser("carol", "carol-pass-1", false, {"A", "B"}));
    auto started = srv_->Start();
    ASSERT_TRUE(started) << started.error().message();
    caFile_ = (fs::path(root_) / "test-ca.pem").string();
    // curl takes a CA only as a file, so tlsGet() needs this one written first.
    std::ofstream(caFile_) << srv_->PKI()->CA().CertPEM;
    // work_ keeps run() from returning while there is nothing to do, so both threads stay ready
    // until TearDown().
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // stop() makes run() return even with operations pending, so the joins cannot hang on them.
    // The joins are required: destroying a thread that is still joinable ends the process.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // TearDown() also runs after a failed assertion in SetUp(), when there may be no server yet.
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  // The same data directory served anew on the same ports.
  void restart() {
    // The old server has to be gone before a new one can take the same ports and directory. An
    // assertion that fails here leaves only restart(), not the test that called it.
    srv_->Stop();
    srv_.reset();
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Polls f every 20 ms until it holds or the limit passes.
  template <class F>
  static bool until(F f, std::chrono::milliseconds limit = 10s) {
    return kelb::testing::PollUntil(std::move(f), limit);
  }

  std::string password(const std::string& user) const {
    return user == admin_ ? "admin-pass-1" : user + "-pass-1";
  }
  // curl over HTTP as user (no credentials for an empty user).
  CurlResult get(const std::string& path, const std::string& user = "", std::vector<std::string> extra = {}) {
    // extra holds curl options; with -F, -d or -X among them the request is no longer a GET.
    std::vector<std::string> args = std::move(extra);
    if (!user.empty()) args.insert(args.end(), {"-u", user + ":" + password(user)});
    args.push_back(fmt::format("http://127.0.0.1:{}{}", http_, path));
    return curl(args);
  }
  // The body goes through a file: a command line argument holds 128 KiB at most.
  CurlResult send(const std::string& method, const std::string& path, const std::string& user,
                  const std::string& body, std::vector<std::string> extra = {}) {
    // Every call overwrites the same file, so two requests must not be in flight at once.
    const std::string file = (fs::path(root_) / "body.txt").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    // --data-binary sends the file byte for byte, where -d would drop its line breaks.
    extra.insert(extra.end(),
                 {"-X", method, "-H", "Content-Type: application/json", "--data-binary", "@" + file});
    return get(path, user, std::move(extra));
  }
  // curl over HTTPS trusting the server's CA, with a client certificate.
  CurlResult tlsGet(const std::string& path, const std::string& cn = "") {
    std::vector<std::string> args{"--cacert", caFile_};
    // Without a name no client certificate is offered.
    if (!cn.empty()) {
      auto [cert, key] = files(cn);
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    args.push_back(fmt::format("https://127.0.0.1:{}{}", https_, path));
    return curl(args);
  }
  std::pair<pki::Certificate, pki::PrivateKey> cred(const std::string& cn) {
    // Each call issues a new certificate and unpacks it with the configured password, so two calls
    // for one name give different credentials.
    auto p12 = srv_->PKI()->NewClientP12(cn, 30);
    EXPECT_TRUE(p12);
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    EXPECT_TRUE(dec);
    return {dec->Cert, dec->Key};
  }
  std::pair<std::string, std::string> files(const std::string& cn) {
    auto [cert, key] = cred(cn);
    // The name becomes part of the file name, and a second call for it replaces both files.
    std::string c = (fs::path(root_) / (cn + ".pem")).string(),
                k = (fs::path(root_) / (cn + ".key")).string();
    std::ofstream(c) << cert.PEM();
    std::ofstream(k) << *pki::KeyPEM(key);
    return {c, k};
  }

  // A TAK client on the TLS port with a certificate of the server's CA.
  std::unique_ptr<TakClient> tlsClient(const std::string& cn) {
    auto c = std::make_unique<TakClient>();
    auto [cert, key] = cred(cn);
    EXPECT_TRUE(c->Connect(tls_, true, &cert, &key));
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    return c;
  }
  // A TAK client on the TCP port, signed in by an auth element (anonymous without a user).
  // Returns once the server has signed it in: the protocol offer may come
  // before the password check ends, and a client still anonymous would
  // miss what its groups should bring.
  std::unique_ptr<TakClient> tcpClient(const std::string& user = "") {
    // A user may already have clients connected, so the wait below is for one more than now: with
    // one alice client present it ends at two.
    const std::size_t before = user.empty() ? 0 : clientsOf(user);
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    if (!user.empty()) {
      EXPECT_TRUE(c->Send(
          fmt::format(R"(<auth><cot username="{}" password="{}" uid="x"/></auth>)", user, password(user))));
    }
    EXPECT_TRUE(c->WaitType("t-x-takp-v"));
    if (!user.empty()) {
      bool in = false;
      // Up to 500 rounds of 20 ms, about 10 seconds.
      for (int i = 0; i < 500 && !(in = clientsOf(user) > before); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(in) << user << " was never signed in";
    }
    return c;
  }
  // How many connected clients are signed in as user.
  std::size_t clientsOf(const std::string& user) {
    std::size_t n = 0;
    for (const ClientPtr& k : srv_->Hub().Clients()) {
      const IdentityPtr id = k->Identity();
      // A client may have no identity, so the pointer is tested before the name.
      n += id && id->Name == user ? 1 : 0;
    }
    return n;
  }
  websocket::ConnPtr wsClient(const std::string& user) {
    // The dial runs on the threads of io_ while the caller blocks in get(), so call this from the
    // test's own thread. A failed dial is recorded and gives nullptr.
    auto f = net::co_spawn(io_,
                           websocket::Dial(io_.get_executor(),
                                           fmt::format("ws://{}:{}@127.0.0.1:{}/", user, password(user), ws_),
                                           websocket::DialOptions()),
                           net::use_future);
    auto c = f.get();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  void wsSend(const websocket::ConnPtr& c, const std::string& text) {
    auto f = net::co_spawn(
        io_,
        [](websocket::ConnPtr c, std::string t) -> net::awaitable<Status> {
          co_return co_await c->WriteText(t);
        }(c, text),
        net::use_future);
    EXPECT_TRUE(f.get());
  }
  // Waits until the hub indexes uid.
  ClientPtr waitUID(const std::string& uid) {
    // Gives up after 250 rounds of 20 ms, about 5 seconds; the test is then marked failed and gets
    // nullptr.
    for (int i = 0; i < 250; ++i) {
      if (ClientPtr c = srv_->Hub().ByUID(uid)) return c;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << uid << " never identified";
    return nullptr;
  }
  static bool gotUID(TakClient& c, const std::string& uid, std::chrono::milliseconds wait) {
    return c.WaitFor([&](const Received& r) { return r.ev.UID == uid; }, wait).has_value();
  }

  std::string root_, admin_, caFile_;
  int http_ = 0, https_ = 0, tcp_ = 0, tls_ = 0, ws_ = 0;
  std::unique_ptr<Server> srv_;
  net::io_context io_;
  // Built from io_, so it must be declared after it. It is optional so that TearDown() can release
  // it early.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace kelb::server::test
