// The batch signer of mission tokens against the one-shot form: the same
// signature over the same claims, fresh token ids, and a key it was not
// made with refused.
#include <gtest/gtest.h>

#include <set>

#include "server/missions/token.hpp"

namespace kelb::server {
namespace {

TEST(MissionTokenSigner, MatchesTheOneShotFormWithFreshIDs) {
  Key32 key;
  key.fill(9);
  MissionTokenSigner signer(key);
  MissionClaims fixed;
  fixed.JTI = "fixed-id";
  fixed.IAT = 1800000000;
  fixed.Sub = "ANDROID-1";
  fixed.Mission = "alpha";
  fixed.GUID = "G-1";
  MissionClaims copy = fixed;
  EXPECT_EQ(signer.sign(fixed), signMissionToken(key, copy));

  // More than one random draw's worth of ids: all different, all valid.
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    MissionClaims c;
    c.Sub = "U-" + std::to_string(i);
    c.GUID = "G-1";
    auto back = parseMissionToken(key, signer.sign(c));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Sub, c.Sub);
    EXPECT_EQ(back->JTI.size(), 16u);
    ids.insert(back->JTI);
  }
  EXPECT_EQ(ids.size(), 200u);
  Key32 other;
  other.fill(10);
  MissionClaims c;
  c.GUID = "G-1";
  EXPECT_TRUE(parseMissionToken(other, signer.sign(c)).error().Is(ErrBadMissionTokenSignature));
}

}  // namespace
}  // namespace kelb::server
