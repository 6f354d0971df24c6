// The settings document of the administration: the configuration with its
// secrets masked, and the merge of a document sent back with the masks in it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

// The single secrets of the configuration (one of each), in a fixed order.
std::vector<std::string*> singleSecrets(Config& c);

// A copy with every non-empty secret replaced by the mask; plugin settings
// named by secrets (the manifest's "secret" entries) and every plugin
// environment value too, unless control (the local control token).
Config maskedConfig(
    const Config& in, bool control,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& secrets);

// Decodes body strictly over cfg: present keys replace, absent keys stay,
// unknown keys fail. Masks get the stored secret back; a mask for which no
// secret is stored fails. The plugin list is never taken from the body.
Status mergeSettings(Config& cfg, std::string_view body);

// Whether the change from a to b touches settings that act only at start.
bool restartRequired(const Config& a, const Config& b);

}  // namespace kelb::server
