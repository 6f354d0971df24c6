// The RTMP chunk reader over memory, fed in pieces whose sizes the input
// chooses: it fails with one of its errors or gives messages within the
// limits, and never holds more than it may.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/rtmp_chunk.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t piece = 1 + static_cast<std::uint8_t>(in[0]) % 64;
  rtmpChunkReader rd;
  rd.ChunkSize = 1 + static_cast<std::uint8_t>(in[1]);
  in.remove_prefix(2);
  std::string buf;
  std::uint64_t fed = 0;
  while (!in.empty()) {
    std::size_t n = std::min(piece, in.size());
    buf.append(in.substr(0, n));
    in.remove_prefix(n);
    for (;;) {
      std::optional<rtmpMessage> m;
      bool chunk = false;
      auto used = rd.Feed(buf, m, chunk);
      if (!used) {
        const auto& e = used.error();
        if (!e.Is(ErrChunkNoHeader) && !e.Is(ErrChunkStreams) && !e.Is(ErrRTMPTooLarge)) std::abort();
        return 0;
      }
      if (*used > buf.size()) std::abort();
      fed += *used;
      buf.erase(0, *used);
      if (m && m->Payload.size() > ((m->Type == 8 || m->Type == 9) ? kMaxRTMPMedia : kMaxRTMPOther))
        std::abort();
      if (*used == 0) break;
    }
  }
  if (rd.Received != fed) std::abort();
  return 0;
}
