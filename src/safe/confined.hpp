// A folder opened as a confined root: every name is resolved inside it, and
// a name that would lead outside (through "..", an absolute path or a
// symbolic link that points out) fails instead of being followed. Linux
// resolves with openat2 and RESOLVE_BENEATH; where that call is missing or
// refused, names are walked one element at a time without following links.
//
//   auto root = safe::ConfinedRoot::Open(dir);
//   auto fd = root->OpenBeneath("maps/index.html", O_RDONLY);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kelb::safe {

inline constexpr ErrorId ErrOutsideRoot{"safe: name leads outside the root"};

class ConfinedRoot {
 public:
  static Result<ConfinedRoot> Open(const std::string& dir);
  ConfinedRoot(ConfinedRoot&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ConfinedRoot& operator=(ConfinedRoot&& o) noexcept;
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;
  ~ConfinedRoot();

  // Opens rel ("/" separated, relative; "." is the root itself) with flags
  // (O_CLOEXEC added); the new descriptor, owned by the caller. A name with
  // ".." or a leading "/" fails with ErrOutsideRoot before any look-up.
  Result<int> OpenBeneath(std::string_view rel, int flags) const;
  int fd() const { return fd_; }

  // Uses the element walk even where openat2 works (tests).
  static void ForceWalk(bool on);

 private:
  explicit ConfinedRoot(int fd) : fd_(fd) {}
  Result<int> walk(std::string_view rel, int flags) const;
  int fd_ = -1;
};

}  // namespace kelb::safe
