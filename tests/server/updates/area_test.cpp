// The update area with a stand-in transport: the state a check leaves, the
// policy of the hourly job, one check and one install at a time.
#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "json/codec.hpp"
#include "server/frame/config_json.hpp"
#include "server/updates/updates.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing target counts as not
// installed instead of stopping the test.
std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The local time of today at h:m.
std::chrono::system_clock::time_point localAt(int h, int m) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Only the time of day is replaced; the date stays today's, which is enough because the job's
  // setting is an hour.
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  // A negative value makes mktime work out itself whether summer time applies. Keeping the flag of
  // the current moment could move the result by an hour on a day the clocks change.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Each test builds its own Updates from deps(), whose lambdas read this fixture's fields at call
// time. Changing offline_, now_ or cfg_ therefore affects an Updates that already exists, and each
// one must be gone before the fixture is.
class UpdateArea : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-update-area");
    target_ = fs::path(root_) / "kelb-tak";
    std::ofstream(target_) << "old program";
    // The build is a real shell script because the probe set below runs it to learn its version.
    build_ = "#!/bin/sh\necho 'kelb-tak 9.9.9 (test build)'\n";
    const fs::path b = fs::path(root_) / "build";
    std::ofstream(b) << build_;
    // The sum is taken over the same bytes that the download writes later, so the list and the
    // downloaded file agree.
    sum_ = *update::fileSum(b.string());
    ::setenv("KELB_TAK_BASE", "http://127.0.0.1:9", 1);
    // Both hooks are process-wide references, so the old values are kept here and put back in
    // TearDown; otherwise one test's replacement would leak into the next.
    savedContainer_ = update::inContainerFn();
    // The tests may themselves run in a container, which would block every install.
    update::inContainerFn() = [] { return false; };
    savedProbe_ = update::probeVersion();
    update::probeVersion() = [](const std::string& p) { return update::runProbe(p, 10s); };
    cfg_ = std::make_shared<Config>();
  }
  void TearDown() override {
    update::inContainerFn() = savedContainer_;
    update::probeVersion() = savedProbe_;
    ::unsetenv("KELB_TAK_BASE");
    fs::remove_all(root_);
  }

  UpdateDeps deps(std::string version = "0.1.0") {
    UpdateDeps d;
    d.version = std::move(version);
    d.config = [this] { return std::shared_ptr<const Config>(cfg_); };
    d.now = [this] { return now_; };
    d.transport = [this](std::chrono::seconds) {
      update::Transport t;
      t.get = [this](const std::string& url, size_t) -> Result<update::Fetched> {
        // Counted before the gate and the offline test, so a held or failed request counts too.
        ++gets_;
        if (gate_) gate_();
        if (offline_) return Fail("connection refused");
        update::Fetched f;
        // Only the list is served here. The build itself comes through download, so gets_ counts
        // list requests and not downloads.
        f.status = url.ends_with("/SHA256SUMS-kelb-tak.txt") ? 200 : 404;
        // One sum under two names: the plain name is the file to download, and the versioned one
        // supplies the 9.9.9.
        f.body = fmt::format("{0}  kelb-tak-linux-amd64\n{0}  kelb-tak-9.9.9-linux-amd64\n", sum_);
        f.lastModified = "Wed, 16 Dec 2026 10:00:00 GMT";
        return f;
      };
      t.download = [this](const std::string&, const std::string& file, uint64_t) -> Result<update::Fetched> {
        if (downloadGate_) downloadGate_();
        // The temporary stream closes at the end of the statement, so the whole build is on disk
        // before the result is returned.
        std::ofstream(file, std::ios::trunc) << build_;
        update::Fetched f;
        f.status = 200;
        f.bytes = build_.size();
        return f;
      };
      return t;
    };
    // Counts the request to stop instead of ending the test process.
    d.exitSoon = [this] { ++exits_; };
    // Without this override an install would not be aimed at the fixture's own file.
    d.target = [this]() -> Result<std::string> { return target_.string(); };
    return d;
  }
  bool installed() const { return slurpFile(target_) == build_; }

  std::string root_, build_, sum_;
  fs::path target_;
  std::shared_ptr<Config> cfg_;
  // Noon lies outside the default hour of 4, so a job run on the defaults is never in its install
  // hour.
  std::chrono::system_clock::time_point now_ = localAt(12, 0);
  // Atomic because some tests call in from several threads at once.
  std::atomic<int> gets_{0}, exits_{0};
  bool offline_ = false;
  // Empty means no waiting. A test that sets one can hold a request or download in the middle
  // while it acts from another thread.
  std::function<void()> gate_, downloadGate_;
  std::function<bool()> savedContainer_;
  std::function<Result<std::string>(const std::string&)> savedProbe_;
};

TEST_F(UpdateArea, TheStateShowsTheLastCheck) {
  Updates u(deps());
  std::string before;
  ASSERT_TRUE(json::EncodeTo(before, u.status()));
  // Before the first check the time is the zero value, written as year 1, and there is no
  // published key at all.
  EXPECT_EQ(
      before,
      R"({"available":false,"blocked":"","checked":"0001-01-01T00:00:00Z","current":"0.1.0","error":"",)"
      R"("latest":"","settings":{"auto":false,"hour":4},"url":""})");
  auto r = u.checkForUpdate();
  ASSERT_TRUE(r) << r.error().message();
  UpdateStatus s = u.status();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.latest, "9.9.9");
  EXPECT_EQ(s.url, "http://127.0.0.1:9/kelb-tak-linux-amd64");
  std::tm published{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026, matching the
  // Last-Modified header of the transport.
  published.tm_year = 2026 - 1900;
  published.tm_mon = 11;
  published.tm_mday = 16;
  published.tm_hour = 10;
  EXPECT_EQ(std::chrono::system_clock::to_time_t(s.published), ::timegm(&published));
  EXPECT_NE(s.checked, ConfigTime{});
  // A failed check keeps the release found before and says why.
  offline_ = true;
  EXPECT_FALSE(u.checkForUpdate());
  s = u.status();
  EXPECT_EQ(s.error, "connection refused");
  EXPECT_EQ(s.latest, "9.9.9");
  EXPECT_TRUE(s.available);
  offline_ = false;
  ASSERT_TRUE(u.checkForUpdate());
  EXPECT_EQ(u.status().error, "");
}

