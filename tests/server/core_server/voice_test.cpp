// Voice on a running server: its start on voice.port, sign-in through the
// directory, one channel per group that follows the groups as they are made
// and deleted, rights that follow account changes, the UDP ping, and the two
// voice routes over HTTP.
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../http/support.hpp"
#include "../voice/fixture.hpp"
#include "cmd/proc.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "support/paths.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using test::curl;
using test::CurlResult;
using voice::test::Client;
using voice::test::eventually;
using voice::test::Msg;
namespace msg = mumble::msg;
using mumble::pbBuf;

// Gives an empty object for bad JSON. Reading a missing key with [] on the result yields null, so
// a comparison fails instead of throwing.
bjson::object parseVoiceObject(const std::string& s) {
  boost::system::error_code ec;
  auto v = bjson::parse(s, ec);
  return !ec && v.is_object() ? v.as_object() : bjson::object();
}

// Runs a server with HTTP on port_ and voice on voice_, with the other listeners set to 0. The
// tests watch it from three sides: voice clients, the HTTP routes and the log file.
class VoiceService : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a connection the server has closed gives an error
  // instead of killing the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = kelb::testing::TempDir("kelb-voice-srv");
    port_ = kelb::testing::FreePort();
    // Chosen here and not in start(), so that a test can occupy the voice port before the server
    // tries to take it.
    voice_ = kelb::testing::FreePort();
  }
  // srv_ may be empty already, since a test can stop and release the server itself.
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }
  // voiceExtra is placed right behind the port inside the voice object, so it must be empty or
  // begin with a comma. The server name "Alpha" matters to the tests: it is also the name of the
  // root channel.
  void start(const std::string& voiceExtra = "") {
    fs::create_directories(root_);
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"name": "Alpha", "address": "127.0.0.1", "bind": "127.0.0.1", "mesh": {{"enabled": false}},
             "videoServer": {{"enabled": false}},
             "voice": {{"enabled": true, "port": {}{}}},
             "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}}}})",
        voice_, voiceExtra, port_);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    // The group comes before alice, who is put into it, and both come before Start, so the first
    // channel tree already has A.
    ASSERT_TRUE(srv_->Directory().EnsureGroup("A", "alpha team", false));
    ASSERT_TRUE(srv_->Directory().AddUser("alice", "alice-pass-1", false, {"A"}));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Connects and takes the server's Version message off the stream, so that what the caller reads
  // next belongs to the sign-in. The client is returned even if an expectation failed.
  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->Connect(voice_));
    c->NonBlocking();
    auto v = c->Next();
    EXPECT_TRUE(v && v->type == msg::Version);
    return c;
  }
  // Derives the password from the name, as in "alice:alice-pass-1", so it fits only accounts made
  // with that pattern. extra holds further curl arguments, such as a Host header.
  CurlResult get(const std::string& user, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-u", user + ":" + user + "-pass-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("http://127.0.0.1:{}/api/voice", port_));
    return curl(args);
  }
  // session is text and goes into the path unchanged, so that malformed numbers can be sent as
  // well.
  CurlResult kick(const std::string& user, const std::string& session) {
    return curl({"-u", user + ":" + user + "-pass-1", "-X", "DELETE",
                 fmt::format("http://127.0.0.1:{}/api/voice/users/{}", port_, session)});
  }
  std::string logText() const { return kelb::testing::ReadAll(fs::path(root_) / "logs" / "kelb-tak.log"); }

  std::string root_;
  std::unique_ptr<Server> srv_;
  int port_ = 0, voice_ = 0;
};

// Looks only at the last message of a sign-in and returns its field 1 if it is a Reject. An empty
// list or any other last message gives 0.
uint16_t rejectType(const std::vector<Msg>& got) {
  if (got.empty() || got.back().type != msg::Reject) return 0;
  return static_cast<uint16_t>(got.back().m().uint(1));
}

