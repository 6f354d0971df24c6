// Every command line that README.md and docs/*.md show, run as an operator
// would copy it. A command line there is a code span, or a line of an
// indented code block, that begins with "kelb-tak", "sudo kelb-tak" or the
// installed program's path. The table below holds one row per such line
// with what it takes to run it: a fresh data folder that has had its first
// start, a folder nothing has run on yet, or the one server this program
// starts and shares among the lines that need a running server. A line that
// would change this machine (the systemd service, /usr/local/bin, the
// firewall) is only parsed, with the reason in its row.
//
// Every documented line is also given to the program with its options and
// --help, which parses the options and then only prints the usage: an
// option or subcommand the program no longer takes fails there, and so does
// a documented line without a row, or a row whose line has left the docs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cmd/manage_fixture.hpp"
#include "support/paths.hpp"

namespace kelb::cmd::doclines {
namespace {

namespace fs = std::filesystem;
using testing::ExtraEnv;
using testing::ManageDir;
using testing::Proc;
using testing::RunningServer;

// ---- the documented lines

struct DocLine {
  // Serves as the key that joins a documented line to its row, so a row's doc text has to be in
  // this collapsed form too.
  std::string text;   // white space collapsed, "\|" of a table cell read as "|"
  std::string where;  // file:line of its first appearance
};

// The space at the end of each prefix keeps out a bare "kelb-tak" and longer names such as
// kelb-tak-linux-amd64.
constexpr std::string_view kPrefixes[] = {"kelb-tak ", "sudo kelb-tak ", "/usr/local/bin/kelb-tak "};

// White space is held back in a flag and written as one space before the next visible character,
// so leading space is dropped and trailing space is not written. Two spaces, "kelb-tak qr", a line
// break and "a \| b" come out as "kelb-tak qr a | b".
std::string collapsed(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Skips just the backslash; the next round copies the bar. A backslash before any other
    // character is kept.
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '|') continue;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Expects collapsed text, since a prefix matches with one single space after the program's name.
bool commandLine(std::string_view text) {
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return text.starts_with(p); });
}

// README.md comes first and the docs follow by name. A directory iterator gives its entries in no
// set order, so without the sort the place reported for a line shown in two files could change
// from run to run. Folders below docs are not entered.
std::vector<fs::path> docFiles() {
  std::vector<fs::path> files{fs::path(::kelb::testing::SourceDir()) / "README.md"};
  std::vector<fs::path> docs;
  for (const auto& e : fs::directory_iterator(fs::path(::kelb::testing::SourceDir()) / "docs")) {
    if (e.path().extension() == ".md") docs.push_back(e.path());
  }
  std::sort(docs.begin(), docs.end());
  files.insert(files.end(), docs.begin(), docs.end());
  return files;
}

