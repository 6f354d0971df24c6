// The Mumble control channel: the 6-byte frame header (type, length, both
// big-endian), the message type numbers, and a schema-less protobuf reader
// (pbParse and the accessors of pbMsg) and writer (pbBuf). Handlers read the
// fields they need by number; builders append fields in a fixed order.
// Everything here is pure: no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::mumble {

inline constexpr ErrorId ErrBadMessage{"bad protobuf message"};

inline constexpr std::size_t kHeaderSize = 6;
// The most an incoming frame may announce.
inline constexpr uint32_t kMaxFrame = 8388608;
// Fields kept by pbParse; later ones are still checked.
inline constexpr std::size_t kMaxFields = 4096;

namespace msg {
inline constexpr uint16_t Version = 0;
inline constexpr uint16_t UDPTunnel = 1;
inline constexpr uint16_t Authenticate = 2;
inline constexpr uint16_t Ping = 3;
inline constexpr uint16_t Reject = 4;
inline constexpr uint16_t ServerSync = 5;
inline constexpr uint16_t ChannelRemove = 6;
inline constexpr uint16_t ChannelState = 7;
inline constexpr uint16_t UserRemove = 8;
inline constexpr uint16_t UserState = 9;
inline constexpr uint16_t BanList = 10;
inline constexpr uint16_t TextMessage = 11;
inline constexpr uint16_t PermissionDenied = 12;
inline constexpr uint16_t ACL = 13;
inline constexpr uint16_t QueryUsers = 14;
inline constexpr uint16_t CryptSetup = 15;
inline constexpr uint16_t ContextActionModify = 16;
inline constexpr uint16_t ContextAction = 17;
inline constexpr uint16_t UserList = 18;
inline constexpr uint16_t VoiceTarget = 19;
inline constexpr uint16_t PermissionQuery = 20;
inline constexpr uint16_t CodecVersion = 21;
inline constexpr uint16_t UserStats = 22;
inline constexpr uint16_t RequestBlob = 23;
inline constexpr uint16_t ServerConfig = 24;
}  // namespace msg

struct Header {
  uint16_t type = 0;
  uint32_t length = 0;
};

// p holds at least kHeaderSize bytes.
Header parseHeader(const void* p);
void putHeader(void* p, uint16_t type, uint32_t length);
// The header and a copy of payload; the payload is left as it is, so one
// payload may be framed for many recipients.
std::string frame(uint16_t type, std::string_view payload);

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireFixed32 = 5;

struct pbField {
  uint64_t num = 0;
  int wire = 0;
  uint64_t v = 0;      // wire types 0, 1 and 5 (fixed values unsigned)
  std::string_view b;  // wire type 2: a view into the parsed payload
};

// The fields of one message in payload order. For a singular field the last
// occurrence wins, and one of the right number but the wrong wire type is
// passed over.
struct pbMsg {
  std::vector<pbField> fields;

  bool has(uint64_t n) const;
  uint64_t uint(uint64_t n) const;
  bool Bool(uint64_t n) const { return uint(n) != 0; }
  std::string str(uint64_t n) const { return std::string(bytes(n)); }
  std::string_view bytes(uint64_t n) const;
  // Every value of field n in order: a length-delimited field is read as
  // packed varints (a malformed varint ends that field's values, keeping
  // the ones before it), any other contributes its v.
  std::vector<uint64_t> uints(uint64_t n) const;
  // The same values handed to fn(uint64_t) -> bool, stopping when it gives
  // false: readers of client-grown lists stop at their bound.
  template <typename Fn>
  void eachUint(uint64_t n, Fn&& fn) const;
  std::vector<std::string_view> all(uint64_t n) const;
};

// An empty payload is an empty message. Anything malformed gives
// ErrBadMessage and an empty field list. out's storage is reused.
Status pbParse(std::string_view payload, pbMsg& out);
Result<pbMsg> pbParse(std::string_view payload);

// Appends fields; zero values, false and empty texts are written like any
// other (a field is absent only where the builder does not write it).
class pbBuf {
 public:
  pbBuf() = default;
  pbBuf& key(uint64_t n, int wire);
  pbBuf& Uint(uint64_t n, uint64_t v);
  // Two's complement: a negative value takes ten bytes.
  pbBuf& Int(uint64_t n, int64_t v) { return Uint(n, static_cast<uint64_t>(v)); }
  pbBuf& Bool(uint64_t n, bool v);
  pbBuf& Bytes(uint64_t n, std::string_view b);
  pbBuf& Str(uint64_t n, std::string_view s) { return Bytes(n, s); }

  const std::string& data() const { return b_; }
  std::string take() { return std::move(b_); }

 private:
  std::string b_;
};

// The Mumble variable-length integer of voice packets (non-negative forms).
void appendVarint(std::string& out, uint64_t v);

// ---- template ----

namespace detail {
// One varint from p[0:n]; false when truncated or over 64 bits.
bool readVarint(const unsigned char* p, std::size_t n, uint64_t& v, std::size_t& used);
}  // namespace detail

template <typename Fn>
void pbMsg::eachUint(uint64_t n, Fn&& fn) const {
  for (const pbField& f : fields) {
    if (f.num != n) continue;
    if (f.wire != kWireBytes) {
      if (!fn(f.v)) return;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(f.b.data());
    std::size_t left = f.b.size();
    while (left > 0) {
      uint64_t v;
      std::size_t used;
      if (!detail::readVarint(p, left, v, used)) break;
      p += used;
      left -= used;
      if (!fn(v)) return;
    }
  }
}

}  // namespace kelb::mumble
