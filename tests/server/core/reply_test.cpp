/*
 * Tests the helpers an HTTP handler uses to read a request and write its reply. The response
 * writers fill a response object that is then inspected for status, body and headers; the decoders
 * fill a small settings struct from a request body. Further tests cover the client address behind
 * proxies, query flags, times and text clean-up. Nothing touches a socket: requests are built in
 * memory and peers are passed as strings, so most rules are tables of input and expected output.
 */
#include "server/frame/reply.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <map>

#include "json/value.hpp"

using namespace kelb::server;
namespace http = boost::beast::http;
using namespace std::chrono;

namespace {

// The defaults are distinctive so a test can tell a member the body set from one it left alone.
struct Settings {
  std::string name = "keep";
  int64_t port = 7;
  bool on = false;
  // Pairs each JSON name with its member, which is how the decoder finds where a value belongs.
  static constexpr auto fields() {
    return std::tuple{kelb::json::field("name", &Settings::name), kelb::json::field("port", &Settings::port),
                      kelb::json::field("on", &Settings::on)};
  }
};

HttpRequest request(std::string target, std::string body = {}) {
  HttpRequest r{http::verb::post, target, 11};
  r.body() = std::move(body);
  return r;
}

TEST(ReplyTest, ApiErrorAndJSONHeaders) {
  HttpResponse w;
  w.set("X-Custom", "stays");
  // Preset so the test can see it overwritten: an error reply must not be cached, while unrelated
  // headers survive.
  w.set(http::field::cache_control, "max-age=60");
  apiError(w, 404, kelb::Error("not found"));
  EXPECT_EQ(w.result_int(), 404u);
  EXPECT_EQ(w.body(), "{\"error\":\"not found\"}\n");
  EXPECT_EQ(w[http::field::content_type], "application/json");
  EXPECT_EQ(w[http::field::cache_control], "no-store");
  EXPECT_EQ(w["X-Custom"], "stays");
  // The length includes the newline that ends the JSON body, 22 bytes here.
  EXPECT_EQ(w[http::field::content_length], std::to_string(w.body().size()));
}

TEST(ReplyTest, WriteJSONKeepsMarkupCharacters) {
  HttpResponse w;
  writeJSON(w, 200, std::map<std::string, std::string>{{"b", "<b>&amp;"}, {"a", "back\\u003c"}});
  // Keys in ascending order; the text's own backslash stays escaped.
  EXPECT_EQ(w.body(), "{\"a\":\"back\\\\u003c\",\"b\":\"<b>&amp;\"}\n");
  HttpResponse n;
  // An empty optional is written as null, not as an empty list.
  writeJSON(n, 200, std::optional<std::vector<int>>{});
  EXPECT_EQ(n.body(), "null\n");
  HttpResponse v;
  // A parsed value keeps the order of its input, so z stays ahead of list, unlike the sorted map
  // above.
  auto value = kelb::json::Parse(R"({"z":1,"list":[true,"<"]})");
  ASSERT_TRUE(value);
  writeJSON(v, 201, *value);
  EXPECT_EQ(v.result_int(), 201u);
  EXPECT_EQ(v.body(), "{\"z\":1,\"list\":[true,\"<\"]}\n");
}

TEST(ReplyTest, PlainMarkupTurnsOnlyTheWritersEscapesBack) {
  struct Case {
    std::string in;
    size_t from;
    std::string want;
  };
  // Backslashes are consumed in pairs from the left. In the second case the pair is an escaped
  // backslash and u003c is plain text; in the third a pair is followed by a real escape, which is
  // turned back. With from = 7 the first escape (6 bytes) and the bar are skipped, so only the
  // second changes. Cut-off escapes at the end stay as they are and must not be read past.
  for (const Case& c : std::vector<Case>{
           {R"("a\u003cb\u003e\u0026")", 0, R"("a<b>&")"},
           {R"("\\u003c")", 0, R"("\\u003c")"},
           {R"("x\\\u0026y")", 0, R"("x\\&y")"},
           {R"("\n\u003c\"")", 0, R"("\n<\"")"},
           {R"(\u003c|\u003c)", 7, R"(\u003c|<)"},
           {R"(plain)", 0, R"(plain)"},
           {R"(end\)", 0, R"(end\)"},
           {R"(\u003)", 0, R"(\u003)"},
       }) {
    std::string b = c.in;
    plainMarkup(b, c.from);
    EXPECT_EQ(b, c.want) << c.in;
  }
}

TEST(ReplyTest, NameWithoutExtension) {
  // Only the last dot counts, and only when no slash follows it; a name that is nothing but an
  // extension becomes empty.
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"map.tiles.kmz", "map.tiles"},
                                                        {"plain", "plain"},
                                                        {"dir.d/file", "dir.d/file"},
                                                        {"dir.d\\file.txt", "dir.d\\file"},
                                                        {".hidden", ""},
                                                        {"", ""}})
    EXPECT_EQ(nameWithoutExtension(in), want) << in;
}

