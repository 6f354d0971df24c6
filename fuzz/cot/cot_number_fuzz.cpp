// The quick paths of the number reader and writer agree with the general
// conversions: the first eight bytes as a double are written as the general
// fixed-point conversion writes them (after the whole-number rule), and the
// input as text reads as the general reader reads it.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "cot/number.hpp"

namespace {

std::string referenceFormat(double x) {
  if (!std::isfinite(x)) return "0.0";
  if (x > -1e15 && x < 1e15 && static_cast<double>(static_cast<int64_t>(x)) == x) {
    if (x == 0 && std::signbit(x)) return "-0.0";
    return std::to_string(static_cast<int64_t>(x)) + ".0";
  }
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

double referenceParse(std::string_view text, double def) {
  std::string_view s = kelb::utf8::TrimSpace(text);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return def;
  }
  if (s.empty()) return def;
  double v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return def;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    const double x = std::bit_cast<double>(bits);
    if (kelb::cot::FormatFloat(x) != referenceFormat(x)) std::abort();
  }
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const double got = kelb::cot::parseFloat(in, 42.5);
  const double want = referenceParse(in, 42.5);
  if (std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(want)) std::abort();
  return 0;
}
