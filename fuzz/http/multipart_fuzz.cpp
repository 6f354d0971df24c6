// Any bytes as a multipart body (and its first line as the Content-Type),
// fed in chunks of a size the input chooses: the reader ends with parts or
// an error, never reads past the body, never hands out more content than
// the body held, and keeps failing once it failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/multipart.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t eol = in.find('\n');
  std::string type =
      eol == std::string_view::npos ? "multipart/form-data; boundary=b" : std::string(in.substr(0, eol));
  std::string body(eol == std::string_view::npos ? in : in.substr(eol + 1));
  size_t pos = 0;
  BodySource src = [&](char* buf, size_t n) -> kelb::Result<size_t> {
    size_t k = std::min({n, step, body.size() - pos});
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  };
  auto mp = MultipartReader::Open(type, src, {.maxBytes = 1 << 20, .maxHeaderBytes = 512, .maxParts = 64});
  if (!mp) return 0;
  size_t content = 0;
  for (int parts = 0;; ++parts) {
    if (parts > 65) std::abort();  // the part bound did not hold
    auto p = (*mp)->Next();
    if (!p) {
      if ((*mp)->Next()) std::abort();  // a failed reader must stay failed
      break;
    }
    if (!*p) break;
    char buf[97];
    for (;;) {
      auto n = (*mp)->Read(buf, 1 + data[0] % sizeof buf);
      if (!n || *n == 0) break;
      content += *n;
    }
  }
  if (content > body.size() || pos > body.size()) std::abort();
  return 0;
}
