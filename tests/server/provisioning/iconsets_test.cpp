// Icon sets: reading uploaded archives, the drawn icons, and the routes on
// a running server driven with curl and the zip command, drawn icons
// decoded with libpng.
#include <png.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "../marti/fixture.hpp"
#include "server/provisioning/iconsets.hpp"
#include "zip/zip.hpp"

namespace kelb::server::test {
namespace {

// The uid and the extra attributes go in as they are, without escaping, so callers pass text that
// is already valid inside an XML tag.
std::string xmlOf(const std::string& uid, const std::string& extra = "") {
  return fmt::format(R"(<?xml version="1.0"?><iconset uid="{}" version="2" {}/>)", uid, extra);
}

// A failed build marks the test and gives an empty string, which the parser then sees as the
// upload.
std::string zipOfIcons(std::vector<zip::zipEntry> entries) {
  auto z = zip::buildZip(entries);
  EXPECT_TRUE(z);
  return z ? *z : std::string();
}

// Keeps the order of the set, since the tests check sorting too. An icon without a group shows as
// a leading slash: "/c.png" is c.png in the empty group.
std::vector<std::string> keys(const Iconset& s) {
  std::vector<std::string> out;
  for (const auto& ic : s.Icons) out.push_back(ic.Group + "/" + ic.Name);
  return out;
}

// Walks all subfolders and counts each regular file, so a leftover temporary file would raise the
// count as well as a stray blob.
size_t blobCount(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

// Gives the parser a bare blob store without an IconStore around it, so these tests see exactly
// what parsing itself leaves on disk.
class IconsetParse : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kelb::testing::TempDir("kelb-icons");
    auto b = store::Blobs::Open(root_ + "/blobs");
    ASSERT_TRUE(b);
    blobs_ = std::move(*b);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  std::unique_ptr<store::Blobs> blobs_;
};

TEST_F(IconsetParse, SortsIconsAndSkipsWhatIsNoImage) {
  // Of the twelve entries one is the XML, found in a folder and in upper case, and six become
  // icons. Skipped are the 5 MiB image, the text file, the name without an extension, the file
  // whose folder merely looks like an image, and the folder entry. The group is the nearest folder
  // alone, so "../../x.png" gets the group "..".
  std::vector<zip::zipEntry> entries{
      {"set/ICONSET.XML",
       xmlOf("set-1", R"(name="Set One" default_friendly="Team/A.png" skipResize="TRUE")")},
      {"Team/b.png", "b"},
      {"Team/A.png", "A"},
      {"c.png", "c"},
      {"Team/big.png", std::string(5 << 20, 'x')},
      {"readme.txt", "hello"},
      {"noext", "n"},
      {"dir.png/file", "f"},
      {"../../x.png", "x"},
      {"/abs.png", "abs"},
      {"a\\b.PNG", "bs"},
      {"Team/", ""},
  };
  auto set = parseIconsetZip(zipOfIcons(entries), *blobs_);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->UID, "set-1");
  EXPECT_EQ(set->Name, "Set One");
  EXPECT_EQ(set->Version, "2");
  EXPECT_EQ(set->DefaultFriendly, "Team/A.png");
  // The attribute was written as "TRUE", so its value is read without regard to case.
  EXPECT_TRUE(set->SkipResize);
  // The empty group sorts first, upper case before lower case; names that
  // climb or carry a backslash are only names here, never paths on disk.
  EXPECT_EQ(keys(*set), (std::vector<std::string>{"../x.png", "/abs.png", "/c.png", "Team/A.png",
                                                  "Team/b.png", "a/a\\b.PNG"}));
  for (const auto& ic : set->Icons) {
    EXPECT_TRUE(blobs_->Exists(ic.Hash)) << ic.Name;
    EXPECT_EQ(ic.Mime, "image/png");
  }
  // The six icons differ in content, so each has a blob of its own, and the oversized image left
  // none.
  EXPECT_EQ(blobCount(root_ + "/blobs"), 6u);
  // Unpacked relative to the blobs folder, "../../x.png" would land here, beside the test's own
  // root.
  EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "x.png"));
}

