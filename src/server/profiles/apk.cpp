#include "server/profiles/apk.hpp"

#include <algorithm>
#include <cstdint>

#include "zip/zip.hpp"

namespace kelb::server {

apkDetails apkInfo(const std::string& path) {
  apkDetails d;
  auto z = zip::Reader::FromFile(path);
  if (!z) return d;
  auto at = z->Find("AndroidManifest.xml");
  if (!at) return d;
  // Only the first 8 MiB are taken: what inflates beyond them is never
  // produced, however large the entry claims or turns out to be.
  std::string data;
  auto st = z->ReadTo(*at, UINT64_MAX, [&](std::string_view piece) -> Status {
    const size_t room = kMaxManifestBytes - data.size();
    data.append(piece.substr(0, std::min(room, piece.size())));
    if (data.size() >= kMaxManifestBytes) return Fail(zip::ErrTooLarge);
    return Ok();
  });
  if (!st && !st.error().Is(zip::ErrTooLarge)) return d;
  parseAXML(data, d);
  return d;
}

}  // namespace kelb::server
