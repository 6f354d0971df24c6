/*
 * Turns a relative name into a descriptor below an opened folder. OpenBeneath splits the name,
 * refuses a climbing one and rebuilds it from its elements, then asks openat2 to keep the lookup
 * beneath the root, or hands over to walk, which opens element by element. Two process-wide flags
 * choose the way for all roots: one set by ForceWalk, the other cleared for good once openat2 is
 * refused. The ways differ on links: openat2 can follow one that stays inside, walk follows none.
 */
#include "safe/confined.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define KELB_HAVE_OPENAT2 1
#endif

namespace kelb::safe {

namespace {

std::atomic<bool> forceWalk{false};
// Cleared once the kernel (or a sandbox) turns openat2 away.
std::atomic<bool> openat2Works{true};

std::unexpected<Error> errnoError(std::string_view what, int err) {
  // A link met by walk shows up as ELOOP, or as ENOTDIR under O_DIRECTORY, and openat2 reports an
  // escape as EXDEV. A plain file used as a folder also gives ENOTDIR and so reads the same.
  if (err == ELOOP || err == EXDEV || err == ENOTDIR) return Fail(ErrOutsideRoot);
  return Failf("safe: {}: {}", what, std::strerror(err));
}

// The elements of a relative name; none when one of them climbs.
bool splitRel(std::string_view rel, std::vector<std::string>& out) {
  if (rel.starts_with('/')) return false;
  size_t start = 0;
  // The end is included, so "maps//a/" is cut into maps, "", a and "", of which maps and a are
  // kept. An empty name yields no elements and still succeeds: it means the root.
  while (start <= rel.size()) {
    size_t cut = rel.find('/', start);
    std::string_view el =
        rel.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (el == "..") return false;
    if (!el.empty() && el != ".") out.emplace_back(el);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return true;
}

}  // namespace

void ConfinedRoot::ForceWalk(bool on) {
  forceWalk = on;
}

Result<ConfinedRoot> ConfinedRoot::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failf("safe: open {}: {}", dir, std::strerror(errno));
  return ConfinedRoot(fd);
}

ConfinedRoot& ConfinedRoot::operator=(ConfinedRoot&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ConfinedRoot::~ConfinedRoot() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> ConfinedRoot::OpenBeneath(std::string_view rel, int flags) const {
  std::vector<std::string> els;
  if (!splitRel(rel, els)) return Fail(ErrOutsideRoot);
  std::string clean;
  for (const auto& e : els) {
    if (!clean.empty()) clean.push_back('/');
    clean += e;
  }
  if (clean.empty()) clean = ".";
#ifdef KELB_HAVE_OPENAT2
  if (!forceWalk && openat2Works) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, fd_, clean.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // openat2 gives EAGAIN when a rename or mount races with a ".." met on the way, as a link
      // may contain one; trying again is the expected answer.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOSYS || errno == EPERM) {
        openat2Works = false;
        break;
      }
      return errnoError(clean, errno);
    }
  }
#endif
  return walk(clean, flags);
}

// Every element is opened on its own with O_NOFOLLOW, so no link is
// followed at all; "." and ".." never reach this point.
Result<int> ConfinedRoot::walk(std::string_view rel, int flags) const {
  std::vector<std::string> els;
  if (!splitRel(rel, els)) return Fail(ErrOutsideRoot);
  if (els.empty()) {
    int fd = ::openat(fd_, ".", flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errnoError(".", errno);
    return fd;
  }
  int cur = fd_;
  for (size_t i = 0; i < els.size(); ++i) {
    const bool last = i + 1 == els.size();
    int next = ::openat(
        cur, els[i].c_str(),
        last ? (flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Saved before close, which may overwrite errno.
    const int err = errno;
    // Intermediate folders are closed as soon as the next open was tried; fd_ belongs to the
    // object and must outlive the walk.
    if (cur != fd_) ::close(cur);
    if (next < 0) return errnoError(els[i], err);
    cur = next;
  }
  return cur;
}

}  // namespace kelb::safe
