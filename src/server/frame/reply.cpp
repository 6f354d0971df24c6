/*
 * Fills HTTP replies (JSON, plain text, XML, errors) and holds the text helpers around them:
 * client addresses, times, query parameters, XML escaping and file names. A JSON reply is built
 * between beginJSON and finishJSON, which must come last because it rewrites the body and then
 * sets its length. Both error writers turn a full disk into a 507 with a fixed sentence and pass
 * the real cause to the thread's NoSpaceWatch. Address checks all go through parseIP and inBlock,
 * so a block accepted by isAddressBlock is read the same way when a client is matched.
 */
#include "server/frame/reply.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/time.hpp"
#include "server/frame/no_space.hpp"

namespace kelb::server {
namespace http = boost::beast::http;

namespace {

struct ErrorBody {
  std::string error;
  static constexpr auto fields() { return std::tuple{json::field("error", &ErrorBody::error)}; }
};

struct IP {
  int family = 0;
  unsigned char bytes[16] = {};
};

// Leaves the address in network byte order, an IPv4 one in the first 4 bytes. The text is copied
// because inet_pton needs a terminating zero.
bool parseIP(std::string_view s, IP& ip) {
  std::string t(s);
  if (::inet_pton(AF_INET, t.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return true;
  }
  if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);  // zone of a link-local address
  if (::inet_pton(AF_INET6, t.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4 address mapped into IPv6 is that IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, ip.bytes)) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      ip.family = AF_INET;
    }
    return true;
  }
  return false;
}

bool isLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(one, one + 16, ip.bytes);
}

// An address ("10.0.0.1", "::1") or a network ("10.0.0.0/8", "fd00::/8").
bool parseBlock(std::string_view block, IP& net, int& bits) {
  std::string_view addr = block;
  bits = -1;
  if (auto slash = block.find('/'); slash != std::string_view::npos) {
    addr = block.substr(0, slash);
    std::string_view b = block.substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || p != b.data() + b.size() || bits < 0) return false;
  }
  if (!parseIP(utf8::TrimSpace(addr), net)) return false;
  int total = net.family == AF_INET ? 32 : 128;
  if (bits < 0) bits = total;
  return bits <= total;
}

// Compares the first bits of both addresses, highest bit first. A malformed block or one of the
// other family matches nothing; a length of 0 matches every address of its family.
bool inBlock(const IP& ip, std::string_view block) {
  IP net;
  int bits = 0;
  if (!parseBlock(block, net, bits) || net.family != ip.family) return false;
  for (int i = 0; i < bits; ++i) {
    // Bit 9, for example, is in byte 1 at shift 6.
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::string_view hostOf(std::string_view remote) {
  // "[v6]:port", "v4:port"; a text without a port is taken whole.
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    // "[::1]:80" gives "::1"; without a port the brackets stay, and parseIP then refuses the text.
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      return remote.substr(1, close - 1);
    }
    return remote;
  }
  auto colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) return remote.substr(0, colon);
  return remote;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a space and "%2F" to "/" (2 * 16 + 15 = 47). A "%" without two hex digits after
// it is kept as it stands, so malformed input never fails.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void setText(HttpResponse& w, int status, std::string_view type, std::string_view text) {
  w.result(static_cast<http::status>(status));
  w.set(http::field::content_type, type);
  w.body().assign(text.data(), text.size());
  // Must follow the body, since it sets Content-Length from it.
  w.prepare_payload();
}

}  // namespace

void plainMarkup(std::string& b, size_t from) {
  // Only the part from `from` on is rewritten: a reply written view by view
  // must not be copied whole for every view.
  std::string out;
  bool changed = false;
  size_t copied = from;  // b from here on is not in out yet
  for (size_t i = b.find('\\', from); i != std::string::npos && i + 1 < b.size(); i = b.find('\\', i)) {
    // In an escaped backslash followed by "u003c", the six bytes start with two backslashes and
    // match nothing; the skip of 2 then lands on the "u", so the text stays as written.
    std::string_view esc(b.data() + i, std::min<size_t>(6, b.size() - i));
    char plain = esc == "\\u003c" ? '<' : esc == "\\u003e" ? '>' : esc == "\\u0026" ? '&' : 0;
    if (plain == 0) {
      // Any other escape (\\ included) is passed whole, so that a backslash
      // written by the text itself is never taken for the start of one.
      i += 2;
      continue;
    }
    // Until the first match nothing is copied, so a body without these escapes costs one scan.
    if (!changed) out.reserve(b.size() - from), changed = true;
    out.append(b, copied, i - copied);
    out += plain;
    i += 6;
    copied = i;
  }
  if (changed) {
    out.append(b, copied, std::string::npos);
    b.resize(from);
    b += out;
  }
}