TEST_F(IconsetParse, RefusesWithClearErrors) {
  // A whole archive that serves for the truncated case: a zip keeps its table of entries at the
  // end, so the first half alone cannot be listed.
  const std::string good = zipOfIcons({{"iconset.xml", xmlOf("u")}, {"a.png", "a"}});
  std::string deep;
  // Opening tags nested two hundred deep, none of them closed.
  for (int i = 0; i < 200; ++i) deep += "<a>";
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"text", "just some text", "the iconset is not a zip file"},
      {"truncated", good.substr(0, good.size() / 2), "the iconset is not a zip file"},
      {"no xml", zipOfIcons({{"a.png", "a"}}), "the zip has no iconset.xml with a uid"},
      {"no uid", zipOfIcons({{"iconset.xml", "<iconset name='x'/>"}}),
       "the zip has no iconset.xml with a uid"},
      {"empty uid", zipOfIcons({{"iconset.xml", "<iconset uid=''/>"}}),
       "the zip has no iconset.xml with a uid"},
      {"bad xml", zipOfIcons({{"iconset.xml", "<iconset uid='x'"}}), "iconset.xml could not be read"},
      {"deep xml", zipOfIcons({{"iconset.xml", "<iconset uid='x'>" + deep}}),
       "iconset.xml could not be read"},
      {"huge xml",
       zipOfIcons({{"iconset.xml", "<iconset uid='x'>" + std::string(3 << 20, ' ') + "</iconset>"}}),
       "iconset.xml could not be read"},
  };
  // A missing iconset.xml, a missing uid and an empty uid share one message. XML that is broken,
  // too deep or too large has another.
  for (const auto& c : cases) {
    auto set = parseIconsetZip(c.bytes, *blobs_);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().message(), c.err) << c.name;
  }
  // The archive without XML does hold a usable a.png, so a count of zero shows that a refused
  // upload leaves no image behind.
  EXPECT_EQ(blobCount(root_ + "/blobs"), 0u);
}

TEST_F(IconsetParse, TooLargeSetStoresNothing) {
  // Puts the content "shared" into the store beforehand, so the failed uploads below meet a blob
  // that is not theirs to take away.
  auto kept = parseIconsetZip(zipOfIcons({{"iconset.xml", xmlOf("old")}, {"keep.png", "shared"}}), *blobs_);
  ASSERT_TRUE(kept);
  // Each limit is crossed alone. The set has 6 icons, over 3 but under 100, and its images come to
  // 6 + 5 * 7 = 41 bytes, over 20 but far under 1 MiB.
  for (IconsetLimits lim :
       {IconsetLimits{.maxIcons = 3, .maxBytes = 1 << 20}, IconsetLimits{.maxIcons = 100, .maxBytes = 20}}) {
    std::vector<zip::zipEntry> entries{{"iconset.xml", xmlOf("big")}, {"keep.png", "shared"}};
    for (int i = 0; i < 5; ++i) entries.push_back({fmt::format("i{}.png", i), fmt::format("image {}", i)});
    auto set = parseIconsetZip(zipOfIcons(entries), *blobs_, lim);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "the iconset is too large");
    // The blob that was there before stays; the new ones went again.
    EXPECT_EQ(blobCount(root_ + "/blobs"), 1u);
    EXPECT_TRUE(blobs_->Exists(kept->Icons[0].Hash));
  }
}

TEST(IconStoreTest, ReplacingASetRemovesBlobsNoSetUses) {
  const std::string root = kelb::testing::TempDir("kelb-iconstore");
  auto st = IconStore::openIconsets(root);
  ASSERT_TRUE(st) << st.error().message();
  IconStore& s = **st;
  // Icons are sorted within the set, so index 0 is a.png and index 1 is b.png in the checks below.
  auto v1 =
      s.upload(zipOfIcons({{"iconset.xml", xmlOf("one")}, {"a.png", "only in one"}, {"b.png", "in both"}}));
  ASSERT_TRUE(v1);
  ASSERT_TRUE(s.upload(zipOfIcons({{"iconset.xml", xmlOf("two")}, {"b.png", "in both"}})));
  // An upload with a known uid replaces the whole set and merges nothing. The blob of a.png loses
  // its last user, while that of b.png is still held by set "two".
  auto v2 = s.upload(zipOfIcons({{"iconset.xml", xmlOf("one")}, {"c.png", "new"}}));
  ASSERT_TRUE(v2);
  EXPECT_EQ(keys(*s.get("one")), std::vector<std::string>{"/c.png"});
  EXPECT_FALSE(s.blobs().Exists(v1->Icons[0].Hash));
  EXPECT_TRUE(s.blobs().Exists(v1->Icons[1].Hash));
  EXPECT_TRUE(s.blobs().Exists(v2->Icons[0].Hash));
  EXPECT_EQ(s.uids(), (std::vector<std::string>{"one", "two"}));
  // "_" stands where no group is given. The name matches without regard to case, and the result
  // carries the stored spelling.
  auto found = s.findIcon("one", "_", "C.PNG");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "c.png");
  EXPECT_FALSE(s.findIcon("one", "Team", "c.png"));
  // The store is closed before its directory is deleted.
  s.Close();
  fs::remove_all(root);
}

