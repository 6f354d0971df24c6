// Voice routing on loopback: one UDP speaker and 100 UDP listeners signed
// in over TLS, 80-byte packets. Reports destination datagrams per second
// and the process CPU per destination datagram (the server's receive,
// routing and encryption, and the kernel's loopback delivery). Also
// SetChannels with 500 unchanged groups for 200 signed-in users, a burst of
// 200 sign-ins, and one UserState broadcast to 500 users.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "mumble/crypt.hpp"
#include "mumble/proto.hpp"
#include "pki/pki.hpp"
#include "server/runtime/runtime.hpp"
#include "server/voice/voice.hpp"

namespace {

using namespace kelb;
using namespace std::chrono_literals;
namespace msg = mumble::msg;

std::string fmt(const char* p, int a, int b) {
  return std::string(p) + std::to_string(a) + "-" + std::to_string(b);
}

double processCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A signed-in voice client: its TLS connection (kept, never read after the
// sign-in) and its UDP side.
struct Peer {
  int tcp = -1, udp = -1;
  SSL* ssl = nullptr;
  std::unique_ptr<mumble::cryptState> crypt;

  bool signIn(SSL_CTX* ctx, int port, int udpPort, const std::string& name) {
    tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp);
    if (SSL_connect(ssl) != 1) return false;
    const std::string auth =
        mumble::frame(msg::Authenticate, mumble::pbBuf().Str(1, name).Str(2, "pw").take());
    SSL_write(ssl, auth.data(), static_cast<int>(auth.size()));
    char b[16384];
    for (;;) {
      while (buf.size() >= 6) {
        auto h = mumble::parseHeader(buf.data());
        if (buf.size() < 6 + h.length) break;
        auto m = mumble::pbParse(std::string_view(buf).substr(6, h.length));
        if (h.type == msg::CryptSetup && m) {
          auto block = [](std::string_view s) {
            mumble::Block k{};
            std::copy(s.begin(), s.end(), k.begin());
            return k;
          };
          crypt = std::make_unique<mumble::cryptState>(block(m->bytes(1)), block(m->bytes(2)),
                                                       block(m->bytes(3)));
        }
        buf.erase(0, 6 + h.length);
        if (h.type == msg::ServerConfig) {
          udp = ::socket(AF_INET, SOCK_DGRAM, 0);
          auto l = loopback(0);
          ::bind(udp, reinterpret_cast<sockaddr*>(&l), sizeof l);
          send(udpPort, crypt->encrypt(""));
          return true;
        }
        if (h.type == msg::Reject) return false;
      }
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, static_cast<std::size_t>(n));
    }
  }
  // Reads until a frame of type t has arrived.
  bool waitFor(uint16_t t) {
    char b[16384];
    for (;;) {
      while (buf.size() >= 6) {
        auto h = mumble::parseHeader(buf.data());
        if (buf.size() < 6 + h.length) break;
        buf.erase(0, 6 + h.length);
        if (h.type == t) return true;
      }
      int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, static_cast<std::size_t>(n));
    }
  }
  void control(uint16_t type, std::string_view body) {
    const std::string f = mumble::frame(type, body);
    SSL_write(ssl, f.data(), static_cast<int>(f.size()));
  }
  std::string buf;
  void send(int udpPort, std::string_view d) {
    auto a = loopback(udpPort);
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() {
    if (ssl) SSL_free(ssl);
    if (tcp >= 0) ::close(tcp);
    if (udp >= 0) ::close(udp);
  }
};

struct Bed {
  std::unique_ptr<server::Runtime> rt;
  std::unique_ptr<server::voice::Server> srv;
  std::string dir;
  int port = 0, udpPort = 0;
  SSL_CTX* ctx = nullptr;
  std::vector<std::unique_ptr<Peer>> peers;

