// Whatever arrives on the relay's UDP port: a datagram is either ChannelData,
// whose length must fit, or a STUN message that parses within its declared
// length, whose attributes stay inside it and whose integrity check never
// reads past it; addresses decode or fail. Nothing crashes or reads past
// the data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "turn/stun.hpp"

using namespace kelb::turn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's size, so that a read past it is caught.
  std::string d(reinterpret_cast<const char*>(data), size);
  if (isChannelData(d)) {
    if (auto cd = splitChannelData(d)) {
      if (cd->data.data() < d.data() || cd->data.data() + cd->data.size() > d.data() + d.size()) std::abort();
    }
    return 0;
  }
  auto m = parse(d);
  if (!m) return 0;
  if (m->raw.size() > d.size() || m->raw.size() % 4 != 0) std::abort();
  for (const auto& a : m->attrs) {
    if (a.value.data() < m->raw.data() || a.value.data() + a.value.size() > m->raw.data() + m->raw.size()) {
      std::abort();
    }
    if (a.typ == AttrXorPeerAddress || a.typ == AttrXorMappedAddress || a.typ == AttrXorRelayedAddress) {
      auto ep = parseXorAddr(a.value, m->txid);
      if (ep) {
        std::string once = xorAddr(*ep, m->txid);
        auto back = parseXorAddr(once, m->txid);
        if (!back || xorAddr(*back, m->txid) != once) std::abort();
      }
    }
  }
  (void)m->checkIntegrity("fuzz key");
  (void)m->get(AttrUsername);
  m->keepSigned();
  return 0;
}
