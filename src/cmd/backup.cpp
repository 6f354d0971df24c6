// The backup command: the zip of the data directory that the server builds,
// saved while it arrives (see download).
#include <string>

#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"

namespace kelb::cmd {

Status cmdBackup(const Args& a) {
  const std::string path = a.on("files") ? "/api/backup?files=1" : "/api/backup";
  return withClient(a, [&](Client& c) { return download(c, path, a.arg(0)); });
}

}  // namespace kelb::cmd