// Goes over each file twice, once by lines for indented blocks and once by backticks for code
// spans, and keeps one entry for each distinct command line in the order found.
std::vector<DocLine> documentedLines() {
  std::vector<DocLine> out;
  std::set<std::string> seen;
  auto add = [&](std::string text, const fs::path& file, size_t line) {
    // The prefix test comes first, so ordinary code spans do not enter the set. A text seen before
    // is dropped, which leaves the place where it was added first.
    if (!commandLine(text) || !seen.insert(text).second) return;
    out.push_back({std::move(text), fmt::format("{}:{}", file.filename().string(), line)});
  };
  for (const fs::path& file : docFiles()) {
    const std::string text = testing::ReadAll(file);
    // Lines of indented code blocks (four spaces or more, no code span).
    size_t lineNo = 1;
    for (const std::string& line : testing::Lines(text)) {
      // An indented line with a backtick in it, such as the continuation of a list item, is prose
      // with code spans and is left to the second pass.
      if (line.starts_with("    ") && line.find('`') == std::string::npos) add(collapsed(line), file, lineNo);
      ++lineNo;
    }
    // Code spans, which may run across a line break.
    for (size_t at = text.find('`'); at != std::string::npos;) {
      const size_t end = text.find('`', at + 1);
      // A backtick without a partner ends the scan of this file, as there is no span left to
      // close.
      if (end == std::string::npos) break;
      // The text between the backticks starts at at + 1 and is end - at - 1 long: with backticks
      // at 10 and 15 that is four characters from 11. The line number is one more than the line
      // breaks before the opening backtick, so a span across two lines is reported at its first.
      add(collapsed(std::string_view(text).substr(at + 1, end - at - 1)), file,
          1 + static_cast<size_t>(
                  std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')));
      // Starts after the closing backtick; searching from end itself would take that one for the
      // opening of a new span.
      at = text.find('`', end + 1);
    }
  }
  return out;
}

// ---- the table

enum class Where {
  Fresh,   // a copy of a data folder after its first start, ports of its own
  Blank,   // a folder with only a config.json: the first start is the line's
  // Such a row still gets a fresh, stopped folder of its own as @dir@, which lets it play two
  // machines: a link code is made on the shared server and joined with --data @dir@.
  Server,  // the shared running server (runs take --data of its folder)
  Names,   // the line names a command in prose; the parse check is its check
  Parse,   // cannot run here: why says so; the parse check is its check
};

// One command of a row. Texts may hold @NAME@ placeholders: @dir@ (the
// row's data folder), @work@ (a scratch folder), @other@ (another server's
// folder, nothing run on it yet), @port@ (a free port), @srv@ and
// @srv.tcp@, @srv.http@ (the shared server), @mirror@ (a download site),
// @standins@ (the Tailscale and ZeroTier stand-ins) and what an earlier
// run captured.
struct Run {
  // Left empty by write(): such a step puts its files in place and starts nothing.
  std::vector<std::string> args;
  // Placeholders are filled in before the search, and a step that sets no text is judged by its
  // status alone.
  std::string shows;  // a text its standard output and error hold
  int status = 0;
  std::string program;  // another program than kelb-tak
  std::string input;    // its standard input
  // Searched as it stands, without filling in placeholders. The program still has to end with the
  // expected status after the signal.
  std::string until;    // runs until Ctrl+C: the signal goes once this shows
  std::vector<std::string> env;
  // The name ends at the first "=", so the expression after it may hold more of them. The captured
  // value lasts for the later steps of the same row.
  std::string capture;  // NAME=REGEX: the first group becomes @NAME@
  std::string makes;    // a file it leaves
  std::string removes;  // a path that is gone after it
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> writes;  // files written first
  bool poll = false;  // repeated until it succeeds (a server coming back)

  // These setters can be called on temporaries alone, which lets a table entry chain them after
  // kt() or tool(). A shared Run such as bob cannot be changed by accident that way; naming it in
  // a row copies it.
  Run in(std::string text) && { return std::move(*this).put(&Run::input, std::move(text)); }
  Run stopAt(std::string text) && { return std::move(*this).put(&Run::until, std::move(text)); }
  Run keep(std::string what) && { return std::move(*this).put(&Run::capture, std::move(what)); }
  Run leaves(std::string file) && { return std::move(*this).put(&Run::makes, std::move(file)); }
  Run clears(std::string path) && { return std::move(*this).put(&Run::removes, std::move(path)); }
  Run from(std::string folder) && { return std::move(*this).put(&Run::cwd, std::move(folder)); }
  Run with(std::vector<std::string> vars) && { return std::move(*this).put(&Run::env, std::move(vars)); }
  Run again() && { return std::move(*this).put(&Run::poll, true); }

 private:
  // T is deduced from the member and from the value, so both must have the same type. The result
  // is returned by value: a reference to the temporary at the head of the chain could outlive it.
  template <class T>
  Run put(T Run::*field, T value) && {
    this->*field = std::move(value);
    return std::move(*this);
  }
};

// Leaves program empty, which tells runRow to take the kelb-tak binary and to add --data when the
// arguments do not name a folder themselves.
Run kt(std::vector<std::string> args, std::string shows = {}, int status = 0) {
  Run r;
  r.args = std::move(args);
  r.shows = std::move(shows);
  r.status = status;
  return r;
}
// For helpers such as curl or unzip, which get their arguments without an added --data and are
// expected to end with status 0.
Run tool(std::string program, std::vector<std::string> args, std::string shows = {}) {
  Run r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.shows = std::move(shows);
  return r;
}
// A step with files but no arguments. The text may use values captured by earlier steps, as the
// cluster code written to code.txt does.
Run write(std::string file, std::string text) {
  Run r;
  r.writes = {{std::move(file), std::move(text)}};
  return r;
}

struct Row {
  // Has to equal the collapsed documented line to the character, since rows and lines are matched
  // by comparing text. The view does not own its characters, so it has to point to text that lasts
  // as long as the table, as a literal does.
  std::string_view doc;
  Where where;
  // Required for a Parse row, which would otherwise look forgotten; other rows use it to say which
  // part of the line is not run.
  std::string_view why;
  std::vector<Run> runs;
};

const std::vector<std::string> kStandIns = {"PATH=@standins@:/usr/bin:/bin"};
// Points the program at the local download site, so the update lines neither need the internet nor
// depend on what is published there.
const std::vector<std::string> kMirror = {"KELB_TAK_BASE=@mirror@"};
constexpr std::string_view kMachine =
    "changes this machine: the systemd unit, /usr/local/bin, the firewall and the system user (the "
    "SetupMachine "
    "tests run it in a private namespace)";
constexpr std::string_view kService =
    "controls this machine's systemd service (the SetupMachine tests run it in a private namespace)";
constexpr std::string_view kRunning = "is running. Press Ctrl+C to stop.";

// An old TAK server's CA with an encrypted key, for import-ca.
std::vector<Run> oldCA() {
  // The extensions mark the certificate as an authority that may sign certificates. The key is
  // encrypted with Key-pass-123, the password that both import rows give, one on standard input
  // and one as an argument.
  return {tool("/usr/bin/openssl",
               {"req", "-x509", "-newkey", "rsa:2048", "-keyout", "@work@/ca.key", "-out", "@work@/ca.pem",
                "-days", "30", "-subj", "/CN=Old TAK CA", "-passout", "pass:Key-pass-123", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})};
}

// A plugin folder: its manifest and nothing to run but sleep.
Run pluginFolder() {
  // Sleep stays up without needing anything from the plugin, so the rows test how plugins are
  // installed and removed. The folder is named hello like the plugin, which is what the zip step
  // and the @dir@/plugin-apps/hello check refer to.
  return write("@work@/hello/plugin.json",
               R"({"name": "hello", "version": "1.0.0", "command": "/bin/sleep", "args": ["600"]})");
}

// Takes the first list by value and appends to that copy, since a braced list in the table cannot
// splice a whole vector into itself.
std::vector<Run> cat(std::vector<Run> a, const std::vector<Run>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built on the first call and kept until the process ends, so the pointers to rows that runAll
// collects stay valid.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    // Steps that several rows share. They only make sense in order: bobPackage needs bob to exist,
    // and install needs the folder that pluginFolder() writes.
    const Run bob = kt({"user", "add", "bob", "--password", "Bob-pass-1234"}, "User bob created.");
    // Packaging also gives bob a certificate, which the revoke rows need: one expects a count of
    // 1, the other reads the serial from "user show".
    const Run bobPackage = kt({"user", "package", "bob", "@work@/bob.zip"}).leaves("@work@/bob.zip");
    const Run ticker =
        kt({"plugin", "add", "ticker", "/bin/sleep", "600", "--disabled"}, "Plugin ticker saved.");
    // Prints the code on a line of its own after a blank line; the capture takes that line as
    // @code@ for the join steps.
    const Run invite = kt({"cluster", "invite"}, "Cluster code:").keep(R"(code=Cluster code:\n\n(\S+)\n)");
    const Run install = kt({"plugin", "install", "@work@/hello"}, "Installed hello 1.0.0");
    // Rows of the shared server run in the order written here, so a row may find what an earlier
    // one left. That is why the two peer invites use different names, beta and gamma. In the
    // ports.api row the documented 19023 gives way to @port@; curl then polls through the restart,
    // the admin password is read from the server's folder, and the token made with it opens the
    // new port's checkStatus.
    return std::vector<Row>{
        // README.md
        {"kelb-tak help", Where::Fresh, "", {kt({"help"}, "Run 'kelb-tak help COMMAND'")}},
        {"kelb-tak config set address tak.example.org",
         Where::Fresh,
         "",
         {kt({"config", "set", "address", "tak.example.org"}, "Saved."),
          kt({"config", "get", "address"}, "tak.example.org")}},
        {"kelb-tak user add NAME",
         Where::Fresh,
         "",
         {kt({"user", "add", "alice"}, "User alice created.\nPassword: ")}},
        {"kelb-tak user package NAME --out-file NAME.zip",
         Where::Fresh,
         "",
         {kt({"user", "add", "alice"}),
          kt({"user", "package", "alice", "--out-file", "@work@/alice.zip"}, "Saved @work@/alice.zip")
              .leaves("@work@/alice.zip")}},
        {"kelb-tak connect", Where::Fresh, "", {kt({"connect"}, "iTAK quick connect")}},
        {"kelb-tak qr", Where::Fresh, "", {kt({"qr"}, "iTAK quick connect for 127.0.0.1")}},
        {"kelb-tak user passwd admin",
         Where::Fresh,
         "",
         {kt({"user", "passwd", "admin"}, "New password for admin: ")}},
        {"kelb-tak run --admin-password PW",
         Where::Blank,
         "",
         {kt({"run", "--admin-password", "Doc-Pass-1234"}, "Doc-Pass-1234").stopAt(std::string(kRunning))}},
        {R"(kelb-tak config set tileUrl "https://tiles.example.lan/{z}/{x}/{y}.png")",
         Where::Fresh,
         "",
         {kt({"config", "set", "tileUrl", "https://tiles.example.lan/{z}/{x}/{y}.png"}, "Saved."),
          kt({"config", "get", "tileUrl"}, "https://tiles.example.lan/{z}/{x}/{y}.png")}},
        {"kelb-tak config set KEY VALUE",
         Where::Fresh,
         "",
         {kt({"config", "set", "name", "Doc Box"}, "Saved.")}},
        // The FreeTAKServer tools' port opens on the running server, which
        // restarts; a tool's bearer key is an API token of an account.
        {"kelb-tak config set ports.api 19023",
         Where::Server,
         "",
         {kt({"config", "set", "ports.api", "@port@"}, "The server is restarting to apply the change."),
          tool("/usr/bin/curl", {"-s", "http://127.0.0.1:@port@/Alive"}, "API Alive").again(),
          tool("/bin/cat", {"@srv@/admin-password.txt"}).keep(R"(adminpw=password: (\S+))"),
          tool("/usr/bin/curl", {"-s", "-u", "admin:@adminpw@", "-H", "Content-Type: application/json", "-d",
                                 R"({"name": "fts tool"})", "http://127.0.0.1:@srv.http@/api/tokens"})
              .keep(R"re(token="token":"([^"]+)")re"),
          tool("/usr/bin/curl",
               {"-s", "-H", "Authorization: Bearer @token@", "http://127.0.0.1:@port@/checkStatus"},
               R"("RestAPIService":{"port":@port@,"status":true})")}},
        // The restore: a backup unzipped into an empty folder and started.
        {"kelb-tak run --data /srv/tak",
         Where::Fresh,
         "",
         {kt({"user", "add", "restored", "--password", "Restored-1234"}),
          kt({"backup", "@work@/backup.zip"}).leaves("@work@/backup.zip"),
          tool("/usr/bin/unzip", {"-q", "@work@/backup.zip", "-d", "@work@/tak"}),
          kt({"run", "--data", "@work@/tak"}).stopAt(std::string(kRunning)),
          kt({"user", "list", "--data", "@work@/tak"}, "restored")}},
        {"kelb-tak backup",
         Where::Fresh,
         "",
         {kt({"backup"}, "Saved @work@/kelb-tak-backup-").from("@work@")}},
        {"sudo kelb-tak stop", Where::Parse, kService, {}},
        {"sudo kelb-tak start", Where::Parse, kService, {}},
        {"kelb-tak tailscale", Where::Names, "", {}},
        {"kelb-tak zerotier", Where::Names, "", {}},
        {"kelb-tak update", Where::Server, "", {kt({"update"}, "Already up to date.").with(kMirror)}},
        // docs/api.md
        {"kelb-tak plugin", Where::Names, "", {}},
        {"kelb-tak plugin install FOLDER|ZIP|URL [--name NAME] [--disabled]",
         Where::Fresh,
         "from a URL it downloads over https only; folders and zips run here",
         {pluginFolder(),
          kt({"plugin", "install", "@work@/hello", "--name", "greeter", "--disabled"},
             "Installed greeter 1.0.0"),
          tool("/usr/bin/zip", {"-q", "-r", "@work@/hello.zip", "hello"}).from("@work@"),
          kt({"plugin", "install", "@work@/hello.zip"}, "Installed hello 1.0.0"),
          kt({"plugin", "list"}, "greeter")}},
        {"kelb-tak plugin list", Where::Fresh, "", {kt({"plugin", "list"}, "No server plugins.")}},
        {"kelb-tak plugin add NAME COMMAND [ARGS...] [--env K=V,K2=V2] [--dir DIR] [--admin] [--groups "
         "G1,G2] "
         "[--disabled]",
         Where::Fresh,
         "",
         {kt({"plugin", "add", "ticker", "/bin/sleep", "600", "--env", "A=1,B=2", "--dir", "@work@",
              "--admin", "--groups", "G1,G2", "--disabled"},
             "Plugin ticker saved. It starts with the server."),
          kt({"plugin", "list"}, "ticker")}},
        {"kelb-tak plugin settings NAME",
         Where::Fresh,
         "",
         {ticker, kt({"plugin", "settings", "ticker"}, "This plugin has no settings.")}},
        {"kelb-tak plugin settings NAME KEY=VALUE...",
         Where::Fresh,
         "",
         {ticker, kt({"plugin", "settings", "ticker", "color=red"}, "Settings for ticker saved")}},
        {"kelb-tak plugin enable|disable|restart NAME",
         Where::Fresh,
         "",
         {ticker, kt({"plugin", "enable", "ticker"}, "Plugin ticker: enable done."),
          kt({"plugin", "disable", "ticker"}, "Plugin ticker: disable done."),
          kt({"plugin", "restart", "ticker"}, "Plugin ticker: restart done.")}},
        {"kelb-tak plugin logs NAME",
         Where::Fresh,
         "",
         {ticker, kt({"plugin", "logs", "ticker"}, "there is no plugin output yet")}},
        {"kelb-tak plugin del NAME",
         Where::Fresh,
         "",
         {ticker, kt({"plugin", "del", "ticker"}, "Plugin ticker removed.")}},
        {"kelb-tak plugin del NAME --files",
         Where::Fresh,
         "",
         {pluginFolder(), install,
          kt({"plugin", "del", "hello", "--files"}, "Plugin hello removed.")
              .clears("@dir@/plugin-apps/hello")}},
        {"kelb-tak plugin uninstall NAME",
         Where::Fresh,
         "",
         {pluginFolder(), install,
          kt({"plugin", "uninstall", "hello"}, "Plugin hello removed.").clears("@dir@/plugin-apps/hello")}},
        {"kelb-tak help COMMAND", Where::Fresh, "", {kt({"help", "user"}, "usage: kelb-tak user list")}},
        {"kelb-tak run [--address HOST] [--name NAME] [--admin-password PW]",
         Where::Blank,
         "",
         {kt({"run", "--address", "127.0.0.1", "--name", "Doc Run", "--admin-password", "Doc-Pass-1234"},
             "Doc-Pass-1234")
              .stopAt(std::string(kRunning)),
          kt({"config", "get", "name"}, "Doc Run")}},
        {"kelb-tak status",
         Where::Server,
         "",
         {kt({"status"}, "self-test: ok"), kt({"status", "--data", "@dir@"}, "not running")}},
        {"kelb-tak selftest", Where::Server, "", {kt({"selftest"}, "All checks passed.")}},
        {"kelb-tak logs [-f] [-n LINES]",
         Where::Server,
         "",
         {kt({"logs", "-n", "3"}),
          kt({"logs", "-f", "-n", "1000"}, "KELB TAK started").stopAt("KELB TAK started")}},
        {"kelb-tak setup", Where::Parse, kMachine, {}},
        {"kelb-tak uninstall", Where::Parse, kMachine, {}},
        {"kelb-tak start", Where::Parse, kService, {}},
        {"kelb-tak stop", Where::Parse, kService, {}},
        {"kelb-tak restart", Where::Parse, kService, {}},
        {"kelb-tak update [--check] [--force]",
         Where::Server,
         "--force would install the site's build over this program; the check and an update to the same "
         "version run",
         {kt({"update", "--check"}, "Already up to date.").with(kMirror)}},
        {"kelb-tak version", Where::Fresh, "", {kt({"version"}, "KELB TAK ")}},
        {"kelb-tak user list", Where::Fresh, "", {kt({"user", "list"}, "admin")}},
        {"kelb-tak user show NAME",
         Where::Fresh,
         "",
         {bob, kt({"user", "show", "bob"}, "  Name         bob\n")}},
        {"kelb-tak user add NAME [--password PW] [--admin] [--groups G1,G2] [--callsign CS] [--team TEAM] "
         "[--role "
         "ROLE]",
         Where::Fresh,
         "",
         {kt({"user", "add", "carol", "--password", "Carol-pass-123", "--admin", "--groups", "G1,G2",
              "--callsign", "Cobra", "--team", "Cyan", "--role", "Team Lead"},
             "User carol created."),
          kt({"user", "show", "carol"}, "  Callsign     Cobra\n")}},
        {"kelb-tak user del NAME", Where::Fresh, "", {bob, kt({"user", "del", "bob"}, "User bob deleted")}},
        {"kelb-tak user passwd NAME [PW]",
         Where::Fresh,
         "",
         {bob, kt({"user", "passwd", "bob", "Bob-other-1234"}, "Password for bob changed."),
          kt({"user", "passwd", "bob"}, "New password for bob: ")}},
        {"kelb-tak user admin NAME on|off",
         Where::Fresh,
         "",
         {bob, kt({"user", "admin", "bob", "on"}, "bob administrator access: true"),
          kt({"user", "admin", "bob", "off"}, "bob administrator access: false")}},
        {"kelb-tak user disable NAME",
         Where::Fresh,
         "",
         {bob, kt({"user", "disable", "bob"}, "User bob disabled.")}},
        {"kelb-tak user enable NAME",
         Where::Fresh,
         "",
         {bob, kt({"user", "enable", "bob"}, "User bob enabled.")}},
        {"kelb-tak user groups NAME [--groups G1,G2] [--in G1,G2] [--out G1,G2]",
         Where::Fresh,
         "",
         {bob, kt({"user", "groups", "bob", "--groups", "G1,G2"}, "G1, G2"),
          kt({"user", "groups", "bob", "--in", "G1", "--out", "G2"}), kt({"user", "list"}, "in:G1 out:G2")}},
        {"kelb-tak user revoke NAME",
         Where::Fresh,
         "",
         {bob, bobPackage, kt({"user", "revoke", "bob"}, "Certificates of bob revoked: 1")}},
        {"kelb-tak user qr NAME [--host HOST]",
         Where::Fresh,
         "",
         {bob, kt({"user", "qr", "bob", "--host", "tak.example.org"}, "enroll?host=tak.example.org")}},
        {"kelb-tak user package NAME [FILE|FOLDER] [--type cert|enroll|tcp] [--host HOST] [--out-file FILE]",
         Where::Fresh,
         "",
         {bob, kt({"user", "package", "bob", "@work@/a.zip"}).leaves("@work@/a.zip"),
          kt({"user", "package", "bob", "@work@", "--type", "enroll"}, "Saved @work@/"),
          kt({"user", "package", "bob", "--type", "tcp", "--host", "tak.example.org", "--out-file",
              "@work@/t.zip"})
              .leaves("@work@/t.zip")}},
        {"kelb-tak group list", Where::Fresh, "", {kt({"group", "list"}, "NAME")}},
        {"kelb-tak group add NAME [--description TEXT]",
         Where::Fresh,
         "",
         {kt({"group", "add", "ops", "--description", "Operations"}, "Group ops created."),
          kt({"group", "list"}, "Operations")}},
        {"kelb-tak group del NAME",
         Where::Fresh,
         "",
         {kt({"group", "add", "ops"}), kt({"group", "del", "ops"}, "Group ops deleted.")}},
        {"kelb-tak connect [--host HOST] [--user NAME]",
         Where::Fresh,
         "",
         {bob, kt({"connect", "--host", "tak.example.org", "--user", "bob"}, "sign in as bob")}},
        {"kelb-tak qr [USER] [--host HOST]",
         Where::Fresh,
         "",
         {bob, kt({"qr", "bob", "--host", "tak.example.org"}, "enroll?host=tak.example.org"),
          kt({"qr", "--host", "tak.example.org"}, "iTAK quick connect for tak.example.org")}},
        {"kelb-tak cert info", Where::Fresh, "", {kt({"cert", "info"}, "  Fingerprint")}},
        {"kelb-tak cert renew", Where::Fresh, "", {kt({"cert", "renew"}, "Server certificate renewed.")}},
        {"kelb-tak cert revoke SERIAL",
         Where::Fresh,
         "",
         {bob, bobPackage, kt({"user", "show", "bob"}).keep(R"(serial=Certificate\s+(\S+)\s+valid)"),
          kt({"cert", "revoke", "@serial@"}, "Certificate revoked."),
          kt({"user", "show", "bob"}, "@serial@  revoked")}},
        {"kelb-tak import-ca CERT.pem KEY.pem [--password -]", Where::Fresh, "",
         cat(oldCA(),
             {kt({"import-ca", "@work@/ca.pem", "@work@/ca.key", "--password", "-"}, "Imported CA Old TAK CA")
                  .in("Key-pass-123\n")})},
        {"kelb-tak cert import-ca CERT.pem KEY.pem [KEY-PASSWORD]", Where::Fresh, "",
         cat(oldCA(), {kt({"cert", "import-ca", "@work@/ca.pem", "@work@/ca.key", "Key-pass-123"},
                          "Imported CA Old TAK CA")})},
        {"kelb-tak config show", Where::Fresh, "", {kt({"config", "show"}, R"("address": "127.0.0.1")")}},
        {"kelb-tak config get KEY", Where::Fresh, "", {kt({"config", "get", "name"}, "Manage Test")}},
        {"kelb-tak config set KEY VALUE [KEY VALUE ...]",
         Where::Fresh,
         "",
         {kt({"config", "set", "name", "Doc Box", "logLevel", "debug"}, "Saved."),
          kt({"config", "get", "logLevel"}, "debug")}},
        {"kelb-tak config path", Where::Fresh, "", {kt({"config", "path"}, "@dir@/config.json")}},
        {"kelb-tak peer list", Where::Fresh, "", {kt({"peer", "list"}, "NAME  URL  ENABLED  STATE")}},
        {"kelb-tak peer add NAME URL ...",
         Where::Fresh,
         "",
         {kt({"peer", "add", "relay", "tcp://127.0.0.1:9"}, "Saved."),
          kt({"peer", "list"}, "tcp://127.0.0.1:9")}},
        {"kelb-tak peer invite NAME",
         Where::Fresh,
         "",
         {kt({"peer", "invite", "beta"}, "Link code for beta")}},
        // A link code from the shared server, taken by a fresh one.
        {"kelb-tak peer join CODE",
         Where::Server,
         "",
         {kt({"peer", "invite", "beta"}).keep(R"(code=\n\n(\S+)\n\n)"),
          kt({"peer", "join", "@code@", "--data", "@dir@"}, "Linked to tls://127.0.0.1:@srv.tls@")}},
        {"kelb-tak cluster status",
         Where::Fresh,
         "",
         {kt({"cluster", "status"}, "This server is not in a cluster.")}},
        {"kelb-tak cluster invite", Where::Fresh, "", {invite}},
        {"kelb-tak cluster join -",
         Where::Fresh,
         "",
         {invite, kt({"cluster", "join", "-", "--data", "@other@"}, "Joined.").in("@code@\n")}},
        {"kelb-tak cluster leave",
         Where::Fresh,
         "",
         {invite, kt({"cluster", "leave"}, "This server left the cluster.")}},
        {"kelb-tak backup [FILE|FOLDER] [--files]",
         Where::Fresh,
         "",
         {kt({"backup", "@work@/b.zip"}).leaves("@work@/b.zip"),
          kt({"backup", "@work@", "--files"}, "Saved @work@/kelb-tak-backup-")}},
        {"kelb-tak tailscale status",
         Where::Fresh,
         "",
         {kt({"tailscale", "status"}, "Tailscale Running\n  Tailnet   example.ts.net").with(kStandIns)}},
        {"kelb-tak zerotier status",
         Where::Fresh,
         "",
         {kt({"zerotier", "status"}, "ZeroTier node a1b2c3d4e5").with(kStandIns)}},
        {"kelb-tak bench [--host HOST] [--port PORT] [--clients N] [--every SECONDS] [--duration SECONDS] "
         "[--ramp "
         "SECONDS]",
         Where::Server,
         "",
         {kt({"bench", "--host", "127.0.0.1", "--port", "@srv.tcp@", "--clients", "2", "--every", "0.2",
              "--duration", "1", "--ramp", "0.1"},
             "Clients     2 connected of 2")}},
        // docs/certificates.md
        {"kelb-tak user package NAME --type cert|enroll|tcp",
         Where::Fresh,
         "",
         {bob, kt({"user", "package", "bob", "@work@/c.zip", "--type", "cert"}).leaves("@work@/c.zip"),
          kt({"user", "package", "bob", "@work@/e.zip", "--type", "enroll"}).leaves("@work@/e.zip"),
          kt({"user", "package", "bob", "@work@/t.zip", "--type", "tcp"}).leaves("@work@/t.zip")}},
        {"kelb-tak user add NAME [--groups G1,G2] [--admin] [--password -]",
         Where::Fresh,
         "",
         {kt({"user", "add", "dave", "--groups", "G1,G2", "--admin", "--password", "-"}, "User dave created.")
              .in("Dave-pass-1234\n"),
          kt({"user", "show", "dave"}, "  Admin        true\n")}},
        {"kelb-tak user package NAME [--type cert|enroll|tcp] [--host HOST] [--out-file FILE]",
         Where::Fresh,
         "",
         {bob, kt({"user", "package", "bob", "--type", "enroll", "--host", "tak.example.org", "--out-file",
                   "@work@/p.zip"})
                   .leaves("@work@/p.zip")}},
        // docs/cluster.md
        {"kelb-tak cluster join - < code.txt",
         Where::Fresh,
         "",
         {invite, write("@work@/code.txt", "@code@\n"),
          kt({"cluster", "join", "-", "--data", "@other@"}, "Joined.").in("@code@\n")}},
        {"kelb-tak cluster status | invite | join CODE|- | leave",
         Where::Fresh,
         "",
         {invite, kt({"cluster", "join", "@code@", "--data", "@other@"}, "Joined."),
          kt({"cluster", "status", "--data", "@other@"}, "This node: "),
          kt({"cluster", "leave", "--data", "@other@"}, "This server left the cluster.")}},
        // docs/configuration.md
        {"kelb-tak config", Where::Names, "", {}},
        // docs/federation.md
        {"kelb-tak config set ports.federation 9000 federation.enabled true",
         Where::Fresh,
         "",
         {kt({"config", "set", "ports.federation", "9000", "federation.enabled", "true"},
             "Saved. The change applies when the server starts."),
          kt({"config", "get", "federation.enabled"}, "true")}},
        {"kelb-tak peer add NAME URL [--groups G1,G2] [--user U --password PW] [--cert FILE.p12 "
         "--cert-password PW] "
         "[--trust FILE] [--insecure] [--direction both|in|out] [--no-presence]",
         Where::Fresh,
         "",
         {kt({"peer", "add", "up1", "tcp://127.0.0.1:9", "--groups", "G1,G2", "--user", "u", "--password",
              "-", "--direction", "out", "--no-presence"},
             "Saved.")
              .in("Link-pass-123\n"),
          bob, bobPackage, tool("/usr/bin/unzip", {"-q", "-o", "@work@/bob.zip", "-d", "@work@/pkg"}),
          tool("/bin/sh", {"-c", "ls @work@/pkg/certs/*.p12 | grep -v /truststore-"})
              .keep(R"(p12=(\S+\.p12))"),
          kt({"peer", "add", "up2", "tls://127.0.0.1:9", "--cert", "@p12@", "--cert-password", "plumfern",
              "--trust", "@dir@/certs/ca.pem", "--insecure", "--direction", "both"},
             "Saved."),
          kt({"peer", "list"}, "up2")}},
        {"kelb-tak peer enable|disable|del NAME",
         Where::Fresh,
         "",
         {kt({"peer", "add", "relay", "tcp://127.0.0.1:9"}), kt({"peer", "disable", "relay"}, "Saved."),
          kt({"peer", "list"}, "false"), kt({"peer", "enable", "RELAY"}, "Saved."),
          kt({"peer", "del", "relay"}, "Saved."), kt({"peer", "list"}, "NAME  URL  ENABLED  STATE\n")}},
        {"kelb-tak peer join CODE [--name NAME]",
         Where::Server,
         "",
         {kt({"peer", "invite", "gamma"}).keep(R"(code=\n\n(\S+)\n\n)"),
          kt({"peer", "join", "@code@", "--name", "main", "--data", "@dir@"}, "as main."),
          kt({"peer", "list", "--data", "@dir@"}, "main")}},
        // docs/operations.md
        {"sudo kelb-tak setup [--host HOST] [--name NAME] [--admin-password PW|-] [--tcp] [--ws-bind ADDR] "
         "[--tailscale [AUTH_KEY|login]] [--tailscale-hostname NAME] [--zerotier NETWORK_ID] "
         "[--no-anonymous] "
         "[--no-firewall] [--no-service] [--no-start]",
         Where::Parse,
         kMachine,
         {}},
        {"/usr/local/bin/kelb-tak service --data DIR",
         Where::Fresh,
         "",
         {kt({"service", "--data", "@dir@"}).stopAt(std::string(kRunning))}},
        {"sudo kelb-tak restart", Where::Parse, kService, {}},
        {"sudo kelb-tak uninstall [--purge]", Where::Parse, kMachine, {}},
        {"kelb-tak logs [-n LINES]", Where::Fresh, "", {kt({"logs", "-n", "3"})}},
        {"kelb-tak tailscale up [AUTH_KEY] [--auth-key KEY] [--hostname NAME]",
         Where::Fresh,
         "",
         {kt({"tailscale", "up", "tskey-doc", "--hostname", "tak1"},
             "Devices on your tailnet can connect to 100.64.0.1, tak1.example.ts.net.")
              .with(kStandIns),
          kt({"tailscale", "up", "--auth-key", "tskey-doc"}, "Devices on your tailnet").with(kStandIns),
          kt({"config", "get", "extraNames"}, "tak1.example.ts.net")}},
        {"kelb-tak tailscale serve",
         Where::Fresh,
         "",
         {kt({"tailscale", "serve"}, "PELTORAN can connect to wss://tak1.example.ts.net").with(kStandIns)}},
        {"kelb-tak tailscale down",
         Where::Fresh,
         "",
         {kt({"tailscale", "down"}, "Disconnected from the tailnet.").with(kStandIns)}},
        {"kelb-tak zerotier join NETWORK_ID",
         Where::Fresh,
         "",
         {kt({"zerotier", "join", "8056c2e21c000001"},
             "Devices on the ZeroTier network can connect to 10.147.17.5.")
              .with(kStandIns)}},
        {"kelb-tak zerotier leave NETWORK_ID",
         Where::Fresh,
         "",
         {kt({"zerotier", "leave", "8056c2e21c000001"}, "Left the network.").with(kStandIns)}},
        // docs/performance.md
        {"kelb-tak bench", Where::Names, "", {}},
    };
  }();
  return rows;
}

// ---- running the rows

// What no run needs from a test machine: the video server, voice and the
// call relay on their fixed ports.
constexpr std::string_view kQuiet =
    R"("videoServer": {"enabled": false}, "voice": {"enabled": false}, "calls": {"disabled": true},)";

// Turns "@work@/a.zip" with work = /tmp/w into "/tmp/w/a.zip". The search goes on after the
// inserted value, so a value that contains its own placeholder cannot loop for ever. The closing @
// is part of the key, which keeps @srv@ from matching inside @srv.tcp@. A placeholder without a
// value stays in the text as it is.
std::string substituted(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) {
    const std::string key = "@" + k + "@";
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + v.size()))
      s.replace(at, key.size(), v);
  }
  return s;
}

