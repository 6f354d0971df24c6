// Where the server keeps its data: --data, else KELB_TAK_DATA, else the
// machine-wide folder for a service, else the user's data folder.
#pragma once

#include <string>

namespace kelb::server {

// "/var/lib/kelb-tak".
std::string SystemDataDir();
// $XDG_DATA_HOME/kelb-tak (an absolute XDG_DATA_HOME only), else
// ~/.local/share/kelb-tak; "kelb-tak-data" when there is no home folder.
std::string userDataDir();
// True when systemd started this process as a system service.
bool RunningAsService();
// KELB_TAK_DATA when not empty; else SystemDataDir() for a service and
// userDataDir() otherwise. The caller makes it absolute.
std::string DefaultDataDir(bool asService);
inline std::string DefaultDataDir() {
  return DefaultDataDir(RunningAsService());
}

}  // namespace kelb::server
