// The profiles a TAK client fetches with its certificate, as an enrolled
// ATAK would: what the profile items, device profiles, plugin packages and
// stored files add to them, for whom, and in which order; and the update
// server that the enrollment profile names.
#include <chrono>
#include <regex>

#include "../transport/tak_client.hpp"
#include "fixture.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/hub/hub.hpp"

namespace kelb::server::test {
namespace {

using namespace std::chrono_literals;

// Fetches connection, enrollment and tool profiles over HTTPS and checks the names, order and
// contents of the zip archives that come back. The fixture starts a server, gives alice a client
// certificate and reports the UID X over TLS with it, using the event built here. A test first
// stores items, packages and files for different groups, devices, tools and ages. It then fetches
// as alice by certificate or as another user by password, and compares what each request delivers.
std::string sa(const std::string& uid) {
  return fmt::format(
      R"(<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2099-01-01T00:00:00.000Z">)"
      R"(<point lat="50.1" lon="8.25" hae="120.5" ce="9.9" le="9999999"/>)"
      R"(<detail><contact callsign="{}" endpoint="*:-1:stcp"/></detail></event>)",
      uid, uid + "-cs");
}

class ProfileEntries : public RepoServer {
 protected:
  void SetUp() override {
    // An ASSERT inside Start ends just that function, so the wrapper is needed to stop SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(Start(true));
    auto p12 = srv_->PKI()->NewClientP12("alice", 30);
    ASSERT_TRUE(p12) << p12.error().message();
    auto dec = pki::DecodePKCS12(p12->p12, srv_->Config()->certificates.password);
    ASSERT_TRUE(dec);
    // curl needs the certificate and key as files, while the TLS client below takes the decoded
    // objects.
    certFile_ = file("alice.pem", dec->Cert.PEM());
    keyFile_ = file("alice.key", *pki::KeyPEM(dec->Key));
    // The device reports its UID over TLS with the same certificate.
    ASSERT_TRUE(device_.Connect(tlsPort_, true, &dec->Cert, &dec->Key));
    ASSERT_TRUE(device_.Send(sa("X")));
    // The server handles the event on its own time. Until the hub knows X, a request with
    // clientUid=X could come too early to get the items of that device.
    ASSERT_TRUE(kelb::testing::PollUntil([&] { return srv_->Hub().ByUID("X") != nullptr; }, 10s));
  }
  // GET over HTTPS with the device's certificate (or another's Basic
  // credentials); the status, and the body in a file.
  std::pair<int, std::string> fetch(const std::string& path, const std::string& user = "") {
    // The counter gives every fetch its own file, so an earlier archive stays readable after a
    // later request.
    const std::string out = (fs::path(root_) / fmt::format("fetch-{}.zip", ++n_)).string();
    std::string cmd = "curl -sk -o " + shellQuote(out) + " -w '%{http_code}' ";
    // An empty user means the device's certificate, that is alice. Other users log in with the
    // password "<user>-pass-1".
    cmd += user.empty() ? "--cert " + shellQuote(certFile_) + " --key " + shellQuote(keyFile_)
                        : "-u " + shellQuote(user + ":" + user + "-pass-1");
    auto r = runCommand(cmd + " " + shellQuote(fmt::format("https://127.0.0.1:{}{}", https_, path)));
    // curl prints just the status code because the body goes to the file. Without a response it
    // prints 000, which becomes 0.
    return {std::atoi(r.out.c_str()), out};
  }
  // Lists the entries in the order they have in the archive, so comparing the result checks the
  // order too.
  static std::vector<std::string> names(const std::string& zip) {
    auto r = runCommand("unzip -Z1 " + shellQuote(zip));
    EXPECT_EQ(r.rc, 0) << r.out;
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // Unpacks everything without writing it, which checks the checksums of the entries.
    EXPECT_EQ(runCommand("unzip -tq " + shellQuote(zip)).rc, 0);
    return out;
  }
  static std::string unzipped(const std::string& zip, const std::string& name) {
    return runCommand("unzip -p " + shellQuote(zip) + " " + shellQuote(name)).out;
  }
  // The first six characters of the node ID, which appear in the profile folder and the truststore
  // name.
  std::string N() const { return srv_->Config()->nodeId.substr(0, 6); }
  // By default an item goes into the connection profile and not into the enrollment profile. It
  // has no group, device or tool until a test sets one.
  ProfileItem pref(std::string key, bool conn = true, bool enroll = false) {
    ProfileItem it;
    it.Key = std::move(key);
    it.Value = "v";
    it.Connection = conn;
    it.Enrollment = enroll;
    return it;
  }
  CurlResult admin(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-u", "admin:admin-pass-1"});
    return curl(args);
  }
  // The profile is created first, because the second request adds the file to it by name. query
  // carries options such as type, tool and group.
  void deviceProfileFile(const std::string& profile, const std::string& query, const std::string& name) {
    EXPECT_EQ(admin({"-X", "POST", url("/Marti/api/device/profile/" + profile + query)}).status, 200);
    EXPECT_EQ(admin({"-X", "PUT", "--data-binary", "@" + file(name, name + " content"),
                     url("/Marti/api/device/profile/" + profile + "/file?filename=" + name)})
                  .status,
              200);
  }
  // No groups at all means that the file is open to everyone. The age moves the submission time
  // into the past, which decides both the order and the syncSecago filter.
  void storedFile(const std::string& name, std::optional<std::vector<std::string>> groups, int ageSeconds) {
    Resource r;
    r.UID = name;
    r.Name = name;
    r.Hash = blob(name + " bytes");
    r.Connection = true;
    r.Groups = std::move(groups);
    r.Submitted = cot::Time::Now() - std::chrono::seconds(ageSeconds);
    // ASSERT needs a void function, and callers wrap the call so that a failure here ends the test
    // as well.
    ASSERT_TRUE(srv_->Res()->Put(r));
  }

