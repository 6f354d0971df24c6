// kelb-tak update against the stand-in site, run from a copy of the built
// program that it replaces.
#include <sys/stat.h>

#include "site.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

class UpdateCommand : public StandInSite {};

TEST_F(UpdateCommand, TheSameBuildIsUpToDateWithoutADownload) {
  publishSame();
  startSite();
  const std::string versions =
      fmt::format("Installed version: 0.1.0\nNewest release:    0.1.0  ({}/kelb-tak-linux-amd64)\n", base());
  // The empty mode stands for the plain command, and no argument is passed for it. Both forms must
  // print the same and stop before downloading.
  for (const char* mode : {"--check", ""}) {
    std::vector<std::string> args{"update", "--data", data_};
    if (*mode) args.emplace_back(mode);
    auto r = runOutside(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, versions + "Already up to date.\n") << mode;
  }
  // One list request for each of the two runs, and none for the build.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/SHA256SUMS-kelb-tak.txt", "/SHA256SUMS-kelb-tak.txt"}));

  // --force installs the same build again.
  const std::string before = sumOf(copy_);
  // The published file is a copy of the installed one, so success shows in the printed steps while
  // the checksum stays the same.
  auto r = runOutside({"update", "--force", "--data", data_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            versions +
                "  - Downloading kelb-tak-linux-amd64 and checking it against SHA256SUMS-kelb-tak.txt\n"
                "  - Installed version 0.1.0 to " +
                copy_ + "\n");
  EXPECT_EQ(sumOf(copy_), before);
  EXPECT_TRUE(besideCopy().empty());
}

TEST_F(UpdateCommand, ANewerBuildIsReportedThenInstalled) {
  publishNewer();
  startSite();
  const std::string before = sumOf(copy_);
  const std::string versions =
      fmt::format("Installed version: 0.1.0\nNewest release:    9.9.9  ({}/kelb-tak-linux-amd64)\n", base());
  auto check = runOutside({"update", "--check", "--data", data_});
  EXPECT_EQ(check.status, 0) << check.err;
  // The check reports the newer build with status 0, so a caller must read the output, not the
  // exit status, to learn of an update.
  EXPECT_EQ(check.out, versions + "An update is available. Install it with: kelb-tak update\n");
  EXPECT_EQ(sumOf(copy_), before);
  EXPECT_EQ(requests(), std::vector<std::string>{"/SHA256SUMS-kelb-tak.txt"})
      << "a check runs nothing it downloads";

  auto r = runOutside({"update", "--data", data_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            versions +
                "  - Downloading kelb-tak-linux-amd64 and checking it against SHA256SUMS-kelb-tak.txt\n"
                "  - Installed version 9.9.9 to " +
                copy_ + "\n");
  // From here on the copy is the published script, no longer the real program, so nothing after
  // this may run it as one.
  EXPECT_EQ(sumOf(copy_), newerSum());
  struct stat st {};
  ASSERT_EQ(::stat(copy_.c_str(), &st), 0);
  // The replacement must be executable by everyone and carry no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(besideCopy().empty()) << "no .update-* left, no .old made";
}

TEST_F(UpdateCommand, InsideAContainerOnlyTheCheckWorks) {
  publishNewer();
  startSite();
  const std::string before = sumOf(copy_);
  // The copy is started directly here, without outside(), so the container markers are not hidden,
  // and container=test marks the environment as one in any case.
  const std::vector<std::string> env{"KELB_TAK_BASE=" + base(), "container=test"};
  kelb::testing::Proc c(copy_, {"update", "--check", "--data", data_}, kelb::testing::ExtraEnv{env});
  EXPECT_EQ(c.Wait(60s), 0) << c.err;
  EXPECT_NE(c.out.find("An update is available."), std::string::npos) << c.out;
  kelb::testing::Proc u(copy_, {"update", "--data", data_}, kelb::testing::ExtraEnv{env});
  EXPECT_EQ(u.Wait(60s), 1);
  // The versions are printed before the refusal, so the user still learns of the newer build; the
  // reason itself goes to the error stream.
  EXPECT_TRUE(u.out.starts_with("Installed version: 0.1.0\nNewest release:    9.9.9")) << u.out;
  EXPECT_NE(u.err.find("running in a container: pull the new image and recreate the container instead"),
            std::string::npos)
      << u.err;
  EXPECT_EQ(sumOf(copy_), before);
}

TEST_F(UpdateCommand, AServerRunningFromTheFileKeepsItsVersion) {
  publishNewer();
  startSite();
  const int http = kelb::testing::FreePort();
  // The fixture only names the data directory, so it must be made before the configuration can be
  // written.
  fs::create_directories(data_);
  // Every port but http is 0 and the mesh is off, so the server needs just the one port found
  // above. The doubled braces are fmt's escape for single ones.
  std::ofstream(fs::path(data_) / "config.json") << fmt::format(
      R"({{"address": "127.0.0.1", "mesh": {{"enabled": false}},
           "ports": {{"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": {}, "https": 0, "enroll": 0,
                     "websocket": 0, "api": 0}}}})",
      http);
  // The server runs from copy_, the same file the update below replaces. Each call of outside()
  // takes a new root directory, so the server and the command do not share one.
  kelb::testing::Proc srv("/usr/bin/unshare", outside({"run", "--data", data_}),
                          kelb::testing::ExtraEnv{{"KELB_TAK_BASE=" + base()}});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 60s)) << srv.out << srv.err;
  auto r = runOutside({"update", "--data", data_});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares only the end, since the versions and the download step come first. The last line is
  // the warning that appears because a server is running.
  EXPECT_TRUE(r.out.ends_with("  - Installed version 9.9.9 to " + copy_ +
                              "\n  ! The running server keeps version 0.1.0 until it is restarted.\n"))
      << r.out;
  // The same signal as Ctrl+C. The server still ends normally with 0 although its file was
  // replaced underneath it.
  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(30s), 0);
}

TEST_F(UpdateCommand, FailuresOfTheSiteAreTheCommandsError) {
  startSite();
  // Nothing has been published yet, so the site answers 404 for the list and the error names the
  // full address asked for.
  auto r = runOutside({"update", "--check", "--data", data_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(base() + "/SHA256SUMS-kelb-tak.txt: HTTP 404"), std::string::npos) << r.err;
  // Now the list exists but has no entry for this system, which must give a different error from a
  // missing list.
  std::ofstream(site_ / update::kSumsName) << "garbage\n";
  r = runOutside({"update", "--check", "--data", data_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no build published for this system (kelb-tak-linux-amd64)"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kelb::server::test
