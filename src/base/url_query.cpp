#include "base/url_query.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

namespace kelb {

std::optional<std::vector<QueryParam>> ParseQuery(std::string_view query, bool plusIsSpace) {
  // The copy ends in a NUL, which is what parse_query's second measure needs.
  std::string own;
  if (plusIsSpace) {
    own.reserve(query.size());
    for (char c : query) {
      if (c == '+') {
        own += "%20";
      } else {
        own += c;
      }
    }
  } else {
    own.assign(query);
  }
  auto q = boost::urls::parse_query(own);
  if (!q) return std::nullopt;
  std::vector<QueryParam> out;
  out.reserve(q->size());
  for (auto p : boost::urls::params_view(*q))
    out.push_back({std::move(p.key), std::move(p.value), p.has_value});
  return out;
}

}  // namespace kelb
