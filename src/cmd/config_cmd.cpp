// The config command: the settings shown and changed by dotted keys
// through the settings routes, each new value of the kind the key has now.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;

// The path is worked out locally and needs no server. The other subcommands first fetch the
// current settings, which get searches and set uses as the model for its patches, so a wrong word
// is noticed after that request.
Status cmdConfig(const Args& a) {
  const std::string sub = subcommand(a);
  if (sub.empty()) return Fail(ErrUsage);
  if (sub == "path") {
    writeOut((std::filesystem::path(manageDataDir(a)) / "config.json").string() + "\n");
    return Ok();
  }
  return withClient(a, [&](Client& c) -> Status {
    bjson::value reply;
    if (auto st = c.call("GET", "/api/settings", nullptr, &reply); !st) return st;
    if (!reply.is_object()) return Fail("the server sent settings that are no JSON object");
    const bjson::object& settings = reply.as_object();
    if (sub == "show" || sub == "list" || sub == "ls") {
      writeOut(settingsText(reply));
      return Ok();
    }
    if (sub == "get") {
      const std::string key = a.arg(1);
      if (key.empty()) return Fail(ErrUsage);
      const bjson::value* v = lookup(settings, key);
      if (!v) return Failf("unknown setting {}", quote(key));
      // A text is printed bare, without JSON quotes, so that a script can use it directly.
      writeOut(v->is_string() ? std::string(v->as_string()) + "\n" : settingsText(*v));
      return Ok();
    }
    // The subcommand plus whole pairs is an odd count: "set a 1 b 2" has 5 words, while a key
    // without a value makes it even.
    if (sub != "set" || a.pos.size() < 3 || a.pos.size() % 2 == 0) return Fail(ErrUsage);
    bjson::object partial;
    // The pairs are gathered into one change that is sent once after the loop, so a bad pair stops
    // the command before anything is changed.
    for (std::size_t i = 1; i + 1 < a.pos.size(); i += 2) {
      auto patch = patchFor(settings, a.pos[i], a.pos[i + 1]);
      if (!patch) return std::unexpected(patch.error());
      merge(partial, *patch);
    }
    return putSettings(c, partial);
  });
}

}  // namespace kelb::cmd
