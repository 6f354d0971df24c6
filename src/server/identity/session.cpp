/*
 * Turns the configured session length into a duration and builds the two Set-Cookie values, one
 * that carries a session's ID and one that expires it.
 */
#include "server/identity/session.hpp"

#include <fmt/format.h>

namespace kelb::server {

std::chrono::seconds sessionLifetime(long long sessionMinutes) {
  if (sessionMinutes <= 0) return std::chrono::hours(12);
  return std::chrono::minutes(sessionMinutes);
}

std::string sessionCookie(const Session& s, std::chrono::seconds lifetime, bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; {}SameSite=Strict", kSessionCookie, s.ID,
                     lifetime.count(), secure ? "Secure; " : "");
}

// Name and Path have to match sessionCookie, or the browser keeps the old cookie beside this one.
std::string clearSessionCookie(bool secure) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; {}SameSite=Strict", kSessionCookie,
                     secure ? "Secure; " : "");
}

}  // namespace kelb::server
