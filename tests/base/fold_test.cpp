#include "base/fold.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/utf8.hpp"

namespace kelb::utf8 {
namespace {

TEST(Fold, Simple) {
  EXPECT_EQ(FoldSimple("Alice"), "alice");
  EXPECT_EQ(FoldSimple("\xE2\x84\xAA"), "k");                     // KELVIN SIGN
  EXPECT_EQ(FoldSimple("\xC5\xBF"), "s");                         // LONG S
  EXPECT_EQ(FoldSimple("\xC3\x9F"), "\xC3\x9F");                  // sharp s folds only in full folding
  EXPECT_EQ(FoldSimple("\xCE\xA3\xCF\x82"), "\xCF\x83\xCF\x83");  // capital and final sigma
  EXPECT_EQ(FoldSimple("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

// ICU's folding against the Unicode data files when they are installed.
TEST(Fold, MatchesCaseFoldingTxt) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_FAIL() << "unicode-data is not installed";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned from = 0, to = 0;
    char status = 0;
    if (std::sscanf(line.c_str(), "%x; %c; %x", &from, &status, &to) != 3) continue;
    if (status != 'C' && status != 'S') continue;
    EXPECT_EQ(static_cast<unsigned>(SimpleFold(from)), to) << line;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace kelb::utf8
