/*
 * Reads and writes STUN messages in memory, with no socket or shared state. Incoming datagrams are
 * told apart by their leading bits and then split into views, so the datagram must outlive
 * whatever was parsed from it. Outgoing messages grow in the builder's buffer, whose header length
 * is kept in step with each attribute; integrity has to come before the fingerprint, because each
 * covers the bytes written so far.
 */
#include "turn/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "turn/digest.hpp"

namespace kelb::turn {

namespace net = boost::asio;

// The first attribute of a type wins; later duplicates are not seen here.
std::optional<std::string_view> message::get(uint16_t type) const {
  for (const auto& a : attrs) {
    if (a.typ == type) return a.value;
  }
  return std::nullopt;
}

// Drops the attributes behind the first MESSAGE-INTEGRITY, since its MAC does not cover them.
// Without one the list stays whole, so this proves nothing by itself; raw is untouched and
// checkIntegrity still works afterwards.
void message::keepSigned() {
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].typ == AttrMessageIntegrity) {
      attrs.resize(i + 1);
      return;
    }
  }
}

// Walks raw rather than attrs, because the MAC covers the exact bytes received, padding included.
// A message without the attribute fails.
bool message::checkIntegrity(std::string_view key) const {
  std::size_t off = kHeaderSize;
  while (off + 4 <= raw.size()) {
    uint16_t typ = be16(raw.data() + off);
    std::size_t len = be16(raw.data() + off + 2);
    if (typ == AttrMessageIntegrity) {
      if (len != 20 || off + 4 + 20 > raw.size()) return false;
      char head[kHeaderSize];
      std::memcpy(head, raw.data(), kHeaderSize);
      // The sender computed the MAC with a length ending at this attribute, so anything behind it
      // must be left out: with 40 bytes of attributes before it, the length is 40 + 24 = 64. The
      // change is made in a copy of the header.
      putBE16(head + 2, static_cast<uint16_t>(off - kHeaderSize + 24));
      std::string_view parts[] = {std::string_view(head, kHeaderSize),
                                  raw.substr(kHeaderSize, off - kHeaderSize)};
      auto mac = hmacSHA1(key, parts);
      // Compares in constant time, so the timing does not tell how many bytes matched.
      return CRYPTO_memcmp(mac.data(), raw.data() + off + 4, mac.size()) == 0;
    }
    off += 4 + ((len + 3) & ~std::size_t{3});
  }
  return false;
}

bool isSTUN(std::string_view b) {
  return b.size() >= kHeaderSize && (static_cast<uint8_t>(b[0]) & 0xC0) == 0 &&
         be32(b.data() + 4) == kMagicCookie;
}

bool isChannelData(std::string_view b) {
  return b.size() >= 4 && (static_cast<uint8_t>(b[0]) & 0xC0) == 0x40;
}

// On failure m may be partly filled and must not be used. Bytes beyond the declared length are
// ignored.
Status parseInto(std::string_view d, message& m) {
  m.attrs.clear();
  if (!isSTUN(d)) return Fail(ErrNotSTUN);
  std::size_t len = be16(d.data() + 2);
  if (d.size() < len + kHeaderSize || len % 4 != 0) return Fail(ErrBadLength);
  auto mc = splitType(be16(d.data()));
  m.method = mc.method;
  m.klass = mc.klass;
  std::memcpy(m.txid.data(), d.data() + 8, m.txid.size());
  m.raw = d.substr(0, len + kHeaderSize);
  std::size_t off = kHeaderSize;
  const std::size_t end = m.raw.size();
  // The subtraction is unsigned, so off must not pass end.
  while (end - off >= 4) {
    uint16_t typ = be16(d.data() + off);
    std::size_t v = be16(d.data() + off + 2);
    if (end - off - 4 < v) return Fail(ErrBadAttribute);
    m.attrs.push_back(attr{typ, d.substr(off + 4, v)});
    off += 4 + ((v + 3) & ~std::size_t{3});
    if (off > end) break;  // the padding of the last attribute ran out: nothing follows
  }
  return Ok();
}

Result<message> parse(std::string_view datagram) {
  message m;
  if (auto st = parseInto(datagram, m); !st) return std::unexpected(st.error());
  return m;
}

// Does not check the leading bits; isChannelData does that. Bytes after the payload are dropped.
std::optional<channelData> splitChannelData(std::string_view d) {
  if (d.size() < 4) return std::nullopt;
  std::size_t len = be16(d.data() + 2);
  if (d.size() - 4 < len) return std::nullopt;
  return channelData{be16(d.data()), d.substr(4, len)};
}

