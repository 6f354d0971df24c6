/*
 * Converts between tag-length-value elements and bytes. On the way in, readMessage frames one
 * element from a ByteSource in the caller's buffer and hands it to parseOne, which validates the
 * whole tree through check. After that, element::children and element::Int walk the same bytes
 * without an error path, so they depend on that validation having run. On the way out, tlv and seq
 * return finished elements, and callers nest them by passing inner results as the parts of outer
 * ones.
 */
#include "ldap/ber.hpp"

namespace kelb::ldap {

namespace {

struct header {
  uint8_t tag;
  size_t headerLen;
  size_t length;
};

// The header of the element at the start of data, its length within data.
Result<header> readHeader(std::string_view data) {
  if (data.size() < 2) return Fail(ErrMalformed);
  auto tag = static_cast<uint8_t>(data[0]);
  // Low five bits all set announce a tag number that continues in further octets; header has room
  // for one octet only.
  if ((tag & 0x1F) == 0x1F) return Fail(ErrMalformed);
  auto first = static_cast<uint8_t>(data[1]);
  size_t len = first;
  size_t hl = 2;
  // Long form: the low seven bits count the length octets. 82 01 00 gives n = 2, len = 256 and hl
  // = 4. A count of 0 is BER's indefinite form and is refused.
  if (first & 0x80) {
    size_t n = first & 0x7F;
    if (n < 1 || n > 4 || data.size() < 2 + n) return Fail(ErrMalformed);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(data[2 + i]);
    hl = 2 + n;
  }
  // hl is at most data.size() here, so the subtraction cannot wrap. Callers rely on this test when
  // they cut headerLen + length bytes off the front.
  if (len > data.size() - hl) return Fail(ErrMalformed);
  return header{tag, hl, len};
}

bool isInteger(uint8_t tag) {
  return tag == TagInteger || tag == TagEnumerated;
}

// Checks every element of content at the given depth without building any.
// The depth bound keeps the recursion (and the stack) small.
Status check(std::string_view content, int depth) {
  if (depth > kMaxDepth) return Fail(ErrMalformed);
  while (!content.empty()) {
    auto h = readHeader(content);
    if (!h) return std::unexpected(h.error());
    std::string_view inner = content.substr(h->headerLen, h->length);
    if (h->tag & 0x20) {
      if (auto st = check(inner, depth + 1); !st) return st;
    } else if (isInteger(h->tag) && inner.size() > 8) {
      // Int() accumulates into 64 bits, so a longer integer is refused before it can be asked for.
      return Fail(ErrMalformed);
    }
    content.remove_prefix(h->headerLen + h->length);
  }
  return Ok();
}

}  // namespace

std::vector<element> element::children() const {
  std::vector<element> out;
  if (!constructed()) return out;
  std::string_view rest = content;
  while (!rest.empty()) {
    auto h = readHeader(rest);
    if (!h) break;  // not reached: the message was checked as a whole
    out.push_back(element{h->tag, rest.substr(h->headerLen, h->length)});
    rest.remove_prefix(h->headerLen + h->length);
  }
  return out;
}

int64_t element::Int() const {
  if (content.empty()) return 0;
  // Starting from all ones sign-extends short negative values: FF 7F becomes -129, while 7F alone
  // stays 127.
  uint64_t v = (static_cast<uint8_t>(content[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (char c : content) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(v);
}

void appendLength(std::string& buf, size_t n) {
  if (n < 128) {
    buf.push_back(static_cast<char>(n));
    return;
  }
  // Octets are collected low end first and then written in reverse. For 300 (0x12C) tmp holds 2C
  // 01, and the output is 82 01 2C.
  char tmp[8];
  int k = 0;
  while (n > 0) {
    tmp[k++] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  buf.push_back(static_cast<char>(0x80 | k));
  while (k > 0) buf.push_back(tmp[--k]);
}

std::string tlv(uint8_t tag, std::string_view content) {
  std::string out;
  // One tag octet and up to five length octets; a larger content would only cost a reallocation.
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tag));
  appendLength(out, content.size());
  out.append(content);
  return out;
}

std::string encStr(std::string_view s) {
  return tlv(TagOctetString, s);
}

// The parts must already be encoded elements. Their sizes are summed first because the length
// precedes the content.
std::string seq(uint8_t tag, std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n + 6);
  out.push_back(static_cast<char>(tag));
  appendLength(out, n);
  for (auto p : parts) out.append(p);
  return out;
}

std::string seq(uint8_t tag, const std::vector<std::string>& parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::string out;
  out.reserve(n + 6);
  out.push_back(static_cast<char>(tag));
  appendLength(out, n);
  for (const auto& p : parts) out.append(p);
  return out;
}

std::string encInt(uint8_t tag, int64_t v) {
  char tmp[8];
  int k = 0;
  auto u = static_cast<uint64_t>(v);
  // Octets are taken from the low end until what is left is the sign extension
  // of the last one taken.
  do {
    // 128 yields 80 first; what is left is 0, but that octet alone would read as negative, so 00
    // follows and the content is 00 80. -1 stops after a single FF, and 0 still gets one octet.
    tmp[k++] = static_cast<char>(u & 0xFF);
    v >>= 8;  // arithmetic: keeps the sign
    u = static_cast<uint64_t>(v);
  } while (k < 8 && !((v == 0 && !(tmp[k - 1] & 0x80)) || (v == -1 && (tmp[k - 1] & 0x80))));
  std::string content;
  while (k > 0) content.push_back(tmp[--k]);
  return tlv(tag, content);
}

std::string encBool(bool v) {
  // The explicit length keeps the zero octet, which a plain C string conversion would drop.
  return tlv(TagBoolean, std::string_view(v ? "\xFF" : "\x00", 1));
}

Result<std::pair<element, std::string_view>> parseOne(std::string_view data) {
  auto h = readHeader(data);
  if (!h) return std::unexpected(h.error());
  element e{h->tag, data.substr(h->headerLen, h->length)};
  if (e.constructed()) {
    // The outer element counts as level 1, so its children start at level 2.
    if (auto st = check(e.content, 2); !st) return std::unexpected(st.error());
  } else if (isInteger(e.tag) && e.content.size() > 8) {
    return Fail(ErrMalformed);
  }
  return std::pair{e, data.substr(h->headerLen + h->length)};
}

Result<element> readMessage(ByteSource& in, size_t max, std::string& buf) {
  char head[6];
  // Every element has at least these two octets; asking for more could wait for bytes the peer
  // never sends.
  if (auto st = in.readFull(head, 2); !st) return std::unexpected(st.error());
  size_t hl = 2;
  size_t len = static_cast<uint8_t>(head[1]);
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n < 1 || n > 4) return Fail(ErrMalformed);
    if (auto st = in.readFull(head + 2, n); !st) return std::unexpected(st.error());
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(head[2 + i]);
    hl += n;
  }
  // Tested before the resize, so a declared length cannot force a large allocation.
  if (len > max) return Fail(ErrTooLarge);
  // The header stays in front of the content because parseOne reads the element from its tag on.
  buf.assign(head, hl);
  buf.resize(hl + len);
  if (auto st = in.readFull(buf.data() + hl, len); !st) return std::unexpected(st.error());
  auto one = parseOne(buf);
  if (!one) return std::unexpected(one.error());
  return one->first;
}

}  // namespace kelb::ldap
