// Enrollment and connection profile packages, and whose content a caller
// may ask a profile for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/server.hpp"
#include "server/identity/directory.hpp"
#include "server/provisioning/packages.hpp"
#include "server/provisioning/support.hpp"

namespace kelb::server::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a real server over its own freshly made data directory. A test either asks that
// server's own Provisioning for a package or builds a second one from fakeDeps, which borrows the
// server's config, users and trust store.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests within one process share the path,
    // so whatever an earlier run left there is removed before the directory is made.
    root_ = fs::path(::testing::TempDir()) / fmt::format("kelb-profile-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Server::New reads the directory. The password holds an ampersand so that the
    // preference file must show it escaped, as p&amp;w, and the https port 8443 comes back in the
    // expected update server URL.
    std::ofstream(root_ / "data" / "config.json")
        << R"({"address": "tak.example.org", "mesh": {"enabled": false},
      "channels": false, "certificates": {"password": "p&w"},
      "ports": {"tcp": 0, "tcpAlt": 0, "tls": 8089, "udp": 0, "http": 0, "https": 8443, "enroll": 0,
                "websocket": 0, "api": 0}})";
    auto s = Server::New((root_ / "data").string());
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The first six characters of the node id name both the profile folder and the trust store
    // file, so the expected paths are built from them.
    N_ = srv_->Config()->nodeId.substr(0, 6);
  }
  // Runs even when the assertion in SetUp failed, and srv_ is null then. The server is stopped and
  // destroyed before its data directory is deleted from under it.
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }
  // An empty host leaves the Host header unset instead of setting it to an empty value, which is
  // how the fallback to the configured address is reached.
  static Request request(std::string_view host, IdentityPtr who = nullptr) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target("/Marti/api/device/profile/connection");
    if (!host.empty()) r.set(boost::beast::http::field::host, host);
    r.identity = std::move(who);
    return r;
  }
  fs::path root_;
  std::unique_ptr<Server> srv_;
  std::string N_;
};

// The server's own app repository serves /api/packages, so its profiles
// name the update server.
TEST_F(ProfileTest, EnrollmentProfileOfAServerWithoutProfileContent) {
  auto& p = srv_->Provisioning();
  // The result has two layers: an error when the build failed, and an empty optional when it
  // succeeded but there is nothing to send. Only the second is expected here.
  auto none = p.buildProfile(request("[fe80::1]:8443"), false, "", 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value()) << "a connection profile with nothing to apply";

  auto pkg = p.buildProfile(request("[fe80::1]:8443"), true, "", 0);
  ASSERT_TRUE(pkg) << pkg.error().message();
  ASSERT_TRUE(pkg->has_value());
  const std::string P = "profile-" + N_;
  EXPECT_EQ(checkedEntries(root_, **pkg),
            (std::vector<std::string>{"MANIFEST/manifest.xml", P + "/preference.pref",
                                      P + "/truststore-" + N_ + ".p12"}));
  // The whole text is compared, so entry order and escaping count too. From the Host
  // "[fe80::1]:8443" the channel key takes the bare fe80::1, while the URL has the brackets and a
  // port.
  std::string pref = entry(**pkg, P + "/preference.pref");
  EXPECT_EQ(
      pref,
      "<?xml version='1.0' encoding='ASCII' standalone='yes'?>\n<preferences>\n"
      "<preference version=\"1\" name=\"com.atakmap.app_preferences\">\n"
      "<entry key=\"prefs_enable_channels\" class=\"class java.lang.Boolean\">false</entry>\n"
      "<entry key=\"prefs_enable_channels_host-fe80::1\" class=\"class java.lang.String\">false</entry>\n"
      "<entry key=\"deviceProfileEnableOnConnect\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"repoStartupSync\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"appMgmtEnableUpdateServer\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"atakUpdateServerUrl\" class=\"class java.lang.String\">https://[fe80::1]:8443/api/packages</entry>\n"
      "<entry key=\"updateServerCaLocation\" class=\"class java.lang.String\">/storage/emulated/0/atak/cert/"
      "truststore-" +
          N_ +
          ".p12</entry>\n"
          "<entry key=\"updateServerCaPassword\" class=\"class java.lang.String\">p&amp;w</entry>\n"
          "</preference>\n</preferences>\n");
  expectWellFormedASCII(root_, pref);
  std::string m = entry(**pkg, "MANIFEST/manifest.xml");
  EXPECT_NE(m.find("value=\"KELB TAK Enrollment Profile\""), std::string::npos) << m;
  EXPECT_NE(m.find("<Contents><Content ignore=\"false\" zipEntry=\"" + P + "/preference.pref\"/>"),
            std::string::npos);

  // Without a Host the configured address stands in.
  auto noHost = p.buildProfile(request(""), true, "", 0);
  ASSERT_TRUE(noHost && noHost->has_value());
  EXPECT_NE(entry(**noHost, P + "/preference.pref").find("prefs_enable_channels_host-tak.example.org"),
            std::string::npos);
  // A Host that is present but malformed is an error; it does not fall back to the configured
  // address as a missing one does.
  auto bad = p.buildProfile(request("evil.org/x?"), true, "", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadHost));
}

