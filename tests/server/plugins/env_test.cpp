// The environment a plugin gets: addresses from the bind address and ports,
// the legacy copies, its settings, and what of the server's own
// environment it never sees.
#include "server/plugins/account.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace kelb::server {
namespace {

// Checks how a plugin's environment is put together, by calling the builder functions directly
// with literal inputs and no running server. One step makes addresses and identity from the
// server's info, another adds settings and the web address from the manifest, and a last one
// merges these with the inherited variables and the entry's own. Environments are flat lists of
// NAME=value texts. The prefix filter keeps list order, so the tests can check position as well as
// content.
std::vector<std::string> only(const std::vector<std::string>& env, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& v : env) {
    if (v.starts_with(prefix)) out.push_back(v);
  }
  return out;
}

TEST(PluginEnv, AddressesFollowTheBindAddressAndPorts) {
  struct Case {
    std::string bind;
    int64_t http, enroll, tcp;
    std::vector<std::string> want;
  } cases[] = {
      {"",
       8080,
       8446,
       8087,
       {"KELB_TAK_URL=http://127.0.0.1:8080", "KELB_TAK_STREAM_URL=ws://127.0.0.1:8080/api/stream",
        "KELB_TAK_COT_TCP=127.0.0.1:8087"}},
      {"::1",
       8080,
       0,
       8087,
       {"KELB_TAK_URL=http://[::1]:8080", "KELB_TAK_STREAM_URL=ws://[::1]:8080/api/stream",
        "KELB_TAK_COT_TCP=[::1]:8087"}},
      {"[::]", 8080, 0, 0, {"KELB_TAK_URL=http://127.0.0.1:8080", "KELB_TAK_STREAM_URL=ws://127.0.0.1:8080/api/stream"}},
      {"0.0.0.0", 0, 8446, 0, {"KELB_TAK_URL=https://127.0.0.1:8446", "KELB_TAK_STREAM_URL=wss://127.0.0.1:8446/api/stream"}},
      {"10.0.0.5", 0, 0, 8087, {"KELB_TAK_COT_TCP=10.0.0.5:8087"}},
  };
  PluginConfig e;
  e.name = "Radar";
  for (const Case& c : cases) {
    PluginServerInfo s{.dataDir = "/data", .version = "9.9", .name = "HQ", .bind = c.bind, .http = c.http,
                       .enroll = c.enroll, .tcp = c.tcp};
    auto env = pluginEnv(s, "/data/plugins/Radar", "secret", e);
    std::vector<std::string> addrs;
    for (const auto& v : only(env, "KELB_TAK_")) {
      if (v.starts_with("KELB_TAK_URL") || v.starts_with("KELB_TAK_STREAM") || v.starts_with("KELB_TAK_COT"))
        addrs.push_back(v);
    }
    EXPECT_EQ(addrs, c.want) << c.bind;
    const auto own = only(env, "KELB_TAK_");
    // The six fixed entries must head the list in this order whatever the row, so an address can
    // come only after them.
    EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + 6),
              (std::vector<std::string>{"KELB_TAK_PLUGIN=Radar", "KELB_TAK_PLUGIN_DATA=/data/plugins/Radar",
                                        "KELB_TAK_TOKEN=secret", "KELB_TAK_CA=/data/certs/ca.pem",
                                        "KELB_TAK_VERSION=9.9", "KELB_TAK_SERVER_NAME=HQ"}));
    // Every variable twice more, the values equal, after the whole list.
    for (const auto& v : own) {
      // 9 is the length of KELB_TAK_, so "KELB_TAK_TOKEN=secret" leaves "TOKEN=secret" to be
      // looked up under both legacy prefixes. A count of exactly 1 also catches doubled copies.
      const std::string rest = v.substr(9);
      EXPECT_EQ(std::count(env.begin(), env.end(), "BRISELTAKSERVER_" + rest), 1) << v;
      EXPECT_EQ(std::count(env.begin(), env.end(), "BRISELTAK_" + rest), 1) << v;
    }
    // In the first row 6 fixed entries and 3 addresses make 9, so the whole list holds 27 and the
    // first legacy copy stands at index 9.
    EXPECT_EQ(env.size(), own.size() * 3);
    EXPECT_EQ(env[own.size()], "BRISELTAKSERVER_PLUGIN=Radar");
  }
}

