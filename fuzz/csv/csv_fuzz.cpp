// The CSV reader on any bytes, strict and forgiving, with a field limit:
// what strict reading accepts, forgiving reading reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "csv/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto strict = kelb::csv::ReadAll(in, {.strict = true, .maxFields = 64});
  auto lax = kelb::csv::ReadAll(in, {.strict = false, .maxFields = 64});
  if (strict) {
    if (!lax || *lax != *strict) std::abort();
    for (const auto& rec : *strict) {
      if (rec.empty() || rec.size() > 64) std::abort();
    }
  }
  return 0;
}
