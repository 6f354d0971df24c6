/*
 * Exercises reading, validating and writing config.json with real files in a temporary folder made
 * for each test. A test puts raw text in place, loads it, and compares fields, whole Config values
 * or exact error messages. Several then save the result and look at the bytes on disk before
 * loading again. A missing file and an empty object are kept apart throughout, since they give
 * different starting values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "server/frame/config.hpp"
#include "server/frame/config_json.hpp"
#include "support/paths.hpp"

using namespace kelb::server;
namespace fs = std::filesystem;

namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // dir_ can only be taken from it afterwards.
    char tmpl[] = "/tmp/kelb-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of the statement, so the text is complete on
  // disk before a following LoadConfig. Opening it also truncates, so one test can write several
  // files in turn.
  void write(const std::string& text) { std::ofstream(ConfigPath(dir_), std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(ConfigPath(dir_), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // ASSERT macros cannot be used in a function that returns a value. A failed load is therefore
  // recorded with EXPECT and the test goes on with a default Config.
  Config load(const std::string& text) {
    write(text);
    auto c = LoadConfig(dir_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Config{};
  }

  std::string dir_;
};

TEST_F(ConfigFileTest, MissingFileIsAFreshInstallation) {
  auto a = LoadConfig(dir_);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(a->nodeId, std::regex("^[0-9a-f]{16}$")));
  EXPECT_NE(a->meshtastic.nodeNum, 0u);
  EXPECT_EQ(a->certificates.password, "plumfern");
  EXPECT_EQ(a->ports.tcp, 0);
  EXPECT_FALSE(fs::exists(ConfigPath(dir_)));
  // Loading did not create the file, so a second load starts afresh and draws another node id.
  auto b = LoadConfig(dir_);
  ASSERT_TRUE(b);
  EXPECT_NE(a->nodeId, b->nodeId);
}

TEST_F(ConfigFileTest, EmptyObjectKeepsDefaultsNotFreshValues) {
  Config c = load("{}");
  EXPECT_EQ(c.ports.tcp, 8087);
  EXPECT_EQ(c.ports.tcpAlt, 8088);
  EXPECT_EQ(c.ports.udp, 8087);
  EXPECT_EQ(c.ports.http, 8080);
  EXPECT_EQ(c.ports.api, 19023);
  EXPECT_TRUE(c.allowAnonymous);
  // The two node identifiers are copied over because they are not expected to match the defaults;
  // the comparison then covers the rest.
  Config want = DefaultConfig();
  want.nodeId = c.nodeId;
  want.meshtastic.nodeNum = c.meshtastic.nodeNum;
  EXPECT_EQ(c, want);
}

TEST_F(ConfigFileTest, ReadingRules) {
  Config plain = load(R"({"name": "A", "ports": {"tls": 9999}})");
  // A UTF-8 byte order mark precedes the object. It needs an ordinary literal, as a raw string
  // would keep the escapes as text.
  Config bom = load("\xEF\xBB\xBF{\"name\": \"A\", \"ports\": {\"tls\": 9999}}");
  EXPECT_EQ(bom.name, "A");
  EXPECT_EQ(bom.ports.tls, 9999);
  EXPECT_EQ(plain.ports.https, 8443);
  EXPECT_EQ(bom.ports, plain.ports);

  // Key case is ignored, unknown keys are skipped, and the last duplicate wins: tcp 1 followed by
  // tcp 2 reads as 2. A null logLevel keeps its default, while a null list stays distinct from an
  // empty one.
  Config c = load(R"({
    "NAME": "folded", "unknownKey": {"deep": [1, 2]}, "replay": "none", "replay": "sa",
    "address": null, "logLevel": null, "extraNames": null, "peers": [],
    "mesh": {"groups": []}, "federation": {"groups": null},
    "ports": {"tcp": 1, "tcp": 2}
  })");
  EXPECT_EQ(c.name, "folded");
  EXPECT_EQ(c.replay, "sa");
  EXPECT_EQ(c.ports.tcp, 2);
  EXPECT_EQ(c.logLevel, "info");
  EXPECT_TRUE(c.extraNames.IsNull());
  EXPECT_TRUE(c.peers.empty());
  EXPECT_FALSE(c.peers.IsNull());
  EXPECT_TRUE(c.mesh.groups.empty());
  // An empty federation group list is refilled with the anonymous group.
  EXPECT_EQ(c.federation.groups, Strings{"__ANON__"});

  // The difference between null and [] must survive saving as well.
  ASSERT_TRUE(SaveConfig(dir_, c));
  std::string text = read();
  EXPECT_NE(text.find("\n  \"extraNames\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"peers\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"groups\": [],\n"), std::string::npos);
}

TEST_F(ConfigFileTest, BadInput) {
  write("{");
  auto a = LoadConfig(dir_);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("config.json is not valid JSON: ")) << a.error().message();
  // A failed load must leave the user's text as it was.
  EXPECT_EQ(read(), "{");

  // Valid JSON with a member of the wrong kind is named by its path.
  write(R"({"ports": {"tcp": "8087"}})");
  auto b = LoadConfig(dir_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "config.json: ports.tcp must be a whole number, not a string");
  EXPECT_EQ(read(), R"({"ports": {"tcp": "8087"}})");

  write(R"({"allowAnonymous": 1})");
  auto d = LoadConfig(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "config.json: allowAnonymous must be true or false, not a number");
  write(R"({"federationHub": {"nodes": [{"id": "a", "tokens": [{"id": "t", "created": "yesterday"}]}]}})");
  auto t = LoadConfig(dir_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "config.json: federationHub.nodes[0].tokens[0].created must be a time such as "
            "\"2025-01-31T12:00:00Z\", not \"yesterday\"");
  write(R"([])");
  auto e = LoadConfig(dir_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "config.json must hold an object, not a list");

  // A directory in the file's place exists but cannot be read as a file. That has to be an error,
  // not a fresh installation.
  fs::remove(ConfigPath(dir_));
  fs::create_directory(ConfigPath(dir_));
  auto c = LoadConfig(dir_);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().message().starts_with("config.json is not valid JSON")) << c.error().message();
  EXPECT_NE(c.error().message().find("config.json"), std::string::npos) << c.error().message();
}

TEST_F(ConfigFileTest, SaveThenLoadIsEqual) {
  Config c = FreshConfig();
  c.address = "10.0.0.1";
  c.extraNames = {"a.example.org"};
  c.peers = {PeerConfig{}};
  c.peers[0].name = "p";
  c.peers[0].groups.MarkSet();
  c.federationHub.nodes = {HubNode{}};
  c.federationHub.nodes[0].tokens = {HubToken{"t", "n", ConfigTime{}, 0}};
  c.inputs = {InputConfig{}};
  c.feeds.adsb.lat = 12.25;
  // Filled before saving, so the value compared with the reloaded one is already complete.
  c.fill();
  ASSERT_TRUE(SaveConfig(dir_, c));
  auto back = LoadConfig(dir_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  std::string text = read();
  // Guards the size() - 2 index below, which would wrap around on a shorter text.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"name\": \"KELB TAK\",\n  \"address\": \"10.0.0.1\",\n"))
      << text.substr(0, 80);
  // The zero time is written as the zero time of RFC 3339.
  EXPECT_NE(text.find("\"created\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // Members marked to be left out when empty are absent.
  EXPECT_EQ(text.find("\"websocketBind\""), std::string::npos);
  EXPECT_EQ(text.find("\"udpGroups\""), std::string::npos);
  EXPECT_EQ(text.find("\"filterGroups\""), std::string::npos);
  EXPECT_EQ(text.find("\"publicCertFile\""), std::string::npos);
  EXPECT_NE(text.find("\"inputs\""), std::string::npos);
  EXPECT_NE(text.find("\"lat\": 12.25"), std::string::npos);
  // The comma right after 25 rules out a form such as 25.0.
  EXPECT_NE(text.find("\"radiusNm\": 25,"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath(dir_).c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A text with markup characters is written with the HTML-safe escapes.
  c.name = "<b>&";
  ASSERT_TRUE(SaveConfig(dir_, c));
  EXPECT_NE(read().find(R"("name": "\u003cb\u003e\u0026")"), std::string::npos);
  EXPECT_EQ(LoadConfig(dir_)->name, "<b>&");
}

TEST_F(ConfigFileTest, HandWrittenFileWithEverySectionRoundTrips) {
  std::ifstream in(::kelb::testing::SourceDir() + "/tests/data/server/config-every-key.json");
  std::string fixture((std::istreambuf_iterator<char>(in)), {});
  // A file that failed to open also reads as empty, so this stops the test early.
  ASSERT_FALSE(fixture.empty());
  Config c = load(fixture);
  EXPECT_EQ(c.certificates.external.templateName, "User");
  EXPECT_TRUE(c.updates.autoInstall);
  EXPECT_TRUE(c.locate.isPublic);
  EXPECT_EQ(c.metrics.cloudwatch.namespaceName, "ns");
  // Above 2147483647, so a signed 32-bit reading would not hold it.
  EXPECT_EQ(c.meshtastic.nodeNum, 4000000000u);
  ASSERT_EQ(c.federation.federates.size(), 1u);
  // An explicit false must stay distinct from an absent value.
  EXPECT_EQ(c.federation.federates[0].missionsDefault, std::optional<bool>(false));
  EXPECT_EQ(c.federationHub.groupSets.at("s1"), (Strings{"a", "b"}));
  ASSERT_TRUE(SaveConfig(dir_, c));
  auto saved = boost::json::parse(read());
  auto want = boost::json::parse(fixture);
  // Every member of the hand-written file is written back with its value.
  for (const auto& [key, value] : want.as_object()) {
    ASSERT_TRUE(saved.as_object().contains(key)) << key;
    EXPECT_EQ(saved.at(key), value) << key << ": " << boost::json::serialize(saved.at(key));
  }
  // The loop finds missing or changed keys only; equal counts also rule out additional top-level
  // ones.
  EXPECT_EQ(saved.as_object().size(), want.as_object().size());
  auto again = LoadConfig(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, c);
}

TEST_F(ConfigFileTest, LegacyReaderTakesOverVersionTwoFiles) {
  write(R"({"streamPort": 8089})");
  // The callback receives the raw text and returns nullopt to decline it. This text is valid JSON
  // with an unknown key, so the name "converted" shows that the callback's result was used.
  auto c = LoadConfig(dir_, [](std::string_view text) -> std::optional<Config> {
    if (text.find("streamPort") == std::string_view::npos) return std::nullopt;
    Config old = FreshConfig();
    old.name = "converted";
    old.fill();
    return old;
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "converted");
}

}  // namespace
