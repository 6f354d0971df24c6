// The subset of BER that LDAPv3 speaks: definite lengths, single-octet tags.
// Encoders build fresh byte strings from the inside out; the decoder checks a
// whole received message once and then hands out views into its one buffer,
// so a deep or large message is neither copied per level nor turned into a
// node per element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::ldap {

inline constexpr ErrorId ErrMalformed{"ldap: malformed message"};
inline constexpr ErrorId ErrTooLarge{"ldap: response too large"};

// The largest content of one received message.
inline constexpr size_t kMaxMessage = 16u << 20;
// Constructed elements nest at most this deep (an LDAP response needs 6).
inline constexpr int kMaxDepth = 32;

enum Tag : uint8_t {
  TagBoolean = 0x01,
  TagInteger = 0x02,
  TagOctetString = 0x04,
  TagEnumerated = 0x0A,
  TagSequence = 0x30,
  TagSet = 0x31,
  TagUnbindRequest = 0x42,
  TagDelRequest = 0x4A,
  TagBindRequest = 0x60,
  TagBindResponse = 0x61,
  TagSearchRequest = 0x63,
  TagSearchEntry = 0x64,
  TagSearchDone = 0x65,
  TagModifyRequest = 0x66,
  TagModifyResponse = 0x67,
  TagAddRequest = 0x68,
  TagAddResponse = 0x69,
  TagDelResponse = 0x6B,
  TagSearchReference = 0x73,
  TagExtendedRequest = 0x77,
  TagExtendedResponse = 0x78,
};

// One decoded element; content views the message buffer it came from and is
// valid while that buffer is.
struct element {
  uint8_t tag = 0;
  std::string_view content;

  bool constructed() const { return (tag & 0x20) != 0; }
  // The elements inside a constructed element, in order; none for a
  // primitive one. The content was checked when the message was decoded.
  std::vector<element> children() const;
  // Signed big-endian two's complement; empty content is 0.
  int64_t Int() const;
  std::string Str() const { return std::string(content); }
};

void appendLength(std::string& buf, size_t n);
std::string tlv(uint8_t tag, std::string_view content);
std::string encStr(std::string_view s);
std::string seq(uint8_t tag, std::initializer_list<std::string_view> parts);
std::string seq(uint8_t tag, const std::vector<std::string>& parts);
std::string encInt(uint8_t tag, int64_t v);
std::string encBool(bool v);

// The element at the start of data, checked to its innermost child, and the
// bytes after it; ErrMalformed for anything that is not well formed.
Result<std::pair<element, std::string_view>> parseOne(std::string_view data);

// Where readMessage takes its octets from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly n octets into out, or the source's error.
  virtual Status readFull(char* out, size_t n) = 0;
};

// Reads exactly one element of at most max content octets into buf (reused
// between calls) and returns it decoded; the element views buf. A declared
// length above max is ErrTooLarge before any content is read.
Result<element> readMessage(ByteSource& in, size_t max, std::string& buf);

}  // namespace kelb::ldap
