#include <gtest/gtest.h>

#include <png.h>

#include <cstring>

#include "json/writer.hpp"
#include "server/filter/images.hpp"
#include "server/filter/shapes.hpp"

namespace kelb::server {
namespace {

std::string makePNG(int w, int h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200, px[i + 1] = 10, px[i + 2] = 10, px[i + 3] = 255;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string b64(std::string_view bytes) {
  std::string s;
  json::AppendBase64(s, bytes);
  return s;
}

TEST(Images, SniffAndEventImage) {
  EXPECT_EQ(sniffImageType(makePNG(2, 2)), "image/png");
  EXPECT_EQ(sniffImageType("GIF89a..."), "image/gif");
  EXPECT_EQ(sniffImageType("%PDF-1.4"), "");
  cot::Event ev = cot::New("u", "b-i-x-i", "h-e", std::chrono::minutes(1));
  auto& img = ev.Detail().AddNew("image");
  img.Text = b64("%PDF-1.4 not an image");
  EXPECT_FALSE(imageOf(ev));
  std::string enc = b64(makePNG(3, 3));
  img.Text = " " + enc.substr(0, 10) + "\n  " + enc.substr(10) + "\n";
  auto got = imageOf(ev);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "image/png");
  img.Text = "!!!!";
  EXPECT_FALSE(imageOf(ev));
}

TEST(Images, ThumbnailSizes) {
  struct Case {
    int w, h, side, wantW, wantH;
  };
  const Case cases[] = {{1000, 500, 128, 128, 64}, {100, 80, 128, 100, 80}, {3, 1000, 128, 1, 128}};
  for (const Case& c : cases) {
    auto pic = decodeImage(makePNG(c.w, c.h));
    ASSERT_TRUE(pic) << c.w;
    Picture t = thumbnail(*pic, c.side);
    EXPECT_EQ(t.width, c.wantW);
    EXPECT_EQ(t.height, c.wantH);
    auto jpeg = encodeJPEG(t);
    ASSERT_TRUE(jpeg);
    auto back = decodeImage(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.wantW);
    // The colour survives the averaging and the JPEG round trip.
    EXPECT_NEAR(back->rgba[0], 200, 12);
  }
}

TEST(Images, HostileInputIsContained) {
  std::string png = makePNG(64, 64);
  // A header that claims 50000 x 50000 pixels is refused before decoding.
  std::string huge = png;
  const unsigned char dim[8] = {0, 0, 0xc3, 0x50, 0, 0, 0xc3, 0x50};
  std::memcpy(huge.data() + 16, dim, 8);
  auto size = imageSize(huge);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 50000u);
  auto r = decodeImage(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image: too many pixels");
  // Truncated and corrupted images come back as errors, not as an exit.
  EXPECT_FALSE(decodeImage(png.substr(0, png.size() / 2)));
  auto jpeg = encodeJPEG(*decodeImage(png));
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(decodeImage(jpeg->substr(0, 40)));
  std::string broken = *jpeg;
  for (std::size_t i = 200; i < broken.size() && i < 400; ++i) broken[i] = '\xff';
  (void)decodeImage(broken);  // may decode garbage; must not end the process
  EXPECT_FALSE(decodeImage("\xff\xd8\xff\xe0 garbage"));
}

struct FakeSink {
  std::vector<ImageResource> records;
  bool failPut = false;
  ImageSink sink() {
    return {
        [this](std::string_view b) -> Result<std::string> {
          if (failPut) return Fail("disk full");
          return std::string(64, 'a' + static_cast<char>(b.size() % 20));
        },
        [this](const ImageResource& r) -> Status {
          records.push_back(r);
          return Ok();
        },
        [](std::string_view uid) { return "https://srv:8443/Marti/sync/content?hash=" + std::string(uid); }};
  }
};

cot::Event withImage(std::string uid, std::string_view bytes) {
  cot::Event ev = cot::New(std::move(uid), "b-i-x-i", "h-e", std::chrono::minutes(1));
  ev.Detail().AddNew("image").Text = b64(bytes);
  return ev;
}

TEST(Images, ProcessLinksAndThumbnails) {
  const std::string png = makePNG(1000, 500);
  FakeSink fs;
  cot::Event ev = withImage("marker-1", png);
  processImages(ev, {.thumbnail = true, .thumbnailPixels = 128, .urlAdd = true}, fs.sink(), "KELB TAK");
  const xmltree::Node* el = ev.Detail().Child("image");
  EXPECT_TRUE(el->Attr("url").starts_with("https://srv:8443/Marti/sync/content?hash=image-"));
  EXPECT_TRUE(el->Attr("thumburl").find("thumb-") != std::string::npos);
  EXPECT_EQ(el->Attr("mime"), "image/jpeg");
  ASSERT_EQ(fs.records.size(), 2u);
  EXPECT_EQ(fs.records[0].name, "marker-1-image.png");
  EXPECT_EQ(fs.records[0].keywords, std::vector<std::string>{"image"});
  EXPECT_EQ(fs.records[1].name, "marker-1-thumb.jpg");
  EXPECT_EQ(fs.records[1].submitter, "KELB TAK");
  auto thumb = imageOf(ev);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->type, "image/jpeg");
  EXPECT_EQ(decodeImage(thumb->bytes)->width, 128);