TEST(IconStoreTest, CacheStartsOverPastItsBound) {
  const std::string root = kelb::testing::TempDir("kelb-iconcache");
  auto st = IconStore::openIconsets(root);
  ASSERT_TRUE(st);
  IconStore& s = **st;
  int draws = 0;
  // Counts its calls, which tells a drawing taken from the cache from one made anew.
  auto make = [&] {
    ++draws;
    return std::string("png");
  };
  for (int i = 0; i < 512; ++i) s.drawn(std::to_string(i), make);
  EXPECT_EQ(s.cached(), 512u);
  // Key "0" is already cached, so make is not called and the count stays at 512.
  s.drawn("0", make);
  EXPECT_EQ(draws, 512);
  // The bound is checked before the insert and 512 entries are not yet past it, so this one makes
  // 513. The next new key finds 513, empties the cache and is then alone in it.
  s.drawn("new-1", make);
  EXPECT_EQ(s.cached(), 513u);
  s.drawn("new-2", make);
  EXPECT_EQ(s.cached(), 1u);
  (*st)->Close();
  fs::remove_all(root);
}

TEST(IconPathTest, SplitsTwoOrThreeParts) {
  // Slashes at either end do not count as parts. Two parts are uid and name with an empty group,
  // three put the group in between, and any other number tested gives nothing.
  auto two = splitIconsetPath("/u/a.png/");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->uid, "u");
  EXPECT_EQ(two->group, "");
  EXPECT_EQ(two->name, "a.png");
  auto three = splitIconsetPath("u/g/a.png");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->group, "g");
  EXPECT_FALSE(splitIconsetPath("u"));
  EXPECT_FALSE(splitIconsetPath("a/b/c/d"));
}

// ----- drawn icons

constexpr RGBA kClear{0, 0, 0, 0}, kBlack{0, 0, 0, 255};