// What rows share within this process, made when first needed.
class Shared {
 public:
  static Shared& get() {
    // Made at the first call, even when several threads make it together, and destroyed when the
    // process ends, which stops the shared programs and removes the folders.
    static Shared s;
    return s;
  }

  // A data folder after its first start, copied with ports of its own.
  std::string freshFolder() {
    // Rows call this from several threads. The lock is held through the first start, so the others
    // wait for the finished template instead of making one each or copying a half-written folder.
    std::lock_guard lk(mu_);
    if (!template_) {
      template_ = std::make_unique<ManageDir>(std::string(kQuiet));
      // The template needs a complete run: the start makes the certificates and the admin account,
      // and the stop lets go of the files before the first copy is taken.
      RunningServer first(*template_);
      EXPECT_TRUE(first.up) << first.proc().out << first.proc().err;
      EXPECT_EQ(first.stop(), 0);
    }
    const std::string dir = testing::TempDir("kelb-doc-data");
    fs::copy(template_->dir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The copy is a data folder of its own, so the lock file of the template's run does not go
    // with it.
    fs::remove(fs::path(dir) / "kelb-tak.lock");
    const fs::path cfgFile = fs::path(dir) / "config.json";
    // The ports are rewritten because rows run side by side: copies that kept the template's ports
    // would collide as soon as two of them started a server. Other settings stay as the template
    // has them.
    boost::json::value cfg = boost::json::parse(testing::ReadAll(cfgFile));
    auto& ports = cfg.as_object()["ports"].as_object();
    for (const char* k : {"tcp", "tls", "http", "enroll", "websocket"}) ports[k] = testing::FreePort();
    // The old text has been parsed by now, so truncating the file loses nothing, and the temporary
    // stream closes it before the folder is handed out.
    std::ofstream(cfgFile, std::ios::trunc) << boost::json::serialize(cfg);
    return dir;
  }

  // A folder with only its config.json, removed with the process.
  std::string blankFolder() {
    std::lock_guard lk(mu_);
    // The ManageDir stays in blanks_ so that its folder outlives this call; the caller gets the
    // path and does not remove the folder itself.
    blanks_.push_back(std::make_unique<ManageDir>(std::string(kQuiet)));
    return blanks_.back()->dir;
  }

  // Starts the server for the first row that asks and gives back the same folder from then on. The
  // reference stays valid for the life of Shared, because serverDir_ is not replaced once it is
  // set.
  const ManageDir& server() {
    std::lock_guard lk(mu_);
    if (!server_) {
      serverDir_ = std::make_unique<ManageDir>(std::string(kQuiet));
      server_ = std::make_unique<RunningServer>(*serverDir_);
      // A failed start is reported here once and not tried again; server_ is set by then, so later
      // rows go on to run against the folder and report their own faults.
      EXPECT_TRUE(server_->up) << server_->proc().out << server_->proc().err;
    }
    return *serverDir_;
  }

  // A download site that lists this very build as the newest release.
  std::string mirror() {
    std::lock_guard lk(mu_);
    if (!mirror_) {
      mirrorDir_ = testing::TempDir("kelb-doc-mirror");
      // Asks the program under test for its version, so the site offers just that one and "Already
      // up to date." holds for whatever build is tested. From "KELB TAK 1.2.3 " the expression
      // takes 1.2.3.
      auto v = testing::RunBin({"version"});
      std::smatch m;
      const std::regex version(R"(^KELB TAK (\S+) )");
      EXPECT_TRUE(std::regex_search(v.out, m, version)) << v.out;
      // A made-up sum with the 64 hex digits of a SHA-256. The folder holds the list alone and
      // none of the programs it names.
      const std::string sum(64, 'a');
      // {0} is the sum and {1} the version. Both processor types are listed, so the check finds
      // its line on either kind of machine.
      std::ofstream(fs::path(mirrorDir_) / "SHA256SUMS-kelb-tak.txt") << fmt::format(
          "{0}  kelb-tak-linux-amd64\n{0}  kelb-tak-linux-arm64\n{0}  kelb-tak-{1}-linux-amd64\n"
          "{0}  kelb-tak-{1}-linux-arm64\n",
          sum, m[1].str());
      mirrorPort_ = testing::FreePort();
      mirror_ = std::make_unique<Proc>(
          "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", std::to_string(mirrorPort_),
                                                       "--bind", "127.0.0.1", "--directory", mirrorDir_});
      // Python needs a moment to start listening; a row that asked sooner would see a refused
      // connection instead of the list.
      EXPECT_TRUE(
          testing::PollUntil([&] { return testing::portOpen(mirrorPort_); }, std::chrono::seconds(30)));
    }
    return fmt::format("http://127.0.0.1:{}", mirrorPort_);
  }

