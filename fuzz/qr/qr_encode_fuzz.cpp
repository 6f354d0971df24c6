// Any bytes at any level either encode to a well-shaped symbol or are too
// long; the text renderers stay in bounds.
#include <cstdlib>
#include <span>

#include "qr/qr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int level = data[0] % 5 == 4 ? -1 : data[0] % 5;
  auto code = kelb::qr::EncodeBytes(std::span(data + 1, size - 1), level);
  if (!code) {
    if (level >= 0 && !code.error().Is(kelb::qr::ErrDataTooLong)) std::abort();
    return 0;
  }
  if (level < 0 || code->Level() < level || code->Size() != 4 * code->Version() + 17) std::abort();
  if (code->Mask() < 0 || code->Mask() > 7) std::abort();
  const int quiet = data[0] >> 5;
  if (code->Terminal(quiet, "  ").empty() || code->SVG(1, quiet).empty()) std::abort();
  return 0;
}