  // A JPEG under a UID with a dot has no extension; overwriteUrl empties the text.
  cot::Event dotted = withImage("a.b", *encodeJPEG(*decodeImage(makePNG(4, 4))));
  processImages(dotted, {.urlAdd = true, .overwriteUrl = true}, fs.sink(), "KELB TAK");
  EXPECT_EQ(fs.records.back().name, "a.b-image");
  EXPECT_TRUE(dotted.Detail().Child("image")->Text.empty());
  cot::Event plain = withImage("plain", *encodeJPEG(*decodeImage(makePNG(4, 4))));
  processImages(plain, {.urlAdd = true}, fs.sink(), "KELB TAK");
  EXPECT_EQ(fs.records.back().name, "plain-image.jpg");
}

TEST(Images, FailedStoreKeepsTheImage) {
  const std::string png = makePNG(300, 300);
  FakeSink fs;
  fs.failPut = true;
  ImageCounters counters;
  cot::Event ev = withImage("m", png);
  const std::string before = ev.Detail().Child("image")->Text;
  processImages(ev, {.thumbnail = true, .urlAdd = true, .overwriteUrl = true}, fs.sink(), "s", &counters);
  EXPECT_EQ(ev.Detail().Child("image")->Text, before);
  EXPECT_FALSE(ev.Detail().Child("image")->HasAttr("url"));
  EXPECT_EQ(counters.failed.load(), 1u);
  // Without links the operator asked only for smaller pictures.
  processImages(ev, {.thumbnail = true}, fs.sink(), "s", &counters);
  EXPECT_EQ(decodeImage(imageOf(ev)->bytes)->width, 128);
}

TEST(Shapes, Cases) {
  auto ev = [](std::string type) { return cot::New("s", std::move(type), "h-e", std::chrono::minutes(1)); };
  cot::Event circle = ev("u-d-c-c");
  circle.Detail().AddNew("shape").AddNew("ellipse", "major", "500", "minor", "250", "angle", "30");
  auto s = shapeOf(circle);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->radius, 500);
  EXPECT_EQ(s->minor, 250);
  EXPECT_EQ(s->angle, 30);
  EXPECT_TRUE(s->closed);
  EXPECT_TRUE(s->points.empty());
  circle.Detail().Find("shape", "ellipse")->SetAttr("major", "0");
  EXPECT_FALSE(shapeOf(circle));

  cot::Event drawing = ev("u-d-f");
  for (const char* p : {"1,1", "2,2", "1,1"}) drawing.Detail().AddNew("link", "point", p);
  EXPECT_TRUE(shapeOf(drawing)->closed);
  cot::Event two = ev("u-d-f");
  for (const char* p : {"1,1", "1,1"}) two.Detail().AddNew("link", "point", p);
  EXPECT_FALSE(shapeOf(two)->closed);
  cot::Event one = ev("u-d-f");
  one.Detail().AddNew("link", "point", "1,1");
  EXPECT_FALSE(shapeOf(one));

  cot::Event route = ev("b-m-r");
  for (const char* p : {"1,1", "2,2"}) route.Detail().AddNew("link", "point", p);
  route.Detail().AddNew("link_attr", "color", "-1");
  EXPECT_EQ(shapeOf(route)->stroke, "rgba(255,255,255,1.00)");
  EXPECT_TRUE(shapeOf(route)->route);

  cot::Event rb = ev("u-rb-a");
  rb.Point.Lat = 0, rb.Point.Lon = 0;
  rb.Detail().AddNew("range", "value", "111195");
  rb.Detail().AddNew("bearing", "value", "90");
  auto line = shapeOf(rb);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->points.size(), 2u);
  EXPECT_NEAR(line->points[1].first, 0, 1e-6);
  EXPECT_NEAR(line->points[1].second, 1, 1e-3);

  cot::Event many = ev("u-d-f");
  for (int i = 0; i < 2500; ++i) many.Detail().AddNew("link", "point", "1,1");
  EXPECT_EQ(shapeOf(many)->points.size(), kMaxShapePoints);

  EXPECT_FALSE(parsePoint("91,0"));
  EXPECT_FALSE(parsePoint("0,181"));
  EXPECT_FALSE(parsePoint("10"));
  EXPECT_EQ(*parsePoint("10, 20, 30"), (std::pair<double, double>{10, 20}));
  EXPECT_EQ(argbColor("2147483648"), "rgba(0,0,0,0.50)");
  EXPECT_EQ(argbColor("red"), "");
  EXPECT_EQ(kmlColor("ff0000ff"), "rgba(255,0,0,1.00)");
  EXPECT_EQ(kmlColor("0000ff"), "");
}

TEST(Shapes, Medevac) {
  cot::Event ev = cot::New("m", "b-r-f-h-c", "h-e", std::chrono::minutes(1));
  auto& m = ev.Detail().AddNew("_medevac_");
  for (int i = 0; i < 70; ++i) m.SetAttr("a" + std::to_string(i), "v");
  m.SetAttr("blank", "  ");
  auto& map = m.AddNew("zMistsMap");
  map.AddNew("zMist", "title", "ZMIST1", "z", " ");
  map.AddNew("zMist", "title", "ZMIST2");
  auto t = medevacOf(ev);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 64u + 2u);
  EXPECT_EQ(t->at("zmist2_title"), "ZMIST2");
  EXPECT_FALSE(medevacOf(cot::New("x", "a-f", "h-e", std::chrono::minutes(1))));
}

}  // namespace
}  // namespace kelb::server