  // Stand-ins for the tailscale and zerotier-cli tools a person installs.
  std::string standIns() {
    std::lock_guard lk(mu_);
    if (standIns_.empty()) {
      standIns_ = testing::TempDir("kelb-doc-tools");
      // Writes a shell script and makes it executable for its owner, without which the search
      // through PATH would pass it over.
      auto script = [&](const std::string& name, const std::string& body) {
        const fs::path p = fs::path(standIns_) / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
      };
      // Answers status with fixed JSON whose values the table looks for. DNSName ends in a dot as
      // DNS writes full names, while the row for "tailscale up" expects tak1.example.ts.net
      // without it in extraNames. An unforeseen subcommand gives status 3, so a new call by the
      // program shows up as a failure.
      script("tailscale", R"(case "$1" in
status) echo '{"BackendState": "Running", "Self": {"HostName": "tak1", "DNSName": "tak1.example.ts.net.",
  "TailscaleIPs": ["100.64.0.1"]}, "CurrentTailnet": {"Name": "example.ts.net"}}' ;;
up|serve|down) ;;
*) exit 3 ;;
esac
)");
      script("zerotier-cli", R"(case "$*" in
"-j info") echo '{"address": "a1b2c3d4e5", "online": true}' ;;
"-j listnetworks") echo '[{"nwid": "8056c2e21c000001", "name": "docs", "status": "OK",
  "assignedAddresses": ["10.147.17.5/24"]}]' ;;
