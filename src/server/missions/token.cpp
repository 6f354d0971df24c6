#include "server/missions/token.hpp"

#include <chrono>

#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: every token starts with it.
constexpr std::string_view kHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

}  // namespace

std::string signMissionToken(const Key32& key, MissionClaims& claims) {
  if (claims.JTI.empty()) claims.JTI = NewSecret(12);
  if (claims.IAT == 0)
    claims.IAT =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  claims.Iss = "KELB TAK";
  std::string payload;
  (void)json::EncodeTo(payload, claims);
  std::string signing = std::string(kHeader) + "." + base64Url(payload);
  std::string sig = base64Url(hmacSha256(key, signing));
  return signing + "." + sig;
}

Result<MissionClaims> parseMissionToken(const Key32& key, std::string_view token) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos ||
      token.substr(0, d1) != kHeader)
    return Fail(ErrNotMissionToken);
  bool keySet = false;
  for (unsigned char b : key) keySet = keySet || b != 0;
  if (!keySet) return Fail(ErrNotMissionToken);
  auto sig = unbase64Url(token.substr(d2 + 1));
  std::string want = hmacSha256(key, token.substr(0, d2));
  if (!sig || !constantTimeEqual(*sig, want)) return Fail(ErrBadMissionTokenSignature);
  auto payload = unbase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return Fail("mission token: bad base64 payload");
  MissionClaims c;
  if (auto st = json::Decode(*payload, c); !st) return std::unexpected(st.error());
  return c;
}

bool isMissionToken(const Key32& key, std::string_view token) {
  auto c = parseMissionToken(key, token);
  return c && (!c->Mission.empty() || !c->GUID.empty());
}

}  // namespace kelb::server
