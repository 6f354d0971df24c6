/*
 * Parses a multipart body as a stream, holding a window of it in memory instead of the whole. Open
 * checks the content type and takes the boundary from it; then the caller alternates Next, which
 * moves to the next part and parses its headers, with Read, which hands out that part's content
 * until it returns 0. Both work on the unread bytes of buf_ from pos_ on, and fill is the one
 * place that asks the source for more. The first error is kept and returned by every later Next or
 * Read. The media type parser above them also serves Content-Disposition.
 */
#include "server/http/multipart.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace kelb::server {

namespace {

constexpr size_t kChunk = 65536;
// With the four bytes put before it, a delimiter is at most 74 bytes long.
constexpr size_t kMaxBoundary = 70;

bool isTSpecial(char c) {
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Compared as unsigned, so bytes from 0x80 up are refused even where char is signed.
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// Cuts the longest run of token characters off the front of s. An empty result leaves s untouched,
// and callers treat it as a syntax error where a token is required.
std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted string: a backslash escapes only a following special
// character, so a Windows path sent unescaped keeps its backslashes.
std::optional<std::string> quoted(std::string_view& s) {
  std::string out;
  // Starts at 1 because the caller has already seen the opening quote at s[0].
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // In "C:\temp" the backslash stays, since t is not special; \" gives a plain quote that does
    // not end the string.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// charset'language'percent-encoded, for the charsets UTF-8 and US-ASCII.
std::optional<std::string> extendedValue(std::string_view v) {
  // For utf-8''a%20b the quotes are at 5 and 6, so decoding starts at 7 and gives "a b". The
  // language between the quotes is ignored.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ascii::Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      // Both hex digits must be there: a value ending in "%4" is refused rather than read past its
      // end.
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = ascii::HexValue(v[i + 1]), lo = ascii::HexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

// Compares exactly, so name must be lower case: parseMediaType stores names that way, and each at
// most once.
std::optional<std::string> MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<MediaType> parseMediaType(std::string_view text, bool disposition) {
  std::string_view s = ascii::TrimBlanks(text);
  MediaType mt;
  std::string_view major = token(s);
  if (major.empty()) return Fail("mime: no media type");
  mt.type = ascii::Lower(major);
  // A disposition such as "form-data" may stand without a slash; a media type may not.
  if (!disposition || s.starts_with('/')) {
    if (!s.starts_with('/')) return Fail("mime: expected slash after first token");
    s.remove_prefix(1);
    std::string_view minor = token(s);
    if (minor.empty()) return Fail("mime: expected token after slash");
    mt.type += "/" + ascii::Lower(minor);
  }
  std::vector<std::string> extended;
  for (;;) {
    s = ascii::TrimBlanks(s);
    if (s.empty()) break;
    if (!s.starts_with(';')) return Fail("mime: invalid media parameter");
    s.remove_prefix(1);
    s = ascii::TrimBlanks(s);
    if (s.empty()) break;  // a trailing semicolon is tolerated
    std::string name = ascii::Lower(token(s));
    if (name.empty() || !s.starts_with('=')) return Fail("mime: invalid media parameter");
    s.remove_prefix(1);
    std::string value;
    if (s.starts_with('"')) {
      auto q = quoted(s);
      if (!q) return Fail("mime: invalid quoted parameter value");
      value = std::move(*q);
    } else {
      std::string_view v = token(s);
      // An empty value passes only for a name ending in '*'; extendedValue then refuses it and the
      // parameter is skipped.
      if (v.empty() && !name.ends_with('*')) return Fail("mime: invalid media parameter");
      // An extended value may hold "'" and "%", which are token characters.
      value = std::string(v);
    }
    // The extended form wins in either order: filename="a.txt"; filename*=utf-8''b.txt gives
    // "b.txt". A plain value seen earlier is erased here, and one that follows is skipped through
    // the extended list instead of failing as a duplicate.
    if (name.ends_with('*')) {
      auto ext = extendedValue(value);
      if (!ext) continue;  // a charset we cannot read: the plain value stands
      name.pop_back();
      extended.push_back(name);
      std::erase_if(mt.params, [&](const auto& p) { return p.first == name; });
      mt.params.emplace_back(std::move(name), std::move(*ext));
      continue;
    }
    if (std::find(extended.begin(), extended.end(), name) != extended.end()) continue;
    for (const auto& p : mt.params) {
      if (p.first == name) return Fail("mime: duplicate parameter name");
    }
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

// Returns the first match, and an empty view for a missing header as for an empty one. The view
// points into this PartHeader and must not outlive it.
std::string_view PartHeader::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::IEquals(k, name)) return v;
  }
  return {};
}

MultipartReader::MultipartReader(std::string boundary, BodySource src, MultipartLimits limits)
    : delim_("\r\n--" + boundary), src_(std::move(src)), limits_(limits) {
  // The first delimiter may open the body without a line break before it:
  // one put in front lets a single search find either.
  buf_ = "\r\n";
}

Result<std::unique_ptr<MultipartReader>> MultipartReader::Open(std::string_view contentType, BodySource src,
                                                               MultipartLimits limits) {
  auto mt = parseMediaType(contentType);
  if (!mt) return std::unexpected(mt.error());
  if (!mt->type.starts_with("multipart/")) return Failf("multipart: {} is not a multipart type", mt->type);
  if (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")
    return Failf("multipart: unsupported type {}", mt->type);
  auto b = mt->param("boundary");
  if (!b || b->empty()) return Fail("multipart: no boundary");
  if (b->size() > kMaxBoundary) return Fail("multipart: boundary longer than 70 characters");
  // Plain and quoted values cannot hold a line break, but boundary*= can bring one in as %0D or
  // %0A.
  for (char c : *b) {
    if (c == '\r' || c == '\n') return Fail("multipart: invalid boundary");
  }
  return std::unique_ptr<MultipartReader>(new MultipartReader(std::move(*b), std::move(src), limits));
}

// Records the error for later calls and returns it as a Status; callers with another result type
// take the error out again.
Status MultipartReader::fail(Error e) {
  failed_ = e;
  return std::unexpected(std::move(e));
}

Status MultipartReader::fill() {
  // Succeeds without adding anything once the source has ended, so a caller's loop must test eof_
  // before calling, or it would never finish.
  if (eof_) return Ok();
  // Dropping the consumed bytes first keeps the buffer from growing with the body. It also moves
  // the rest, so views into buf_ are stale after a fill and callers take them anew.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  Result<size_t> n = size_t{0};
  // No zero fill of the room a short read leaves unused.
  buf_.resize_and_overwrite(old + kChunk, [&](char* p, size_t) {
    n = src_(p + old, kChunk);
    // When the source fails, the buffer shrinks back to the bytes it held before.
    return old + (n ? *n : 0);
  });
  if (!n) return fail(n.error());
  if (*n == 0) eof_ = true;
  read_ += static_cast<int64_t>(*n);
  // Counts raw bytes, delimiters and part headers included. A body of exactly maxBytes passes; a
  // limit of 0 or less turns the check off.
  if (limits_.maxBytes > 0 && read_ > limits_.maxBytes) return fail(Error(ErrBodyTooLarge));
  return Ok();
}

Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (failed_) return std::unexpected(*failed_);
  if (finished_ || partDone_ || n == 0) return size_t{0};
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = avail.find(delim_);
    if (at != std::string_view::npos) {
      // The delimiter stays unread at pos_, where Next expects it.
      if (at == 0) {
        partDone_ = true;
        return size_t{0};
      }
      size_t k = std::min(n, at);
      std::memcpy(out, avail.data(), k);
      pos_ += k;
      return k;
    }
    // Everything but a tail that could begin a delimiter is content.
    if (avail.size() >= delim_.size()) {
      // With a delimiter of 7 bytes and 20 available, 14 go out and 6 are held back, since those
      // could be the start of a delimiter that the next fill completes.
      size_t k = std::min(n, avail.size() - (delim_.size() - 1));
      std::memcpy(out, avail.data(), k);
      pos_ += k;
      return k;
    }
    if (eof_) {
      auto st = fail(Error("multipart: body ends inside a part"));
      return std::unexpected(st.error());
    }
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
}

Result<std::optional<PartHeader>> MultipartReader::Next() {
  if (failed_) return std::unexpected(*failed_);
  if (finished_) return std::optional<PartHeader>();
  // The rest of the current part (the preamble before the first one).
  while (!partDone_) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = avail.find(delim_);
    if (at != std::string_view::npos) {
      pos_ += at;
      partDone_ = true;
      break;
    }
    // Skips by the same rule as Read, keeping a tail that may begin a delimiter.
    if (avail.size() >= delim_.size()) pos_ += avail.size() - (delim_.size() - 1);
    if (eof_) return std::unexpected(fail(Error("multipart: body ends inside a part")).error());
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  // The delimiter, then "--" (the end) or padding and a line break.
  auto need = [&](size_t k) -> Status {
    while (buf_.size() - pos_ < k) {
      if (eof_) return fail(Error("multipart: body ends inside a delimiter"));
      if (auto st = fill(); !st) return st;
    }
    return Ok();
  };
  // The two bytes after the delimiter are needed to tell the end of the body from another part.
  if (auto st = need(delim_.size() + 2); !st) return std::unexpected(st.error());
  pos_ += delim_.size();
  if (buf_.compare(pos_, 2, "--") == 0) {
    // Whatever follows the closing delimiter is left unread; from here Next returns no part and
    // Read returns 0.
    finished_ = true;
    return std::optional<PartHeader>();
  }
  for (size_t pad = 0;; ++pad) {
    if (auto st = need(2); !st) return std::unexpected(st.error());
    char c = buf_[pos_];
    if (c == ' ' || c == '\t') {
      if (pad > 1024) return std::unexpected(fail(Error("multipart: malformed delimiter")).error());
      ++pos_;
      continue;
    }
    if (buf_.compare(pos_, 2, "\r\n") != 0)
      return std::unexpected(fail(Error("multipart: malformed delimiter")).error());
    pos_ += 2;
    break;
  }
  // Counted after the closing delimiter is ruled out, so exactly maxParts parts are accepted.
  if (++parts_ > limits_.maxParts)
    return std::unexpected(
        fail(Error(fmt::format("multipart: more than {} parts", limits_.maxParts))).error());

  // The header block, up to the empty line.
  size_t end = std::string::npos;
  size_t skip = 0;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    // A line break right here means a part without headers, which the search for a double line
    // break would miss.
    if (avail.starts_with("\r\n")) {
      end = 0;
      skip = 2;
      break;
    }
    size_t at = avail.find("\r\n\r\n");
    if (at != std::string_view::npos && at + 4 <= limits_.maxHeaderBytes) {
      // For "A: b\r\n\r\n" at is 4: end is 6, keeping the line's own break, and skip is 8, the
      // first content byte.
      end = at + 2;
      skip = at + 4;
      break;
    }
    // Also catches a block whose end was found beyond the limit, as the buffer then holds more
    // than maxHeaderBytes.
    if (avail.size() >= limits_.maxHeaderBytes)
      return std::unexpected(fail(Error("multipart: part header too large")).error());
    if (eof_) return std::unexpected(fail(Error("multipart: body ends inside a part header")).error());
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  // Views the buffer directly, so no fill may happen until the headers are copied out below.
  std::string_view block(buf_.data() + pos_, end);
  PartHeader h;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected(fail(Error("multipart: malformed part header")).error());
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      // A blank is no token character, so a folded continuation line or a space before the colon
      // fails the whole body.
      if (!isTokenChar(c)) return std::unexpected(fail(Error("multipart: malformed part header")).error());
    }
    h.headers.emplace_back(std::string(name), std::string(ascii::TrimBlanks(line.substr(colon + 1))));
  }
  pos_ += skip;
  // Opens the part for Read, now that pos_ is at its first content byte.
  partDone_ = false;

  h.contentType = std::string(h.header("Content-Type"));
  if (std::string_view cd = h.header("Content-Disposition"); !cd.empty()) {
    // A disposition that does not parse describes a part without a name.
    if (auto d = parseMediaType(cd, true)) {
      h.disposition = d->type;
      h.formName = d->param("name").value_or("");
      // Stays optional, so a part without a filename can be told from one with an empty filename;
      // formName is empty in both such cases.
      h.fileName = d->param("filename");
    }
  }
  return std::optional<PartHeader>(std::move(h));
}

}  // namespace kelb::server
