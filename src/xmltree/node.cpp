/*
 * Looks up and edits the nodes of an XML tree and writes them out as markup. Writing first
 * measures the escaped size of names, values and text, then grows the buffer once and fills it;
 * input with broken UTF-8 or unusual names takes a slower path that repairs it. Measuring and
 * writing classify bytes through the same table and must agree byte for byte, because the writer
 * does no bounds checks. Lookups compare names exactly and take the first match.
 */
#include "xmltree/node.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "base/utf8.hpp"
#include "xmltree/bytes.hpp"
#include "xmltree/scan.hpp"
#include "xmltree/short_copy.hpp"

namespace kelb::xmltree {

namespace {

// Attr and AttrOf return references, so a missing attribute needs an empty string that outlives
// the call.
const std::string kEmpty;

using namespace bytes;

// A genuine U+FFFD takes three bytes in UTF-8, so the replacement character with length 1 can only
// mean a byte that did not decode.
inline bool invalidAt(char32_t r, size_t len) {
  return r == utf8::kReplacement && len == 1;
}

// Text made of valid UTF-8 and XML characters only.
bool clean(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (!(cls(s[i]) & kUnclean)) {
      ++i;
      continue;
    }
    // An unclean byte below 0x80 is a forbidden control character; from 0x80 up the whole sequence
    // has to be decoded to judge it.
    if (static_cast<unsigned char>(s[i]) < 0x80) return false;
    size_t len;
    const char32_t r = utf8::Decode(s, i, len);
    if (invalidAt(r, len) || r == 0xFFFE || r == 0xFFFF) return false;
    i += len;
  }
  return true;
}

// Returns the position after the copied bytes so that calls chain. The caller must have reserved
// the room.
inline char* put(char* p, std::string_view s) {
  if (s.size() <= kShortCopy) {
    copyShort(p, s.data(), s.size());
  } else {
    std::memcpy(p, s.data(), s.size());
  }
  return p + s.size();
}

// The byte-by-byte count, kept out of line so that the quick test below
// costs its callers no saved registers.
[[gnu::noinline]] size_t escapedSizeSlow(std::string_view s, bool attr, bool& plain) {
  // The count starts at the input size and is adjusted for each byte that changes: the text "a<b"
  // starts at 3 and gains 3, the 6 bytes of "a&lt;b". On kNeedsRepair the value of plain means
  // nothing.
  plain = true;
  const uint8_t mask = attr ? kAttrV : kText;
  size_t n = s.size();
  size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    if (!(cls(ch) & mask)) {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(ch) >= 0x80) {
      size_t len;
      const char32_t r = utf8::Decode(s, i, len);
      if (invalidAt(r, len)) return kNeedsRepair;
      if (r == 0xFFFE || r == 0xFFFF) {
        // These two code points decode correctly but are not XML characters, so their bytes leave
        // the count, as writeEscaped leaves them out of the output.
        n -= len;
        plain = false;
      }
      i += len;
      continue;
    }
    plain = false;
    switch (ch) {
      case '&':
      case '\r':
      // Reached for attribute values only, since the text mask does not stop at a line feed.
      // Written raw, it would be read back as a space by attribute normalization.
      case '\n':
        n += 4;  // "&amp;", "&#13;", "&#10;"
        break;
      case '<':
      case '>':
      case '\t':
        n += 3;  // "&lt;", "&gt;", "&#9;"
        break;
      case '"':
        n += 5;  // "&quot;"
        break;
      default:  // a forbidden control character: dropped
        n -= 1;
        break;
    }
    ++i;
  }
  return n;
}

inline size_t escapedSize(std::string_view s, bool attr, bool& plain) {
#if defined(KELB_XMLTREE_SSE2)
  // Nearly every value is plain ASCII with nothing to escape.
  if (noneOf(s, writeStops)) {
    plain = true;
    return s.size();
  }
#endif
  // A failed quick test settles nothing; the slow count gives the exact size and may still find
  // the value plain.
  return escapedSizeSlow(s, attr, plain);
}

