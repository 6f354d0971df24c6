/*
 * Holds request bodies in files or memory and reads them back in the same way. openSpoolFile gives
 * a descriptor for a file that has no name left, ContentFile owns such a descriptor and reads it
 * by offset, and bodySource and bodyText choose between r.bodyFile and the in-memory text. Reads
 * carry their own offset, so several readers can share one ContentFile.
 */
#include "server/http/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/no_space.hpp"
#include "server/http/request.hpp"

namespace kelb::server {

ContentFile::~ContentFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's own position alone. The result may be shorter than n, and 0 means
// the end of the file, so callers that need all bytes must loop.
Result<size_t> ContentFile::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    const ssize_t r = ::pread(fd_, buf, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Failf("http: reading a file: {}", std::strerror(errno));
  }
}

// On success the caller owns the descriptor and must close it or give it to an owner such as
// ContentFile.
Result<int> openSpoolFile(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("http: cannot make {}: {}", dir, ec.message());
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A full disk is reported at once under ErrNoSpace; other failures, such as a file system
  // without O_TMPFILE, go on to the named file.
  if (const int e = errno; IsNoSpaceErrno(e))
    return Fail(
        Error(fmt::format("http: cannot open a body file in {}: {}", dir, std::strerror(e)), ErrNoSpace));
#endif
  // File systems without anonymous files: a named one, removed at once.
  for (int attempt = 0; attempt < 10; ++attempt) {
    unsigned char b[8];
    RAND_bytes(b, sizeof b);
    std::string name = dir + "/.body-";
    for (unsigned char c : b) name += fmt::format("{:02x}", c);
    // O_EXCL makes the open fail if the name exists, so a file of someone else is not opened or
    // truncated. Only that clash, EEXIST, leads to another random name.
    int fd2 = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd2 >= 0) {
      ::unlink(name.c_str());
      return fd2;
    }
    if (const int e = errno; e != EEXIST) {
      std::string text = fmt::format("http: cannot open a body file in {}: {}", dir, std::strerror(e));
      return Fail(IsNoSpaceErrno(e) ? Error(std::move(text), ErrNoSpace) : Error(std::move(text)));
    }
  }
  return Failf("http: cannot open a body file in {}", dir);
}

// Only names the folder; openSpoolFile creates it when needed.
std::string spoolDirectory(const std::string& dataDir) {
  if (!dataDir.empty()) return dataDir + "/tmp";
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

// The source keeps the spooled file alive but holds only a pointer to in-memory text, so the
// request must outlive it.
BodySource bodySource(const Request& r, int64_t limit) {
  struct State {
    std::shared_ptr<const ContentFile> file;
    const std::string* text = nullptr;
    int64_t pos = 0;
    int64_t limit = 0;
  };
  // std::function may be copied, and copies share this state: reading through one advances the
  // position for all.
  auto st = std::make_shared<State>();
  st->file = r.bodyFile;
  st->text = &r.body();
  st->limit = limit;
  return [st](char* buf, size_t n) -> Result<size_t> {
    const int64_t size = st->file ? st->file->size() : static_cast<int64_t>(st->text->size());
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(n), size - st->pos);
    // Covers the end of the body as well as a call with n of 0.
    if (want <= 0) return size_t{0};
    size_t got = 0;
    if (st->file) {
      auto k = st->file->ReadAt(buf, static_cast<size_t>(want), st->pos);
      if (!k) return k;
      got = *k;
    } else {
      std::memcpy(buf, st->text->data() + st->pos, static_cast<size_t>(want));
      got = static_cast<size_t>(want);
    }
    st->pos += static_cast<int64_t>(got);
    // Checked after the read: with a limit of 10 and chunks of 8, the first call returns 8 and the
    // second, at position 16, fails. A body of exactly the limit passes.
    if (st->limit > 0 && st->pos > st->limit) return Fail(ErrBodyTooLarge);
    return got;
  };
}

Result<std::string> bodyText(const Request& r, size_t max) {
  if (!r.bodyFile) return r.body().substr(0, std::min(max, r.body().size()));
  std::string out(static_cast<size_t>(std::min<int64_t>(r.bodyFile->size(), static_cast<int64_t>(max))),
                  '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto k = r.bodyFile->ReadAt(out.data() + got, out.size() - got, static_cast<int64_t>(got));
    if (!k) return std::unexpected(k.error());
    // The file ended before its recorded size; the resize below drops the unread zero bytes.
    if (*k == 0) break;
    got += *k;
  }
  out.resize(got);
  return out;
}

}  // namespace kelb::server
