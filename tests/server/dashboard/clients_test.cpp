// Connected clients and known devices, driven over HTTP with real stream
// clients on the TCP port.
#include "fixture.hpp"
#include "server/devices/devices.hpp"

namespace kelb::server::test {
namespace {

std::vector<std::string> remotesOf(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& c : list.as_array()) out.emplace_back(c.at("remote").as_string());
  return out;
}

TEST_F(DashboardTest, ClientListFollowsGroupsAndAdministratorsDisconnect) {
  Start();
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto carol = device("carol", "CAROL-1", "Charlie");
  // The posting client is one of the server's own relays.
  ASSERT_EQ(send("admin", "POST", "/api/cot", event("POSTED-1", "a-f-G")).status, 200);

  auto all = parse(get("admin", "/api/clients"));
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.as_array().size(), 3u);
  std::vector<std::string> keys;
  for (const auto& kv : all.as_array()[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "remote", "user", "groups", "protocol", "connected",
                                            "lastSeen", "rx", "tx", "dropped", "info"}));
  const auto& api = all.as_array()[2].as_object();
  EXPECT_EQ(api.at("kind"), "api");
  EXPECT_EQ(api.at("name"), "REST API");
  EXPECT_EQ(api.at("internal"), true);

  // alice (group A) sees exactly the clients that write to A.
  auto mine = parse(get("alice", "/api/clients"));
  ASSERT_EQ(mine.as_array().size(), 1u);
  EXPECT_EQ(mine.as_array()[0].at("info").at("uid"), "ALICE-1");
  EXPECT_EQ(mine.as_array()[0].at("groups"), boost::json::array{"A"});

  auto r = send("alice", "DELETE", "/api/clients/1", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parse(r).at("error"), "administrator access required");
  r = send("admin", "DELETE", "/api/clients/abc", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse(r).at("error"), "no such client");
  r = send("admin", "DELETE", fmt::format("/api/clients/{}", api.at("id").to_number<std::uint64_t>()), "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r).at("error"), "this is a built-in listener of the server and cannot be disconnected");

  const auto carolID = srv_->Hub().ByUID("CAROL-1")->ID;
  r = send("admin", "DELETE", fmt::format("/api/clients/{}", carolID), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r), (boost::json::value{{"ok", true}}));
  EXPECT_TRUE(carol->WaitClosed(5s));
  EXPECT_TRUE(until([&] {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find("client disconnected by administrator") != std::string::npos &&
          l.find("by=admin") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_TRUE(until([&] { return !srv_->Hub().ByUID("CAROL-1"); }));
  EXPECT_EQ(remotesOf(parse(get("admin", "/api/clients"))).size(), 2u);
}

TEST_F(DashboardTest, DeviceListCorrectsStatusAndShowsOnlyWhatTheCallerMaySee) {
  Start();
  auto alice = device("alice", "ALICE-1", "Alpha");
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");
  Devices& reg = *srv_->DeviceRegister();
  // Stored "Disconnected" while the device is connected.
  reg.Seen(*srv_->Hub().ByUID("BOB-1"), kDisconnected);
  // Stored "Connected" while its client is gone.
  ClientPtr ghost = srv_->Hub().ByUID("CAROL-1");
  carol->Close();
  // The server records the leave after the hub has let go of the client:
  // the stale record is written once that one is in.
  ASSERT_TRUE(until([&] {
    auto d = reg.Get("CAROL-1");
    return !srv_->Hub().ByUID("CAROL-1") && d && d->lastStatus == kDisconnected;
  }));
  reg.Seen(*ghost, kConnected);
  ASSERT_TRUE(reg.Flush());

  auto status = [](const boost::json::value& list) {
    std::map<std::string, std::string> out;
    for (const auto& d : list.as_array())
      out[std::string(d.at("uid").as_string())] = std::string(d.at("lastStatus").as_string());
    return out;
  };
  EXPECT_EQ(status(parse(get("admin", "/api/devices"))),
            (std::map<std::string, std::string>{
                {"ALICE-1", "Connected"}, {"BOB-1", "Connected"}, {"CAROL-1", "Disconnected"}}));
  EXPECT_EQ(reg.Get("CAROL-1")->lastStatus, "Connected");
  EXPECT_EQ(reg.Get("BOB-1")->lastStatus, "Disconnected");
  // alice shares group A with bob; carol's device is of group B.
  EXPECT_EQ(status(parse(get("alice", "/api/devices"))),
            (std::map<std::string, std::string>{{"ALICE-1", "Connected"}, {"BOB-1", "Connected"}}));
  EXPECT_EQ(status(parse(get("carol", "/api/devices"))),
            (std::map<std::string, std::string>{{"CAROL-1", "Disconnected"}}));

  EXPECT_EQ(send("alice", "DELETE", "/api/devices/ALICE-1", "").status, 403);
  for (const char* uid : {"NO-SUCH", "a%2Fb", "CAROL-1"}) {
    auto r = send("admin", "DELETE", std::string("/api/devices/") + uid, "");
    EXPECT_EQ(r.status, 200) << uid;
    EXPECT_EQ(parse(r), (boost::json::value{{"ok", true}}));
  }
  EXPECT_FALSE(reg.Get("CAROL-1"));
  EXPECT_TRUE(reg.Get("BOB-1"));
  alice.reset();
  bob.reset();
  Restart();
  EXPECT_EQ(status(parse(get("admin", "/api/devices"))),
            (std::map<std::string, std::string>{{"ALICE-1", "Disconnected"}, {"BOB-1", "Disconnected"}}));
  // A forgotten device that reports again is registered anew.
  carol = device("carol", "CAROL-1", "Charlie");
  EXPECT_TRUE(until([&] { return status(parse(get("admin", "/api/devices"))).count("CAROL-1") == 1; }));
}

}  // namespace
}  // namespace kelb::server::test
