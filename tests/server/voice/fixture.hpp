// The voice server on a TLS listener of 127.0.0.1 with a test PKI, a
// sign-in table, a test clock, and a blocking Mumble client over real
// sockets.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "cmd/proc.hpp"
#include "mumble/proto.hpp"
#include "pki/handles.hpp"
#include "pki/pki.hpp"
#include "server/frame/log.hpp"
#include "server/runtime/runtime.hpp"
#include "server/voice/voice.hpp"

namespace kelb::server::voice::test {

using namespace std::chrono_literals;
namespace msg = mumble::msg;

// Gathers the log in memory for tests to search. The server may write from another thread while a
// test reads, so both methods lock mu, and lines() returns a copy that later writes leave alone.
struct LogCapture : LogSink {
  std::mutex mu;
  std::string text;
  void Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text.append(b);
  }
  std::string lines() {
    std::lock_guard lk(mu);
    return text;
  }
};

// Polls f every 10 ms, for state that the server changes on its own threads. The call after the
// loop gives f a last try, so a change during the final sleep still counts and a zero limit still
// tests f once.
template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct Msg {
  uint16_t type = 0xFFFF;
  std::string body;
  // Parses anew on each call. A body that does not parse gives an empty message rather than an
  // error, so a test that must tell the two apart has to look at body.
  mumble::pbMsg m() const {
    auto r = mumble::pbParse(body);
    return r ? *r : mumble::pbMsg{};
  }
};

// One Mumble control connection.
class Client {
 public:
  Client() = default;
  // The raw socket and OpenSSL handles have one owner; a copy would free them twice. This
  // declaration also rules out moves, so tests pass a Client by reference or in a unique_ptr.
  Client(const Client&) = delete;
  ~Client() { Close(); }

  // rcvbuf > 0 shrinks the receive window, for a client that stalls.
  bool Connect(int port, X509* cert = nullptr, EVP_PKEY* key = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP handshake already fixes the window scale.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // fd_ stays set for Close to release. ssl_ is still null, so SendRaw does nothing and fill
    // fails at once.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Accepts whatever certificate the server shows, so a successful Connect proves nothing about
    // its chain.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (cert) SSL_CTX_use_certificate(ctx_, cert);
    if (key) SSL_CTX_use_PrivateKey(ctx_, key);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The socket still blocks here, so a single call runs the whole handshake. That is why
    // NonBlocking comes after Connect.
    const bool ok = SSL_connect(ssl_) == 1;
    // A failure's queued errors would make later reads of this thread fail.
    ERR_clear_error();
    return ok;
  }

