/*
 * Loads and saves the JSON configuration, converts its timestamps and words the errors for values
 * of the wrong kind. Loading reads the whole file, offers the text to an optional legacy reader,
 * then decodes it over the defaults and calls fill(). When decoding reports a type mismatch, its
 * offset is turned back into a member path, so the message names the setting and not a byte
 * position. Saving encodes everything first and only then replaces the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "safe/atomic_file.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_json.hpp"

namespace kelb::server {
namespace {

constexpr int64_t kNanos = 1000000000;

// A missing file is kept apart from a failed read because LoadConfig answers it with a fresh
// configuration, while any other failure must reach the caller.
enum class ReadResult { kOk, kMissing, kFailed };

// Appends to out, which may hold part of the file when the result is kFailed. err is set only in
// that case.
ReadResult readFile(const std::string& path, std::string& out, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    err = Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    return ReadResult::kFailed;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any data arrives; that is no error, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which could overwrite errno.
      err = Error(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::kOk;
}

// What a value that is not of the member's kind reads as, in the words of
// the file: "a string", "true", "1.5".
std::string foundText(std::string_view text, const json::TypeMismatch& m) {
  std::string_view f = m.found;
  if (f == "string") return "a string";
  if (f == "number") return "a number";
  if (f == "array") return "a list";
  if (f == "object") return "an object";
  if (f == "bool") {
    // The mismatch says only "bool", so the literal is looked up in the text: the first character
    // after any whitespace at the offset tells false from true.
    const size_t at = text.find_first_not_of(" \t\r\n", m.offset);
    return at != std::string_view::npos && text[at] == 'f' ? "false" : "true";
  }
  if (f.starts_with("number ")) return std::string(f.substr(7));
  // Must come before the plain "string " case, which would match too. "string (too long)" loses
  // its 8-character prefix and the closing parenthesis and reads "a string that is too long".
  if (f.starts_with("string (")) return "a string that is " + std::string(f.substr(8, f.size() - 9));
  if (f.starts_with("string ")) {
    std::string_view v = f.substr(7);
    if (v.size() > 40) return fmt::format("\"{}...\"", v.substr(0, 40));
    return fmt::format("\"{}\"", v);
  }
  return std::string(f);
}

// Prefix matches cover every integer and float width. An unknown target is returned as it came, so
// the result may point into the caller's string.
std::string_view wantedText(std::string_view target) {
  if (target.starts_with("int") || target.starts_with("uint")) return "a whole number";
  if (target.starts_with("float")) return "a number";
  if (target == "bool") return "true or false";
  if (target == "string") return "a string";
  if (target == "base64 string") return "base64 text";
  if (target == "array") return "a list";
  if (target == "object") return "an object";
  if (target == "time") return "a time such as \"2025-01-31T12:00:00Z\"";
  return target;
}

}  // namespace

// Picks the wording by what went wrong. For a uint16 member, -1 gives "must be a whole number of 0
// or more", 70000 gives "is out of range" and 1.5 falls through to "must be a whole number, not
// 1.5". An empty path means the mismatch has no member to name, so the message speaks of the file
// or the settings as a whole.
std::string ConfigTypeMessage(std::string_view text, const json::TypeMismatch& m, std::string_view file) {
  const std::string path = json::MemberPathAt(text, m.offset);
  std::string what = path.empty() ? std::string(file) : std::string(path);
  if (!path.empty() && !file.empty()) what = fmt::format("{}: {}", file, path);
  const std::string found = foundText(text, m);
  const std::string_view want = wantedText(m.target);
  // A number of the right form that does not fit the member.
  if (m.found.starts_with("number ")) {
    const bool whole = found.find_first_of(".eE") == std::string::npos;
    const bool integer = m.target.starts_with("int") || m.target.starts_with("uint");
    if (integer && whole && m.target.starts_with("uint") && found.starts_with('-'))
      return fmt::format("{} must be a whole number of 0 or more, not {}", what, found);
    if (!integer || whole) return fmt::format("{} is out of range: {}", what, found);
  }
  if (path.empty())
    return fmt::format("{} must hold an object, not {}", file.empty() ? "the settings" : file, found);
  return fmt::format("{} must be {}, not {}", what, want, found);
}

// A default ConfigTime stands for no time and is written as the JSON zero time; Decode maps it
// back.
Status TimeCodec::Encode(std::string& out, const ConfigTime& t) {
  json::TimeParts p;
  if (t == ConfigTime{}) {
    p.unix_seconds = json::kZeroTimeUnix;
  } else {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    p.unix_seconds = ns / kNanos;
    int64_t frac = ns % kNanos;
    // Division truncates toward zero, so times before 1970 need a borrow: -500000000 ns becomes
    // second -1 plus 500000000 ns, keeping nanos non-negative.
    if (frac < 0) {
      frac += kNanos;
      --p.unix_seconds;
    }
    p.nanos = static_cast<int32_t>(frac);
  }
  out.push_back('"');
  if (auto st = json::AppendRFC3339(out, p); !st) return st;
  out.push_back('"');
  return Ok();
}

// A null is consumed and leaves t as it was. Text that does not parse is reported in the "string
// ..." form that foundText takes apart.
Status TimeCodec::Decode(json::Reader& r, ConfigTime& t) {
  json::Kind k = r.Peek();
  if (k == json::Kind::kNull) return r.ReadNull();
  if (k != json::Kind::kString) return Fail(r.TypeError(json::KindName(k), "time"));
  std::string text;
  if (auto st = r.ReadString(text); !st) return st;
  auto p = json::ParseRFC3339(text);
  if (!p) return Fail(r.TypeError(fmt::format("string {}", text), "time"));
  // Tested before the range check, so the zero time is accepted wherever it lies.
  if (p->unix_seconds == json::kZeroTimeUnix && p->nanos == 0) {
    t = ConfigTime{};
    return Ok();
  }
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2262.
  if (p->unix_seconds < -9223372035 || p->unix_seconds > 9223372035) {
    return Fail(r.TypeError(fmt::format("string {}", text), "time"));
  }
  // Cannot overflow: the largest second let through, with full nanoseconds, gives
  // 9223372035999999999, below the int64 limit of 9223372036854775807.
  t = ConfigTime(std::chrono::duration_cast<ConfigTime::duration>(
      std::chrono::nanoseconds(p->unix_seconds * kNanos + p->nanos)));
  return Ok();
}

// Without a file it returns a filled fresh configuration and writes nothing to disk.
Result<Config> LoadConfig(const std::string& dataDir, const LegacyConfigReader& legacy) {
  Config cfg = DefaultConfig();
  std::string path = ConfigPath(dataDir);
  std::string content;
  Error err;
  switch (readFile(path, content, err)) {
    case ReadResult::kMissing: {
      Config fresh = FreshConfig();
      fresh.fill();
      return fresh;
    }
    case ReadResult::kFailed:
      return Fail(err);
    case ReadResult::kOk:
      break;
  }
  std::string_view text = json::StripBOM(content);
  if (legacy) {
    // A legacy result is returned as it stands, with no fill() here.
    if (auto old = legacy(text)) return std::move(*old);
  }
  std::optional<json::TypeMismatch> mismatch;
  if (auto st = json::Decode(text, cfg, mismatch); !st) {
    // Only a type mismatch has a member to name; other decoding errors are reported as invalid
    // JSON.
    if (mismatch) return Fail(ConfigTypeMessage(text, *mismatch));
    return Fail("config.json is not valid JSON: " + st.error().message());
  }
  cfg.fill();
  return cfg;
}

// An encoding error returns before the file is touched. ConfigHolder::Update saves before it swaps
// snapshots, so a failure here leaves the old configuration in force.
Status SaveConfig(const std::string& dataDir, const Config& cfg) {
  auto text = json::EncodePretty(cfg);
  if (!text) return Fail(text.error());
  return safe::WriteFileAtomic(ConfigPath(dataDir), *text, 0600);
}

}  // namespace kelb::server