namespace detail {

void beginJSON(HttpResponse& w, int status) {
  w.result(static_cast<http::status>(status));
  w.set(http::field::content_type, "application/json");
  w.set(http::field::cache_control, "no-store");
  w.body().clear();
}

// from is the offset in the body where the part not yet rewritten begins. The length is set last
// so that it counts the rewritten text and the newline.
void finishJSON(HttpResponse& w, size_t from) {
  plainMarkup(w.body(), from);
  w.body() += '\n';
  w.prepare_payload();
}

Status bodyError(const Error& e) {
  return Fail("invalid JSON body: " + e.message());
}

Status unknownMember(std::string_view name) {
  std::string quoted;
  json::AppendString(quoted, name);
  return Fail("unknown member " + quoted);
}

}  // namespace detail

void writeText(HttpResponse& w, int status, std::string_view text) {
  setText(w, status, "text/plain; charset=utf-8", text);
}

void writeTextError(HttpResponse& w, int status, const Error& err) {
  // The given status is dropped here: a full disk is answered with 507 whatever the caller chose.
  if (isNoSpace(err)) {
    noteNoSpace(err);
    return writeText(w, 507, ErrNoSpace.text);
  }
  writeText(w, status, err.message());
}

void emptyOK(HttpResponse& w) {
  w.result(boost::beast::http::status::ok);
  w.body().clear();
}

void writeXML(HttpResponse& w, int status, std::string_view text) {
  setText(w, status, "application/xml", text);
}

void apiError(HttpResponse& w, int status, const Error& err) {
  // A full disk is no fault of the caller's request, and the store's text
  // would name a file of the server: the sentence alone, the cause logged.
  if (isNoSpace(err)) {
    noteNoSpace(err);
    // The sentence goes to the text overload. Passing the error itself would come back to this
    // branch without end.
    return apiError(w, 507, ErrNoSpace.text);
  }
  apiError(w, status, err.message());
}

void apiError(HttpResponse& w, int status, std::string_view message) {
  writeJSON(w, status, ErrorBody{std::string(message)});
}

namespace {

// True when one block holds the address; an empty list matches nothing.
bool trusted(const IP& ip, std::span<const std::string> proxies) {
  return std::any_of(proxies.begin(), proxies.end(),
                     [&](const std::string& block) { return inBlock(ip, utf8::TrimSpace(block)); });
}

// An X-Forwarded-For entry without the port some proxies add ("1.2.3.4:5",
// "[v6]:5"); a bare IPv6 address stays whole.
std::string_view forwardedHost(std::string_view entry) {
  entry = utf8::TrimSpace(entry);
  if (entry.starts_with('[')) return hostOf(entry);
  // One colon separates a port; more than one means a bare IPv6 address.
  if (std::count(entry.begin(), entry.end(), ':') == 1) return entry.substr(0, entry.find(':'));
  return entry;
}

}  // namespace

bool isAddressBlock(std::string_view block) {
  IP net;
  int bits = 0;
  return parseBlock(utf8::TrimSpace(block), net, bits);
}

