// Whatever the reader accepts must survive encode, decode, encode byte for
// byte, as records, as raw values and as boost::json values.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "json/json.hpp"

namespace json = kelb::json;

namespace {

// One field of each scalar kind plus a byte vector. Fields i and d are listed without omitempty,
// unlike the other fields here.
struct Leaf {
  std::string s;
  int64_t i = 0;
  uint8_t u8 = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  std::vector<uint8_t> bytes;
  static constexpr auto fields() {
    return std::tuple{
        json::field("s", &Leaf::s, json::omitempty),        json::field("i", &Leaf::i),
        json::field("u8", &Leaf::u8, json::omitempty),      json::field("d", &Leaf::d),
        json::field("f", &Leaf::f, json::omitempty),        json::field("b", &Leaf::b, json::omitempty),
        json::field("bytes", &Leaf::bytes, json::omitempty)};
  }
};

// Holds Leaf in a vector, a map and an optional, and itself through kids, so nested input drives
// the record code recursively.
struct Node {
  std::string name;
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, Leaf> table;
  std::optional<Leaf> opt;
  json::Raw raw;
  boost::json::value any;
  std::vector<Node> kids;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Node::name),
                      json::field("leaves", &Node::leaves),
                      json::field("tags", &Node::tags, json::omitempty),
                      json::field("table", &Node::table),
                      json::field("opt", &Node::opt, json::omitempty),
                      json::field("raw", &Node::raw),
                      json::field("any", &Node::any, json::omitempty),
                      json::field("kids", &Node::kids)};
  }
};

// Calls abort instead of using assert, so the checks still stop the fuzzer in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(in);

  // Raw values: accepted exactly when valid, compacted once for good.
  std::string raw;
  // Equality tests both directions: refusing valid text aborts just as accepting invalid text
  // does.
  check(json::AppendRaw(raw, in).has_value() == valid);
  if (valid) {
    check(json::Valid(raw));
    std::string again;
    check(json::AppendRaw(again, raw).has_value());
    check(again == raw);
    check(json::Valid(json::Indent(raw)));
  }

  // Records.
  Node n;
  // Valid JSON may still fail to decode into a Node, so a refusal here is no error; only success
  // must imply validity.
  if (json::Decode(in, n)) {
    check(valid);
    auto first = json::Encode(n);
    check(first.has_value());
    // Raw values keep their bytes; everything else is repaired.
    if (kelb::utf8::Valid(in)) check(kelb::utf8::Valid(*first));
    // A fresh Node, so that values left in n cannot hide a field lost in the first encoding.
    Node back;
    check(json::Decode(*first, back).has_value());
    auto second = json::Encode(back);
    // The two encodings are compared with each other, not with the input, whose layout need not
    // survive decoding. Testing has_value first keeps a failed result from being dereferenced.
    check(second.has_value() && *second == *first);
  }

  // Arbitrary values.
  if (auto v = json::Parse(in)) {
    // One direction only: text that Valid accepts but Parse refuses skips this block without
    // aborting.
    check(valid);
    auto first = json::Serialize(*v);
    check(first.has_value());
    auto back = json::Parse(*first);
    check(back.has_value());
    auto second = json::Serialize(*back);
    check(second.has_value() && *second == *first);
  }
  return 0;
}
