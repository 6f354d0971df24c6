// The hub's own rules where a socket cannot show them: rooms that nobody
// joins end after two minutes and are bounded per user, the order of what a
// move between rooms tells the two rooms, and the bytes presence costs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/calls/calls.hpp"
#include "server/frame/config.hpp"

namespace kelb::server::test {
namespace {

namespace js = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string strOf(const js::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<" + js::serialize(v) + ">";
}

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    CallsDeps d;
    auto cfg = std::make_shared<const Config>();
    d.config = [cfg] { return cfg; };
    d.now = [this] { return now_; };
    hub_ = std::make_shared<callHub>(std::move(d));
  }
  std::shared_ptr<callConn> open(const std::string& user, std::vector<std::string> groups = {"A"}) {
    auto c = std::make_shared<callConn>();
    c->id = fmt::format("id-{}", ++n_);
    c->user = user;
    c->groups = std::move(groups);
    c->wake = [this, id = c->id] { woken_.push_back(id); };
    hub_->open(c, "[]");
    drain(*c);
    return c;
  }
  static std::vector<js::object> drain(callConn& c) {
    std::vector<js::object> out;
    while (auto m = c.pop()) out.push_back(js::parse(*m).as_object());
    return out;
  }
  void send(callConn& c, const js::object& m) { hub_->callMessage(c, js::serialize(m)); }
  void ring(callConn& c, const std::string& room, js::array to = {}) {
    send(c, {{"t", "ring"}, {"room", room}, {"to", std::move(to)}});
  }
  js::object join(callConn& c, const std::string& room) {
    send(c, {{"t", "join"}, {"room", room}});
    auto got = drain(c);
    return got.empty() ? js::object{} : got.back();
  }

  Clock::time_point now_ = Clock::now();
  int n_ = 0;
  std::vector<std::string> woken_;
  std::shared_ptr<callHub> hub_;
};

TEST_F(HubTest, RoomsWithoutMembersEndAndAreBoundedPerUser) {
  auto a = open("a");
  auto b = open("b");
  for (int i = 0; i < kCallMaxIdleRooms + 5; ++i) ring(*a, fmt::format("room-{:02}", i));
  EXPECT_EQ(hub_->rooms(), static_cast<size_t>(kCallMaxIdleRooms))
      << "rings of further new rooms are ignored";
  EXPECT_EQ(strOf(join(*a, "room-24").at("t")), "error");
  // Another user is not held back by a's rooms.
  ring(*b, "b-room");
  EXPECT_EQ(hub_->rooms(), static_cast<size_t>(kCallMaxIdleRooms) + 1);

  // A joined room no longer counts against its holder.
  EXPECT_EQ(strOf(join(*a, "room-00").at("t")), "peers");
  ring(*a, "one-more");
  EXPECT_EQ(strOf(join(*a, "one-more").at("t")), "peers");

  // A ring keeps its room; two minutes after the last ring an unjoined room
  // is gone and its name free for anybody.
  now_ += 90s;
  ring(*a, "room-01");
  ring(*b, "room-02", {"a"});
  EXPECT_TRUE(drain(*a).empty()) << "room-02 still stood: b was neither member nor invited";
  now_ += 31s;
  ring(*b, "room-02", {"a"});
  auto got = drain(*a);
  ASSERT_EQ(got.size(), 1u) << "room-02 ended; b made it anew";
  EXPECT_EQ(strOf(got[0].at("from")), "b");
  EXPECT_EQ(strOf(join(*a, "room-03").at("error")), "the call has ended or you were not invited");
  EXPECT_EQ(strOf(join(*a, "room-01").at("t")), "peers") << "rung 31 s ago, within its time";
  EXPECT_EQ(strOf(join(*b, "b-room").at("t")), "error") << "b-room ended unjoined";
}

TEST_F(HubTest, MovingTellsTheOldRoomBeforeTheNewOne) {
  auto x = open("x");
  auto m1 = open("m1");
  auto m2 = open("m2");
  ring(*x, "room-a", {"m1"});
  ring(*m2, "room-b", {"x"});
  join(*x, "room-a");
  join(*m1, "room-a");
  join(*m2, "room-b");
  for (auto* c : {x.get(), m1.get(), m2.get()}) drain(*c);
  woken_.clear();
  auto peers = join(*x, "room-b");
  EXPECT_EQ(peers.at("peers"), (js::array{js::object{{"id", m2->id}, {"user", "m2"}}}));
  EXPECT_EQ(woken_, (std::vector<std::string>{m1->id, m2->id, x->id}));
  EXPECT_EQ(strOf(drain(*m1)[0].at("t")), "left");
  EXPECT_EQ(strOf(drain(*m2)[0].at("t")), "joined");
}

TEST_F(HubTest, QueueHoldsSixtyFourAndDropsTheRest) {
  auto a = open("a");
  auto b = open("b");
  for (int i = 0; i < 100; ++i) ring(*a, "ring-room", {"b"});
  EXPECT_EQ(drain(*b).size(), kCallQueue);
  ring(*a, "ring-room", {"b"});
  EXPECT_EQ(drain(*b).size(), 1u) << "a drained queue takes messages again";
}

TEST_F(HubTest, PresenceGoesOnlyWhereAListChanges) {
  // 20 users in two groups, two sockets each.
  std::vector<std::shared_ptr<callConn>> all;
  for (int u = 0; u < 20; ++u) {
    for (int k = 0; k < 2; ++k) all.push_back(open(fmt::format("u{}", u), {u % 2 ? "odd" : "even"}));
  }
  for (auto& c : all) drain(*c);
  auto count = [&] {
    size_t n = 0;
    for (auto& c : all) n += drain(*c).size();
    return n;
  };
  // A user's third socket changes nobody else's list; a new user's first
  // one changes the list of every socket of its group.
  all.push_back(open("u0", {"even"}));
  EXPECT_EQ(count(), 0u);
  all.push_back(open("new", {"even"}));
  EXPECT_EQ(count(), 21u) << "the sockets of the ten users of its group";
  hub_->close(all.back());
  all.pop_back();
  EXPECT_EQ(count(), 21u);
  hub_->close(all.back());
  all.pop_back();
  EXPECT_EQ(count(), 0u);
  for (auto& c : all) {
    EXPECT_EQ(c->presence.size(), 9u) << c->user;
  }
}

}  // namespace
}  // namespace kelb::server::test
