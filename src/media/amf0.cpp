/*
 * Converts between AMF0 bytes and amfValue trees. For reading, amfDecode takes one value after
 * another from the payload; amfValueAt picks the form by the marker byte and recurses, through
 * amfProps for objects. Each reader returns its value with the number of bytes it used, and the
 * caller moves its own position by that number, so a wrong count would misplace everything after
 * it. For writing, amfAppend walks the tree and appends to one string.
 */
#include "media/amf0.hpp"

#include <bit>
#include <cstring>

#include "media/bytes.hpp"

namespace kelb::media {

namespace {

// Collects the bits in an integer first, so the result does not depend on the byte order of the
// host. The caller has checked that eight bytes are there.
double beDouble(std::string_view b, std::size_t i) {
  std::uint64_t u = 0;
  for (int k = 0; k < 8; ++k) u = (u << 8) | static_cast<std::uint8_t>(b[i + k]);
  return std::bit_cast<double>(u);
}

void appendString(std::string& out, std::string_view s) {
  appendBE(out, s.size() & 0xffff, 2);
  out.append(s.substr(0, 0xffff));
}

}  // namespace

Result<std::pair<std::string, std::size_t>> amfString(std::string_view b, bool long_) {
  std::size_t head = long_ ? 4 : 2;
  if (b.size() < head) return Fail(ErrBadAMF);
  std::size_t n = readBE(b, 0, static_cast<int>(head));
  // Comparing with what is left after the head avoids adding to an untrusted length. The bytes 00
  // 03 61 62 63 give "abc" and a count of 5.
  if (b.size() - head < n) return Fail(ErrBadAMF);
  return std::pair{std::string(b.substr(head, n)), head + n};
}

// depth is that of the object itself, and its values are read one level deeper. An object without
// an end marker fails, as reading the next key or value runs out of bytes.
Result<std::pair<amfObject, std::size_t>> amfProps(std::string_view b, int depth) {
  amfObject obj;
  std::size_t pos = 0;
  for (;;) {
    std::string_view rest = b.substr(pos);
    // Tested before the key, since the first two bytes would otherwise read as an empty key.
    if (rest.size() >= 3 && rest[0] == 0 && rest[1] == 0 && rest[2] == 9) {
      return std::pair{std::move(obj), pos + 3};
    }
    auto key = amfString(rest, false);
    if (!key) return std::unexpected(key.error());
    pos += key->second;
    auto val = amfValueAt(b.substr(pos), depth + 1);
    if (!val) return std::unexpected(val.error());
    pos += val->second;
    auto it = obj.find(key->first);
    // A repeated key keeps its last value, even when the object is already full.
    if (it != obj.end()) {
      it->second = std::move(val->first);
    } else if (obj.size() < kMaxAMFEntries) {
      // Once the object is full, a new key is dropped, but its value has been decoded already,
      // because that is how pos finds the next property.
      obj.emplace(std::move(key->first), std::move(val->first));
    }
  }
}

// Depths 0 to kMaxAMFDepth are accepted. The returned count includes the marker byte, hence the 1
// added to the lengths measured on rest.
Result<std::pair<amfValue, std::size_t>> amfValueAt(std::string_view b, int depth) {
  if (b.empty() || depth > kMaxAMFDepth) return Fail(ErrBadAMF);
  std::string_view rest = b.substr(1);
  switch (static_cast<std::uint8_t>(b[0])) {
    case 0x00:
      if (rest.size() < 8) return Fail(ErrBadAMF);
      return std::pair{amfValue(beDouble(rest, 0)), std::size_t(9)};
    case 0x01:
      if (rest.empty()) return Fail(ErrBadAMF);
      return std::pair{amfValue(rest[0] != 0), std::size_t(2)};
    case 0x02:
    case 0x0c: {
      auto s = amfString(rest, b[0] == 0x0c);
      if (!s) return std::unexpected(s.error());
      return std::pair{amfValue(std::move(s->first)), 1 + s->second};
    }
    case 0x03: {
      auto o = amfProps(rest, depth);
      if (!o) return std::unexpected(o.error());
      return std::pair{amfValue(std::move(o->first)), 1 + o->second};
    }
    case 0x05:
      return std::pair{amfValue(), std::size_t(1)};
    case 0x06:
      return std::pair{amfValue(amfUndefined{}), std::size_t(1)};
    // The four-byte count is passed over and the end marker decides the length. The result is an
    // ordinary amfObject, so amfAppend would write it with marker 0x03.
    case 0x08: {
      if (rest.size() < 4) return Fail(ErrBadAMF);
      auto o = amfProps(rest.substr(4), depth);
      if (!o) return std::unexpected(o.error());
      return std::pair{amfValue(std::move(o->first)), 5 + o->second};
    }
    case 0x0a: {
      if (rest.size() < 4) return Fail(ErrBadAMF);
      std::uint32_t count = readBE(rest, 0, 4);
      // Counted from the start of b: one marker byte and four of count.
      std::size_t pos = 5;
      amfArray list;
      // Every element takes at least one byte, so the count is checked
      // against what is there before anything is kept for it.
      if (count > b.size() - pos) return Fail(ErrBadAMF);
      list.reserve(std::min<std::size_t>(count, kMaxAMFEntries));
      for (std::uint32_t i = 0; i < count; ++i) {
        auto e = amfValueAt(b.substr(pos), depth + 1);
        if (!e) return std::unexpected(e.error());
        pos += e->second;
        // Elements past the limit are still decoded, since their length is needed to reach what
        // follows the array.
        if (list.size() < kMaxAMFEntries) list.push_back(std::move(e->first));
      }
      return std::pair{amfValue(std::move(list)), pos};
    }
    // The last two of the ten bytes are checked for but not kept, and the value becomes a plain
    // number.
    case 0x0b:
      if (rest.size() < 10) return Fail(ErrBadAMF);
      return std::pair{amfValue(beDouble(rest, 0)), std::size_t(11)};
    default:
      return Fail(ErrBadAMF);
  }
}

// Each decoded value uses at least its marker byte, so the loop always moves on.
std::pair<std::vector<amfValue>, Status> amfDecode(std::string_view b) {
  std::vector<amfValue> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    auto v = amfValueAt(b.substr(pos), 0);
    if (!v) return {std::move(out), Fail(ErrBadAMF)};
    out.push_back(std::move(v->first));
    pos += v->second;
  }
  return {std::move(out), Ok()};
}

void amfAppend(std::string& out, const amfValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, amfUndefined>) {
          out.push_back(0x06);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(0x02);
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, amfObject>) {
          out.push_back(0x03);
          // The map is sorted, so equal objects give equal bytes whatever order they were filled
          // in.
          for (const auto& [k, e] : x) {
            appendString(out, k);
            amfAppend(out, e);
          }
          // The explicit length is needed because the literal starts with NUL bytes, where a plain
          // C string would end.
          out.append("\x00\x00\x09", 3);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(0x01);
          out.push_back(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(0x00);
          appendBE(out, std::bit_cast<std::uint64_t>(x), 8);
        } else {
          // Null, and the arrays a reply never carries.
          out.push_back(0x05);
        }
      },
      v.v);
}

}  // namespace kelb::media
