#include "server/dashboard/cert_clients.hpp"

#include <string>

#include "server/filter/message_filter.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"

namespace kelb::server {

namespace {

std::string_view withoutLeadingZeros(std::string_view s) {
  const size_t first = s.find_first_not_of('0');
  return first == std::string_view::npos ? (s.empty() ? s : s.substr(s.size() - 1)) : s.substr(first);
}

}  // namespace

size_t dropCertClients(Hub& hub, std::string_view serial) {
  const std::string_view want = withoutLeadingZeros(serial);
  if (want.empty()) return 0;
  size_t closed = 0;
  for (const ClientPtr& c : hub.Clients()) {
    const IdentityPtr id = c->Identity();
    if (!id || !id->Cert || c->IsClosed()) continue;
    if (!EqualFoldASCII(withoutLeadingZeros(certSerialHex(id->Cert.get())), want)) continue;
    c->Close();
    ++closed;
  }
  return closed;
}

}  // namespace kelb::server
