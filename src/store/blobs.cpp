/*
 * Stores blobs as files under their SHA-256: Stage streams a source into a temporary file while
 * hashing it, and Commit renames that file to the path its hash gives, so a blob becomes visible
 * under its name only when whole. Put joins the two steps. Reads go through a BlobReader, which
 * owns its descriptor. Commit and Delete take the hash's lock first, then usageMu_ shared, then
 * countMu_; keep that order in new code. GetUsage walks the folder under usageMu_ held
 * exclusively, so no placing or removal can slip in between the walk and the figure it sets.
 */
#include "store/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "store/fs.hpp"

namespace kelb::store {

namespace {

// The most bytes asked of a source at once, and so also the most written between two room checks.
constexpr size_t kCopyBuffer = 262144;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string randomSuffix() {
  unsigned char b[12];
  if (RAND_bytes(b, sizeof b) != 1) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t v = ++counter ^ static_cast<uint64_t>(::getpid()) << 32;
    std::memcpy(b, &v, sizeof v);
  }
  return hex(b, sizeof b);
}

// Running SHA-256 over the chunks given to Update. Hex finishes the computation, so call it once,
// after the last Update.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    return hex(out, len);
  }
};

// write may take fewer bytes than asked, so the loop moves on by what was taken until n is 0; a
// call interrupted by a signal is repeated.
Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

bool ValidHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

BlobReader& BlobReader::operator=(BlobReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in o keeps its destructor from closing the descriptor that now belongs here.
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    pos_ = o.pos_;
  }
  return *this;
}

BlobReader::~BlobReader() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes its offset as an argument and leaves the descriptor's own untouched, so pos_ is the
// only position that Read and Seek work with. The result may be shorter than n.
Result<size_t> BlobReader::ReadAt(char* buf, size_t n, int64_t offset) {
  for (;;) {
    const ssize_t r = ::pread(fd_, buf, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(SystemError("read", "blob", errno));
  }
}

Result<size_t> BlobReader::Read(char* buf, size_t n) {
  auto r = ReadAt(buf, n, pos_);
  if (r) pos_ += static_cast<int64_t>(*r);
  return r;
}

Status BlobReader::Seek(int64_t offset) {
  if (offset < 0) return Fail(Error("store: negative offset"));
  pos_ = offset;
  return Ok();
}

Result<std::string> BlobReader::ReadRange(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return std::unexpected(Error("store: invalid range"));
  std::string out;
  if (offset >= size_) return out;
  // Subtracting from size_ instead of adding offset and length cannot overflow. With size_ 100,
  // offset 90 and length 50, want is 10.
  const int64_t want = std::min(length, size_ - offset);
  out.resize(static_cast<size_t>(want));
  size_t got = 0;
  while (got < out.size()) {
    auto r = ReadAt(out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (!r) return std::unexpected(r.error());
    // The file ended before the size recorded at opening; the resize below cuts the result to what
    // was read.
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

Result<std::unique_ptr<Blobs>> Blobs::Open(std::string dir) {
  if (auto st = FileSystem::Default().MkdirAll(dir, 0755); !st) return std::unexpected(st.error());
  // A Put interrupted by a crash leaves its upload behind; nothing else
  // writes into this folder while the server starts.
  std::error_code ec;
  // Errors go to ec instead of being thrown. The increment sets ec anew, so a file that cannot be
  // removed does not end the loop.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".upload-") && !it->is_directory(ec)) std::filesystem::remove(it->path(), ec);
  }
  return std::unique_ptr<Blobs>(new Blobs(std::move(dir)));
}

std::string Blobs::Path(std::string_view hash) const {
  const std::string h = lowerAscii(hash);
  // Only a valid hash becomes part of a path, so separators or ".." in the argument cannot lead
  // out of the folder. A hash starting "ab12" gives dir_/ab/ab12...
  if (!ValidHash(h)) return {};
  return dir_ + "/" + h.substr(0, 2) + "/" + h;
}

// Maps a hash to one of the 64 mutexes. Different hashes can share one, so a thread that holds one
// must not ask for a second. Pass the lower-case form, or the same blob could get two different
// locks.
std::mutex& Blobs::lockFor(std::string_view hash) {
  return locks_[std::hash<std::string_view>{}(hash) % locks_.size()];
}

Blobs::Staged& Blobs::Staged::operator=(Staged&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    // exchange leaves o.tmp_ surely empty, which a plain string move does not promise; otherwise
    // o's destructor could unlink the file taken over here.
    tmp_ = std::exchange(o.tmp_, {});
    stored_ = std::move(o.stored_);
  }
  return *this;
}

Blobs::Staged::~Staged() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<Blobs::Staged> Blobs::Stage(const Source& src, int64_t limit) {
  std::string tmp;
  int fd = -1;
  // O_EXCL makes open fail when the name is taken; a new suffix is then tried, up to 11 attempts
  // in all. Other errors return at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir_ + "/.upload-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 10)) return std::unexpected(SystemError("open", tmp, errno));
  }
  Digest digest;
  std::string buf(kCopyBuffer, '\0');
  int64_t count = 0;
  Status st = room_ ? room_(0) : Ok();
  while (st) {
    size_t want = buf.size();
    // Asks for one byte past the limit at most, to tell a source of exactly limit bytes from a
    // longer one. With limit 100 and count 100, want is 1: a source at its end gives 0 and passes,
    // while one more byte makes count 101 and fails below. A limit of 0 or less means no limit.
    if (limit > 0)
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit + 1 - count));
    if (want == 0) break;
    auto n = src(buf.data(), want);
    if (!n) {
      st = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
    if (st = writeAll(fd, buf.data(), *n, tmp); !st) break;
    count += static_cast<int64_t>(*n);
    if (room_) st = room_(count);
  }
  if (st && limit > 0 && count > limit) st = Failf("store: file larger than {} bytes", limit);
  // The content is synced before Commit can rename the file, so that a crash does not leave a
  // valid name on incomplete bytes.
  if (st && ::fsync(fd) != 0) st = Fail(SystemError("sync", tmp, errno));
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && st) st = Fail(SystemError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return std::unexpected(st.error());
  }
  Staged out;
  out.tmp_ = std::move(tmp);
  out.stored_ = Stored{digest.Hex(), count};
  return out;
}

