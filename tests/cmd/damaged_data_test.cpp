// The program started on a data folder damaged by hand, as a full disk, a
// bad copy or an editor leaves one: a damage that would lose what devices
// and users hold stops the start with the file named and what to do; one
// that loses nothing is mended, with a warning that says why.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/proc.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every port and service that would listen on a fixed port is off.
constexpr std::string_view kConfig =
    R"({"address": "127.0.0.1", "mesh": {"enabled": false}, "videoServer": {"enabled": false},
 "voice": {"enabled": false}, "calls": {"turnPort": -1},
 "ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
           "websocket": 0, "api": 0, "federation": 0, "federationV2": 0})";

// Runs a program other than the server, here openssl, and waits up to 60 seconds for it. The
// output is read after the wait, when the program has had its time to write it.
testing::Ran tool(const std::string& program, std::vector<std::string> args) {
  testing::Proc p(program, std::move(args));
  int st = p.Wait(60s);
  return {st, p.out, p.err};
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the bytes are on file before the next line starts a program that reads them.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class DamagedDataFolder : public ::testing::Test {
 protected:
  // One data folder made by a real start, copied for each damage.
  static void SetUpTestSuite() {
    pristine_ = new std::string(testing::TempDir("kelb-pristine"));
    // kConfig leaves its closing brace off so that a test can add a member at the end; here
    // nothing is added and the brace alone completes it.
    spit(fs::path(*pristine_) / "config.json", std::string(kConfig) + "}");
    testing::Proc srv({"run", "--data", *pristine_});
    // The ready line, then the stop with status 0, make sure that the folder holds its
    // certificates and keys and that nothing writes to it any more when the tests copy it.
    ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 60s)) << srv.out << srv.err;
    srv.Signal(SIGTERM);
    ASSERT_EQ(srv.Wait(20s), 0) << srv.err;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pristine_);
    delete pristine_;
  }

  void SetUp() override {
    root_ = testing::TempDir("kelb-damaged");
    // A folder below root_ that does not exist yet: copy() makes it, and TearDown removes it
    // together with root_.
    dir_ = root_ + "/data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh copy of the pristine folder.
  void copy() {
    // Tests call this once per damage, so the last copy goes first: a leftover file would mix one
    // damage with the next, and fs::copy without an overwrite option fails on files that are
    // already there.
    fs::remove_all(dir_);
    fs::copy(*pristine_, dir_, fs::copy_options::recursive);
    // The lock file belongs to the run that made the pristine folder and has no place in a copy
    // that no server has run on.
    fs::remove(fs::path(dir_) / "kelb-tak.lock");
  }
  fs::path certs(std::string_view name) const { return fs::path(dir_) / "certs" / name; }

  // Shared by the tests of this suite and treated as read-only by them: they damage the copy in
  // dir_. SetUpTestSuite allocates it and TearDownTestSuite deletes it.
  static std::string* pristine_;
  std::string root_, dir_;
};

std::string* DamagedDataFolder::pristine_ = nullptr;

