/*
 * Encodes and decodes the control and voice formats: a six-byte header before each control
 * message, protobuf fields inside it, and a separate variable-length integer. pbParse cuts a
 * payload into a flat list of fields, which the pbMsg lookups then search by number; pbBuf appends
 * fields to a string that frame can wrap. The parsed fields are views, so the payload must outlive
 * the message made from it.
 */
#include "mumble/proto.hpp"

#include <cstring>

#include "takproto/wire.hpp"

namespace kelb::mumble {

namespace tp = takproto::detail;

// Reads six bytes without a length, so the caller must have them all. Both numbers are big-endian:
// 00 01 00 00 00 05 is type 1 with length 5.
Header parseHeader(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  Header h;
  h.type = static_cast<uint16_t>((b[0] << 8) | b[1]);
  // Widened before shifting, since a top byte of 0x80 or more would not fit a signed int after a
  // shift by 24.
  h.length = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | uint32_t(b[5]);
  return h;
}

void putHeader(void* p, uint16_t type, uint32_t length) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(type >> 8);
  b[1] = static_cast<unsigned char>(type);
  b[2] = static_cast<unsigned char>(length >> 24);
  b[3] = static_cast<unsigned char>(length >> 16);
  b[4] = static_cast<unsigned char>(length >> 8);
  b[5] = static_cast<unsigned char>(length);
}

std::string frame(uint16_t type, std::string_view payload) {
  std::string out;
  // Writes straight into the new storage, so the string is not zero-filled first.
  out.resize_and_overwrite(kHeaderSize + payload.size(), [&](char* p, std::size_t) {
    putHeader(p, type, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(p + kHeaderSize, payload.data(), payload.size());
    return kHeaderSize + payload.size();
  });
  return out;
}

namespace detail {
bool readVarint(const unsigned char* p, std::size_t n, uint64_t& v, std::size_t& used) {
  // The wrapped reader returns a null pointer on success, hence the comparison; pbParse below
  // tests the same result directly for failure.
  return tp::readVarint(p, n, v, used) == nullptr;
}
}  // namespace detail

Status pbParse(std::string_view payload, pbMsg& out) {
  // Clearing keeps the vector's capacity, so a caller that reuses one message avoids a new
  // allocation. The bad path clears again, so a failed parse leaves no partial fields.
  out.fields.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t n = payload.size();
  auto bad = [&]() -> Status {
    out.fields.clear();
    return Fail(ErrBadMessage);
  };
  while (n > 0) {
    uint64_t key;
    std::size_t used;
    if (tp::readVarint(p, n, key, used)) return bad();
    p += used;
    n -= used;
    pbField f;
    // The key packs the field number above three bits of wire type: 0x12 is field 2 with wire type
    // 2.
    f.num = key >> 3;
    f.wire = static_cast<int>(key & 7);
    switch (f.wire) {
      case kWireVarint:
        if (tp::readVarint(p, n, f.v, used)) return bad();
        p += used;
        n -= used;
        break;
      case kWireFixed64:
        if (n < 8) return bad();
        f.v = tp::loadLE(p, 8);
        p += 8;
        n -= 8;
        break;
      case kWireFixed32:
        if (n < 4) return bad();
        f.v = tp::loadLE(p, 4);
        p += 4;
        n -= 4;
        break;
      case kWireBytes: {
        uint64_t len;
        if (tp::readVarint(p, n, len, used)) return bad();
        p += used;
        n -= used;
        // Compared in 64 bits before the narrowing cast, so a huge length is refused instead of
        // being cut down to one that fits.
        if (len > n) return bad();
        f.b = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
        p += len;
        n -= static_cast<std::size_t>(len);
        break;
      }
      default:
        return bad();
    }
    // Fields past the cap are dropped without an error but still parsed, so damage behind them
    // fails the message. The lookups see only the fields that were kept.
    if (out.fields.size() < kMaxFields) out.fields.push_back(f);
  }
  return Ok();
}

Result<pbMsg> pbParse(std::string_view payload) {
  pbMsg m;
  if (auto st = pbParse(payload, m); !st) return std::unexpected(st.error());
  return m;
}

bool pbMsg::has(uint64_t n) const {
  for (const pbField& f : fields)
    if (f.num == n) return true;
  return false;
}

uint64_t pbMsg::uint(uint64_t n) const {
  // Searches from the back because the last occurrence of a single protobuf field wins. An absent
  // field and one holding 0 both give 0; has tells them apart, though it ignores the wire type.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->num == n && it->wire != kWireBytes) return it->v;
  return 0;
}

std::string_view pbMsg::bytes(uint64_t n) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->num == n && it->wire == kWireBytes) return it->b;
  return {};
}

