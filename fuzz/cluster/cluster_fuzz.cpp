// Any text as a link message and as a join code: decoding never fails
// loudly, and once written, a message or code reads back to the same text
// (the first writing may repair text that is not UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/cluster/message.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = decodeClusterMsg(in)) {
    const std::string text = encodeClusterMsg(*m);
    if (!text.empty()) {
      auto back = decodeClusterMsg(text);
      if (!back || encodeClusterMsg(*back) != text) std::abort();
    }
  }
  if (auto c = decodeClusterCode(in)) {
    const std::string text = encodeClusterCode(*c);
    auto back = decodeClusterCode(text);
    if (!back || encodeClusterCode(*back) != text) std::abort();
  }
  return 0;
}
