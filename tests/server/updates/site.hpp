// The stand-in download site of the update tests (tests/data/update/site.py)
// and a copy of the built program to update, run as a person would, with
// the container markers hidden (tests/data/update/outside_container.sh under
// `unshare --mount`: the tests run as root) so that it may replace itself.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"
#include "update/update.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The newer build: a script that answers like the program.
inline constexpr std::string_view kNewerBuild = "#!/bin/sh\necho 'kelb-tak 9.9.9 (test build)'\n";
// The Last-Modified time of every published list.
inline constexpr const char* kPublished = "2026-12-16T10:00:00Z";
inline constexpr std::time_t kPublishedUnix = 1797415200;

class StandInSite : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-update-site");
    site_ = fs::path(root_) / "site";
    bin_ = fs::path(root_) / "bin";
    data_ = (fs::path(root_) / "data").string();
    fs::create_directories(site_);
    fs::create_directories(bin_);
    copy_ = (bin_ / "kelb-tak").string();
    fs::copy_file(kelb::testing::binary(), copy_);
  }
  void TearDown() override {
    site.reset();
    fs::remove_all(root_);
  }

  static std::string dataFile(std::string_view name) {
    return fmt::format("{}/tests/data/update/{}", ::kelb::testing::SourceDir(), name);
  }

  // Starts the site on port (0: a free one), HTTPS with a certificate.
  void startSite(int port = 0, const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> args{dataFile("site.py"), site_.string(), std::to_string(port)};
    if (!cert.empty()) args.insert(args.end(), {cert, key});
    site = std::make_unique<kelb::testing::Proc>("/usr/bin/python3", args,
                                                 kelb::testing::ExtraEnv{{"PYTHONUNBUFFERED=1"}});
    ASSERT_TRUE(site->WaitFor("\n", std::chrono::seconds(20))) << site->err;
    port_ = std::stoi(site->out);
  }
  std::string base(std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  }
  // The paths the site was asked for, in order.
  std::vector<std::string> requests() {
    for (int i = 0; i < 5; ++i) site->Pump(std::chrono::milliseconds(10));
    std::vector<std::string> out;
    std::string_view e = site->err;
    while (!e.empty()) {
      const size_t nl = e.find('\n');
      std::string_view line = e.substr(0, nl);
      if (line.starts_with("request ")) out.emplace_back(line.substr(8));
      e = nl == std::string_view::npos ? std::string_view() : e.substr(nl + 1);
    }
    return out;
  }

  // Writes the list as a person publishing would: sha256sum over the files.
  void writeList(const std::vector<std::string>& names) {
    std::vector<std::string> args = names;
    kelb::testing::Proc p("/usr/bin/sha256sum", args, kelb::testing::ExtraEnv{{}, site_.string()});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.err;
    std::ofstream(site_ / update::kSumsName, std::ios::trunc) << p.out;
    utimbuf t{kPublishedUnix, kPublishedUnix};
    ::utime((site_ / update::kSumsName).c_str(), &t);
  }
  // The copy itself, as the newest build.
  void publishSame() {
    fs::copy_file(copy_, site_ / update::AssetName(), fs::copy_options::overwrite_existing);
    writeList({update::AssetName()});
  }
  // The script, also under its versioned name, which gives the list its version.
  void publishNewer() {
    for (const std::string& name : {update::AssetName(), update::VersionedAssetName("9.9.9")}) {
      std::ofstream(site_ / name, std::ios::trunc) << kNewerBuild;
      ::chmod((site_ / name).c_str(), 0755);
    }
    writeList({update::AssetName(), update::VersionedAssetName("9.9.9")});
  }
  std::string sumOf(const fs::path& p) const { return update::fileSum(p.string()).value_or("unreadable"); }
  std::string newerSum() const { return sumOf(site_ / update::AssetName()); }

  // The arguments that run the copy outside the container.
  std::vector<std::string> outside(std::vector<std::string> args) {
    std::vector<std::string> out{"--mount", "/bin/sh", dataFile("outside_container.sh"),
                                 (fs::path(root_) / fmt::format("newroot{}", ++roots_)).string(), copy_};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  kelb::testing::Ran runOutside(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("KELB_TAK_BASE=" + base());
    kelb::testing::Proc p("/usr/bin/unshare", outside(std::move(args)), kelb::testing::ExtraEnv{env});
    const int st = p.Wait(std::chrono::seconds(120));
    return {st, p.out, p.err};
  }
  // The files beside the copy other than itself.
  std::vector<std::string> besideCopy() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin_)) {
      if (e.path().filename() != "kelb-tak") out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string root_, data_, copy_;
  fs::path site_, bin_;
  int port_ = 0, roots_ = 0;
  std::unique_ptr<kelb::testing::Proc> site;
};

}  // namespace kelb::server::test