// One server and one long connection of alice carry the whole test. She stays signed in to see
// channels come and go and, at the end, her own removal, so the steps depend on their order.
TEST_F(VoiceService, SignInChannelsAndRoutes) {
  start();
  // The log is polled because the line may be written only after Start has returned.
  EXPECT_TRUE(eventually([&] { return logText().find("voice server listening") != std::string::npos; }));

  // An enrollment code given as the password (this session is replaced by
  // the next sign-in of the account).
  auto code = srv_->Directory().CreateToken("alice", "enroll", "phone", std::chrono::hours(1), 5);
  ASSERT_TRUE(code) << code.error().message();
  // A sign-in that succeeds ends with ServerConfig, which is why the last message is checked
  // throughout. This client is a temporary and is gone after the statement.
  EXPECT_EQ(connect()->SignIn("alice", code->secret).back().type, msg::ServerConfig);

  // The account password; the channel tree of the directory's groups.
  auto alice = connect();
  auto got = alice->SignIn("alice", "alice-pass-1");
  ASSERT_EQ(got.back().type, msg::ServerConfig);
  // The channels seen during sign-in, by name. Field 3 is the name, 1 the channel id and 5 the
  // description.
  std::map<std::string, mumble::pbMsg> chans;
  for (auto& m : got)
    if (m.type == msg::ChannelState) chans[std::string(m.m().str(3))] = m.m();
  // The root channel carries the server's name from the configuration.
  ASSERT_TRUE(chans.contains("Alpha"));
  ASSERT_TRUE(chans.contains("A"));
  EXPECT_EQ(chans["A"].str(5), "alpha team");
  EXPECT_EQ(chans["A"].uint(13), 1u);
  const uint32_t A = static_cast<uint32_t>(chans["A"].uint(1));

  // A wrong password, and an empty one while anonymous sign-in is off.
  EXPECT_EQ(rejectType(connect()->SignIn("alice", "nope")), 3);
  EXPECT_EQ(rejectType(connect()->SignIn("guest", "")), 3);
  // The change is made on the running server. The guest's empty password was refused just before
  // and is accepted right after, without a restart.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    c.voice.anonymous = true;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto guest = connect();
  ASSERT_EQ(guest->SignIn("guest", "").back().type, msg::ServerConfig);
  // Anonymous sign-in does not open the name of an existing account: alice still needs her
  // password, in whatever case the name is written.
  EXPECT_EQ(rejectType(connect()->SignIn("alice", "")), 3);
  EXPECT_EQ(rejectType(connect()->SignIn("ALICE", "")), 3);

  // The API: users sorted by name, the remote only for administrators, the
  // dial address from the Host header.
  auto r = get("alice", {"-H", "Host: tak.example:8443"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = parseVoiceObject(r.body);
  EXPECT_EQ(o["enabled"], bjson::value(true));
  EXPECT_EQ(o["port"], bjson::value(voice_));
  // The port is cut from the Host header and the voice port is put into the URL:
  // "tak.example:8443" gives the address "tak.example".
  EXPECT_EQ(o["address"], bjson::value("tak.example"));
  EXPECT_EQ(o["url"], bjson::value(fmt::format("mumble://tak.example:{}/", voice_)));
  EXPECT_TRUE(o.contains("packets"));
  // alice and the guest. Rejected sign-ins do not count, and alice's first session was replaced by
  // her second.
  ASSERT_EQ(o["users"].as_array().size(), 2u);
  EXPECT_EQ(o["users"].as_array()[0].as_object().at("name"), bjson::value("alice"));
  // The key is present for an ordinary user but its value is empty.
  EXPECT_EQ(o["users"].as_array()[0].as_object().at("remote"), bjson::value(""));
  auto adminView = parseVoiceObject(get("admin").body);
  EXPECT_NE(adminView["users"].as_array()[0].as_object().at("remote"), bjson::value(""));
  EXPECT_EQ(adminView["address"], bjson::value("127.0.0.1"));
  // An IPv6 address loses its brackets in the address field but keeps them in the URL, where they
  // separate it from the port.
  auto v6 = parseVoiceObject(get("alice", {"-H", "Host: [2001:db8::1]:8443"}).body);
  EXPECT_EQ(v6["address"], bjson::value("2001:db8::1"));
  EXPECT_EQ(v6["url"], bjson::value(fmt::format("mumble://[2001:db8::1]:{}/", voice_)));
  auto bare = parseVoiceObject(get("alice", {"-H", "Host: tak.example"}).body);
  EXPECT_EQ(bare["address"], bjson::value("127.0.0.1"));
  EXPECT_EQ(curl({fmt::format("http://127.0.0.1:{}/api/voice", port_)}).status, 401);

  // The kick: administrators only, numbers only.
  const std::string guestSession = std::to_string(guest->session);
  EXPECT_EQ(kick("alice", guestSession).status, 403);
  // 4294967296 is 2^32, one more than 32 bits can hold, and must not wrap round to a small session
  // number. 999 is well formed but belongs to nobody. All of them get the same answer.
  for (const char* bad : {"abc", "4294967296", "-1", "1.5", "999"}) {
    auto k = kick("admin", bad);
    EXPECT_EQ(k.status, 404) << bad;
    EXPECT_EQ(k.body, "{\"error\":\"no voice user with that session\"}\n") << bad;
  }
  auto k = kick("admin", guestSession);
  EXPECT_EQ(k.status, 204) << k.body;
  // The removed client is told before it goes, with the reason and the administrator's name in
  // field 3.
  auto removed = guest->Expect(msg::UserRemove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->m().str(3), "disconnected by admin");

  // A group made on the dashboard is a channel at once, without the minute's
  // sync job; deleted, its channel goes.
  auto made = curl({"-u", "admin:admin-pass-1", "-X", "POST", "-H", "Content-Type: application/json",
                    "--data", R"({"name": "B", "description": "bravo"})",
                    fmt::format("http://127.0.0.1:{}/api/groups", port_)});
  ASSERT_EQ(made.status, 200) << made.body;
  std::optional<uint32_t> B;
  // Updates of other channels may come first, so the loop reads on until B appears. If Expect
  // yields nothing more, B stays empty and the assertion below reports it.
  while (auto m = alice->Expect(msg::ChannelState)) {
    if (m->m().str(3) == "B") {
      EXPECT_EQ(m->m().str(5), "bravo");
      B = static_cast<uint32_t>(m->m().uint(1));
      break;
    }
  }
  ASSERT_TRUE(B) << "no channel for the new group";
  auto dropped = curl(
      {"-u", "admin:admin-pass-1", "-X", "DELETE", fmt::format("http://127.0.0.1:{}/api/groups/B", port_)});
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  auto channelGone = alice->Expect(msg::ChannelRemove);
  ASSERT_TRUE(channelGone);
  // The removal names the channel by id only, hence the id kept from its creation.
  EXPECT_EQ(channelGone->m().uint(1), *B);

  // Rights follow the account: out of A, alice leaves its channel; deleted,
  // her session ends.
  alice->Send(msg::UserState, pbBuf().Uint(5, A).take());
  // The move is handled on the voice connection and the list is read over HTTP, so the result is
  // polled. The guest has been kicked, so entry 0 is alice.
  ASSERT_TRUE(eventually([&] {
    auto u = parseVoiceObject(get("admin").body)["users"].as_array();
    return !u.empty() && u[0].as_object().at("channel") == bjson::value("A");
  }));
  // Without groups alice is not disconnected but moved to the root channel.
  ASSERT_TRUE(srv_->Directory().SetGroups("alice", {}, {}));
  ASSERT_TRUE(eventually([&] {
    auto u = parseVoiceObject(get("admin").body)["users"].as_array();
    return !u.empty() && u[0].as_object().at("channel") == bjson::value("Alpha");
  }));
  (void)srv_->Directory().DeleteUser("alice");
  // Other removals may be waiting on this connection, so the loop goes on until the one with the
  // reason for a lost account.
  bool invalid = false;
  while (auto m = alice->Expect(msg::UserRemove))
    if (m->m().str(3) == "your account is no longer valid") {
      invalid = true;
      break;
    }
  EXPECT_TRUE(invalid);
}

TEST_F(VoiceService, UdpPingAndStop) {
  start();
  auto c = connect();
  // One signed-in user, so that the count in the ping reply has a known value.
  ASSERT_EQ(c->SignIn("admin", "admin-pass-1").back().type, msg::ServerConfig);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(voice_));
  // The length is given because the text starts with zero bytes, at which a plain C string would
  // end. Four zero bytes and the eight of "pingpong" make 12.
  const std::string ping("\0\0\0\0pingpong", 12);
  ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Waits at most ten seconds, so a lost reply fails the test instead of leaving recv blocked.
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10000), 0);
  char b[64];
  // The buffer is larger than the 24 bytes expected, so a reply that is too long would be noticed
  // and not cut to fit.
  ASSERT_EQ(::recv(fd, b, sizeof b, 0), 24);
  ::close(fd);
  EXPECT_EQ(std::string(b + 4, 8), "pingpong");
  // Bytes 4 to 11 return the identifier that was sent. Byte 15 is the low byte of the big-endian
  // user count in bytes 12 to 15.
  EXPECT_EQ(b[15], 1);  // one user
  srv_->Stop();
  // Checked while the server object still exists, so it is Stop that closes the client's
  // connection and not the destructor.
  EXPECT_TRUE(c->Closed());
  srv_.reset();
}

