// Any payload decodes to values or to "bad amf0 data" with the values
// before it, and what decodes encodes again without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/amf0.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [values, st] = amfDecode(in);
  if (!st && !st.error().Is(ErrBadAMF)) std::abort();
  std::string out;
  for (const auto& v : values) amfAppend(out, v);
  auto [again, st2] = amfDecode(out);
  if (!st2) std::abort();
  if (again.size() != values.size()) std::abort();
  return 0;
}
