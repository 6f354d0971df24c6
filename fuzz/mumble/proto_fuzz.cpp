// Whatever a client sends on the control stream: frames split by their
// header, each payload parsed by pbParse and read through every accessor.
// A malformed message leaves no fields; the fields kept are at most 4096
// and every byte view stays inside the payload; packed reads end at the
// payload's end. Nothing crashes or reads past the data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mumble/proto.hpp"

using namespace kelb::mumble;

namespace {

void check(std::string_view payload) {
  pbMsg m;
  auto st = pbParse(payload, m);
  if (!st) {
    if (!m.fields.empty() || !st.error().Is(ErrBadMessage)) std::abort();
    return;
  }
  if (m.fields.size() > kMaxFields) std::abort();
  for (const pbField& f : m.fields) {
    if (f.wire != kWireVarint && f.wire != kWireFixed64 && f.wire != kWireBytes && f.wire != kWireFixed32)
      std::abort();
    if (!f.b.empty() &&
        (f.b.data() < payload.data() || f.b.data() + f.b.size() > payload.data() + payload.size()))
      std::abort();
  }
  for (uint64_t n : {0ull, 1ull, 2ull, 3ull, 5ull, 14ull, 21ull}) {
    (void)m.has(n);
    (void)m.uint(n);
    (void)m.str(n);
    std::size_t count = 0;
    m.eachUint(n, [&](uint64_t) { return ++count < 100000; });
    for (std::string_view b : m.all(n)) {
      pbMsg inner;
      (void)pbParse(b, inner);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string d(reinterpret_cast<const char*>(data), size);
  std::string_view rest(d);
  // The reader's framing: a header, then exactly the announced bytes.
  while (rest.size() >= kHeaderSize) {
    Header h = parseHeader(rest.data());
    rest.remove_prefix(kHeaderSize);
    if (h.length > kMaxFrame || h.length > rest.size()) break;
    std::string payload(rest.substr(0, h.length));
    rest.remove_prefix(h.length);
    check(payload);
    if (frame(h.type, payload).size() != kHeaderSize + payload.size()) std::abort();
  }
  check(d);
  return 0;
}
