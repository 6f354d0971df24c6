// Dashboard sessions: memory only, carried by the cookie "kelb_tak_session".
#pragma once

#include <chrono>
#include <string>

namespace kelb::server {

inline constexpr const char* kSessionCookie = "kelb_tak_session";

struct Session {
  std::string ID;  // NewSecret(32): the cookie value
  std::string User;
  bool Admin = false;  // the administrator flag when the session began
  std::chrono::system_clock::time_point Expires;
  std::string CSRF;  // NewSecret(18): sent back in "X-CSRF-Token" on changing requests
};

// The dashboard's session length: web.sessionMinutes, 12 hours when that is 0 or less.
std::chrono::seconds sessionLifetime(long long sessionMinutes);

// Set-Cookie value that carries a session: Path "/", HttpOnly, SameSite Strict,
// Secure exactly on TLS connections, Max-Age the lifetime in whole seconds.
std::string sessionCookie(const Session& s, std::chrono::seconds lifetime, bool secure);

// Set-Cookie value that tells the browser to drop the session cookie at once.
std::string clearSessionCookie(bool secure);

}  // namespace kelb::server
