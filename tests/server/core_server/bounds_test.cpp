// The bounded tables of a running server, driven from outside with small
// limits: CoT over real TCP and UDP sockets, the figures read from the
// metrics scrape and the lists from the REST API. Emergencies (stale alerts
// never listed, a cap, stale ones swept with the repeater off), contacts a
// UDP input hears (a cap, stale ones unlisted), the last-known cache (the
// oldest replaced makes room, a late joiner is replayed the rest) and the
// track index (the track silent longest makes room, said once in the log).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "../http/support.hpp"
#include "cmd/proc.hpp"
#include "prom_parser.hpp"
#include "server/core/server.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/history/history.hpp"
#include "server/hub/hub.hpp"
#include "server/transport/tak_client.hpp"

namespace kelb::server::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelb::testing::Received;
using kelb::testing::TakClient;

// A CoT event; stale is its stale time from now.
std::string event(const std::string& uid, const std::string& type, std::chrono::milliseconds stale,
                  const std::string& detail = {}, double lat = 50.1) {
  const cot::Time now = cot::Now();
  return fmt::format(R"(<event version="2.0" uid="{}" type="{}" how="m-g" time="{}" start="{}" stale="{}">)"
                     R"(<point lat="{}" lon="8.25" hae="10" ce="5" le="5"/><detail>{}</detail></event>)",
                     uid, type, cot::FormatTime(now), cot::FormatTime(now), cot::FormatTime(now + stale), lat,
                     detail);
}

std::string alert(const std::string& uid, std::chrono::milliseconds stale) {
  return event(
      uid, "b-a-o-tbl", stale,
      fmt::format(R"(<emergency type="911 Alert">{}</emergency><contact callsign="{}"/>)", uid, uid));
}

std::string position(const std::string& uid, std::chrono::milliseconds stale = 5min, double lat = 50.1) {
  return event(uid, "a-f-G-U-C", stale,
               fmt::format(R"(<contact callsign="CS-{}" endpoint="*:-1:stcp"/>)", uid), lat);
}

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Bounds : public ::testing::Test {
 protected:
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A server with anonymous TCP and UDP inputs, the HTTP port and metrics;
  // limits are the members of "limits".
  void Start(const std::string& limits) {
    root_ = kelb::testing::TempDir("kelb-bounds");
    tcp_ = kelb::testing::FreePort();
    udp_ = kelb::testing::FreePort();
    http_ = kelb::testing::FreePort();
    std::ofstream(fs::path(root_) / "config.json") << fmt::format(
        R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
             "ports": {{"tcp": {}, "tcpAlt": 0, "tls": 0, "udp": {}, "http": {}, "https": 0, "enroll": 0,
                       "websocket": 0, "api": 0}},
             "metrics": {{"enabled": true}}, "repeater": {{"enabled": false, "intervalSec": 1}},
             "limits": {{{}}}}})",
        tcp_, udp_, http_, limits);
    auto s = Server::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->EnsureAdmin("admin-pass-1"));
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::unique_ptr<TakClient> client() {
    auto c = std::make_unique<TakClient>();
    EXPECT_TRUE(c->Connect(tcp_, false));
    return c;
  }

  void sendUDP(const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(udp_));
    EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  CurlResult get(const std::string& path) {
    return curl({"-u", "admin:admin-pass-1", fmt::format("http://127.0.0.1:{}{}", http_, path)});
  }

  // The value of a series of the metrics scrape; -1 when it is missing.
  double metric(const std::string& family, const std::string& table = {}) {
    auto r = get("/metrics");
    EXPECT_EQ(r.status, 200);
    auto p = parseProm(r.body);
    EXPECT_TRUE(p.errors.empty()) << p.errors.front();
    for (const PromSeries& s : p.families[family].series) {
      auto t = s.labels.find("table");
      if (table.empty() || (t != s.labels.end() && t->second == table)) return s.value;
    }
    return -1;
  }

  // The UIDs of a JSON list of objects at path, in order.
  std::vector<std::string> uids(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array()) out.emplace_back(e.at("uid").as_string());
    return out;
  }

  std::string root_;
  std::unique_ptr<Server> srv_;
  int tcp_ = 0, udp_ = 0, http_ = 0;
};

