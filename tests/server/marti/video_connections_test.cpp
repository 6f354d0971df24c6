// The TAK video connection endpoints of a running server, driven with curl:
// one feed replaced from a version 2 connection, the older servlets that
// create, delete and share feeds, who may do what to whose feed, and that
// camera credentials never reach a log.
#include "fixture.hpp"
#include "server/frame/log_buffer.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server::test {
namespace {

class VideoConnections : public MartiServer {
 protected:
  // The form goes in the body, as TAK clients send it.
  CurlResult form(const std::string& path, const std::string& user, const std::string& body) {
    const std::string file = (fs::path(root_) / "form.txt").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    return get(
        path, user,
        {"-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", "@" + file});
  }
  CurlResult put(const std::string& uid, const std::string& user, const std::string& body) {
    return send("PUT", "/Marti/api/video/" + uid, user, body);
  }
  std::optional<VideoFeed> stored(const std::string& uid) { return srv_->VideoFeeds()->Get(uid); }
  bool logged(std::string_view what) {
    for (const auto& l : srv_->Logs().Tail())
      if (l.find(what) != std::string::npos) return true;
    for (const char* file : {"access.log", "audit.log"}) {
      if (readAll(fs::path(root_) / "logs" / file).find(what) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(VideoConnections, PutCreatesThenOnlyTheCreatorOrAnAdministratorReplaces) {
  const std::string body = R"({"alias":"","classification":"U","feeds":[
      {"alias":"Gate cam","url":"rtsp://viewer:cam-secret-1@10.1.1.5:8554/live?x=1","macAddress":"aa",
       "roverPort":"5000","ignoreEmbeddedKLV":"TRUE","networkTimeout":"5000","bufferTime":"200",
       "rtspReliable":"0","latitude":"50.1","longitude":"8.2","fov":"60","heading":"90","range":"100"},
      {"alias":"second","url":"rtsp://other/x"}]})";
  CurlResult made = put("cam-1", "alice", body);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.headers["content-type"], "application/json");
  bj::value v = parse(made.body);
  EXPECT_EQ(v.at("uuid").as_string(), "cam-1");
  EXPECT_EQ(v.at("alias").as_string(), "Gate cam");
  ASSERT_EQ(v.at("feeds").as_array().size(), 1u);
  EXPECT_EQ(v.at("feeds").at(0).at("url").as_string(), "rtsp://viewer:cam-secret-1@10.1.1.5:8554/live?x=1");
  auto f = stored("cam-1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Creator, "alice");
  EXPECT_EQ(f->Groups, (std::vector<std::string>{"A"}));
  EXPECT_EQ(f->Protocol, "rtsp");
  EXPECT_EQ(f->Port, 8554);
  EXPECT_EQ(f->Path, "/live?x=1");
  EXPECT_TRUE(f->IgnoreKLV);
  EXPECT_EQ(f->Timeout, "5000");
  EXPECT_EQ(f->Buffer, "200");
  EXPECT_EQ(f->PreferredMAC, "aa");
  EXPECT_EQ(f->Range, "100");
  EXPECT_EQ(f->Classification, "U");
  EXPECT_TRUE(f->Active);

  // Another user who cannot see it: not found; one who can but did not
  // make it: refused. Neither changes it.
  CurlResult hidden = put("cam-1", "bob", body);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(parse(hidden.body).at("error").as_string(), "no such video feed");
  CurlResult other = put("cam-1", "carol", body);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(parse(other.body).at("error").as_string(),
            "only the creator or an administrator can change this video");
  EXPECT_EQ(stored("cam-1")->Alias, "Gate cam");

  // An administrator replaces every field but the creator and groups.
  CurlResult admin =
      put("cam-1", admin_, R"({"alias":"Renamed","active":false,"feeds":[{"url":"http://h/p"}]})");
  ASSERT_EQ(admin.status, 200) << admin.body;
  f = stored("cam-1");
  EXPECT_EQ(f->Alias, "Renamed");
  EXPECT_FALSE(f->Active);
  EXPECT_EQ(f->Timeout, "");
  EXPECT_EQ(f->Range, "");
  EXPECT_FALSE(f->IgnoreKLV);
  EXPECT_EQ(f->Creator, "alice");
  EXPECT_EQ(f->Groups, (std::vector<std::string>{"A"}));

  for (const char* bad : {R"({"alias":"x","feeds":[]})", R"({"alias":"x"})", "not json", ""}) {
    SCOPED_TRACE(bad);
    CurlResult r = put("cam-2", "alice", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r.body).at("error").as_string(), "expected a video connection with at least one feed");
  }
  EXPECT_FALSE(stored("cam-2"));
  // The password went into the store, never into a log.
  EXPECT_FALSE(logged("cam-secret-1"));
}

TEST_F(VideoConnections, ServletsCreateReplaceAndDelete) {
  CurlResult made =
      form("/Marti/vcu", "alice",
           "alias=Door&protocol=rtsp&address=user%3Aform-secret-2%40cam.local&port=554x&path=%2Fs"
           "&ignoreEmbeddedKLV=TRUE&active=FALSE&latitude=1&longitude=2");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.headers["content-type"], "text/plain; charset=utf-8");
  const std::string uid = made.body;
  ASSERT_EQ(uid.size(), 36u);
  auto f = stored(uid);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Port, 0);
  EXPECT_FALSE(f->IgnoreKLV);
  EXPECT_TRUE(f->Active);
  EXPECT_EQ(f->Creator, "alice");
  EXPECT_TRUE(logged("video feed saved"));

