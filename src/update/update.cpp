/*
 * Finds the build published for this platform and swaps it in once it has passed its checks.
 * Latest checks the base address, fetches the checksum list and fills a Release; Install downloads
 * next to the target, compares the SHA-256, runs the file to ask its version and hands it to
 * Replace for the rename. The digest from the list ties the two halves together, so Install needs
 * a Release that Latest has filled. A file that fails a check is deleted, and the target stays
 * untouched until Replace.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/http_time.hpp"
#include "base/loopback.hpp"
#include "safe/run.hpp"

namespace kelb::update {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
constexpr std::string_view kExeSuffix = ".exe";
#else
constexpr std::string_view kOS = "linux";
constexpr std::string_view kExeSuffix = "";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
// Gives the asset kelb-tak-linux-unknown on Linux, which parseSums reports as not published unless
// the list names it.
constexpr std::string_view kArch = "unknown";
#endif

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (ascii::HexValue(c) < 0) return false;
  }
  return true;
}

// Finishes the digest, so this may run only once per hash. Two digits per byte keep leading zeros
// (0x0a becomes "0a"), giving 64 lower-case characters for SHA-256, the form that parseSums stores
// and download compares as text.
std::string hexDigest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string errnoText(int e) {
  return std::strerror(e);
}

Result<Fetched> getOK(const Transport& t, const std::string& url, size_t maxBody) {
  if (!t.get) return Fail("update: no HTTP client");
  auto r = t.get(url, maxBody);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return Failf("{}: HTTP {}", url, r->status);
  return r;
}

// A new empty file in folder named like ".update-XXXXXX" (".exe" after it on
// Windows), so that a half-written download is never mistaken for a build.
Result<std::string> tempFileIn(const std::string& folder) {
  std::string pattern = (fs::path(folder.empty() ? "." : folder) / ".update-XXXXXX").string();
  pattern += kExeSuffix;
  // mkstemps rewrites the six X in place, so pattern holds the real name afterwards; it needs the
  // suffix length to find them when ".exe" follows.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(kExeSuffix.size()));
  if (fd < 0) return Failf("update: cannot create a temporary file in {}: {}", folder, errnoText(errno));
  ::close(fd);
  return pattern;
}

// Hashes a file while another writer appends to it: reads what is there,
// waits briefly at its end until told that the writer is done, then reads
// the rest. The digest is the file's only if `hashed` equals its final size.
class FollowingHash {
 public:
  explicit FollowingHash(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Started in the constructor's body, when the mutex, flags and counter declared below are
    // initialised. If the file or the digest cannot be set up, no thread runs, finish gives none
    // and download falls back to fileSum.
    if (fd_ >= 0 && ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1)
      thread_ = std::thread([this] { run(); });
  }
  ~FollowingHash() {
    // Destroying a joinable std::thread ends the program, and the descriptor must not be closed
    // while run still reads from it.
    finish();
    if (fd_ >= 0) ::close(fd_);
  }
  // Tells it that the writer is done and waits for the rest to be read; the
  // hex digest and the bytes it covers, or none when hashing failed.
  std::optional<std::pair<std::string, uint64_t>> finish() {
    // Only the first call joins and finalises the digest; later ones, the destructor's included,
    // return the stored result. The join also lets this thread read hashed_ and ok_, which run
    // writes without the lock.
    if (thread_.joinable()) {
      {
        std::lock_guard lk(mu_);
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
      if (ok_) result_ = std::make_pair(hexDigest(ctx_.get()), hashed_);
    }
    return result_;
  }

 private:
  void run() {
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok_ = false;
        return;
      }
      if (n > 0) {
        EVP_DigestUpdate(ctx_.get(), buf.data(), static_cast<size_t>(n));
        hashed_ += static_cast<uint64_t>(n);
        continue;
      }
      // The end of the file for now. done_ is tested under the lock that finish takes to set it,
      // so the notification cannot slip in between this test and the wait.
      std::unique_lock lk(mu_);
      if (done_) {
        lk.unlock();
        // One last look: bytes written just before the writer said so.
        const ssize_t m = ::read(fd_, buf.data(), buf.size());
        if (m > 0) {
          EVP_DigestUpdate(ctx_.get(), buf.data(), static_cast<size_t>(m));
          hashed_ += static_cast<uint64_t>(m);
          continue;
        }
        // Zero means the end was reached after the writer had finished. An error, an interrupted
        // read included, gives up this digest, and download hashes the file afresh.
        ok_ = m == 0;
        return;
      }
      // The writer does not announce new bytes, so the reader looks again about every 2 ms; the
      // notification only shortens the last wait.
      cv_.wait_for(lk, std::chrono::milliseconds(2));
    }
  }

  int fd_ = -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = true;
  uint64_t hashed_ = 0;
  std::optional<std::pair<std::string, uint64_t>> result_;
};

// Downloads the asset into folder and checks it against the digest; the
// checked file, mode 0755, or an error and no file. The file is hashed as
// it is written; when that digest does not cover the whole file (the
// transport started it over), the file is hashed again from the start.
Result<std::string> download(const Transport& t, const Release& r, const std::string& folder) {
  if (!t.download) return Fail("update: no HTTP client");
  auto tmp = tempFileIn(folder);
  if (!tmp) return std::unexpected(tmp.error());
  auto fail = [&](Error e) -> Result<std::string> {
    std::error_code ec;
    fs::remove(*tmp, ec);
    return std::unexpected(std::move(e));
  };
  FollowingHash following(*tmp);
  auto got = t.download(r.URL, *tmp, kMaxDownload);
  // Comes before the outcome is looked at, so the reader has stopped by the time fail removes the
  // file.
  auto streamed = following.finish();
  if (!got) return fail(got.error());
  if (got->status != 200) return fail(Error(fmt::format("{}: HTTP {}", r.URL, got->status)));
  if (got->truncated || got->bytes > kMaxDownload) return fail(ErrTooLarge);
  std::error_code ec;
  const auto size = fs::file_size(*tmp, ec);
  std::string sum;
  // With 300 bytes on disk and only 200 hashed, the streamed digest is dropped and the file read
  // again. A failed size query goes the same way.
  if (!ec && streamed && streamed->second == size) {
    sum = streamed->first;
  } else {
    auto again = fileSum(*tmp);
    if (!again) return fail(again.error());
    sum = *again;
  }
  if (sum != r.sum) return fail(Error(fmt::format("checksum mismatch for {}", r.asset)));
  // mkstemps creates a file without execute permission, so the mode has to be set before the probe
  // can run it; that waits until the checksum has matched.
  if (::chmod(tmp->c_str(), 0755) != 0)
    return fail(Error(fmt::format("update: cannot make {} executable: {}", *tmp, errnoText(errno))));
  return tmp;
}

}  // namespace

// Trailing slashes go because Latest adds its own; a value made only of slashes becomes empty,
// which CheckBase refuses.
std::string Base() {
  const char* v = std::getenv(std::string(kBaseVariable).c_str());
  if (!v || !*v) return std::string(kDefaultBase);
  std::string b = v;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

Status CheckBase(std::string_view base) {
  const std::string lower = ascii::Lower(base);
  if (lower.starts_with("https://") && base.size() > 8) return Ok();
  if (!lower.starts_with("http://")) return Fail(ErrNotHTTPS);
  std::string_view rest = base.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(ErrNotHTTPS);
    // The brackets stay, so [::1]:8080 is judged as [::1]; cutting at the first colon, as below,
    // would leave only "[" and ":" apart.
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!IsLoopbackHost(host)) return Fail(ErrNotHTTPS);
  return Ok();
}

std::string AssetName() {
  return fmt::format("kelb-tak-{}-{}{}", kOS, kArch, kExeSuffix);
}

std::string VersionedAssetName(std::string_view version) {
  return fmt::format("kelb-tak-{}-{}-{}{}", version, kOS, kArch, kExeSuffix);
}

// The scan keeps the digest of the first entry for the asset and collects the versioned names;
// afterwards the first of those with the same digest supplies the version. Finding no version is
// not an error here: Latest decides whether it needs one.
Result<PublishedSum> parseSums(std::string_view list, std::string_view asset) {
  const std::string prefix = "kelb-tak-";
  const std::string suffix = fmt::format("-{}-{}{}", kOS, kArch, kExeSuffix);
  PublishedSum out;
  // Versioned entries in list order, matched against the asset's digest
  // once the whole list is read (the entries may come in either order).
  std::vector<std::pair<std::string, std::string>> versioned;
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (line.size() > kMaxSumsLine) return Fail("update: a line of the checksum list is longer than 64 KiB");
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && ascii::IsSpace(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !ascii::IsSpace(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() != 2 || !isHexDigest(fields[0])) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == asset) {
      if (out.sum.empty()) out.sum = ascii::Lower(fields[0]);
    } else if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
               name.ends_with(suffix)) {
      // In kelb-tak-3.0.12-linux-amd64 the prefix takes 9 of the 27 characters and the suffix 12,
      // leaving the 6 of 3.0.12. The length test above keeps the two from overlapping and the
      // version from being empty.
      std::string_view v = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      // parseVersion also accepts a leading "v"; such names are passed over, since the stored
      // version must not carry one.
      if (parseVersion(v) && !v.starts_with('v'))
        versioned.emplace_back(ascii::Lower(fields[0]), std::string(v));
    }
  }
  if (out.sum.empty()) return Failf("no build published for this system ({})", asset);
  for (const auto& [digest, version] : versioned) {
    if (digest == out.sum) {
      out.version = version;
      break;
    }
  }
  return out;
}

Result<Release> Latest(const Transport& t, std::string_view runningVersion) {
  const std::string base = Base();
  if (auto st = CheckBase(base); !st) return std::unexpected(st.error());
  Release r;
  r.asset = AssetName();
  r.URL = base + "/" + r.asset;
  auto list = getOK(t, base + "/" + std::string(kSumsName), kMaxSumsBytes);
  if (!list) return std::unexpected(list.error());
  if (auto when = ParseHTTPTime(list->lastModified))
    r.Published = std::chrono::system_clock::time_point(std::chrono::seconds(*when));
  std::string_view body = list->body;
  if (body.size() > kMaxSumsBytes) body = body.substr(0, kMaxSumsBytes);
  auto sums = parseSums(body, r.asset);
  if (!sums) return std::unexpected(sums.error());
  r.sum = sums->sum;
  // Failing to find or read the running program is no error: the version must then come from the
  // list. When the digests match, the caller's own version is used, so the running build is
  // recognised even if the list names no version for it.
  if (auto self = selfPath()) {
    if (auto own = fileSum(*self); own && *own == r.sum) {
      r.Version = std::string(ascii::TrimSpace(runningVersion));
      if (r.Version.starts_with('v')) r.Version.erase(0, 1);
      return r;
    }
  }
  if (sums->version.empty())
    return Failf("the checksum list names no version for {} (an entry {} with the same digest)", r.asset,
                 VersionedAssetName("X.Y.Z"));
  r.Version = sums->version;
  return r;
}

Status Release::Install(const Transport& t, const std::string& target) const {
  if (sum.empty()) return Fail("no release to install");
  // Downloading beside the target normally keeps both on one file system, which rename requires. A
  // bare file name gives an empty folder, which tempFileIn takes as ".".
  const std::string folder = fs::path(target).parent_path().string();
  auto file = download(t, *this, folder);
  if (!file) return std::unexpected(file.error());
  auto drop = [&] {
    std::error_code ec;
    fs::remove(*file, ec);
  };
  // The build is about to replace this program: it must run here and be the
  // version the list promised, or the working program stays.
  auto reported = probeVersion()(*file);
  if (!reported) {
    drop();
    return std::unexpected(reported.error());
  }
  // Compared as numbers, so "v3.0.12" and "3.0.12" agree; a Version that does not parse, such as
  // "dev", matches nothing and ends the install.
  if (!SameVersion(*reported, Version)) {
    drop();
    return Failf("the published build reports version {}, not {}", *reported, Version);
  }
  return Replace(*file, target);
}

Status Replace(const std::string& file, const std::string& target) {
  // On POSIX systems this replaces the target in one step and leaves no ".old"; the longer way
  // below runs only when it fails.
  if (::rename(file.c_str(), target.c_str()) == 0) return Ok();
  const std::string old = target + ".old";
  std::error_code ec;
  fs::remove(old, ec);
  if (::rename(target.c_str(), old.c_str()) != 0) {
    const int e = errno;
    fs::remove(file, ec);
    return Failf("update: cannot set {} aside: {}", target, errnoText(e));
  }
  if (::rename(file.c_str(), target.c_str()) != 0) {
    // Nothing stands at target now, so the old program is renamed back before the new file is
    // deleted. The error is saved first because both calls may overwrite errno.
    const int e = errno;
    (void)::rename(old.c_str(), target.c_str());
    fs::remove(file, ec);
    return Failf("update: cannot move the new build to {}: {}", target, errnoText(e));
  }
  return Ok();
}

std::function<bool()>& inContainerFn() {
  static std::function<bool()> fn = [] {
    std::error_code ec;
    if (fs::exists("/.dockerenv", ec) || fs::exists("/run/.containerenv", ec)) return true;
    const char* c = std::getenv("container");
    return c && *c;
  };
  return fn;
}

bool InContainer() {
  const auto& fn = inContainerFn();
  return fn && fn();
}

Result<std::string> runProbe(const std::string& path, std::chrono::milliseconds limit) {
  safe::RunOptions o;
  o.timeout = limit;
  o.maxOutput = kProbeOutput;
  auto ran = safe::Run(path, {"version"}, o);
  if (!ran) return std::unexpected(ran.error().Wrap("the published build could not be run"));
  // Tested before the exit code, so a run that was cut off is reported as a timeout. Dividing by
  // 1000.0 keeps fractions: 1500 ms reads as 1.5s.
  if (ran->timedOut) return Failf("the published build did not answer within {}s", limit.count() / 1000.0);
  if (ran->exitCode != 0) return Failf("the published build exited with status {}", ran->exitCode);
  return VersionFrom(ran->out);
}

std::function<Result<std::string>(const std::string& path)>& probeVersion() {
  static std::function<Result<std::string>(const std::string&)> fn = [](const std::string& path) {
    return runProbe(path, kProbeLimit);
  };
  return fn;
}

// Reads in blocks of 1 MiB, so memory use does not grow with the file. The descriptor has no
// owning object and must be closed on every way out.
Result<std::string> fileSum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("update: cannot read {}: {}", path, errnoText(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Fail("update: sha256 unavailable");
  }
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Failf("update: cannot read {}: {}", path, errnoText(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hexDigest(ctx.get());
}

Result<std::string> selfPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("update: cannot find the running program: {}", ec.message());
  // A path that cannot be resolved is returned as the link gave it, not as an error, so callers
  // must still expect opening it to fail.
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

}  // namespace kelb::update
