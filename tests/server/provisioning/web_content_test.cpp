// The user content folder on a running server, driven with curl (with and
// without --path-as-is): serving, the not-found answer, the paths that must
// never leave the folder, the access rules and the routes it must not take.
#include <gtest/gtest.h>

#include "../marti/fixture.hpp"
#include "server/provisioning/web_content.hpp"

namespace kelb::server::test {
namespace {

TEST(ContentRule, LongestFolderGovernsIgnoringCase) {
  // The folders are deliberately untidy: padding, missing or extra slashes, mixed case. "/" and
  // the blank one match no path. "/A" names the same folder as the first rule, and the earlier of
  // the two wins, so "later" never shows up in a result.
  std::vector<ContentAccessRule> rules{{.folder = " /a/ ", .groups = {"x"}},
                                       {.folder = "a/b"},
                                       {.folder = "/"},
                                       {.folder = "  "},
                                       {.folder = "briefings/north/"},
                                       {.folder = "/A", .groups = {"later"}}};
  // The folder is that of the rule expected to govern, spelled as in the list; none means the path
  // is open. Matching stops at whole segments, so /ab is not under /a, and /briefings lies above
  // the rule for briefings/north, not inside it.
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  } cases[] = {
      {"/a", " /a/ "},        {"/a/c.html", " /a/ "},
      {"/a/b/c.html", "a/b"}, {"/A/B", "a/b"},
      {"/ab/c.html", {}},     {"/", {}},
      {"/notes.txt", {}},     {"/BRIEFINGS/North/x", "briefings/north/"},
      {"/briefings", {}},
  };
  for (const auto& c : cases) {
    auto r = contentRule(rules, c.path);
    // Fatal, so that the optional dereferenced below is known to hold a value whenever r does.
    ASSERT_EQ(r.has_value(), c.folder.has_value()) << c.path;
    if (r) {
      EXPECT_EQ(r->folder, *c.folder) << c.path;
    }
  }
  EXPECT_EQ(normalizedRuleFolder(" briefings/north/ "), "/briefings/north");
  // Step by step: the empty and "." segments vanish, the first two ".." remove b and a, the third
  // has nothing left to remove and stays at the root, and c remains without its trailing slash.
  EXPECT_EQ(cleanRootedPath("a//b/./../../../c/"), "/c");
}

class WebContent : public MartiServer {
 protected:
  // The base set-up runs first because root_ and srv_ are used below. The files are written
  // afterwards, with the server already there.
  void SetUp() override {
    MartiServer::SetUp();
    content_ = fs::path(root_) / "webcontent";
    put("maps/index.html", "<h1>maps</h1>");
    put("notes.txt", "0123456789abcdefghij");
    put("index.html", "CONTENT ROOT");
    put("empty/keep.txt", "k");
    put("private/a.html", "private page");
    // Shares its first letters with "private" but is another folder, so a rule compared letter by
    // letter would wrongly close it.
    put("privateer/a.html", "open page");
    put("a/b/c.html", "signed-in page");
    put("a/c.html", "group page");
    put(".git/config", "repository");
    put(".env", "SECRET=1");
    put(".well-known/security.txt", "contact");
    put("data.bin", std::string("\x01\x02\x03\x00binary", 10));
    put("README", "plain words");
    // Lies beside the content folder, not in it. The link made next has a harmless name inside the
    // folder, so only a check of where it leads can refuse it.
    std::ofstream(fs::path(root_) / "secret.txt") << "TOP SECRET";
    fs::create_symlink(fs::path(root_) / "secret.txt", content_ / "out.txt");
    // Only xavier is put in group x here, which lets the access test tell a group member from
    // alice, who is merely signed in.
    ASSERT_TRUE(srv_->Directory().AddUser("xavier", "xavier-pass-1", false, {"x"}));
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((content_ / rel).parent_path());
    std::ofstream(content_ / rel, std::ios::binary) << text;
  }
  // Replaces the whole list of access rules rather than adding to it, so an empty list opens every
  // folder again.
  void rules(std::vector<ContentAccessRule> r) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      c.web.contentAccess = r;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // Holds every refusal to the same status, headers and body, so the answer does not tell a
  // missing file from a hidden one or from a link that leads outside.
  static void expectNotFound(const CurlResult& r, const std::string& what) {
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r.body, "404 page not found\n") << what;
  }
  fs::path content_;
};

