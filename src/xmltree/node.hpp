// The small XML element tree that carries CoT details, checklists, icon sets and
// the other XML documents of the server.
//
// A Node is a plain value: name, attributes in document order, children in
// document order, and one text. Copying a Node copies the whole tree (Clone
// says so explicitly); moving it moves the tree. Children are held by value, so
// a child's identity is its address inside its parent's Children vector: it is
// stable until that vector changes (Add, AddNew, Remove, RemoveAll or any direct
// edit), exactly like any std::vector element.
//
// Nothing here is synchronized: a tree that other threads may read is changed
// only on a copy.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelb::xmltree {

struct Attr {
  std::string Name;
  std::string Value;

  bool operator==(const Attr&) const = default;
};

class Node {
 public:
  std::string Name;
  std::vector<xmltree::Attr> Attrs;
  std::vector<Node> Children;
  std::string Text;

  Node() = default;
  explicit Node(std::string name) : Name(std::move(name)) {}

  bool operator==(const Node&) const = default;

  // Attributes. Lookups see the first attribute of a name; a missing one reads
  // as the empty text. The returned reference lives as long as the attribute.
  const std::string& Attr(std::string_view name) const;
  bool HasAttr(std::string_view name) const;
  // Replaces the value of the first attribute of that name in place, or appends
  // a new attribute at the end.
  Node& SetAttr(std::string_view name, std::string_view value);
  // Removes every attribute of that name.
  void RemoveAttr(std::string_view name);

  // Children.
  Node* Child(std::string_view name);
  const Node* Child(std::string_view name) const;
  // Every child of that name, in order (pointers into Children).
  std::vector<Node*> All(std::string_view name);
  std::vector<const Node*> All(std::string_view name) const;
  // Follows a path of child names, first match at each step; null when a step
  // finds nothing; the node itself for an empty path.
  template <typename... Names>
  Node* Find(const Names&... names) {
    const std::array<std::string_view, sizeof...(Names)> path{std::string_view(names)...};
    return FindPath(path);
  }
  template <typename... Names>
  const Node* Find(const Names&... names) const {
    const std::array<std::string_view, sizeof...(Names)> path{std::string_view(names)...};
    return FindPath(path);
  }
  Node* FindPath(std::span<const std::string_view> path);
  const Node* FindPath(std::span<const std::string_view> path) const;

  // Appends child as the last child and returns the stored child.
  Node& Add(Node child);
  // Appends a new child with attributes from alternating names and values (a
  // trailing name without a value is ignored) and returns it.
  template <typename... Pairs>
  Node& AddNew(std::string name, const Pairs&... pairs) {
    const std::array<std::string_view, sizeof...(Pairs)> kv{std::string_view(pairs)...};
    return AddNewPairs(std::move(name), kv);
  }
  Node& AddNewPairs(std::string name, std::span<const std::string_view> pairs);
  // Removes the child that is this very object (identity, not name).
  bool Remove(const Node* child);
  bool Remove(const Node& child) { return Remove(&child); }
  // Removes every child of that name and returns how many went.
  size_t RemoveAll(std::string_view name);

  // A deep copy that shares nothing with this tree.
  Node Clone() const { return *this; }
  // Pre-order walk: visit(node) is called for this node and, only where it
  // returns true, for that node's descendants. The visitor may edit the node it
  // is given, including its Children before they are walked.
  template <typename Visit>
  void Walk(Visit&& visit) {
    walkImpl<Node>(*this, visit);
  }
  template <typename Visit>
  void Walk(Visit&& visit) const {
    walkImpl<const Node>(*this, visit);
  }
  // No children and no text (attributes do not matter).
  bool Leaf() const { return Children.empty() && Text.empty(); }

  // Appends the element as XML: no declaration, no indentation, text before the
  // children, self-closed when nothing is inside. Values and texts are escaped
  // and repaired; names are repaired so that the output is always well-formed
  // (see AppendName); a repeated attribute name is written once, first value.
  // Only the buffer grows; nothing else is allocated for valid input.
  std::string& AppendXML(std::string& buf) const;
  // The same, written under another element name (the element's own Name is
  // not used); the CoT event writer puts any detail element under "detail".
  std::string& AppendXMLAs(std::string& buf, std::string_view name) const;
  std::string String() const;

 private:
  template <typename N, typename Visit>
  static void walkImpl(N& n, Visit& visit) {
    if (!visit(n)) return;
    // By index: the visitor may have changed the list of this node's children.
    for (size_t i = 0; i < n.Children.size(); ++i) walkImpl<N>(n.Children[i], visit);
  }
};

// New(name): a new element with that name and nothing else.
inline Node New(std::string name) {
  return Node(std::move(name));
}

// Lookups that accept an absent node, for chains such as
// AttrOf(ev.D("contact"), "callsign").
const std::string& AttrOf(const Node* n, std::string_view name);
bool HasAttrOf(const Node* n, std::string_view name);
const Node* ChildOf(const Node* n, std::string_view name);

// Escaping for element content (EscapeText) and double-quoted attribute values
// (EscapeAttr). Invalid UTF-8 is first repaired (one U+FFFD per run of invalid
// bytes); "&", "<", ">" and carriage return are always escaped, tab, line feed
// and the double quote only in attribute values; characters that XML forbids
// are dropped.
void EscapeText(std::string& buf, std::string_view text);
void EscapeAttr(std::string& buf, std::string_view text);

// Low-level pieces of the writer, for writers that lay out a whole start tag
// at once (the CoT event writer). EscapedSize is the exact length that
// EscapeText (attr false) or EscapeAttr (attr true) would append, or
// kNeedsRepair when the text is not valid UTF-8 (then use those instead); plain
// tells that the text is written unchanged. WriteEscaped writes the escaped
// form of valid UTF-8 text at out, which has room for EscapedSize bytes, and
// returns the end.
inline constexpr size_t kNeedsRepair = static_cast<size_t>(-1);
size_t EscapedSize(std::string_view text, bool attr, bool* plain = nullptr);
char* WriteEscaped(char* out, std::string_view text, bool attr);

// Appends an element or attribute name so that it is a well-formed XML name:
// invalid UTF-8 is repaired, every character not allowed at its place becomes
// "_", and an empty name is written as "_". Valid names are copied unchanged.
void AppendName(std::string& buf, std::string_view name);

// Appends each attribute as ` name="value"`, names repaired as by AppendName
// and values escaped as by EscapeAttr. An attribute whose written name repeats
// an earlier one, or is listed in exclude, is left out: XML allows a name once.
void AppendAttrs(std::string& buf, std::span<const xmltree::Attr> attrs,
                 std::span<const std::string_view> exclude = {});

// The text with invalid UTF-8 repaired and forbidden characters removed.
std::string Sanitize(std::string_view text);
// Whether Sanitize would return the text unchanged.
bool IsClean(std::string_view text);

// Whether c is a character XML allows in text.
bool ValidXMLRune(char32_t c);

}  // namespace kelb::xmltree
