// The TLS setup of a server with its own PKI, for HttpFrameDeps::tls.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pki/tls.hpp"
#include "server/http/frame.hpp"

namespace kelb::pki {
class PKI;
}

namespace kelb::server {

// The PKI's current server certificate, asked at every handshake; for the
// client certificate modes, certificates verified against the PKI's client
// pool and refused during the handshake when isRevoked (given the lower-case
// hexadecimal serial) says so. The listener without client certificates (the
// enrollment port) serves what choice gives for a client's server name.
TlsSetup pkiTlsSetup(std::shared_ptr<const pki::PKI> pki,
                     std::function<bool(std::string_view serial)> isRevoked = {},
                     pki::CertChoice choice = {});

}  // namespace kelb::server
