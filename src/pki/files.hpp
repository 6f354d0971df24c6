// Whole-file writes that readers see either before or after, never half done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::pki {

// The program's one atomic whole-file write (safe::WriteFileAtomic), taking a path.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned perm);

Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace kelb::pki