// Copies unchanged stretches whole and puts replacements between them. The output must have the
// room escapedSize counted for the same s and attr, and s must not be one that gave kNeedsRepair.
// With "a&b", the "a" is flushed, "&amp;" written, run set to 2, and the last flush adds "b".
char* writeEscaped(char* p, std::string_view s, bool attr) {
  const uint8_t mask = attr ? kAttrV : kText;
  const size_t n = s.size();
  size_t run = 0;
  size_t i = 0;
  // Copies the pending bytes from run up to to. It does not move run; the caller sets it past
  // whatever was replaced or dropped.
  auto flush = [&](size_t to) {
    if (to == run) return;
    std::memcpy(p, s.data() + run, to - run);
    p += to - run;
  };
  while (i < n) {
    const char ch = s[i];
    if (!(cls(ch) & mask)) {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(ch) >= 0x80) {
      size_t len;
      const char32_t r = utf8::Decode(s, i, len);
      if (r != 0xFFFE && r != 0xFFFF) {
        i += len;
        continue;
      }
      flush(i);
      i += len;
      run = i;
      continue;
    }
    flush(i);
    std::string_view rep;
    switch (ch) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '\r':
        rep = "&#13;";
        break;
      case '\t':
        rep = "&#9;";
        break;
      case '\n':
        rep = "&#10;";
        break;
      case '"':
        rep = "&quot;";
        break;
      // A forbidden control character leaves rep empty and so vanishes, matching the 1 that the
      // count took off.
      default:
        break;
    }
    p = put(p, rep);
    ++i;
    run = i;
  }
  flush(n);
  return p;
}

// The view s must not point into buf, which may reallocate before s is read.
void escape(std::string& buf, std::string_view s, bool attr) {
  bool plain;
  const size_t n = escapedSize(s, attr, plain);
  if (n == kNeedsRepair) {
    // The second pass works on the repaired copy; the recursion ends there because that copy
    // decodes without errors.
    const std::string fixed = utf8::RepairRuns(s);
    escape(buf, fixed, attr);
    return;
  }
  if (plain) {
    buf.append(s);
    return;
  }
  const size_t old = buf.size();
  // Grows the string without zero-filling the new bytes. The n bytes after old must therefore be
  // written in full, which holds as long as writeEscaped matches the count.
  buf.resize_and_overwrite(old + n, [&](char* d, size_t) {
    writeEscaped(d + old, s, attr);
    return old + n;
  });
}