std::string forwardedClientIP(const HttpRequest& r, std::string_view remote,
                              std::span<const std::string> trustedProxies) {
  std::string_view host = hostOf(remote);
  IP ip;
  // The headers count only when the direct peer is itself a listed proxy. Otherwise any client
  // could name its own address, so the peer's host is returned.
  if (trustedProxies.empty() || !parseIP(host, ip) || !trusted(ip, trustedProxies)) return std::string(host);
  // Every X-Forwarded-For field, in order, as one list.
  std::vector<std::string_view> hops;
  auto [first, last] = r.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    for (std::size_t start = 0;;) {
      std::size_t comma = v.find(',', start);
      std::string_view e =
          utf8::TrimSpace(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
      // Empty entries, as in "a,,b", are skipped and do not end the walk.
      if (!e.empty()) hops.push_back(e);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::string_view nearest = host;  // the last hop known to be a trusted proxy's word
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    IP hop;
    // What no proxy writes ends the walk: the client made it up.
    if (!parseIP(forwardedHost(*it), hop)) return std::string(nearest);
    // The first hop from the right that is not a listed proxy is the client.
    if (!trusted(hop, trustedProxies)) return std::string(forwardedHost(*it));
    nearest = forwardedHost(*it);
  }
  // Every hop was a listed proxy, so the leftmost one, farthest from this server, is the answer.
  if (!hops.empty()) return std::string(nearest);
  // Reached only when X-Forwarded-For gave no entry. The value must be a plain address; one with a
  // port does not parse, and the peer's host is used instead.
  auto real = r.find("X-Real-Ip");
  if (real != r.end()) {
    std::string_view v = utf8::TrimSpace(std::string_view(real->value().data(), real->value().size()));
    if (IP given; parseIP(v, given)) return std::string(v);
  }
  return std::string(host);
}

// host must come without a port; a text that is no address is in no block.
bool inAddressBlocks(std::string_view host, std::span<const std::string> blocks) {
  IP ip;
  return parseIP(host, ip) && trusted(ip, blocks);
}

namespace {

// The zero time_point stands for the program's zero time, the first instant of year 1.
std::string rfc3339(std::chrono::system_clock::time_point t, bool local) {
  std::string out;
  json::TimeParts p;
  if (t == std::chrono::system_clock::time_point{}) {
    p.unix_seconds = json::kZeroTimeUnix;
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    p.unix_seconds = ns / 1000000000;
    p.nanos = static_cast<int32_t>(ns % 1000000000);
    // Division rounds towards zero, so a time before 1970 leaves a negative rest. Half a second
    // before 1970 gives 0 s and -500000000 ns, which becomes -1 s and 500000000 ns.
    if (p.nanos < 0) {
      p.nanos += 1000000000;
      p.unix_seconds--;
    }
    if (local) {
      std::time_t tt = static_cast<std::time_t>(p.unix_seconds);
      std::tm tm{};
      // The offset is the one in force at time t, not now, so a summer time prints with its summer
      // offset. If the conversion fails, the offset keeps its default.
      if (::localtime_r(&tt, &tm)) p.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
    }
  }
  (void)json::AppendRFC3339(out, p);
  return out;
}

}  // namespace

std::string RFC3339Time(std::chrono::system_clock::time_point t) {
  return rfc3339(t, false);
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  return rfc3339(t, true);
}

// UTC with exactly three decimals; the zero time_point gives an empty text, unlike the RFC 3339
// forms above.
std::string isoTime(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "";
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // Keeps the fraction within 0 to 999 before 1970 too: ms = -1 gives sec = -1 and frac = 999.
  int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  int64_t frac = ms - sec * 1000;
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Returns the decoded value of the first parameter with this name: "b" in "/x?a=1&b=c+d" gives "c
// d". A missing parameter, one without "=" and one with an empty value all give an empty text, so
// callers cannot tell them apart.
std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Names are compared after decoding, so an escaped spelling of the name matches too.
    if (unescapeQuery(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? "" : unescapeQuery(pair.substr(eq + 1));
  }
  return "";
}

// Letter case does not matter; a missing parameter or any other value, "on" included, is false.
bool boolParam(const HttpRequest& r, std::string_view name) {
  std::string_view target(r.target().data(), r.target().size());
  std::string v = queryParam(target, name);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1" || v == "yes";
}

// The output is pure ASCII, so it reads the same in any ASCII-compatible encoding. Other
// characters become decimal references: U+00E9 is written with the number 233.
void appendXMLEscapeASCII(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Runs of printable ASCII without markup are copied whole.
    size_t plain = i;
    while (plain < text.size()) {
      unsigned char b = static_cast<unsigned char>(text[plain]);
      if (b < 32 || b > 126 || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') break;
      ++plain;
    }
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    size_t len = 1;
    // Decodes a whole character, so that a multi-byte one gives a single reference and not one for
    // each byte.
    char32_t c = utf8::Decode(text, i, len);
    i += len;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += static_cast<char>(c);
        break;
      default:
        // XML 1.0 does not allow the other control characters, not even as references, so they are
        // dropped.
        if (c < 32) break;
        if (c <= 126) {
          out += static_cast<char>(c);
        } else {
          fmt::format_to(std::back_inserter(out), "&#{};", static_cast<uint32_t>(c));
        }
    }
  }
}

std::string xmlEscapeASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendXMLEscapeASCII(out, text);
  return out;
}

// Makes one file name out of free text: separators and the characters Windows forbids become "_",
// control bytes are dropped, and dots and spaces are cut from both ends. " a/b:c. " gives "a_b_c".
std::string safeFileName(std::string_view text) {
  std::string s;
  for (char c : utf8::TrimSpace(text)) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        s += '_';
        break;
      default:
        // The cast keeps UTF-8 text: where char is signed, bytes from 128 up would be negative and
        // be dropped as control bytes.
        if (static_cast<unsigned char>(c) >= 32) s += c;
    }
  }
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '.' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '.' || s[e - 1] == ' ')) --e;
  s = s.substr(b, e - b);
  // Names made of dots alone, such as "..", end up here, so the result is never empty or a folder
  // reference.
  if (s.empty()) return "file";
  // The limit is in bytes; the cut is moved to a character boundary so that no UTF-8 sequence is
  // split.
  if (s.size() > 200) s.resize(utf8::CutBoundary(s, 200));
  return s;
}

std::string_view nameWithoutExtension(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, so "a.b/c" is returned whole. Only the last
  // extension goes: "x.tar.gz" gives "x.tar".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

// Pieces are trimmed and empty ones left out: "a, ,b," gives "a" and "b", and an empty text gives
// an empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = utf8::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text = text.substr(comma + 1);
  }
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace kelb::server
