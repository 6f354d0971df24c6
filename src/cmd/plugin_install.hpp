// `kelb-tak plugin install FOLDER|ZIP|URL [--name NAME] [--disabled]`: a
// server plugin copied, unpacked or downloaded into a temporary folder of
// the data directory with strict limits, moved to plugin-apps/NAME (an
// earlier copy set aside until the move has worked) and registered with the
// server, keeping the settings and environment of an earlier installation.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "cmd/cmd.hpp"

namespace kelb::cmd {

class Client;

inline constexpr uint64_t kPluginDownloadLimit = uint64_t{512} << 20;
inline constexpr size_t kPluginMaxFiles = 10000;
inline constexpr uint64_t kPluginUnpackLimit = uint64_t{2} << 30;

// Whether an archive entry's name is a plain relative path on Linux and on
// Windows alike: "/" and "\" both separate, and absolute names, colons
// (drive letters), ".." leading out, device names (NUL, COM1.txt) and
// empty names are refused.
bool safePluginEntryName(std::string_view name);

// Downloads an https address (redirects only to https, at most 5) into dest,
// refusing more than kPluginDownloadLimit bytes.
Status downloadPlugin(const std::string& url, const std::string& dest);
// Unpacks a zip archive into dest.
Status extractPlugin(const std::string& archive, const std::string& dest);
// Copies a plugin folder into dest, without .git folders, links and
// anything but folders and regular files.
Status copyTree(const std::string& source, const std::string& dest);
// The folder that holds plugin.json: folder itself or one of its direct
// subfolders (the first by name).
Result<std::string> findManifestDir(const std::string& folder);
Status installPlugin(const Args& a, Client& c, const std::string& source);

}  // namespace kelb::cmd