  // Writes until b is used up. A fatal error or 10 s without progress ends it silently, so a test
  // notices a lost send through the reply that does not come.
  void SendRaw(std::string_view b) {
    while (ssl_ && !b.empty()) {
      // SSL_get_error also looks at this thread's error queue, where a stale entry would turn a
      // plain retry into a failure.
      ERR_clear_error();
      int n = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
      if (n > 0) {
        b.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return;
      }
      // TLS may have to read before it can write, so the wait follows what OpenSSL asked for. b is
      // unchanged on this path, since the repeated SSL_write must get the same data again.
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, 10000) <= 0) return;
    }
  }
  void Send(uint16_t type, std::string_view body) { SendRaw(mumble::frame(type, body)); }

  // The next frame, or nullopt at the end of the stream or after limit.
  std::optional<Msg> Next(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      // A read can bring part of a frame or several, so buf_ keeps the remainder between calls. A
      // frame with a 10-byte body, for example, is held back until 6 + 10 = 16 bytes are there.
      if (buf_.size() >= 6) {
        auto h = mumble::parseHeader(buf_.data());
        if (buf_.size() >= 6 + h.length) {
          Msg m{h.type, buf_.substr(6, h.length)};
          buf_.erase(0, 6 + h.length);
          return m;
        }
      }
      // limit applies to each read, so a frame that trickles in can take longer than limit
      // altogether.
      if (!fill(limit)) return std::nullopt;
    }
  }
  // The next frame of type t, skipping others.
  std::optional<Msg> Expect(uint16_t t, std::chrono::milliseconds limit = 10s) {
    // One deadline covers all skipped frames, so steady traffic of other types cannot prolong the
    // wait. Skipped frames are lost to later calls.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = Next(left);
      if (!m) return std::nullopt;
      if (m->type == t) return m;
    }
  }
  // Every frame arriving within quiet of the previous one.
  std::vector<Msg> Drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Msg> out;
    while (auto m = Next(quiet)) out.push_back(*m);
    return out;
  }
  // True when the server ends the connection within limit (a reset counts).
  bool Closed(std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (eof_) return true;
      // Frames that arrive while waiting are thrown away, so a test reads the ones it wants before
      // it calls Closed.
      buf_.clear();
      fill(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return eof_;
  }

  // Signs in and reads the initial state up to ServerConfig.
  std::vector<Msg> SignIn(std::string_view name, std::string_view password = "pw") {
    // Field 5 declares Opus support.
    Send(msg::Authenticate, mumble::pbBuf().Str(1, name).Str(2, password).Uint(5, 1).take());
    std::vector<Msg> got;
    // ServerConfig ends a successful sign-in and Reject a refused one, so the last element of got
    // tells the outcome.
    while (auto m = Next()) {
      got.push_back(*m);
      if (m->type == msg::ServerConfig || m->type == msg::Reject) break;
    }
    // After a refusal there is no ServerSync, and session keeps its value, 0 on a new client.
    for (auto& m : got)
      if (m.type == msg::ServerSync) session = static_cast<uint32_t>(m.m().uint(1));
    return got;
  }

  // SSL_set_fd does not take over the descriptor, so it is closed separately. Resetting the
  // handles lets the destructor run after an explicit call.
  void Close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }
  SSL* ssl() { return ssl_; }
  uint32_t session = 0;

 private:
  bool fill(std::chrono::milliseconds limit) {
    if (!ssl_ || eof_) return false;
    char b[65536];
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      ERR_clear_error();
      // Reads before it polls: OpenSSL may already hold decrypted bytes that poll on the socket
      // cannot see.
      int n = SSL_read(ssl_, b, sizeof b);
      if (n > 0) {
        buf_.append(b, n);
        return true;
      }
      int e = SSL_get_error(ssl_, n);
      // A clean close, a reset and a protocol error all end up here as the end of the stream, and
      // eof_ stays set from then on.
      if (e != SSL_ERROR_WANT_READ) {
        eof_ = true;
        ERR_clear_error();
        return false;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout leaves eof_ alone, so the caller may try again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;

 public:
  // Non-blocking reads so that Next can time out.
  void NonBlocking() {
    // Without this flag SSL_read waits in the kernel and the limits of Next, Expect and Closed
    // have no effect.
    int fl = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
};

// The test PKI, made once per test program (key generation is slow).
inline std::shared_ptr<const pki::PKI> testPKI() {
  // A function-local static is initialised once, even when several threads arrive together.
  static std::shared_ptr<const pki::PKI> p = [] {
    std::string dir = kelb::testing::TempDir("kelb-voice-pki");
    pki::Options o;
    o.keyBits = 2048;
    pki::ServerNames names;
    names.address = "127.0.0.1";
    names.name = "test";
    auto opened = pki::OpenPKI(dir, o, names);
    EXPECT_TRUE(opened) << opened.error().message();
    std::ofstream(dir + "/ca.pem") << (*opened)->CA().CertPEM;
    return std::shared_ptr<const pki::PKI>(*opened);
  }();
  return p;
}

struct Account {
  std::string password;
  Identity id;
};

// Gives each test its own server, accounts and clock. SetUp fills the accounts and callbacks, lets
// configure adjust the server, starts the runtime and calls Serve last, so no connection meets a
// half-configured server.
class VoiceTest : public ::testing::Test {
 protected:
  Runtime rt{2, 2};
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::unique_ptr<Server> srv;
  int port = 0;
  // Guards accounts and passwords, which the Auth callback uses too. A test must not hold it while
  // it waits for a sign-in, or the callback blocks.
  std::mutex mu;
  std::map<std::string, Account> accounts;
  std::vector<std::string> passwords;     // as the callback saw them
  // Stands still unless a test adds to it, which makes durations in answers exact.
  std::atomic<int64_t> clock{1'000'000};  // seconds

  void SetUp() override {
    // A refused client sees its writes fail, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    add("alice", "pw", {"A"});
    add("bob", "pw", {"B"});
    add("carol", "pw", {"A", "B"});
    add("admin", "pw", {}, true);
    srv = std::make_unique<Server>(rt, "Alpha");
    srv->Log = NewLogger(logs);
    srv->Welcome = "Welcome";
    srv->Now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); };
    srv->Auth = [this](std::string_view name, std::string_view password,
                       std::string_view) -> Result<Identity> {
      std::lock_guard lk(mu);
      // Recorded before the lookup, so refused attempts are in the list as well.
      passwords.emplace_back(password);
      auto it = accounts.find(std::string(name));
      if (it == accounts.end() || it->second.password != password)
        return Fail("invalid user name or password");
      return it->second.id;
    };
    configure();
    rt.Run();
    auto tls = NewTLSContext(testPKI());
    ASSERT_TRUE(tls) << tls.error().message();
    // Port 0 lets the kernel pick a free one, read back below, so test programs running side by
    // side do not collide.
    boost::asio::ip::tcp::acceptor a(rt.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
    ASSERT_TRUE(srv->Serve(std::move(a), *tls));
  }
  // Hook for derived fixtures: it runs after the defaults are set and before Serve.
  virtual void configure() {}
  void TearDown() override {
    // The server was built on rt, so it goes before the runtime is joined. After UsersKickAndClose
    // this is a second Close, which has to be harmless.
    srv->Close();
    srv.reset();
    rt.Join();
  }
  // Replaces an account of exactly the same name; "bob" and "Bob" are two accounts. May be called
  // while the server runs.
  void add(std::string name, std::string pw, std::vector<std::string> groups, bool admin = false,
           bool anon = false) {
    Identity id;
    id.Name = name;
    id.Groups = std::move(groups);
    id.Admin = admin;
    id.Anon = anon;
    std::lock_guard lk(mu);
    accounts[name] = Account{std::move(pw), std::move(id)};
  }
  // A connected client past the Version frame.
  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>();
    EXPECT_TRUE(c->Connect(port));
    c->NonBlocking();
    auto v = c->Next();
    EXPECT_TRUE(v && v->type == msg::Version);
    return c;
  }
  // Reads the client's own initial state away, so what arrives afterwards is broadcasts and
  // answers. Works for accounts with the password "pw".
  std::unique_ptr<Client> signIn(std::string_view name) {
    auto c = connect();
    auto got = c->SignIn(name);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got.empty() ? 0 : got.back().type, msg::ServerConfig) << name;
    return c;
  }
  // Makes one channel for each group: alice belongs to A, bob to B, carol to both.
  void setGroups() {
    std::vector<Channel> list;
    for (const char* g : {"A", "B"}) {
      Channel c;
      c.Name = g;
      c.Group = g;
      c.Description = std::string("group ") + g;
      list.push_back(c);
    }
    srv->SetChannels(list);
  }
  // Returns 0 when no channel has the name. The root has id 0 too and is skipped, so looking up
  // its name also gives 0.
  uint32_t channelID(const std::string& name) {
    for (auto& [id, c] : srv->Channels())
      if (c.Name == name && id != 0) return id;
    return 0;
  }
};

