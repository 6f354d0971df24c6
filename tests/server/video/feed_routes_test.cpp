// The TAK video connection routes on a running server, driven with curl,
// xmllint and jq as a client would.
#include "fixture.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server::test {
namespace {

class FeedRoutes : public VideoServer {
 protected:
  void SetUp() override { start(); }
  // xmllint's answer for an XPath over the body.
  std::string xpath(const std::string& xml, const std::string& expr) {
    const std::string file = (fs::path(root_) / "vcm.xml").string();
    std::ofstream(file, std::ios::trunc) << xml;
    std::string out = sh("xmllint --xpath '" + expr + "' " + file).second;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  Videos& videos() { return *srv_->VideoFeeds(); }
};

TEST_F(FeedRoutes, XMLListAndUpload) {
  auto empty = call("GET", "/Marti/vcm", "alice");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-type"], "application/xml");
  EXPECT_EQ(empty.body, R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><videoConnections/>)");

  // A list of feeds, values trimmed; one without address and path skipped.
  auto up = call("POST", "/Marti/vcm", "alice",
                 "<videoConnections><feed><uid> f1 </uid><alias>gate</alias><address> 10.0.0.9 </address>"
                 "<port>abc</port><path>/live</path><ignoreEmbeddedKLV>TRUE</ignoreEmbeddedKLV></feed>"
                 "<feed><uid>f2</uid><alias>nothing</alias></feed></videoConnections>",
                 "application/xml");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "");
  auto f1 = videos().Get("f1");
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->Address, "10.0.0.9");
  EXPECT_EQ(f1->Port, 0);
  EXPECT_TRUE(f1->IgnoreKLV);
  EXPECT_EQ(f1->Groups, std::vector<std::string>{"A"});
  EXPECT_EQ(f1->Creator, "alice");
  EXPECT_TRUE(f1->Active);
  EXPECT_FALSE(videos().Get("f2"));
  EXPECT_TRUE(logged({"video feed saved", "gate", "alice"}));

  // The root itself as one feed; without uid the alias lends the last match.
  ASSERT_EQ(call("POST", "/Marti/vcm", "alice",
                 "<feed><uid>f0</uid><alias>gate</alias><address>a</address></feed>", "application/xml")
                .status,
            200);
  ASSERT_EQ(call("POST", "/Marti/vcm", "alice",
                 "<videoConnections><alias>gate</alias><address>new-host</address></videoConnections>",
                 "application/xml")
                .status,
            200);
  EXPECT_EQ(videos().Get("f1")->Address, "new-host");
  EXPECT_EQ(videos().Get("f1")->Path, "");  // replaced entirely
  EXPECT_EQ(videos().Get("f0")->Address, "a");

  auto list = call("GET", "/Marti/vcm", "alice");
  EXPECT_EQ(xpath(list.body, "count(/videoConnections/feed)"), "2");
  EXPECT_EQ(xpath(list.body, "string(/videoConnections/feed[2]/uid)"), "f1");
  EXPECT_EQ(xpath(list.body, "string(/videoConnections/feed[2]/timeout)"), "10000");
  EXPECT_EQ(sh("echo '" + list.body + "' | xmllint --noout -").first, 0);
  // bob is not in A and sees neither.
  EXPECT_EQ(xpath(call("GET", "/Marti/vcm", "bob").body, "count(/videoConnections/feed)"), "0");

  for (const char* bad : {"<feed><uid>x</uid>", "", "not xml at all"}) {
    auto r = call("POST", "/Marti/vcm", "alice", bad, "application/xml");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid XML") << bad;
  }
  // A well-formed upload cut at 1 MiB is no longer well-formed.
  std::string longDoc = "<videoConnections>";
  while (longDoc.size() < (1 << 20) + 100) longDoc += "<feed><alias>pad</alias></feed>";
  longDoc += "</videoConnections>";
  EXPECT_EQ(call("POST", "/Marti/vcm", "alice", longDoc, "application/xml").body, "invalid XML");
}

