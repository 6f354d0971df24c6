// The identity of a write that the disk had no room for (ENOSPC, EDQUOT),
// whichever store met it: the error keeps the platform's own text, which
// names the file, for the log, while replies show only the identity's
// sentence.
//
//   if (errno == ENOSPC) return Fail(Error(fmt::format("write {}: ...", path), ErrNoSpace));
//   if (err.Is(ErrNoSpace)) answer(507, ErrNoSpace.text);
#pragma once

#include <cerrno>

#include "base/error.hpp"

namespace kelb {

inline constexpr ErrorId ErrNoSpace{"the server has no room left to store this"};

// Whether an errno value means the disk (or the owner's quota) is full.
inline bool IsNoSpaceErrno(int err) {
  return err == ENOSPC || err == EDQUOT;
}

}  // namespace kelb
