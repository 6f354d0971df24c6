// Datagrams per second into the hub through the UDP CoT input: the cost of
// one datagram once read (decode, relay ingest, publish), as XML and as a
// TAK protocol mesh frame; and from a socket on 127.0.0.1, a sender blasting
// datagrams while the reader takes them one per system call or in batches
// (recvmmsg). The socket figures report what reached the hub per second and
// the share the kernel dropped because the reader fell behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/udp.hpp"
#include "takproto/codec.hpp"
#include "takproto/frame.hpp"

namespace kelb::server {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// The number goes into both uid and callsign, so different values look like different devices. The
// stale time in 2099 keeps the events current however long the run takes.
std::string report(int i) {
  return fmt::format(
      R"(<event version="2.0" uid="ANDROID-{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="UNIT-{}" endpoint="*:-1:stcp"/><__group name="Cyan" role="Team Member"/>)"
      R"(<takv device="Pixel" platform="ATAK-CIV" os="34" version="5.1"/><track speed="1.5" course="90"/>)"
      R"(</detail></event>)",
      i, i);
}

// A UDP input on 127.0.0.1 with the hub, directory and runtime it needs.
struct World {
  // The order matters: the stream service gets raw pointers to runtime, hub and directory, so
  // these exist first, and the input is opened on the finished service. A failed open aborts,
  // since no benchmark can run without it.
  World() {
    dir = (std::filesystem::temp_directory_path() / fmt::format("kelb-udp-bench-{}", ::getpid())).string();
    std::filesystem::create_directories(dir);
    auto d = Directory::OpenDirectory(dir + "/db");
    if (!d) std::abort();
    directory = std::move(*d);
    rt = std::make_unique<Runtime>(2, 1);
    Config c;
    c.allowAnonymous = true;
    c.bind = "127.0.0.1";
    c.ports.udp = 0;
    cfg = std::make_shared<const Config>(std::move(c));
    StreamDeps sd;
    sd.rt = rt.get();
    sd.hub = &hub;
    sd.dir = directory.get();
    sd.config = [this] { return cfg; };
    sd.serverUID = [] { return std::string("kelb-tak-bench"); };
    streams = std::make_unique<StreamService>(std::move(sd));
    auto u = UDPInput::Open(*streams, *cfg);
    if (!u) std::abort();
    udp = *u;
    rt->Run();
    udp->Start();
  }
  // Input first, then the runtime: once Join returns, its threads no longer run handlers that
  // could use the directory, which can then be closed and its files removed.
  ~World() {
    udp->Close();
    rt->stop().Fire();
    rt->Join();
    directory->Close();
    std::filesystem::remove_all(dir);
  }
  // Members are destroyed in reverse order, so the input and the stream service go before the
  // runtime, hub and directory they refer to. Keep that order when adding fields.
  std::string dir;
  std::unique_ptr<Directory> directory;
  Hub hub;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<const Config> cfg;
  std::unique_ptr<StreamService> streams;
  std::shared_ptr<UDPInput> udp;
};

// Built on first use and shared by both benchmarks, so the hub and directory carry over from one
// to the next.
World& world() {
  static World w;
  return w;
}

void BM_HandleDatagram(benchmark::State& state) {
  World& w = world();
  const bool proto = state.range(0) == 1;
  std::vector<std::string> data;
  // All 64 datagrams are encoded before the timed loop, so the figures hold only the cost of
  // handle().
  for (int i = 0; i < 64; ++i) {
    std::string xml = report(i);
    data.push_back(proto ? takproto::MeshFrame(takproto::Marshal(*cot::Parse(xml))) : xml);
  }
  net::ip::udp::endpoint from(net::ip::make_address("127.0.0.1"), 4242);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because 64 is a power of two: call 64 takes datagram 0 again. A
    // different number of datagrams needs a different mask.
    w.udp->handle(data[i++ & 63], from);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(proto ? "mesh frame" : "XML");
}
BENCHMARK(BM_HandleDatagram)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Sends count datagrams to port as fast as sendmmsg goes.
void blast(int port, const std::vector<std::string>& data, int count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  constexpr int kBurst = 64;
  mmsghdr msgs[kBurst];
  iovec iov[kBurst];
  int sent = 0;
  while (sent < count) {
    // The last burst may be short: 20000 datagrams are 312 bursts of 64 and one of 32.
    int n = std::min(kBurst, count - sent);
    for (int i = 0; i < n; ++i) {
      const std::string& d = data[static_cast<std::size_t>(sent + i) % data.size()];
      iov[i] = {const_cast<char*>(d.data()), d.size()};
      // The cleared header names no destination; the connected socket supplies it.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // May accept fewer than n messages. Only r are counted, so the next pass rebuilds its burst
    // from the first one not sent.
    int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (r <= 0) break;
    sent += r;
  }
  ::close(fd);
}

// Datagrams from a socket into the hub, read batch at a time per call.
void BM_SocketToHub(benchmark::State& state) {
  World& w = world();
  const int batch = static_cast<int>(state.range(0));
  // The strand keeps the reader and the later close from running at the same time on the runtime's
  // threads.
  auto sock = OpenUDP(net::make_strand(w.rt->io()), "127.0.0.1", 0);
  if (!sock) {
    state.SkipWithError("cannot open a UDP socket");
    return;
  }
  auto s = std::make_shared<net::ip::udp::socket>(std::move(*sock));
  const int port = s->local_endpoint().port();
  std::atomic<uint64_t> got{0};
  UDPInput* u = w.udp.get();
  // Socket, input and counter are passed as parameters because a coroutine copies those into its
  // frame. Captures would live in the temporary lambda, which is gone before the coroutine ends.
  net::co_spawn(
      s->get_executor(),
      [](std::shared_ptr<net::ip::udp::socket> s, UDPInput* u, std::atomic<uint64_t>* got,
         int batch) -> net::awaitable<void> {
        co_await ReadDatagrams(
            *s,
            [u, got](std::string_view d, const net::ip::udp::endpoint& from) {
              // Counted only after handle() returns, so the total stands for datagrams processed,
              // not merely read.
              u->handle(d, from);
              got->fetch_add(1, std::memory_order_relaxed);
            },
            batch);
      }(s, u, &got, batch),
      net::detached);
  std::vector<std::string> data;
  for (int i = 0; i < 64; ++i) data.push_back(report(i));
  constexpr int kRound = 20000;
  uint64_t sentTotal = 0, gotTotal = 0;
  double seconds = 0;
  for (auto _ : state) {
    // The counter runs on across rounds, so each round measures against its own starting value.
    uint64_t before = got.load();
    auto start = Clock::now();
    // Sends from its own thread so that this one can watch the counter meanwhile.
    std::thread sender([&] { blast(port, data, kRound); });
    // Done when everything arrived or nothing more came for 100 ms.
    uint64_t last = before;
    // Time of the last progress seen; it moves forward whenever the counter has changed.
    auto quiet = Clock::now();
    while (got.load() - before < kRound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uint64_t now = got.load();
      if (now != last) {
        last = now;
        quiet = Clock::now();
      } else if (Clock::now() - quiet > std::chrono::milliseconds(100)) {
        break;
      }
    }
    sender.join();
    // A round that lost datagrams ends at its last seen arrival, so the 100 ms of waiting is not
    // charged. If 15000 arrive within 40 ms, the loop stops at about 140 ms but 40 ms count:
    // 375000 datagrams a second.
    auto end = got.load() - before == kRound ? Clock::now() : quiet;
    seconds += std::chrono::duration<double>(end - start).count();
    sentTotal += kRound;
    gotTotal += got.load() - before;
  }
  // Closing on the socket's strand avoids touching it while the reader runs there. The captured
  // pointer keeps the socket alive until then.
  net::post(s->get_executor(), [s] {
    boost::system::error_code ec;
    s->close(ec);
  });
  state.counters["datagrams/s"] = benchmark::Counter(seconds > 0 ? gotTotal / seconds : 0);
  // Share over all rounds: 15000 received of 20000 sent gives 25.
  state.counters["lost%"] = benchmark::Counter(sentTotal ? 100.0 * (sentTotal - gotTotal) / sentTotal : 0);
  state.SetLabel(batch == 1 ? "one per call" : fmt::format("{} per call", batch));
}
BENCHMARK(BM_SocketToHub)
    ->Arg(1)
    ->Arg(kDatagramBatch)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelb::server
