// The binary XML reader on any bytes: it ends, reads nothing outside the
// data, and every value it finds is a string of the data's pools or a
// number, so none can be longer than the decoded data could be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/profiles/apk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kelb::server::apkDetails d;
  kelb::server::parseAXML(in, d);
  const size_t most = 3 * size + 16;
  for (const auto* f : {&d.Package, &d.VersionName, &d.VersionCode, &d.MinSDK, &d.Label})
    if (f->size() > most) std::abort();
  if (size >= 2) {
    const size_t pos = static_cast<size_t>(data[0]) % size;
    if (kelb::server::readAXMLString(in, pos, true).size() > size) std::abort();
    if (kelb::server::readAXMLString(in, pos, false).size() > 3 * size / 2 + 4) std::abort();
  }
  return 0;
}
