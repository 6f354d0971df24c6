/*
 * Tests a lock file that one holder at a time can own, with the holder's process id stored in it.
 * Acquire takes the lock, Owner reads the id, and Release or the end of the process gives the lock
 * up. Conflicts between processes are made with fork, where the child reports its outcome as one
 * byte through a pipe, so the parent knows the attempt is over before it checks.
 */
#include "flock/flock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kelb::flock::Acquire;
using kelb::flock::ErrLocked;
using kelb::flock::Owner;

namespace {

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelb-flock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The data folder is not created here, so Acquire has to make it.
    path_ = (dir_ / "data" / "kelb-tak.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void writeFile(const std::string& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }

  fs::path dir_;
  std::string path_;
};

// A child process that takes the lock, reports through a pipe and holds the
// lock until the parent closes its end.
struct Holder {
  pid_t pid = -1;
  int release = -1;

  static Holder start(const std::string& path) {
    // The child writes to ready once it has tried the lock, and it waits on hold.
    int ready[2], hold[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto lock = Acquire(path);
      char ok = lock ? 'y' : 'n';
      [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
      char c;
      // Blocks until the parent closes the other end. The child has closed its own copy of that
      // end, or the read would never return. Leaving through _exit then skips destructors, so the
      // lock ends with the process and the file keeps the old id.
      [[maybe_unused]] auto r = ::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char ok = 0;
    // Waiting for this byte ensures that the lock is held when start returns.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    return Holder{pid, hold[1]};
  }

  // Closing comes before waiting: the child exits only after its read ends, so the reverse order
  // would hang.
  void stop() {
    ::close(release);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

TEST_F(FlockTest, SecondProcessIsRefusedAndFileNamesHolder) {
  Holder h = Holder::start(path_);
  auto second = Acquire(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLocked));
  EXPECT_EQ(second.error().message(), "already locked by another process");
  // The refused attempt leaves the holder's content untouched.
  EXPECT_EQ(Owner(path_), h.pid);
  h.stop();

  // The ended holder's stale file does not block a new start.
  auto mine = Acquire(path_);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(Owner(path_), ::getpid());
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::to_string(::getpid()) + "\n");
}

TEST_F(FlockTest, SecondHolderInSameProcessIsRefused) {
  auto first = Acquire(path_);
  ASSERT_TRUE(first);
  // POSIX record locks belong to the process and would let this second attempt through, so the
  // lock must not rest on them alone.
  auto second = Acquire(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLocked));
  first->Release();
  auto third = Acquire(path_);
  EXPECT_TRUE(third);
}

TEST_F(FlockTest, HeldLockRefusesOtherProcess) {
  auto mine = Acquire(path_);
  ASSERT_TRUE(mine);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto other = Acquire(path_);
    // Tells a refusal because of the lock ('l') from another failure ('e').
    char c = other ? 'y' : (other.error().Is(ErrLocked) ? 'l' : 'e');
    [[maybe_unused]] auto w = ::write(out[1], &c, 1);
    ::_exit(0);
  }
  ::close(out[1]);
  char c = 0;
  EXPECT_EQ(::read(out[0], &c, 1), 1);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(c, 'l');
}

TEST_F(FlockTest, FoldersAndFileAreOwnerOnly) {
  ::umask(022);
  auto lock = Acquire(path_);
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Under the umask of 022 set above, common default modes would leave group and others able to
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FlockTest, ReleaseTwiceAndEmptyLockDoNothing) {
  kelb::flock::Lock empty;
  empty.Release();
  EXPECT_FALSE(empty.Held());
  auto lock = Acquire(path_);
  ASSERT_TRUE(lock);
  lock->Release();
  lock->Release();
  EXPECT_FALSE(lock->Held());
}

TEST_F(FlockTest, FolderInPlaceOfFileIsAnError) {
  // Puts a folder at the lock file's own path; the failure must not look like a lock held by
  // someone else.
  fs::create_directories(path_);
  auto lock = Acquire(path_);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrLocked));
}

TEST_F(FlockTest, OwnerReadsTrimmedNumberOrZero) {
  fs::create_directories(dir_ / "data");
  struct Case {
    std::string content;
    // The whole trimmed text must be a number, so "12a" gives 0 and not 12.
    int64_t want;
  } cases[] = {{"1234\n", 1234}, {"  42 \r\n", 42}, {"", 0}, {"12a\n", 0}, {"abc", 0}, {"\n", 0}};
  for (const auto& c : cases) {
    writeFile(path_, c.content);
    EXPECT_EQ(Owner(path_), c.want) << "content: " << c.content;
  }
  EXPECT_EQ(Owner((dir_ / "missing.lock").string()), 0);
}

}  // namespace
