// Every federation message decoder (chosen by the first byte) accepts any
// bytes or fails with a wire error, and what it decodes encodes to bytes that
// decode to the same values.
#include <cstdlib>
#include <string_view>

#include "takproto/fed.hpp"

namespace {

using namespace kelb::takproto;

template <typename T, typename Dec, typename Enc>
void check(std::string_view in, Dec dec, Enc enc) {
  auto a = dec(in);
  if (!a) {
    if (a.error().id() == nullptr) std::abort();
    return;
  }
  auto b = dec(enc(*a));
  if (!b || !(*b == *a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      check<Blob>(in, UnmarshalBlob, MarshalBlob);
      break;
    case 1:
      check<Identity>(in, UnmarshalIdentity, MarshalIdentity);
      break;
    case 2:
      check<Subscription>(in, UnmarshalSubscription, [](const Subscription& s) {
        return MarshalSubscription(s.Identity, s.Text, s.Version ? &*s.Version : nullptr);
      });
      break;
    case 3:
      check<int64_t>(in, UnmarshalHealth, MarshalHealth);
      break;
    case 4:
      check<FederateGroups>(in, UnmarshalFederateGroups, [](const FederateGroups& g) {
        return MarshalFederateGroups(g.Status, g.HasStatus, g.Groups, g.Provenance, g.MaxHops, g.CurrentHops);
      });
      break;
    case 5:
      check<ROL>(in, UnmarshalROL, MarshalROL);
      break;
    case 6:
      check<std::string>(in, UnmarshalToken, [](const std::string& t) { return MarshalToken(t); });
      break;
  }
  return 0;
}
