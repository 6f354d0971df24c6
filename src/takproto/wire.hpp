// Protocol-buffers wire layer: varints, field keys, appenders that leave
// default values out, and a field walker. Every protobuf message of the
// program (TAK protocol, federation, Meshtastic ...) is written and read with
// these; there is no schema compiler and no generated code.
//
// Encoders append fields in field-number order into one caller-owned byte
// buffer (std::string); a nested message is built in a buffer of its own and
// then added with appendBytes. Decoders walk a message with eachField and a
// visitor; nested messages are walked in place from Field::payload.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace kelb::takproto {

inline constexpr ErrorId ErrTruncated{"takproto: truncated message"};
inline constexpr ErrorId ErrVarintOverflow{"takproto: varint overflow"};
inline constexpr ErrorId ErrWireType{"takproto: unsupported wire type"};
inline constexpr ErrorId ErrTooLarge{"takproto: message exceeds size limit"};
inline constexpr ErrorId ErrNoEvent{"takproto: message has no event"};

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireFixed32 = 5;

// v, or def when v is not a finite number (the wire carries no NaN or infinity).
inline double finiteOr(double v, double def) {
  return std::isfinite(v) ? v : def;
}

// ---- writing ----

namespace detail {
inline char* putVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Appends at most max bytes written by put(char* at) -> char* end, growing
// the buffer geometrically: one capacity check per field, no per-byte appends.
template <typename Put>
inline void appendRaw(std::string& b, size_t max, Put&& put) {
  const size_t old = b.size();
  if (b.capacity() - old < max) b.reserve(std::max(old + max, 2 * b.capacity()));
  b.resize_and_overwrite(old + max, [&](char* p, size_t) { return static_cast<size_t>(put(p + old) - p); });
}

inline uint64_t key(uint64_t num, int wire) {
  return (num << 3) | static_cast<uint64_t>(wire);
}
}  // namespace detail

inline std::string& AppendVarint(std::string& b, uint64_t v) {
  detail::appendRaw(b, 10, [&](char* p) { return detail::putVarint(p, v); });
  return b;
}

inline std::string& appendTag(std::string& b, uint64_t num, int wire) {
  return AppendVarint(b, detail::key(num, wire));
}

// Always written, also when empty: nested messages and repeated entries.
inline std::string& appendBytes(std::string& b, uint64_t num, std::string_view v) {
  detail::appendRaw(b, 20 + v.size(), [&](char* p) {
    p = detail::putVarint(p, detail::key(num, 2));
    p = detail::putVarint(p, v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return p + v.size();
  });
  return b;
}

inline std::string& appendString(std::string& b, uint64_t num, std::string_view v) {
  if (v.empty()) return b;
  return appendBytes(b, num, v);
}

inline std::string& appendUint(std::string& b, uint64_t num, uint64_t v) {
  if (v == 0) return b;
  detail::appendRaw(b, 20,
                    [&](char* p) { return detail::putVarint(detail::putVarint(p, detail::key(num, 0)), v); });
  return b;
}

// Two's complement, no zigzag: a negative value takes ten bytes.
inline std::string& appendInt(std::string& b, uint64_t num, int64_t v) {
  return appendUint(b, num, static_cast<uint64_t>(v));
}

// Leaves out +0.0 only; -0.0, NaN and the infinities are written.
inline std::string& appendDouble(std::string& b, uint64_t num, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (bits == 0) return b;
  detail::appendRaw(b, 18, [&](char* p) {
    p = detail::putVarint(p, detail::key(num, 1));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &bits, 8);
      return p + 8;
    } else {
      for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
      return p;
    }
  });
  return b;
}

// A fixed 32-bit field (fixed32, sfixed32 or float bits), also when 0: the
// fields a reader must always find.
inline std::string& appendFixed32Always(std::string& b, uint64_t num, uint32_t v) {
  detail::appendRaw(b, 14, [&](char* p) {
    p = detail::putVarint(p, detail::key(num, 5));
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(v >> (8 * i));
    return p;
  });
  return b;
}

// A fixed 32-bit field, left out when 0.
inline std::string& appendFixed32(std::string& b, uint64_t num, uint32_t v) {
  if (v == 0) return b;
  return appendFixed32Always(b, num, v);
}

// A nested message written in place, without a buffer of its own:
// beginNested appends the key and a one-byte length and returns where the
// body starts; endNested writes the real length, moving the body up when the
// length needs more than one byte. Same bytes as appendBytes of the body.
inline size_t beginNested(std::string& b, uint64_t num) {
  detail::appendRaw(b, 11, [&](char* p) {
    p = detail::putVarint(p, detail::key(num, 2));
    *p++ = 0;
    return p;
  });
  return b.size();
}

