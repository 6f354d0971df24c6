#include "xmltree/plain.hpp"

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "xmltree/bytes.hpp"
#include "xmltree/node.hpp"
#include "xmltree/parse.hpp"
#include "xmltree/scan.hpp"

namespace kelb::xmltree {

namespace {

// The writer's byte classes: a byte without the class's care bit (kAttrV
// for a value, kText for a text) stands as the writer leaves it.
using namespace bytes;

// A multi-byte character at s[i] that the writer keeps and the reader does not
// repair; its length in len.
inline bool goodMulti(std::string_view s, size_t i, size_t& len) {
  const char32_t r = utf8::Decode(s, i, len);
  if (r == utf8::kReplacement && len == 1) return false;
  return r != 0xFFFE && r != 0xFFFF;
}

// The first c in s from i on, or npos: short distances, so no call.
inline size_t findByte(std::string_view s, size_t i, char c) {
  const char* d = s.data();
  const size_t n = s.size();
#if defined(KELB_XMLTREE_SSE2)
  for (; i + 16 <= n; i += 16) {
    const uint32_t m = maskOf(eq(load16(d + i), c));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i)
    if (d[i] == c) return i;
  return std::string_view::npos;
}

// Scans a value (stop '"', attr) or a text (stop '<') from i; returns where
// the stop byte is, or npos when a byte on the way is not plain or there is
// no stop byte.
[[gnu::always_inline]] inline size_t scanPlain(std::string_view s, size_t i, char stop, uint8_t care) {
  const char* d = s.data();
  const size_t n = s.size();
  for (;;) {
#if defined(KELB_XMLTREE_SSE2)
    while (i + 16 <= n) {
      const uint32_t m = writeStops(load16(d + i));
      if (m == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(m));
      break;
    }
#endif
    if (i >= n) return std::string_view::npos;
    const char c = d[i];
    if (c == stop) return i;
    const uint8_t k = cls(c);
    if (!(k & care)) {
      ++i;
      continue;
    }
    if (!(k & kHigh)) return std::string_view::npos;
    size_t len;
    if (!goodMulti(s, i, len)) return std::string_view::npos;
    i += len;
  }
}

// The end of an ASCII name starting at i, or i when there is none.
inline size_t nameEnd(const char* d, size_t i, size_t n) {
  if (i >= n || !(cls(d[i]) & kNameStart)) return i;
  ++i;
#if defined(KELB_XMLTREE_SSE2)
  for (; i + 16 <= n; i += 16) {
    const uint32_t m = nonNameChars(load16(d + i));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  while (i < n && (cls(d[i]) & kNameChar)) ++i;
  return i;
}

constexpr int kMaxAttrs = 32;

// The recursive check behind PlainElementSize: the end of the element.
size_t plainEnd(std::string_view in, size_t at, int open) {
  const char* d = in.data();
  const size_t n = in.size();
  constexpr size_t kBad = std::string_view::npos;
  size_t i = at + 1;
  const size_t nameTo = nameEnd(d, i, n);
  if (nameTo == i) return kBad;
  const std::string_view name(d + i, nameTo - i);
  i = nameTo;
  // The attribute names so far (left uninitialized: only nattrs are read).
  const char* seenAt[kMaxAttrs];
  size_t seenSize[kMaxAttrs];
  int nattrs = 0;
  for (;;) {
    if (i >= n) return kBad;
    const char c = d[i];
    if (c == ' ') {
      const size_t from = i + 1;
      const size_t to = nameEnd(d, from, n);
      if (to == from || to + 1 >= n || d[to] != '=' || d[to + 1] != '"') return kBad;
      const size_t an = to - from;
      if (nattrs == kMaxAttrs) return kBad;
      for (int j = 0; j < nattrs; ++j)
        if (seenSize[j] == an && seenAt[j][0] == d[from] && std::memcmp(seenAt[j], d + from, an) == 0)
          return kBad;
      seenAt[nattrs] = d + from;
      seenSize[nattrs++] = an;
      const size_t q = scanPlain(in, to + 2, '"', kAttrV);
      if (q == kBad) return kBad;
      i = q + 1;
      continue;
    }
    if (c == '/') return i + 1 < n && d[i + 1] == '>' ? i + 2 : kBad;
    if (c != '>') return kBad;
    ++i;
    break;
  }
  if (open + 1 > kMaxDepth || i >= n) return kBad;
  if (d[i] != '<') {
    // Text alone.
    i = scanPlain(in, i, '<', kText);
    if (i == kBad) return kBad;
  } else {
    if (i + 1 < n && d[i + 1] == '/') return kBad;  // nothing inside: written self-closed
    while (i + 1 < n && d[i] == '<' && d[i + 1] != '/') {
      i = plainEnd(in, i, open + 1);
      if (i == kBad) return kBad;
    }
  }
  // The end tag, exactly.
  if (i + 3 + name.size() > n || d[i] != '<' || d[i + 1] != '/') return kBad;
  if (std::memcmp(d + i + 2, name.data(), name.size()) != 0 || d[i + 2 + name.size()] != '>') return kBad;
  return i + 3 + name.size();
}

// The end of the start tag of the element at rest[0] (just past its ">"),
// and whether it closes itself.
inline size_t tagEnd(std::string_view s, size_t from, bool& selfClosed) {
  const size_t at = findByte(s, from, '>');
  selfClosed = s[at - 1] == '/';
  return at + 1;
}

}  // namespace

bool PlainName(std::string_view s) {
  if (s.empty() || !(cls(s[0]) & kNameStart)) return false;
#if defined(KELB_XMLTREE_SSE2)
  return noneOf(s, nonNameChars);
#else
  return nameEnd(s.data(), 0, s.size()) == s.size();
#endif
}

bool PlainValue(std::string_view s, bool attr) {
#if defined(KELB_XMLTREE_SSE2)
  // Nearly every value is plain ASCII with nothing in it to escape.
  if (noneOf(s, writeStops)) return true;
#endif
  const uint8_t care = attr ? kAttrV : kText;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t k = cls(s[i]);
    if (!(k & care)) {
      ++i;
      continue;
    }
    size_t len;
    if (!(k & kHigh) || !goodMulti(s, i, len)) return false;
    i += len;
  }
  return true;
}

size_t PlainElementSize(std::string_view in, size_t at, int open) {
  if (at >= in.size() || in[at] != '<') return 0;
  const size_t end = plainEnd(in, at, open);
  return end == std::string_view::npos ? 0 : end - at;
}

namespace {

// The first attribute of that name in a PlainElement's Attrs, its value in
// value. Each attribute is ` name="value"`: the short ASCII name is compared
// byte by byte, the value skipped to its closing quote.
inline bool findAttr(std::string_view attrs, std::string_view name, std::string_view& value) {
  const char* d = attrs.data();
  const size_t n = name.size();
  size_t i = 0;
  while (i < attrs.size()) {
    const size_t from = i + 1;
    size_t eq = from;
    while (d[eq] != '=') ++eq;
    const size_t close = findByte(attrs, eq + 2, '"');
    if (eq - from == n) {
      size_t k = 0;
      while (k < n && d[from + k] == name[k]) ++k;
      if (k == n) {
        value = std::string_view(d + eq + 2, close - eq - 2);
        return true;
      }
    }
    i = close + 1;
  }
  return false;
}

}  // namespace

std::string_view PlainElement::Attr(std::string_view name) const {
  std::string_view v;
  return findAttr(Attrs, name, v) ? v : std::string_view();
}

bool PlainElement::HasAttr(std::string_view name) const {
  std::string_view v;
  return findAttr(Attrs, name, v);
}

std::string_view PlainElement::Text() const {
  return HasChildren() ? std::string_view() : Content;
}

bool NextPlain(std::string_view& rest, PlainElement& out) {
  const size_t lt = findByte(rest, 0, '<');
  if (lt == std::string_view::npos) {
    rest = {};
    return false;
  }
  rest.remove_prefix(lt);
  const char* d = rest.data();
  size_t i = 1;
  while (!(d[i] == ' ' || d[i] == '/' || d[i] == '>')) ++i;
  out.Name = std::string_view(d + 1, i - 1);
  bool selfClosed;
  const size_t open = tagEnd(rest, i, selfClosed);
  out.Attrs = std::string_view(d + i, open - i - (selfClosed ? 2 : 1));
  if (selfClosed) {
    out.Content = {};
    out.Whole = rest.substr(0, open);
    rest.remove_prefix(open);
    return true;
  }
  // No value or text holds "<" or ">": every "<" starts a tag.
  size_t j = open;
  int depth = 1;
  for (;;) {
    j = findByte(rest, j, '<');
    if (rest[j + 1] == '/') {
      if (--depth == 0) break;
      j = findByte(rest, j, '>') + 1;
      continue;
    }
    bool sc;
    j = tagEnd(rest, j, sc);
    if (!sc) ++depth;
  }
  out.Content = rest.substr(open, j - open);
  const size_t end = j + 3 + out.Name.size();
  out.Whole = rest.substr(0, end);
  rest.remove_prefix(end);
  return true;
}

void AppendPlainContent(std::string& buf, std::string_view content, bool spaced) {
  if (!spaced) {
    buf.append(content);
    return;
  }
  PlainElement e;
  while (NextPlain(content, e)) buf.append(e.Whole);
}

void BuildPlain(Node& parent, std::string_view content) {
  PlainElement e;
  size_t count = 0;
  for (std::string_view rest = content; NextPlain(rest, e);) ++count;
  parent.Children.reserve(parent.Children.size() + count);
  while (NextPlain(content, e)) {
    Node& n = parent.Children.emplace_back(std::string(e.Name));
    size_t na = 0;
    std::string_view a = e.Attrs, name, value;
    while (NextPlainAttr(a, name, value)) ++na;
    n.Attrs.reserve(na);
    a = e.Attrs;
    while (NextPlainAttr(a, name, value)) n.Attrs.push_back(Attr{std::string(name), std::string(value)});
    if (e.HasChildren()) {
      BuildPlain(n, e.Content);
    } else {
      n.Text.assign(e.Content);
    }
  }
}

bool NextPlainAttr(std::string_view& attrs, std::string_view& name, std::string_view& value) {
  if (attrs.empty()) return false;
  // ` name="value"`: the name is short and ASCII, the value holds no quote.
  const char* d = attrs.data();
  size_t i = 1;
  while (d[i] != '=') ++i;
  name = std::string_view(d + 1, i - 1);
  const size_t from = i + 2;
  const size_t close =
      static_cast<size_t>(static_cast<const char*>(std::memchr(d + from, '"', attrs.size() - from)) - d);
  value = std::string_view(d + from, close - from);
  attrs.remove_prefix(close + 1);
  return true;
}

bool FindPlain(std::string_view content, std::string_view name, PlainElement& out) {
  // Elements of other names are stepped over without taking them apart.
  const size_t n = name.size();
  size_t i = findByte(content, 0, '<');
  while (i != std::string_view::npos && i + n + 1 < content.size()) {
    const char after = content[i + 1 + n];
    if ((after == ' ' || after == '/' || after == '>') &&
        std::memcmp(content.data() + i + 1, name.data(), n) == 0) {
      std::string_view rest = content.substr(i);
      return NextPlain(rest, out);
    }
    bool selfClosed;
    const size_t open = tagEnd(content, i + 1, selfClosed);
    if (selfClosed) {
      i = findByte(content, open, '<');
      continue;
    }
    std::string_view rest = content.substr(i);
    if (!NextPlain(rest, out)) return false;
    i = findByte(content, content.size() - rest.size(), '<');
  }
  return false;
}

void PlainIndex::note(size_t at, size_t size, size_t name, size_t attrs) {
  if (full_) return;
  if (count_ == kMax || size > UINT32_MAX || at > UINT32_MAX || name > UINT16_MAX || attrs > UINT16_MAX) {
    full_ = true;
    rest_ = at;
    return;
  }
  entries_[count_++] = Entry{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size),
                             static_cast<std::uint16_t>(name), static_cast<std::uint16_t>(attrs)};
}

