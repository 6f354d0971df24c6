// The shared operations of the management commands.
#include "cmd/manage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "cmd/client.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "server/core/banner.hpp"
#include "server/frame/datadir.hpp"
#include "server/frame/reply.hpp"
#include "server/http/multipart.hpp"
#include "server/http/request.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;
namespace bjson = boost::json;

namespace {

// The count of characters of UTF-8 text, for column widths.
std::size_t manageWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // A byte of the form 10xxxxxx continues a character and is not counted: "é" is the two bytes
    // C3 A9 and gives 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

constexpr std::string_view kDownloadName = "kelb-tak-download.zip";

// A header value by its name in any letter case.
const std::string* headerValue(const std::map<std::string, std::string>& header, std::string_view name) {
  for (const auto& [k, v] : header) {
    if (ascii::IEquals(k, name)) return &v;
  }
  return nullptr;
}

// The last element of a name the server offers, split at both kinds of
// slash; nothing usable gives the default name.
std::string plainName(std::string_view name) {
  // Without a slash the whole name stays. "../x/map.zip" becomes "map.zip", and "maps/" leaves an
  // empty text, which the next test turns into the default name.
  const std::size_t cut = name.find_last_of("/\\");
  std::string last(cut == std::string_view::npos ? name : name.substr(cut + 1));
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos)
    return std::string(kDownloadName);
  return last;
}

// A temporary file beside the target, owner-only, removed unless kept.
class partFile {
 public:
  explicit partFile(const fs::path& folder) {
    // The file lies in the target's own folder because rename cannot cross file systems. mkstemp
    // writes the chosen name over the X's, so it needs a string of its own that can change.
    std::string t = (folder / ".kelb-tak-download-XXXXXX").string();
    fd_ = ::mkstemp(t.data());
    if (fd_ >= 0) {
      path_ = t;
      ::fchmod(fd_, 0600);
    } else {
      // Kept at once, since later calls may overwrite errno before the caller asks for the reason.
      err_ = errno;
    }
  }
  // Cleans up on each early return of download: path_ is empty when no file was made, and kept_ is
  // set once the file has its final name.
  ~partFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  int error() const { return err_; }
  Status write(std::string_view b) {
    // write may take only a part of the bytes, so the rest is offered again until nothing is left;
    // size_ grows by what was really written.
    while (!b.empty()) {
      const ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("cannot write {}: {}", path_, std::strerror(errno));
      }
      b.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return Ok();
  }
  // The order matters: the bytes are flushed to disk and the file closed before the rename, so the
  // target name never shows a half-written download. The rename replaces an existing target in one
  // step, and if it fails the old file is still there.
  Status keepAs(const fs::path& target) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return Failf("cannot write {}: {}", target.string(), std::strerror(errno));
    }
    // The descriptor is closed by now; without this the destructor would close the same number a
    // second time.
    fd_ = -1;
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return Failf("cannot write {}: {}", target.string(), std::strerror(errno));
    kept_ = true;
    return Ok();
  }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1, err_ = 0;
  std::string path_;
  bool kept_ = false;
  std::uint64_t size_ = 0;
};

// An error text is far shorter; more of a failed answer is not kept.
constexpr std::size_t kErrorKeep = 64 * 1024;

}  // namespace

void writeOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// A non-empty --data or KELB_TAK_DATA leaves the choice to dataDir. Otherwise systemDir wins if it
// holds a regular config.json; a variable set to nothing counts as unset, and an error while
// looking counts as no such file.
std::string manageDataDir(const Args& a, const std::string& systemDir) {
  const char* env = std::getenv("KELB_TAK_DATA");
  if (a.val("data").empty() && (!env || !*env)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(systemDir) / "config.json", ec)) return systemDir;
  }
  return dataDir(a);
}

std::string manageDataDir(const Args& a) {
  return manageDataDir(a, server::SystemDataDir());
}

std::string subcommand(const Args& a) {
  return ascii::Lower(a.arg(0));
}

std::string pathName(std::string_view name) {
  // These two names mean steps within a path, so their dots are spelled out: ".." becomes
  // "%2E%2E".
  if (name == "." || name == "..") {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) out += "%2E";
    return out;
  }
  return server::escapeSegment(name);
}

