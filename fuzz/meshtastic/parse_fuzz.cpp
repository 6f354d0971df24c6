// Any bytes given to one Meshtastic parser (chosen when the target is built)
// read as a record or as ErrMalformed, and nothing reads past the input. A
// record that reads without error writes bytes that read again without
// error, and writing settles at once: what the second reading writes is
// what the first wrote. Channel key texts give a key of 0, 16 or 32 bytes,
// or one of the key errors.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "meshtastic/codec.hpp"
#include "meshtastic/crypto.hpp"

namespace {

using namespace kelb;
using namespace kelb::meshtastic;

[[maybe_unused]] void meshCheckErr(const std::optional<Error>& err) {
  if (err && !err->Is(ErrMalformed)) std::abort();
}

// Parse, write, read that again and write it again: the two writings agree.
template <typename Parse>
[[maybe_unused]] void meshRoundTrip(std::string_view in, Parse&& parse) {
  auto first = parse(in);
  meshCheckErr(first.err);
  if (first.err) return;
  const std::string once = first.value.Marshal();
  auto second = parse(once);
  if (second.err) std::abort();
  if (second.value.Marshal() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of its own, so that a read past the input is caught.
  const std::string buf(reinterpret_cast<const char*>(data), size);
  const std::string_view in(buf);
#if defined(MESH_FUZZ_ENVELOPE)
  meshRoundTrip(in, ParseEnvelope);
#elif defined(MESH_FUZZ_PACKET)
  meshRoundTrip(in, ParsePacket);
#elif defined(MESH_FUZZ_DATA)
  meshRoundTrip(in, ParseData);
#elif defined(MESH_FUZZ_POSITION)
  meshRoundTrip(in, ParsePosition);
#elif defined(MESH_FUZZ_USER)
  meshRoundTrip(in, ParseUser);
#elif defined(MESH_FUZZ_TAK)
  meshRoundTrip(in, ParseTAK);
#elif defined(MESH_FUZZ_TELEMETRY)
  auto m = ParseDeviceMetrics(in);
  meshCheckErr(m.err);
  if (m.value && m.value->Battery != 0 && !m.value->HasBattery) std::abort();
#elif defined(MESH_FUZZ_KEY)
  auto k = ParseKey(in);
  if (k) {
    if (k->size() != 0 && k->size() != 16 && k->size() != 32) std::abort();
    // A usable key encrypts and decrypts.
    auto enc = Crypt(*k, 1, 2, in);
    if (!enc || *Crypt(*k, 1, 2, *enc) != in) std::abort();
  } else if (!k.error().Is(ErrKeyNotBase64) && !k.error().Is(ErrKeyTooLong)) {
    std::abort();
  }
#else
#error "build with one of the MESH_FUZZ_... definitions"
#endif
  return 0;
}
