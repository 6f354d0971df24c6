// The H.264 and RTMP ingest paths: depacketizing a 1080p-sized stream of
// RTP packets, packetizing access units, and RTMP intake (chunk reading
// and forwarding into a Stream) of a 20 Mbit/s FLV session from memory.
// Allocations are counted through the global operator new of this program.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/h264.hpp"
#include "media/registry.hpp"
#include "media/rtmp_chunk.hpp"
#include "media/rtp.hpp"

#include "../count_allocs.hpp"

namespace kelb::media {
namespace {

std::string noise(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() | 1);  // no start codes
  return s;
}

// Two seconds of 1080p at 30 frames and about 20 Mbit/s: a key frame of
// 250 kB with its parameter sets every 30 frames, P frames of 80 kB.
std::vector<AccessUnit> stream1080p() {
  std::mt19937 rng(7);
  std::vector<AccessUnit> aus;
  for (int i = 0; i < 60; ++i) {
    AccessUnit au;
    au.Timestamp = static_cast<std::uint32_t>(i * 3000);
    if (i % 30 == 0) {
      au.NALUs = {"\x67\x64\x00\x28" + noise(rng, 20), "\x68" + noise(rng, 4), "\x65" + noise(rng, 250000)};
      au.Key = true;
    } else {
      au.NALUs = {"\x41" + noise(rng, 80000)};
    }
    aus.push_back(std::move(au));
  }
  return aus;
}

void BM_Depacketize1080p(benchmark::State& state) {
  std::vector<std::string> pkts;
  std::uint16_t seq = 0;
  std::size_t payload = 0;
  for (const auto& au : stream1080p()) {
    for (auto& p : PacketizeH264(au, 96, 1, seq, kMaxRTPPayload)) {
      payload += p.size() - 12;
      pkts.push_back(std::move(p));
    }
  }
  std::vector<RTPPacket> parsed;
  for (const auto& p : pkts) parsed.push_back(*ParseRTP(p));
  H264Depacketizer d;
  std::size_t units = 0;
  d.OnAU = [&](AccessUnit au) { units += au.NALUs.size(); };
  for (auto _ : state) {
    for (const auto& p : parsed) d.Push(p.Header, p.Payload);
  }
  benchmark::DoNotOptimize(units);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_Depacketize1080p);

void BM_PacketizeH264(benchmark::State& state) {
  auto aus = stream1080p();
  std::size_t bytes = 0;
  for (const auto& au : aus)
    for (const auto& n : au.NALUs) bytes += n.size();
  std::uint16_t seq = 0;
  for (auto _ : state) {
    for (const auto& au : aus) benchmark::DoNotOptimize(PacketizeH264(au, 96, 1, seq, kMaxRTPPayload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PacketizeH264);

void putBE(std::string& out, std::uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k)));
}

// The FLV tag bodies of the stream in chunks of 4096 bytes, as an encoder
// sends them after raising its chunk size, with AAC frames between.
std::string rtmpSession(std::size_t& messages) {
  std::string out;
  auto message = [&](int csid, std::uint8_t typ, std::uint32_t ts, const std::string& body) {
    out.push_back(static_cast<char>(csid));
    putBE(out, ts, 3);
    putBE(out, body.size(), 3);
    out.push_back(static_cast<char>(typ));
    out.append("\x01\x00\x00\x00", 4);
    for (std::size_t i = 0; i < body.size(); i += 4096) {
      if (i) out.push_back(static_cast<char>(0xc0 | csid));
      out.append(body, i, 4096);
    }
    ++messages;
  };
  std::mt19937 rng(9);
  std::string aac = "\xaf\x01" + noise(rng, 370);
  for (const auto& au : stream1080p()) {
    std::string tag = {static_cast<char>(au.Key ? 0x17 : 0x27), 0x01, 0, 0, 0};
    for (const auto& n : au.NALUs) {
      putBE(tag, n.size(), 4);
      tag += n;
    }
    std::uint32_t ms = au.Timestamp / 90;
    message(6, 9, ms, tag);
    message(4, 8, ms, aac);
    message(4, 8, ms + 21, aac);
  }
  return out;
}

void BM_RTMPIntake(benchmark::State& state) {
  std::size_t messages = 0;
  const std::string session = rtmpSession(messages);
  Registry reg;
  auto s = *reg.Publish("bench", nullptr, "", "");
  flvVideo v;
  v.sps = "\x67\x64\x00\x28" + std::string(20, 'x');
  v.pps = "\x68\xee\x3c\x80";
  flvAudio a;
  a.rate = 44100;
  a.channels = 2;
  std::vector<std::string_view> nalus;
  RTPSink sink = [&s](int track, std::string pkt) { s->Write(track, false, std::move(pkt)); };
  std::uint64_t allocs = 0, packets = 0;
  for (auto _ : state) {
    rtmpChunkReader rd;
    rd.ChunkSize = 4096;
    std::string_view in = session;
    std::uint64_t before = s->PacketsIn.load();
    std::uint64_t a0 = gAllocs.load(std::memory_order_relaxed);
    while (!in.empty()) {
      std::optional<rtmpMessage> m;
      bool chunk = false;
      auto used = rd.Feed(in, m, chunk);
      if (!used || *used == 0) break;
      in.remove_prefix(*used);
      if (m) rtmpForward(sink, &v, &a, m->Type, m->Timestamp, m->Payload, nalus);
    }
    allocs += gAllocs.load(std::memory_order_relaxed) - a0;
    packets += s->PacketsIn.load() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session.size()));
  state.counters["allocs_per_packet"] = packets ? double(allocs) / double(packets) : 0;
  state.counters["packets"] = double(packets) / double(state.iterations());
}
BENCHMARK(BM_RTMPIntake);

}  // namespace
}  // namespace kelb::media
