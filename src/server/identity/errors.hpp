// The fixed errors of the directory that callers tell apart (err.Is(ErrNoSuchUser)),
// and small helpers its files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrNoSuchUser{"no such user"};
inline constexpr ErrorId ErrAccountDisabled{"account disabled"};
inline constexpr ErrorId ErrBadCredentials{"invalid user name or password"};
inline constexpr ErrorId ErrTooManyAttempts{"too many failed sign-in attempts; try again later"};
inline constexpr ErrorId ErrInvalidToken{"invalid token"};
inline constexpr ErrorId ErrTokenNotValidHere{"token not valid here"};
inline constexpr ErrorId ErrTokenExpired{"token expired"};
inline constexpr ErrorId ErrTokenUsed{"token already used"};
inline constexpr ErrorId ErrTokenCertRevoked{"the certificate that made this token has been revoked"};
// The identity an outside sign-in gives a failure that says nothing about the
// password (its server down or refusing): the sign-in fails, but the address
// is not counted for it.
inline constexpr ErrorId ErrOutsideUnavailable{"the outside sign-in is unavailable"};
// What a sign-in answers while the outside directory cannot be asked: no
// verdict on the password (callers answer 503, and the address is not
// counted).
inline constexpr ErrorId ErrDirectoryUnreachable{"the sign-in directory cannot be reached; try again later"};

// A count with the errors met on the way (joined into one); the count is valid
// even when the status is an error.
struct Counted {
  int count = 0;
  Status status;
};

// Adds st's failure to acc: the first failure as it is, later ones joined by "; ".
void joinError(Status& acc, const Status& st);

std::string asciiLower(std::string_view s);

// Group names as they are stored: without surrounding white space.
std::vector<std::string> trimmedNames(const std::vector<std::string>& names);

}  // namespace kelb::server