TEST_F(DamagedDataFolder, StartStopsWithTheFileNamed) {
  // The advice that ends a message is part of what is checked. The two texts differ in what a
  // removal costs: a new authority means enrolling devices again, a new token key means signing in
  // again and new tokens.
  const std::string restoreCA =
      ". Restore it from a backup: removing both ca.pem and ca.key makes a new authority, which every "
      "device must then be enrolled with again.";
  const std::string restoreKey =
      ". Restore it from a backup, or delete it to make a new key, which signs everyone out and voids every "
      "mission token and OAuth token.";
  struct Damage {
    const char* what;
    // Works on the current copy through certs(), so it has to run after copy(), not when the table
    // is built. One row puts the server's key in place of ca.key: a well-formed key that loads but
    // does not belong to the CA certificate.
    std::function<void()> damage;
    std::string message;  // with {d} for the data folder
    const char* kept;     // the damaged file, left as it was; null: none
  } damages[] = {
      {"empty CA key", [&] { spit(certs("ca.key"), ""); },
       "cannot load the certificate authority from {d}/certs/ca.key: pki: no private key found in PEM data" +
           restoreCA,
       "ca.key"},
      {"CA certificate not PEM", [&] { spit(certs("ca.pem"), "not a certificate\n"); },
       "cannot load the certificate authority from {d}/certs/ca.pem: pki: no certificate found in PEM data" +
           restoreCA,
       "ca.pem"},
      {"CA key of another certificate",
       [&] { fs::copy_file(certs("server.key"), certs("ca.key"), fs::copy_options::overwrite_existing); },
       "cannot load the certificate authority from {d}/certs/ca.pem and {d}/certs/ca.key: pki: private key "
       "does not match the certificate" +
           restoreCA,
       "ca.key"},
      {"CA key missing", [&] { fs::remove(certs("ca.key")); },
       "pki: {d}/certs/ca.pem exists but {d}/certs/ca.key is missing", nullptr},
      {"empty token key", [&] { spit(certs("mission-token.key"), ""); },
       "the token key {d}/certs/mission-token.key is empty" + restoreKey, "mission-token.key"},
      {"short token key", [&] { spit(certs("mission-token.key"), "0123456789"); },
       "the token key {d}/certs/mission-token.key holds 10 bytes of the 32 it needs" + restoreKey,
       "mission-token.key"},
      {"token key a folder",
       [&] {
         // The file has to go first, since a directory cannot be created under a name that a file
         // holds.
         fs::remove(certs("mission-token.key"));
         fs::create_directory(certs("mission-token.key"));
       },
       "cannot read the token key {d}/certs/mission-token.key: is a directory" + restoreKey, nullptr},
  };
  for (const auto& d : damages) {
    copy();
    d.damage();
    // Read between the damage and the start, so the comparison at the end shows that the refused
    // start did not write over what an operator may still want to rescue.
    std::string before = d.kept ? testing::ReadAll(certs(d.kept)) : "";
    auto r = testing::RunBin({"run", "--data", dir_}, 60s);
    EXPECT_EQ(r.status, 1) << d.what << "\n" << r.out << r.err;
    std::string want = "kelb-tak: " + d.message + "\n";
    // Each pass replaces the first {d} still left, because a message can name the folder more than
    // once, as the one for the key of another certificate does. It ends because the folder's path
    // holds no {d} itself.
    for (size_t at; (at = want.find("{d}")) != std::string::npos;) want.replace(at, 3, dir_);
    EXPECT_NE(r.err.find(want), std::string::npos) << d.what << "\n" << r.err;
    if (d.kept) EXPECT_EQ(testing::ReadAll(certs(d.kept)), before) << d.what;
  }
}

TEST_F(DamagedDataFolder, ConfigValuesOfTheWrongKindAreNamedByTheirPath) {
  // The member is added at the end of the working file (a later member
  // wins), or stands for the whole file.
  struct Case {
    // The messages keep the path as the file spells it, "Limits.MaxPerIP" for instance, and count
    // list entries from zero: the 7 in ["tak.example.org", 7] is extraNames[1].
    std::string member;
    std::string message;
    bool whole = false;
  } cases[] = {
      {R"("limits": {"maxClients": "many"})", "limits.maxClients must be a whole number, not a string"},
      {R"("limits": {"maxClients": 1.5})", "limits.maxClients must be a whole number, not 1.5"},
      {R"("limits": {"maxClients": 99999999999999999999})",
       "limits.maxClients is out of range: 99999999999999999999"},
      {R"("Limits": {"MaxPerIP": [200]})", "Limits.MaxPerIP must be a whole number, not a list"},
      {R"("allowAnonymous": 1)", "allowAnonymous must be true or false, not a number"},
      {R"("mesh": {"enabled": "no"})", "mesh.enabled must be true or false, not a string"},
      {R"("name": false)", "name must be a string, not false"},
      {R"("extraNames": "tak.example.org")", "extraNames must be a list, not a string"},
      {R"("extraNames": ["tak.example.org", 7])", "extraNames[1] must be a string, not a number"},
      {R"("limits": [5000])", "limits must be an object, not a list"},
      {R"("ports": {"http": {"port": 8080}})", "ports.http must be a whole number, not an object"},
      {R"("peers": [{"name": "a", "url": "wss://a.example.org"}, {"name": "b", "enabled": "yes"}])",
       "peers[1].enabled must be true or false, not a string"},
      {R"(["not", "an", "object"])", "must hold an object, not a list", true},
  };
  for (const auto& c : cases) {
    copy();
    // With the member "name": false the text is kConfig, a comma, that member and the closing
    // brace. A member such as "limits" that kConfig lacks is simply new; "ports" or "mesh" comes a
    // second time and has to win over the first.
    const std::string text = c.whole ? c.member : std::string(kConfig) + ", " + c.member + "}";
    spit(fs::path(dir_) / "config.json", text);
    auto r = testing::RunBin({"run", "--data", dir_}, 60s);
    EXPECT_EQ(r.status, 1) << c.member << "\n" << r.out << r.err;
    // A fault inside the object follows a colon, as in "config.json: name must be a string, not
    // false". For the whole file the sentence runs on: "config.json must hold an object, not a
    // list".
    const std::string want = std::string("kelb-tak: config.json") + (c.whole ? " " : ": ") + c.message + "\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << c.member << "\n" << r.err;
    EXPECT_EQ(testing::ReadAll(fs::path(dir_) / "config.json"), text) << c.member;
  }
  // Text that is not JSON at all still says so.
  copy();
  // The value after "name" is left out, so the parser meets the closing brace where a value should
  // begin. The expected text stops before the offset, which depends on the length of kConfig.
  spit(fs::path(dir_) / "config.json", std::string(kConfig) + ", \"name\": }");
  auto r = testing::RunBin({"run", "--data", dir_}, 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kelb-tak: config.json is not valid JSON: json: invalid character '}' looking for "
                       "beginning of value at offset"),
            std::string::npos)
      << r.err;
}

