// GET /api/peers driven with curl: one row per configured link with its
// live state, the link's secret kept out of the address, administrators only.
#include <boost/json/parse.hpp>

#include "server/federation/fed_admin_fixture.hpp"

namespace kelb::server::test {
namespace {

bj::object peerRow(const bj::array& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.is_object() && r.as_object().contains("name") && r.as_object().at("name").as_string() == name) {
      return r.as_object();
    }
  }
  return {};
}

TEST(PeerStatusAPI, RowsOfEveryLinkForAdministratorsOnly) {
  // The link signs in with the user of its address.
  auto partner = startNode("partner", "", [](Server& s) {
    ASSERT_TRUE(s.Directory().AddUser("linkuser", "link-secret-9", false, {}));
  });
  ASSERT_TRUE(partner->srv);
  auto a = apiNode("alpha");
  ASSERT_TRUE(a->n->srv);

  auto none = a->get("/api/peers");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(parseJSON(none.body), bj::value(bj::array())) << none.body;

  const int dead = kelb::testing::FreePort();
  auto put =
      a->call("PUT", "/api/settings",
              fmt::format(R"({{"peers": [{}, {}]}})",
                          peerJSON("to-partner",
                                   fmt::format("tcp://linkuser:link-secret-9@127.0.0.1:{}", partner->tcp),
                                   R"("direction": "out")"),
                          peerJSON("nowhere", fmt::format("tcp://127.0.0.1:{}", dead))));
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(a->n->waitState("to-partner", "connected", 15s)) << a->n->logs();
  ASSERT_TRUE(a->n->waitRow(
      "nowhere", [](const PeerStatus& r) { return !r.error.empty(); }, 15s));

  auto r = a->get("/api/peers");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"].rfind("application/json", 0), 0u) << r.headers["content-type"];
  EXPECT_EQ(r.body.find("link-secret-9"), std::string::npos) << r.body;
  auto v = parseJSON(r.body);
  ASSERT_TRUE(v.is_array()) << r.body;
  ASSERT_EQ(v.as_array().size(), 2u) << r.body;

  auto up = peerRow(v.as_array(), "to-partner");
  ASSERT_FALSE(up.empty()) << r.body;
  for (const char* key : {"name", "url", "direction", "state", "since", "attempts", "rx", "tx", "contacts"}) {
    EXPECT_TRUE(up.contains(key)) << key << " in " << r.body;
  }
  EXPECT_EQ(up.at("state").as_string(), "connected");
  EXPECT_EQ(up.at("direction").as_string(), "out");
  EXPECT_FALSE(up.contains("error")) << r.body;
  EXPECT_EQ(std::string(up.at("url").as_string()).find("link-secret-9"), std::string::npos);
  EXPECT_NE(std::string(up.at("url").as_string()).find(fmt::format("127.0.0.1:{}", partner->tcp)),
            std::string::npos)
      << r.body;

  auto down = peerRow(v.as_array(), "nowhere");
  ASSERT_FALSE(down.empty()) << r.body;
  EXPECT_EQ(down.at("direction").as_string(), "both");
  ASSERT_TRUE(down.contains("error")) << r.body;
  EXPECT_FALSE(down.at("error").as_string().empty());

  auto plain = a->call("GET", "/api/peers", {}, "plain");
  EXPECT_EQ(plain.status, 403) << plain.body;
  EXPECT_NE(plain.body.find("administrator access required"), std::string::npos) << plain.body;
  auto nobody = a->call("GET", "/api/peers", {}, "");
  EXPECT_EQ(nobody.status, 401) << nobody.body;
}

}  // namespace
}  // namespace kelb::server::test
