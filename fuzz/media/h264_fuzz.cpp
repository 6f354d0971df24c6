// Any packet sequence leaves the depacketizer within its limits, and any
// SPS parses to a size inside 1..16384 or fails with one of its errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/h264.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto sps = ParseSPS(in)) {
    if (sps->Width <= 0 || sps->Width > 16384 || sps->Height <= 0 || sps->Height > 16384) std::abort();
  } else if (!sps.error().Is(ErrSPSShort) && !sps.error().Is(ErrExpGolomb) && !sps.error().Is(ErrBadSPS) &&
             !sps.error().Is(ErrPictureSize)) {
    std::abort();
  }
  for (auto u : SplitAnnexB(in)) {
    if (u.empty() || u.data() < in.data() || u.data() + u.size() > in.data() + in.size()) std::abort();
  }
  // Packets: a 4-byte header of sequence step, timestamp step and flags,
  // then a 2-byte length and the payload.
  H264Depacketizer d;
  d.OnAU = [](AccessUnit au) {
    std::size_t n = 0;
    for (auto& u : au.NALUs) {
      if (u.empty()) std::abort();
      n += u.size();
    }
    if (au.NALUs.empty() || n > kMaxAccessUnit) std::abort();
  };
  RTPHeader h;
  while (in.size() >= 6) {
    h.Seq = static_cast<std::uint16_t>(h.Seq + static_cast<std::uint8_t>(in[0]) % 3);
    h.Timestamp += static_cast<std::uint8_t>(in[1]) % 2;
    h.Marker = in[2] & 1;
    std::size_t n = (std::size_t(static_cast<std::uint8_t>(in[4])) << 8) | static_cast<std::uint8_t>(in[5]);
    in.remove_prefix(6);
    n = std::min(n, in.size());
    d.Push(h, in.substr(0, n));
    in.remove_prefix(n);
  }
  return 0;
}