join*|leave*) echo "200 $1 OK" ;;
*) exit 3 ;;
esac
)");
    }
    return standIns_;
  }

  ~Shared() {
    // The server and the download site stop before folders go, since they still read and write
    // there. The removals take an error code so that a stubborn file cannot throw out of the
    // destructor.
    server_.reset();
    mirror_.reset();
    std::error_code ec;
    if (!mirrorDir_.empty()) fs::remove_all(mirrorDir_, ec);
    if (!standIns_.empty()) fs::remove_all(standIns_, ec);
  }

 private:
  // Guards the members below; each method that makes or hands out something shared takes it first.
  std::mutex mu_;
  std::unique_ptr<ManageDir> template_, serverDir_;
  std::vector<std::unique_ptr<ManageDir>> blanks_;
  // Declared after serverDir_ and so destroyed before it: the server has to end while its folder
  // still exists.
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<Proc> mirror_;
  std::string mirrorDir_, standIns_;
  int mirrorPort_ = 0;
};

// Lets runRow make costly things, such as the download site, for just the rows that use them. It
// looks at arguments, input, expected text, working folder and environment; a placeholder that
// stands in a row's writes, makes or removes alone is not noticed, so such a row has to name it in
// one of the others too.
bool mentions(const Row& row, std::string_view name) {
  const std::string key = fmt::format("@{}@", name);
  for (const Run& r : row.runs) {
    auto has = [&](const std::string& s) { return s.find(key) != std::string::npos; };
    if (std::any_of(r.args.begin(), r.args.end(), has) || has(r.input) || has(r.shows) || has(r.cwd) ||
        std::any_of(r.env.begin(), r.env.end(), has))
      return true;
  }
  return false;
}

