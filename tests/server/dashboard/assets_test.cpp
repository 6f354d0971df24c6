// The dashboard's files compiled into the program: the table made from
// static/, the document at "/", the files under /assets/ with their types,
// ETags and policies, the policy's image sources, the explorer pages and
// web.disableDashboard, driven with curl against a running server.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"
#include "server/dashboard/assets.hpp"
#include "server/missions/maplayers.hpp"
#include "support/paths.hpp"

namespace kelb::server::test {
namespace {

// Binary mode keeps line ends as they are, since the result is compared byte for byte. A file that
// cannot be opened gives an empty string.
std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Width and height from a PNG's header chunk; zero when it is none.
std::pair<uint32_t, uint32_t> pngSize(std::string_view png) {
  // The size is checked first, because substr throws when it starts past the end. 24 bytes reach
  // just to the end of the height: 8 of signature, 4 of chunk length, 4 of type, 4 of width from
  // offset 16 and 4 of height from offset 20.
  if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR")
    return {0, 0};
  // PNG numbers have the highest byte first. The cast matters where char is signed: in 00 00 00 c0
  // the last byte would otherwise turn negative, and its sign bits would overwrite the rest
  // instead of giving 192.
  auto be = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

// The expected list is built from the server's own base maps, in their order and with single
// spaces, which spares the tests a second copy of it.
std::string joinedBaseMaps(bool withoutFirst) {
  std::string out;
  auto all = baseMapOrigins();
  for (size_t i = withoutFirst ? 1 : 0; i < all.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += all[i];
  }
  return out;
}

// The policy is compared as a whole string, so the order of the directives and each space count.
// The caller passes the tile origins already joined by spaces.
std::string documentPolicy(const std::string& images) {
  return "default-src 'self'; img-src 'self' data: blob: " + images +
         "; media-src 'self' blob:; connect-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors "
         "'none'";
}

// img-src has no tile origins here, so unlike the document's policy this one can be a constant.
constexpr const char* kExplorerPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; font-src 'self'; frame-ancestors 'none'";

// Every file of static/ (hidden files and editor backups aside) is in the
// table exactly as it is on disk, so an added, changed or removed file that
// the build did not pick up shows here.
TEST(DashboardAssetTable, HoldsEveryFileOfStaticAsItIs) {
  const fs::path root = fs::path(::kelb::testing::SourceDir()) / "static";
  std::vector<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // Forward slashes on any platform and no leading root, the form in which the table has its
    // paths.
    std::string rel = fs::relative(e.path(), root).generic_string();
    // The first test finds hidden files at the top, the second those in a folder or below a hidden
    // one, such as i18n/.old.json.
    if (rel.starts_with('.') || rel.find("/.") != std::string::npos || rel.ends_with('~')) continue;
    onDisk.push_back(rel);
  }
  std::sort(onDisk.begin(), onDisk.end());
  ASSERT_FALSE(onDisk.empty());
  std::vector<std::string> embedded;
  for (const Asset& a : embeddedAssets()) embedded.emplace_back(a.path);
  EXPECT_EQ(embedded, onDisk);  // also sorted, as the lookup needs
  for (const Asset& a : embeddedAssets()) {
    EXPECT_TRUE(a.bytes == fileBytes(root / a.path)) << a.path;
    EXPECT_EQ(a.type, assetType(a.path)) << a.path;
    // A tag that did not follow the bytes would keep browsers on an old file.
    EXPECT_EQ(a.etag, "\"" + sha256Hex(a.bytes).substr(0, 32) + "\"") << a.path;
    EXPECT_EQ(findAsset(a.path), &a) << a.path;
  }
  // The lookup compares whole paths as they are: another letter case, an extra slash or a dot
  // segment makes a miss, even where a file system would find the file.
  for (std::string_view miss :
       {"", "/api.js", "API.JS", "api.js/", "./api.js", "i18n/../api.js", "api", "zzz"})
    EXPECT_EQ(findAsset(miss), nullptr) << miss;
}

// The extension is what follows the last dot of the file name, in any letter case; without a known
// one the type is the general octet-stream. So kt.js.orig counts as orig, .js is a name without
// extension, and the dot in v1.2/readme belongs to the folder.
TEST(DashboardAssetTable, ContentTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"kt.js", "text/javascript; charset=utf-8"},
      {"lib/worker.mjs", "text/javascript; charset=utf-8"},
      {"kt.css", "text/css; charset=utf-8"},
      {"i18n/de.json", "application/json; charset=utf-8"},
      {"logo.png", "image/png"},
      {"LOGO.PNG", "image/png"},
      {"index.html", "text/html; charset=utf-8"},
      {"icons/pin.svg", "image/svg+xml"},
      {"fonts/a.woff2", "font/woff2"},
      {"photo.webp", "image/webp"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"README", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"v1.2/readme", "application/octet-stream"},
      {"backup.tar.gz", "application/octet-stream"},
      {"kt.js.orig", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(assetType(path), type) << path;
}

// A usable template is cut down to scheme, host and port. The scheme's default port is dropped, as
// with https and :443, the host is put in small letters, and a server placeholder becomes * where
// it is the whole first label with a domain after it. An empty result means that the template adds
// nothing to the policy.
TEST(DashboardAssetTable, TileOriginOfATemplate) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "https://tile.openstreetmap.org"},
      {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
      {"HTTPS://{s}.Tile.Example.ORG/{z}/{x}/{y}.png", "https://*.tile.example.org"},
      {"https://{$s}.layers.example.net/{$z}/{$x}/{$y}", "https://*.layers.example.net"},
      {"http://127.0.0.1:8123/{z}/{x}/{y}.png", "http://127.0.0.1:8123"},
      {"https://tiles.example.org:443/{z}/{x}/{y}.png", "https://tiles.example.org"},
      {"http://tiles.example.org:80/{z}.png", "http://tiles.example.org"},
      {"http://[::1]:8080/{z}/{x}/{y}.png", "http://[::1]:8080"},
      {"https://a.example.org?layer={z}", "https://a.example.org"},
      {"https://xn--bcher-kva.example/{z}", "https://xn--bcher-kva.example"},
      // Nothing: relative, another scheme, no host, user information.
      {"", ""},
      {"/tiles/{z}/{x}/{y}.png", ""},
      {"//tile.example.org/{z}.png", ""},
      {"ftp://tile.example.org/{z}", ""},
      {"javascript:alert(1)//{z}", ""},
      {"data:image/png;base64,AAAA", ""},
      {"https://", ""},
      {"https:///{z}", ""},
      {"https://user:pw@tile.example.org/{z}", ""},
      // Nothing: a host or port a policy cannot name.
      {"https://tile.example.org:/{z}", ""},
      {"https://tile.example.org:0/{z}", ""},
      {"https://tile.example.org:99999/{z}", ""},
      {"https://tile.example.org:8a/{z}", ""},
      {"https://tile.{s}.example.org/{z}", ""},
      {"https://{s}/{z}", ""},
      {"https://*.example.org/{z}", ""},
      {"https://{z}.example.org/{z}", ""},
      {"https://tile..example.org/{z}", ""},
      {"https://b\xc3\xbc"
       "cher.example/{z}",
       ""},
      {"http://[::1/{z}", ""},
      {"http://[zz]/{z}", ""},
      // Nothing: characters that could end a source or the policy.
      {"https://tile.example.org/{z}'; script-src *", ""},
      {"https://tile.example.org/{z}/\"x", ""},
      {"https://tile.example.org/a b/{z}", ""},
      {"https://tile.example.org/{z}\n", ""},
      {"https://tile.example.org;/{z}", ""},
      {"https://tile.example.org,https://evil.example/{z}", ""},
      {"https://tile.example.org\\@evil.example/{z}", ""},
  };
  for (const auto& [tmpl, origin] : cases) EXPECT_EQ(tileOrigin(tmpl), origin) << tmpl;
}