  // A member and not a local of SetUp, so the connection that reported X stays open during the
  // test.
  kelb::testing::TakClient device_;
  std::string certFile_, keyFile_;
  int n_ = 0;
};

TEST_F(ProfileEntries, ConnectionAndEnrollmentProfiles) {
  ProfileItem typed = pref("k.int");
  typed.Class = "int";
  put(typed);
  ProfileItem blue = pref("k.blue");
  // Spelled with a capital here and as "blue" for the stored file below. alice gets both, so group
  // names are compared without regard to case.
  blue.Group = "Blue";
  put(blue);
  ProfileItem red = pref("k.red");
  red.Group = "red";
  put(red);
  ProfileItem mine = pref("k.mine");
  mine.ClientUID = "X";
  put(mine);
  ProfileItem other = pref("k.other");
  other.ClientUID = "Y";
  put(other);
  // Marked for connection and enrollment, yet expected in neither profile: an item with a tool
  // belongs to the tool profile.
  ProfileItem tool = pref("k.tool", true, true);
  tool.Tool = "Maps";
  put(tool);
  put(pref("k.enroll", false, true));
  ProfileItem f;
  f.Kind = "file";
  // The entry in the archive becomes "_.._x", one plain name inside the profile folder.
  f.Name = "../../x";
  f.Hash = blob("item file");
  f.Connection = true;
  put(f);
  ProfileItem gone = f;
  gone.Name = "gone.txt";
  // No content is stored under this hash. The item is left out, and the rest of the profile is
  // still delivered.
  gone.Hash = std::string(64, 'd');
  put(gone);
  // An item stored two minutes ago.
  repo().SetClock([] { return cot::Time::Now() - 120s; });
  put(pref("k.old"));
  // Puts the normal clock back. Without this, items stored later would also count as two minutes
  // old.
  repo().SetClock({});
  deviceProfileFile("Conn", "", "dev.txt");
  Plugin pkg;
  pkg.Name = "Pkg";
  pkg.File = "pkg.apk";
  pkg.Hash = blob("pkg bytes");
  pkg.Connection = true;
  put(pkg);
  ASSERT_NO_FATAL_FAILURE(storedFile("stored-open.txt", std::nullopt, 20));
  ASSERT_NO_FATAL_FAILURE(storedFile("stored-red.txt", std::vector<std::string>{"red"}, 10));
  ASSERT_NO_FATAL_FAILURE(storedFile("stored-blue.txt", std::vector<std::string>{"blue"}, 5));
  ASSERT_NO_FATAL_FAILURE(storedFile("stored-old.txt", std::nullopt, 600));

  const std::string P = "profile-" + N();
  // 0 sets no age limit, so the item from two minutes ago and the file from ten minutes ago are
  // included.
  auto [st, all] = fetch("/Marti/api/device/profile/connection?clientUid=X&syncSecago=0");
  ASSERT_EQ(st, 200);
  // The parts come in a fixed order: manifest, preferences, truststore, file items, device profile
  // files, packages, stored files. The stored files run from newest to oldest, at 5, 20 and 600
  // seconds, and not by name or by the order they were put in. The red file is missing because
  // alice is not in that group.
  EXPECT_EQ(names(all), (std::vector<std::string>{"MANIFEST/manifest.xml", P + "/preference.pref",
                                                  P + "/truststore-" + N() + ".p12", P + "/_.._x",
                                                  P + "/dev.txt", P + "/pkg.apk", P + "/stored-blue.txt",
                                                  P + "/stored-open.txt", P + "/stored-old.txt"}));
  EXPECT_EQ(unzipped(all, P + "/_.._x"), "item file");
  const std::string prefs = unzipped(all, P + "/preference.pref");
  for (const char* key : {"k.int", "k.blue", "k.mine", "k.old"})
    EXPECT_NE(prefs.find(fmt::format("key=\"{}\"", key)), std::string::npos) << key;
  for (const char* key : {"k.red", "k.other", "k.tool", "k.enroll"})
    EXPECT_EQ(prefs.find(fmt::format("key=\"{}\"", key)), std::string::npos) << key;
  // The short class "int" is written as the full Java class name.
  EXPECT_NE(prefs.find(R"(<entry key="k.int" class="class java.lang.Integer">v</entry>)"), std::string::npos);

  // With a window of 60 seconds, k.old at 120 and stored-old.txt at 600 drop out, while k.int was
  // stored moments ago and stays.
  auto [recentSt, recent] = fetch("/Marti/api/device/profile/connection?clientUid=X&syncSecago=60");
  ASSERT_EQ(recentSt, 200);
  EXPECT_EQ(unzipped(recent, P + "/preference.pref").find("k.old"), std::string::npos);
  EXPECT_NE(unzipped(recent, P + "/preference.pref").find("k.int"), std::string::npos);
  const auto recentNames = names(recent);
  EXPECT_EQ(std::count(recentNames.begin(), recentNames.end(), P + "/stored-old.txt"), 0);

  // Someone else asking for X's profile gets its own groups and no items of X.
  auto [carolSt, carol] = fetch("/Marti/api/device/profile/connection?clientUid=X", "carol");
  ASSERT_EQ(carolSt, 200);
  const std::string carolPrefs = unzipped(carol, P + "/preference.pref");
  EXPECT_NE(carolPrefs.find("k.red"), std::string::npos);
  EXPECT_EQ(carolPrefs.find("k.blue"), std::string::npos);
  EXPECT_EQ(carolPrefs.find("k.mine"), std::string::npos);
  const auto carolNames = names(carol);
  EXPECT_EQ(std::count(carolNames.begin(), carolNames.end(), P + "/stored-red.txt"), 1);
  EXPECT_EQ(std::count(carolNames.begin(), carolNames.end(), P + "/stored-blue.txt"), 0);

  // The enrollment flag alone decides here: k.enroll is not marked for connection but comes, and
  // k.int is marked for connection but does not.
  auto [enrollSt, enroll] = fetch("/Marti/api/tls/profile/enrollment?clientUid=X");
  ASSERT_EQ(enrollSt, 200);
  const std::string enrollPrefs = unzipped(enroll, P + "/preference.pref");
  EXPECT_NE(enrollPrefs.find("k.enroll"), std::string::npos);
  EXPECT_EQ(enrollPrefs.find("k.int"), std::string::npos);
  EXPECT_EQ(enrollPrefs.find("k.tool"), std::string::npos);
  // No item stored by this test has this key. The server adds it, so that the client turns its
  // update server on.
  EXPECT_NE(
      enrollPrefs.find(R"(<entry key="appMgmtEnableUpdateServer" class="class java.lang.Boolean">true)"),
      std::string::npos);
  EXPECT_NE(enrollPrefs.find(R"(<entry key="repoStartupSync" class="class java.lang.Boolean">true)"),
            std::string::npos);

  // The update server the profile names answers the device.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(enrollPrefs, m, std::regex(R"(key="atakUpdateServerUrl"[^>]*>([^<]*)<)")))
      << enrollPrefs;
  // The match points into enrollPrefs, so the URL is copied out before it is used further.
  const std::string base = m[1];
  EXPECT_EQ(base, fmt::format("https://127.0.0.1:{}/api/packages", https_));
  const std::string infz = (fs::path(root_) / "update.infz").string();
  // Asks for the package list under that URL with the device's certificate, which shows that the
  // address works and not just that it looks right.
  auto r =
      runCommand("curl -sk -o " + shellQuote(infz) + " -w '%{http_code}' --cert " + shellQuote(certFile_) +
                 " --key " + shellQuote(keyFile_) + " " + shellQuote(base + "/product.infz"));
  EXPECT_EQ(r.out, "200");
  EXPECT_EQ(names(infz), (std::vector<std::string>{"product.inf"}));
  // The package stored for the connection profile is also listed in the update server's index. The
  // commas make sure that a whole field matches.
  EXPECT_NE(unzipped(infz, "product.inf").find(",pkg.apk,"), std::string::npos);
}

TEST_F(ProfileEntries, ToolProfile) {
  // Neither flag is set, yet the item is delivered: a tool profile goes by the tool's name.
  ProfileItem p = pref("k.maps", false, false);
  p.Tool = "Maps";
  put(p);
  ProfileItem otherTool = pref("k.nav");
  otherTool.Tool = "Nav";
  put(otherTool);
  ProfileItem red = pref("k.red");
  // Differs from "Maps" in case, which would still match, as the file item below with "maps"
  // shows. It is the red group that keeps this item from alice.
  red.Tool = "MAPS";
  red.Group = "red";
  put(red);
  ProfileItem f;
  f.Kind = "file";
  f.Name = "layer.kml";
  f.Hash = blob("<kml/>");
  f.Tool = "maps";
  put(f);
  repo().SetClock([] { return cot::Time::Now() - 120s; });
  ProfileItem old = pref("k.old");
  old.Tool = "Maps";
  put(old);
  repo().SetClock({});
  // The query makes this a tool profile for Maps and the group blue, so its file joins the same
  // archive.
  deviceProfileFile("MapsProfile", "?type=Tool&tool=Maps&group=blue", "tooldev.txt");

  auto [st, zip] = fetch("/Marti/api/device/profile/tool/Maps?clientUid=X");
  ASSERT_EQ(st, 200);
  // A tool profile has no truststore, and its folder is named after the tool instead of the node.
  EXPECT_EQ(names(zip), (std::vector<std::string>{"MANIFEST/manifest.xml", "profile-Maps/preference.pref",
                                                  "profile-Maps/layer.kml", "profile-Maps/tooldev.txt"}));
  const std::string prefs = unzipped(zip, "profile-Maps/preference.pref");
  EXPECT_NE(prefs.find("name=\"com.atakmap.app_preferences\""), std::string::npos);
  EXPECT_NE(prefs.find("k.maps"), std::string::npos);
  // Without syncSecago there is no age limit, so the older item is included.
  EXPECT_NE(prefs.find("k.old"), std::string::npos);
  EXPECT_EQ(prefs.find("k.red"), std::string::npos);
  EXPECT_EQ(prefs.find("k.nav"), std::string::npos);
  EXPECT_EQ(unzipped(zip, "profile-Maps/layer.kml"), "<kml/>");

  // The tool is found in lower case too, and the folder takes the spelling of the request,
  // "profile-maps".
  auto [recentSt, recent] = fetch("/Marti/api/device/profile/tool/maps?clientUid=X&syncSecago=60");
  ASSERT_EQ(recentSt, 200);
  EXPECT_EQ(unzipped(recent, "profile-maps/preference.pref").find("k.old"), std::string::npos);
  // A tool with nothing to deliver gives 204 and not an empty archive.
  EXPECT_EQ(fetch("/Marti/api/device/profile/tool/Nowhere?clientUid=X").first, 204);
}

}  // namespace
}  // namespace kelb::server::test