// A shell command to its end, stdout and stderr together.
inline kelb::testing::Ran sh(const std::string& cmd) {
  // The redirection binds to the last command in cmd, which in a pipeline is the one on the right.
  kelb::testing::Proc p("/bin/sh", {"-c", cmd + " 2>&1"});
  int st = p.Wait(20s);
  return {st, p.out, p.err};
}

// A self-signed certificate and its key, made by openssl as a Mumble
// client makes its own; null when that failed.
inline std::pair<X509*, EVP_PKEY*> selfSigned(const std::string& dir, const std::string& name) {
  // dir and name enter the command unquoted, so they must hold no spaces or shell characters.
  auto gen = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name + " -keyout " + dir +
                "/" + name + "-key.pem -out " + dir + "/" + name + "-cert.pem");
  EXPECT_EQ(gen.status, 0) << gen.out;
  // The caller owns both and releases them with X509_free and EVP_PKEY_free.
  std::pair<X509*, EVP_PKEY*> r{nullptr, nullptr};
  if (FILE* f = std::fopen((dir + "/" + name + "-cert.pem").c_str(), "r")) {
    r.first = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((dir + "/" + name + "-key.pem").c_str(), "r")) {
    r.second = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  return r;
}

// The full body expected by a removed client. Tests compare its bytes, so an extra field from the
// server would fail them.
inline std::string userRemove(uint32_t session, std::string_view reason) {
  return mumble::pbBuf().Uint(1, session).Str(3, reason).take();
}

// Makes a failed comparison of binary bodies readable. The loop variable is unsigned so that a
// byte such as 0xB0 indexes d with 11 and 0, not with a negative number.
inline std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace kelb::server::voice::test
