// Framing and reading of gRPC messages of 1 KiB and 1 MiB, and the
// percent-encoding of status texts.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "grpcx/grpc.hpp"

namespace {

namespace net = boost::asio;
using namespace kelb::grpcx;

// Each pass builds a new string, so the time includes its allocation and the copy of the message.
// The byte rate counts the message alone, without the gRPC prefix.
void BM_Frame(benchmark::State& st) {
  const std::string msg(static_cast<std::size_t>(st.range(0)), 'm');
  for (auto _ : st) {
    std::string f = Frame(msg);
    benchmark::DoNotOptimize(f.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Frame)->Arg(1024)->Arg(1 << 20);

void BM_ReadMessage(benchmark::State& st) {
  const std::string frame = Frame(std::string(static_cast<std::size_t>(st.range(0)), 'm'));
  net::io_context io;
  std::size_t at = 0;
  // Returns 0 once the frame is used up. With gRPC's five-byte prefix the 1 MiB message makes
  // 1,048,581 bytes, which takes at least 65 pieces.
  Source src = [&](std::span<char> b) -> net::awaitable<kelb::Result<std::size_t>> {
    // Bytes come in HTTP/2 DATA-sized pieces, as from the connection.
    const std::size_t n = std::min({b.size(), frame.size() - at, std::size_t{16384}});
    std::memcpy(b.data(), frame.data() + at, n);
    at += n;
    co_return n;
  };
  for (auto _ : st) {
    // Rewinds the source, which shares this variable by reference.
    at = 0;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          auto m = co_await ReadMessage(src, 8 << 20, "");
          benchmark::DoNotOptimize(m);
        },
        net::detached);
    // run() returns when the coroutine has finished and leaves the context stopped. Without
    // restart() the next pass would run nothing.
    io.run();
    io.restart();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_ReadMessage)->Arg(1024)->Arg(1 << 20);

void BM_PercentEncode(benchmark::State& st) {
  // The percent sign and the newline are the characters that gRPC requires to be escaped, as %25
  // and %0A.
  const std::string text = "federate refused: 100% of the groups\nwere removed by the administrator";
  for (auto _ : st) {
    std::string e = PercentEncode(text);
    benchmark::DoNotOptimize(e.data());
  }
}
BENCHMARK(BM_PercentEncode);

}  // namespace