void PlainIndex::Add(std::string_view content, size_t at, size_t size) {
  if (full_) return;
  const char* d = content.data() + at;
  size_t i = 1;
  while (!(d[i] == ' ' || d[i] == '/' || d[i] == '>')) ++i;
  // Only a self-closed element ends in "/>" (an end tag has its name
  // before the ">").
  size_t attrsEnd;
  if (d[size - 2] == '/') {
    attrsEnd = at + size - 2;
  } else {
    const size_t gt = findByte(content, at + i, '>');
    attrsEnd = content[gt - 1] == '/' ? gt - 1 : gt;
  }
  note(at, size, i - 1, attrsEnd - at - i);
}

void PlainIndex::Build(std::string_view content) {
  Clear();
  std::string_view rest = content;
  PlainElement e;
  while (!full_ && NextPlain(rest, e))
    note(static_cast<size_t>(e.Whole.data() - content.data()), e.Whole.size(), e.Name.size(), e.Attrs.size());
}

PlainElement PlainIndex::get(std::string_view content, size_t i) const {
  const Entry& e = entries_[i];
  PlainElement out;
  out.Whole = content.substr(e.at, e.size);
  out.Name = out.Whole.substr(1, e.name);
  out.Attrs = out.Whole.substr(1 + e.name, e.attrs);
  const size_t open = 1 + size_t{e.name} + e.attrs;  // at the "/" or ">" ending the start tag
  if (out.Whole[open] != '/')
    out.Content = out.Whole.substr(open + 1, e.size - open - 1 - (size_t{e.name} + 3));
  return out;
}