// The profile-entry collector, recording what it was asked.
struct Collector {
  ProfileContent give;
  // One pair per call: the enrollment flag, then the scope the caller was granted.
  std::vector<std::pair<bool, ProfileScope>> asked;
  // Starts at -1 so that a collector never called differs from one called with 0.
  int64_t within = -1;
};

// The callbacks keep references to the server and the collector, so both must outlive the
// Provisioning built from them. The tests declare the collector first, so it is destroyed last.
ProvisioningDeps fakeDeps(Server& s, Collector& col) {
  ProvisioningDeps d;
  d.config = [&s] { return s.Config(); };
  d.user = [&s](std::string_view n) { return s.Directory().User(n); };
  d.trustStore = [&s] { return s.PKI()->TrustStore(); };
  // Ignores the request, so the "x" that tests pass as Host has no effect on the profile.
  d.hostOf = [](const Request&) { return std::string("tak.example.org"); };
  // The prefix shows that groups came from the caller's identity and not from a connected device.
  // It dereferences the identity, so it must not be called with a null one.
  d.identityGroups = [](const IdentityPtr& id) { return std::vector<std::string>{"own-of-" + id->Name}; };
  // Two connected devices: bob's, in the group Blue, and one without identity.
  d.connected = [](std::string_view uid) -> std::optional<ConnectedClient> {
    if (uid == "ANDROID-bob") return ConnectedClient{"bob", true, {"Blue"}};
    if (uid == "ANDROID-anon") return ConnectedClient{"", false, {}};
    return std::nullopt;
  };
  d.profileEntries = [&col](bool enrollment, const ProfileScope& scope, int64_t within) {
    col.asked.emplace_back(enrollment, scope);
    col.within = within;
    return col.give;
  };
  return d;
}

IdentityPtr identity(std::string name, bool admin = false) {
  auto id = std::make_shared<Identity>();
  id->Name = std::move(name);
  id->Admin = admin;
  id->Anon = id->Name.empty();
  return id;
}

TEST_F(ProfileTest, CollectorContentFollowsTheLeadingEntries) {
  Collector col;
  // With content to give, a connection profile becomes a package, unlike the empty one in the
  // first test.
  col.give.prefs = {{"locationTeam", std::string(kClassString), "Blue"}};
  col.give.files = {{"maps.kml", "<kml/>"}, {"imagery.sqlite", std::string(5000, 'i')}};
  Provisioning p(fakeDeps(*srv_, col));
  auto pkg = p.buildProfile(request("x"), false, "", 3600);
  ASSERT_TRUE(pkg && pkg->has_value()) << (pkg ? "" : pkg.error().message());
  EXPECT_EQ(col.within, 3600);
  const std::string P = "profile-" + N_;
  EXPECT_EQ(
      checkedEntries(root_, **pkg),
      (std::vector<std::string>{"MANIFEST/manifest.xml", P + "/preference.pref",
                                P + "/truststore-" + N_ + ".p12", P + "/maps.kml", P + "/imagery.sqlite"}));
  EXPECT_EQ(entry(**pkg, P + "/imagery.sqlite"), std::string(5000, 'i'));
  std::string pref = entry(**pkg, P + "/preference.pref");
  // The text runs from the last leading entry to the closing tag, so it proves that the collected
  // entry comes directly after the leading ones and that nothing follows it.
  EXPECT_NE(
      pref.find("p&amp;w</entry>\n<entry key=\"locationTeam\" class=\"class java.lang.String\">Blue</entry>\n"
                "</preference>"),
      std::string::npos)
      << pref;
  EXPECT_NE(entry(**pkg, "MANIFEST/manifest.xml").find("value=\"KELB TAK Connection Profile\""),
            std::string::npos);
}

