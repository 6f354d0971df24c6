// The parameters of a URL query or of a form body, read with Boost.URL.
//
// Boost.URL 1.81's parse_query measures its text a second time with strlen:
// a view that does not end in a NUL (a piece of a request target or of a
// read buffer, a null view) is read past its end. Every query is therefore
// read here, from a copy of its own; nothing else calls parse_query or
// builds a params view from a string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelb {

struct QueryParam {
  std::string key, value;  // decoded
  bool hasValue = false;   // "a" has none, "a=" an empty one
};

// The parameters of query (the text after "?", or a form body), in order;
// none when the text is not a query. With plusIsSpace a "+" reads as a
// blank, as forms write it (a "+" of the text itself is "%2B").
std::optional<std::vector<QueryParam>> ParseQuery(std::string_view query, bool plusIsSpace = false);

}  // namespace kelb
