// Arbitrary JSON as boost::json::value, read and written by the program's
// own reader and writer (so numbers and strings follow the same rules as
// records), and records turned into values for building replies.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace kelb::json {

// Parses one JSON text. Integers become int64 (or uint64 when only that
// fits), other numbers double; a member that stands twice keeps its first
// place and its later value.
Result<boost::json::value> Parse(std::string_view text);

// Compact text, object members in their stored order. Fails only on a
// double that is NaN or infinite.
Result<std::string> Serialize(const boost::json::value& v);
// Two-space indentation and a final line feed.
Result<std::string> SerializePretty(const boost::json::value& v);

template <>
struct Codec<boost::json::value> {
  static Status Encode(std::string& out, const boost::json::value& v);
  static Status Decode(Reader& r, boost::json::value& v);
  static bool Empty(const boost::json::value& v) { return v.is_null(); }
};

// A record (or any encodable value) as a boost::json::value.
template <class T>
Result<boost::json::value> ToValue(const T& v) {
  auto text = Encode(v);
  if (!text) return std::unexpected(text.error());
  return Parse(*text);
}

// A boost::json::value decoded into a record.
template <class T>
Status FromValue(const boost::json::value& v, T& out) {
  auto text = Serialize(v);
  if (!text) return std::unexpected(text.error());
  return Decode(*text, out);
}

}  // namespace kelb::json