TEST(RenderTypeIcon, ShapesColoursAndFallbacks) {
  // The second field of the type picks shape and fill, compared whole, so "hh" is not "h". A known
  // group brings its own colour and always the circle here. A colour number replaces the fill but
  // keeps the shape: -256 is 0xFFFFFF00 as a signed 32-bit value, thus yellow. A lone "-" gives
  // black, while text that is no number, or one too large, leaves the type's fill.
  struct Case {
    std::string type, group, color;
    RGBA fill;
    // A pixel inside only the named shape: rect (2, 15) is its left border,
    // diamond (15, 2) its top, square (4, 4) its corner border, circle (15, 3).
    std::string shape;
  } cases[] = {
      {"a-f-G", "", "", {128, 224, 255, 255}, "rect"},
      {"a-a-G-U", "", "", {128, 224, 255, 255}, "rect"},
      {"a-h-G", "", "", {255, 128, 128, 255}, "diamond"},
      {"a-k", "", "", {255, 128, 128, 255}, "diamond"},
      {"a-n-G", "", "", {170, 255, 170, 255}, "square"},
      {"a-u-G", "", "", {255, 255, 128, 255}, "circle"},
      {"b-m-p", "", "", {255, 255, 128, 255}, "circle"},
      {"a-hh-G", "", "", {255, 255, 128, 255}, "circle"},
      {"a-f-G", "Cyan", "", {0, 255, 255, 255}, "circle"},
      {"a-h-G", "DARK BLUE", "", {0, 0, 127, 255}, "circle"},
      {"a-h-G", "", "-256", {255, 255, 0, 255}, "diamond"},
      {"a-f-G", "", "-16711936", {0, 255, 0, 255}, "rect"},
      {"a-f-G", "", "-", {0, 0, 0, 255}, "rect"},
      {"a-f-G", "", "12ab", {128, 224, 255, 255}, "rect"},
      {"a-f-G", "", "--5", {128, 224, 255, 255}, "rect"},
      {"a-f-G", "", "99999999999999999999", {128, 224, 255, 255}, "rect"},
      {"a-f-G", "", std::string(8192, '9'), {128, 224, 255, 255}, "rect"},
      {std::string(8192, 'a'), std::string(8192, 'x'), "", {255, 255, 128, 255}, "circle"},
  };
  for (const auto& c : cases) {
    // Some inputs are 8192 characters long, so the trace shows just the first ten of each.
    SCOPED_TRACE(c.type.substr(0, 10) + " " + c.group.substr(0, 10) + " " + c.color.substr(0, 10));
    IconImage img = renderTypeIcon(c.type, c.group, c.color, false);
    // The corners stay transparent whatever the shape, and the centre checked next lies inside all
    // four.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(img.at(x, y), kClear);
    EXPECT_EQ(img.at(15, 15), c.fill);
    if (c.shape == "rect") {
      // 28 wide and 20 high with a black border.
      EXPECT_EQ(img.at(2, 15), kBlack);
      // Each border pixel is paired with its outer neighbour, which pins the edge exactly: columns
      // 2 to 29 make 28, rows 6 to 25 make 20.
      EXPECT_EQ(img.at(1, 15), kClear);
      EXPECT_EQ(img.at(29, 15), kBlack);
      EXPECT_EQ(img.at(30, 15), kClear);
      EXPECT_EQ(img.at(15, 6), kBlack);
      EXPECT_EQ(img.at(15, 5), kClear);
      EXPECT_EQ(img.at(15, 25), kBlack);
      EXPECT_EQ(img.at(15, 26), kClear);
    } else if (c.shape == "diamond") {
      // The diamond's tip reaches row 1, where the rectangle has nothing, and its slanted sides
      // leave (4, 4) empty.
      EXPECT_EQ(img.at(15, 1), kBlack);
      EXPECT_EQ(img.at(4, 4), kClear);
    } else if (c.shape == "square") {
      // (4, 4) is the square's corner. Column 3 is empty here but would lie inside the rectangle,
      // which starts at column 2.
      EXPECT_EQ(img.at(4, 4), kBlack);
      EXPECT_EQ(img.at(3, 15), kClear);
    } else {
      // The circle touches row 2 but leaves (5, 5) empty, a pixel the square would cover.
      EXPECT_EQ(img.at(15, 2), kBlack);
      EXPECT_EQ(img.at(5, 5), kClear);
    }
  }
}

TEST(RenderTypeIcon, MedevacCrossOverEveryShape) {
  for (std::string type : {"a-f-G", "a-h-G", "a-n-G", "a-u-G"}) {
    IconImage img = renderTypeIcon(type, "", "", true);
    const RGBA red{220, 0, 0, 255};
    // The first two pixels lie near the ends of the horizontal bar, the next two near those of the
    // vertical one. 9 + 22 is 31, so the cross is centred in the 32 pixels. The last one lies
    // between the arms and must not be red.
    EXPECT_EQ(img.at(9, 15), red) << type;
    EXPECT_EQ(img.at(22, 13), red) << type;
    EXPECT_EQ(img.at(15, 9), red) << type;
    EXPECT_EQ(img.at(18, 22), red) << type;
    EXPECT_NE(img.at(10, 10), red) << type;
  }
}

// ----- on a running server

std::vector<RGBA> decodePNG(const std::string& bytes, unsigned& w, unsigned& h) {
  // libpng's simplified reader wants a zeroed structure with the version filled in before the
  // first call. On a failure the result is empty and w and h stay as they were, so callers check
  // the size first.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return {};
  // Setting the format makes libpng convert whatever the file holds to four bytes a pixel.
  img.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE is in bytes, hence the division by four. It relies on RGBA being exactly four
  // bytes in the order red, green, blue, alpha. The row stride of 0 below means rows without
  // padding.
  std::vector<RGBA> px(PNG_IMAGE_SIZE(img) / 4);
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  w = img.width;
  h = img.height;
  return px;
}