Result<Stored> Blobs::Commit(Staged& staged) {
  if (staged.tmp_.empty()) return std::unexpected(Error("store: nothing staged"));
  // Takes the file over from staged, whose destructor will no longer remove it; from here each
  // path must rename or unlink tmp. A second Commit of the same object fails with "nothing
  // staged".
  const std::string tmp = std::exchange(staged.tmp_, {});
  const Stored out = staged.stored_;
  const std::string path = Path(out.hash);
  const std::string sub = DirName(path);
  // Must be asked before MkdirAll, since it decides whether dir_ needs a sync for the new
  // subfolder's entry.
  const bool newSub = !FileSystem::Default().Exists(sub);
  if (auto mk = FileSystem::Default().MkdirAll(sub, 0755); !mk) {
    ::unlink(tmp.c_str());
    return std::unexpected(mk.error());
  }
  std::lock_guard lock(lockFor(out.hash));
  struct stat sb;
  // rename would silently replace an existing file and the blob would be counted twice, so
  // presence is checked first, under the hash's lock.
  if (::lstat(path.c_str(), &sb) == 0) {
    ::unlink(tmp.c_str());  // already stored: the blob stays as it is
    return out;
  }
  {
    // Held over both the rename and the count: a walk sees the blob either before both or after
    // both. While counted_ is false nothing is added, as the later walk will find the file.
    std::shared_lock counting(usageMu_);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // Saved because unlink and lstat may overwrite errno.
      const int e = errno;
      ::unlink(tmp.c_str());
      if (::lstat(path.c_str(), &sb) == 0) return out;
      return std::unexpected(SystemError("rename " + tmp, path, e));
    }
    if (counted_) {
      std::lock_guard one(countMu_);
      usage_.files++;
      usage_.bytes += out.size;
    }
  }
  // The record that names this blob may be synced right after; the blob's
  // name must then survive a crash as well.
  if (auto ds = FileSystem::Default().SyncDir(sub); !ds) return std::unexpected(ds.error());
  if (newSub) {
    if (auto ds = FileSystem::Default().SyncDir(dir_); !ds) return std::unexpected(ds.error());
  }
  return out;
}

