// The backup archive of a data directory, streamed: regular files only
// (never through a symbolic link), without logs, history, temporary files,
// the control token and the lock, and without the stored files unless asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::server {

// Writes the zip archive of dataDir to sink, walking each folder in name
// order. A file that cannot be opened is left out; a read or sink error
// stops the archive before its central directory, so that it is visibly
// broken. stopped, when set, is asked between files.
Status writeBackup(const std::string& dataDir, bool files,
                   const std::function<Status(std::string_view)>& sink,
                   const std::function<bool()>& stopped = {});

}  // namespace kelb::server
