// The change record of one file or map item added to or removed from a
// mission, as the contents endpoints and federated content updates write it.
#pragma once

#include <string>
#include <string_view>

namespace kelb::server {

struct Mission;
struct MissionItem;
struct Resource;

// Appends the change of type (ADD_CONTENT or REMOVE_CONTENT) of one file or
// one item, under its uid, to the mission's change list.
void recordContent(Mission& m, std::string_view type, const std::string& creator, const std::string& uid,
                   const Resource* file, const MissionItem* item);

}  // namespace kelb::server