std::string shown(const std::vector<std::string>& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

// Runs the row's commands in order; what went wrong, one text per fault.
std::vector<std::string> runRow(const Row& row) {
  Shared& shared = Shared::get();
  // Local to the row, so what one row captures cannot reach another, even when they run at the
  // same time.
  std::map<std::string, std::string> vars;
  const std::string work = testing::TempDir("kelb-doc-work");
  vars["work"] = work;
  vars["dir"] = row.where == Where::Blank ? shared.blankFolder() : shared.freshFolder();
  std::vector<std::string> remove{work};
  // A blank folder belongs to Shared, which removes it later; a fresh one was made for this row
  // and goes when the row ends.
  if (row.where != Where::Blank) remove.push_back(vars["dir"]);
  if (mentions(row, "other")) vars["other"] = shared.blankFolder();
  if (mentions(row, "port")) vars["port"] = std::to_string(testing::FreePort());
  if (mentions(row, "mirror")) vars["mirror"] = shared.mirror();
  if (mentions(row, "standins")) vars["standins"] = shared.standIns();
  // The folder given to commands without a --data of their own. For a Server row it becomes the
  // shared server's folder below, while @dir@ goes on naming the row's own.
  std::string data = vars["dir"];
  if (row.where == Where::Server) {
    const ManageDir& srv = shared.server();
    vars["srv"] = srv.dir;
    vars["srv.tcp"] = std::to_string(srv.tcp);
    vars["srv.tls"] = std::to_string(srv.tls);
    vars["srv.http"] = std::to_string(srv.http);
    data = srv.dir;
  }

  std::vector<std::string> faults;
  // Counts the steps from 1, to name the failing one in the report and to keep the input files of
  // a row apart.
  int n = 0;
  for (const Run& run : row.runs) {
    ++n;
    for (const auto& [file, text] : run.writes) {
      const fs::path p = substituted(file, vars);
      // The plugin's manifest lies in a folder that does not exist yet, and opening a file for
      // writing does not create its folder.
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::trunc) << substituted(text, vars);
    }
    if (run.args.empty()) continue;
    std::vector<std::string> args;
    for (const std::string& a : run.args) args.push_back(substituted(a, vars));
    std::string program = run.program.empty() ? testing::binary() : run.program;
    // Helpers are left alone, and a step that names a folder itself keeps it: giving the option
    // twice would leave it to the parser which of the two counts.
    if (run.program.empty() && std::find(args.begin(), args.end(), "--data") == args.end())
      args.insert(args.end(), {"--data", data});
    // The command is wrapped in env, as in "/usr/bin/env PATH=... kelb-tak tailscale status --data
    // DIR". The settings have to come before the program's name, because env takes what follows
    // that name as the program's arguments.
    if (!run.env.empty()) {
      std::vector<std::string> viaEnv;
      for (const std::string& e : run.env) viaEnv.push_back(substituted(e, vars));
      viaEnv.push_back(program);
      viaEnv.insert(viaEnv.end(), args.begin(), args.end());
      program = "/usr/bin/env";
      args = std::move(viaEnv);
    }
    std::string input;
    // The text goes through a file in the scratch folder, which a polled step can read again from
    // its start on each try.
    if (!run.input.empty()) {
      input = fmt::format("{}/.input-{}", work, n);
      std::ofstream(input) << substituted(run.input, vars);
    }
    const ExtraEnv extra{{"TZ=UTC"}, substituted(run.cwd, vars)};
    const std::string want = substituted(run.shows, vars);
    int status = -1;
    std::string out;
    // One whole run of the program. A polled step calls it again and again, and status and out
    // then hold the last try, the one that is reported.
    auto once = [&] {
      Proc p(program, args, extra, input);
      if (!run.until.empty()) {
        // Ctrl+C is sent once the text has shown. If it does not show within 60 seconds no signal
        // goes out, and the program gets another 60 to end by itself.
        if (p.WaitFor(run.until, std::chrono::seconds(60))) p.Signal(SIGINT);
        status = p.Wait(std::chrono::seconds(60));
        out = p.out + p.err;
        // Marks a program that ended without its text. No row expects -2, so the step fails even
        // if the program's own status was right, and the report says why in words.
        if (out.find(run.until) == std::string::npos) status = -2;
      } else {
        status = p.Wait(std::chrono::seconds(60));
        out = p.out + p.err;
      }
      return status == run.status && out.find(want) != std::string::npos;
    };
    // A polled step has 60 seconds in all to succeed, for the port that comes back after the
    // restart; other steps get one try.
    bool ok = run.poll ? testing::PollUntil(once, std::chrono::seconds(60)) : once();
    // File checks come after a good status and output, so a report shows the first thing that went
    // wrong rather than what followed from it.
    if (ok && !run.makes.empty() && !fs::exists(substituted(run.makes, vars))) {
      ok = false;
      out += fmt::format("\n[{} was not made]", substituted(run.makes, vars));
    }
    if (ok && !run.removes.empty() && fs::exists(substituted(run.removes, vars))) {
      ok = false;
      out += fmt::format("\n[{} is still there]", substituted(run.removes, vars));
    }
    if (ok && !run.capture.empty()) {
      // In token="token":"([^"]+)" the name is token and the expression starts at the quote after
      // the equals sign.
      const size_t eq = run.capture.find('=');
      std::smatch m;
      const std::regex re(run.capture.substr(eq + 1));
      // The expression needs a group as well as a match, since the group is what gets stored. The
      // value is copied out of the output, which ends with this step, and replaces an earlier one
      // of the same name.
      if (std::regex_search(out, m, re) && m.size() > 1) {
        vars[run.capture.substr(0, eq)] = m[1].str();
      } else {
        ok = false;
        out += fmt::format("\n[no match for {}]", run.capture.substr(eq + 1));
      }
    }
    if (!ok) {
      faults.push_back(fmt::format(
          "run {} `{} {}`: status {} (wanted {}), wanted to see \"{}\"; output:\n{}", n, program, shown(args),
          status == -2 ? std::string("(never showed its text)") : std::to_string(status), run.status, want,
          out));
      // Later steps build on the earlier ones, so the row ends here and gives one fault instead of
      // a chain of them.
      break;
    }
  }
  // Reached after a failed step as well. What cannot be removed is passed over, as it says nothing
  // about the documented line.
  std::error_code ec;
  for (const std::string& p : remove) fs::remove_all(p, ec);
  return faults;
}