// Takes ASCII from the table and the rest from the ranges XML allows. The gaps are deliberate:
// U+00D7 and U+00F7, the multiplication and division signs, are not name characters.
bool isNameStart(char32_t c) {
  if (c < 0x80) return kTable.c[c] & kNameStart;
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  if (c < 0x80) return kTable.c[c] & kNameChar;
  return isNameStart(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A name made of ASCII name characters, starting with a name-start character.
bool plainName(std::string_view s) {
  if (s.empty() || !(cls(s[0]) & kNameStart)) return false;
#if defined(KELB_XMLTREE_SSE2)
  // Covers the first character again without harm: in the table, a name-start byte is also a name
  // byte.
  return noneOf(s, nonNameChars);
#endif
  for (size_t i = 1; i < s.size(); ++i) {
    if (!(cls(s[i]) & kNameChar)) return false;
  }
  return true;
}

// Replaces each code point that is not allowed at its place with one underscore, so "a b" becomes
// "a_b". Different names can end up the same, which AppendAttrs has to watch for.
void appendRepairedName(std::string& buf, std::string_view name) {
  std::string fixed;
  std::string_view v = name;
  if (!utf8::Valid(name)) {
    fixed = utf8::RepairRuns(name);
    v = fixed;
  }
  if (v.empty()) {
    buf.push_back('_');
    return;
  }
  size_t i = 0;
  bool first = true;
  while (i < v.size()) {
    size_t len;
    const char32_t c = utf8::Decode(v, i, len);
    if (first ? isNameStart(c) : isNameChar(c)) {
      buf.append(v.data() + i, len);
    } else {
      buf.push_back('_');
    }
    // Cleared even after a replacement, so the next character is judged by the wider rule: "12"
    // becomes "_2".
    first = false;
    i += len;
  }
}

// Pass nameReady only for a name that is plain or already repaired; it is then copied unchecked.
void appendAttr(std::string& buf, std::string_view name, std::string_view value, bool nameReady) {
  buf.push_back(' ');
  if (nameReady) {
    buf.append(name);
  } else {
    AppendName(buf, name);
  }
  buf.append("=\"");
  escape(buf, value, true);
  buf.push_back('"');
}

}  // namespace

// ---- attributes ----

const std::string& Node::Attr(std::string_view name) const {
  // A missing attribute and one with an empty value look the same here; HasAttr tells them apart.
  // The reference points into the node and lasts only while that attribute stays in place.
  for (const auto& a : Attrs) {
    if (a.Name == name) return a.Value;
  }
  return kEmpty;
}

bool Node::HasAttr(std::string_view name) const {
  return std::any_of(Attrs.begin(), Attrs.end(), [&](const xmltree::Attr& a) { return a.Name == name; });
}

// Replaces the value in place, so an existing attribute keeps its position in the output. The name
// is stored unchecked; repair happens on writing.
Node& Node::SetAttr(std::string_view name, std::string_view value) {
  for (auto& a : Attrs) {
    if (a.Name == name) {
      a.Value.assign(value);
      return *this;
    }
  }
  Attrs.push_back(xmltree::Attr{std::string(name), std::string(value)});
  return *this;
}

void Node::RemoveAttr(std::string_view name) {
  std::erase_if(Attrs, [&](const xmltree::Attr& a) { return a.Name == name; });
}

// ---- children ----

Node* Node::Child(std::string_view name) {
  // Searches direct children only. The pointer refers to an element inside Children, so adding or
  // removing children may invalidate it.
  for (auto& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const Node* Node::Child(std::string_view name) const {
  // The cast is sound because the other overload only reads the node.
  return const_cast<Node*>(this)->Child(name);
}

std::vector<Node*> Node::All(std::string_view name) {
  std::vector<Node*> out;
  for (auto& c : Children) {
    if (c.Name == name) out.push_back(&c);
  }
  return out;
}

std::vector<const Node*> Node::All(std::string_view name) const {
  std::vector<const Node*> out;
  for (const auto& c : Children) {
    if (c.Name == name) out.push_back(&c);
  }
  return out;
}

// Follows the first match at each step and does not back up: for the path a, b the result is null
// when the first a has no b, even if a second a has one. An empty path gives the node itself.
Node* Node::FindPath(std::span<const std::string_view> path) {
  Node* n = this;
  for (const auto& step : path) {
    n = n->Child(step);
    if (n == nullptr) return nullptr;
  }
  return n;
}

const Node* Node::FindPath(std::span<const std::string_view> path) const {
  return const_cast<Node*>(this)->FindPath(path);
}

Node& Node::Add(Node child) {
  return Children.emplace_back(std::move(child));
}

Node& Node::AddNewPairs(std::string name, std::span<const std::string_view> pairs) {
  Node n(std::move(name));
  n.Attrs.reserve(pairs.size() / 2);
  // Pairs alternate name and value, and a name left over at the end is ignored: five entries give
  // two attributes. Duplicates are not looked for here.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    n.Attrs.push_back(xmltree::Attr{std::string(pairs[i]), std::string(pairs[i + 1])});
  }
  return Children.emplace_back(std::move(n));
}

// Matches by address, not by content, so an equal copy, a deeper descendant or null removes
// nothing and gives false.
bool Node::Remove(const Node* child) {
  for (auto it = Children.begin(); it != Children.end(); ++it) {
    if (&*it == child) {
      Children.erase(it);
      return true;
    }
  }
  return false;
}

size_t Node::RemoveAll(std::string_view name) {
  return std::erase_if(Children, [&](const Node& c) { return c.Name == name; });
}

// This and the next two accept a null node, so lookups can be nested without checking whether the
// inner one found something.
const std::string& AttrOf(const Node* n, std::string_view name) {
  return n ? n->Attr(name) : kEmpty;
}
bool HasAttrOf(const Node* n, std::string_view name) {
  return n && n->HasAttr(name);
}
const Node* ChildOf(const Node* n, std::string_view name) {
  return n ? n->Child(name) : nullptr;
}

// ---- writing ----

void EscapeText(std::string& buf, std::string_view text) {
  escape(buf, text, false);
}
void EscapeAttr(std::string& buf, std::string_view text) {
  escape(buf, text, true);
}

void AppendName(std::string& buf, std::string_view name) {
  if (plainName(name)) {
    buf.append(name);
  } else {
    appendRepairedName(buf, name);
  }
}

// Writes the first attribute of a name and skips later ones, since XML forbids repeats within a
// tag; Attr reads the first one too.
void AppendAttrs(std::string& buf, std::span<const xmltree::Attr> attrs,
                 std::span<const std::string_view> exclude) {
  const size_t n = attrs.size();
  if (n == 0) return;
  bool plain = true;
  for (const auto& a : attrs) {
    if (!plainName(a.Name)) {
      plain = false;
      break;
    }
  }
  auto excluded = [&](std::string_view name) {
    return std::find(exclude.begin(), exclude.end(), name) != exclude.end();
  };
  // Plain names are written as they stand, so comparing the raw ones is enough. Up to 16
  // attributes take at most 120 comparisons and need no allocation for a set.
  if (plain && n <= 16) {
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = attrs[i].Name;
      bool dup = excluded(name);
      for (size_t j = 0; j < i && !dup; ++j) dup = attrs[j].Name == name;
      if (!dup) appendAttr(buf, name, attrs[i].Value, true);
    }
    return;
  }
  // Many attributes, or names that need repair (two different names may repair
  // to the same one): compare the names as they will be written.
  std::vector<std::string> names(n);
  // Holds views into names, which is why that vector has its full size from the start: growing it
  // could move the strings under the views.
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    AppendName(names[i], attrs[i].Name);
    if (excluded(names[i]) || !seen.insert(names[i]).second) continue;
    appendAttr(buf, names[i], attrs[i].Value, true);
  }
}

