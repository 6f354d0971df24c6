// The plugin command: `plugin install` here; the other subcommands come
// with the rest of the management commands.
#include <fmt/format.h>

#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"
#include "cmd/plugin_install.hpp"

namespace kelb::cmd {

Status cmdPlugin(const Args& a) {
  const std::string sub = subcommand(a);
  if (sub.empty()) return Fail(ErrUsage);
  if (sub != "install") return Failf("the plugin {} command is not available in this version yet", a.arg(0));
  const std::string source = a.arg(1);
  if (source.empty()) return Fail(ErrUsage);
  return withClient(a, [&](Client& c) { return installPlugin(a, c, source); });
}

}  // namespace kelb::cmd
