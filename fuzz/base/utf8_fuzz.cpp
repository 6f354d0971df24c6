// The two repair rules always give valid UTF-8 and leave valid text alone.
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto runs = kelb::utf8::RepairRuns(in);
  const auto bytes = kelb::utf8::RepairBytes(in);
  if (!kelb::utf8::Valid(runs) || !kelb::utf8::Valid(bytes)) std::abort();
  if (kelb::utf8::Valid(in) && (runs != in || bytes != in)) std::abort();
  if (runs.size() > bytes.size()) std::abort();
  auto t = kelb::utf8::TrimSpace(in);
  if (t.size() > in.size()) std::abort();
  return 0;
}