TEST_F(WebContent, ServesFilesAndFolderIndexes) {
  auto page = get("/maps/");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, "<h1>maps</h1>");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // A folder asked for without its slash is redirected, so that relative links in its index
  // resolve inside it. The query is dropped from the new location.
  auto moved = get("/maps?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/maps/");
  expectNotFound(get("/empty/?x=1"), "a folder without index.html is never listed");
  expectNotFound(get("/nosuch.html"), "missing file");
  expectNotFound(get("/notes.txt", "", {"-X", "POST", "-d", "x"}), "POST");

  auto text = get("/notes.txt");
  EXPECT_EQ(text.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(get("/README").headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(get("/data.bin").headers["content-type"], "application/octet-stream");
  // -I sends HEAD: the length is that of the whole file, ten digits and ten letters, but no body
  // follows.
  auto head = get("/notes.txt", "", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "20");
  EXPECT_TRUE(head.body.empty());
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  auto range = get("/notes.txt", "", {"-r", "0-9"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "0123456789");
  // Sends back the date the server itself gave for this file, so the unchanged file must answer
  // 304.
  auto again = get("/notes.txt", "", {"-H", "If-Modified-Since: " + text.headers["last-modified"]});
  EXPECT_EQ(again.status, 304);
  // The one dot name here that is served; .git and .env are refused below.
  EXPECT_EQ(get("/.well-known/security.txt").body, "contact");
}

TEST_F(WebContent, NoPathLeavesTheFolder) {
  // Encoded slashes, dots and backslashes, a NUL, an overlong UTF-8 dot (%c0%ae), a doubled slash,
  // the link and hidden names. Each one aims at a file that SetUp really wrote or at a spelling a
  // file system might read as a separator.
  const char* paths[] = {
      "/..%2f..%2fsecret.txt", "/a/../../secret.txt",
      "/%2e%2e/secret.txt",    "/..;/secret.txt",
      "/a%5Cb.html",           "/a\\b.html",
      "/notes.txt%00.html",    "/%c0%ae%c0%ae/secret.txt",
      "//secret.txt",          "/out.txt",
      "/.git/config",          "/.env",
      "/maps/../.git/config",
  };
  for (const char* p : paths) {
    // By default curl collapses dot segments before sending, so only --path-as-is puts them in
    // front of the server. Both forms are tried.
    for (bool asIs : {false, true}) {
      std::vector<std::string> extra;
      if (asIs) extra.push_back("--path-as-is");
      auto r = get(p, "", extra);
      // Only 200 is ruled out, since a redirect or another refusal is just as good. The body
      // checks look for the text SetUp put in the three files.
      EXPECT_NE(r.status, 200) << p;
      EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << p;
      EXPECT_EQ(r.body.find("repository"), std::string::npos) << p;
      EXPECT_EQ(r.body.find("SECRET=1"), std::string::npos) << p;
    }
  }
  expectNotFound(get("/a%5Cb.html", "", {"--path-as-is"}), "backslash");
  expectNotFound(get("/notes.txt%00", "", {"--path-as-is"}), "NUL");
  expectNotFound(get("/out.txt"), "a link out of the folder");
  expectNotFound(get("/.git/config"), "a hidden folder");
  // Far longer than common file systems allow for one name, so the failed lookup must also end as
  // a plain 404.
  expectNotFound(get("/" + std::string(8000, 'a')), "a long name");
}

TEST_F(WebContent, AccessRules) {
  // The rule for /a/b names no groups and, being longer, replaces the one for /a instead of adding
  // to it. Any signed-in user may therefore open /a/b, while /a/c.html still needs group x.
  rules({{.folder = "private"},
         {.folder = "/a", .groups = {"x"}},
         {.folder = "/a/b"},
         {.folder = "/"},
         {.folder = ""}});

  auto anon = get("/private/a.html");
  EXPECT_EQ(anon.status, 401);
  EXPECT_NE(anon.headers["www-authenticate"].find("Basic"), std::string::npos);
  // A request marked as coming from a script gets the reason as JSON.
  auto ajax = get("/private/a.html", "", {"-H", "X-Requested-With: x"});
  EXPECT_EQ(ajax.status, 401);
  EXPECT_EQ(parse(ajax.body).at("error"), "sign in to open this page");
  EXPECT_EQ(get("/private/a.html", "alice").body, "private page");
  EXPECT_EQ(get("/PRIVATE/a.html").status, 401) << "another spelling still asks for sign-in";
  EXPECT_EQ(get("/private/a.html", "", {"-u", "alice:wrong"}).status, 401);
  EXPECT_EQ(get("/privateer/a.html").body, "open page");
  EXPECT_EQ(get("/notes.txt").status, 200) << "a rule for / protects nothing";

  EXPECT_EQ(get("/a/b/c.html").status, 401);
  EXPECT_EQ(get("/a/b/c.html", "alice").body, "signed-in page");
  // Alice is known but not in x, so the answer is 403 rather than another request to sign in.
  auto refused = get("/a/c.html", "alice");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "your groups do not include this page");
  EXPECT_EQ(get("/a/c.html", "xavier").body, "group page");
  EXPECT_EQ(get("/a/c.html", admin_).body, "group page");

  // The rules are read afresh on every request.
  rules({});
  EXPECT_EQ(get("/private/a.html").body, "private page");
}

TEST_F(WebContent, MissingFolderAnswersNotFound) {
  // The files of the fixture still exist in the old folder, so a 404 for them shows that the new
  // setting is in use without a restart.
  auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
    c.web.contentDir = root_ + "/no-such-folder";
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  expectNotFound(get("/notes.txt"), "missing folder");
  expectNotFound(get("/maps/"), "missing folder");
}

TEST_F(WebContent, TakesNothingFromOtherRoutes) {
  auto marti = get("/Marti/nosuch");
  EXPECT_EQ(marti.status, 404);
  EXPECT_EQ(parse(marti.body).at("type"), "error");
  // These files exist so that a content handler reaching into /api or /Marti would answer 200 and
  // be noticed.
  put("api/thing.txt", "api");
  put("Marti/x.txt", "marti");
  EXPECT_EQ(get("/api/thing.txt").status, 404);
  EXPECT_EQ(get("/Marti/x.txt").status, 404);
  // The route exists for another method, so 405 is due. A content handler that caught the request
  // first would give 404, as it does for the POST to /notes.txt.
  auto wrongMethod = get("/Marti/api/iconset/all/uid", "alice", {"-X", "PUT"});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(get("/").body.find("CONTENT ROOT"), std::string::npos) << "the dashboard's start page wins";
  // The frame's own redirect of unclean paths comes first.
  auto unclean = get("/maps/./index.html", "", {"--path-as-is"});
  // Without --path-as-is curl would remove the "/./" itself and no redirect would be seen.
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers["location"], "/maps/index.html");
}

}  // namespace
}  // namespace kelb::server::test
