// The program's own service.
#include "cmd/install.hpp"

namespace kelb::cmd {

// Builds the whole service description from one input: the data folder goes in twice, as the
// --data argument and as DataDir, so the two agree.
service::ServiceConfig installedService(const std::string& dataDir) {
  service::ServiceConfig s;
  s.Name = std::string(kServiceName);
  s.DisplayName = "KELB TAK Server";
  s.Description = "TAK server for PELTORAN, ATAK, WinTAK and iTAK";
  s.Exe = std::string(kInstallPath);
  s.Args = {"service", "--data", dataDir};
  s.DataDir = dataDir;
  s.User = std::string(kServiceName);
  s.Group = std::string(kServiceName);
  return s;
}

}  // namespace kelb::cmd