  // Replaced whole by its creator under its uid; "0" makes it inactive.
  CurlResult again = form("/Marti/vcu", "alice", "feedId=" + uid + "&address=cam2.local&port=8554&active=0");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, uid);
  f = stored(uid);
  EXPECT_EQ(f->Address, "cam2.local");
  EXPECT_EQ(f->Alias, "");
  EXPECT_EQ(f->Port, 8554);
  EXPECT_FALSE(f->Active);

  struct Case {
    std::string user, body;
    int status;
    std::string text;
  } cases[] = {
      {"bob", "uuid=" + uid + "&address=x", 404, "no such video feed"},
      {"carol", "uuid=" + uid + "&address=x", 403,
       "only the creator or an administrator can change this video"},
      {"alice", "alias=no-address", 400, "address is required"},
      {"alice", "address=" + std::string(1100 * 1024, 'a'), 400, "address is required"},
      {"alice", "uuid=kelb-tak-live-cam&address=x", 403,
       "only the creator or an administrator can change this video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.body.substr(0, 50));
    CurlResult r = form("/Marti/vcu", c.user, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(stored(uid)->Address, "cam2.local");

  // A feed without creator or groups (configured by hand) is deleted only
  // by an anonymous caller or an administrator.
  VideoFeed bare = feedFromURL("rtsp://bare.local/x");
  bare.UID = "bare-1";
  ASSERT_TRUE(srv_->VideoFeeds()->Put(bare));
  CurlResult refused = get("/Marti/vcm?id=bare-1", "alice", {"-X", "DELETE"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "only the creator or an administrator can delete this feed");
  EXPECT_EQ(get("/Marti/vcm?uid=bare-1", "", {"-X", "DELETE"}).status, 200);
  EXPECT_FALSE(stored("bare-1"));

  // Another group's feed is not found; its creator and administrators delete.
  CurlResult bob = get("/Marti/vcm?feedId=" + uid, "bob", {"-X", "DELETE"});
  EXPECT_EQ(bob.status, 404);
  EXPECT_EQ(bob.body, "no such video feed");
  EXPECT_EQ(get("/Marti/vcm?id=" + uid, "carol", {"-X", "DELETE"}).status, 403);
  CurlResult mine = get("/Marti/vcm?id=" + uid, "alice", {"-X", "DELETE"});
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, "");
  EXPECT_FALSE(stored(uid));
  EXPECT_EQ(get("/Marti/vcm?id=" + uid, admin_, {"-X", "DELETE"}).status, 404);
  EXPECT_EQ(get("/Marti/vcm", admin_, {"-X", "DELETE"}).status, 404);

  // Neither the body's fields nor a query's camera password reach a log.
  CurlResult q = form("/Marti/vcu?address=rtsp%3A%2F%2Fu%3Aquery-secret-3%40h%2Fx", "alice", "");
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_TRUE(until([&] { return logged("/Marti/vcu"); }));
  EXPECT_FALSE(logged("form-secret-2"));
  EXPECT_FALSE(logged("query-secret-3"));
}

TEST_F(VideoConnections, ShareReachesTheNamedContactsOnly) {
  auto uidClient = tcpClient("alice");
  ASSERT_TRUE(uidClient->Send(selfReport("ANDROID-1", "Alpha")));
  auto bravo = tcpClient("bob");
  ASSERT_TRUE(bravo->Send(selfReport("B-1", "Bravo")));
  auto charlie = tcpClient("carol");
  ASSERT_TRUE(charlie->Send(selfReport("C-1", "Charlie")));
  auto delta = tcpClient("carol");
  ASSERT_TRUE(delta->Send(selfReport("D-1", "Delta")));
  for (const char* uid : {"ANDROID-1", "B-1", "C-1", "D-1"}) ASSERT_TRUE(waitUID(uid));

  CurlResult made = form("/Marti/vcu", "alice",
                         "uuid=share-cam&alias=Share&protocol=rtsp&address=cam.local&port=554&path=%2Flive");
  ASSERT_EQ(made.status, 200) << made.body;
  CurlResult shared =
      form("/Marti/vcs", "alice", "feedId=share-cam&contacts=ANDROID-1%7CBravo%2C+%2CCharlie");
  EXPECT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body, "");
  for (TakClient* c : {uidClient.get(), bravo.get(), charlie.get()}) {
    auto got = c->WaitFor([](const Received& r) { return r.ev.UID == "share-cam"; }, 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ev.Type, "b-i-v");
    EXPECT_NE(got->data.find(R"(<__video url="rtsp://cam.local/live">)"), std::string::npos) << got->data;
    EXPECT_NE(got->data.find(R"(<dest uid="ANDROID-1"/><dest callsign="Bravo"/><dest callsign="Charlie"/>)"),
              std::string::npos)
        << got->data;
  }
  EXPECT_FALSE(gotUID(*delta, "share-cam", 500ms));

  // No usable contact; a feed the caller cannot see is not found.
  CurlResult none = form("/Marti/vcs", "alice", "feedId=share-cam&contacts=+%7C+%2C");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "contacts are required");
  CurlResult hidden = form("/Marti/vcs", "bob", "feedId=share-cam&contacts=Bravo");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "no such video feed");
  EXPECT_EQ(form("/Marti/vcs", "alice", "feedId=missing&contacts=Bravo").status, 404);
}

}  // namespace
}  // namespace kelb::server::test
