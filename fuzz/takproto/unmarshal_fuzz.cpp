// Any bytes decode to a message or one of the codec's errors; a decoded event
// encodes to bytes that decode again, and encoding settles after one more
// round (the first may still normalise the detail, e.g. a repeated
// attribute that the XML writer writes once).
#include <cstdlib>
#include <string_view>

#include "takproto/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelb::takproto;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = Unmarshal(in);
  if (!m) {
    if (m.error().id() == nullptr) std::abort();  // every error is a fixed value
    return 0;
  }
  if (!m->Event) return 0;
  auto again = UnmarshalEvent(Marshal(*m->Event));
  if (!again) std::abort();
  const std::string twice = Marshal(*again);
  auto third = UnmarshalEvent(twice);
  if (!third) std::abort();
  if (Marshal(*third) != twice) std::abort();
  return 0;
}
