#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "safe/atomic_file.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_json.hpp"

namespace kelb::server {
namespace {

constexpr int64_t kNanos = 1000000000;

enum class ReadResult { kOk, kMissing, kFailed };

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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

}  // namespace

Status TimeCodec::Encode(std::string& out, const ConfigTime& t) {
  json::TimeParts p;
  if (t == ConfigTime{}) {
    p.unix_seconds = json::kZeroTimeUnix;
  } else {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    p.unix_seconds = ns / kNanos;
    int64_t frac = ns % kNanos;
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

Status TimeCodec::Decode(json::Reader& r, ConfigTime& t) {
  json::Kind k = r.Peek();
  if (k == json::Kind::kNull) return r.ReadNull();
  if (k != json::Kind::kString) return Fail(r.TypeError(json::KindName(k), "time"));
  std::string text;
  if (auto st = r.ReadString(text); !st) return st;
  auto p = json::ParseRFC3339(text);
  if (!p) return Fail(r.TypeError(fmt::format("string {}", text), "time"));
  if (p->unix_seconds == json::kZeroTimeUnix && p->nanos == 0) {
    t = ConfigTime{};
    return Ok();
  }
  // Nanoseconds since 1970 in 64 bits reach from 1678 to 2262.
  if (p->unix_seconds < -9223372035 || p->unix_seconds > 9223372035) {
    return Fail(r.TypeError(fmt::format("string {}", text), "time"));
  }
  t = ConfigTime(std::chrono::duration_cast<ConfigTime::duration>(
      std::chrono::nanoseconds(p->unix_seconds * kNanos + p->nanos)));
  return Ok();
}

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
    if (auto old = legacy(text)) return std::move(*old);
  }
  if (auto st = json::Decode(text, cfg); !st) {
    return Fail("config.json is not valid JSON: " + st.error().message());
  }
  cfg.fill();
  return cfg;
}

Status SaveConfig(const std::string& dataDir, const Config& cfg) {
  auto text = json::EncodePretty(cfg);
  if (!text) return Fail(text.error());
  return safe::WriteFileAtomic(ConfigPath(dataDir), *text, 0600);
}

}  // namespace kelb::server
