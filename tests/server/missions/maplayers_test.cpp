// Map layers on a running server: the server-wide store that only
// administrators change (creation raced by parallel requests, the default
// flag, server times, bad bodies and the validity messages) and the layers
// of a mission with their change records and notices.
#include <future>

#include "mission_server.hpp"
#include "server/missions/api.hpp"

namespace kelb::server::test {
namespace {

constexpr std::string_view kLayers = "/Marti/api/maplayers";

class MapLayerRoutes : public MissionServer {
 protected:
  // An empty user stands for the administrator, since changes to the server-wide store need one.
  CurlResult save(const std::string& method, const std::string& body, const std::string& user = "") {
    return send(method, std::string(kLayers), user.empty() ? admin_ : user, body);
  }
  // When the data is null or a list this gives an empty object, so a following at() fails on the
  // missing key. The object is returned by value because the parsed reply ends with the call.
  static bj::object layerOf(const CurlResult& r) {
    auto d = dataOf(r);
    return d.is_object() ? d.as_object() : bj::object{};
  }
};

TEST_F(MapLayerRoutes, ServerWideStore) {
  // The 1999 createTime is there to be ignored: the checks below expect the server to set its own
  // time.
  const std::string body = R"({"name": "Streets", "url": "https://tiles.example/{z}/{x}/{y}.png",
                               "minZoom": 0, "defaultLayer": true, "createTime": "1999-01-01T00:00:00.000Z"})";
  // Changes are for administrators, even of layers that do not exist.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", ""}, {"PUT", ""}, {"DELETE", "/nothere"}}) {
    // Alice gets 403 even for deleting "nothere", so the right to change layers is checked before
    // the layer is looked up.
    auto r = send(method, std::string(kLayers) + path, "alice", body);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(errorOf(r), "administrator access required") << method;
  }

  auto r = save("POST", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("type").as_string(), "MapLayer");
  bj::object first = layerOf(r);
  // The uid was left out of the body and made by the server. It is kept because the checks after
  // the second default and after the restart look up this same layer.
  const std::string uid(first.at("uid").as_string());
  EXPECT_EQ(uid.size(), 36u);
  // The body names no type, so MapTile is the default.
  EXPECT_EQ(first.at("type").as_string(), "MapTile");
  // A zero zoom counts as set and is returned, while the maxZoom that was never sent is absent
  // from the reply, not shown as zero.
  EXPECT_EQ(first.at("minZoom").as_int64(), 0);
  EXPECT_FALSE(first.contains("maxZoom"));
  EXPECT_NE(first.at("createTime").as_string(), "1999-01-01T00:00:00.000Z");
  EXPECT_EQ(first.at("createTime"), first.at("modifiedTime"));
  // A time such as 2026-01-01T00:00:00.000Z has 24 characters, so this pins the form with
  // milliseconds and a Z.
  EXPECT_EQ(first.at("createTime").as_string().size(), 24u);

  // In this store POST only creates and PUT only updates; neither falls back to the other. The
  // layers of a mission differ, where POST also replaces.
  r = save("POST", fmt::format(R"({{"uid": "{}", "name": "x", "url": "http://h/"}})", uid));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "a map layer with that uid already exists");
  r = save("PUT", R"({"uid": "nothere", "name": "x", "url": "http://h/"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "no map layer with that uid");

  // A second default takes the flag from the first.
  ASSERT_EQ(
      save("POST", R"({"uid": "L2", "name": "alpha", "url": "http://h/", "defaultLayer": true})").status,
      200);
  r = get(std::string(kLayers) + "/all", "alice");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r.body).at("type").as_string(), "com.bbn.marti.maplayer.model.MapLayer");
  bj::value all = dataOf(r);
  // "alpha" was added last but is listed first. Plain byte order would put the capital S (83)
  // before the small a (97), so a list sorted that way would fail here.
  EXPECT_EQ(field(all, "name"), (std::vector<std::string>{"alpha", "Streets"}));
  EXPECT_FALSE(byKey(all, "uid", uid)->at("defaultLayer").as_bool());
  EXPECT_TRUE(byKey(all, "uid", "L2")->at("defaultLayer").as_bool());

  // PUT keeps createTime and, without one of its own, the creator.
  ASSERT_EQ(save("PUT", R"({"uid": "L2", "name": "alpha", "url": "http://h/", "creatorUid": "C-1"})").status,
            200);
  // The first PUT set the creator to C-1 and this one leaves it out, so the C-1 expected below can
  // only come from the stored layer.
  r = save("PUT", R"({"uid": "L2", "name": "beta", "url": "http://h/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object l2 = layerOf(r);
  EXPECT_EQ(l2.at("name").as_string(), "beta");
  EXPECT_EQ(l2.at("creatorUid").as_string(), "C-1");
  // The list in "all" was read before both PUTs, so it still holds the createTime from the
  // creation.
  EXPECT_EQ(l2.at("createTime"), byKey(all, "uid", "L2")->at("createTime"));
  EXPECT_EQ(layerOf(get(std::string(kLayers) + "/L2", "alice")).at("name").as_string(), "beta");

  r = get(std::string(kLayers) + "/nothere", "alice");
  EXPECT_EQ(r.status, 404);
  // An unknown uid is answered with 404 but keeps the usual MapLayer envelope around null data.
  EXPECT_TRUE(dataOf(r).is_null());
  EXPECT_EQ(parse(r.body).at("type").as_string(), "MapLayer");

  r = get(std::string(kLayers) + "/L2", admin_, {"-X", "DELETE"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(get(std::string(kLayers) + "/L2", admin_, {"-X", "DELETE"}).status, 404);
  EXPECT_EQ(dataOf(get(std::string(kLayers) + "/all", "alice")).as_array().size(), 1u);

  // Stored durably.
  restart();
  // The uid comes from before the restart, so the layer must have been read back from storage.
  EXPECT_EQ(layerOf(get(std::string(kLayers) + "/" + uid, "alice")).at("name").as_string(), "Streets");
}

TEST_F(MapLayerRoutes, ParallelCreationsOfOneUID) {
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each request its own thread; with the default policy the calls could
    // be put off until get() and run one after another, with no race. The index is captured by
    // value because the loop goes on changing it.
    posts.push_back(std::async(std::launch::async, [this, i] {
      std::vector<std::string> args{"-u",
                                    admin_ + ":admin-pass-1",
                                    "-X",
                                    "POST",
                                    "-H",
                                    "Content-Type: application/json",
                                    "--data-binary",
                                    fmt::format(R"({{"uid": "same", "name": "n{}", "url": "http://h/"}})", i),
                                    fmt::format("http://127.0.0.1:{}{}", http_, kLayers)};
      return curl(args).status;
    }));
  }
  int ok = 0, conflict = 0;
  for (auto& p : posts) {
    int s = p.get();
    // Successes and conflicts are counted apart, so any other status, such as a 500, leaves the
    // sums short of 1 and 5 and fails the test.
    ok += s == 200;
    conflict += s == 409;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 5);
}

TEST_F(MapLayerRoutes, BadLayers) {
  // The two names sit on either side of the limit: 256 characters are refused in the table, 255
  // are accepted at the end of the test.
  const std::string name255(255, 'n'), name256(256, 'n');
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "expected a MapLayer in JSON"},
      {R"({"name": "n", "url": "http://h/", "minZoom": 1.5})", "expected a MapLayer in JSON"},
      {R"({"name": "n", "url": "http://h/", "north": "far"})", "expected a MapLayer in JSON"},
      {R"({"name": "   ", "url": "http://h/"})", "a map layer needs a name"},
      {R"({"name": ")" + name256 + R"(", "url": "http://h/"})", "a map layer needs a name"},
      {R"({"name": "n", "url": "ftp://h/"})", "a map layer needs an http or https url"},
      {R"({"name": "n", "url": "http:///x"})", "a map layer needs an http or https url"},
      {R"({"name": "n", "url": "no url"})", "a map layer needs an http or https url"},
      {R"({"name": "n", "url": "http://h/", "type": "wms"})", "type must be MapTile, WMS, WMTS or XYZ"},
      {R"({"name": "n", "url": "http://h/", "type": " WMS"})", "type must be MapTile, WMS, WMTS or XYZ"},
  };
  // The type must match exactly: "wms" in small letters and " WMS" with a leading space are both
  // refused, although spaces around a name or url are trimmed.
  for (const auto& c : cases) {
    auto r = save("POST", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // A body that runs past the 1 MiB read is one that does not decode.
  auto r = save(
      "POST", R"({"name": "n", "url": "http://h/", "description": ")" + std::string(1 << 20, 'd') + R"("})");
  // The description alone is 1 << 20 = 1,048,576 characters, so the JSON around it takes the body
  // past the limit.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "expected a MapLayer in JSON");
  EXPECT_TRUE(dataOf(get(std::string(kLayers) + "/all", "alice")).as_array().empty());

  // With its three spaces the name is 258 characters long, so it passes only if it is trimmed
  // before its length is checked. The url is trimmed as well but keeps its capital HTTPS, and text
  // after the closing brace is ignored.
  r = save("POST", R"({"name": "  )" + name255 + R"( ", "url": " HTTPS://h/x ", "type": "WMS"} trailing)");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(layerOf(r).at("name").as_string(), name255);
  EXPECT_EQ(layerOf(r).at("url").as_string(), "HTTPS://h/x");
}

TEST_F(MapLayerRoutes, MissionLayers) {
  create("m1", "alice", "A");
  auto sub = device("carol", "SUB-1");
  subscribe("m1", "SUB-1", "carol");
  const std::string path = "/Marti/api/missions/m1/maplayers";

  auto r = send("POST", path, "alice", R"({"uid": "ml-1", "name": "N", "type": "WMS", "url": "http://h/x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept as a string for two uses: the notice must show this same time, and the later replacement
  // must not change it.
  const std::string created(layerOf(r).at("createTime").as_string());
  auto n = sub->WaitType("t-x-m-c", 10s);
  ASSERT_TRUE(n);
  const std::string& x = n->data;
  const size_t at = x.find("<mapLayer>");
  // Stops here if the element is missing, since substr from npos would throw.
  ASSERT_NE(at, std::string::npos) << x;
  const std::string times =
      "<createTime>" + created + "</createTime><modifiedTime>" + created + "</modifiedTime>";
  // The cut ends before the closing contentUid tag, so one comparison covers the whole layer, the
  // order of its elements and the uid that follows it.
  EXPECT_EQ(x.substr(at, x.find("</contentUid>") - at),
            "<mapLayer><uid>ml-1</uid><name>N</name><type>WMS</type><url>http://h/x</url>" + times +
                "</mapLayer><contentUid>ml-1");
  // No creatorUid was sent, so the element is empty; both ways of writing an empty element are
  // accepted.
  EXPECT_TRUE(x.find("<creatorUid/>") != std::string::npos ||
              x.find("<creatorUid></creatorUid>") != std::string::npos)
      << x;
  EXPECT_EQ(x.find("authorUid"), std::string::npos) << x;
  EXPECT_NE(x.find("<type>ADD_CONTENT</type>"), std::string::npos) << x;

  // POST of a uid the mission holds replaces it in place, keeping createTime.
  ASSERT_EQ(send("POST", path, "alice", R"({"uid": "ml-2", "name": "second", "url": "http://h/"})").status,
            200);
  // ml-2 was added in between on purpose: had the replacement been a removal and a new insertion,
  // N2 would be listed after "second". The creator of the layer is taken from the query here.
  r = send("POST", path + "?creatorUid=DEV-1", "alice",
           R"({"uid": "ml-1", "name": "N2", "url": "http://h/y"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(layerOf(r).at("createTime").as_string(), created);
  EXPECT_EQ(layerOf(r).at("creatorUid").as_string(), "DEV-1");
  bj::value list = dataOf(get(path, "alice"));
  EXPECT_EQ(field(list, "name"), (std::vector<std::string>{"N2", "second"}));
  // Unlike POST, PUT on a mission does not add a layer it lacks.
  r = send("PUT", path, "alice", R"({"uid": "nothere", "name": "N", "url": "http://h/"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "no map layer with that uid in the mission");
  EXPECT_EQ(send("PUT", path, "alice", R"({"uid": "ml-2", "name": "third", "url": "http://h/"})").status,
            200);

  Mission m = stored("m1");
  // One record was there before the first layer; the three POSTs and the successful PUT add one
  // each, and the refused PUT adds none. Index 3 is therefore the replacement of ml-1.
  ASSERT_EQ(m.Changes.size(), 5u);
  EXPECT_EQ(m.Changes[3].CreatorUID, "DEV-1");
  // Checked with ASSERT because the next line reads through it.
  ASSERT_TRUE(m.Changes[3].MapLayer);
  EXPECT_EQ(m.Changes[3].MapLayer->Name, "N2");
  auto changes = dataOf(get("/Marti/api/missions/m1/changes", "alice"));
  EXPECT_EQ(changes.as_array()[1].at("mapLayer").at("uid").as_string(), "ml-1");

  r = get(path + "/ml-1", "alice", {"-X", "DELETE"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(stored("m1").Changes.back().Type, "REMOVE_CONTENT");
  r = get(path + "/ml-1", "alice", {"-X", "DELETE"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "no map layer with that uid in the mission");
  // Deeper paths and other methods are not served.
  for (const auto& [method, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", path + "/ml-2"}, {"PUT", path + "/ml-2"}, {"DELETE", path}}) {
    // The mission still holds ml-2 at this point, so the 404 comes from the path or method and not
    // from a missing layer.
    r = get(p, "alice", {"-X", method});
    EXPECT_EQ(r.status, 404) << method << " " << p;
    EXPECT_EQ(parse(r.body).at("type").as_string(), "error") << method << " " << p;
  }
  // Bob is told 403 here, whereas a log entry that names a mission out of the user's reach is
  // answered with 404.
  EXPECT_EQ(send("POST", path, "bob", R"({"name": "N", "url": "http://h/"})").status, 403);
  // Mission layers go through the same url rule, with the same message, as the server-wide store.
  r = send("POST", path, "alice", R"({"name": "N", "url": "gopher://h/"})");
  EXPECT_EQ(errorOf(r), "a map layer needs an http or https url");
}

// This needs no running server, so it uses no fixture and calls the XML builder directly.
TEST(MapLayerNotice, OnlyTheTextsThatAreSet) {
  MapLayer l;
  l.UID = "u";
  l.Name = "n";
  l.Type = "XYZ";
  l.URL = "http://h/";
  l.TileType = "png";
  l.Layers = "a,b";
  l.Path = "p";
  l.MinZoom = 3;
  l.DefaultLayer = true;
  l.ModifiedTime = "2026-01-01T00:00:00.000Z";
  // Path, MinZoom and DefaultLayer are set above but do not appear in the expected text, so they
  // are not part of the notice. Texts left unset, such as the creation time, give no element at
  // all, not an empty one.
  EXPECT_EQ(MissionAPI::mapLayerXML(l).String(),
            "<mapLayer><uid>u</uid><name>n</name><type>XYZ</type><url>http://h/</url><tileType>png</tileType>"
            "<layers>a,b</layers><modifiedTime>2026-01-01T00:00:00.000Z</modifiedTime></mapLayer>");
}

}  // namespace
}  // namespace kelb::server::test
