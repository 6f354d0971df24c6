// What the server's voice endpoints compute without a running voice server:
// the address a client should dial, and the session named in a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelb::server::voice {

struct DialAddress {
  std::string address;  // without brackets
  std::string url;      // "mumble://host:port/", an IPv6 host in brackets
};

// The host of a Host header that carries a port; otherwise fallback (the
// configured address).
DialAddress dialAddress(std::string_view hostHeader, std::string_view fallback, int64_t port);

// An unsigned decimal 32-bit session number, nothing else.
std::optional<uint32_t> parseSession(std::string_view text);

}  // namespace kelb::server::voice