// The class bits sit between the method bits: 0x0113 gives method 3 and class 0x0110, which stays
// in place for msgType to OR back in.
methodClass splitType(uint16_t t) {
  return {static_cast<uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2)),
          static_cast<uint16_t>(t & 0x0110)};
}

uint16_t msgType(uint16_t method, uint16_t klass) {
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               klass);
}

builder::builder(uint16_t type, const TxID& txid) {
  buf_.reserve(256);
  buf_.resize(kHeaderSize);
  putBE16(buf_.data(), type);
  putBE16(buf_.data() + 2, 0);
  putBE32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, txid.data(), txid.size());
}

void builder::setLength(std::size_t extra) {
  putBE16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() - kHeaderSize + extra));
}

void builder::add(uint16_t type, std::string_view value) {
  char head[4];
  putBE16(head, type);
  putBE16(head + 2, static_cast<uint16_t>(value.size()));
  buf_.append(head, 4);
  buf_.append(value);
  // A 5-byte value gets 3 zeros; the outer modulo keeps a multiple of 4 from getting 4. The length
  // field holds the unpadded size.
  buf_.append((4 - value.size() % 4) % 4, '\0');
  setLength(0);
}

void builder::integrity(std::string_view key) {
  // The MAC must cover a length that already counts its own 4 + 20 bytes.
  setLength(24);
  std::string_view parts[] = {buf_};
  auto mac = hmacSHA1(key, parts);
  add(AttrMessageIntegrity, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Call last. The reference points into the builder and lives no longer than it.
std::string& builder::fingerprint() {
  setLength(8);
  char v[4];
  putBE32(v, crc32(buf_) ^ kFingerprintXor);
  add(AttrFingerprint, std::string_view(v, 4));
  return buf_;
}

namespace {

// The 16 bytes of an address, IPv4 in its mapped form.
net::ip::address_v6::bytes_type bytes16(const net::ip::address& a) {
  if (a.is_v4()) return net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

}  // namespace

std::string xorAddr(const net::ip::udp::endpoint& address, const TxID& txid) {
  auto b = bytes16(address.address());
  // A mapped IPv4 address is written as plain IPv4, in 8 bytes instead of 20.
  const bool v4 = address.address().is_v4() || address.address().to_v6().is_v4_mapped();
  std::string v(v4 ? 8 : 20, '\0');
  v[1] = v4 ? 1 : 2;
  // Port 3478 (0x0D96) becomes 0x2C84.
  putBE16(v.data() + 2, static_cast<uint16_t>(address.port() ^ (kMagicCookie >> 16)));
  uint8_t pad[16];
  putBE32(reinterpret_cast<char*>(pad), kMagicCookie);
  std::memcpy(pad + 4, txid.data(), txid.size());
  if (v4) {
    for (int i = 0; i < 4; ++i) v[4 + i] = static_cast<char>(b[12 + i] ^ pad[i]);
  } else {
    for (int i = 0; i < 16; ++i) v[4 + i] = static_cast<char>(b[i] ^ pad[i]);
  }
  return v;
}

Result<net::ip::udp::endpoint> parseXorAddr(std::string_view v, const TxID& txid) {
  if (v.size() < 8) return Fail(ErrShortAddress);
  uint8_t pad[16];
  putBE32(reinterpret_cast<char*>(pad), kMagicCookie);
  std::memcpy(pad + 4, txid.data(), txid.size());
  uint16_t port = static_cast<uint16_t>(be16(v.data() + 2) ^ (kMagicCookie >> 16));
  switch (v[1]) {
    case 1: {
      net::ip::address_v4::bytes_type b;
      for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v[4 + i]) ^ pad[i];
      return net::ip::udp::endpoint(net::ip::address_v4(b), port);
    }
    case 2: {
      if (v.size() < 20) return Fail(ErrShortAddress);
      net::ip::address_v6::bytes_type b;
      for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v[4 + i]) ^ pad[i];
      return net::ip::udp::endpoint(net::ip::address_v6(b), port);
    }
    default:
      return Fail(ErrAddressFamily);
  }
}

std::string errorCode(int code, std::string_view reason) {
  std::string v(4, '\0');
  // 438 is stored as 4 and 38.
  v[2] = static_cast<char>(code / 100);
  v[3] = static_cast<char>(code % 100);
  v.append(reason);
  return v;
}

uint32_t crc32(std::string_view data) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace kelb::turn
