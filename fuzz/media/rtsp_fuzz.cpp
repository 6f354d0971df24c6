// Whatever a client or a camera sends: requests and responses are taken off
// the bytes one after another as they arrive in pieces of any size; each is
// read whole or refused, never past the limits and never past the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/rtsp_message.hpp"

using namespace kelb::media;

namespace {
template <typename Take>
void drive(std::string_view in, std::size_t step, Take take) {
  MessageReader r;
  std::size_t have = 0;
  while (!in.empty()) {
    have = std::min(in.size(), have + step);
    auto n = r.Scan(in.substr(0, have));
    if (!n) return;
    if (*n == 0) {
      if (have == in.size()) return;
      continue;
    }
    if (*n > have || *n > kMaxHead + kMaxBody) std::abort();
    auto m = take(r, in.substr(0, *n));
    if (m && m->Body.size() > kMaxBody) std::abort();
    in.remove_prefix(*n);
    have = 0;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t step = size == 0 ? 1 : 1 + data[0] % 64;
  drive(in, step, [](MessageReader& r, std::string_view b) { return r.TakeRequest(b); });
  drive(in, size + 1, [](MessageReader& r, std::string_view b) { return r.TakeResponse(b); });
  std::string_view whole = in;
  while (!whole.empty()) {
    std::size_t before = whole.size();
    if (!ReadRequest(whole) || whole.size() == before) break;
  }
  return 0;
}
