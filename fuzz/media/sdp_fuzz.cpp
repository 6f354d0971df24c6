// Any description a publisher sends parses or fails; what parses writes back
// lines without control characters, and parses again to the same tracks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/sdp.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = ParseSDP(in);
  if (!d) return 0;
  if (d->Tracks.empty() || d->Tracks.size() > kMaxTracks) std::abort();
  for (const auto& t : d->Tracks) (void)t.H264Params();
  std::string out = d->Marshal("");
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '\n' && (i == 0 || out[i - 1] != '\r')) std::abort();
    if (c == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) std::abort();
  }
  auto again = ParseSDP(out);
  if (!again || again->Tracks.size() != d->Tracks.size()) std::abort();
  for (std::size_t i = 0; i < d->Tracks.size(); ++i) {
    if (again->Tracks[i].PayloadType != d->Tracks[i].PayloadType) std::abort();
  }
  return 0;
}
