// What the management commands share: where they find the data, how they
// read subcommands, names and secrets, the aligning table writer, and the
// operations that download a file, send a settings change and print a
// user's enrollment codes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "cmd/cmd.hpp"

namespace kelb::cmd {

class Client;

// Normal output of a command, on standard output.
void writeOut(std::string_view s);

// The data directory of the management commands: --data, else
// KELB_TAK_DATA, else systemDir when it holds a config.json (the installed
// service's data), else what dataDir gives.
std::string manageDataDir(const Args& a, const std::string& systemDir);
std::string manageDataDir(const Args& a);

// The first positional argument in lower case.
std::string subcommand(const Args& a);

// A name as one segment of a request path: "a/b" is "a%2Fb", and the
// names "." and ".." are written with escaped dots.
std::string pathName(std::string_view name);

// A secret given as value; "-" reads it from standard input instead (one
// line without its line break), which keeps it out of the process list
// and the shell's history. what names it in errors ("password").
Result<std::string> secretValue(const std::string& value, std::string_view what);

// Rows of cells written with every column but the last padded to its
// widest cell plus two spaces.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  std::string text() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// An RFC 3339 time; none for the zero time, null or text that is no time.
std::optional<std::chrono::system_clock::time_point> timeOf(const boost::json::value* v);
// 2024-05-31 (UTC) and 2024-05-31 14:05 (local time).
std::string dayText(std::chrono::system_clock::time_point t);
std::string minuteText(std::chrono::system_clock::time_point t);

// The file name a reply offers in its Content-Disposition header (the
// header's name in any letter case), reduced to a plain name of its last
// path element; "kelb-tak-download.zip" when there is none to use.
std::string offeredName(const std::map<std::string, std::string>& header);

// GET path saved under file (empty: the server's name in the current
// folder; an existing folder: the server's name inside it). Nothing is
// written unless the whole answer arrives.
Status download(Client& c, std::string_view path, const std::string& file);
// PUT /api/settings with a partial configuration, and a restart of a
// running server when the change needs one.
Status putSettings(Client& c, const boost::json::object& partial);
// A one-time enrollment code of a user as the ATAK and iTAK QR codes.
Status printEnrollQR(Client& c, const std::string& user, const std::string& host);

// The configuration command's pieces. lookup follows a dotted key through
// objects (each part in any letter case), never into lists.
const boost::json::value* lookup(const boost::json::object& settings, std::string_view key);
// The typed text as a value of the kind of the current one.
Result<boost::json::value> coerce(const boost::json::value& current, std::string_view text);
// The partial configuration that sets one key, in the settings' letter case.
Result<boost::json::object> patchFor(const boost::json::object& settings, std::string_view key,
                                     std::string_view text);
void merge(boost::json::object& target, const boost::json::object& source);
// Indented by two spaces, members in ascending key order, line feed last.
std::string settingsText(const boost::json::value& v);

}  // namespace kelb::cmd
