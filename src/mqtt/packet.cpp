/*
 * Turns buffered bytes into MQTT packets and fields, and builds packets the other way, with no
 * state between calls. Incoming bytes pass through ScanHeader, then SplitPacket copies the body
 * out, and a parser chosen by packet type cuts that body into views. The parsers share three small
 * readers that consume a string_view from the front and report a shortage by returning false, so a
 * parser is a chain of reads in wire order. Topic checks and matching work on raw bytes and
 * allocate nothing.
 */
#include "mqtt/packet.hpp"

#include <cstdint>
#include <cstring>

namespace kelb::mqtt {

namespace {

// Reads a 2-byte length and that many bytes from the front of s.
bool takeString(std::string_view& s, std::string_view& out) {
  // Both length checks come before s is touched, so a failed call leaves s and out as they were;
  // ParseUnsubscribe ends its list on that. The bytes 00 04 "MQTT" give n = 4 and advance s by 6.
  if (s.size() < 2) return false;
  std::size_t n = (static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1]);
  if (s.size() - 2 < n) return false;
  out = s.substr(2, n);
  s.remove_prefix(2 + n);
  return true;
}

bool takeU16(std::string_view& s, uint16_t& out) {
  if (s.size() < 2) return false;
  out = static_cast<uint16_t>((static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1]));
  s.remove_prefix(2);
  return true;
}

bool takeByte(std::string_view& s, uint8_t& out) {
  if (s.empty()) return false;
  out = static_cast<uint8_t>(s[0]);
  s.remove_prefix(1);
  return true;
}

}  // namespace

Result<std::optional<FixedHeader>> ScanHeader(std::string_view bytes, std::size_t limit) {
  if (bytes.empty()) return std::nullopt;
  FixedHeader h;
  h.First = static_cast<uint8_t>(bytes[0]);
  std::size_t mult = 1;
  // Seven bits per byte, lowest group first, with the top bit announcing another byte. C1 02 gives
  // 0x41 + 2 * 128 = 321 and Size 3. Running out of bytes is not an error, only a fourth byte that
  // still has its top bit set is.
  for (std::size_t i = 1; i <= 4; ++i) {
    if (i >= bytes.size()) return std::nullopt;
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    h.Length += (b & 0x7F) * mult;
    if ((b & 0x80) == 0) {
      h.Size = i + 1;
      // The limit is tested only once the length is complete, so a partial header asks for more
      // bytes first.
      if (h.Length > limit) return Fail(ErrTooLarge);
      return h;
    }
    mult *= 128;
  }
  return Fail(ErrMalformed);
}

Result<std::optional<Packet>> SplitPacket(std::string_view bytes, std::size_t limit, std::size_t* used) {
  *used = 0;
  auto h = ScanHeader(bytes, limit);
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::nullopt;
  const FixedHeader& fh = **h;
  // The subtraction cannot wrap: ScanHeader returns a header only after reading its last byte, so
  // Size is at most bytes.size(). Until the whole body is there *used stays 0, and the caller can
  // retry with the same bytes and more behind them.
  if (bytes.size() - fh.Size < fh.Length) return std::nullopt;
  Packet p;
  p.Type = fh.First >> 4;
  p.Flags = fh.First & 0x0F;
  p.Body.assign(bytes.substr(fh.Size, fh.Length));
  *used = fh.Size + fh.Length;
  return p;
}