TEST_F(DamagedDataFolder, ServerCertificateIsReissuedWithAWarning) {
  struct Damage {
    const char* file;
    const char* bytes;
    std::string reason;
  } damages[] = {
      {"server.key", "", "{d}/certs/server.key: pki: no private key found in PEM data"},
      {"server.pem", "garbage\n", "{d}/certs/server.pem: pki: no certificate found in PEM data"},
  };
  for (const auto& d : damages) {
    copy();
    // The authority is compared before and after, because a new one would also give a working
    // server pair while cutting off the devices that hold certificates of the old one.
    const std::string caBefore = testing::ReadAll(certs("ca.pem"));
    spit(certs(d.file), d.bytes);
    testing::Proc srv({"run", "--data", dir_});
    // Unlike the damages above, this one must not stop the start: the server gets to its ready
    // line and later ends with status 0.
    ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 60s)) << d.file << "\n"
                                                                       << srv.out << srv.err;
    srv.Signal(SIGTERM);
    EXPECT_EQ(srv.Wait(20s), 0) << srv.err;
    std::string reason = d.reason;
    for (size_t at; (at = reason.find("{d}")) != std::string::npos;) reason.replace(at, 3, dir_);
    const std::string line =
        "WARN  the server certificate could not be used: issued a new one from the "
        "certificate authority reason=\"" +
        reason + "\"";
    EXPECT_NE((srv.out + srv.err).find(line), std::string::npos) << d.file << "\n" << srv.out << srv.err;
    // The new pair is the kept authority's, and the authority is unchanged.
    EXPECT_EQ(testing::ReadAll(certs("ca.pem")), caBefore);
    // Openssl checks from outside the program that the new certificate was signed by the kept
    // authority; the next call checks that the new key file can be read as a private key.
    auto v = tool("/usr/bin/openssl",
                  {"verify", "-CAfile", certs("ca.pem").string(), certs("server.pem").string()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    auto k = tool("/usr/bin/openssl", {"pkey", "-in", certs("server.key").string(), "-noout"});
    EXPECT_EQ(k.status, 0) << d.file << " " << k.err;
  }
  // A token key that is missing altogether is made, without a word.
  copy();
  // Removing the file is treated differently from emptying it: an empty token key stops the start
  // in the first test, while an absent one is replaced by 32 new bytes.
  fs::remove(certs("mission-token.key"));
  testing::Proc srv({"run", "--data", dir_});
  ASSERT_TRUE(srv.WaitFor("is running. Press Ctrl+C to stop.", 60s)) << srv.out << srv.err;
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(20s), 0) << srv.err;
  EXPECT_EQ(testing::ReadAll(certs("mission-token.key")).size(), 32u);
  // The mask keeps the nine permission bits and drops the set-id and sticky bits; what is left
  // must be exactly read and write for the owner.
  EXPECT_EQ(fs::status(certs("mission-token.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ((srv.out + srv.err).find("token key"), std::string::npos) << srv.out << srv.err;
}

}  // namespace
}  // namespace kelb::cmd
