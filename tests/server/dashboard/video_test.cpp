// The dashboard's video feeds: a feed from a stream URL, the list, the
// announcement TAK clients receive (also after they connect), and deletion.
#include "fixture.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server::test {
namespace {

namespace bj = boost::json;

// gotUID looks only at what the client has already received and does not wait, so a check that
// something did not arrive needs a fence before it.
class DashVideoTest : public DashboardTest {
 protected:
  static bool gotUID(const TakClient& c, const std::string& uid) {
    for (const auto& r : c.got)
      if (r.ev.UID == uid) return true;
    return false;
  }
  // The server's own store, dereferenced without a check: it lets a test compare an API answer
  // with the stored record, or change a feed without going through the API.
  Videos& store() { return *srv_->VideoFeeds(); }
};

// Three accepted feeds, then a table of refused ones, then the list as four users see it. The
// later counts rest on the earlier posts: alice's and bob's feeds are both visible to alice,
// carol's is in group B only.
TEST_F(DashVideoTest, FeedsFromStreamURLs) {
  Start();
  auto r = send("alice", "POST", "/api/video", R"({"url": "rtsp://cam.example:8554/live/a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value f = parse(r);
  const std::string uid(f.at("uid").as_string());
  EXPECT_FALSE(uid.empty());
  // The request gave no alias, so the path of the URL serves as one.
  EXPECT_EQ(f.at("alias"), "/live/a");
  EXPECT_EQ(f.at("protocol"), "rtsp");
  EXPECT_EQ(f.at("address"), "cam.example");
  EXPECT_EQ(f.at("port"), 8554);
  EXPECT_EQ(f.at("path"), "/live/a");
  EXPECT_EQ(f.at("groups"), bj::array{"A"});
  EXPECT_EQ(f.at("creator"), "alice");
  EXPECT_EQ(f.at("active"), true);
  auto stored = store().Get(uid);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Updated.IsZero());
  // The whole answer is compared with the stored record, so a member that is set in only one of
  // them fails here.
  EXPECT_EQ(f, json::ToValue(*stored).value());

  // Without a scheme the text is the address and the alias; an alias and
  // a position given are kept.
  r = send("bob", "POST", "/api/video", R"({"url": " cam1 ", "latitude": 50.5, "longitude": "-8.25"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("address"), "cam1");
  EXPECT_EQ(parse(r).at("alias"), "cam1");
  // Sent as the number 50.5 and read back as text; the longitude was sent as text. Both forms are
  // accepted and stored as strings.
  EXPECT_EQ(parse(r).at("latitude"), "50.5");
  EXPECT_EQ(parse(r).at("longitude"), "-8.25");
  r = send("carol", "POST", "/api/video",
           R"({"url": "srt://10.1.1.1:9000", "alias": "Gate", "groups": ["B"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("alias"), "Gate");

  struct Bad {
    std::string body;
    int status;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"({"url": "   "})", 400, "a stream URL is required"},
           {R"({})", 400, "a stream URL is required"},
           {R"({"url": 5})", 400, "a stream URL is required"},
           {"nonsense", 400, "a stream URL is required"},
           {R"J({"url": "javascript:alert(1)"})J", 400, "that is not a stream URL"},
           {R"({"url": "DATA:text/html,x"})", 400, "that is not a stream URL"},
           {R"({"url": "file:///etc/passwd"})", 400, "that is not a stream URL"},
           {R"({"url": "VBScript:x"})", 400, "that is not a stream URL"},
           {R"({"url": "rtsp://cam/a\r\nb"})", 400, "that is not a stream URL"},
           {R"({"url": "rtsp://cam/a\u0000"})", 400, "that is not a stream URL"},
           {R"({"url": "rtsp://cam/a", "latitude": "north"})", 400, "latitude and longitude must be numbers"},
           {R"({"url": "rtsp://cam/a", "longitude": "1e999"})", 400,
            "latitude and longitude must be numbers"},
           {R"({"url": "rtsp://cam/a", "longitude": true})", 400, "latitude and longitude must be numbers"},
           {R"({"url": "rtsp://cam/a", "groups": ["B"]})", 403, "you are not in group \"B\""},
           {R"({"url": "rtsp://cam/a", "groups": ["Nope"]})", 400, "no such group \"Nope\""},
       }) {
    r = send("alice", "POST", "/api/video", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(errorOf(r), b.error) << b.body;
  }
  // The three accepted posts and nothing from the table: a refused request leaves no feed behind.
  EXPECT_EQ(store().Len(), 3);

  // The list: the stored members at the top level and the playable URL.
  bj::value list = parse(get("alice", "/api/video"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  for (const auto& e : list.as_array()) {
    auto s = store().Get(std::string(e.at("uid").as_string()));
    ASSERT_TRUE(s);
    // Equality with the stored members plus url also proves that the list adds nothing else.
    bj::value want = json::ToValue(*s).value();
    want.as_object()["url"] = s->URL();
    EXPECT_EQ(e, want);
  }
  std::vector<std::string> urls;
  for (const auto& e : list.as_array()) urls.emplace_back(e.at("url").as_string());
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"rtsp://cam.example:8554/live/a", "rtsp://cam1"}));
  EXPECT_EQ(parse(get("carol", "/api/video")).as_array().size(), 1u);
  // The administrator sees all three feeds, across the groups.
  EXPECT_EQ(parse(get("admin", "/api/video")).as_array().size(), 3u);
}

TEST_F(DashVideoTest, SharedFeedsReachTheirGroupsAndStayCached) {
  Start();
  // Both devices connect before the share, so what they receive or miss is the live announcement.
  auto bob = device("bob", "BOB-1", "Bravo");
  auto carol = device("carol", "CAROL-1", "Charlie");
  auto r = send(
      "alice", "POST", "/api/video",
      R"({"url": "rtsp://cam.example/live/a", "alias": "Gate", "latitude": "50.1", "longitude": "8.2"})");
  ASSERT_EQ(r.status, 200);
  const std::string uid(parse(r).at("uid").as_string());

  r = send("alice", "POST", "/api/video/" + uid + "/share", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r), (bj::value{{"ok", true}}));
  auto got = waitUID(*bob, uid);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ev.Type, "b-i-v");
  EXPECT_EQ(got->ev.Callsign(), "Gate");
  EXPECT_EQ(got->ev.DetailAttr("__video", "url"), "rtsp://cam.example/live/a");
  // The feed keeps its position as text; the announcement carries it as a number.
  EXPECT_DOUBLE_EQ(got->ev.Point.Lat, 50.1);
  EXPECT_TRUE(cached(uid));
  // Without the fence the next check could pass merely because the announcement was still on its
  // way to carol.
  fence(*carol, "FENCE-V1");
  EXPECT_FALSE(gotUID(*carol, uid));

  // A client of the group that connects later learns of it from the cache.
  auto late = client("alice");
  EXPECT_TRUE(waitUID(*late, uid));

  // A feed of no group reaches everyone.
  Videos& v = store();
  auto f = v.Get(uid);
  ASSERT_TRUE(f);
  f->Groups.clear();
  ASSERT_TRUE(v.Put(*f));
  // Bob did not create the feed, so this also shows that sharing is not reserved for the creator.
  ASSERT_EQ(send("bob", "POST", "/api/video/" + uid + "/share", "").status, 200);
  // Carol had nothing with this UID before, so only the second share can satisfy the wait.
  EXPECT_TRUE(waitUID(*carol, uid));

  // Missing and hidden feeds.
  f->Groups = {"A"};
  ASSERT_TRUE(v.Put(*f));
  // Carol may not see the feed and "nope" does not exist. Both get the same status and text, so
  // the answer does not reveal that a hidden feed exists.
  for (const auto& [user, id] :
       std::vector<std::pair<std::string, std::string>>{{"carol", uid}, {"alice", "nope"}}) {
    r = send(user, "POST", "/api/video/" + id + "/share", "");
    EXPECT_EQ(r.status, 404) << user;
    EXPECT_EQ(errorOf(r), "video not found");
  }
}

TEST_F(DashVideoTest, OnlyTheCreatorOrAnAdministratorDeletes) {
  Start();
  auto r = send("alice", "POST", "/api/video", R"({"url": "rtsp://cam/a"})");
  ASSERT_EQ(r.status, 200);
  const std::string uid(parse(r).at("uid").as_string());
  r = send("alice", "DELETE", "/api/video/nope", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "video not found");
  // Bob is refused with 403, not the 404 of an unknown feed.
  r = send("bob", "DELETE", "/api/video/" + uid, "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "only the creator or an administrator can delete this feed");
  r = send("alice", "DELETE", "/api/video/" + uid, "");
  EXPECT_EQ(r.status, 200);
  // A deletion answers with an empty body, unlike a share, which answers {"ok": true}.
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(store().Get(uid));

  r = send("bob", "POST", "/api/video", R"({"url": "rtsp://cam/b"})");
  const std::string other(parse(r).at("uid").as_string());
  EXPECT_EQ(send("admin", "DELETE", "/api/video/" + other, "").status, 200);
  EXPECT_EQ(store().Len(), 0);
}

}  // namespace
}  // namespace kelb::server::test