// Used for reports, to send the reader to the document that shows the line.
std::map<std::string, std::string> whereDocumented() {
  std::map<std::string, std::string> at;
  for (const DocLine& l : documentedLines()) at[l.text] = l.where;
  return at;
}

// Calls work(i) for i below n on a few threads at once: each row has
// folders and ports of its own, and most of a row's time is spent waiting
// for the programs it runs.
template <class F>
void onThreads(size_t n, F work) {
  // Hands out the indexes: fetch_add gives the old value, so no two threads get the same one. With
  // n = 3 the values 0, 1 and 2 are worked on, and each of the four threads stops at the first
  // value of 3 or more that it draws.
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Runs at the same time as its siblings, so work(i) should write to nothing shared except a
      // slot of its own. An exception must not leave it, since that would end the whole process.
      for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
  // The threads use next and work by reference, so they have to end before this function returns.
  for (auto& t : threads) t.join();
}

// Runs the rows of the given kinds and reports afterwards. Faults are gathered first and turned
// into test failures by the calling thread, which keeps them in table order however the threads
// finish.
void runAll(std::initializer_list<Where> wheres, bool together) {
  const auto at = whereDocumented();
  std::vector<const Row*> rows;
  for (const Row& row : table()) {
    if (std::find(wheres.begin(), wheres.end(), row.where) != wheres.end()) rows.push_back(&row);
  }
  // Without this, a change that left no row of these kinds would let the test pass without running
  // anything.
  ASSERT_FALSE(rows.empty());
  // Sized before the threads start: each writes to its own element, and since the vector does not
  // grow, no lock is needed.
  std::vector<std::vector<std::string>> faults(rows.size());
  if (together) {
    onThreads(rows.size(), [&](size_t i) { faults[i] = runRow(*rows[i]); });
  } else {
    for (size_t i = 0; i < rows.size(); ++i) faults[i] = runRow(*rows[i]);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = at.find(std::string(rows[i]->doc));
    // A row whose line has left the docs is still run; the table test reports the mismatch itself.
    const std::string place = it == at.end() ? std::string("(not documented)") : it->second;
    for (const std::string& f : faults[i]) ADD_FAILURE() << place << " `" << rows[i]->doc << "`: " << f;
  }
}

