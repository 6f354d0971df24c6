// Closing the live connections of a certificate the moment it is revoked:
// the revoked list refuses the next handshake, but a TLS session that is
// already up would otherwise keep its access until it drops.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelb::server {

class Hub;

// Closes every connected client whose identity carries the certificate with
// this serial (hexadecimal, any case, leading zeros ignored); how many it
// closed.
size_t dropCertClients(Hub& hub, std::string_view serial);

}  // namespace kelb::server
