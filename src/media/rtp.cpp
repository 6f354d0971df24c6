/*
 * Decodes RTP packets in place, moving the payload's start past each optional part after checking
 * the length, and draws random source identifiers.
 */
#include "media/rtp.hpp"

#include <openssl/rand.h>

namespace kelb::media {

namespace {
inline std::uint32_t be16(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 8) | p[1];
}
inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

Result<RTPPacket> ParseRTP(std::string_view pkt) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkt.data());
  const std::size_t n = pkt.size();
  if (n < 12 || (p[0] >> 6) != 2) return Fail(ErrRTPShort);
  RTPPacket out;
  out.Header.Marker = (p[1] & 0x80) != 0;
  out.Header.PayloadType = p[1] & 0x7f;
  out.Header.Seq = static_cast<std::uint16_t>(be16(p + 2));
  out.Header.Timestamp = be32(p + 4);
  out.Header.SSRC = be32(p + 8);
  // The low four bits count four-byte contributing sources; two of them make the header 20 bytes.
  std::size_t head = 12 + 4 * std::size_t(p[0] & 0x0f);
  if (n < head) return Fail(ErrRTPShort);
  if (p[0] & 0x10) {
    if (n < head + 4) return Fail(ErrRTPShort);
    // The extension's length counts words beyond its own four bytes, so 1 adds eight.
    head += 4 + 4 * std::size_t(be16(p + head + 2));
    if (n < head) return Fail(ErrRTPShort);
  }
  std::size_t end = n;
  if (p[0] & 0x20) {
    std::size_t pad = p[n - 1];
    // The last byte counts the padding including itself, so zero is malformed.
    if (pad == 0 || n - head < pad) return Fail(ErrRTPShort);
    end = n - pad;
  }
  out.Payload = pkt.substr(head, end - head);
  return out;
}

std::uint32_t RandomSSRC() {
  unsigned char b[4] = {};
  RAND_bytes(b, sizeof b);
  return be32(b);
}

}  // namespace kelb::media