bool PlainIndex::Find(std::string_view content, std::string_view name, PlainElement& out) const {
  const char* d = content.data();
  for (size_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    if (e.name == name.size() && d[e.at + 1] == name[0] &&
        std::memcmp(d + e.at + 1, name.data(), name.size()) == 0) {
      out = get(content, i);
      return true;
    }
  }
  return full_ && FindPlain(content.substr(rest_), name, out);
}

bool AppendPlainLeaf(std::string& buf, std::string_view name, const std::string_view* pairs, size_t npairs) {
  if (!PlainName(name)) return false;
  size_t need = name.size() + 3;
  for (size_t i = 0; i + 1 < npairs; i += 2) {
    if (!PlainName(pairs[i]) || !PlainValue(pairs[i + 1], true)) return false;
    for (size_t j = 0; j < i; j += 2)
      if (pairs[j] == pairs[i]) return false;
    need += pairs[i].size() + pairs[i + 1].size() + 4;
  }
  const size_t old = buf.size();
  buf.resize_and_overwrite(old + need, [&](char* d, size_t) {
    char* p = d + old;
    auto put = [&](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    *p++ = '<';
    put(name);
    for (size_t i = 0; i + 1 < npairs; i += 2) {
      *p++ = ' ';
      put(pairs[i]);
      *p++ = '=';
      *p++ = '"';
      put(pairs[i + 1]);
      *p++ = '"';
    }
    *p++ = '/';
    *p++ = '>';
    return old + need;
  });
  return true;
}

}  // namespace kelb::xmltree
