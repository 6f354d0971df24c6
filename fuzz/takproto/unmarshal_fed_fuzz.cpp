// Any bytes decode to a federated event or one of the codec's errors; what
// decodes encodes again to bytes that decode, with the same groups,
// provenance, contact, hop limits and event identity.
#include <cstdlib>
#include <string_view>

#include "takproto/fed_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelb::takproto;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = UnmarshalFed(in);
  if (!a) {
    if (a.error().id() == nullptr) std::abort();
    return 0;
  }
  const std::string before = a->Event ? a->Event->XML() : "";
  auto b = UnmarshalFed(MarshalFed(*a));
  if (!b) std::abort();
  if (a->Event && a->Event->XML() != before) std::abort();  // the encoder changed its input
  if (b->Groups != a->Groups || b->Provenance != a->Provenance || b->Contact != a->Contact ||
      b->HopLimits != a->HopLimits || b->FeedUID != (a->Event ? a->FeedUID : "") ||
      static_cast<bool>(b->Event) != static_cast<bool>(a->Event))
    std::abort();
  if (a->Event && (b->Event->UID != a->Event->UID || b->Event->Type != a->Event->Type)) std::abort();
  return 0;
}
