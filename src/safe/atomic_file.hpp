// Replacing a file whole so that a reader, or a crash, sees either the old
// or the new content, never a mix or nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::safe {

// Creates the folder when needed (0755), writes data to a temporary file
// ".tmp-<name>-XXXXXX" beside path, forces it to disk, gives it perm and
// renames it over path, then forces the folder. The target is never removed
// first: rename replaces it in one step. On failure the temporary file is
// removed, the target stays as it was and the first error is returned.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

}  // namespace kelb::safe