TEST(PluginEnv, SettingsAreDefaultsOverlaidByTheEntryAsTexts) {
  PluginManifest m;
  // The entry's 7 replaces the default 5 of n. The setting blank has neither a default nor a
  // value, so it is left out rather than sent as an empty text.
  m.settings = {PluginSetting{.key = "n", .defaultValue = "5"}, PluginSetting{.key = "blank"}};
  PluginConfig e;
  e.settings = {{"n", "7"}, {"extra", "x\"y"}};
  std::string http;
  EXPECT_EQ(pluginExtraEnv(m, e, &http),
            std::vector<std::string>{R"(KELB_TAK_PLUGIN_SETTINGS={"extra":"x\"y","n":"7"})"});
  // Without a manifest or settings the variable is still set, to an empty object, so a plugin can
  // parse it unconditionally.
  EXPECT_EQ(pluginExtraEnv(std::nullopt, PluginConfig{}, &http),
            std::vector<std::string>{"KELB_TAK_PLUGIN_SETTINGS={}"});
  EXPECT_TRUE(http.empty());
  m.http = true;
  std::string secret;
  auto withHttp = pluginExtraEnv(m, PluginConfig{}, &http, &secret);
  // The indexes below rely on this size and on the order settings, address, secret.
  ASSERT_EQ(withHttp.size(), 3u);
  EXPECT_TRUE(http.starts_with("127.0.0.1:"));
  EXPECT_EQ(withHttp[1], "KELB_TAK_PLUGIN_HTTP=" + http);
  // The proxy's secret: long, and new at every start.
  EXPECT_GE(secret.size(), 40u);
  EXPECT_EQ(withHttp[2], "KELB_TAK_PLUGIN_HTTP_SECRET=" + secret);
  std::string again;
  (void)pluginExtraEnv(m, PluginConfig{}, &http, &again);
  EXPECT_NE(again, secret);
}

TEST(PluginEnv, TheServersSecretsStayBehindAndTheEntryHasTheLastWord) {
  const std::vector<std::string> server = {
      "PATH=/usr/bin",          "HOME=/root",
      "KELB_TAK_ADMIN_PASSWORD=pw", "KELB_TAK_DATA=/d",
      "BRISELTAK_X=1",          "BRISELTAKSERVER_Y=2",
      "TS_AUTHKEY=tskey",       "AWS_ACCESS_KEY_ID=AK",
      "AWS_ACCESS_KEY=AK2",     "AWS_SECRET_ACCESS_KEY=SK",
      "AWS_SECRET_KEY=SK2",     "AWS_SESSION_TOKEN=ST",
      "AWS_CONTAINER_AUTHORIZATION_TOKEN=CT", "AWS_REGION=eu-west-1",
  };
  // AWS_REGION stays although it shares its prefix with the credentials, so a filter on AWS_ alone
  // would fail here.
  EXPECT_EQ(pluginInheritedEnv(server),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "AWS_REGION=eu-west-1"}));
  PluginConfig e;
  e.env = {{"PATH", "/opt/bin"}, {"AWS_SECRET_ACCESS_KEY", "mine"}};
  // PATH is replaced in place, while the AWS key, stripped from the inherited part, comes back at
  // the end because the entry names it. The settings get their legacy copies in this step;
  // KELB_TAK_PLUGIN is passed through without new ones.
  auto env = pluginProcessEnv(server, {"KELB_TAK_PLUGIN=Radar"}, {"KELB_TAK_PLUGIN_SETTINGS={}"}, e);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/opt/bin", "HOME=/root", "AWS_REGION=eu-west-1",
                                           "KELB_TAK_PLUGIN=Radar", "KELB_TAK_PLUGIN_SETTINGS={}",
                                           "BRISELTAKSERVER_PLUGIN_SETTINGS={}", "BRISELTAK_PLUGIN_SETTINGS={}",
                                           "AWS_SECRET_ACCESS_KEY=mine"}));
}

}  // namespace
}  // namespace kelb::server
