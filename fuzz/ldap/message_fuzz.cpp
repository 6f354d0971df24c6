// Whatever a directory server sends: messages are read one after another off
// the bytes as the client reads them, each either decodes into elements that
// stay inside their parents or fails as malformed or too large; nothing
// crashes, recurses without bound or reads past the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ldap/ber.hpp"

namespace {

using namespace kelb::ldap;

class Bytes : public ByteSource {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  kelb::Status readFull(char* out, size_t n) override {
    if (n > d_.size()) return kelb::Fail("fuzz: end of data");
    std::memcpy(out, d_.data(), n);
    d_.remove_prefix(n);
    return kelb::Ok();
  }

 private:
  std::string_view d_;
};

size_t walk(const element& e, std::string_view within, int depth) {
  if (depth > kMaxDepth + 1) std::abort();
  if (e.content.data() < within.data() || e.content.data() + e.content.size() > within.data() + within.size())
    std::abort();
  size_t n = 1;
  (void)e.Int();
  for (const element& c : e.children()) n += walk(c, e.content, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto one = parseOne(in)) {
    walk(one->first, in, 1);
  } else if (!one.error().Is(ErrMalformed)) {
    std::abort();
  }
  Bytes src(in);
  std::string buf;
  for (int i = 0; i < 64; ++i) {
    auto m = readMessage(src, 1 << 16, buf);
    if (!m) break;
    walk(*m, buf, 1);
  }
  return 0;
}
