// The command table, the argument parser and the entry that ties them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/version.hpp"
#include "cmd/bench.hpp"
#include "cmd/cmd.hpp"
#include "cmd/selftest.hpp"
#include "server/core/banner.hpp"
#include "server/frame/datadir.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"

namespace kelb::cmd {

namespace {

// A static inside a function is built on the first call, so the text is ready even if code that
// runs before main asks for it. Version and SetVersion share this one string.
std::string& versionText() {
  static std::string v = kelb::kVersion;
  return v;
}

// realMain fills this list before it does anything else; ProcessArgs gives the handlers a
// read-only view of the same list.
std::vector<std::string>& processArgs() {
  static std::vector<std::string> a;
  return a;
}

// Writes by length, since a string_view need not end in a null byte. No line break is added, so
// callers bring their own.
void toStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}
void toStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

const std::string& Version() {
  return versionText();
}
// Changes the shared string in place, so a reference taken from Version earlier shows the new text
// too. There is no lock: set it before other threads read it.
void SetVersion(std::string v) {
  versionText() = std::move(v);
}
const std::vector<std::string>& ProcessArgs() {
  return processArgs();
}
// Hands out the string itself, empty at first, so a caller can both store the password and clear
// it through the same reference.
std::string& AdminPassword() {
  static std::string pw;
  return pw;
}

// An absent option and one given as "--name=" both come back empty; has tells them apart.
std::string Args::val(const std::string& name) const {
  auto it = vals.find(name);
  return it == vals.end() ? std::string() : it->second;
}
// An index past the end gives an empty string, so handlers can ask for an optional word without
// counting first.
std::string Args::arg(size_t i) const {
  return i < pos.size() ? pos[i] : std::string();
}
// "--admin=false" is stored as an entry that holds false, so it reads the same as a flag that was
// not given.
bool Args::on(const std::string& name) const {
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}
// Looks at options that take a value. A flag is kept in the other map and is not found here.
bool Args::has(const std::string& name) const {
  return vals.count(name) > 0;
}

std::string quote(std::string_view s) {
  return quoteText(s);
}

// Each row holds name, usage, summary, options with a value, flags, handler, then raw and hidden.
// The two option lists are what parseArgs accepts, so an option named just in the usage text would
// be refused as unknown. Help lists the commands in the order of the rows.
std::vector<Command> commands() {
  // clang-format off
  return {
      {"run", "run [--data DIR] [--address HOST] [--name NAME] [--admin-password PW]",
       "Run the server in this window (Ctrl+C stops it). In containers the options can also come from KELB_TAK_ADDRESS, KELB_TAK_NAME and KELB_TAK_ADMIN_PASSWORD",
       {"address", "name", "admin-password"}, {"service", "quiet"}, cmdRun},
      {"setup", "setup [--host HOST] [--name NAME] [--admin-password PW] [--tcp] [--ws-bind ADDR] [--tailscale [AUTH_KEY|login]] [--tailscale-hostname NAME] [--zerotier NETWORK_ID] [--no-anonymous] [--no-firewall] [--no-service] [--no-start]",
       "Install or repair: service that starts at boot, firewall, certificates, administrator account and a self-test. Running it again is safe and keeps users, certificates and settings (--tcp adds unencrypted CoT on 8088 for trusted networks; --ws-bind 127.0.0.1 keeps the PELTORAN WebSocket for a reverse proxy; --tailscale alone publishes the WebSocket as wss:// on your tailnet, with a key it also joins the tailnet)",
       {"address", "host", "name", "admin-password", "zerotier", "tailscale", "tailscale-hostname", "ws-bind"},
       {"no-anonymous", "no-firewall", "no-start", "no-service", "tcp", "tailscale-serve", "yes"}, cmdInstall},
      {"uninstall", "uninstall [--purge]", "Remove the service, firewall rules and program (--purge also deletes all data)",
       {}, {"purge", "yes"}, cmdUninstall},
      {"start", "start", "Start the service", {}, {}, cmdStart},
      {"stop", "stop", "Stop the service", {}, {}, cmdStop},
      {"restart", "restart", "Restart the service", {}, {}, cmdRestart},
      {"status", "status", "Show service state, addresses and connected clients", {}, {}, cmdStatus},
      {"connect", "connect [--host HOST] [--user NAME]", "Show connection details and QR codes for TAK clients",
       {"host", "user"}, {}, cmdConnect},
      {"qr", "qr [USER] [--host HOST]", "Print a QR code to connect a device (ATAK enrollment for USER, or iTAK quick connect)",
       {"host"}, {}, cmdQR},
      {"user", "user list | show NAME | add NAME [--password PW] [--admin] [--groups G1,G2] [--callsign CS] [--team TEAM] [--role ROLE] | del NAME | passwd NAME [PW] | admin NAME on|off | disable NAME | enable NAME | groups NAME [--groups G1,G2] [--in G1,G2] [--out G1,G2] | revoke NAME | package NAME [FILE|FOLDER] [--type cert|enroll|tcp] [--host HOST] [--out-file FILE] | qr NAME [--host HOST]",
       "Manage user accounts and connection packages",
       {"password", "groups", "callsign", "in", "out", "type", "host", "out-file", "team", "role"}, {"admin"}, cmdUser},
      {"group", "group list | add NAME [--description TEXT] | del NAME", "Manage groups (channels)",
       {"description"}, {}, cmdGroup},
      {"peer", "peer list | invite NAME [--groups G1,G2] | join CODE [--name NAME] [--groups G1,G2] | add NAME URL [--groups G1,G2] [--user U --password PW] [--cert FILE.p12 --cert-password PW] [--trust FILE] [--insecure] [--direction both|in|out] [--no-presence] | del NAME | enable NAME | disable NAME",
       "Link to other TAK servers and TAK-compatible software (invite and join link two KELB TAK instances with one code)",
       {"groups", "user", "password", "cert", "cert-password", "trust", "direction", "protocol", "name"},
       {"insecure", "no-presence"}, cmdPeer},
      {"plugin", "plugin list | install FOLDER|ZIP|URL [--name NAME] [--disabled] | add NAME COMMAND [ARGS...] [--env K=V,K2=V2] [--dir DIR] [--admin] [--groups G1,G2] [--disabled] | settings NAME [KEY=VALUE...] | del NAME [--files] | uninstall NAME | enable NAME | disable NAME | restart NAME | logs NAME",
       "Run your own programs alongside the server; they get an API token and are restarted if they stop (put -- before arguments that start with a dash)",
       {"env", "dir", "groups", "name"}, {"admin", "disabled", "files"}, cmdPlugin},
      {"config", "config show | get KEY | set KEY VALUE [KEY VALUE ...] | path",
       "View or change settings (for example: config set ports.tls 8089)", {}, {}, cmdConfig},
      {"cert", "cert info | renew | revoke SERIAL | import-ca CERT.pem KEY.pem [KEY-PASSWORD]",
       "Certificate authority and server certificate tools", {}, {}, cmdCert},
      {"import-ca", "import-ca CERT.pem KEY.pem [--password P]",
       "Keep an existing TAK server's certificate authority, so devices enrolled against it keep working",
       {"password"}, {}, cmdImportCA},
      {"logs", "logs [-f] [-n LINES]", "Show the server log (-f follows new lines)", {"n"}, {"f", "follow"}, cmdLogs},
      {"selftest", "selftest", "Check that the running server accepts TAK connections", {}, {}, cmdSelfTest},
      {"zerotier", "zerotier status | join NETWORK_ID | leave NETWORK_ID",
       "Join a ZeroTier network with the installed zerotier-cli so devices anywhere can reach this server without opening ports; its addresses join the server certificate (install ZeroTier from the vendor's packages first)",
       {}, {}, cmdZeroTier},
      {"tailscale", "tailscale status | up [AUTH_KEY] [--auth-key KEY] [--hostname NAME] | serve | down",
       "Join your tailnet with the installed tailscale tool so devices anywhere can reach this server without opening ports (no key: sign in with a link); serve publishes the WebSocket port as wss:// (install Tailscale from the vendor's packages first)",
       {"auth-key", "hostname"}, {}, cmdTailscale},
      {"cluster", "cluster status | invite | join CODE|- | leave",
       "Run several servers as one: shared users, certificates, missions and files, and live traffic between all nodes",
       {}, {}, cmdCluster},
      {"bench", "bench [--host HOST] [--port PORT] [--clients N] [--every SECONDS] [--duration SECONDS] [--ramp SECONDS] [--tls --cert USER.p12 [--cert-password PW] [--trust CA.pem|TRUST.p12] [--insecure]]",
       "Load test a TAK server with simulated clients and report throughput and delivery latency",
       {"host", "port", "clients", "every", "duration", "ramp", "cert", "cert-password", "trust", "trust-password"},
       {"tls", "insecure"}, cmdBench},
      {"backup", "backup [FILE] [--files]", "Save settings, users, certificates and missions to a zip file", {}, {"files"}, cmdBackup},
      {"update", "update [--check] [--force]",
       "Install the newest release (--check only reports whether one is available). Automatic updates can be turned on under Settings, Updates",
       {}, {"check", "force"}, cmdUpdate},
      {"version", "version", "Print the version", {}, {}, cmdVersion},
      {"help", "help [COMMAND]", "Show help", {}, {}, cmdHelp},
      {"service", "service --data DIR", "Entry point used by systemd for the installed service", {}, {}, cmdService, false, true},
      {"supervise", "supervise COMMAND...", "Keep a command running, restarting it if it stops", {}, {}, cmdSupervise, true, true},
  };
  // clang-format on
}

const Command* findCommand(std::string_view word) {
  // Built once and not changed afterwards, so the pointers handed out stay valid until the process
  // ends.
  static const std::vector<Command> table = commands();
  for (const auto& c : table) {
    if (c.name == word) return &c;
  }
  // Other words for a command, tried after the real names, so a command wins over an alias of the
  // same spelling.
  static const std::vector<std::pair<std::string_view, std::string_view>> aliases = {
      {"ca", "cert"},        {"certs", "cert"},       {"certificate", "cert"},   {"log", "logs"},
      {"test", "selftest"},  {"check", "selftest"},   {"self-test", "selftest"}, {"peers", "peer"},
      {"serve", "run"},      {"server", "run"},       {"foreground", "run"},     {"users", "user"},
      {"groups", "group"},   {"remove", "uninstall"}, {"install", "setup"},      {"plugins", "plugin"},
      {"loadtest", "bench"}, {"benchmark", "bench"},  {"load-test", "bench"},    {"settings", "config"},
  };
  // An alias is resolved in one step: its target is looked up among the commands, not among the
  // aliases again, so the right-hand word must be a real command name.
  for (const auto& [a, name] : aliases) {
    if (a == word) {
      for (const auto& c : table) {
        if (c.name == name) return &c;
      }
    }
  }
  return nullptr;
}

namespace {

// True when strtod uses up the whole text, so "-5" and "-1.5" are numbers while "-5x" and "-n" are
// not. parseArgs needs this to keep a negative number from being taken for an option.
bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

// Other spellings, such as "yes", "tRUE" or an empty text, give nullopt, which parseArgs turns
// into an error rather than guessing a value.
std::optional<bool> boolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Goes through the arguments once and sorts them into positions, values and flags, stopping at the
// first error. An option given twice keeps its last value.
Result<Args> parseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& valuesIn,
                       const std::vector<std::string>& boolsIn) {
  std::vector<std::string> values = valuesIn;
  // These additions hold for every command that is parsed here: "data" is read by dataDir, "help"
  // and "h" by realMain and "pause" by finish, so the table does not repeat them.
  values.push_back("data");
  std::vector<std::string> bools = boolsIn;
  bools.insert(bools.end(), {"help", "h", "pause"});
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Everything after the separator is taken as it stands, dashes included, and the separator
    // itself is dropped. This lets a command pass options on to another program.
    if (arg == "--") {
      a.pos.insert(a.pos.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    // A single "-" is a position, not an option, which is how "cluster join -" reaches its
    // handler. Empty arguments and negative numbers are kept as positions too.
    if (arg.size() < 2 || arg[0] != '-' || isNumber(arg)) {
      a.pos.push_back(arg);
      continue;
    }
    // The number of dashes does not matter: "-data" and "--data" name the same option.
    std::string_view rest = arg;
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    std::string name(rest), inline_;
    bool hasInline = false;
    // The split is at the first equals sign, so "--env=A=1" gives the name "env" and the value
    // "A=1".
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      name = std::string(rest.substr(0, eq));
      inline_ = std::string(rest.substr(eq + 1));
      hasInline = true;
    }
    if (contains(values, name)) {
      if (hasInline) {
        a.vals[name] = inline_;
      } else if (i + 1 < argv.size()) {
        // The next argument is used up as the value whatever it looks like, even with a dash in
        // front, and the step of i keeps it from being read again as an option.
        a.vals[name] = argv[++i];
      } else {
        return Failf("--{} needs a value", name);
      }
    } else if (contains(bools, name)) {
      // A flag takes a value just through "=". In "--admin false" the flag is on and "false"
      // becomes a position.
      if (!hasInline) {
        a.flags[name] = true;
      } else if (auto b = boolWord(inline_)) {
        a.flags[name] = *b;
      } else {
        return Failf("--{} expects true or false", name);
      }
    } else {
      return Failf("unknown option {}", arg);
    }
  }
  return a;
}

// The output goes through a callback because realMain prints the same text to stderr after an
// unknown command, while a plain request for help goes to stdout.
void printHelp(const std::function<void(std::string_view)>& out) {
  out(fmt::format("KELB TAK server {} - for PELTORAN, ATAK, WinTAK, iTAK and other TAK software\n\n",
                  Version()));
  out("usage: kelb-tak [COMMAND] [OPTIONS]\n\ncommands:\n");
  for (const auto& c : commands()) {
    // Hiding affects this list alone; findCommand still finds such a command, so it can be run and
    // has its own help.
    if (c.hidden) continue;
    out(fmt::format("  {:<10} {}\n", c.name, c.summary));
  }
  out("\nWith no command, kelb-tak runs the server in this window.\n");
  out(fmt::format("Every command accepts --data DIR to use a different data directory (default: {}).\n",
                  server::DefaultDataDir()));
  out("Run 'kelb-tak help COMMAND' for the options of one command.\n");
}

Status cmdHelp(const Args& a) {
  std::string word = a.arg(0);
  if (word.empty()) {
    printHelp(toStdout);
    return Ok();
  }
  const Command* c = findCommand(word);
  // An error returned here makes the process exit with 1, unlike an unknown command given to
  // realMain directly, which exits with 2.
  if (!c) return Failf("unknown command {}", quote(word));
  toStdout(fmt::format("usage: kelb-tak {}\n\n{}\n", c->usage, c->summary));
  return Ok();
}

Status cmdVersion(const Args&) {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
#if defined(__clang__)
  // Clang defines the GNUC macros as well, so it has to be tested first or its builds would be
  // reported as gcc.
  std::string tc = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  std::string tc = fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
  toStdout(fmt::format("KELB TAK {} ({} {}/{})\n", Version(), tc, "linux", arch));
  return Ok();
}

std::string friendlyError(const Error& e) {
  std::string msg = e.message();
  // The search runs on a lower-case copy, so the message keeps its own capitals in what the user
  // sees.
  std::string low = server::asciiLower(msg);
  if (low.find("permission denied") != std::string::npos ||
      low.find("access is denied") != std::string::npos) {
    msg += "\n  Run this command from an administrator terminal.";
  }
  return msg;
}

// Takes --data or else the default, and makes it absolute against the current directory. The path
// is tidied as text alone, "/srv/a/../tak" becoming "/srv/tak": symbolic links are not followed
// and the directory need not exist.
std::string dataDir(const Args& a) {
  std::string d = a.val("data");
  if (d.empty()) d = server::DefaultDataDir();
  std::error_code ec;
  auto abs = std::filesystem::absolute(d, ec);
  // If the absolute path cannot be worked out, the directory is returned as it was given.
  return ec ? d : abs.lexically_normal().string();
}

namespace {

// Colours only for a terminal that shows them.
void enableConsole() {
  const char* term = std::getenv("TERM");
  // Output sent to a file or a pipe fails the isatty test, so this leaves the colour setting
  // untouched there.
  if (::isatty(STDOUT_FILENO) && term && std::string_view(term) != "dumb") server::SetConsoleANSI(true);
}

// Passes the exit status through unchanged and, with --pause, first waits for a line so a window
// does not close over the result. The end of the input also ends the wait.
int finish(const Args& a, int status) {
  if (a.on("pause")) {
    toStdout("\nPress Enter to close this window.");
    // The prompt has no line break, so it could stay in the buffer while getline waits.
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  return status;
}

}  // namespace

// Turns the first argument into a command word, parses the rest by that command's table row and
// runs its handler. The exit status is 0 for success, 2 for a wrong command line and 1 for other
// failures.
int realMain(const std::vector<std::string>& argv) {
  processArgs() = argv;
  enableConsole();
  std::string word;
  std::vector<std::string> rest;
  if (argv.empty()) {
    word = "run";
  } else {
    const std::string& first = argv[0];
    // These forms count as the first argument and print the general help. A --help after a command
    // goes through the parser and shows that command's usage.
    if (first == "-h" || first == "/?" || first == "-help" || first == "--help") {
      printHelp(toStdout);
      return 0;
    }
    if (first == "-v" || first == "-version" || first == "--version") {
      word = "version";
      rest.assign(argv.begin() + 1, argv.end());
    } else if (!first.empty() && first[0] == '-') {
      // A leading option means run, and the whole list is kept, since no command word has to be
      // removed: "--data /srv/tak" acts as "run --data /srv/tak".
      word = "run";
      rest = argv;
    } else {
      word = server::asciiLower(first);
      rest.assign(argv.begin() + 1, argv.end());
    }
  }
  // The parser knows --tailscale as an option with a value, so without one it would swallow the
  // next option or fail at the end. A bare one becomes a flag first: "setup --tailscale --tcp"
  // turns into "setup --tailscale-serve --tcp", while "--tailscale KEY" stays. Both words are
  // tested because aliases are not resolved yet.
  if (word == "setup" || word == "install") {
    for (size_t i = 0; i < rest.size(); ++i) {
      if ((rest[i] == "--tailscale" || rest[i] == "-tailscale") &&
          (i + 1 == rest.size() || (!rest[i + 1].empty() && rest[i + 1][0] == '-'))) {
        rest[i] = "--tailscale-serve";
      }
    }
  }
  const Command* c = findCommand(word);
  if (!c) {
    toStderr(fmt::format("kelb-tak: unknown command {}\n\n", quote(word)));
    printHelp(toStderr);
    return 2;
  }
  Args a;
  // A raw command gets its arguments untouched, so options meant for the program that supervise
  // starts are not refused as unknown. Its flags stay empty, so neither --help nor --pause is
  // acted on here.
  if (c->raw) {
    a.pos = rest;
  } else {
    auto parsed = parseArgs(rest, c->values, c->bools);
    if (!parsed) {
      toStderr(
          fmt::format("kelb-tak {}: {}\nusage: kelb-tak {}\n", c->name, parsed.error().message(), c->usage));
      return 2;
    }
    a = std::move(*parsed);
  }
  // Tested before the handler runs, so "stop --help" explains the command without stopping
  // anything.
  if (a.on("help") || a.on("h")) {
    toStdout(fmt::format("usage: kelb-tak {}\n\n{}\n", c->usage, c->summary));
    return 0;
  }
  Status st = c->run(a);
  // stdout is buffered and stderr is not, so without the flush an error could appear above the
  // output that came before it.
  std::fflush(stdout);
  if (st) return finish(a, 0);
  if (st.error().Is(ErrUsage)) {
    // A usage error with a text of its own says what to type instead.
    if (st.error().message() != ErrUsage.text)
      toStderr(fmt::format("kelb-tak {}: {}\n", c->name, st.error().message()));
    toStderr(fmt::format("usage: kelb-tak {}\n", c->usage));
    return finish(a, 2);
  }
  // A handler that has told the user already returns ErrReported, which skips the message but
  // still exits with 1.
  if (!st.error().Is(ErrReported)) toStderr("kelb-tak: " + friendlyError(st.error()) + "\n");
  return finish(a, 1);
}

}  // namespace kelb::cmd
