/*
 * Turns the front of a growing byte buffer into RTSP requests and responses, and writes answers
 * back out as text. Scan walks the head line by line, gathering the start line and the headers as
 * it goes, and measures the message; a Take method then parses the saved start line, cuts the body
 * out of the same buffer and resets the reader. Take must therefore follow a Scan that returned
 * more than 0, with the same bytes still at the front. The free functions keep no state between
 * calls: they take apart Transport values, Basic credentials, URLs and peer addresses.
 */
#include "media/rtsp_message.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "json/writer.hpp"
#include "media/sdp.hpp"
#include "media/text.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::media {

namespace {

// A line without a colon is ignored. A repeated name keeps its last value, except
// WWW-Authenticate, whose values are joined with line feeds because a server may offer several
// schemes, one per line.
void addHeader(HeaderMap& h, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string_view value = trim(line.substr(colon + 1));
  auto [it, fresh] = h.try_emplace(std::move(name), value);
  if (fresh) return;
  if (it->first == "www-authenticate") {
    it->second += '\n';
    it->second += value;
  } else {
    it->second.assign(value);
  }
}

std::string_view stripEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::size_t> MessageReader::Scan(std::string_view buf) {
  // Once the end of the head is known, later calls go straight to comparing sizes, so waiting for
  // a long body costs no rescanning.
  if (headEnd_ == 0) {
    // Past the limit nothing more is looked at: the head is too large
    // whatever follows.
    const std::size_t stop = std::min(buf.size(), kMaxHead + 1);
    while (pos_ < stop) {
      const char* p = static_cast<const char*>(std::memchr(buf.data() + pos_, '\n', stop - pos_));
      // No line end yet: pos_ remembers how far the search went while lineStart_ stays, so the
      // next call continues the same line.
      if (!p) {
        pos_ = stop;
        break;
      }
      std::size_t i = static_cast<std::size_t>(p - buf.data());
      pos_ = i + 1;
      std::string_view line = stripEnd(buf.substr(lineStart_, i - lineStart_));
      lineStart_ = i + 1;
      if (startLine_ == std::string_view::npos) {
        // Blank lines ahead of the start line are passed over; after it, a blank line ends the
        // head.
        if (line.empty()) continue;
        startLine_ = i;
        start_.assign(line);
        continue;
      }
      if (line.empty()) {
        headEnd_ = i + 1;
        break;
      }
      addHeader(header_, line);
    }
    if (headEnd_ == 0) {
      // pos_ gets beyond kMaxHead only when that many bytes held no end of the head. A head of
      // exactly kMaxHead bytes still passes.
      if (pos_ > kMaxHead) return Fail(ErrHeadTooLarge);
      return 0;
    }
    if (headEnd_ > kMaxHead) return Fail(ErrHeadTooLarge);
    std::size_t body = 0;
    // A missing or empty Content-Length means no body. With a head of 120 bytes and a length of
    // 30, total_ is 150, and the result stays 0 until the buffer holds 150 bytes.
    if (auto it = header_.find("content-length"); it != header_.end() && !it->second.empty()) {
      long long n = 0;
      if (!parseInt(std::string_view(it->second), n) || n < 0 || n > static_cast<long long>(kMaxBody)) {
        return Fail(ErrBadLength);
      }
      body = static_cast<std::size_t>(n);
    }
    total_ = headEnd_ + body;
  }
  return buf.size() >= total_ ? total_ : 0;
}

Result<Request> MessageReader::TakeRequest(std::string_view buf) {
  auto fields = splitFields(start_);
  Request r;
  if (fields.size() != 3 || !fields[2].starts_with("RTSP/")) {
    // The error text is built before Reset, which clears start_.
    auto e = Failf("bad rtsp request line {}", quote(start_));
    Reset();
    return e;
  }
  r.Method = upper(fields[0]);
  r.URL = std::string(fields[1]);
  r.Header = std::move(header_);
  r.Body = std::string(buf.substr(headEnd_, total_ - headEnd_));
  Reset();
  return r;
}

// The status line is cut at its first two spaces, so the reason keeps its own: "RTSP/1.0 404 Not
// Found" gives "RTSP/1.0", "404" and "Not Found". A line without a reason (n == 2) is accepted.
Result<Response> MessageReader::TakeResponse(std::string_view buf) {
  std::string_view line = start_;
  std::string_view parts[3];
  std::size_t n = 0;
  while (n < 2) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    parts[n++] = line.substr(0, sp);
    line.remove_prefix(sp + 1);
  }
  parts[n++] = line;
  Response r;
  if (n < 2 || !parts[0].starts_with("RTSP/") || parts[1].empty() ||
      parts[1].find_first_not_of("0123456789") != std::string_view::npos || !parseInt(parts[1], r.Status)) {
    auto e = Failf("bad rtsp status line {}", quote(start_));
    Reset();
    return e;
  }
  if (n == 3) r.Reason = std::string(parts[2]);
  r.Header = std::move(header_);
  r.Body = std::string(buf.substr(headEnd_, total_ - headEnd_));
  Reset();
  return r;
}

