// Signature Version 4 against botocore as the independent signer: every
// case is signed here, then botocore rebuilds the request from what would
// be sent and computes its own canonical request and signature.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "aws/sigv4.hpp"
#include "aws/standin.hpp"

namespace kelb::aws {
namespace {

using namespace std::chrono_literals;

// Checks request signing from its parts up to whole requests. The encoding helpers and the derived
// key are compared with fixed values; then a table of requests is signed in place with Sign and
// passed through botocore() to a python process, whose signatures and signed header names must
// agree by index. Signing has to come first, because the other side rebuilds each request from the
// headers that Sign added. The remaining checks pin the exact canonical text and what a second
// signing does to a request.
TEST(SigV4, Encoding) {
  EXPECT_EQ(uriEncode("a b/c~d-e_f.g", false), "a%20b%2Fc~d-e_f.g");
  EXPECT_EQ(uriEncode("a b/c", true), "a%20b/c");
  // The two UTF-8 bytes of one letter are escaped separately, in upper-case hex.
  EXPECT_EQ(uriEncode("\xc3\xa9=&+*", false), "%C3%A9%3D%26%2B%2A");
  struct Case {
    const char* raw;
    const char* canonical;
  };
  // Pairs are sorted by name and then by value, so a=0 comes before a=1. A plus is read as a
  // blank, a name without a value gains an equals sign, empty parts are dropped, and the percent
  // sign of a broken escape is itself escaped: %zz becomes %25zz.
  const Case cases[] = {
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},  {"x=a+b", "x=a%20b"},
      {"x=a%20b", "x=a%20b"},          {"t=~tilde", "t=~tilde"},
      {"p=a/b&flag", "flag=&p=a%2Fb"}, {"&&z=1&", "z=1"},
      {"bad=%zz", "bad=%25zz"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalQuery(c.raw), c.canonical) << c.raw;
  // The Host that is signed, and sent, keeps a port the URL names, even the default one.
  EXPECT_EQ(HostOf("https://monitoring.eu-west-1.amazonaws.com:443/"), "monitoring.eu-west-1.amazonaws.com:443");
  EXPECT_EQ(HostOf("https://monitoring.eu-west-1.amazonaws.com/"), "monitoring.eu-west-1.amazonaws.com");
  EXPECT_EQ(HostOf("http://[::1]:8080/x?y"), "[::1]:8080");
  // A URL that cannot be parsed gives an empty host.
  EXPECT_EQ(HostOf("http://[bad"), "");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The derived key of the published AWS example (IAM, us-east-1, 20120215).
TEST(SigV4, SigningKeyOfThePublishedExample) {
  std::string k = SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
  std::string hexKey;
  // SigningKey returns raw bytes. Reading them as unsigned char makes values from 0x80 up print as
  // two hex digits instead of negative numbers.
  for (unsigned char c : k) hexKey += fmt::format("{:02x}", c);
  EXPECT_EQ(hexKey, "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The table fills this by position, so the order of the fields matters. Region and service come
// last with defaults, and only the case for another service names them.
struct SignCase {
  std::string name;
  Request r;
  Credentials c;
  Time t;
  std::string region = "eu-west-1";
  std::string service = "monitoring";
};

// Takes Unix seconds: 1767225600 is 2026-01-01T00:00:00Z, the time most cases use.
Time at(int64_t unix) {
  return Time(std::chrono::seconds(unix));
}

// Botocore's view of each signed request, in order.
boost::json::array botocore(const std::vector<SignCase>& cases) {
  boost::json::array in;
  for (const auto& sc : cases) {
    boost::json::array headers;
    for (const auto& [k, v] : sc.r.headers)
      headers.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
    // The host is not among r.headers, so it is added here: the request's own host if set,
    // otherwise the one from the URL.
    std::string host = sc.r.host.empty() ? HostOf(sc.r.url) : sc.r.host;
    headers.push_back(boost::json::array{"Host", boost::json::string(host)});
    in.push_back(boost::json::object{{"method", sc.r.method},
                                     {"url", sc.r.url},
                                     {"headers", headers},
                                     {"body", sc.r.body},
                                     {"secret", sc.c.SecretAccessKey},
                                     {"token", sc.c.SessionToken}});
  }
  std::string file = ::testing::TempDir() + "/sigv4-cases.json";
  // The temporary stream is closed at the end of this statement, so the shell command below reads
  // a complete file.
  std::ofstream(file) << boost::json::serialize(in);
  std::string cmd = fmt::format("{} {} sign < {}", testing::kPython, testing::standinScript(), file);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // If popen failed, the loop is skipped and rc becomes -1, which the check below reports.
  while (p && !std::feof(p)) {
    size_t n = std::fread(buf, 1, sizeof buf, p);
    out.append(buf, n);
  }
  int rc = p ? ::pclose(p) : -1;
  // This has to be EXPECT, since googletest's fatal assertions only work in functions that return
  // void. Whatever the script printed is shown on failure.
  EXPECT_EQ(rc, 0) << out;
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  // Unreadable output gives an empty array, and the size check in the caller then stops the test.
  if (ec || !v.is_array()) return {};
  return v.as_array();
}

TEST(SigV4, AgreesWithBotocore) {
  Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  // The blanks around the token and the slash and plus in the secret test that both are used as
  // they are.
  Credentials temp{"ASIAEXAMPLE", "secret/with+chars", "  session token with blanks  ", {}};
  const std::string form = "Action=PutMetricData&Namespace=takserver&Version=2010-08-01";
  auto req = [](std::string method, std::string url, std::string body, std::string ctype) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    // An empty ctype leaves the header out altogether, which the case without a content type
    // depends on.
    if (!ctype.empty()) r.setHeader("Content-Type", ctype);
    return r;
  };
  std::vector<SignCase> cases = {
      {"form post",
       req("POST", "http://127.0.0.1:4566/", form, "application/x-www-form-urlencoded; charset=utf-8"), keys,
       at(1767225600)},
      {"no content type", req("GET", "https://monitoring.eu-west-1.amazonaws.com/", "", ""), keys,
       at(1767225600)},
      {"session token", req("POST", "https://monitoring.eu-west-1.amazonaws.com/", form, "text/plain"), temp,
       at(1767225600)},
      // 00:30 on 2 January at +02:00 is 22:30 on 1 January in UTC.
      {"east of UTC", req("POST", "http://localhost:8080/", form, "text/plain"), keys, at(1767306600)},
      {"empty path and body", req("POST", "http://127.0.0.1:9", "", "text/plain"), keys, at(1767225600)},
      {"collapsed blanks",
       req("POST", "http://127.0.0.1:9/", form, "  application/x-www-form-urlencoded;   charset=utf-8 "),
       keys, at(1767225600)},
      {"query", req("GET", "http://127.0.0.1:9/p/path?b=2&a=1&a=0&x=a+b&t=~", "", ""), keys, at(1767225600)},
      {"other service",
       req("GET", "https://sts.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15", "", ""), keys,
       at(1700000000), "us-east-1", "sts"},
  };
  for (auto& sc : cases) {
    // Copied before Sign changes the headers, to show that blanks are collapsed only in the signed
    // text and not in what is sent.
    std::string before(sc.r.header("Content-Type"));
    Sign(sc.r, sc.r.body, sc.region, sc.service, sc.c, sc.t);
    // The request still sends what the caller set.
    EXPECT_EQ(sc.r.header("Content-Type"), before) << sc.name;
  }
  auto want = botocore(cases);
  // Must stop here on a mismatch, because the loop indexes want by the position in cases.
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& sc = cases[i];
    const auto& w = want[i].as_object();
    std::string auth(sc.r.header("Authorization"));
    // The signature is the last field of the header and is plain hex, so the text after the last
    // equals sign is exactly the signature.
    std::string sig = auth.substr(auth.rfind('=') + 1);
    EXPECT_EQ(sig, w.at("signature").as_string()) << sc.name << "\n" << w.at("canonical").as_string().c_str();
    // The comma closes the list, so a header list that merely begins with the expected names does
    // not pass.
    EXPECT_NE(auth.find(fmt::format("SignedHeaders={},", w.at("signedNames").as_string().c_str())),
              std::string::npos)
        << sc.name << ": " << auth;
  }
  // The choices the table pins down.
  EXPECT_NE(cases[0].r.header("Authorization").find("SignedHeaders=content-type;host;x-amz-date,"),
            std::string::npos);
  EXPECT_NE(cases[1].r.header("Authorization").find("SignedHeaders=host;x-amz-date,"), std::string::npos);
  EXPECT_NE(cases[2]
                .r.header("Authorization")
                .find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_EQ(cases[2].r.header("X-Amz-Security-Token"), temp.SessionToken);
  EXPECT_TRUE(cases[0].r.header("X-Amz-Security-Token").empty());
  // 1767306600 is 81000 seconds, or 22.5 hours, after midnight on 1 January. The credential scope
  // below must carry that same UTC day.
  EXPECT_EQ(cases[3].r.header("X-Amz-Date"), "20260101T223000Z");
  EXPECT_NE(cases[3]
                .r.header("Authorization")
                .find("Credential=AKIDEXAMPLE/20260101/eu-west-1/monitoring/aws4_request"),
            std::string::npos);

  std::vector<std::string> names{"content-type", "host", "x-amz-date"};
  // A URL without a path is signed as "/", and the empty line after it is the missing query. The
  // names are passed already sorted, in the order in which they appear in the text.
  std::string canon = CanonicalRequest(cases[4].r, sha256Hex(""), names);
  EXPECT_EQ(canon,
            "POST\n/\n\ncontent-type:text/plain\nhost:127.0.0.1:9\nx-amz-date:20260101T000000Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The path is signed as the URL writes it, escapes included.
  Request escaped = cases[6].r;
  escaped.url = "http://127.0.0.1:9/p/a%20th?x=1";
  // The %20 must not be escaped a second time into %2520. The payload hash is whatever the caller
  // passes, so a plain "h" is enough here.
  EXPECT_TRUE(
      CanonicalRequest(escaped, "h", {"host"}).starts_with("GET\n/p/a%20th\nx=1\nhost:127.0.0.1:9\n"));
  // The three blanks inside the value become one and those at its ends vanish.
  canon = CanonicalRequest(cases[5].r, "h", names);
  EXPECT_NE(canon.find("\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\n"),
            std::string::npos)
      << canon;
}

// Signing the same request again replaces the date instead of adding one.
TEST(SigV4, SigningAgainReplaces) {
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:9/";
  Credentials c{"AKID", "secret", "", {}};
  Sign(r, "", "eu-west-1", "monitoring", c, at(1767225600));
  // One second later, so the date shows which of the two signings is in effect.
  Sign(r, "", "eu-west-1", "monitoring", c, at(1767225601));
  int dates = 0, auths = 0;
  for (const auto& [k, v] : r.headers) {
    // Each comparison adds 0 or 1, so a leftover header from the first signing would make the
    // count 2.
    dates += k == "X-Amz-Date";
    auths += k == "Authorization";
  }
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(auths, 1);
  // The lower-case name also shows that header() ignores letter case.
  EXPECT_EQ(r.header("x-amz-date"), "20260101T000001Z");
}

}  // namespace
}  // namespace kelb::aws