TEST(ReplyTest, WriteTextAndXML) {
  HttpResponse t;
  writeText(t, 200, "plain");
  EXPECT_EQ(t.body(), "plain");
  EXPECT_EQ(t[http::field::content_type], "text/plain; charset=utf-8");
  // Unlike the JSON writers, plain text gets neither a cache header nor a trailing newline.
  EXPECT_EQ(t.find(http::field::cache_control), t.end());
  HttpResponse x;
  writeXML(x, 202, "<a/>");
  EXPECT_EQ(x.body(), "<a/>");
  EXPECT_EQ(x[http::field::content_type], "application/xml");
  EXPECT_EQ(x.result_int(), 202u);
}

TEST(ReplyTest, DecodeBody) {
  Settings s;
  // Key case is ignored, unknown keys are skipped, and only the first JSON value is read, so
  // "second" never reaches the name.
  ASSERT_TRUE(decodeBody(request("/", R"({"NAME": "x", "unknown": [1], "port": 9}{"name": "second"})"), s));
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.port, 9);
  EXPECT_FALSE(s.on);

  struct Case {
    const char* name;
    std::string body;
  } bad[] = {{"empty", ""},
             {"malformed", "{\"name\": "},
             {"wrong type", R"({"port": "9"})"},
             {"over the limit", "{\"name\": \"" + std::string(5 * 1024 * 1024, 'a') + "\"}"}};
  // Every failure carries the same message prefix. A quoted "9" is not converted to a number.
  for (const auto& c : bad) {
    Settings t;
    auto st = decodeBody(request("/", c.body), t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with("invalid JSON body: ")) << st.error().message();
  }
}

TEST(ReplyTest, ReadJSONReadsOneMebibyte) {
  Settings s;
  ASSERT_TRUE(readJSON(request("/", R"({"Name": "x"} {"name": "second"})"), s));
  EXPECT_EQ(s.name, "x");
  // Just inside the limit decodes; a value that runs past it is cut there.
  const std::string pad(kJSONBodyLimit - 20, 'a');
  Settings near;
  ASSERT_TRUE(readJSON(request("/", "{\"name\": \"" + pad + "\"}"), near));
  EXPECT_EQ(near.name.size(), pad.size());
  Settings over;
  EXPECT_FALSE(readJSON(request("/", "{\"name\": \"" + std::string(kJSONBodyLimit, 'a') + "\"}"), over));
  EXPECT_FALSE(readJSON(request("/", ""), over));
}

