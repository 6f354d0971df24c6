// The reference of every config.json key (docs/configuration.md): the key
// paths come from the JSON description of the configuration, the defaults
// from DefaultConfig and FreshConfig, the meanings and restart marks from the
// table in config_reference.cpp. Used by the generator and its test only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelb::server {

struct ConfigKeyInfo {
  std::string path;          // "ports.tcp", "peers[].host", "federation.groupMap.*"
  std::string type;          // "int", "string", "list of strings", "object", ...
  std::string defaultValue;  // JSON text of the value a missing key takes ("" for sections)
  std::string freshValue;    // JSON text in a new installation's config.json when it differs
};

struct ConfigKeyNote {
  std::string_view path;
  std::string_view meaning;
  bool restart = false;  // a change takes effect after a restart
};

// Every key of the configuration in file order, sections before their keys.
std::vector<ConfigKeyInfo> ConfigKeys();
// The table of meanings.
const std::vector<ConfigKeyNote>& ConfigKeyNotes();
// The problems between the two: keys without a note and notes without a key.
std::vector<std::string> ConfigReferenceProblems();
// The text of docs/configuration.md.
std::string RenderConfigReference();

}  // namespace kelb::server