namespace {

// Writes the start tag and text of n, and its end tag when it has no
// children, in one step, when every name is plain and every value and the
// text are valid UTF-8 (the case for anything the parser produced). Sets
// closed when the element is complete. False, with nothing written, when the
// repairing path must be taken.
bool writeHead(std::string& buf, const Node& n, std::string_view name, bool& closed) {
  // Also the width of skip and plainBits, which keep one bit per attribute; raising it needs wider
  // masks.
  constexpr size_t kMaxFast = 32;
  const size_t na = n.Attrs.size();
  if (na > kMaxFast || !plainName(name)) return false;
  uint32_t skip = 0;
  uint32_t plainBits = 0;
  size_t esc[kMaxFast];
  size_t need = 1 + name.size();
  for (size_t i = 0; i < na; ++i) {
    const auto& a = n.Attrs[i];
    if (!plainName(a.Name)) return false;
    bool dup = false;
    for (size_t j = 0; j < i && !dup; ++j) dup = n.Attrs[j].Name == a.Name;
    if (dup) {
      skip |= 1u << i;
      continue;
    }
    bool plain;
    esc[i] = escapedSize(a.Value, true, plain);
    if (esc[i] == kNeedsRepair) return false;
    if (plain) plainBits |= 1u << i;
    // The 4 are the space, the equals sign and the two quotes.
    need += a.Name.size() + esc[i] + 4;
  }
  bool textPlain = true;
  size_t te = 0;
  if (!n.Text.empty()) {
    te = escapedSize(n.Text, false, textPlain);
    if (te == kNeedsRepair) return false;
  }
  closed = n.Children.empty();
  // Tests the escaped size rather than Text itself: text made up of dropped characters also gives
  // the short form.
  const bool selfClosed = closed && te == 0;
  // "/>" takes 2; otherwise ">" takes 1 and "</", name and ">" take 3 plus the name. For name "a"
  // with text "x" the sum is 2 + 1 + 1 + 4 = 8, the length of "<a>x</a>".
  need += selfClosed ? 2 : 1 + te + (closed ? 3 + name.size() : 0);
  const size_t old = buf.size();
  buf.resize_and_overwrite(old + need, [&](char* d, size_t) {
    char* p = d + old;
    *p++ = '<';
    p = put(p, name);
    for (size_t i = 0; i < na; ++i) {
      if (skip & (1u << i)) continue;
      const auto& a = n.Attrs[i];
      *p++ = ' ';
      p = put(p, a.Name);
      *p++ = '=';
      *p++ = '"';
      p = (plainBits & (1u << i)) ? put(p, a.Value) : writeEscaped(p, a.Value, true);
      *p++ = '"';
    }
    if (selfClosed) {
      *p++ = '/';
      *p++ = '>';
    } else {
      *p++ = '>';
      if (te > 0) p = textPlain ? put(p, n.Text) : writeEscaped(p, n.Text, false);
      if (closed) {
        *p++ = '<';
        *p++ = '/';
        p = put(p, name);
        *p++ = '>';
      }
    }
    return static_cast<size_t>(p - d);
  });
  return true;
}

}  // namespace