// The argument list that asks the program to parse a documented line's
// options and print the usage: its command, each option with a value, and
// --help. Empty for a line without a command.
std::vector<std::string> parseOnly(const std::string& line, std::string* sub) {
  // For "kelb-tak plugin install FOLDER|ZIP|URL [--name NAME] [--disabled]" the result is plugin,
  // --name, x, --disabled, x, --help, and sub becomes install. Placeholders in capitals are left
  // out.
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Steps over the program's name, and over sudo where the line has it, so that i stands at the
  // command.
  size_t i = words.at(0) == "sudo" ? 2 : 1;
  if (i >= words.size()) return {};
  std::vector<std::string> argv{words[i]};
  for (++i; i < words.size(); ++i) {
    std::string w = words[i];
    while (!w.empty() && (w.front() == '[' || w.front() == '(')) w.erase(0, 1);
    while (!w.empty() && (w.back() == ']' || w.back() == ')' || w.back() == ',')) w.pop_back();
    // A lone "-" is the sign for standard input and "--" ends the options, so neither counts; a
    // dash before a digit is a negative number.
    const bool option =
        w.size() >= 2 && w[0] == '-' && w != "--" && !std::isdigit(static_cast<unsigned char>(w[1]));
    if (option) {
      // Cuts "--name=X" or "--a|--b" down to its first name. When neither sign is found both
      // searches give npos, and substr keeps the whole word.
      argv.push_back(w.substr(0, std::min(w.find('='), w.find('|'))));
      // Given after each option, because the documented line does not tell which ones take a
      // value. After a plain switch it is one more argument, which does no harm while --help asks
      // for the usage alone.
      argv.push_back("x");
    } else if (sub->empty() && argv.size() == 1 && !w.empty() &&
               std::islower(static_cast<unsigned char>(w[0]))) {
      *sub = w;
    }
  }
  argv.push_back("--help");
  return argv;
}

// The words of a usage line, split at spaces and "|".
std::set<std::string> usageWords(std::string_view usage) {
  // Brackets and bars part words as spaces do: "list | add NAME [--admin]" gives list, add, NAME
  // and --admin. Runs of separators add no empty words.
  std::set<std::string> out;
  std::string w;
  for (char c : usage) {
    if (c == ' ' || c == '|' || c == '[' || c == ']') {
      if (!w.empty()) out.insert(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // The last word has no separator after it and would be lost without this.
  if (!w.empty()) out.insert(w);
  return out;
}

// What the program says against a documented line: an option it does not
// take, a subcommand its usage does not name.
std::vector<std::string> parseFaults(const DocLine& l) {
  // Filled in by parseOnly, and left empty when the line names no subcommand.
  std::string sub;
  const std::vector<std::string> argv = parseOnly(l.text, &sub);
  if (argv.empty()) return {"no command"};
  // Run without --data, since --help should answer before any data folder is needed.
  auto r = testing::RunBin(argv);
  const std::string head = "usage: kelb-tak ";
  if (r.status != 0 || !r.out.starts_with(head))
    return {fmt::format("`kelb-tak {}` gave status {}: {}{}", shown(argv), r.status, r.out, r.err)};
  // Keeps the rest of the first line: from "usage: kelb-tak config show | get KEY" it takes
  // "config show | get KEY". The lines below it may explain options in prose, where a subcommand's
  // name could turn up by chance.
  const std::string usage = r.out.substr(head.size(), r.out.find('\n') - head.size());
  // A command with subcommands: every one the line names is among them.
  if (usage.find(" | ") == std::string::npos || sub.empty()) return {};
  const std::set<std::string> words = usageWords(usage);
  std::vector<std::string> out;
  std::string part;
  // Each name in "enable|disable|restart" is looked up by itself, so a fault names the one that is
  // gone rather than the whole group.
  std::istringstream parts(sub);
  while (std::getline(parts, part, '|')) {
    if (!words.contains(part))
      out.push_back(fmt::format("the subcommand {} is not in the usage: {}", part, usage));
  }
  return out;
}

TEST(DocCommands, EveryDocumentedLineHasARowAndEveryRowALine) {
  const std::vector<DocLine> lines = documentedLines();
  // If the files were read from the wrong place or the search for command lines stopped working,
  // both comparisons below would have little or nothing to compare. This stops the test with the
  // folder's name instead.
  ASSERT_GT(lines.size(), 50u) << "the docs were not found under " << ::kelb::testing::SourceDir();
  std::set<std::string> rows;
  for (const Row& row : table()) {
    // A set takes the text once, so a second row for the same line is noticed by the failed
    // insert.
    EXPECT_TRUE(rows.insert(std::string(row.doc)).second) << "two rows for `" << row.doc << "`";
    if (row.where == Where::Parse) {
      // Rows that run nothing have to account for it: a Parse row gives a reason, a Names row is a
      // mention in prose, and any other row needs at least one step.
      EXPECT_FALSE(row.why.empty()) << "`" << row.doc << "` is not run: its row says why";
    } else if (row.where != Where::Names) {
      EXPECT_FALSE(row.runs.empty()) << "`" << row.doc << "` has nothing to run";
    }
  }
  std::set<std::string> documented;
  for (const DocLine& l : lines) {
    documented.insert(l.text);
    EXPECT_TRUE(rows.contains(l.text))
        << l.where << " shows `" << l.text << "`, which has no row in " << __FILE__;
  }
  // The other direction: a row that outlived its line would go on testing something no reader is
  // told to type.
  for (const std::string& r : rows)
    EXPECT_TRUE(documented.contains(r)) << "the row `" << r << "` names a line the docs no longer show";
}

TEST(DocCommands, EveryDocumentedLineParses) {
  const std::vector<DocLine> lines = documentedLines();
  std::vector<std::vector<std::string>> faults(lines.size());
  // Each line starts a program of its own that shares no folder with the others, so the order in
  // which they finish does not matter.
  onThreads(lines.size(), [&](size_t i) { faults[i] = parseFaults(lines[i]); });
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const std::string& f : faults[i])
      ADD_FAILURE() << lines[i].where << " `" << lines[i].text << "`: " << f;
  }
}

TEST(DocCommands, LinesOnAFreshDataFolder) {
  // These rows can run together because each gets a folder of its own, and fresh copies get their
  // own ports as well.
  runAll({Where::Fresh, Where::Blank}, true);
}

// In table order: one row restarts the server, and the rows after it find
// it back.
TEST(DocCommands, LinesAgainstTheSharedServer) {
  // One at a time, because these rows share one server: while the ports.api row restarts it,
  // another row would find its ports closed.
  runAll({Where::Server}, false);
}

}  // namespace
}  // namespace kelb::cmd::doclines