TEST(ReplyTest, ForwardedClientIP) {
  // Uses insert and not set, because set would replace the first of two fields with the same name.
  auto with = [](std::initializer_list<std::pair<const char*, const char*>> h) {
    HttpRequest r = request("/");
    for (auto& [k, v] : h) r.insert(k, v);
    return r;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> local = {"127.0.0.1", "::1"};
  // Entries may be single addresses or whole networks, and spaces around them are ignored.
  const std::vector<std::string> chain = {"127.0.0.1", " 10.0.0.0/8 ", "fd00::/8"};
  struct Case {
    const char* name;
    HttpRequest r;
    const char* peer;
    // A reference, so the lists above have to outlive the cases.
    const std::vector<std::string>& proxies;
    const char* want;
  };
  const std::vector<Case> cases = {
      // Nothing is trusted by default, not even this machine.
      {"loopback, no setting", with({{"X-Forwarded-For", "1.2.3.4"}}), "127.0.0.1:5000", none, "127.0.0.1"},
      {"untrusted peer", with({{"X-Forwarded-For", "1.2.3.4"}}), "203.0.113.9:5000", local, "203.0.113.9"},
      {"appended by the proxy", with({{"X-Forwarded-For", "1.2.3.4"}}), "127.0.0.1:5000", local, "1.2.3.4"},
      {"mapped loopback", with({{"X-Forwarded-For", "1.2.3.4"}}), "[::ffff:127.0.0.1]:1", local, "1.2.3.4"},
      // What the client wrote itself stands left of what the proxy appended.
      {"client's own words", with({{"X-Forwarded-For", "9.9.9.9, 1.2.3.4"}}), "[::1]:5000", local, "1.2.3.4"},
      {"two fields", with({{"X-Forwarded-For", "9.9.9.9"}, {"X-Forwarded-For", "1.2.3.4"}}), "127.0.0.1:1",
       local, "1.2.3.4"},
      {"proxy chain", with({{"X-Forwarded-For", "9.9.9.9, 1.2.3.4, 10.1.2.3, [fd00::7]:443"}}), "127.0.0.1:1",
       chain, "1.2.3.4"},
      {"entry with a port", with({{"X-Forwarded-For", "1.2.3.4:5555"}}), "127.0.0.1:1", local, "1.2.3.4"},
      {"bare IPv6 entry", with({{"X-Forwarded-For", "2001:db8::5"}}), "127.0.0.1:1", local, "2001:db8::5"},
      {"only proxies", with({{"X-Forwarded-For", "10.0.0.5, 10.0.0.6"}}), "127.0.0.1:1", chain, "10.0.0.5"},
      {"garbage ends the walk", with({{"X-Forwarded-For", "1.2.3.4, not-an-ip, 10.0.0.6"}}), "127.0.0.1:1",
       chain, "10.0.0.6"},
      {"garbage appended", with({{"X-Forwarded-For", "evil"}}), "127.0.0.1:1", local, "127.0.0.1"},
      {"network of proxies", with({{"X-Real-Ip", "1.2.3.4"}}), "10.1.1.5:40000", chain, "1.2.3.4"},
      {"outside the network", with({{"X-Real-Ip", "1.2.3.4"}}), "192.168.2.5:1", chain, "192.168.2.5"},
      {"IPv6 proxy", with({{"X-Real-Ip", "1.2.3.4"}}), "[fd00::1]:443", chain, "1.2.3.4"},
      {"empty field, X-Real-Ip", with({{"X-Forwarded-For", ""}, {"X-Real-Ip", " 5.6.7.8 "}}), "127.0.0.1:1",
       local, "5.6.7.8"},
      {"no header", request("/"), "[::1]:5000", local, "::1"},
      {"no address", request("/"), "pipe", local, "pipe"},
  };
  // The header counts only if the peer is a listed proxy. The walk then goes from right to left
  // past listed proxies and stops at the first other address; in "proxy chain" the two rightmost
  // entries are skipped and the third is the client. If all are proxies the leftmost is returned,
  // and an unreadable entry ends the walk at the last good hop, or at the peer if there is none.
  // X-Real-Ip serves when the forwarded list is empty or absent.
  for (const auto& c : cases) EXPECT_EQ(forwardedClientIP(c.r, c.peer, c.proxies), c.want) << c.name;

  EXPECT_TRUE(isAddressBlock("10.0.0.0/8"));
  EXPECT_TRUE(isAddressBlock(" fd00::/8 "));
  EXPECT_TRUE(isAddressBlock("127.0.0.1"));
  // The prefix length must be present and fit the family, at most 32 for IPv4 and 128 for IPv6;
  // host names are refused.
  for (const char* bad : {"10.0.0.0/33", "localhost", "10.0.0.0/", "", "::/129", "1.2.3.4/-1"})
    EXPECT_FALSE(isAddressBlock(bad)) << bad;
}

TEST(ReplyTest, IsoTime) {
  // The zero time point stands for "not set" and gives an empty string.
  EXPECT_EQ(isoTime(system_clock::time_point{}), "");
  // 42900 microseconds are 42.9 ms and print as .042: the fraction is cut, not rounded.
  auto t = sys_days{year{2024} / 5 / 1} + hours(12) + minutes(30) + seconds(5) + microseconds(42900);
  EXPECT_EQ(isoTime(t), "2024-05-01T12:30:05.042Z");
  // One millisecond before the epoch is a negative count, so seconds have to be rounded down;
  // rounding toward zero would give the wrong second.
  EXPECT_EQ(
      isoTime(sys_days{year{1969} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + milliseconds(999)),
      "1969-12-31T23:59:59.999Z");
}

TEST(ReplyTest, BoolParam) {
  struct Case {
    const char* target;
    bool want;
  } cases[] = {{"/a?x=YES", true},   {"/a?x=True", true},   {"/a?x=1", true}, {"/a?x=on", false},
               {"/a?x=y", false},    {"/a?x=0", false},     {"/a", false},    {"/a?y=1", false},
               {"/a?x=1&x=0", true}, {"/a?x=%74rue", true}, {"/a?x", false}};
  // Only yes, true and 1 count, in any case. The first of repeated parameters decides, and the
  // value is percent-decoded before the comparison, so %74rue is true.
  for (const auto& c : cases) EXPECT_EQ(boolParam(request(c.target), "x"), c.want) << c.target;
}

TEST(ReplyTest, TextHelpers) {
  // Characters beyond ASCII become numeric references, 233 for the accented e. The bell is dropped
  // because XML cannot hold it, while the newline stays.
  EXPECT_EQ(xmlEscapeASCII("caf\xc3\xa9 <&>\"' \a\n"), "caf&#233; &lt;&amp;&gt;&quot;&apos; \n");
  EXPECT_EQ(xmlEscapeASCII("\xff"), "&#65533;");

  // Separators and reserved characters turn into underscores, and outer spaces and leading dots
  // are removed, so the result cannot climb out of a directory. A name with nothing left becomes
  // "file".
  EXPECT_EQ(safeFileName("  ../a:b?.txt  "), "_a_b_.txt");
  EXPECT_EQ(safeFileName("..."), "file");
  // The literal is split because \x01b would be read as a single hex escape.
  EXPECT_EQ(safeFileName("a\x01"
                         "b|c"),
            "ab_c");
  EXPECT_EQ(safeFileName(std::string(300, 'n')), std::string(200, 'n'));
  // A cut never splits a character: 199 bytes, then a two-byte letter.
  std::string name = std::string(199, 'n') + "\xc3\xa9" + "tail";
  // The two-byte letter would end at byte 201, past the 200-byte limit, so it is dropped whole.
  EXPECT_EQ(safeFileName(name), std::string(199, 'n'));

  EXPECT_EQ(splitList(" a , , b,  ,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_TRUE(splitList("  ").empty());

  // Only a zero-length string counts as empty; a single space is returned.
  EXPECT_EQ(firstNonEmpty("", " ", "x"), " ");
  EXPECT_EQ(firstNonEmpty(std::string(), std::string_view("tcp")), "tcp");
  EXPECT_EQ(firstNonEmpty("", ""), "");
}

}  // namespace
