#include "xmltree/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "xmltree/plain.hpp"
#include "xmltree/scan.hpp"
#include "xmltree/short_copy.hpp"

namespace kelb::xmltree {

namespace {

enum class Err : uint8_t { None, NoRoot, Syntax, Eof, TooDeep, Mismatch };

Error toError(Err e) {
  switch (e) {
    case Err::NoRoot:
      return ErrNoRoot;
    case Err::Syntax:
      return ErrSyntax;
    case Err::Eof:
      return ErrUnexpectedEOF;
    case Err::TooDeep:
      return ErrTooDeep;
    case Err::Mismatch:
      return ErrMismatchedEndTag;
    case Err::None:
      break;
  }
  return ErrSyntax;
}

struct NameTerms {
  bool t[256];
};
constexpr NameTerms makeTerms() {
  NameTerms n{};
  for (unsigned char c : {'\0', '\t', '\n', '\r', ' ', '"', '\'', '/', '<', '=', '>'}) n.t[c] = true;
  return n;
}
constexpr NameTerms kTerms = makeTerms();

// What a scan over a value or text notes: an "&" (references to decode), or a
// byte that Sanitize may have to change (controls, anything non-ASCII).
enum : uint8_t { kAmp = 1, kUnclean = 2 };
struct ScanTable {
  uint8_t c[256];
};
constexpr ScanTable makeScan() {
  ScanTable t{};
  for (int b = 0; b < 256; ++b) {
    if (b == '&') t.c[b] = kAmp;
    if (b >= 0x80 || (b < 0x20 && b != '\t' && b != '\n' && b != '\r')) t.c[b] = kUnclean;
  }
  return t;
}
constexpr ScanTable kScan = makeScan();

// Eight bytes at a time: whether a word holds none of the stop byte, "&", a
// control character or a non-ASCII byte, so that a scan can step over it.
constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t zeroByte(uint64_t v) {
  return (v - kLowBits) & ~v & kHighBits;
}
inline bool quietWord(uint64_t v, uint64_t stop) {
  return (zeroByte(v ^ stop) | zeroByte(v ^ (kLowBits * '&')) | ((v - kLowBits * 0x20) & ~v & kHighBits) |
          (v & kHighBits)) == 0;
}

// Scans from i to the next stop byte, noting in flags what lies between.
// Returns its position, or n when there is none.
inline size_t scanTo(const char* d, size_t i, size_t n, char stop, uint8_t& flags) {
#if defined(KELB_XMLTREE_SSE2)
  // Most values end inside the first sixteen bytes: one test finds the end.
  for (; i + 16 <= n; i += 16) {
    for (uint32_t m = valueStops(load16(d + i), stop); m != 0; m &= m - 1) {
      const size_t j = i + static_cast<size_t>(__builtin_ctz(m));
      if (d[j] == stop) return j;
      flags |= kScan.c[static_cast<unsigned char>(d[j])];
    }
  }
#endif
  const uint64_t stopWord = kLowBits * static_cast<unsigned char>(stop);
  for (;;) {
    while (i + 8 <= n && quietWord(load8(d + i), stopWord)) i += 8;
    const size_t end = std::min(n, i + 8);
    for (; i < end; ++i) {
      if (d[i] == stop) return i;
      flags |= kScan.c[static_cast<unsigned char>(d[i])];
    }
    if (i >= n) return n;
  }
}

// Sets an empty string to a piece of the input. Short pieces, which is nearly
// every name and value, fit in the string itself and are copied in place
// without a call (a string built elsewhere and moved in would be copied again).
inline void fill(std::string& s, std::string_view v) {
  // Longer than the string's own buffer (15 bytes in libstdc++): a plain copy.
  if (v.size() > 15) {
    s.assign(v);
    return;
  }
  // The size given to the callback is not used: libstdc++ 12 passes the new
  // capacity there when the string grows.
  s.resize_and_overwrite(v.size(), [&](char* p, size_t) {
    copyShort(p, v.data(), v.size());
    return v.size();
  });
}

inline bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Children and attributes are collected here while an element is read and then
// moved into vectors of exactly the right size, so that a parse allocates once
// per list rather than once per growth step. One per thread, reused by every
// parse on it; a parse leaves it as it found it.
struct RawAttr {
  std::string_view name;
  std::string_view raw;
  uint8_t flags;
};

struct Scratch {
  std::vector<Node> nodes;
  std::vector<RawAttr> raws;
  std::string value;
};
thread_local Scratch tScratch;
// Set while a parse on this thread uses tScratch: a parse started from inside
// a sink's callback takes scratch space of its own.
thread_local bool tScratchBusy = false;

// Longest distance from "&" to its ";" for a reference to be decoded.
constexpr size_t kMaxRef = 12;

bool charRef(std::string& out, std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return false;
  uint64_t v = 0;
  if (name[1] == 'x' || name[1] == 'X') {
    const std::string_view d = name.substr(2);
    if (d.empty()) return false;
    for (char c : d) {
      int x;
      if (c >= '0' && c <= '9') {
        x = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        x = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        x = c - 'A' + 10;
      } else {
        return false;
      }
      v = v * 16 + static_cast<uint64_t>(x);
    }
  } else {
    const std::string_view d = name.substr(1);
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // The name is at most 11 bytes long, so v cannot have wrapped.
  if (v >= 0x110000) return false;
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v >= 0xD800 && v <= 0xDFFF) {
    out.append(utf8::kReplacementUTF8);
  } else {
    utf8::Append(out, static_cast<char32_t>(v));
  }
  return true;
}

void appendUnescaped(std::string& out, std::string_view s) {
  if (s.empty()) return;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const void* hit = std::memchr(s.data() + i, '&', n - i);
    if (hit == nullptr) {
      out.append(s.data() + i, n - i);
      return;
    }
    const size_t amp = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    out.append(s.data() + i, amp - i);
    // Only a ";" close behind the "&" makes a reference; looking no further
    // keeps a text full of "&" linear.
    const size_t window = std::min(kMaxRef, n - amp - 1);
    const void* semiHit = std::memchr(s.data() + amp + 1, ';', window);
    if (semiHit == nullptr) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    const size_t semi = static_cast<size_t>(static_cast<const char*>(semiHit) - s.data());
    const std::string_view name = s.substr(amp + 1, semi - amp - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (!charRef(out, name)) {
      out.append(s.data() + amp, semi + 1 - amp);
    }
    i = semi + 1;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in), owner_(!tScratchBusy), s_(owner_ ? tScratch : own_) {
    tScratchBusy = true;
  }
  ~Parser() {
    // After an error the lists still hold the pieces of the failed element.
    s_.nodes.clear();
    s_.raws.clear();
    if (!owner_) return;
    tScratchBusy = false;
    if (s_.nodes.capacity() > 1024) std::vector<Node>().swap(s_.nodes);
    if (s_.raws.capacity() > 4096) std::vector<RawAttr>().swap(s_.raws);
    if (s_.value.capacity() > 65536) std::string().swap(s_.value);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool atEnd() const { return pos_ >= in_.size(); }
  // A new empty node on top of the stack for a top-level element, and taking
  // it off again once read.
  size_t push() {
    s_.nodes.emplace_back();
    return s_.nodes.size() - 1;
  }
  Node pop() {
    Node n = std::move(s_.nodes.back());
    s_.nodes.pop_back();
    return n;
  }
  char peek() const { return in_[pos_]; }
  void skipTo(size_t p) { pos_ = p; }
  size_t pos() const { return pos_; }

  Err skipMisc() {
    for (;;) {
      while (pos_ < in_.size() && isWS(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) return Err::None;
      if (startsWith("\xEF\xBB\xBF")) {
        pos_ += 3;
      } else if (startsWith("<?")) {
        if (!skipPast("?>", pos_ + 2)) return Err::Eof;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->", pos_ + 4)) return Err::Eof;
      } else if (startsWith("<!")) {
        if (!skipDoctype()) return Err::Eof;
      } else {
        return Err::None;
      }
    }
  }

  // Reads the element whose "<" is at the current position into the node at
  // index at of the node stack (an index, not a reference: the stack grows
  // while the element's children are read onto it). An element with a sink (the root of ParseRoot, or a child
  // that its parent's sink asks for with SinkFor) goes to that sink piece by piece instead, and its own text
  // is not kept; sunk tells the caller so.
  Err element(size_t at, ElementSink* sink, ElementSink* parent, bool& sunk) {
    auto& nodes = s_.nodes;
    ++pos_;
    const std::string_view name = readName();
    if (name.empty()) return Err::Syntax;
    if (parent != nullptr) sink = parent->SinkFor(name);
    sunk = sink != nullptr;
    if (sink != nullptr) {
      sink->OnName(name);
    } else {
      fill(nodes[at].Name, name);
    }
    // The attributes are found first and made into strings once their number
    // is known. The list is empty here: every element takes its attributes
    // before it reads its content.
    auto& raws = s_.raws;
    bool selfClosed = false;
    for (;;) {
      const char* d = in_.data();
      const size_t n = in_.size();
      // Between attributes there is nearly always one space, and around "="
      // nothing: those cases cost one compare each.
      if (pos_ + 1 < n && d[pos_] == ' ' && static_cast<unsigned char>(d[pos_ + 1]) > ' ') {
        ++pos_;
      } else {
        skipWS();
      }
      if (atEnd()) return Err::Eof;
      const char c = in_[pos_];
      if (c == '/') {
        if (pos_ + 1 >= in_.size()) return Err::Eof;
        if (in_[pos_ + 1] != '>') return Err::Syntax;
        pos_ += 2;
        selfClosed = true;
        break;
      }
      if (c == '>') {
        ++pos_;
        break;
      }
      const std::string_view aname = readName();
      if (aname.empty()) return Err::Syntax;
      if (pos_ >= n || d[pos_] != '=') {
        skipWS();
        if (atEnd()) return Err::Eof;
        if (in_[pos_] != '=') return Err::Syntax;
      }
      ++pos_;
      if (pos_ >= n || (d[pos_] != '"' && d[pos_] != '\'')) {
        skipWS();
        if (atEnd()) return Err::Eof;
      }
      const char q = in_[pos_];
      if (q != '"' && q != '\'') return Err::Syntax;
      ++pos_;
      // One pass finds the closing quote and notes whether the value needs
      // decoding or repair at all.
      const size_t from = pos_;
      uint8_t flags = 0;
      const size_t i = scanTo(d, from, n, q, flags);
      if (i >= n) return Err::Eof;
      pos_ = i + 1;
      raws.push_back(RawAttr{aname, std::string_view(d + from, i - from), flags});
    }
    if (sink != nullptr) {
      for (const auto& r : raws) sink->OnAttr(r.name, decoded(r.raw, r.flags));
    } else if (!raws.empty()) {
      auto& attrs = nodes[at].Attrs;
      attrs.reserve(raws.size());
      for (const auto& r : raws) {
        Attr& a = attrs.emplace_back();
        fill(a.Name, r.name);
        if (r.flags == 0) {
          fill(a.Value, r.raw);
        } else {
          decodeInto(a.Value, r.raw, r.flags);
        }
      }
    }
    raws.clear();
    if (selfClosed) return Err::None;
    if (++depth_ > kMaxDepth) return Err::TooDeep;

    const size_t childBase = s_.nodes.size();
    uint8_t textFlags = 0;
    for (;;) {
      if (atEnd()) return Err::Eof;
      if (in_[pos_] != '<') {
        const size_t from = pos_;
        const size_t n = in_.size();
        const char* d = in_.data();
        uint8_t flags = 0;
        const size_t i = scanTo(d, from, n, '<', flags);
        if (i >= n) return Err::Eof;
        pos_ = i;
        if (sink != nullptr) continue;
        textFlags |= flags;
        if (flags & kAmp) {
          appendUnescaped(nodes[at].Text, in_.substr(from, i - from));
        } else {
          nodes[at].Text.append(in_.data() + from, i - from);
        }
        continue;
      }
      if (startsWith("</")) {
        pos_ += 2;
        if (readName() != name) return Err::Mismatch;
        skipWS();
        if (atEnd()) return Err::Eof;
        if (in_[pos_] != '>') return Err::Syntax;
        ++pos_;
        --depth_;
        break;
      }
      if (startsWith("<!--")) {
        if (!skipPast("-->", pos_ + 4)) return Err::Eof;
        continue;
      }
      if (startsWith("<![CDATA[")) {
        const size_t from = pos_ + 9;
        const size_t end = in_.find("]]>", from);
        if (end == std::string_view::npos) return Err::Eof;
        if (sink == nullptr) {
          nodes[at].Text.append(in_.data() + from, end - from);
          textFlags |= kUnclean;  // raw bytes: always checked
        }
        pos_ = end + 3;
        continue;
      }
      if (startsWith("<?")) {
        if (!skipPast("?>", pos_ + 2)) return Err::Eof;
        continue;
      }
      if (startsWith("<!")) return Err::Syntax;
      if (sink != nullptr && plainChild(*sink)) continue;
      // The child is read in place on top of the stack, where it stays as a
      // finished child of this element unless it goes to a sink.
      const size_t child = nodes.size();
      nodes.emplace_back();
      bool childSunk = false;
      const Err e = element(child, nullptr, sink, childSunk);
      if (e != Err::None) return e;
      if (childSunk || sink != nullptr) {
        if (!childSunk) sink->OnChild(std::move(nodes[child]));
        nodes.pop_back();
      }
    }
    if (sink != nullptr) return Err::None;

    const size_t nChildren = s_.nodes.size() - childBase;
    if (nChildren > 0) {
      Node& node = nodes[at];
      node.Children.reserve(nChildren);
      auto first = s_.nodes.begin() + static_cast<std::ptrdiff_t>(childBase);
      node.Children.insert(node.Children.end(), std::make_move_iterator(first),
                           std::make_move_iterator(s_.nodes.end()));
      s_.nodes.erase(first, s_.nodes.end());
    }
    Node& node = nodes[at];
    if (!node.Text.empty()) {
      // References may have produced forbidden characters, so decoded text is
      // checked as well as text with suspicious bytes.
      if ((textFlags & (kUnclean | kAmp)) && !IsClean(node.Text)) node.Text = Sanitize(node.Text);
      // Indentation between children is not text.
      if (nChildren > 0 && !utf8::HasNonSpace(node.Text)) node.Text = std::string();
    }
    return Err::None;
  }

 private:
  // A child that the sink takes as plain content (ElementSink::WantsPlain),
  // read without building anything when it is plain; false, with nothing
  // read, when it must be read as usual.
  bool plainChild(ElementSink& sink) {
    const char* d = in_.data();
    const size_t n = in_.size();
    size_t i = pos_ + 1;
    while (i < n && !kTerms.t[static_cast<unsigned char>(d[i])]) ++i;
    const std::string_view name(d + pos_ + 1, i - pos_ - 1);
    if (name.empty() || depth_ + 1 > kMaxDepth || !sink.WantsPlain(name)) return false;
    while (i < n && isWS(d[i])) ++i;
    if (i + 1 < n && d[i] == '/' && d[i + 1] == '>') {
      sink.OnPlain(name, {}, false, nullptr);
      pos_ = i + 2;
      return true;
    }
    if (i >= n || d[i] != '>') return false;
    const size_t from = ++i;
    bool spaced = false, any = false;
    // Positions from the start of the content.
    const std::string_view content = in_.substr(from);
    PlainIndex index;
    for (;;) {
      const size_t j = i;
      while (i < n && isWS(d[i])) ++i;
      spaced |= i != j;
      if (i + 1 >= n || d[i] != '<') return false;
      if (d[i + 1] == '/') break;
      const size_t size = PlainElementSize(in_, i, depth_ + 1);
      if (size == 0) return false;
      if (!spaced) index.Add(content, i - from, size);
      i += size;
      any = true;
    }
    // Whitespace alone is the element's text.
    if (spaced && !any) return false;
    const size_t to = i;
    i += 2;
    if (n - i < name.size() || in_.substr(i, name.size()) != name) return false;
    i += name.size();
    while (i < n && isWS(d[i])) ++i;
    if (i >= n || d[i] != '>') return false;
    sink.OnPlain(name, std::string_view(d + from, to - from), spaced, spaced ? nullptr : &index);
    pos_ = i + 1;
    return true;
  }

  bool startsWith(std::string_view m) const { return in_.substr(pos_, m.size()) == m; }

  bool skipPast(std::string_view marker, size_t from) {
    const size_t at = from <= in_.size() ? in_.find(marker, from) : std::string_view::npos;
    if (at == std::string_view::npos) return false;
    pos_ = at + marker.size();
    return true;
  }

  // A declaration such as DOCTYPE, whose internal subset may hold ">".
  bool skipDoctype() {
    int brackets = 0;
    for (size_t i = pos_; i < in_.size(); ++i) {
      const char c = in_[i];
      if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }

  // The scanning loops work on locals: the compiler cannot keep members in
  // registers across the character loads.
  void skipWS() {
    const char* d = in_.data();
    const size_t n = in_.size();
    size_t i = pos_;
    while (i < n && isWS(d[i])) ++i;
    pos_ = i;
  }

  std::string_view readName() {
    const char* d = in_.data();
    const size_t n = in_.size();
    const size_t start = pos_;
    size_t i = start;
#if defined(KELB_XMLTREE_SSE2)
    for (; i + 16 <= n; i += 16) {
      for (uint32_t m = nameStops(load16(d + i)); m != 0; m &= m - 1) {
        const size_t j = i + static_cast<size_t>(__builtin_ctz(m));
        if (kTerms.t[static_cast<unsigned char>(d[j])]) {
          pos_ = j;
          return std::string_view(d + start, j - start);
        }
      }
    }
#endif
    while (i < n && !kTerms.t[static_cast<unsigned char>(d[i])]) ++i;
    pos_ = i;
    return std::string_view(d + start, i - start);
  }

  static void decodeInto(std::string& out, std::string_view raw, uint8_t flags) {
    if (flags & kAmp) {
      appendUnescaped(out, raw);
      if (!IsClean(out)) out = Sanitize(out);
    } else {
      out = Sanitize(raw);
    }
  }

  // The value of a root attribute: the input itself when it needs nothing.
  std::string_view decoded(std::string_view raw, uint8_t flags) {
    if (flags == 0) return raw;
    s_.value.clear();
    decodeInto(s_.value, raw, flags);
    return s_.value;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool owner_;
  Scratch own_;
  Scratch& s_;
};

}  // namespace

namespace {

// The root element of a document, read into the node stack or into a sink.
Err root(Parser& p, ElementSink* sink) {
  const Err e = p.skipMisc();
  if (e != Err::None) return e;
  if (p.atEnd()) return Err::NoRoot;
  if (p.peek() != '<') return Err::Syntax;
  bool sunk;
  return p.element(p.push(), sink, nullptr, sunk);
}

}  // namespace

Result<Node> Parse(std::string_view in) {
  Parser p(in);
  const Err e = root(p, nullptr);
  if (e != Err::None) return Fail(toError(e));
  return p.pop();
}

Status ParseRoot(std::string_view in, ElementSink& sink) {
  Parser p(in);
  const Err e = root(p, &sink);
  if (e != Err::None) return Fail(toError(e));
  return Ok();
}

Fragment ParseFragment(std::string_view in) {
  Fragment f;
  Parser p(in);
  for (;;) {
    const Err e = p.skipMisc();
    if (e != Err::None) {
      f.Err = toError(e);
      return f;
    }
    if (p.atEnd()) return f;
    if (p.peek() == '<') {
      bool sunk;
      const Err ee = p.element(p.push(), nullptr, nullptr, sunk);
      if (ee != Err::None) {
        f.Err = toError(ee);
        return f;
      }
      f.Elements.push_back(p.pop());
      continue;
    }
    const size_t lt = in.find('<', p.pos());
    if (lt == std::string_view::npos) return f;
    p.skipTo(lt);
  }
}

std::string Unescape(std::string_view in) {
  if (in.empty() || std::memchr(in.data(), '&', in.size()) == nullptr) return std::string(in);
  std::string out;
  out.reserve(in.size());
  appendUnescaped(out, in);
  return out;
}

}  // namespace kelb::xmltree
