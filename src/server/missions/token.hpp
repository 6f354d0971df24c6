// Mission tokens: compact HS256 JWS texts that tie a device UID to one
// mission, signed with the server's mission token key. They carry no
// expiry; they stay valid while the key stays.
//
//   MissionClaims c{.Sub = "ANDROID-1", .Mission = m.Name, .GUID = m.GUID};
//   std::string token = signMissionToken(keys.mission, c);   // c.JTI, c.IAT, c.Iss filled
//   auto back = parseMissionToken(keys.mission, token);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "server/identity/crypto.hpp"

namespace kelb::server {

struct MissionClaims {
  std::string JTI;
  int64_t IAT = 0;
  std::string Sub;
  std::string Iss;
  std::string Mission;
  std::string GUID;
  static constexpr auto fields() {
    using T = MissionClaims;
    return std::tuple{json::field("jti", &T::JTI),
                      json::field("iat", &T::IAT),
                      json::field("sub", &T::Sub),
                      json::field("iss", &T::Iss),
                      json::field("MISSION_NAME", &T::Mission),
                      json::field("MISSION_GUID", &T::GUID)};
  }
};

inline constexpr ErrorId ErrNotMissionToken{"not a mission token"};
inline constexpr ErrorId ErrBadMissionTokenSignature{"bad mission token signature"};

// Fills the token id (12 random bytes) and the issue time when unset, sets
// the issuer and signs.
std::string signMissionToken(const Key32& key, MissionClaims& claims);
// Signs many tokens with one key set-up and one draw of random bytes per
// batch of token ids: a delivery to thousands of clients then costs the
// hashing alone. Not shared between threads.
class MissionTokenSigner {
 public:
  explicit MissionTokenSigner(const Key32& key);
  ~MissionTokenSigner();
  MissionTokenSigner(const MissionTokenSigner&) = delete;
  MissionTokenSigner& operator=(const MissionTokenSigner&) = delete;
  // What signMissionToken does.
  std::string sign(MissionClaims& claims);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
Result<MissionClaims> parseMissionToken(const Key32& key, std::string_view token);
// A valid token that names a mission (by name or GUID).
bool isMissionToken(const Key32& key, std::string_view token);

}  // namespace kelb::server