inline void endNested(std::string& b, size_t body) {
  const size_t len = b.size() - body;
  if (len < 0x80) {
    b[body - 1] = static_cast<char>(len);
    return;
  }
  char tmp[10];
  const size_t k = static_cast<size_t>(detail::putVarint(tmp, len) - tmp);
  b.insert(body, k - 1, '\0');
  std::memcpy(b.data() + body - 1, tmp, k);
}

// ---- reading ----

// Replaces s by v; cheaper than std::string::assign for the short texts that
// decoders store field by field.
// (GCC 12's resize_and_overwrite hands the callback the grown capacity
// rather than the size asked for, so neither caller uses that argument.)
inline void assignView(std::string& s, std::string_view v) {
  s.resize_and_overwrite(v.size(), [&](char* p, size_t) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return v.size();
  });
}

struct Varint {
  uint64_t value = 0;
  size_t len = 0;
};

namespace detail {
// Returns nullptr on success, else the fixed error. Non-minimal encodings
// are accepted; the tenth byte may only be 0x00 or 0x01.
inline const ErrorId* readVarint(const unsigned char* p, size_t n, uint64_t& v, size_t& used) {
  if (n > 0 && p[0] < 0x80) {
    v = p[0];
    used = 1;
    return nullptr;
  }
  uint64_t out = 0;
  for (size_t i = 0;; ++i) {
    if (i >= n) return &ErrTruncated;
    if (i == 10) return &ErrVarintOverflow;
    const unsigned c = p[i];
    if (i == 9 && c > 0x01) return &ErrVarintOverflow;
    out |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if (c < 0x80) {
      v = out;
      used = i + 1;
      return nullptr;
    }
  }
}

inline uint64_t loadLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace detail

Result<Varint> ReadVarint(std::string_view b);

// One decoded field as handed to a visitor. payload views the walked bytes.
struct Field {
  int64_t num = 0;
  int64_t wire = 0;
  uint64_t value = 0;
  std::string_view payload;

  // The payload as text for wire type 2, else "".
  std::string str() const { return wire == kWireBytes ? std::string(payload) : std::string(); }
  // The payload view for wire type 2, else empty (no copy).
  std::string_view bytes() const { return wire == kWireBytes ? payload : std::string_view(); }
  uint64_t uint() const { return wire == kWireBytes ? 0 : value; }
  // The double of a fixed64, or the widened float of a fixed32, else 0.
  double dbl() const {
    if (wire == kWireFixed64) return std::bit_cast<double>(value);
    if (wire == kWireFixed32) return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(value)));
    return 0;
  }
};

// Walks the fields of msg in order and calls visit(const Field&) -> Status for
// each. Returns the first error, the walker's own or the visitor's.
template <typename Visitor>
Status eachField(std::string_view msg, Visitor&& visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  size_t n = msg.size();
  while (n > 0) {
    uint64_t key;
    size_t used;
    if (const ErrorId* e = detail::readVarint(p, n, key, used)) return Fail(*e);
    p += used;
    n -= used;
    Field f;
    f.num = static_cast<int64_t>(key >> 3);
    f.wire = static_cast<int64_t>(key & 7);
    if (f.num == 0) return Fail(ErrWireType);
    switch (f.wire) {
      case kWireVarint:
        if (const ErrorId* e = detail::readVarint(p, n, f.value, used)) return Fail(*e);
        p += used;
        n -= used;
        break;
      case kWireFixed64:
        if (n < 8) return Fail(ErrTruncated);
        f.value = detail::loadLE(p, 8);
        p += 8;
        n -= 8;
        break;
      case kWireBytes: {
        uint64_t len;
        if (const ErrorId* e = detail::readVarint(p, n, len, used)) return Fail(*e);
        p += used;
        n -= used;
        if (len > n) return Fail(ErrTruncated);
        f.payload = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
        p += len;
        n -= static_cast<size_t>(len);
        break;
      }
      case kWireFixed32:
        if (n < 4) return Fail(ErrTruncated);
        f.value = detail::loadLE(p, 4);
        p += 4;
        n -= 4;
        break;
      default:
        return Fail(ErrWireType);
    }
    if (auto st = visit(static_cast<const Field&>(f)); !st) return st;
  }
  return {};
}

}  // namespace kelb::takproto
