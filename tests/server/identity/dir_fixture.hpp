// A directory on a fresh temporary folder with a settable clock, a log that is kept
// and a file layer that fails chosen writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/frame/log.hpp"
#include "server/identity/directory.hpp"
#include "store/fs.hpp"

namespace kelb::server::testing {

// Passes everything to the real file system, except writes to files whose path
// contains `failing` (while it is set).
class FailingFS final : public store::FileSystem {
 public:
  // The test sets the pattern while the server's threads (compaction among
  // them) are writing files.
  class Pattern {
   public:
    // The new string is moved in under the lock, so a thread that is inside in() sees either the
    // old pattern or the new one, never a mix.
    Pattern& operator=(std::string s) {
      std::lock_guard lk(mu_);
      s_ = std::move(s);
      return *this;
    }
    bool in(const std::string& path) const {
      std::lock_guard lk(mu_);
      // This is a substring match on the whole path, so "groups.jsonl" also hits a longer name
      // that contains it. An empty pattern is found in every path, so set the pattern before
      // switching `on` to true.
      return path.find(s_) != std::string::npos;
    }

   private:
    // Mutable so that the const in() can lock it.
    mutable std::mutex mu_;
    std::string s_;
  };
  // Atomic because the test thread flips it while server threads read it in hit().
  std::atomic<bool> on{false};
  Pattern failing;

  Status MkdirAll(const std::string& dir, unsigned mode) override { return real().MkdirAll(dir, mode); }
  // Files opened for reading are handed out unwrapped, so the pattern has no effect on them.
  Result<std::unique_ptr<store::File>> OpenRead(const std::string& path) override {
    return real().OpenRead(path);
  }
  // Opening succeeds even for a path that matches; the failure comes at the write or sync. A file
  // opened long before the switch is turned on is affected too, as the check is made at each call.
  Result<std::unique_ptr<store::File>> OpenAppend(const std::string& path, unsigned mode) override {
    return wrap(real().OpenAppend(path, mode), path);
  }
  Result<std::unique_ptr<store::File>> Create(const std::string& path, unsigned mode,
                                              bool exclusive) override {
    // A matching file is not even created, so the real file system is left as it was.
    if (hit(path)) return std::unexpected(Error("create failed"));
    return wrap(real().Create(path, mode, exclusive), path);
  }
  // Truncate, Rename, Remove, Link and SyncDir go straight through even for a matching path. To
  // make such a step fail, the hit() check has to be added to it.
  Status Truncate(const std::string& path, int64_t size) override { return real().Truncate(path, size); }
  Status Rename(const std::string& from, const std::string& to) override { return real().Rename(from, to); }
  Status Remove(const std::string& path) override { return real().Remove(path); }
  Status Link(const std::string& from, const std::string& to) override { return real().Link(from, to); }
  Status SyncDir(const std::string& dir) override { return real().SyncDir(dir); }
  bool Exists(const std::string& path) override { return real().Exists(path); }

  // `on` is tested first, so the pattern's lock is not taken while failures are off.
  bool hit(const std::string& path) const { return on && failing.in(path); }

 private:
  // Wraps one open file and owns it. It keeps the path given at opening, so a later rename does
  // not change what the pattern is matched against. The FailingFS is held by plain pointer and
  // must outlive each file it handed out.
  class F final : public store::File {
   public:
    F(std::unique_ptr<store::File> in, const FailingFS* fs, std::string path)
        : in_(std::move(in)), fs_(fs), path_(std::move(path)) {}
    Result<size_t> Read(char* buf, size_t n) override { return in_->Read(buf, n); }
    Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return in_->ReadAt(buf, n, off); }
    Status Write(std::string_view data) override {
      // The check comes before the real write, so a failed write leaves no partial data behind.
      if (fs_->hit(path_)) return Fail("write: no space left on device");
      return in_->Write(data);
    }
    Status Sync() override {
      if (fs_->hit(path_)) return Fail("sync: input/output error");
      return in_->Sync();
    }
    Status Close() override { return in_->Close(); }
    Result<int64_t> Size() override { return in_->Size(); }

   private:
    std::unique_ptr<store::File> in_;
    const FailingFS* fs_;
    std::string path_;
  };
  static store::FileSystem& real() { return store::FileSystem::Default(); }
  // A failed open is passed on as it is; otherwise the real file moves into an F that checks the
  // pattern.
  Result<std::unique_ptr<store::File>> wrap(Result<std::unique_ptr<store::File>> f, const std::string& path) {
    if (!f) return f;
    return std::unique_ptr<store::File>(std::make_unique<F>(std::move(*f), this, path));
  }
};

// Keeps every log record as "message user=<user>".
class KeptLog final : public LogHandler {
 public:
  // Only text attributes are kept, each as " key=value", and those in the unnamed OwnedLogAttr
  // span are dropped. A message "x" with user "ann" becomes "x user=ann".
  void Handle(Level, std::chrono::system_clock::time_point, std::string_view msg,
              std::span<const OwnedLogAttr>, std::span<const LogAttr> attrs) override {
    std::string line(msg);
    for (const auto& a : attrs) {
      if (a.value.kind() == LogValue::Kind::Text)
        line += " " + std::string(a.key) + "=" + std::string(a.value.text());
    }
    // The line is built before the lock is taken, so threads that log at the same time wait only
    // for the push.
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // Returns a copy, so a test can walk through the lines while other threads go on logging.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelb-identity-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    open();
  }
  // A test may have closed and reset `dir` itself, so it can be null here. The folder is removed
  // only after the directory has been closed.
  void TearDown() override {
    if (dir) dir->Close();
    dir.reset();
    std::filesystem::remove_all(folder);
  }
  // Can be called again in the middle of a test to reload everything from disk. The old directory
  // is closed and destroyed before the new one opens the same files, while the clock, the log and
  // the failing file system carry on unchanged.
  void open(std::string anon = "__ANON__") {
    if (dir) dir->Close();
    dir.reset();
    DirectoryOptions o;
    // The clock is read through now(), which locks, because threads other than the test's may ask
    // for the time.
    o.now = [this] { return now(); };
    o.log = Logger(log);
    o.store.fs = &fs;
    auto r = Directory::OpenDirectory(folder, anon, o);
    ASSERT_TRUE(r) << r.error().message();
    dir = std::move(*r);
  }
  cot::Time now() {
    std::lock_guard lock(clockMu);
    return clock;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu);
    clock += d;
  }
  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then goes on with an empty user. The password is "password-" plus the name.
  server::User addUser(const std::string& name, std::vector<std::string> groups = {}, bool admin = false) {
    auto u = dir->AddUser(name, "password-" + name, admin, std::move(groups));
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u ? *u : server::User{};
  }
  // Turns a result into text, so that a failed comparison prints the actual error message.
  static std::string msg(const Status& s) { return s ? "ok" : s.error().message(); }
  template <class T>
  static std::string msg(const Result<T>& r) {
    return r ? "ok" : r.error().message();
  }

  std::string folder;
  std::mutex clockMu;
  cot::Time clock = cot::Time::FromUnix(1700000000);
  std::shared_ptr<KeptLog> log = std::make_shared<KeptLog>();
  // Declared before `dir`, and members are destroyed in reverse order, so the file system outlives
  // the directory that points to it.
  FailingFS fs;
  std::unique_ptr<Directory> dir;
};

}  // namespace kelb::server::testing
