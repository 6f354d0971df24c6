// Whole-file writes that readers see either before or after, never half done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::pki {

// Creates the target's missing folders (0755), writes data to a new ".tmp-*" file beside
// the target, syncs it, sets perm and renames it over the target (when that rename
// fails, removes the target and renames once more). On any failure the temporary file
// is removed and the error of the failing step returned.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned perm);

Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace kelb::pki
