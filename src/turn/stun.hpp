// The wire layer of the relay: STUN messages as TURN uses them over UDP
// (parsing, building with SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT, the
// XOR address attributes) and the ChannelData framing. No state: the relay
// owns every buffer, and a parsed message views the datagram it came from.
//
//   auto m = parse(datagram);
//   if (!m || !m->checkIntegrity(key)) return;
//   builder b = newBuilder(msgType(MethodRefresh, ClassSuccess), m->txid);
//   b.add(AttrLifetime, lifetimeValue);
//   b.add(AttrSoftware, kSoftware);
//   b.integrity(key);
//   send(b.fingerprint());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"

namespace kelb::turn {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::string_view kSoftware = "KELB TAK";

inline constexpr uint16_t MethodBinding = 0x001;
inline constexpr uint16_t MethodAllocate = 0x003;
inline constexpr uint16_t MethodRefresh = 0x004;
inline constexpr uint16_t MethodSend = 0x006;
inline constexpr uint16_t MethodData = 0x007;
inline constexpr uint16_t MethodCreatePermission = 0x008;
inline constexpr uint16_t MethodChannelBind = 0x009;

inline constexpr uint16_t ClassRequest = 0x000;
inline constexpr uint16_t ClassIndication = 0x010;
inline constexpr uint16_t ClassSuccess = 0x100;
inline constexpr uint16_t ClassError = 0x110;

inline constexpr uint16_t AttrUsername = 0x0006;
inline constexpr uint16_t AttrMessageIntegrity = 0x0008;
inline constexpr uint16_t AttrErrorCode = 0x0009;
inline constexpr uint16_t AttrChannelNumber = 0x000C;
inline constexpr uint16_t AttrLifetime = 0x000D;
inline constexpr uint16_t AttrXorPeerAddress = 0x0012;
inline constexpr uint16_t AttrData = 0x0013;
inline constexpr uint16_t AttrRealm = 0x0014;
inline constexpr uint16_t AttrNonce = 0x0015;
inline constexpr uint16_t AttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t AttrRequestedTransport = 0x0019;
inline constexpr uint16_t AttrXorMappedAddress = 0x0020;
inline constexpr uint16_t AttrSoftware = 0x8022;
inline constexpr uint16_t AttrFingerprint = 0x8028;

inline constexpr ErrorId ErrNotSTUN{"not a STUN message"};
inline constexpr ErrorId ErrBadLength{"bad STUN length"};
inline constexpr ErrorId ErrBadAttribute{"bad STUN attribute"};
inline constexpr ErrorId ErrShortAddress{"short address"};
inline constexpr ErrorId ErrAddressFamily{"unknown address family"};

using TxID = std::array<uint8_t, 12>;

struct attr {
  uint16_t typ = 0;
  std::string_view value;  // without padding; views the datagram
};

struct message {
  uint16_t method = 0;
  uint16_t klass = 0;  // the two class bits in place: ClassRequest ... ClassError
  TxID txid{};
  std::vector<attr> attrs;  // in message order, duplicates included
  std::string_view raw;     // header and the declared length, nothing beyond

  // The value of the first attribute of that type.
  std::optional<std::string_view> get(uint16_t type) const;
  // Whether the first MESSAGE-INTEGRITY is an HMAC-SHA1 under key of the
  // bytes before it (with the length field counting it). Never fails.
  bool checkIntegrity(std::string_view key) const;
  // Drops every attribute after the first MESSAGE-INTEGRITY: what follows it
  // is not covered by the signature (only FINGERPRINT may stand there).
  void keepSigned();
};

// At least 20 bytes, the two top bits zero and the magic cookie in place.
bool isSTUN(std::string_view b);
// At least 4 bytes whose first byte has the top bits 01.
bool isChannelData(std::string_view b);

Result<message> parse(std::string_view datagram);

// The same into m, reusing its attribute list (the relay's hot path).
Status parseInto(std::string_view datagram, message& m);

struct channelData {
  uint16_t channel = 0;
  std::string_view data;
};
// A ChannelData message: nothing when its length field runs past the
// datagram (bytes beyond the length are ignored).
std::optional<channelData> splitChannelData(std::string_view datagram);

struct methodClass {
  uint16_t method = 0;
  uint16_t klass = 0;
};
methodClass splitType(uint16_t type);
uint16_t msgType(uint16_t method, uint16_t klass);

// One message under construction; the header's length field always counts
// what is in the buffer.
class builder {
 public:
  builder(uint16_t type, const TxID& txid);
  void add(uint16_t type, std::string_view value);
  void integrity(std::string_view key);
  // Appends FINGERPRINT and gives the finished message.
  std::string& fingerprint();
  const std::string& bytes() const { return buf_; }

 private:
  void setLength(std::size_t extra);
  std::string buf_;
};

inline builder newBuilder(uint16_t type, const TxID& txid) {
  return builder(type, txid);
}

// The XOR address value of an IP and port: IPv4 (also in its IPv4-mapped
// IPv6 form) as family 1, other IPv6 as family 2.
std::string xorAddr(const boost::asio::ip::udp::endpoint& address, const TxID& txid);
Result<boost::asio::ip::udp::endpoint> parseXorAddr(std::string_view value, const TxID& txid);

// The ERROR-CODE value.
std::string errorCode(int code, std::string_view reason);

// The CRC-32 of the IEEE 802.3 polynomial.
uint32_t crc32(std::string_view data);

inline uint16_t be16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
inline uint32_t be32(const char* p) {
  return (uint32_t{static_cast<uint8_t>(p[0])} << 24) | (uint32_t{static_cast<uint8_t>(p[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(p[2])} << 8) | uint32_t{static_cast<uint8_t>(p[3])};
}
inline void putBE16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
inline void putBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace kelb::turn