class IconRoutes : public MartiServer {
 protected:
  // Truncates, so a test may use the same name again for its next upload.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = (fs::path(root_) / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  // Sends the archive as the raw request body, as admin unless a user is named. With --data-binary
  // curl passes the bytes on unchanged, where its plain data option would strip line breaks from
  // the file.
  CurlResult upload(const std::string& path, const std::string& user = "") {
    return get("/Marti/api/iconset", user.empty() ? admin_ : user,
               {"-X", "POST", "--data-binary", "@" + path});
  }
};

TEST_F(IconRoutes, UploadListAndServe) {
  // Without any set the answer still has its type and an empty list, not an error.
  auto none = get("/Marti/api/iconset/all/uid", "alice");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(parse(none.body).at("type"), "java.lang.String");
  EXPECT_TRUE(parse(none.body).at("data").as_array().empty());

  // A set made with the zip command, sent as the form field "file".
  const fs::path src = fs::path(root_) / "src";
  fs::create_directories(src / "meta");
  fs::create_directories(src / "Team One");
  // The slash in this uid forces the percent-encoding that the URL checks below depend on.
  std::ofstream(src / "meta" / "ICONSET.XML") << xmlOf("set/1", R"(name="Set One")");
  std::ofstream(src / "Team One" / "a b.png") << "image-a";
  std::ofstream(src / "c.svg") << "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  std::ofstream(src / "readme.txt") << "read me";
  const std::string set1 = (fs::path(root_) / "set1.zip").string();
  // Changing into the folder first keeps the names in the archive relative, so "Team One" becomes
  // the group.
  ASSERT_EQ(std::system(fmt::format("cd '{}' && zip -q -r '{}' .", src.string(), set1).c_str()), 0);
  auto up = get("/Marti/api/iconset", admin_, {"-F", "file=@" + set1});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "You successfully uploaded Set One");

  ASSERT_EQ(upload(file("two.zip", zipOfIcons({{"iconset.xml", xmlOf("Alpha")}, {"x.png", "x"}}))).status,
            200);
  // Ordinary users may read but not upload. This archive has no icons, and since x.png is still
  // served further down, the refused upload changed nothing.
  EXPECT_EQ(upload(file("two.zip", zipOfIcons({{"iconset.xml", xmlOf("Alpha")}})), "alice").status, 403);

  struct Bad {
    std::string body, text;
  } bad[] = {{"", "You failed to upload because the file was empty."},
             {"plain text", "the iconset is not a zip file"},
             {zipOfIcons({{"iconset.xml", "<iconset/>"}}), "the zip has no iconset.xml with a uid"}};
  for (const auto& b : bad) {
    auto r = upload(file("bad.zip", b.body));
    EXPECT_EQ(r.status, 400) << b.text;
    EXPECT_EQ(r.body, b.text);
  }

  // The refused uploads added no uid to the list.
  auto uids = parse(get("/Marti/api/iconset/all/uid", "alice").body);
  EXPECT_EQ(bj::serialize(uids.at("data")), R"(["Alpha","set/1"])");

  auto urls = get("/Marti/api/iconseturl/set%2F1", "alice");
  ASSERT_EQ(urls.status, 200) << urls.body;
  // Each part is encoded on its own: the slash in the uid becomes %2F, so it cannot be taken for a
  // separator, a blank becomes %20, and an empty group is written "_".
  const std::string base = fmt::format("http://127.0.0.1:{}/Marti/api/icon/set%2F1/", http_);
  EXPECT_EQ(bj::serialize(parse(urls.body).at("data")),
            bj::serialize(bj::value{base + "_/c.svg", base + "Team%20One/a%20b.png"}));
  auto unknown = get("/Marti/api/iconseturl/nope", "alice");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parse(unknown.body).at("type"), "error");
  EXPECT_EQ(parse(unknown.body).at("data"), "Invalid request: uid: \"nope\"");

  // The icon lies in "Team One", so "_" also finds an icon that has a group. The name again
  // matches without regard to case.
  auto icon = get("/Marti/api/icon/set%2F1/_/A%20B.PNG", "alice");
  ASSERT_EQ(icon.status, 200) << icon.body;
  EXPECT_EQ(icon.body, "image-a");
  EXPECT_EQ(icon.headers["content-type"], "image/png");
  EXPECT_EQ(icon.headers["cache-control"], "max-age=86400");
  auto svg = get("/Marti/api/icon/set%2F1/_/c.svg", "alice");
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers["content-type"], "image/svg+xml");
  // An uploaded SVG never runs script with the site's cookies.
  EXPECT_EQ(svg.headers["content-security-policy"], "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  // No record fits this name. The last check below has a record but no blob and gets a different
  // text, so the two causes can be told apart.
  auto missing = get("/Marti/api/icon/set%2F1/_/none.png", "alice");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such icon");

  auto viaPath = get("/Marti/api/iconimage?iconsetpath=set%2F1%2FTeam%20One%2Fa%20b.png", "alice");
  // "set/1" holds a slash itself, so that path has four parts: drawn instead.
  EXPECT_EQ(viaPath.headers["content-type"], "image/png");
  // A path of two parts, without a group and in the wrong case, still gives the uploaded image and
  // not a drawn one.
  auto alpha = get("/Marti/api/iconimage?iconsetpath=Alpha/X.png", "alice");
  EXPECT_EQ(alpha.body, "x");
  auto url = get("/Marti/api/iconurl?iconsetpath=Alpha/x.png", "alice");
  EXPECT_EQ(url.body, fmt::format("http://127.0.0.1:{}/Marti/api/icon/Alpha/_/x.png", http_));

  // The blob gone from disk: the record stays, the icon is missing.
  auto set = srv_->Icons()->get("Alpha");
  ASSERT_TRUE(set);
  fs::remove(srv_->Icons()->blobs().Path(set->Icons[0].Hash));
  auto gone = get("/Marti/api/icon/Alpha/_/x.png", "alice");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "icon missing");
}

