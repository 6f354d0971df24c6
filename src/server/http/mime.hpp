// The content types of file name extensions, shared by every handler that
// answers a file it did not get a type for.
#pragma once

#include <string>
#include <string_view>

namespace kelb::server {

// The type of a lower-case extension with its dot (".png"); text types in
// UTF-8; empty when unknown.
std::string typeByExtension(std::string_view ext);

}  // namespace kelb::server