TEST_F(UpdateArea, ABuildThatCannotUpdateItselfSaysWhy) {
  Updates dev(deps("dev"));
  EXPECT_EQ(dev.updateBlocked(), "this is a development build, so it does not update itself");
  ASSERT_TRUE(dev.checkForUpdate());
  EXPECT_FALSE(dev.status().available);
  auto st = dev.installUpdate("admin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this is a development build, so it does not update itself");
  update::inContainerFn() = [] { return true; };
  Updates boxed(deps());
  EXPECT_EQ(boxed.updateBlocked(),
            "running in a container: pull the new image and recreate the container instead");
  EXPECT_FALSE(boxed.installUpdate("admin"));
  EXPECT_FALSE(installed());
  // The one request is the development build's check. Both refused installs gave up before asking
  // for the list.
  EXPECT_EQ(gets_, 1);
}

TEST_F(UpdateArea, InstallReplacesTheTargetOnceAndAsksToStop) {
  // The installed version equals the published 9.9.9, so the install is refused although nothing
  // blocks it.
  Updates same(deps("9.9.9"));
  auto st = same.installUpdate("admin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "already up to date");

  Updates u(deps());
  std::promise<void> inDownload, release;
  auto released = release.get_future().share();
  downloadGate_ = [&] {
    // A promise can be set only once, so this gate allows for a single download in the whole test.
    inDownload.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return u.installUpdate("admin"); });
  inDownload.get_future().wait();
  // Runs on the test's own thread while the first install is held in its download. It has to
  // return at once, since the release comes only after it.
  auto second = u.installUpdate("other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an update is already being installed");
  release.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_TRUE(installed());
  // Neither the refusal for being up to date nor the one for being busy asks for a stop.
  EXPECT_EQ(exits_, 1);
  struct stat info {};
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  // The transport writes the file without setting a mode, so the install has to make it
  // executable. The mask also covers the setuid, setgid and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdateArea, ChecksArrivingDuringOneShareItsResult) {
  Updates u(deps());
  std::promise<void> inCheck, release;
  auto released = release.get_future().share();
  std::atomic<bool> firstCall{true};
  gate_ = [&] {
    // Only the first request is held. A second one would pass straight through and show up in
    // gets_ as a wrong count instead of hanging the test.
    if (firstCall.exchange(false)) {
      inCheck.set_value();
      released.wait();
    }
  };
  auto a = std::async(std::launch::async, [&] { return u.checkForUpdate(); });
  inCheck.get_future().wait();
  std::vector<std::future<Result<update::Release>>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return u.checkForUpdate(); }));
  // The gate opens only once all four are counted as waiting. A caller arriving after the first
  // check ended would start its own and raise gets_ to 2.
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return u.checkWaiters() == 4; }, 10s));
  release.set_value();
  ASSERT_TRUE(a.get());
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Version, "9.9.9");
  }
  EXPECT_EQ(gets_, 1);
}

TEST_F(UpdateArea, TheJobInstallsOnlyInTheChosenHour) {
  struct Case {
    bool autoOn;
    int64_t hour;
    int h, m;
    bool installs;
  };
  // 3:59 and 4:05 lie on either side of the start of hour 4. Hours outside 0 to 23 never match and
  // do not wrap: 24 is not midnight and -1 is not 23. The last case is the right hour with the
  // setting off.
  for (const Case& c :
       {Case{true, 4, 3, 59, false}, Case{true, 4, 4, 5, true}, Case{true, 24, 0, 0, false},
        Case{true, -1, 23, 0, false}, Case{true, 1000000000000, 4, 0, false}, Case{false, 4, 4, 5, false}}) {
    // An earlier case may have installed the build, so the old content is put back each time.
    std::ofstream(target_, std::ios::trunc) << "old program";
    cfg_->updates.autoInstall = c.autoOn;
    cfg_->updates.hour = c.hour;
    now_ = localAt(c.h, c.m);
    gets_ = 0;
    Updates u(deps());
    ASSERT_TRUE(u.updateJob());
    EXPECT_EQ(gets_, c.installs ? 2 : 1) << "every run checks, and the install checks again";
    EXPECT_EQ(installed(), c.installs) << c.autoOn << " " << c.hour << " at " << c.h << ":" << c.m;
  }
}

TEST_F(UpdateArea, TheJobsResultIsTheChecks) {
  Updates u(deps());
  ASSERT_TRUE(u.runJob());
  EXPECT_EQ(gets_, 1) << "the job waits for its check";
  offline_ = true;
  auto failed = u.runJob();
  ASSERT_FALSE(failed);
  // Searches for the text because the job may put words of its own around the check's error.
  EXPECT_NE(failed.error().message().find("connection refused"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(gets_, 2);
}

}  // namespace
}  // namespace kelb::server::test
