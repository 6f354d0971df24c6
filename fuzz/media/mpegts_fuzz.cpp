// Any byte stream, cut into writes of any size: the demuxer never reads
// outside its input, hands over only payloads within its bound, and keeps
// fewer than one packet pending.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/mpegts.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto check = [](std::int64_t pts, std::string_view b) {
    if (b.empty() || b.size() > TSDemuxer::kMaxPES || pts < -1) std::abort();
  };
  TSDemuxer d(check, check);
  // The first byte picks the write size, so packets straddle writes.
  size_t step = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) * 4;
  while (!in.empty()) {
    auto piece = in.substr(0, step);
    d.Write(piece);
    in.remove_prefix(piece.size());
    if (d.Pending() >= TSDemuxer::kPacket || d.PIDs() > TSDemuxer::kMaxPIDs) std::abort();
  }
  return 0;
}