void AppendLength(std::string& out, std::size_t n) {
  // The inverse of the loop in ScanHeader: 321 becomes C1 02. The test sits at the end so that a
  // length of 0 still writes its one byte.
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void AppendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void AppendString(std::string& out, std::string_view s) {
  // The prefix holds 16 bits while the append below takes all of s, so callers must keep to
  // kMaxString or the two disagree.
  AppendU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

std::string BuildPacket(uint8_t first, std::initializer_list<std::string_view> parts) {
  std::size_t sum = 0;
  for (auto p : parts) sum += p.size();
  std::string out;
  // One type byte and at most four length bytes go before the parts, so this one reservation
  // covers the whole packet.
  out.reserve(1 + 4 + sum);
  out.push_back(static_cast<char>(first));
  AppendLength(out, sum);
  for (auto p : parts) out.append(p);
  return out;
}

std::string publishPacket(std::string_view topic, std::string_view payload, int qos, uint16_t id,
                          bool retain) {
  // QoS sits in bits 1 and 2 and retain in bit 0, where ParsePublish reads the QoS back. QoS 1
  // with retain gives 0x33.
  uint8_t first = static_cast<uint8_t>(0x30 | ((qos & 3) << 1) | (retain ? 1 : 0));
  // This sum must count exactly what is appended below, because the length is written first. Topic
  // "a/b" with 5 payload bytes at QoS 1 gives 2 + 3 + 2 + 5 = 12.
  std::size_t rest = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  std::string out;
  out.reserve(1 + 4 + rest);
  out.push_back(static_cast<char>(first));
  AppendLength(out, rest);
  AppendString(out, topic);
  if (qos > 0) AppendU16(out, id);
  out.append(payload);
  return out;
}

std::string AckPacket(uint8_t first, uint16_t id) {
  std::string out;
  out.push_back(static_cast<char>(first));
  out.push_back(0x02);
  AppendU16(out, id);
  return out;
}

bool validFilter(std::string_view filter) {
  if (filter.empty() || filter.size() > kMaxString || filter.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  // Checks one level per round. "#" must fill its level and be the last one, "+" must fill its
  // level but may stand anywhere: "a/+/b" and "a/#" pass, "a+/b" and "#/a" do not. Empty levels
  // are allowed, so "a/" and "/" pass as well.
  while (true) {
    std::size_t slash = filter.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view level = filter.substr(start, last ? std::string_view::npos : slash - start);
    if (level.find('#') != std::string_view::npos && (level != "#" || !last)) return false;
    if (level.find('+') != std::string_view::npos && level != "+") return false;
    if (last) return true;
    start = slash + 1;
  }
}

namespace {

// Eight bytes at a time: whether any byte of v equals b.
inline bool wordHasByte(uint64_t v, uint8_t b) {
  // The xor turns bytes equal to b into zero, and the next line is the usual zero-byte test. A
  // borrow can mark a wrong byte only above a real zero, so the yes or no is exact, and byte order
  // does not matter.
  uint64_t x = v ^ (0x0101010101010101ULL * b);
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

inline uint64_t loadWord(const char* p) {
  uint64_t v;
  // Copying avoids the alignment and aliasing rules that a cast pointer would break.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool ValidTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > kMaxString) return false;
  const char* p = topic.data();
  std::size_t n = topic.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = loadWord(p + i);
    if (wordHasByte(v, '+') || wordHasByte(v, '#') || wordHasByte(v, 0)) return false;
  }
  // The up to 7 bytes left after the last whole word.
  for (; i < n; ++i) {
    if (p[i] == '+' || p[i] == '#' || p[i] == '\0') return false;
  }
  return true;
}

// The common case first: the longest stretch that filter and topic share
// with no wildcard in it, eight bytes at a time. A difference inside a
// literal level decides at once; otherwise the level walk below goes on
// from the start of the level where the stretch ended (every level before
// it matched literally).
bool matchLevels(std::string_view filter, std::string_view topic) {
  const std::size_t fn = filter.size(), tn = topic.size();
  // Match lets filters that start with a wildcard through its first-byte test, so the "$" rule has
  // to be applied here, before "#" can accept.
  if (tn > 0 && topic[0] == '$' && fn > 0 && (filter[0] == '+' || filter[0] == '#')) return false;
  const char* f = filter.data();
  const char* t = topic.data();
  const std::size_t n = fn < tn ? fn : tn;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t a = loadWord(f + k);
    if (a != loadWord(t + k) || wordHasByte(a, '+') || wordHasByte(a, '#')) break;
  }
  while (k < n && f[k] == t[k] && f[k] != '+' && f[k] != '#') ++k;
  if (k == fn && k == tn) return true;
  // Both strings still have a byte here, they differ, and the filter's is a literal, so no later
  // wildcard can make up for it.
  if (k < n && f[k] != '+' && f[k] != '#') return false;
  std::size_t i = k;
  while (i > 0 && f[i - 1] != '/') --i;
  // The first k bytes are equal, so the same offset starts the same level in both. For
  // "sensors/+/t" and "sensors/7/t" the stretch ends at 8, and the walk starts there.
  std::size_t j = i;
  bool topicLevel = true;  // the topic still has a level at j
  while (true) {
    bool whole = i + 1 == fn || (i + 1 < fn && f[i + 1] == '/');
    // Tested before topicLevel so that "#" also covers the parent level: "a/#" matches "a".
    if (i < fn && f[i] == '#' && whole) return true;
    if (!topicLevel) return false;
    if (i < fn && f[i] == '+' && whole) {
      ++i;
      while (j < tn && t[j] != '/') ++j;
    } else {
      for (; i < fn && f[i] != '/'; ++i, ++j) {
        if (j >= tn || t[j] != f[i]) return false;
      }
      if (j < tn && t[j] != '/') return false;
    }
    // The filter is used up, so the topic must be too: "a" does not match "a/b".
    if (i == fn) return j == tn;
    ++i;  // past the filter's "/"
    if (j == tn) {
      // The topic ended but the filter has another level, which only "#" can match. A topic ending
      // in "/" takes the other branch and keeps an empty last level, so "a/+" matches "a/" but not
      // "a".
      topicLevel = false;
    } else {
      ++j;
    }
  }
}

std::optional<ConnectVersion> ParseConnectVersion(std::string_view body) {
  ConnectVersion v;
  std::string_view s = body;
  if (!takeString(s, v.Protocol) || !takeByte(s, v.Level)) return std::nullopt;
  return v;
}

Result<Connect> ParseConnect(std::string_view body) {
  Connect c;
  std::string_view s = body;
  if (!takeString(s, c.Protocol) || !takeByte(s, c.Level) || !takeByte(s, c.Flags) ||
      !takeU16(s, c.KeepAlive) || !takeString(s, c.ClientID)) {
    return Fail(ErrMalformed);
  }
  // The optional fields follow in fixed order: will topic and message, user, password. The will is
  // not kept, but it must be read past or the user name would be taken from its bytes.
  if (c.Flags & 0x04) {
    std::string_view willTopic, willMessage;
    if (!takeString(s, willTopic) || !takeString(s, willMessage)) return Fail(ErrMalformed);
  }
  if (c.Flags & 0x80) {
    if (!takeString(s, c.User)) return Fail(ErrMalformed);
    c.HasUser = true;
  }
  if (c.Flags & 0x40) {
    if (!takeString(s, c.Password)) return Fail(ErrMalformed);
    c.HasPassword = true;
  }
  return c;
}

Result<Publish> ParsePublish(uint8_t flags, std::string_view body) {
  Publish p;
  std::string_view s = body;
  if (!takeString(s, p.Topic)) return Fail(ErrMalformed);
  p.QoS = (flags >> 1) & 3;
  // The identifier is on the wire only above QoS 0; at QoS 0 these two bytes already belong to the
  // payload, and ID stays 0. A QoS of 3 is passed on for the caller to judge.
  if (p.QoS > 0 && !takeU16(s, p.ID)) return Fail(ErrMalformed);
  p.Payload = s;
  return p;
}

Result<Subscribe> ParseSubscribe(std::string_view body) {
  Subscribe sub;
  std::string_view s = body;
  if (!takeU16(s, sub.ID)) return Fail(ErrMalformed);
  while (!s.empty()) {
    std::string_view f;
    uint8_t qos = 0;
    // The requested QoS is read only to reach the next entry and is not reported.
    if (!takeString(s, f) || !takeByte(s, qos)) return Fail(ErrMalformed);
    sub.Filters.push_back(f);
  }
  if (sub.Filters.empty()) return Fail(ErrMalformed);
  return sub;
}

Unsubscribe ParseUnsubscribe(std::string_view body) {
  Unsubscribe u;
  std::string_view s = body;
  if (!takeU16(s, u.ID)) return u;
  std::string_view f;
  while (!s.empty() && takeString(s, f)) u.Filters.push_back(f);
  return u;
}

uint16_t LeadingID(std::string_view body) {
  uint16_t id = 0;
  // body is this function's own view, so advancing it does not move the caller's; on a short body
  // id keeps its 0.
  takeU16(body, id);
  return id;
}

}  // namespace kelb::mqtt
