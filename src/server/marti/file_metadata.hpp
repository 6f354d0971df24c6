// The TAK endpoints over the metadata of stored files: one file in the TAK
// and in the older form, changes through query parameters or one field at
// a time, and the count of the files a caller may see.
//
//   fileMetadataRoutes(table.adders(), filesDeps);
#pragma once

#include <string_view>

#include "server/files/files.hpp"
#include "server/http/routes.hpp"

namespace kelb::server {

void fileMetadataRoutes(const RouteAdders& add, const FilesDeps& d);

// type "/" subtype with optional parameters, printable ASCII only: the value
// is sent back as a Content-Type header.
bool validMediaType(std::string_view text);

}  // namespace kelb::server
