/*
 * Looks up and replaces request headers under one ASCII-only case folding, so both agree on which
 * names are the same, and offers host extraction and trimming as plain helpers.
 */
#include "aws/http.hpp"

#include <boost/url/parse.hpp>

namespace kelb::aws {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into the stored header string, so it must not be used after setHeader or
    // another change to headers. An empty result can also mean a header that is present with an
    // empty value.
    if (equalFold(k, name)) return v;
  }
  return {};
}

void Request::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return {};
  return std::string(u->encoded_host_and_port());
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kelb::aws
