// The program's own update. Builds are published at a download base: a web
// folder holding the checksum list "SHA256SUMS-kelb-tak.txt" and one
// executable per platform. The list is the only index: the newest build is
// the file it names for this platform, and its version is the second entry
// with the same digest under the versioned name (kelb-tak-3.0.12-linux-amd64
// beside kelb-tak-linux-amd64), so that checking never runs anything.
//
//   update::Transport t = ...;               // the caller's HTTP client
//   auto rel = update::Latest(t, "0.1.0");
//   if (rel && update::Newer(rel->Version, "0.1.0")) rel->Install(t, path);
//
// Nothing here logs or restarts anything; every error goes to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "update/version.hpp"

namespace kelb::update {

inline constexpr std::string_view kBaseVariable = "KELB_TAK_BASE";
// The project's own download site. A placeholder until builds are
// published: a build that should update itself is pointed at its site with
// KELB_TAK_BASE.
inline constexpr std::string_view kDefaultBase = "https://downloads.kelb-tak.example/releases/latest";
inline constexpr std::string_view kSumsName = "SHA256SUMS-kelb-tak.txt";
inline constexpr std::string_view kUserAgent = "kelb-tak-updater";
inline constexpr size_t kMaxSumsBytes = 1 << 20;
inline constexpr size_t kMaxSumsLine = 64 << 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build of this program is close to a gigabyte: it may still
// update itself (the tests install such a build over a copy of it).
inline constexpr uint64_t kMaxDownload = uint64_t{2048} << 20;
#define KELB_UPDATE_LIMIT_TEXT "2048 MB"
#else
inline constexpr uint64_t kMaxDownload = uint64_t{512} << 20;
#define KELB_UPDATE_LIMIT_TEXT "512 MB"
#endif
inline constexpr std::chrono::milliseconds kProbeLimit{30000};
inline constexpr size_t kProbeOutput = 64 << 10;

inline constexpr ErrorId ErrNotHTTPS{"the download base must use https"};
inline constexpr ErrorId ErrTooLarge{"the download is larger than " KELB_UPDATE_LIMIT_TEXT};
#undef KELB_UPDATE_LIMIT_TEXT

// One answer of the transport.
struct Fetched {
  long status = 0;
  std::string body;          // get: at most the limit asked for
  bool truncated = false;    // the body went on past the limit
  uint64_t bytes = 0;        // download: bytes written to the file
  std::string lastModified;  // the Last-Modified field, as sent
};

// The network calls, made by the caller's HTTP client with its time limit
// and cancellation. Every request carries the User-Agent kUserAgent; from
// an https URL, redirects are followed only to https.
struct Transport {
  // GET; the body kept up to maxBody bytes.
  std::function<Result<Fetched>(const std::string& url, size_t maxBody)> get;
  // GET written into file (created or truncated) as it arrives; a body past
  // maxBytes ends the transfer with truncated set. The transport may remove
  // the file on any failure; the caller removes it in any case.
  std::function<Result<Fetched>(const std::string& url, const std::string& file, uint64_t maxBytes)> download;
};

// The value of KELB_TAK_BASE without trailing "/" when it is not empty, else
// kDefaultBase.
std::string Base();
// ErrNotHTTPS for a base that is not https, unless it is http to a loopback
// host (a mirror on this machine).
Status CheckBase(std::string_view base);

// "kelb-tak-" OS "-" architecture, with ".exe" on Windows.
std::string AssetName();
// The name under which the list gives a build's version:
// "kelb-tak-3.0.12-linux-amd64".
std::string VersionedAssetName(std::string_view version);

// What the checksum list says of one asset.
struct PublishedSum {
  std::string sum;      // 64 lower-case hex digits
  std::string version;  // from the versioned entry with the same digest; empty when none
};
// Reads the lines of a checksum list (sha256sum's form: "DIGEST  NAME" or
// "DIGEST *NAME"); lines without exactly two fields and digests that are not
// 64 hex digits are skipped. A line longer than kMaxSumsLine fails.
Result<PublishedSum> parseSums(std::string_view list, std::string_view asset);

// The newest published build.
struct Release {
  std::string Version;                                // without a leading "v"
  std::string URL;                                    // the base, "/", the asset
  std::chrono::system_clock::time_point Published{};  // the list's Last-Modified; the epoch when unknown
  std::string sum;  // the expected SHA-256, lower-case hex (the package's own)
  std::string asset;

  // Downloads the build again into the target's folder, checks its digest,
  // makes it executable, asks it for its version (which must be this
  // release's) and swaps it in with Replace.
  Status Install(const Transport& t, const std::string& target) const;
};

// The newest release for this platform. Its version is the running one when
// the running executable is byte-identical to the published build, else the
// one the list names. Nothing is downloaded but the list.
Result<Release> Latest(const Transport& t, std::string_view runningVersion);

// Moves file over target; when the target cannot be overwritten it is set
// aside as target + ".old" first, and put back when the move fails.
Status Replace(const std::string& file, const std::string& target);

// Whether the program runs inside a container (/.dockerenv,
// /run/.containerenv, or the variable "container"). Tests replace it.
bool InContainer();
std::function<bool()>& inContainerFn();

// Runs a downloaded build with the single argument "version" and returns the
// version it prints. Tests replace it; the default is runProbe with
// kProbeLimit.
std::function<Result<std::string>(const std::string& path)>& probeVersion();
Result<std::string> runProbe(const std::string& path, std::chrono::milliseconds limit);

// The lower-case hex SHA-256 of a file's content.
Result<std::string> fileSum(const std::string& path);
// The running executable with symbolic links resolved (unresolved when that
// fails).
Result<std::string> selfPath();

}  // namespace kelb::update