namespace {
template <typename T, typename Take>
Result<T> readWhole(std::string_view& in, Take take) {
  MessageReader r;
  auto n = r.Scan(in);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return Fail(ErrShortMessage);
  auto m = take(r, in);
  // in moves past the message even when take refused its start line, so a caller can go on with
  // what follows.
  in.remove_prefix(*n);
  return m;
}
}  // namespace

Result<Request> ReadRequest(std::string_view& in) {
  return readWhole<Request>(in, [](MessageReader& r, std::string_view b) { return r.TakeRequest(b); });
}

Result<Response> ReadResponse(std::string_view& in) {
  return readWhole<Response>(in, [](MessageReader& r, std::string_view b) { return r.TakeResponse(b); });
}

std::string_view statusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 461:
      return "Unsupported Transport";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void writeResponse(std::string& out, std::string_view cseq, int status,
                   const std::vector<std::pair<std::string, std::string>>& extra, std::string_view body) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[64];
  std::size_t dn = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S UTC", &tm);
  fmt::format_to(std::back_inserter(out), "RTSP/1.0 {} {}\r\nCSeq: {}\r\nServer: KELB TAK\r\nDate: {}\r\n",
                 status, statusText(status), cseq, std::string_view(date, dn));
  for (const auto& [name, value] : extra) {
    for (std::string_view piece : split(value, '\n')) {
      out += name;
      out += ": ";
      out += piece;
      out += "\r\n";
    }
  }
  if (!body.empty()) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
}

std::string newID(std::size_t n) {
  std::string raw(n, '\0');
  server::randomBytes(raw.data(), n);
  return server::hexLower(raw);
}

std::pair<int, int> parseRange(std::string_view s) {
  auto dash = s.find('-');
  int a = 0;
  // substr with npos takes the whole text, so a lone number works too: "6000-6003" gives (6000,
  // 6003), while "6000" and "6000-x" give (6000, 6001).
  if (!parseInt(trim(s.substr(0, dash)), a)) return {-1, -1};
  int b = 0;
  if (dash != std::string_view::npos && parseInt(trim(s.substr(dash + 1)), b)) return {a, b};
  return {a, a + 1};
}

// Takes the first entry that is RTP/AVP and not multicast:
// "RTP/AVP;multicast,RTP/AVP/TCP;interleaved=0-1" yields tcp with channels 0 and 1. Numbers are
// not checked for range here, and an unreadable client_port leaves -1 in both ports, so the caller
// must test them.
Result<transportSpec> parseTransport(std::string_view value) {
  for (std::string_view entry : split(value, ',')) {
    auto parts = split(trim(entry), ';');
    std::string profile = upper(parts[0]);
    if (!profile.starts_with("RTP/AVP")) continue;
    transportSpec t;
    t.tcp = profile.ends_with("/TCP");
    bool usable = true;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto eq = parts[i].find('=');
      std::string name = lower(parts[i].substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : parts[i].substr(eq + 1);
      if (name == "multicast") {
        usable = false;
      } else if (name == "client_port") {
        std::tie(t.port0, t.port1) = parseRange(v);
      } else if (name == "interleaved") {
        std::tie(t.ch0, t.ch1) = parseRange(v);
      }
    }
    if (usable) return t;
  }
  return Fail(ErrNoTransport);
}

std::pair<std::string, std::string> basicAuth(std::string_view value) {
  if (value.size() < 6 || !equalFold(value.substr(0, 6), "basic ")) return {};
  std::string text;
  if (!json::DecodeBase64(trim(value.substr(6)), text)) return {};
  // The first colon ends the user name, so a password may contain colons.
  auto colon = text.find(':');
  if (colon == std::string::npos) return {std::move(text), ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

Result<std::string> urlPath(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Failf("rtsp: bad url {}: {}", quote(url), u.error().message());
  std::string p = u->path();
  std::string_view v = p;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::pair<std::string_view, std::string_view> splitControl(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {path, {}};
  std::string_view last = path.substr(slash + 1);
  // This goes by shape alone: "cam/track2" splits into "cam" and "track2" even when a stream has
  // that full name, which is why Conn::readerPath tries the whole path first.
  if (last.starts_with("trackID=") || last.starts_with("streamid=") || last.starts_with("stream=") ||
      last.starts_with("track")) {
    return {path.substr(0, slash), last};
  }
  return {path, {}};
}

std::string hostOnly(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos && (close + 1 == addr.size() || addr[close + 1] == ':')) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  auto colon = addr.find(':');
  // More than one colon without brackets is taken for a bare IPv6 address, which has no port to
  // cut off.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

}  // namespace kelb::media
