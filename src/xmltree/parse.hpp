// Reading XML into Node trees: forgiving of input (prologue skipped, unknown
// entities kept literally, invalid UTF-8 repaired, forbidden characters
// removed), exact about structure (every structural fault is an error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmltree/node.hpp"

namespace kelb::xmltree {

class PlainIndex;

inline constexpr ErrorId ErrNoRoot{"xml: no root element"};
inline constexpr ErrorId ErrSyntax{"xml: syntax error"};
inline constexpr ErrorId ErrUnexpectedEOF{"xml: unexpected end of input"};
inline constexpr ErrorId ErrTooDeep{"xml: nesting too deep"};
inline constexpr ErrorId ErrMismatchedEndTag{"xml: mismatched end tag"};

// At most this many elements may be open at once.
inline constexpr int kMaxDepth = 128;

// The root element of a document; whatever follows it is not looked at.
Result<Node> Parse(std::string_view in);

// For readers that build their own record straight from a document (the CoT
// event): the root element's name, attributes and children are handed to a
// sink one by one instead of being collected in a Node, and the root's own
// text is dropped. A sink may ask for any child element to come to another
// sink the same way (SinkFor); other children come as Nodes (OnChild).
// Everything else, errors included, is as for Parse, and a sink must not act
// on what it got until ParseRoot has succeeded. Views are valid only during
// the call; a child Node may be kept (moved from).
class ElementSink {
 public:
  virtual void OnName(std::string_view name) = 0;
  virtual void OnAttr(std::string_view name, std::string_view value) = 0;
  virtual void OnChild(Node&& child) = 0;
  virtual ElementSink* SinkFor(std::string_view childName) { return nullptr; }
  // A child that the sink would rather take as plain content (plain.hpp):
  // when its start tag has no attributes and what it holds is plain, OnPlain
  // gets that content instead of a Node. Spaced content has whitespace between
  // its elements, which is not part of it. Anything else comes as usual.
  // Content that is not spaced comes with the index of its elements.
  virtual bool WantsPlain(std::string_view childName) { return false; }
  virtual void OnPlain(std::string_view childName, std::string_view content, bool spaced,
                       const PlainIndex* index) {}

 protected:
  ~ElementSink() = default;
};
Status ParseRoot(std::string_view in, ElementSink& sink);

// Every top-level element of the input, skipping text between them. Err holds
// the error that ended the reading, if any; Elements then holds the elements
// completed before it (a cut-off last element is discarded).
struct Fragment {
  std::vector<Node> Elements;
  std::optional<Error> Err;
};
Fragment ParseFragment(std::string_view in);

// The text with the five predefined entities and character references decoded;
// anything else after "&" is kept literally.
std::string Unescape(std::string_view in);

}  // namespace kelb::xmltree