// The order is the tile template, the base maps, then the map layers, and a source seen before is
// skipped.
TEST(DashboardAssetTable, ImageSourcesEachOnceWithoutTheOwnOrigin) {
  const std::string bases = joinedBaseMaps(false);
  // The default template is the first base map: named once.
  EXPECT_EQ(
      dashboardImageSources("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {}, "http://127.0.0.1:8080"),
      bases);
  // The first layer adds *.layer.example. The second is a base map already, the third has no
  // origin, the fourth adds layer2.example, and the fifth is that same host in capitals.
  EXPECT_EQ(
      dashboardImageSources("http://127.0.0.1:8123/{z}/{x}/{y}.png",
                            {"https://{$s}.layer.example/{$z}/{$x}/{$y}", "https://tile.openstreetmap.org/x",
                             "not a url", "https://layer2.example/wms?x", "https://LAYER2.example/other"},
                            "http://127.0.0.1:8080"),
      "http://127.0.0.1:8123 " + bases + " https://*.layer.example https://layer2.example");
  // The page's own origin is 'self' already.
  EXPECT_EQ(dashboardImageSources("http://127.0.0.1:8080/tiles/{z}/{x}/{y}.png",
                                  {"http://127.0.0.1:8080/t/{$z}"}, "http://127.0.0.1:8080"),
            bases);
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(fmt::format("https://l{}.example/{{$z}}", i));
  std::string bounded = dashboardImageSources("", many, "http://127.0.0.1:8080");
  // Five hundred distinct hosts went in. Sources are separated by single spaces, so spaces plus
  // one is their number, and the limit is on the whole list, not on the layers alone.
  EXPECT_EQ(static_cast<size_t>(std::count(bounded.begin(), bounded.end(), ' ')) + 1, kMaxImageSources);
}

// Fixture for the tests against a running server. anon asks without credentials, setTileURL
// changes the settings while the server runs, and origin gives the server's own address in the
// form that a policy would use.
class DashAssets : public DashboardTest {
 protected:
  CurlResult anon(std::string_view path, std::vector<std::string> extra = {}) {
    // curl would otherwise resolve /../ itself, and the server would not see the path that is
    // under test.
    extra.push_back("--path-as-is");
    extra.push_back(url(path));
    return curl(extra);
  }
  // A failed ASSERT here leaves this helper and not the test that called it. The update is in
  // force when it returns, so the next request can be checked against it.
  void setTileURL(const std::string& tmpl) {
    auto [cfg, st] = srv_->UpdateConfig([&](Config& c) {
      c.tileUrl = tmpl;
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", http_); }
};

TEST_F(DashAssets, DocumentAtTheRoot) {
  Start();
  auto r = anon("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == findAsset("index.html")->bytes);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.headers["content-security-policy"], documentPolicy(joinedBaseMaps(false)));

  const std::string& doc = r.body;
  for (const char* part : {
           "<html lang=\"en\">",
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">",
           "<meta name=\"color-scheme\" content=\"dark light\">",
           "<title>KELB TAK</title>",
           "rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"/assets/favicon.png\"",
           "rel=\"apple-touch-icon\" sizes=\"192x192\" href=\"/assets/logo.png\"",
           "<link rel=\"stylesheet\" href=\"/assets/kt.css\">",
           "<script type=\"module\" src=\"/assets/kt.js\"></script>",
           "<div id=\"app\" aria-live=\"polite\"></div>",
       })
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  // The document holds no script of its own, nor a handler.
  EXPECT_EQ(doc.find("<script>"), std::string::npos);
  // A plain search for a space followed by "on" finds attributes such as onload. It also keeps
  // ordinary words that begin with those letters out of the document's text.
  EXPECT_EQ(doc.find(" on"), std::string::npos);
  size_t ns = doc.find("<noscript>"), end = doc.find("</noscript>");
  ASSERT_TRUE(ns != std::string::npos && end != std::string::npos);
  std::string note;
  bool tag = false;
  // Takes the tags out of the noscript text; the 10 above is the length of the opening tag. The
  // flag is set before the append and cleared after it, so neither bracket of a tag gets into the
  // note.
  for (char c : doc.substr(ns + 10, end - ns - 10)) {
    if (c == '<') tag = true;
    if (!tag) note += c;
    if (c == '>') tag = false;
  }
  EXPECT_EQ(note,
            "The KELB TAK dashboard needs JavaScript. Devices can still download their package at /package.");

  // The real pixel sizes have to agree with the sizes attributes in the document's two icon links.
  EXPECT_EQ(pngSize(findAsset("favicon.png")->bytes), std::make_pair(32u, 32u));
  EXPECT_EQ(pngSize(findAsset("logo.png")->bytes), std::make_pair(192u, 192u));
}

// Every file by its path, with its exact type and the headers that go with
// every asset; a web content folder with files of the same names changes
// nothing.
TEST_F(DashAssets, EveryFileUnderAssetsFromTheBinary) {
  Start();
  // The planted files cover three cases: api.js has the name of a built-in asset, extra.js is on
  // disk alone, and index.html could take the place of the document.
  fs::create_directories(fs::path(root_) / "webcontent" / "assets");
  std::ofstream(fs::path(root_) / "webcontent" / "assets" / "api.js") << "alert('from disk')";
  std::ofstream(fs::path(root_) / "webcontent" / "assets" / "extra.js") << "alert('from disk')";
  std::ofstream(fs::path(root_) / "webcontent" / "index.html") << "<p>from disk</p>";
  // Written out here and not taken from assetType, so that an error in that function shows. A new
  // kind of file under static/ needs an entry, or the ASSERT in the loop stops the test.
  const std::map<std::string, std::string> types = {{".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".json", "application/json; charset=utf-8"},
                                                    {".png", "image/png"},
                                                    {".html", "text/html; charset=utf-8"}};
  for (const Asset& a : embeddedAssets()) {
    SCOPED_TRACE(std::string(a.path));
    auto r = anon("/assets/" + std::string(a.path));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == a.bytes);
    std::string ext = fs::path(std::string(a.path)).extension().string();
    ASSERT_TRUE(types.count(ext)) << "a file type the dashboard has no decided type for";
    EXPECT_EQ(r.headers["content-type"], types.at(ext));
    EXPECT_EQ(r.headers["etag"], a.etag);
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    // Two of the files are pages with policies of their own, so the loop checks just the directive
    // that the answers have in common.
    EXPECT_NE(r.headers["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
  }
  // The two pages keep the policies of their own routes.
  EXPECT_EQ(anon("/assets/index.html").headers["content-security-policy"],
            documentPolicy(joinedBaseMaps(false)));
  EXPECT_EQ(anon("/assets/api.html").headers["content-security-policy"], kExplorerPolicy);
  EXPECT_TRUE(anon("/").body == findAsset("index.html")->bytes);
  EXPECT_EQ(anon("/assets/extra.js").status, 404);
  // A query names no other file.
  EXPECT_TRUE(anon("/assets/kt.css?v=../index.html").body == findAsset("kt.css")->bytes);
}

TEST_F(DashAssets, ConditionalAndHeadRequests) {
  Start();
  const Asset& css = *findAsset("kt.css");
  const std::string tag(css.etag);
  // If-None-Match is compared weakly, so the tag with W/ before it matches, as does one found in a
  // list, or a star. The last case lacks its closing quote; being no whole tag, it gets the full
  // file.
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
      {"*", 304}, {"\"other\"", 200}, {tag.substr(0, tag.size() - 1), 200},
  };
  for (const auto& c : cases) {
    auto r = anon("/assets/kt.css", {"-H", "If-None-Match: " + c.ifNoneMatch});
    EXPECT_EQ(r.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(r.headers["etag"], tag);
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.ifNoneMatch;
    } else {
      EXPECT_TRUE(r.body == css.bytes) << c.ifNoneMatch;
    }
  }
  auto head = anon("/assets/kt.css", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(css.bytes.size()));
  EXPECT_EQ(head.headers["content-type"], "text/css; charset=utf-8");
  EXPECT_EQ(head.headers["etag"], tag);
  EXPECT_EQ(head.headers["x-frame-options"], "DENY");
}

TEST_F(DashAssets, PathsThatNameNoFileReadNothing) {
  Start();
  // Neither the data folder nor the web content folder answers for these.
  fs::create_directories(fs::path(root_) / "webcontent" / "i18n");
  const std::string longName(4096, 'a');
  // These stay under /assets/ and are looked up there. %2F and %5C decode to a slash and a
  // backslash, %00 to a NUL byte that must not cut the name short at api.js, and %61 is the letter
  // a, so that path reaches the same place as the plain spelling.
  for (const std::string& path : std::vector<std::string>{
           "/assets/i18n/..%2F..%2Fconfig.json", "/assets/..%2Fconfig.json", "/assets/%2E%2E%5Cconfig.json",
           "/assets/..\\config.json", "/assets/api.js%5C", "/assets/api.js%00", "/assets/api.js%00.png",
           "/assets/", "/assets/API.JS", "/assets/api.js/", "/assets/nothing.js", "/%61ssets/nothing.js",
           "/assets/" + longName}) {
    auto r = anon(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  // Here the two dots are a whole segment, plain or encoded, and are resolved first:
  // /assets/../config.json becomes /config.json. The server redirects there, and the request after
  // the loop shows that nothing is found at the new place.
  for (const char* path :
       {"/assets/../config.json", "/assets/%2e%2e/config.json", "/assets/%2E%2E/config.json"}) {
    auto r = anon(path);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.headers["location"], "/config.json") << path;
  }
  auto moved = anon("/config.json");
  EXPECT_EQ(moved.status, 404);
  // ports is a member of the settings file, so finding it would mean that the file was sent.
  EXPECT_EQ(moved.body.find("\"ports\""), std::string::npos);
}

// The image sources follow the settings in force and the stored map
// layers, at every answer.
TEST_F(DashAssets, PolicyFollowsTheTileTemplateAndTheMapLayers) {
  Start();
  auto policy = [&](std::string_view path = "/") { return anon(path).headers["content-security-policy"]; };
  setTileURL("https://{s}.tile.example.org/{z}/{x}/{y}.png");
  EXPECT_EQ(policy(), documentPolicy("https://*.tile.example.org " + joinedBaseMaps(false)));
  setTileURL("http://127.0.0.1:8123/{z}/{x}/{y}.png");
  EXPECT_EQ(policy(), documentPolicy("http://127.0.0.1:8123 " + joinedBaseMaps(false)));
  EXPECT_EQ(policy("/assets/index.html"), policy());
  // Relative, on the page's own origin, another scheme, broken: nothing.
  for (const std::string& bad : {std::string("/tiles/{z}/{x}/{y}.png"), origin() + "/tiles/{z}/{x}/{y}.png",
                                 std::string("ftp://tiles.example.org/{z}"), std::string("https://[oops/{z}"),
                                 std::string("https://evil.example/{z}'; script-src *"),
                                 std::string("https://evil.example/{z} https://more.example"),
                                 std::string("https://evil.example/{z}\r\nX-Injected: 1")}) {
    // Saving such a template succeeds, but it adds no source to the policy.
    setTileURL(bad);
    auto r = anon("/");
    EXPECT_EQ(r.headers["content-security-policy"], documentPolicy(joinedBaseMaps(false))) << bad;
    // The last template has a line break in it, which in a raw header would begin a new one.
    EXPECT_EQ(r.headers.count("x-injected"), 0u) << bad;
  }

  // The origin of this template is the first base map, so from here on a difference can come from
  // the layers alone.
  setTileURL("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
  MapLayers* layers = srv_->MapLayerStore();
  ASSERT_NE(layers, nullptr);
  MapLayer a;
  a.UID = "layer-a";
  a.Name = "Charts";
  a.Type = "MapTile";
  a.URL = "https://{$s}.charts.example.net/{$z}/{$x}/{$y}.png";
  ASSERT_TRUE(layers->Create(a));
  // A copy with its own UID. Its host is a base map already, so of the two layers a alone adds a
  // source, and deleting a brings the plain list back while b is still stored.
  MapLayer b = a;
  b.UID = "layer-b";
  b.Name = "Same host as a base map";
  b.URL = "https://tiles.maps.eox.at/other/{$z}/{$x}/{$y}.jpg";
  ASSERT_TRUE(layers->Create(b));
  EXPECT_EQ(policy(), documentPolicy(joinedBaseMaps(false) + " https://*.charts.example.net"));
  ASSERT_TRUE(layers->Delete("layer-a"));
  EXPECT_EQ(policy(), documentPolicy(joinedBaseMaps(false)));
}

TEST_F(DashAssets, ExplorerPagesForSignedInUsers) {
  Start();
  for (const char* path : {"/swagger-ui.html", "/swagger-ui/index.html"}) {
    SCOPED_TRACE(path);
    auto out = anon(path);
    EXPECT_EQ(out.status, 401);
    // The Basic challenge makes a browser ask for a name and password, so the page can be opened
    // straight from its address.
    EXPECT_TRUE(out.headers["www-authenticate"].starts_with("Basic realm=\"KELB TAK\""))
        << out.headers["www-authenticate"];
    auto in = get("alice", path);
    ASSERT_EQ(in.status, 200);
    EXPECT_TRUE(in.body == findAsset("api.html")->bytes);
    EXPECT_EQ(in.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(in.headers["cache-control"], "no-cache");
    EXPECT_EQ(in.headers["content-security-policy"], kExplorerPolicy);
    EXPECT_EQ(in.headers["x-frame-options"], "DENY");
  }
  // Its files by absolute paths, so the page works under both addresses.
  const std::string page(findAsset("api.html")->bytes);
  for (const char* ref :
       {"href=\"/assets/kt.css\"", "src=\"/assets/api.js\"", "href=\"/assets/favicon.png\""})
    EXPECT_NE(page.find(ref), std::string::npos) << ref;
}

TEST_F(DashAssets, DisabledDashboardOnlyOnTheWebListeners) {
  const int https = kelb::testing::FreePort(), enroll = kelb::testing::FreePort(),
            api = kelb::testing::FreePort();
  const int tls = kelb::testing::FreePort();
  Start(fmt::format(
      R"(, "ports": {{"tls": {}, "https": {}, "enroll": {}, "api": {}}}, "web": {{"disableDashboard": true}})",
      tls, https, enroll, api));
  // -k is needed because the server's certificate comes from its own CA, which curl does not know.
  auto on = [](int port, bool tls, std::string_view path, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-k", "--path-as-is",
                               fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path)});
    return curl(extra);
  };
  const std::pair<int, bool> web[] = {{http_, false}, {https, true}, {enroll, true}};
  for (const auto& [port, tls] : web) {
    // The last path has no file in either state. The real files have to give the same answer as it
    // does, so a disabled dashboard looks like none at all.
    for (const char* path : {"/", "/assets/kt.css", "/assets/index.html", "/assets/", "/%61ssets/kt.css",
                             "/assets/nothing.js"}) {
      auto r = on(port, tls, path);
      EXPECT_EQ(r.status, 404) << port << path;
      EXPECT_EQ(r.body, "404 page not found") << port << path;
    }
  }
  // The API port still serves them.
  EXPECT_TRUE(on(api, false, "/").body == findAsset("index.html")->bytes);
  EXPECT_TRUE(on(api, false, "/assets/kt.css").body == findAsset("kt.css")->bytes);
  // The JSON API and the package keep working everywhere.
  for (const auto& [port, tls] : web) {
    EXPECT_EQ(on(port, tls, "/api/me", {"-u", creds("alice")}).status, 200) << port;
  }
  // A package carries a certificate, so it travels over TLS only.
  auto pkg = on(https, true, "/package", {"-u", creds("alice")});
  EXPECT_EQ(pkg.status, 200);
  // PK are the first bytes of a ZIP file.
  EXPECT_TRUE(pkg.body.starts_with("PK"));

  // The setting holds at once, both ways.
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) {
    c.web.disableDashboard = false;
    return Ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(on(http_, false, "/assets/kt.css").status, 200);
  EXPECT_EQ(on(https, true, "/").status, 200);
}

}  // namespace
}  // namespace kelb::server::test