TEST_F(VoiceService, PortHeldOrOff) {
  // Another program on the voice port: logged, and the server runs without voice.
  boost::asio::io_context io;
  // Listens on the voice port before start() and holds it until the test ends.
  boost::asio::ip::tcp::acceptor holder(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(voice_)});
  start();
  EXPECT_TRUE(eventually([&] {
    return logText().find("voice server could not start; change its port under Settings") !=
           std::string::npos;
  }));
  // The route still answers and reports the state of the service, not the setting: voice is
  // enabled in the configuration, yet enabled is false. users is an empty array and packets is
  // left out.
  auto o = parseVoiceObject(get("alice").body);
  EXPECT_EQ(o["enabled"], bjson::value(false));
  EXPECT_EQ(o["users"], bjson::value(bjson::array()));
  EXPECT_FALSE(o.contains("packets"));
}

TEST_F(VoiceService, UdpHeldVoiceGoesByTCP) {
  boost::asio::io_context io;
  // Holds only the UDP port. TCP has its own port space, so the voice server can still listen on
  // the same number there.
  boost::asio::ip::udp::socket holder(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(voice_)});
  start();
  EXPECT_TRUE(eventually(
      [&] { return logText().find("voice UDP unavailable, clients use TCP") != std::string::npos; }));
  auto c = connect();
  ASSERT_EQ(c->SignIn("alice", "alice-pass-1").back().type, msg::ServerConfig);
  c->Send(msg::UDPTunnel, std::string("\x9f\x01loop", 6));
  auto back = c->Expect(msg::UDPTunnel);
  ASSERT_TRUE(back);
  // Only the last five bytes are compared, because the start of the returned frame need not equal
  // what was sent.
  EXPECT_EQ(back->body.substr(back->body.size() - 5), "\x01loop");
}

}  // namespace
}  // namespace kelb::server