std::vector<uint64_t> pbMsg::uints(uint64_t n) const {
  std::vector<uint64_t> out;
  eachUint(n, [&](uint64_t v) {
    out.push_back(v);
    return true;
  });
  return out;
}

std::vector<std::string_view> pbMsg::all(uint64_t n) const {
  std::vector<std::string_view> out;
  for (const pbField& f : fields)
    if (f.num == n && f.wire == kWireBytes) out.push_back(f.b);
  return out;
}

pbBuf& pbBuf::key(uint64_t n, int wire) {
  takproto::appendTag(b_, n, wire);
  return *this;
}

pbBuf& pbBuf::Uint(uint64_t n, uint64_t v) {
  // 20 bytes hold two varints of ten bytes, the most a 64-bit value takes. The inner call writes
  // the key and the outer one the value behind it. A value of 0 is written too, so Bool can send
  // an explicit false.
  tp::appendRaw(b_, 20, [&](char* p) { return tp::putVarint(tp::putVarint(p, tp::key(n, kWireVarint)), v); });
  return *this;
}

pbBuf& pbBuf::Bool(uint64_t n, bool v) {
  return Uint(n, v ? 1 : 0);
}

pbBuf& pbBuf::Bytes(uint64_t n, std::string_view b) {
  takproto::appendBytes(b_, n, b);
  return *this;
}

// Not the protobuf varint: the leading bits of the first byte tell the length, and the value
// follows big-endian. 300 (0x12C) becomes 81 2C.
void appendVarint(std::string& out, uint64_t v) {
  unsigned char b[9];
  std::size_t n = 0;
  if (v < 0x80) {
    b[n++] = static_cast<unsigned char>(v);
  } else if (v < 0x4000) {
    // v is below 0x4000, so v >> 8 stays within six bits and cannot disturb the prefix; the next
    // two ranges are cut the same way.
    b[n++] = static_cast<unsigned char>(0x80 | (v >> 8));
    b[n++] = static_cast<unsigned char>(v);
  } else if (v < 0x200000) {
    b[n++] = static_cast<unsigned char>(0xC0 | (v >> 16));
    b[n++] = static_cast<unsigned char>(v >> 8);
    b[n++] = static_cast<unsigned char>(v);
  } else if (v < 0x10000000) {
    b[n++] = static_cast<unsigned char>(0xE0 | (v >> 24));
    b[n++] = static_cast<unsigned char>(v >> 16);
    b[n++] = static_cast<unsigned char>(v >> 8);
    b[n++] = static_cast<unsigned char>(v);
  } else if (v <= 0xFFFFFFFFull) {
    // From here the first byte is only a marker: F0 with four value bytes, or F4 with eight, which
    // makes the nine bytes b has room for. 0x10000000 becomes F0 10 00 00 00.
    b[n++] = 0xF0;
    for (int s = 24; s >= 0; s -= 8) b[n++] = static_cast<unsigned char>(v >> s);
  } else {
    b[n++] = 0xF4;
    for (int s = 56; s >= 0; s -= 8) b[n++] = static_cast<unsigned char>(v >> s);
  }
  out.append(reinterpret_cast<const char*>(b), n);
}

}  // namespace kelb::mumble