// The given name replaces this node's own in both tags, while the children keep theirs. Recursion
// goes one level deeper per tree level, so stack use follows the depth of the tree.
std::string& Node::AppendXMLAs(std::string& buf, std::string_view name) const {
  bool closed = false;
  if (writeHead(buf, *this, name, closed)) {
    if (closed) return buf;
    for (const auto& c : Children) c.AppendXML(buf);
    const size_t old = buf.size();
    // The name passed plainName in writeHead, so the end tag can be copied without repair.
    buf.resize_and_overwrite(old + name.size() + 3, [&](char* d, size_t) {
      char* p = d + old;
      *p++ = '<';
      *p++ = '/';
      p = put(p, name);
      *p++ = '>';
      return static_cast<size_t>(p - d);
    });
    return buf;
  }
  // Names to repair or text to repair: the general path.
  buf.push_back('<');
  AppendName(buf, name);
  AppendAttrs(buf, Attrs);
  buf.push_back('>');
  const size_t mark = buf.size();
  if (!Text.empty()) escape(buf, Text, false);
  // Compares sizes because escaping may have dropped the whole text. The ">" just written is then
  // turned into "/>", making "<a>" into "<a/>".
  if (Children.empty() && buf.size() == mark) {
    buf.back() = '/';
    buf.push_back('>');
    return buf;
  }
  for (const auto& c : Children) c.AppendXML(buf);
  buf.append("</");
  // Repairing the same name again gives the same result, so the end tag matches the start tag.
  AppendName(buf, name);
  buf.push_back('>');
  return buf;
}

// When the result is kNeedsRepair it is not a size, and *plain should not be used.
size_t EscapedSize(std::string_view text, bool attr, bool* plain) {
  bool p;
  const size_t n = escapedSize(text, attr, p);
  if (plain != nullptr) *plain = p;
  return n;
}

// Needs room for the EscapedSize of the same text and attr, and a text for which that was not
// kNeedsRepair. Returns the end of the written bytes and adds no terminator.
char* WriteEscaped(char* out, std::string_view text, bool attr) {
  return writeEscaped(out, text, attr);
}

std::string& Node::AppendXML(std::string& buf) const {
  return AppendXMLAs(buf, Name);
}

std::string Node::String() const {
  std::string s;
  s.reserve(256);
  AppendXML(s);
  return s;
}

// ---- text repair ----

bool ValidXMLRune(char32_t c) {
  // Leaves out the other C0 controls, the surrogates, U+FFFE and U+FFFF.
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsClean(std::string_view text) {
  return clean(text);
}

std::string Sanitize(std::string_view text) {
  if (clean(text)) return std::string(text);
  std::string fixed;
  std::string_view v = text;
  // Broken sequences are repaired before the loop, so what it decodes is valid UTF-8 and is judged
  // by code point alone.
  if (!utf8::Valid(text)) {
    fixed = utf8::RepairRuns(text);
    v = fixed;
  }
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    size_t len;
    const char32_t c = utf8::Decode(v, i, len);
    // Forbidden characters are dropped, not replaced: "a", U+0001, "b" comes out as "ab". The
    // result cannot outgrow v, so the reserve is enough.
    if (ValidXMLRune(c)) out.append(v.data() + i, len);
    i += len;
  }
  return out;
}

}  // namespace kelb::xmltree
