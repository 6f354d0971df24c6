// The media server's hot paths: Stream.Write into 0 to 100 subscribers,
// ParseRTP, ReadRequest of a typical SETUP, the per-datagram route lookup of
// the UDP readers with 50 publishers, and fan-out through the RTSP server
// from one interleaved publisher to 100 TCP readers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "media/registry.hpp"
#include "media/rtp.hpp"
#include "media/rtsp_message.hpp"
#include "media/rtsp_server.hpp"
#include "media/udp_routes.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {
namespace {

// Builds the fixed 12-byte RTP header followed by the payload: version 2, payload type 96, a
// big-endian sequence number, timestamp 0 and SSRC 1. A seq of 258 gives the bytes 1 and 2.
std::string rtpPacket(std::uint16_t seq, std::size_t payload) {
  std::string p = {char(0x80), char(96), char(seq >> 8), char(seq & 0xff), 0, 0, 0, 0, 0, 0, 0, 1};
  return p + std::string(payload, 'x');
}

// Readers that keep up: each drains its queue after every write, so the
// figure is the cost of Write alone with queues that never fill.
void BM_StreamWrite(benchmark::State& state) {
  Registry reg;
  auto s = *reg.Publish("bench", nullptr, "", "");
  std::vector<SubscriberPtr> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(*s->Subscribe(1 << 20));
  // The packet is made once and shared by all writes, so building it is not part of the figure.
  auto p = MakePacket(0, false, rtpPacket(1, 1200));
  std::vector<PacketRef> sink;
  // Room is reserved up front so that draining does not have to grow the vector.
  sink.reserve(1 << 20);
  std::size_t n = 0;
  for (auto _ : state) {
    s->Write(p);
    // The queues are emptied once per 4096 writes, with the clock stopped. That keeps them far
    // below the 1 << 20 given to Subscribe, while the cost of pausing is spread over many writes.
    if (++n % 4096 == 0) {
      state.PauseTiming();
      for (auto& sub : subs) {
        sink.clear();
        sub->C.Drain(sink, 1 << 20);
      }
      // Drops the last drained references before the clock starts again.
      sink.clear();
      state.ResumeTiming();
    }
  }
  state.counters["subscribers"] = static_cast<double>(state.range(0));
}
// The run with no subscribers gives the base cost of a write, to subtract from the others.
BENCHMARK(BM_StreamWrite)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

void BM_ParseRTP(benchmark::State& state) {
  std::string p = rtpPacket(7, 1200);
  for (auto _ : state) {
    auto r = ParseRTP(p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseRTP);

void BM_ReadRequestSetup(benchmark::State& state) {
  const std::string msg =
      "SETUP rtsp://127.0.0.1:8554/live/cam1/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nUser-Agent: Lavf59.27.100\r\n\r\n";
  for (auto _ : state) {
    // A fresh view in each pass, so the request is read from its start even if the call advances
    // the view.
    std::string_view in = msg;
    auto r = ReadRequest(in);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadRequestSetup);

// Both UDP readers look up every datagram at once.
void BM_UdpRouteLookup(benchmark::State& state) {
  // Static because every benchmark thread runs this function and they must share one table.
  static UdpRoutes routes;
  static Registry reg;
  static std::vector<std::string> senders;
  // The function is entered again for each trial run and thread count, so the table is filled only
  // while it is empty. Only thread 0 fills it. The others touch senders first inside the loop,
  // whose start waits for all threads.
  if (state.thread_index() == 0 && senders.empty()) {
    for (int i = 0; i < 50; ++i) {
      auto s = *reg.Publish("cam" + std::to_string(i), nullptr, "", "");
      for (int port : {40000 + 2 * i, 40001 + 2 * i}) {
        std::string key = "127.0.0." + std::to_string(1 + i % 5) + ":" + std::to_string(port);
        routes.Add(key, Route{s, 0, port % 2 == 1, "s" + std::to_string(i),
                              std::make_shared<std::atomic<std::int64_t>>(0)});
        senders.push_back(key);
      }
    }
  }
  Route r;
  // Threads start at different senders and wrap around the list.
  std::size_t i = state.thread_index();
  for (auto _ : state) {
    bool ok = routes.Find(senders[i++ % senders.size()], r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_UdpRouteLookup)->Threads(1)->Threads(2);

// Returns a connected loopback socket that the caller must close, or -1 when connecting fails.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Turns off Nagle's algorithm, so small requests and paced packets leave without waiting for
  // earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends a request and reads until its answer has ended (the head only).
std::string ask(int fd, const std::string& msg) {
  ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  std::string got;
  char b[4096];
  // Stops at the blank line that ends the head. If the peer closes or recv fails first, the caller
  // gets what has arrived so far, possibly nothing.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  return got;
}

// Takes the 16 characters after the 9-character header name and separator, so it relies on session
// ids of that length. Without the header the result is empty.
std::string sessionOf(const std::string& resp) {
  auto p = resp.find("Session: ");
  if (p == std::string::npos) return {};
  return resp.substr(p + 9, 16);
}

// One publisher at 5,000 packets per second (1,200-byte payloads) for two
// seconds to 100 interleaved readers, served by one network thread; reports
// delivered packets per second per network thread, the packets the readers
// missed, and the process CPU time per delivered packet.
void BM_RtspFanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  constexpr int kRate = 5000;
  constexpr auto kRun = std::chrono::seconds(2);
  constexpr std::size_t kPayload = 1200;
  // One network thread carries the whole fan-out.
  server::Runtime rt(1, 2);
  Registry reg;
  Server srv(rt);
  // The server gets the address of reg, which is declared before srv and therefore outlives it.
  srv.Registry = &reg;
  rt.Run();
  boost::asio::ip::tcp::acceptor a(rt.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 let the system choose, so the real port has to be read before the acceptor is moved
  // away.
  int port = a.local_endpoint().port();
  (void)srv.Serve(std::move(a));
  std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/bench";
  const std::string sdp =
      "v=0\r\ns=b\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";

  for (auto _ : state) {
    int pub = connectTo(port);
    // Each ask() waits for the answer, so the stream is announced, set up and recording before the
    // first reader asks for it.
    ask(pub, "ANNOUNCE " + base + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) +
                 "\r\n\r\n" + sdp);
    auto setup =
        ask(pub, "SETUP " + base +
                     "/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
    ask(pub, "RECORD " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(setup) + "\r\n\r\n");

    std::vector<int> fds;
    // All readers are playing before the clock starts, so connecting them does not lower the
    // delivery rate.
    for (int i = 0; i < readers; ++i) {
      int fd = connectTo(port);
      auto s = ask(fd, "SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n");
      ask(fd, "PLAY " + base + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + sessionOf(s) + "\r\n\r\n");
      fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};
    // One thread empties all reader sockets and only adds up bytes, which keeps its own CPU share
    // small.
    std::thread reader([&] {
      std::vector<pollfd> pf;
      for (int fd : fds) pf.push_back({fd, POLLIN, 0});
      char b[65536];
      while (!stop.load()) {
        // The timeout lets the thread notice stop within 100 ms even when no data comes.
        if (::poll(pf.data(), pf.size(), 100) <= 0) continue;
        for (auto& p : pf) {
          if (!(p.revents & POLLIN)) continue;
          ssize_t n = ::recv(p.fd, b, sizeof b, MSG_DONTWAIT);
          if (n > 0) bytes.fetch_add(static_cast<std::uint64_t>(n));
        }
      }
    });
    // RTSP interleaved framing: a dollar sign, channel 0 and a 16-bit big-endian length. The
    // length is 12 + 1200 = 1212, sent as the bytes 4 and 188, and the whole frame is 1216 bytes.
    std::string frame = std::string{'$', 0, char((12 + kPayload) >> 8), char((12 + kPayload) & 0xff)} +
                        rtpPacket(0, kPayload);
    // This clock covers the entire process, so the sending and reading threads are included in the
    // CPU time per delivery.
    timespec cpu0{}, cpu1{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (std::chrono::steady_clock::now() - start < kRun) {
      // Due times are counted from the start, 200 microseconds apart, so packet 50 is due at 10
      // ms. After a delay the loop sends without sleeping until it has caught up, which holds the
      // average rate.
      auto due = start + std::chrono::microseconds(1000000 / kRate) * sent;
      if (std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_until(due);
      }
      ::send(pub, frame.data(), frame.size(), MSG_NOSIGNAL);
      ++sent;
    }
    // Gives frames still queued in the server and the sockets time to reach the readers before
    // counting stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    reader.join();
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    double secs = std::chrono::duration<double>(kRun).count();
    // Whole frames are derived from the byte total. With 10,000 sent to 100 readers, 1,216,000,000
    // bytes make 1,000,000 deliveries, or 500,000 per second over the two seconds. The 300 ms of
    // waiting are not in that divisor.
    std::uint64_t delivered = bytes.load() / frame.size();
    std::uint64_t expected = sent * static_cast<std::uint64_t>(readers);
    state.counters["delivered_per_s_per_thread"] = delivered / secs / rt.Threads();
    // The values are unsigned, so the comparison keeps the subtraction from wrapping around.
    state.counters["missed"] = static_cast<double>(expected > delivered ? expected - delivered : 0);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["cpu_ns_per_delivery"] = delivered ? cpu * 1e9 / delivered : 0;
    // Closed only after the reader thread has been joined, since it polls these descriptors.
    for (int fd : fds) ::close(fd);
    ::close(pub);
  }
  srv.Close();
  rt.Join();
}
// One iteration is a complete session, including setup and the final wait, so the result lies in
// the counters and not in the reported time.
BENCHMARK(BM_RtspFanOut)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelb::media
