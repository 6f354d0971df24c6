// The multipart reader and the media type parser on bodies fed in chunks of
// every size, with the malformed and hostile inputs a sender can make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/multipart.hpp"

namespace kelb::server {
namespace {

// A source handing out at most step bytes per call.
BodySource source(std::string body, size_t step) {
  // The lambda captures by value, so position and bytes sit behind shared pointers: the call can
  // advance the position without being mutable, and copies of the source share one read position.
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(body));
  return [=](char* buf, size_t n) -> Result<size_t> {
    // The position never passes the size, so the subtraction cannot wrap. Once all bytes are
    // handed out the minimum is 0, which is how the source signals the end.
    size_t k = std::min({n, step, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// An unset file means the part had no filename, which differs from an empty one.
struct Part {
  std::string name;
  std::optional<std::string> file;
  std::string type;
  std::string data;
};

// Every part of the body, or the first error's text.
Result<std::vector<Part>> readAll(const std::string& contentType, const std::string& body, size_t step,
                                  MultipartLimits limits = {}) {
  // Failures of Open, Next and Read all leave through the same result, so a caller sees the error
  // but not which call raised it.
  auto mp = MultipartReader::Open(contentType, source(body, step), limits);
  if (!mp) return std::unexpected(mp.error());
  std::vector<Part> out;
  for (;;) {
    auto p = (*mp)->Next();
    if (!p) return std::unexpected(p.error());
    // Next has three outcomes: an error, a part, or an empty value once the closing delimiter is
    // reached.
    if (!*p) return out;
    Part part{(*p)->formName, (*p)->fileName, (*p)->contentType, {}};
    // A tiny buffer forces content to be collected over several reads; the 39 bytes of the second
    // part in the chunk size test need at least six.
    char buf[7];
    for (;;) {
      auto n = (*mp)->Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      // Zero ends this part only; the outer loop then asks for the next one.
      if (*n == 0) break;
      part.data.append(buf, *n);
    }
    out.push_back(std::move(part));
  }
}

const std::string kType = "multipart/form-data; boundary=XyZ";

TEST(Multipart, PartsSurviveEveryChunkSize) {
  // Content that holds near-delimiters: a boundary without its line break,
  // a line break and dashes, and a CR at the very end of a part.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"x\"\r\n\r\n"
      "1\r\n"
      "--XyZ   \r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "--XyZ is not a delimiter here\r\n-\r\n--Xy\r"
      "\r\n--XyZ\r\n\r\n"
      "no header at all"
      "\r\n--XyZ--\r\nepilogue";
  // Step 1 splits every delimiter across calls, while 100000 hands over the whole body at once.
  for (size_t step : {1, 2, 3, 5, 8, 13, 64, 100000}) {
    auto parts = readAll(kType, body, step);
    ASSERT_TRUE(parts) << step << ": " << parts.error().message();
    // Preamble and epilogue must not count as parts, and the indexing below relies on there being
    // three.
    ASSERT_EQ(parts->size(), 3u) << step;
    EXPECT_EQ((*parts)[0].name, "x");
    EXPECT_EQ((*parts)[0].data, "1");
    EXPECT_FALSE((*parts)[0].file);
    EXPECT_EQ((*parts)[1].file.value_or(""), "C:\\dir\\a.txt");
    EXPECT_EQ((*parts)[1].type, "text/plain");
    // The content ends in CR and the delimiter starts with CR LF, so the reader meets CR CR LF and
    // must keep the first CR as data.
    EXPECT_EQ((*parts)[1].data, "--XyZ is not a delimiter here\r\n-\r\n--Xy\r") << step;
    EXPECT_EQ((*parts)[2].data, "no header at all");
  }
}

TEST(Multipart, RefusesWhatCannotBeRead) {
  const std::string fileHead = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
  std::string manyParts;
  // Each round is a delimiter line and a blank line, so the next delimiter directly follows an
  // empty part's header and must still be recognised.
  for (int i = 0; i < 3000; ++i) manyParts += "--XyZ\r\n\r\n";
  manyParts += "--XyZ--";
  struct Case {
    const char* what;
    std::string type, body, error;
  };
  // Limits left at their defaults apply here. A boundary of 71 is one past the longest allowed,
  // and a body without any delimiter reports the same error as one cut inside a part.
  const std::vector<Case> cases = {
      {"no boundary", "multipart/form-data", "", "multipart: no boundary"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "", "multipart: no boundary"},
      {"boundary of 71", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "multipart: boundary longer than 70 characters"},
      {"other subtype", "multipart/related; boundary=XyZ", "",
       "multipart: unsupported type multipart/related"},
      {"not multipart", "text/plain", "", "multipart: text/plain is not a multipart type"},
      {"bad parameters", "multipart/form-data; boundary", "", "mime: invalid media parameter"},
      {"cut inside a part", kType, fileHead + "some data", "multipart: body ends inside a part"},
      {"cut in a delimiter", kType, fileHead + "x\r\n--XyZ", "multipart: body ends inside a delimiter"},
      {"header without end", kType, "--XyZ\r\nContent-Type: a\r\n",
       "multipart: body ends inside a part header"},
      {"header over the cap", kType, "--XyZ\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "multipart: part header too large"},
      {"thousands of empty parts", kType, manyParts, "multipart: more than 1000 parts"},
      {"garbage after delimiter", kType, "--XyZ junk\r\n\r\n", "multipart: malformed delimiter"},
      {"header line without colon", kType, "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed part header"},
      {"no delimiter at all", kType, "just bytes", "multipart: body ends inside a part"},
  };
  // With 4096 bytes per call, the oversized header and the 3000 parts span several calls, while
  // the other bodies fit in one.
  for (const auto& c : cases) {
    auto parts = readAll(c.type, c.body, 4096);
    ASSERT_FALSE(parts) << c.what;
    EXPECT_EQ(parts.error().message(), c.error) << c.what;
  }
}

TEST(Multipart, BodyLimitIsTheLimitError) {
  std::string body = "--XyZ\r\n\r\n" + std::string(5000, 'z') + "\r\n--XyZ--";
  auto parts = readAll(kType, body, 100, {.maxBytes = 1000});
  ASSERT_FALSE(parts);
  EXPECT_TRUE(parts.error().Is(ErrBodyTooLarge));
  // The limit is inclusive: a body of exactly maxBytes, delimiters included, still reads to its
  // end.
  EXPECT_TRUE(readAll(kType, body, 100, {.maxBytes = static_cast<int64_t>(body.size())}));
}

TEST(MediaType, ParametersQuotedAndExtended) {
  struct Case {
    std::string text;
    bool disposition;
    std::string type, name, value;
  };
  // The extended filename wins in either order, unless its charset is unsupported, when the plain
  // one is used. A backslash escapes a quote but stays literal in a path such as C:\dir.
  const std::vector<Case> cases = {
      {"Multipart/Form-Data; Boundary=\"a b\"", false, "multipart/form-data", "boundary", "a b"},
      {"form-data; name=f; filename=\"q\\\"x\"", true, "form-data", "filename", "q\"x"},
      {"form-data; filename=\"C:\\dir\\a.txt\"", true, "form-data", "filename", "C:\\dir\\a.txt"},
      {"attachment; filename=\"plain\"; filename*=UTF-8''%C3%A4.txt", true, "attachment", "filename",
       "\xC3\xA4.txt"},
      {"attachment; filename*=UTF-8''%C3%A4.txt; filename=\"plain\"", true, "attachment", "filename",
       "\xC3\xA4.txt"},
      {"attachment; filename*=KOI8-R''%C3; filename=\"plain\"", true, "attachment", "filename", "plain"},
      {"text/plain;", false, "text/plain", "charset", ""},
  };
  for (const auto& c : cases) {
    auto mt = parseMediaType(c.text, c.disposition);
    ASSERT_TRUE(mt) << c.text << ": " << mt.error().message();
    EXPECT_EQ(mt->type, c.type) << c.text;
    // A missing parameter and an empty one compare equal here, which the bare trailing semicolon
    // case uses.
    EXPECT_EQ(mt->param(c.name).value_or(""), c.value) << c.text;
  }
  // Without the disposition flag a type needs text on both sides of the slash. Repeating a
  // parameter is an error, unlike pairing filename with filename*.
  for (std::string bad :
       {"", "text", "text/", "/plain", "text/plain; a", "text/plain; a=\"open", "text/plain; a=1; a=2"}) {
    EXPECT_FALSE(parseMediaType(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelb::server
