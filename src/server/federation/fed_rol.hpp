// ROL, the command language that mission federation speaks: the split of a
// program into its verb, noun and JSON body, and the mission a command is
// about (what a federate's mission allow-list is checked against).
#pragma once

#include <string>
#include <string_view>

namespace kelb::server {

struct ROLCommand {
  std::string verb, noun;  // lower case; empty when missing
  std::string body;        // from the first "{" or line feed on, trimmed
};

// Never fails: a text without a noun matches no handler.
ROLCommand parseROL(std::string_view program);

// The mission a "mission" or "data_feed" command concerns ("missionName",
// else "name", of its body); empty for other nouns or a body that is not
// JSON.
std::string rolMissionOf(std::string_view program);

}  // namespace kelb::server
