// Any packet parses or fails as too short; a payload stays inside the packet.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/rtp.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = ParseRTP(in);
  if (!p) {
    if (!p.error().Is(ErrRTPShort)) std::abort();
    return 0;
  }
  if (p->Payload.data() < in.data() || p->Payload.data() + p->Payload.size() > in.data() + in.size())
    std::abort();
  if (p->Header.PayloadType > 127) std::abort();
  return 0;
}
