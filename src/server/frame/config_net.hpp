// The machine's addresses, as the configuration and the URLs built from it
// need them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/loopback.hpp"

namespace kelb::server {

// The address the machine uses for outgoing traffic, learned without sending
// anything; else the first of LocalIPs; else "127.0.0.1".
std::string PrimaryIP();

// Addresses of the interfaces that are up and not loopback, without
// link-local and loopback addresses; IPv4 before IPv6, each family in the
// system's order. Empty when the interfaces cannot be listed.
std::vector<std::string> LocalIPs();

// An IPv6 literal in brackets ("[fe80::1]"); other hosts unchanged.
std::string HostForURL(std::string_view host);

// A host that may stand in a connection string, a link or a QR code: a DNS
// name (letters, digits and hyphens in labels of 1 to 63, at most 253 bytes,
// one trailing dot allowed, a numeric last label only as an IPv4 address) or
// an IP literal without brackets or zone. Anything else fails with
// ErrBadHost, so that no host can add fields or break a link.
inline constexpr ErrorId ErrBadHost{"host must be a host name or an IP address"};
Status CheckHost(std::string_view host);

using ::kelb::IsLoopbackHost;

}  // namespace kelb::server
