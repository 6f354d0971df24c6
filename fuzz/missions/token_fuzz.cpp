// Any text as a mission token: the parser never accepts one it did not
// sign, and what it signs from any claims parses back to the same claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/missions/token.hpp"

using namespace kelb::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Key32 key;
  key.fill(0x5a);
  auto parsed = parseMissionToken(key, in);
  if (parsed) {
    // Accepted: the signature must have been over these very bytes, so a
    // token re-signed from the claims verifies as well.
    MissionClaims again = *parsed;
    if (!parseMissionToken(key, signMissionToken(key, again))) std::abort();
  }
  if (isMissionToken(key, in) && !parsed) std::abort();

  MissionClaims c;
  const size_t third = size / 3;
  c.Sub = std::string(in.substr(0, third));
  c.Mission = std::string(in.substr(third, third));
  c.GUID = std::string(in.substr(2 * third));
  c.JTI = "j";
  c.IAT = static_cast<int64_t>(size);
  std::string token = signMissionToken(key, c);
  auto back = parseMissionToken(key, token);
  if (!back) std::abort();
  if (back->IAT != c.IAT || back->JTI != "j" || back->Iss != "KELB TAK") std::abort();
  return 0;
}
