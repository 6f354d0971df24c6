// The token endpoint: a mission token for a caller that may see the mission
// and, for a password-protected one, has a role in it or knows the password.
#include <boost/json/string.hpp>

#include "cot/uid.hpp"
#include "server/identity/limiter.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

void MissionAPI::missionAccessToken(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  if (!m->PasswordHash.empty() && callerRole(r, *m).empty()) {
    // Wrong guesses count per address: a blocked address is not even
    // checked, so guessing costs the guesser the window.
    if (pwLimiter_.blocked(requestIP(r, r.remote))) return apiError(w, 429, std::string(kTooManyAttempts));
    if (!passwordMatches(r, *m, r.query("password").value_or("")))
      return apiError(w, 403, "wrong mission password");
  }
  MissionClaims c;
  c.Sub = cot::NewUID();
  c.Mission = m->Name;
  c.GUID = m->GUID;
  reply(w, 201, boost::json::string(signToken(c)), "java.lang.String");
}

}  // namespace kelb::server