// The update server goes into profiles only once the app repository says
// it serves /api/packages, and then as the three entries devices sync by.
TEST_F(ProfileTest, TheUpdateServerOnlyWhileTheRepositoryServesIt) {
  Collector col;
  ProvisioningDeps d = fakeDeps(*srv_, col);
  // A bare IPv6 address, without brackets or port: the expected URL shows both being added.
  d.hostOf = [](const Request&) { return std::string("fe80::1"); };
  bool serving = false;
  // Captured by reference and flipped after p is built, so the second round passes only if the
  // callback is asked for each profile and not once at construction.
  d.updateServer = [&serving] { return serving; };
  Provisioning p(std::move(d));
  const std::string P = "profile-" + N_;
  const std::string entries =
      "<entry key=\"deviceProfileEnableOnConnect\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"repoStartupSync\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"appMgmtEnableUpdateServer\" class=\"class java.lang.Boolean\">true</entry>\n"
      "<entry key=\"atakUpdateServerUrl\" class=\"class "
      "java.lang.String\">https://[fe80::1]:8443/api/packages"
      "</entry>\n<entry key=\"updateServerCaLocation\"";
  for (bool on : {false, true}) {
    serving = on;
    auto pkg = p.buildProfile(request("x"), true, "", 0);
    ASSERT_TRUE(pkg && pkg->has_value());
    const std::string pref = entry(**pkg, P + "/preference.pref");
    EXPECT_EQ(pref.find(entries) != std::string::npos, on) << pref;
    // The search is case-sensitive: it matches appMgmtEnableUpdateServer and atakUpdateServerUrl
    // but not updateServerCaLocation, so the CA entries are not ruled out while the repository is
    // off.
    EXPECT_EQ(pref.find("UpdateServer") != std::string::npos, on) << pref;
    EXPECT_EQ(pref.find("repoStartupSync") != std::string::npos, on) << pref;
  }
}

TEST_F(ProfileTest, AClientUIDCountsOnlyForTheCallersOwnDevice) {
  ASSERT_TRUE(srv_->Directory().AddUser("bob", "correct horse battery", false, {}));
  ASSERT_TRUE(srv_->Directory().AddUser("carol", "correct horse battery", false, {}));
  // The fake reports ANDROID-carol as not connected, so this certificate record is the only thing
  // tying the device to carol.
  CertRecord rec;
  rec.serial = "0a";
  rec.clientUid = "ANDROID-carol";
  rec.source = "enroll";
  ASSERT_TRUE(srv_->Directory().RecordCert("carol", rec));

  Collector col;
  Provisioning p(fakeDeps(*srv_, col));
  // The groups and passed fields are what the collector should see in its scope. An empty passed
  // means the client UID was dropped.
  struct Case {
    IdentityPtr who;
    std::string uid;
    std::vector<std::string> groups;
    std::string passed;
  };
  // For example, carol naming ANDROID-bob finds a device connected as bob, so she keeps
  // own-of-carol and the UID is dropped. The administrator naming ANDROID-anon gets that device's
  // empty group list, not own-of-root.
  const std::vector<Case> cases{
      // The device asking for itself: its own read groups and items.
      {identity("bob"), "ANDROID-bob", {"Blue"}, "ANDROID-bob"},
      // Another user naming bob's device gets neither.
      {identity("carol"), "ANDROID-bob", {"own-of-carol"}, ""},
      // A device not connected but enrolled by the caller.
      {identity("carol"), "ANDROID-carol", {"own-of-carol"}, "ANDROID-carol"},
      {identity("bob"), "ANDROID-carol", {"own-of-bob"}, ""},
      // Administrators may ask for any device.
      {identity("root", true), "ANDROID-bob", {"Blue"}, "ANDROID-bob"},
      {identity("root", true), "ANDROID-anon", {}, "ANDROID-anon"},
      // Anonymous callers own no device.
      {identity(""), "ANDROID-anon", {"own-of-"}, ""},
      {nullptr, "ANDROID-bob", {}, ""},
      {identity("bob"), "", {"own-of-bob"}, ""},
  };
  for (const auto& c : cases) {
    // Cleared so that the size check below counts this case's call alone.
    col.asked.clear();
    // A UID the caller may not use is no error: the build still succeeds, with the narrower scope.
    auto r = p.buildProfile(request("x", c.who), true, c.uid, 0);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(col.asked.size(), 1u);
    EXPECT_TRUE(col.asked[0].first);
    EXPECT_EQ(col.asked[0].second.groups, c.groups) << (c.who ? c.who->Name : "none") << " " << c.uid;
    EXPECT_EQ(col.asked[0].second.clientUid, c.passed) << (c.who ? c.who->Name : "none") << " " << c.uid;
  }
}

}  // namespace
}  // namespace kelb::server::testing
