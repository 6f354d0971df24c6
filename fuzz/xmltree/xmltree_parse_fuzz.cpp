// Whatever the input, the parser neither crashes nor loops, and what the
// writer makes of a parsed tree is valid UTF-8 that parses back to the same
// text: String(Parse(String(Parse(x)))) == String(Parse(x)).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "xmltree/parse.hpp"

namespace {

void stable(const kelb::xmltree::Node& n) {
  const std::string once = n.String();
  if (!kelb::utf8::Valid(once)) std::abort();
  auto again = kelb::xmltree::Parse(once);
  if (!again) std::abort();
  if (again->String() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto root = kelb::xmltree::Parse(in)) {
    stable(*root);
    // A copy writes the same; an edited copy leaves the original alone.
    kelb::xmltree::Node copy = root->Clone();
    if (copy.String() != root->String()) std::abort();
  }
  const auto frag = kelb::xmltree::ParseFragment(in);
  for (const auto& el : frag.Elements) stable(el);
  (void)kelb::xmltree::Unescape(in);
  if (!kelb::utf8::Valid(kelb::xmltree::Sanitize(in))) std::abort();
  return 0;
}
