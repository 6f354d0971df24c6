// The settings the HTTP frame reads: the ports, the web section and the few
// top-level keys it needs. The server object fills one from its configuration
// and hands the frame a getter, so every request reads the settings in force.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {

struct WebSettings {
  // Top level.
  std::string address;  // what devices use to reach the server
  std::string bind;     // local address of every listener; empty: all
  std::string nodeId;   // nodeId of TAK envelopes
  bool allowAnonymous = false;

  // ports.*: 0 or less turns a listener off.
  int httpPort = 0;
  int httpsPort = 0;
  int enrollPort = 0;
  int apiPort = 0;

  // web.*
  bool accessLog = false;
  bool auditLog = false;
  std::vector<std::string> corsOrigins;
  bool corsCredentials = false;
  bool hsts = false;
  std::string tlsMinVersion;
  std::vector<std::string> tlsCiphers;
  int maxHttpHeaderKb = 0;
  std::vector<std::string> customHeaders;
  bool disableDashboard = false;
};

using WebSettingsFn = std::function<std::shared_ptr<const WebSettings>()>;

// The web section's own check: every cipher name, trimmed, is a known TLS
// cipher suite ("unknown TLS cipher suite " + the name as written), and the
// minimum version, upper-cased without a leading "TLSV", is empty, "1.2" or
// "1.3" ("tlsMinVersion must be 1.2 or 1.3"). The first error is returned.
Status validWebConfig(std::string_view tlsMinVersion, const std::vector<std::string>& tlsCiphers);
inline Status validWebConfig(const WebSettings& w) {
  return validWebConfig(w.tlsMinVersion, w.tlsCiphers);
}

// The header limit in bytes: web.maxHttpHeaderKb KiB, 1 MiB when 0 or less.
size_t headerLimit(const WebSettings& w);

}  // namespace kelb::server