TEST_F(Bounds, EmergenciesStaleOnesLeaveAndTheOldestMakesRoom) {
  Start(R"("emergencyLimit": 2)");
  auto c = client();
  auto listed = [&] {
    std::vector<std::string> l = uids("/api/emergencies");
    std::sort(l.begin(), l.end());
    return l;
  };
  // Stale on arrival: never listed.
  ASSERT_TRUE(c->Send(alert("over", -1000ms)));
  ASSERT_TRUE(c->Send(alert("brief", 3000ms)));
  ASSERT_TRUE(c->Send(alert("e1", 10min)));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_emergencies_active") == 2; }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"brief", "e1"}));
  EXPECT_EQ(metric("kelb_tak_table_evictions_total", "emergencies"), 0);
  EXPECT_EQ(metric("kelb_tak_table_evictions_total", "emergencies"), 0);

  // The repeater is off: the sweep of its interval drops the stale alert.
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_emergencies_active") == 1; }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"e1"}));

  // Full: the alert raised longest ago goes; a renewed one counts as new.
  ASSERT_TRUE(c->Send(alert("e2", 10min)));
  ASSERT_TRUE(c->Send(alert("e1", 10min)));
  ASSERT_TRUE(c->Send(alert("e3", 10min)));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_table_evictions_total", "emergencies") == 1; }));
  EXPECT_EQ(listed(), (std::vector<std::string>{"e1", "e3"}));
  EXPECT_EQ(metric("kelb_tak_emergencies_active"), 2);
}

TEST_F(Bounds, ContactsOfAUDPInputHaveACapAndLeaveWhenStale) {
  Start(R"("contactLimit": 3)");
  for (const char* uid : {"u0", "u1", "u2", "u1", "u3", "u4"}) sendUDP(position(uid));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_table_evictions_total", "contacts") == 2; }));
  std::vector<std::string> listed = uids("/Marti/api/contacts/all");
  std::sort(listed.begin(), listed.end());
  // u0 was heard from longest ago and made room for u3, then u2 (u1 spoke
  // again) for u4.
  EXPECT_EQ(listed, (std::vector<std::string>{"u1", "u3", "u4"}));

  sendUDP(position("u5", 3000ms));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_table_evictions_total", "contacts") == 3; }));
  listed = uids("/Marti/api/contacts/all");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "u5"), listed.end());
  // Its report went stale: no longer listed, whatever the sweep's time.
  ASSERT_TRUE(eventually([&] {
    listed = uids("/Marti/api/contacts/all");
    return std::find(listed.begin(), listed.end(), "u5") == listed.end();
  }));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"u3", "u4"}));
  EXPECT_EQ(srv_->Hub().ByUID("u1"), nullptr) << "u1 made room for u5";
}

TEST_F(Bounds, FullCacheReplaysTheNewestToALateJoiner) {
  Start(R"("cacheLimit": 3)");
  auto c = client();
  for (const char* uid : {"m1", "m2", "m3"}) ASSERT_TRUE(c->Send(event(uid, "a-h-G", 10min)));
  ASSERT_TRUE(c->Send(event("m1", "a-n-G", 10min)));
  ASSERT_TRUE(c->Send(event("m4", "a-h-G", 10min)));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_table_evictions_total", "cache") == 1; }));
  EXPECT_EQ(metric("kelb_tak_cached_items"), 3);

  auto late = client();
  ASSERT_TRUE(late->WaitFor([](const Received& x) { return x.ev.UID == "m4"; }));
  std::vector<std::string> replayed;
  for (const Received& r : late->got) {
    if (r.ev.UID.starts_with("m")) replayed.push_back(r.ev.UID + " " + r.ev.Type);
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"m3 a-h-G", "m1 a-n-G", "m4 a-h-G"}));
}

TEST_F(Bounds, FullTrackIndexDropsTheTrackSilentLongest) {
  Start(R"("trackLimit": 2)");
  History* h = srv_->CoTHistory();
  ASSERT_NE(h, nullptr);
  auto c = client();
  ASSERT_TRUE(c->Send(position("t1")));
  ASSERT_TRUE(c->Send(position("t2")));
  ASSERT_TRUE(c->Send(position("t1", 5min, 50.2)));
  ASSERT_TRUE(c->Send(position("t3")));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_table_evictions_total", "tracks") == 1; }));
  // t1 spoke again after t2, so t2 was the one silent longest.
  EXPECT_TRUE(h->Track("t2", cot::Time{}, {}).second.empty());
  EXPECT_EQ(h->Track("t1", cot::Time{}, {}).second.size(), 2u);
  EXPECT_EQ(h->Track("t3", cot::Time{}, {}).second.size(), 1u);
  ASSERT_TRUE(c->Send(position("t4")));
  ASSERT_TRUE(eventually([&] { return metric("kelb_tak_table_evictions_total", "tracks") == 2; }));
  EXPECT_EQ(h->TrackCount(), 2u);
  EXPECT_TRUE(h->Track("t1", cot::Time{}, {}).second.empty());
  int said = 0;
  for (const std::string& l : srv_->Logs().Tail()) said += l.find("track index full") != std::string::npos;
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace kelb::server::test
