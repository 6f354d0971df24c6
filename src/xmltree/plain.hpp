// Plain XML: elements in exactly the form that Node::AppendXML writes, with
// nothing in them that the writer would change. Such bytes read back into a
// tree that writes them out unchanged, so a reader can keep them as they are
// and answer lookups from them directly, without building a tree at all.
//
// An element is plain when its names are ASCII XML names; every attribute is
// written as ` name="value"` (one space before, none around "=", double
// quotes) with no name twice; no value or text holds a byte the writer would
// escape or drop (& < > controls, carriage return; in values also tab, line
// feed, the double quote) or anything that is not valid UTF-8; it holds no
// comment, CDATA or processing instruction; it is self-closed ("<a/>", no
// space before "/") when it holds nothing; and it holds either text alone or
// child elements alone, never both. Plain content is a run of plain elements
// with nothing between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelb::xmltree {

class Node;

// One element of plain content, as views into it.
struct PlainElement {
  std::string_view Name;
  std::string_view Attrs;    // every attribute, each written as ` name="value"`
  std::string_view Content;  // between the start and the end tag; empty when self-closed
  std::string_view Whole;    // from "<" to the end of the element

  // The value of the first attribute of that name, or the empty text.
  std::string_view Attr(std::string_view name) const;
  bool HasAttr(std::string_view name) const;
  // The element's text (its content when it has no children).
  std::string_view Text() const;
  bool HasChildren() const { return !Content.empty() && Content.front() == '<'; }
};

// Where the first elements of plain content lie, so that a lookup of an
// element by name compares a few names instead of walking the bytes. It
// holds positions only: the content is passed to every call and must be the
// one it was built for. Elements past the first kMax (or one too large to
// note) are found by walking from the end of the last noted one.
class PlainIndex {
 public:
  static constexpr size_t kMax = 12;

  void Clear() {
    count_ = 0;
    full_ = false;
  }
  // Notes the whole plain element of size bytes at content[at], which
  // follows the last one noted (with nothing but whitespace between).
  void Add(std::string_view content, size_t at, size_t size);
  // Notes every element of plain content (spaced or not).
  void Build(std::string_view content);

  // The first element of that name.
  bool Find(std::string_view content, std::string_view name, PlainElement& out) const;
  // Calls f(const PlainElement&) for every element, in order.
  template <typename F>
  void Each(std::string_view content, F&& f) const;

 private:
  struct Entry {
    std::uint32_t at;
    std::uint32_t size;
    std::uint16_t name;   // the name's size
    std::uint16_t attrs;  // the attributes' size
  };
  PlainElement get(std::string_view content, size_t i) const;
  void note(size_t at, size_t size, size_t name, size_t attrs);

  std::array<Entry, kMax> entries_;  // only the first count_ are set
  std::uint8_t count_ = 0;
  bool full_ = false;      // more elements may follow rest_
  size_t rest_ = 0;        // where the elements not noted start, when full_
};

// Takes the first element off plain content (anything before it, such as
// the whitespace of spaced content, is skipped); false when none is left.
bool NextPlain(std::string_view& rest, PlainElement& out);

// Takes the first attribute off a PlainElement's Attrs; false when none is left.
bool NextPlainAttr(std::string_view& attrs, std::string_view& name, std::string_view& value);

// Appends plain content; spaced content has whitespace between its elements,
// which is left out.
void AppendPlainContent(std::string& buf, std::string_view content, bool spaced);

// Adds the elements of plain content (spaced or not) to parent's children.
void BuildPlain(Node& parent, std::string_view content);

// The first element of that name in plain content.
bool FindPlain(std::string_view content, std::string_view name, PlainElement& out);

// The size of the plain element whose "<" is at in[at], or 0 when what starts
// there is not a whole plain element. open is how many elements enclose it;
// one that would open more than the reader allows is not plain.
size_t PlainElementSize(std::string_view in, size_t at, int open);

// Whether the value (attr true) or element text (attr false) is written by
// the writer exactly as it is and read back unchanged.
bool PlainValue(std::string_view s, bool attr);
// Whether the name is written unchanged: an ASCII XML name.
bool PlainName(std::string_view s);

// Appends <name a="v" .../> for plain names and values given as alternating
// names and values; false, with nothing appended, when one is not plain.
bool AppendPlainLeaf(std::string& buf, std::string_view name, const std::string_view* pairs, size_t npairs);

template <typename F>
void PlainIndex::Each(std::string_view content, F&& f) const {
  for (size_t i = 0; i < count_; ++i) f(get(content, i));
  if (!full_) return;
  std::string_view rest = content.substr(rest_);
  PlainElement e;
  while (NextPlain(rest, e)) f(e);
}

}  // namespace kelb::xmltree