TEST_F(FeedRoutes, ReplacingAndDeletingBelongToTheCreator) {
  ASSERT_EQ(call("POST", "/Marti/vcm", "alice",
                 "<feed><uid>cam</uid><alias>mine</alias><address>h</address></feed>", "application/xml")
                .status,
            200);
  // Nobody else replaces it, by uid or by alias; nothing of the request is kept.
  auto byUID = call("POST", "/Marti/vcm", "bob",
                    "<videoConnections><feed><uid>other</uid><address>o</address></feed>"
                    "<feed><uid>cam</uid><address>evil</address></feed></videoConnections>",
                    "application/xml");
  EXPECT_EQ(byUID.status, 403);
  EXPECT_EQ(byUID.body, "only the creator or an administrator can change this video");
  EXPECT_FALSE(videos().Get("other"));
  auto byAlias = call("POST", "/Marti/vcm", "bob", "<feed><alias>mine</alias><address>evil</address></feed>",
                      "application/xml");
  EXPECT_EQ(byAlias.status, 200);  // a new feed of bob's own
  EXPECT_EQ(videos().Get("cam")->Address, "h");
  auto json = call("POST", "/Marti/api/video", "",
                   R"({"videoConnections":[{"uuid":"cam","feeds":[{"url":"rtsp://evil/x"}]}]})");
  EXPECT_EQ(json.status, 403);
  EXPECT_EQ(parseJSON(json.body).at("error"), "only the creator or an administrator can change this video");
  // Live feeds are the live video service's, whoever made them.
  auto live = call("POST", "/Marti/api/video", "alice",
                   R"({"videoConnections":[{"uuid":"kelb-tak-live-x","feeds":[{"url":"rtsp://a/x"}]}]})");
  EXPECT_EQ(live.status, 403);
  EXPECT_EQ(call("POST", "/Marti/api/video", admin_,
                 R"({"videoConnections":[{"uuid":"kelb-tak-live-x","feeds":[{"url":"rtsp://a/x"}]}]})")
                .status,
            200);
  EXPECT_EQ(call("DELETE", "/Marti/api/video/kelb-tak-live-x", "alice").status, 403);

  // Deleting: 404, 403 for others, 200 for the creator even out of sight.
  EXPECT_EQ(call("DELETE", "/Marti/api/video/none", "alice").status, 404);
  auto refused = call("DELETE", "/Marti/api/video/cam", "bob");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parseJSON(refused.body).at("error"), "only the creator or an administrator can delete this feed");
  ASSERT_TRUE(srv_->Directory().SetGroups("alice", {"B"}, {"B"}));
  EXPECT_EQ(call("GET", "/Marti/api/video/cam", "alice").status, 404);
  EXPECT_EQ(call("DELETE", "/Marti/api/video/cam", "alice").status, 200);
  EXPECT_FALSE(videos().Get("cam"));
  EXPECT_EQ(call("DELETE", "/Marti/api/video/kelb-tak-live-x", admin_).status, 200);
}

TEST_F(FeedRoutes, JSONAPI) {
  auto empty = call("GET", "/Marti/api/video", "alice");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(parseJSON(empty.body), parseJSON(R"({"videoConnections":[]})"));

  // Member names in any case; a connection uuid with two feeds keeps the second.
  auto up = call("POST", "/Marti/api/video", "alice",
                 R"({"VIDEOCONNECTIONS":[{"uuid":"c1","alias":"conn","classification":"U","feeds":[)"
                 R"({"url":"rtsp://one/a","alias":"first"},)"
                 R"({"URL":"rtsp://user:pw@[fd00::1]:8554/b?x=1","networkTimeout":"3000","latitude":"12",)"
                 R"("ignoreEmbeddedKLV":"TrUe","bufferTime":null}]},)"
                 R"({"alias":"no url","feeds":[{"uuid":"c2"}]}]})");
  EXPECT_EQ(up.status, 200);
  auto c1 = videos().Get("c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->Address, "user:pw@fd00::1");
  EXPECT_EQ(c1->Alias, "conn");
  EXPECT_TRUE(c1->IgnoreKLV);
  auto c2 = videos().Get("c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->Address, "");

  auto one = call("GET", "/Marti/api/video/c1", "alice");
  EXPECT_EQ(one.status, 200);
  auto out = sh("echo '" + one.body +
                "' | jq -c '[.uuid, .active, (.feeds[0] | .url, .networkTimeout, "
                ".bitrate, .order, .latitude, .rtspReliable, .ignoreEmbeddedKLV)]'");
  EXPECT_EQ(out.second,
            "[\"c1\",true,\"rtsp://user:pw@[fd00::1]:8554/b?x=1\",\"3000\",0,0,\"12\",\"1\",\"true\"]\n");
  // Keys in ascending order, as TAK clients read them.
  EXPECT_EQ(sh("echo '" + one.body + "' | jq -c '.feeds[0] | keys_unsorted == keys'").second, "true\n");
  EXPECT_EQ(call("GET", "/Marti/api/video/c1", "bob").status, 404);
  EXPECT_EQ(parseJSON(call("GET", "/Marti/api/video/nope", "bob").body).at("error"), "video not found");
  EXPECT_EQ(parseJSON(call("GET", "/Marti/api/video", "bob").body).at("videoConnections").as_array().size(),
            0u);

  // A boolean where text belongs refuses the whole upload.
  for (const char* bad : {R"({"videoConnections":[{"uuid":"c3","feeds":[{"url":"rtsp://x/y"}]},)"
                          R"({"uuid":"c4","feeds":[{"ignoreEmbeddedKLV":true}]}]})",
                          R"({"videoConnections":[{"uuid":5}]})", "", "{"}) {
    auto r = call("POST", "/Marti/api/video", "alice", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(parseJSON(r.body).at("error"), "invalid JSON") << bad;
  }
  EXPECT_FALSE(videos().Get("c3"));
}

TEST_F(FeedRoutes, VisibilityAndLimits) {
  // Groups all unknown to the directory: administrators only; no groups: everyone.
  VideoFeed secret;
  secret.UID = "secret";
  secret.Address = "h";
  secret.Groups = {"no-such-group"};
  ASSERT_TRUE(videos().Put(secret));
  VideoFeed open;
  open.UID = "open";
  open.Address = "h";
  ASSERT_TRUE(videos().Put(open));
  VideoFeed inA;
  inA.UID = "in-a";
  inA.Address = "h";
  inA.Groups = {"A"};
  ASSERT_TRUE(videos().Put(inA));
  auto uids = [&](const std::string& user) {
    auto v = parseJSON(call("GET", "/Marti/api/video", user).body);
    std::vector<std::string> out;
    for (const auto& c : v.at("videoConnections").as_array()) out.emplace_back(c.at("uuid").as_string());
    return out;
  };
  EXPECT_EQ(uids(admin_), (std::vector<std::string>{"in-a", "open", "secret"}));
  EXPECT_EQ(uids(""), (std::vector<std::string>{"open"}));
  EXPECT_EQ(uids("bob"), (std::vector<std::string>{"open"}));
  // A user who only receives A sees A's feeds too.
  EXPECT_EQ(uids("rita"), (std::vector<std::string>{"in-a", "open"}));

  std::string many = "<videoConnections>";
  for (int i = 0; i < 101; ++i) many += fmt::format("<feed><uid>m{}</uid><address>h</address></feed>", i);
  many += "</videoConnections>";
  auto xml = call("POST", "/Marti/vcm", "alice", many, "application/xml");
  EXPECT_EQ(xml.status, 400);
  EXPECT_EQ(xml.body, "too many feeds in one request");
  std::string feeds;
  for (int i = 0; i < 101; ++i) feeds += fmt::format(R"({}{{"uuid":"j{}"}})", i ? "," : "", i);
  auto js = call("POST", "/Marti/api/video", "alice", R"({"videoConnections":[{"feeds":[)" + feeds + "]}]}");
  EXPECT_EQ(js.status, 400);
  EXPECT_EQ(parseJSON(js.body).at("error"), "too many feeds in one request");
  EXPECT_FALSE(videos().Get("m0"));
}

}  // namespace
}  // namespace kelb::server::test
