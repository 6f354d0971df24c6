// The unit file of a service and systemd's quoting of its command line.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "service/service.hpp"

namespace kelb::service {
namespace {

// A character that would end a line of the unit file, or cut the text short.
bool breaksUnitLine(char c) {
  return c == '\n' || c == '\r' || c == '\0';
}

kelb::Status checkUnitText(std::string_view what, std::string_view s) {
  for (char c : s) {
    if (breaksUnitLine(c)) return Failf("service: {} contains a line break", what);
  }
  if (!utf8::Valid(s)) return Failf("service: {} is not valid UTF-8", what);
  return Ok();
}

bool unitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '@';
}

// One word of ExecStart=, in double quotes: a backslash and a double quote
// are escaped by a backslash, other control characters written as \xNN (the
// unit parser turns them back), "%" as "%%" so that no specifier is
// expanded, and, for an argument, "$" as "$$" so that no variable is.
std::string execWord(std::string_view s, bool argument) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && argument) {
      out += "$$";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Free text of a setting (Description=): specifiers escaped.
std::string unitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  // A trailing backslash would continue the line.
  if (!out.empty() && out.back() == '\\') out += ' ';
  return out;
}

}  // namespace

std::string UnitName(const ServiceConfig& cfg) {
  return cfg.Name + ".service";
}

std::string UnitPath(const ServiceConfig& cfg) {
  std::string dir = cfg.machine.unitDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + UnitName(cfg);
}

Result<std::string> UnitFile(const ServiceConfig& cfg) {
  if (cfg.Name.empty() || cfg.Name.size() > 200) return Fail("service: the service needs a name");
  for (char c : cfg.Name) {
    if (!unitNameChar(c)) return Failf("service: {:?} is not a usable unit name", cfg.Name);
  }
  if (auto st = checkUnitText("the description", cfg.Description); !st) return std::unexpected(st.error());
  if (auto st = checkUnitText("the program path", cfg.Exe); !st) return std::unexpected(st.error());
  if (cfg.Exe.empty() || cfg.Exe.front() != '/') {
    return Failf("service: the program path {:?} is not absolute", cfg.Exe);
  }
  // systemd takes no quote or backslash in a program name, and would expand
  // "$" in the name the program is given.
  if (cfg.Exe.find_first_of("\"'\\$") != std::string::npos) {
    return Failf("service: the program path {:?} holds a quote, a backslash or \"$\"", cfg.Exe);
  }
  for (const std::string& a : cfg.Args) {
    if (auto st = checkUnitText("an argument", a); !st) return std::unexpected(st.error());
  }
  for (const std::string* account : {&cfg.User, &cfg.Group}) {
    for (char c : *account) {
      if (!unitNameChar(c) || c == ':' || c == '@') {
        return Failf("service: {:?} is not a usable account name", *account);
      }
    }
  }

  std::string exec = execWord(cfg.Exe, false);
  for (const std::string& a : cfg.Args) {
    exec += ' ';
    exec += execWord(a, true);
  }
  std::string out;
  out += "[Unit]\n";
  out += fmt::format("Description={}\n", unitValue(cfg.Description));
  out += "After=network-online.target\n";
  out += "Wants=network-online.target\n";
  // Restarts are never given up: an update ends the run with status 1 and
  // must come back however often it happens.
  out += "StartLimitIntervalSec=0\n";
  out += "\n[Service]\n";
  out += "Type=simple\n";
  out += fmt::format("ExecStart={}\n", exec);
  if (!cfg.User.empty()) out += fmt::format("User={}\n", cfg.User);
  if (!cfg.Group.empty()) out += fmt::format("Group={}\n", cfg.Group);
  out += "Restart=on-failure\n";
  out += "RestartSec=3\n";
  // The default limit of 5,000 clients, each a socket, plus the server's own files.
  out += "LimitNOFILE=65536\n";
  // Ports below 1024 (443, 80 for certificate challenges) without running as root.
  out += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

}  // namespace kelb::service