TEST_F(IconRoutes, IconURLsAndDrawnImages) {
  auto plain = get("/Marti/api/iconurl?cotType=a-h-G", "alice");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, fmt::format("http://127.0.0.1:{}/Marti/api/iconimage?cotType=a-h-G", http_));
  // The host is dropped, and the query is built anew: cotType comes first although the request
  // named it second.
  auto rel = get("/Marti/api/iconurl?relative=true&cotType=a-h-G", "alice");
  EXPECT_EQ(rel.body, "/Marti/api/iconimage?cotType=a-h-G&relative=true");
  // With neither a type nor an icon path there is nothing to point to.
  auto none = get("/Marti/api/iconurl", "alice");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "not enough information to construct an image url");

  // Each row uses another source of colour: the type, the group, the number, and the red cross
  // that covers the centre.
  struct Case {
    std::string query;
    RGBA centre;
  } cases[] = {
      {"cotType=a-f-G", {128, 224, 255, 255}},
      {"cotType=a-h-G&groupName=cyan", {0, 255, 255, 255}},
      {"cotType=a-n-G&color=-256", {255, 255, 0, 255}},
      {"cotType=a-u-G&medevac=true", {220, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    auto r = get("/Marti/api/iconimage?" + c.query, "alice");
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers["content-type"], "image/png");
    EXPECT_EQ(r.headers["cache-control"], "max-age=86400");
    unsigned w = 0, h = 0;
    auto px = decodePNG(r.body, w, h);
    // Comes before any pixel is read, because a failed decode gives an empty vector.
    ASSERT_EQ(px.size(), 32u * 32u) << c.query;
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 32u);
    // Pixels lie row by row, so column 15 of row 15 is index 15 * 32 + 15 = 495.
    EXPECT_EQ(px[15 * 32 + 15], c.centre) << c.query;
    EXPECT_EQ(px[0], kClear) << c.query;
  }
  EXPECT_EQ(get("/Marti/api/iconimage?cotType=a-f-G").status, 200) << "anonymous clients are allowed here";
}

}  // namespace
}  // namespace kelb::server::test