namespace kelb::server {
namespace {

using namespace std::chrono_literals;

// A shell command to its end; stdout only.
std::string node(const std::string& args) {
  // The shell splits args at its spaces, which is how a script gets several arguments, so no path
  // in it may contain one. timeout kills node after 30 seconds, inside the 40 that Wait allows.
  kelb::testing::Proc p("/bin/sh", {"-c", "cd " + ::kelb::testing::SourceDir() + "/tests && timeout -s KILL 30 node " + args});
  p.Wait(40s);
  return p.out;
}

// Skips the newlines at the end and takes the line before them: for "log\n{}\n", e is 5 and b is
// 3, so the text from 4 on is parsed. A single line starts at 0, and empty output gives an empty
// object.
bjson::object lastLine(const std::string& out) {
  auto e = out.find_last_not_of('\n');
  auto b = out.rfind('\n', e);
  return parseVoiceObject(out.substr(b == std::string::npos ? 0 : b + 1));
}

// The UDP steps of one harness script against a real Mumble server first,
// which proves the script's framing and OCB2, then against ours. Then a
// third-party client library signs in by name alone and lists the group
// channels.
TEST_F(VoiceService, HarnessAgreesWithMurmur) {
  // Missing tools fail the test instead of skipping it.
  ASSERT_TRUE(fs::exists(::kelb::testing::SourceDir() + "/tests/node_modules/@tf2pickup-org/mumble-protocol"))
      << "the npm packages of the tests are not installed (scripts/setup installs them)";
  ASSERT_TRUE(fs::exists("/usr/sbin/murmurd")) << "murmurd is missing (scripts/setup installs mumble-server)";
  const std::string udpCheck = ::kelb::testing::SourceDir() + "/tests/interop/mumble/udp_check.mjs";
  {
    const std::string dir = kelb::testing::TempDir("kelb-murmur");
    // Debian's murmurd drops root for its own account, which must write here.
    fs::permissions(dir, fs::perms::all);
    const int mport = kelb::testing::FreePort();
    std::ofstream(dir + "/murmur.ini")
        << fmt::format("host=127.0.0.1\nport={}\ndatabase={}/murmur.sqlite\n", mport, dir);
    // Kept in the foreground with -fg, so that the process object holds the server itself and the
    // signal below reaches it.
    kelb::testing::Proc murmur("/usr/sbin/murmurd", {"-fg", "-ini", dir + "/murmur.ini"});
    ASSERT_TRUE(murmur.WaitFor("Server listening on", 20s)) << murmur.out << murmur.err;
    auto m = lastLine(node(udpCheck + " " + std::to_string(mport) + " harness"));
    ASSERT_FALSE(m.contains("error")) << bjson::serialize(m);
    auto ping = m["ping"].as_object();
    EXPECT_EQ(ping["length"], bjson::value(24));
    EXPECT_EQ(ping["id"], bjson::value(true));
    EXPECT_EQ(ping["users"], bjson::value(1));
    EXPECT_EQ(m["voicePing"], bjson::value(true));
    // The second byte is the session number, 1 on this server.
    EXPECT_EQ(m["loopback"], bjson::value("8001"
                                          "00050102030405"));
    murmur.Signal(SIGTERM);
    // The process is waited for before its directory, with the database in it, is removed.
    murmur.Wait(10s);
    fs::remove_all(dir);
  }

  start();
  auto k = lastLine(node(udpCheck + " " + std::to_string(voice_) + " alice alice-pass-1"));
  ASSERT_FALSE(k.contains("error")) << bjson::serialize(k);
  auto ping = k["ping"].as_object();
  EXPECT_EQ(ping["length"], bjson::value(24));
  EXPECT_EQ(ping["version"], bjson::value("00010400"));
  EXPECT_EQ(ping["id"], bjson::value(true));
  EXPECT_EQ(ping["users"], bjson::value(1));
  // start() sets neither this limit nor the bandwidth below, so both are the server's defaults.
  EXPECT_EQ(ping["maxUsers"], bjson::value(200));
  EXPECT_EQ(ping["bandwidth"], bjson::value(558000));
  EXPECT_EQ(k["voicePing"], bjson::value(true));
  // The session becomes two hex digits behind the first byte: session 7 would give
  // "800700050102030405".
  EXPECT_EQ(k["loopback"],
            bjson::value(fmt::format("80{:02x}00050102030405", k["session"].to_number<int>())));

  // The client library signs in as nina, who has no account and no password, so anonymous sign-in
  // has to be on first.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    c.voice.anonymous = true;
    return Ok();
  });
  ASSERT_TRUE(st);
  const std::string ca = root_ + "/voice-ca.pem";
  // The server's CA certificate goes to a file whose path the client script gets as an argument.
  // The stream is closed at the end of the statement, before the script runs.
  std::ofstream(ca) << srv_->PKI()->CA().CertPEM;
  auto c = lastLine(node(std::string(::kelb::testing::SourceDir() + "/tests/interop/mumble/client_check.mjs ") +
                         std::to_string(voice_) + " " + ca + " nina"));
  EXPECT_EQ(c["connected"], bjson::value(true)) << bjson::serialize(c);
  EXPECT_EQ(c["welcome"], bjson::value("Welcome to Alpha voice."));
  // Without a tree the text stays empty, and the search below fails with a readable result.
  const std::string tree = c.contains("tree") ? bjson::serialize(c["tree"]) : "";
  EXPECT_NE(tree.find("{\"name\":\"Alpha\",\"id\":0,\"depth\":0}"), std::string::npos) << tree;
  // Every directory group, the anonymous one among them, below the root.
  for (const auto& ch : c["tree"].as_array())
    if (ch.as_object().at("name") != bjson::value("Alpha"))
      EXPECT_EQ(ch.as_object().at("depth"), bjson::value(1));
  // The closing quote and comma keep this from matching "Alpha". The id is left open, since only
  // the root's is fixed at 0.
  EXPECT_NE(tree.find("{\"name\":\"A\","), std::string::npos) << tree;
}

}  // namespace
}  // namespace kelb::server
