// Action Message Format 0, the value encoding of RTMP commands, in the
// subset an ingest server reads and writes. Decoding is bounded: 16 levels
// of nesting, 1024 properties per object and 1024 kept array elements.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrBadAMF{"bad amf0 data"};
inline constexpr int kMaxAMFDepth = 16;
inline constexpr std::size_t kMaxAMFEntries = 1024;

struct amfUndefined {
  bool operator==(const amfUndefined&) const = default;
};
struct amfValue;
// Keys in byte order, which is also the order they are written in.
using amfObject = std::map<std::string, amfValue, std::less<>>;
using amfArray = std::vector<amfValue>;

// std::monostate is AMF0 null ("no value").
struct amfValue {
  using Kind = std::variant<std::monostate, amfUndefined, bool, double, std::string, amfObject, amfArray>;
  Kind v;

  amfValue() = default;
  amfValue(std::monostate) {}
  amfValue(amfUndefined u) : v(u) {}
  amfValue(bool b) : v(b) {}
  amfValue(double d) : v(d) {}
  amfValue(int i) : v(static_cast<double>(i)) {}
  amfValue(std::int64_t i) : v(static_cast<double>(i)) {}
  amfValue(std::string s) : v(std::move(s)) {}
  amfValue(std::string_view s) : v(std::string(s)) {}
  amfValue(const char* s) : v(std::string(s)) {}
  amfValue(amfObject o) : v(std::move(o)) {}
  amfValue(amfArray a) : v(std::move(a)) {}

  bool operator==(const amfValue&) const = default;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
};

// The values of a payload from its first byte; at the first fault, the
// values before it and ErrBadAMF.
std::pair<std::vector<amfValue>, Status> amfDecode(std::string_view b);

// One value at a nesting depth, and the bytes it took.
Result<std::pair<amfValue, std::size_t>> amfValueAt(std::string_view b, int depth);
// A string without its marker (16-bit length, or 32-bit when long).
Result<std::pair<std::string, std::size_t>> amfString(std::string_view b, bool long_);
// Object properties up to and including the end marker.
Result<std::pair<amfObject, std::size_t>> amfProps(std::string_view b, int depth);

void amfAppend(std::string& out, const amfValue& v);

}  // namespace kelb::media
