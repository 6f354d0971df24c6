/*
 * Compiles the text of a search filter into BER bytes, and escapes plain text for use in a filter
 * or a DN. compileFilter tidies the text and enters the recursive parser at depth 0; a single
 * comparison inside parentheses ends up in item. The bytes are built from the inside out: children
 * are finished strings before their parent wraps them. Each parsing step also returns the text it
 * has not read, so the caller carries on from there. There is no shared state, and the first
 * failure ends the whole parse.
 */
#include "ldap/filter.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "ldap/ber.hpp"

namespace kelb::ldap {

namespace {

// Filters nest at most this deep. The encoding copies each level into the
// next, so a bound also keeps the work linear in the text.
constexpr int kMaxFilterDepth = 64;

constexpr char kHex[] = "0123456789abcdef";

// Takes digits of either case. The -1 lets the caller refuse a bad digit with a sign test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first "=" splits the body, so a later one belongs to the value: "a=b=c" is attribute "a"
// with value "b=c".
Result<std::string> item(std::string_view body) {
  size_t eq = body.find('=');
  if (eq == std::string_view::npos || eq == 0) return Fail(ErrInvalidFilter);
  uint8_t tag = 0xA3;
  size_t attrEnd = eq;
  // The character before "=" picks the comparison and is cut from the attribute: "age>=5" has eq
  // 4, attrEnd 3 and tag 0xA5. Reading eq - 1 is valid because eq == 0 was refused above.
  switch (body[eq - 1]) {
    case '<':
      tag = 0xA6;
      attrEnd = eq - 1;
      break;
    case '>':
      tag = 0xA5;
      attrEnd = eq - 1;
      break;
    case '~':
      tag = 0xA8;
      attrEnd = eq - 1;
      break;
    default:
      break;
  }
  std::string_view attr = ascii::TrimSpace(body.substr(0, attrEnd));
  if (attr.empty()) return Fail(ErrInvalidFilter);
  // Unlike the attribute, the value is not trimmed, so blanks around it are part of what is
  // compared.
  std::string_view value = body.substr(eq + 1);
  if (tag == 0xA3 && value == "*") return tlv(0x87, attr);
  // The split comes before unescaping, so an escaped star (\2a) stays a literal character and does
  // not become a wildcard.
  if (tag == 0xA3 && value.find('*') != std::string_view::npos) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (;;) {
      size_t star = value.find('*', from);
      pieces.push_back(
          value.substr(from, star == std::string_view::npos ? std::string_view::npos : star - from));
      if (star == std::string_view::npos) break;
      from = star + 1;
    }
    std::vector<std::string> encoded;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // An empty piece comes from a star at either end or from two in a row. Its index still
      // counts: in "*b" the piece "b" has index 1 of 2 and so gets the final tag 0x82, not the
      // initial one.
      if (pieces[i].empty()) continue;
      auto v = unescapeValue(pieces[i]);
      if (!v) return std::unexpected(v.error());
      uint8_t t = i == 0 ? 0x80 : (i == pieces.size() - 1 ? 0x82 : 0x81);
      encoded.push_back(tlv(t, *v));
    }
    return seq(0xA4, {encStr(attr), seq(TagSequence, encoded)});
  }
  auto v = unescapeValue(value);
  if (!v) return std::unexpected(v.error());
  return seq(tag, {encStr(attr), encStr(*v)});
}

// Reads one filter that must begin at text[0]. The returned view points into text, so the caller's
// buffer has to outlive it.
Result<std::pair<std::string, std::string_view>> parseAt(std::string_view text, int depth) {
  if (depth > kMaxFilterDepth || text.size() <= 2 || text[0] != '(') return Fail(ErrInvalidFilter);
  char kind = text[1];
  if (kind == '!') {
    auto inner = parseAt(text.substr(2), depth + 1);
    if (!inner) return inner;
    std::string_view rest = inner->second;
    if (rest.empty() || rest[0] != ')') return Fail(ErrInvalidFilter);
    return std::pair{tlv(0xA2, inner->first), rest.substr(1)};
  }
  if (kind == '&' || kind == '|') {
    std::vector<std::string> subs;
    std::string_view rest = text.substr(2);
    for (;;) {
      if (rest.empty()) return Fail(ErrInvalidFilter);
      if (rest[0] == '(') {
        auto sub = parseAt(rest, depth + 1);
        if (!sub) return sub;
        subs.push_back(std::move(sub->first));
        rest = sub->second;
        continue;
      }
      // At least one child is required, so "(&)" is refused. Blanks between children are refused
      // as well.
      if (rest[0] == ')' && !subs.empty()) break;
      return Fail(ErrInvalidFilter);
    }
    return std::pair{seq(kind == '&' ? 0xA0 : 0xA1, subs), rest.substr(1)};
  }
  // Counts nested parentheses, so that a balanced pair inside a value does not end the item:
  // "(cn=a(b)c)" closes at its last character.
  int level = 0;
  size_t close = std::string_view::npos;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++level;
    } else if (text[i] == ')') {
      if (level == 0) {
        close = i;
        break;
      }
      --level;
    }
  }
  if (close == std::string_view::npos) return Fail(ErrInvalidFilter);
  auto enc = item(text.substr(1, close - 1));
  if (!enc) return std::unexpected(enc.error());
  return std::pair{std::move(*enc), text.substr(close + 1)};
}

}  // namespace

std::string EscapeFilter(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
      out.push_back('\\');
      out.push_back(kHex[(static_cast<uint8_t>(c) >> 4) & 0xF]);
      out.push_back(kHex[static_cast<uint8_t>(c) & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A character that is special anywhere is handled in the switch, and its continue skips the test
// by position below.
std::string EscapeDN(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"':
      case '+':
      case ',':
      case '\\':
      case '<':
      case '>':
      case ';':
      case '=':
        out.push_back('\\');
        out.push_back(c);
        continue;
      case '\0':
        out += "\\00";
        continue;
      default:
        break;
    }
    // A text of one blank meets both conditions but still gets a single backslash. A "#" after the
    // first character stays bare.
    if ((i == 0 && (c == ' ' || c == '#')) || (i == s.size() - 1 && c == ' ')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::string> unescapeValue(std::string_view v) {
  if (v.find('\\') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
    // Both digits must exist: for "\2" the size is 2 and i + 2 is 2, so it fails.
    if (i + 2 >= v.size()) return Fail(ErrInvalidFilter);
    int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return Fail(ErrInvalidFilter);
    out.push_back(static_cast<char>((hi << 4) | lo));
    // With the loop's own step this passes three characters. A decoded byte is not looked at
    // again, so "\5c2a" gives the three characters "\2a".
    i += 2;
  }
  return out;
}

Result<std::pair<std::string, std::string_view>> parseFilter(std::string_view text) {
  return parseAt(text, 0);
}

Result<std::string> compileFilter(std::string_view text) {
  std::string_view t = ascii::TrimSpace(text);
  if (t.empty()) t = "(objectClass=*)";
  // Declared outside the if because t becomes a view into it and is used until the end.
  std::string wrapped;
  if (t[0] != '(') {
    wrapped = "(" + std::string(t) + ")";
    t = wrapped;
  }
  auto r = parseFilter(t);
  if (!r) return std::unexpected(r.error());
  // A second filter after the first is refused: "(a=b)(c=d)" leaves "(c=d)" here.
  if (!ascii::TrimSpace(r->second).empty()) return Fail(ErrInvalidFilter);
  return std::move(r->first);
}

}  // namespace kelb::ldap
