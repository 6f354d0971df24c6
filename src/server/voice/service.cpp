/*
 * Works out the address a client should dial and reads session numbers, using nothing but its
 * arguments. Input that does not fit gives the fallback address or no value, not an error.
 */
#include "server/voice/service.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kelb::server::voice {

namespace {

// host and port of "host:port" or "[v6]:port"; nothing when there is no
// port or the host is ambiguous (a bare IPv6 address).
std::optional<std::string_view> hostWithPort(std::string_view h) {
  if (h.starts_with('[')) {
    auto e = h.find("]:");
    // For "[::1]:443" e is 4, which leaves "::1"; "[::1]:" has an empty port and is refused.
    if (e == std::string_view::npos || e + 2 >= h.size()) return std::nullopt;
    return h.substr(1, e - 1);
  }
  auto c = h.find(':');
  if (c == std::string_view::npos || c + 1 >= h.size() || h.find(':', c + 1) != std::string_view::npos)
    return std::nullopt;
  return h.substr(0, c);
}

}  // namespace

DialAddress dialAddress(std::string_view hostHeader, std::string_view fallback, int64_t port) {
  DialAddress d;
  auto host = hostWithPort(hostHeader);
  d.address = std::string(host ? *host : fallback);
  const bool v6 = d.address.find(':') != std::string::npos;
  d.url = fmt::format("mumble://{}{}{}:{}/", v6 ? "[" : "", d.address, v6 ? "]" : "", port);
  return d;
}

std::optional<uint32_t> parseSession(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // 4294967296 passes the digit test but does not fit in 32 bits, so from_chars reports it here.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kelb::server::voice
