/*
 * Pins how the data directory is picked: a non-empty KELB_TAK_DATA wins, and otherwise the bool
 * argument selects the fixed system path or a user path built from XDG_DATA_HOME or HOME.
 */
#include "server/frame/datadir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kelb::server;

namespace {

// Restores the variables a test changes.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      // The value is copied into a string because a later setenv may invalidate the pointer getenv
      // returned.
      const char* v = std::getenv(n);
      saved_.push_back({n, v != nullptr, v ? v : ""});
    }
  }
  ~EnvGuard() {
    for (const auto& s : saved_) {
      if (s.set) {
        ::setenv(s.name, s.value.c_str(), 1);
      } else {
        ::unsetenv(s.name);
      }
    }
  }

 private:
  struct Saved {
    const char* name;
    // Tells an unset variable from an empty one, so the destructor unsets the first and writes the
    // second back.
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(DataDirTest, ChoiceOrder) {
  EnvGuard env({"KELB_TAK_DATA", "XDG_DATA_HOME", "HOME"});
  ::setenv("HOME", "/home/ops", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("KELB_TAK_DATA", "/srv/tak", 1);
  EXPECT_EQ(DefaultDataDir(false), "/srv/tak");
  EXPECT_EQ(DefaultDataDir(true), "/srv/tak");

  ::setenv("KELB_TAK_DATA", "", 1);
  // An empty override counts as unset, so the bool argument decides again.
  EXPECT_EQ(DefaultDataDir(true), "/var/lib/kelb-tak");
  EXPECT_EQ(DefaultDataDir(false), "/home/ops/.local/share/kelb-tak");

  ::setenv("XDG_DATA_HOME", "/data/ops", 1);
  EXPECT_EQ(DefaultDataDir(false), "/data/ops/kelb-tak");
  // A relative XDG_DATA_HOME is not valid and is ignored.
  ::setenv("XDG_DATA_HOME", "rel", 1);
  EXPECT_EQ(userDataDir(), "/home/ops/.local/share/kelb-tak");
  EXPECT_EQ(SystemDataDir(), "/var/lib/kelb-tak");
}

}  // namespace
