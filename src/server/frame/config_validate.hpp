// The check of a whole configuration before a writer saves it. Four checks
// belong to the subsystems that own the settings (schedules, the web
// section, inputs, Meshtastic channel keys); built-in versions are used
// unless the caller hands in its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/cron.hpp"

namespace kelb::server {

struct ConfigChecks {
  // Empty or "-" is valid; otherwise a cron schedule of five fields, or six
  // with leading seconds (day and month names allowed).
  std::function<Status(std::string_view schedule)> schedule;
  // Known TLS cipher suite names; tlsMinVersion empty, "1.2" or "1.3".
  std::function<Status(const WebConfig&)> web;
  // Name, protocol, port, sign-in and area of one extra listener.
  std::function<Status(const InputConfig&)> input;
  // Every channel has a name and a key that parses (the bridge's meshKeys).
  std::function<Status(const MeshtasticConfig&)> meshKeys;
};

const ConfigChecks& DefaultConfigChecks();

// validateConfig(cfg) (config.hpp) is this with DefaultConfigChecks();
// a check left empty in checks falls back to the built-in one.
Status validateConfig(const Config& cfg, const ConfigChecks& checks);

// The built-in checks, also usable on their own (validSchedule: cron.hpp).
Status validWebConfig(const WebConfig& web);
Status validateInput(const InputConfig& in);
// The protocol of an input in lower case, "tls" when empty.
std::string proto(const InputConfig& in);
// The sign-in rule of an input in lower case; when empty "x509" for tls,
// ssl and quic, else "anonymous".
std::string auth(const InputConfig& in);
// The Meshtastic bridge's channel table (meshKeys) as a check.
Status meshChannelKeys(const MeshtasticConfig& m);
// An area text "south,west,north,east"; empty is no restriction.
Status validArea(std::string_view area);

}  // namespace kelb::server