  bool open(int users) {
    char tmpl[] = "/tmp/kelb-voice-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    pki::Options o;
    o.keyBits = 2048;
    pki::ServerNames names;
    names.address = "127.0.0.1";
    names.name = "bench";
    auto p = pki::OpenPKI(dir, o, names);
    if (!p) return false;
    rt = std::make_unique<server::Runtime>(2, 2);
    srv = std::make_unique<server::voice::Server>(*rt, "Bench");
    srv->MaxUsers = 0;
    srv->VoiceBudget = 0;
    srv->Auth = [](std::string_view name, std::string_view,
                   std::string_view) -> Result<server::voice::Identity> {
      server::voice::Identity id;
      id.Name = std::string(name);
      return id;
    };
    rt->Run();
    auto tls = server::voice::NewTLSContext(std::shared_ptr<const pki::PKI>(*p));
    if (!tls) return false;
    boost::asio::ip::tcp::acceptor a(rt->io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
    boost::asio::ip::udp::socket u(rt->io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    udpPort = u.local_endpoint().port();
    srv->ListenUDP(std::move(u));
    if (!srv->Serve(std::move(a), *tls)) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    for (int i = 0; i < users; ++i) {
      auto peer = std::make_unique<Peer>();
      if (!peer->signIn(ctx, port, udpPort, "user" + std::to_string(i))) return false;
      peers.push_back(std::move(peer));
    }
    return true;
  }
  ~Bed() {
    peers.clear();
    if (srv) srv->Close();
    srv.reset();
    if (rt) rt->Join();
    if (ctx) SSL_CTX_free(ctx);
    std::filesystem::remove_all(dir);
  }
};

void BM_RouteToHundredListeners(benchmark::State& state) {
  Bed bed;
  if (!bed.open(101)) {
    state.SkipWithError("the test bed did not start");
    return;
  }
  Peer& speaker = *bed.peers.front();
  // Until every listener's address is bound, voice would go by TLS.
  std::this_thread::sleep_for(500ms);
  std::string packet(80, 'a');
  packet[0] = static_cast<char>(0x80);
  int64_t sent = 0;
  const int64_t base = bed.srv->VoicePackets();
  const double cpu0 = processCPU();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    speaker.send(bed.udpPort, speaker.crypt->encrypt(packet));
    ++sent;
    // Paced to what the server has routed: an overrun socket buffer would
    // lose packets instead of measuring them.
    while (sent - (bed.srv->VoicePackets() - base) > 64) std::this_thread::yield();
  }
  while (bed.srv->VoicePackets() - base < sent && std::chrono::steady_clock::now() - t0 < 60s)
    std::this_thread::yield();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double dests = static_cast<double>(bed.srv->VoicePackets() - base) * 100;
  state.counters["dest_datagrams/s"] = dests / secs;
  state.counters["cpu_us/dest"] = (processCPU() - cpu0) * 1e6 / std::max(dests, 1.0);
}
BENCHMARK(BM_RouteToHundredListeners)->Iterations(20000)->UseRealTime();

void BM_SetChannels500Groups200Users(benchmark::State& state) {
  Bed bed;
  if (!bed.open(200)) {
    state.SkipWithError("the test bed did not start");
    return;
  }
  std::vector<server::voice::Channel> groups;
  for (int i = 0; i < 500; ++i) {
    server::voice::Channel c;
    c.Name = c.Group = "group" + std::to_string(i);
    c.Position = i;
    groups.push_back(c);
  }
  // The minute's refresh in the steady state: the same groups again, each
  // compared with the table under the server lock.
  bed.srv->SetChannels(groups);
  for (auto _ : state) bed.srv->SetChannels(groups);
}
BENCHMARK(BM_SetChannels500Groups200Users)->Unit(benchmark::kMillisecond);

// 200 clients signing in at once from 8 threads: the time until the last
// has its complete initial state.
void BM_SignInBurst200(benchmark::State& state) {
  Bed bed;
  if (!bed.open(0)) {
    state.SkipWithError("the test bed did not start");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Peer>> peers(200);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < 200; i += 8) {
          peers[i] = std::make_unique<Peer>();
          if (!peers[i]->signIn(bed.ctx, bed.port, bed.udpPort, fmt("burst", round, i))) ++failed;
        }
      });
    }
    for (auto& th : threads) th.join();
    if (failed) state.SkipWithError("a sign-in failed");
    state.PauseTiming();
    peers.clear();
    ++round;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignInBurst200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One UserState among 500 signed-in users: from the actor's send until the
// last of them has read the broadcast (each round another actor, so the
// message budget never drops one).
void BM_Broadcast500(benchmark::State& state) {
  Bed bed;
  if (!bed.open(500)) {
    state.SkipWithError("the test bed did not start");
    return;
  }
  // The join announcements of the later users are read first.
  for (auto& p : bed.peers) p->buf.clear();
  std::size_t actor = 0;
  bool mute = true;
  std::this_thread::sleep_for(200ms);
  for (auto& p : bed.peers) {
    timeval tv{0, 1000};
    setsockopt(p->tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[65536];
    while (SSL_read(p->ssl, b, sizeof b) > 0) {
    }
    timeval none{0, 0};
    setsockopt(p->tcp, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    p->buf.clear();
  }
  for (auto _ : state) {
    bed.peers[actor]->control(msg::UserState, mumble::pbBuf().Bool(9, mute).take());
    for (auto& p : bed.peers)
      if (!p->waitFor(msg::UserState)) state.SkipWithError("a user lost its connection");
    actor = (actor + 1) % bed.peers.size();
    if (actor == 0) mute = !mute;
  }
}
BENCHMARK(BM_Broadcast500)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
