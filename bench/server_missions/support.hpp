// What the mission benchmarks share: a scratch folder and the mission
// area's parts as a server of one group would give them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/http/frame.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

inline std::string tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

inline MissionsDeps benchDeps(Missions* store) {
  MissionsDeps d;
  d.store = store;
  d.config = [] { return std::make_shared<const Config>(); };
  d.mask = [](const std::vector<std::string>&) {
    GroupMask g;
    g.Set(0);
    return g;
  };
  d.groupExists = [](std::string_view) { return true; };
  d.identityGroups = [](const IdentityPtr&) { return std::vector<std::string>{"A"}; };
  d.guard = [](Request&, Response&) { return true; };
  d.envelope = [](std::string_view type, boost::json::value data) {
    return envelope("node", type, std::move(data));
  };
  d.unknown = [](Response& w, const Request&) { w.result(404); };
  return d;
}

}  // namespace kelb::server
