/*
 * Walks the hub's clients, closes those whose certificate serial matches and counts them.
 */
#include "server/dashboard/cert_clients.hpp"

#include <string>

#include "pki/cert.hpp"
#include "server/filter/message_filter.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"

namespace kelb::server {

size_t dropCertClients(Hub& hub, std::string_view serial) {
  if (serial.empty()) return 0;
  size_t closed = 0;
  for (const ClientPtr& c : hub.Clients()) {
    const IdentityPtr id = c->Identity();
    // Clients already closed are skipped, so the count holds only connections closed by this call.
    if (!id || !id->Cert || c->IsClosed()) continue;
    if (!pki::SameSerial(certSerialHex(id->Cert.get()), serial)) continue;
    c->Close();
    ++closed;
  }
  return closed;
}

}  // namespace kelb::server