Result<Stored> Blobs::Put(const Source& src, int64_t limit) {
  auto staged = Stage(src, limit);
  if (!staged) return std::unexpected(staged.error());
  return Commit(*staged);
}

Result<std::string> Blobs::PutBytes(std::string_view data) {
  size_t pos = 0;
  // The source hands out data piece by piece; once pos reaches the end, k is 0, which Stage reads
  // as the end. The limit of 0 turns the size check off.
  auto r = Put(
      [&](char* buf, size_t n) -> Result<size_t> {
        const size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
      },
      0);
  if (!r) return std::unexpected(r.error());
  return r->hash;
}

Result<BlobReader> Blobs::OpenBlob(std::string_view hash) const {
  const std::string path = Path(hash);
  if (path.empty()) return std::unexpected(Error(ErrNotFound));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(Error(ErrNotFound));
    return std::unexpected(SystemError("open", path, errno));
  }
  struct stat sb;
  // The size comes from the open descriptor, so it belongs to the very file being read even if its
  // name is removed meanwhile.
  if (::fstat(fd, &sb) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(SystemError("stat", path, e));
  }
  return BlobReader(fd, static_cast<int64_t>(sb.st_size));
}

Result<std::string> Blobs::Read(std::string_view hash) const {
  auto r = OpenBlob(hash);
  if (!r) return std::unexpected(r.error());
  return r->ReadRange(0, r->Size());
}

bool Blobs::Exists(std::string_view hash) const {
  const std::string path = Path(hash);
  struct stat sb;
  return !path.empty() && ::lstat(path.c_str(), &sb) == 0;
}

int64_t Blobs::Size(std::string_view hash) const {
  const std::string path = Path(hash);
  struct stat sb;
  if (path.empty() || ::stat(path.c_str(), &sb) != 0) return -1;
  return static_cast<int64_t>(sb.st_size);
}

Status Blobs::Delete(std::string_view hash) {
  const std::string path = Path(hash);
  if (path.empty()) return Ok();
  // Path lower-cases the hash by itself, but the lock must be chosen from the lower-case form as
  // well, to match the one Commit takes.
  std::lock_guard lock(lockFor(lowerAscii(hash)));
  std::shared_lock counting(usageMu_);
  struct stat sb;
  // The size has to be read before the unlink, as it is subtracted from the figure afterwards.
  const bool had = ::lstat(path.c_str(), &sb) == 0;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SystemError("remove", path, errno));
  }
  if (had && counted_) {
    std::lock_guard one(countMu_);
    usage_.files--;
    usage_.bytes -= static_cast<int64_t>(sb.st_size);
  }
  return Ok();
}

Blobs::Usage Blobs::GetUsage() const {
  {
    // This lock ends with the block: asking for the exclusive lock while still holding the shared
    // one would block forever.
    std::shared_lock counting(usageMu_);
    if (counted_) {
      std::lock_guard one(countMu_);
      return usage_;
    }
  }
  std::unique_lock walking(usageMu_);
  // Another caller may have finished the walk between the two locks. countMu_ is not needed here,
  // because changes to the figure hold usageMu_ shared.
  if (counted_) return usage_;
  Usage u;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      dir_, std::filesystem::directory_options::skip_permission_denied, ec);
  for (std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_directory(fec) || fec) continue;
    // Leaves out files that are not blobs, such as uploads still being written as ".upload-...".
    if (!ValidHash(it->path().filename().string())) continue;
    const auto size = it->file_size(fec);
    if (fec) continue;
    u.bytes += static_cast<int64_t>(size);
    ++u.files;
  }
  usage_ = u;
  counted_ = true;
  return u;
}

}  // namespace kelb::store
