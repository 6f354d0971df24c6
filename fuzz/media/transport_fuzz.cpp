// Any Transport header gives a transport or "no supported transport".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/rtsp_message.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = parseTransport(in);
  if (!t && !t.error().Is(ErrNoTransport)) std::abort();
  (void)basicAuth(in);
  (void)splitControl(in);
  (void)hostOnly(in);
  (void)urlPath(in);
  return 0;
}