// Only the value "-" reads standard input, and then a single line; any other value, an empty one
// too, comes back unchanged.
Result<std::string> secretValue(const std::string& value, std::string_view what) {
  if (value != "-") return value;
  std::string line;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF || c == '\n') break;
    line.push_back(static_cast<char>(c));
    // Tested after each byte, so that endless input without a line break cannot fill the memory:
    // 4096 bytes pass, one more fails.
    if (line.size() > 4096) return Failf("the {} on standard input is too long", what);
  }
  // fgetc gives EOF both at the end of the input and on a read error. This must come before the
  // line is used, or a line cut off by an error would pass as the secret.
  if (std::ferror(stdin)) return Failf("cannot read the {} from standard input", what);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return Failf("no {} on standard input", what);
  return line;
}

// Needs two passes: the widest cell of each column must be known before the first row is padded.
// Rows may differ in length; width grows to the longest.
std::string Table::text() const {
  std::vector<std::size_t> width;
  for (const auto& r : rows_) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], manageWidth(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows_) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // Two blanks part the columns: in a column 5 wide, a cell of 3 characters gets 5 + 2 - 3 =
      // 4. The last cell of a row gets none, so lines have no trailing blanks.
      if (i + 1 < r.size()) out.append(width[i] + 2 - manageWidth(r[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> timeOf(const bjson::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto p = json::ParseRFC3339(std::string_view(v->as_string()));
  // The zero time counts as no time, just like a missing, non-string or unreadable value.
  if (!p || (p->unix_seconds == json::kZeroTimeUnix && p->nanos == 0)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(p->unix_seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(p->nanos));
}

// The day is taken in UTC, unlike minuteText, which uses local time; near midnight the two can
// show different days.
std::string dayText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string minuteText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// A missing or unreadable header, or one without a file name, gives the default name. A name from
// the server goes through plainName, so folders in it are dropped.
std::string offeredName(const std::map<std::string, std::string>& header) {
  const std::string* v = headerValue(header, "Content-Disposition");
  if (!v) return std::string(kDownloadName);
  auto disposition = server::parseMediaType(*v, true);
  if (!disposition) return std::string(kDownloadName);
  auto name = disposition->param("filename");
  if (!name || name->empty()) return std::string(kDownloadName);
  return plainName(*name);
}

Status download(Client& c, std::string_view path, const std::string& file) {
  std::error_code ec;
  fs::path folder = ".";
  bool named = false;
  if (!file.empty()) {
    // An existing folder receives the file under the name the server offers; anything else is
    // taken as the file's own path.
    if (fs::is_directory(file, ec)) {
      folder = file;
    } else {
      named = true;
      folder = fs::path(file).parent_path();
      // A bare name such as "map.zip" has an empty parent path, which means the current folder.
      if (folder.empty()) folder = ".";
    }
  }
  // Made before the request, so that a folder that cannot be written to fails without asking the
  // server.
  partFile part(folder);
  if (!part.ok()) {
    return Failf("cannot write {}: {}", (named ? fs::path(file) : folder).string(),
                 std::strerror(part.error()));
  }
  std::string kept;
  Status wrote = Ok();
  auto sink = [&](std::string_view b) -> Status {
    // The body of a failed answer arrives through this same sink, so its beginning is also kept in
    // memory, where apiError can read it.
    if (kept.size() < kErrorKeep) kept.append(b.substr(0, kErrorKeep - kept.size()));
    wrote = part.write(b);
    return wrote;
  };
  auto r = c.Do("GET", path, std::nullopt, sink, true);
  // Tested before r, so that a full disk is reported as itself and not as a failed request.
  if (!wrote) return wrote;
  if (!r) return std::unexpected(r.error());
  // Returning without keepAs lets part remove the error text it stored, and an existing target
  // stays untouched.
  if (r->status >= 400) return std::unexpected(apiError(r->status, kept));
  const fs::path target = named ? fs::path(file) : folder / offeredName(r->header);
  if (auto st = part.keepAs(target); !st) return st;
  // The file is already in place here; a failure to make the path absolute changes only the
  // printed name.
  fs::path shown = fs::absolute(target, ec);
  writeOut(fmt::format("Saved {} ({} bytes)\n", ec ? target.string() : shown.lexically_normal().string(),
                       part.size()));
  return Ok();
}

// Saving and restarting are separate steps: the restart is asked for only when the reply demands
// it and the server is online, and its failure does not undo the saved settings.
Status putSettings(Client& c, const bjson::object& partial) {
  bjson::value send = partial, reply;
  if (auto st = c.call("PUT", "/api/settings", &send, &reply); !st) return st;
  const bjson::value* restart =
      reply.is_object() ? reply.as_object().if_contains("restartRequired") : nullptr;
  // A missing or non-boolean member counts as no restart needed.
  if (!restart || !restart->is_bool() || !restart->as_bool()) {
    writeOut("Saved.\n");
    return Ok();
  }
  if (!c.online()) {
    writeOut("Saved. The change applies when the server starts.\n");
    return Ok();
  }
  if (auto st = c.call("POST", "/api/restart", nullptr, nullptr); !st)
    return std::unexpected(st.error().Wrap("saved, but the restart failed"));
  writeOut("Saved. The server is restarting to apply the change.\n");
  return Ok();
}

Status printEnrollQR(Client& c, const std::string& user, const std::string& host) {
  bjson::value send = bjson::object{{"user", user}, {"host", host}, {"hours", 24}}, reply;
  if (auto st = c.call("POST", "/api/connect/enroll", &send, &reply); !st) return st;
  // Stands in when the reply is not an object, so the reads below need no test of their own.
  const bjson::object empty;
  const bjson::object& o = reply.is_object() ? reply.as_object() : empty;
  writeOut(fmt::format(
      "\n  ATAK / WinTAK: scan with ATAK (Settings > Network > Servers > Add > Scan QR) to enroll {}:\n\n",
      user));
  server::printQR(writeOut, textOf(o, "atak"));
  const int64_t uses = intOf(o, "uses");
  writeOut(fmt::format("\n  iTAK: scan, then sign in as {} with the {} {}\n\n", user,
                       uses == 1 ? "one-time code" : "code", textOf(o, "token")));
  server::printQR(writeOut, textOf(o, "itak"));
  auto until = timeOf(o.if_contains("expires"));
  const std::string devices = uses == 1 ? "one device" : fmt::format("{} devices", uses);
  writeOut(fmt::format("\n  The code enrolls {} until {}.\n", devices,
                       until ? minuteText(*until) : std::string("-")));
  return Ok();
}

// ---- configuration

const bjson::value* lookup(const bjson::object& settings, std::string_view key) {
  // Goes down one level for each part of the key: for "map.zoom" the dot is at 3, the first part
  // is "map" and start moves to 4 for "zoom". The pointer returned points into settings and lives
  // no longer than they do.
  const bjson::object* at = &settings;
  const bjson::value* found = nullptr;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part = key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    // The previous part led to a value that is not an object, yet the key goes on.
    if (!at) return nullptr;
    found = nullptr;
    for (const auto& kv : *at) {
      if (ascii::IEquals(kv.key(), part)) {
        found = &kv.value();
        break;
      }
    }
    if (!found) return nullptr;
    if (dot == std::string_view::npos) return found;
    at = found->is_object() ? &found->as_object() : nullptr;
    start = dot + 1;
  }
}

namespace {

// A whole number as a 64-bit integer (an unsigned one above the signed
// range); none when the text is not a whole number or does not fit.
std::optional<bjson::value> wholeNumber(std::string_view t) {
  // The sign is set aside only for the digit check, which keeps out blanks and trailing text that
  // strtoll would accept.
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string s(t);
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == 0 && *end == '\0') return bjson::value(static_cast<std::int64_t>(v));
  // "9223372036854775808" is one above the signed range and fits here. Negative texts are kept
  // away because strtoull would wrap them round: "-1" would become the largest value.
  if (t.front() != '-') {
    errno = 0;
    const unsigned long long u = std::strtoull(s.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return bjson::value(static_cast<std::uint64_t>(u));
  }
  return std::nullopt;
}

// A decimal number of the JSON kind (no hexadecimal, no "inf" or "nan").
std::optional<double> decimalNumber(std::string_view t) {
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::nullopt;
  }
  const std::string s(t);
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The character check lets through texts such as "e" or "1-2"; here the first converts nothing
  // and the second stops early. ERANGE refuses "1e999" as too large.
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
  return d;
}

bjson::value textList(std::string_view text) {
  bjson::array out;
  for (auto& item : server::splitList(text)) out.emplace_back(item);
  return out;
}

bjson::value sortedCopy(const bjson::value& v) {
  if (v.is_array()) {
    bjson::array out;
    // Elements keep their order, since it carries meaning in a list; only the members of objects
    // within them are sorted.
    for (const auto& x : v.as_array()) out.push_back(sortedCopy(x));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const bjson::key_value_pair*> members;
  for (const auto& kv : v.as_object()) members.push_back(&kv);
  // Boost.JSON objects keep the order of insertion, so adding the members in sorted order is
  // enough to print them sorted.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bjson::object out;
  for (auto* kv : members) out.emplace(kv->key(), sortedCopy(kv->value()));
  return out;
}

}  // namespace

// The type of the present value decides how the text is read: "7" becomes a number for a number,
// but stays text for a string. A null setting is read like a list.
Result<bjson::value> coerce(const bjson::value& current, std::string_view text) {
  if (current.is_bool()) {
    if (auto b = boolWord(text)) return bjson::value(*b);
    return Failf("{} is not true or false", quote(text));
  }
  if (current.is_number()) {
    // Whole numbers come first to stay exact; one too big for 64 bits falls through and becomes a
    // rounded double.
    if (auto w = wholeNumber(text)) return *w;
    if (auto d = decimalNumber(text)) return bjson::value(*d);
    return Failf("{} is not a number", quote(text));
  }
  if (current.is_string()) return bjson::value(bjson::string(text));
  if (current.is_array() || current.is_null()) {
    // A leading bracket means a JSON array, and a mistake in it is an error; other text is split
    // into a list.
    if (ascii::TrimSpace(text).starts_with("[")) {
      auto v = json::Parse(text);
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    return textList(text);
  }
  auto v = json::Parse(text);
  if (!v) return Fail("this setting needs a JSON value");
  return *v;
}

// Gives an object holding just the changed setting: "MAP.Zoom" with "7" becomes {"map":{"zoom":7}}
// if the settings spell it so and hold a number there.
Result<bjson::object> patchFor(const bjson::object& settings, std::string_view key, std::string_view text) {
  const bjson::value* current = lookup(settings, key);
  if (!current) return Failf("unknown setting {} (see 'kelb-tak config show')", quote(key));
  auto value = coerce(*current, text);
  if (!value) return std::unexpected(value.error().Wrap(key));
  // The key path in the settings' own letter case.
  std::vector<std::string> parts;
  const bjson::object* at = &settings;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part = key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    // lookup has already found this key by the same first-match rule, so each part matches here as
    // well.
    for (const auto& kv : *at) {
      if (ascii::IEquals(kv.key(), part)) {
        parts.emplace_back(kv.key());
        if (kv.value().is_object()) at = &kv.value().as_object();
        break;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bjson::value inner = std::move(*value);
  // Wraps from the last part outwards: 7, then {"zoom":7}, then {"map":{"zoom":7}}. There is at
  // least one part, so inner ends as an object.
  for (std::size_t i = parts.size(); i-- > 0;) {
    bjson::object o;
    o[parts[i]] = std::move(inner);
    inner = std::move(o);
  }
  return std::move(inner.as_object());
}

// Members missing from source stay: {"a":{"b":1,"c":2}} merged with {"a":{"b":3}} gives
// {"a":{"b":3,"c":2}}.
void merge(bjson::object& target, const bjson::object& source) {
  for (const auto& kv : source) {
    bjson::value* have = target.if_contains(kv.key());
    if (have && have->is_object() && kv.value().is_object()) {
      merge(have->as_object(), kv.value().as_object());
    } else {
      // Anything but two objects is replaced whole, so a list is not joined to the old one and a
      // null overwrites.
      target[kv.key()] = kv.value();
    }
  }
}

std::string settingsText(const bjson::value& v) {
  // Sorting a copy makes the text independent of the order in which members were added, and leaves
  // v as it was.
  auto text = json::SerializePretty(sortedCopy(v));
  return text ? *text : std::string("null\n");
}

}  // namespace kelb::cmd
