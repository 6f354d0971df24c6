// The credential chain one source at a time, through Provider::Get, against
// the python stand-in for the container and metadata endpoints.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "aws/credentials.hpp"
#include "aws/standin.hpp"
#include "server/cloudwatch/cloudwatch.hpp"

namespace kelb::aws {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::CleanEnv;
using testing::StandIn;

Deadline soon() {
  return std::chrono::steady_clock::now() + 10s;
}

// Googletest builds a new fixture for each test, so variables set through env are undone when the
// test's object dies, after TearDown. The process id in dir keeps parallel test processes out of
// each other's files.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http = server::NewCurlClient({.timeout = std::chrono::seconds(5)});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
    // HTTP client.
    ASSERT_TRUE(http);
    p.Client = server::awsClient(*http);
    // Nothing may leave the machine: both bases point at a closed port
    // unless a test gives them its stand-in.
    p.ContainerBase = "http://127.0.0.1:9";
    p.MetadataBase = "http://127.0.0.1:9";
    dir = ::testing::TempDir() + "/aws-chain-" + std::to_string(::getpid());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Returns the full path, ready for an environment variable. Binary mode keeps the line endings
  // as given, and the temporary stream closes at the end of its statement, so the file is complete
  // before a provider opens it.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Declared before p, so the environment is already clean when the provider is constructed and is
  // restored only after the provider is gone.
  CleanEnv env;
  Provider p;
  std::string dir;
};

TEST_F(Chain, OwnersKeysNeedBothParts) {
  p.Static = {"OWNER", "owner-secret", "", {}};
  // A client that fails each request proves that the keys were found without HTTP. It stays in
  // place for the second half, where the environment must answer without a request too.
  p.Client = [](const Request&) -> Result<Reply> { return Fail("no request expected"); };
  auto c = p.Get(soon());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "OWNER");

  // Without the secret the owner's id is not used and the chain is walked.
  p.Static.SecretAccessKey.clear();
  env.set("AWS_ACCESS_KEY_ID", "ENVKEY");
  env.set("AWS_SECRET_ACCESS_KEY", "env-secret");
  c = p.Get(soon());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "ENVKEY");
}

// A blank variable counts as unset: the three spaces in AWS_ACCESS_KEY_ID make the lookup fall
// back to AWS_ACCESS_KEY, whose value is trimmed to OLDNAME. AWS_SECRET_KEY stands in for the
// secret in the same way, but the session token keeps its blanks.
TEST_F(Chain, Environment) {
  env.set("AWS_ACCESS_KEY_ID", "   ");
  env.set("AWS_ACCESS_KEY", " OLDNAME ");
  env.set("AWS_SECRET_KEY", "old-secret");
  env.set("AWS_SESSION_TOKEN", "  token with blanks ");
  auto c = p.fromEnv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AccessKeyID, "OLDNAME");
  EXPECT_EQ(c->SecretAccessKey, "old-secret");
  EXPECT_EQ(c->SessionToken, "  token with blanks ");
  // Time{} means that no expiry is known.
  EXPECT_EQ(c->Expires, Time{});

  // Only the blank id is left now, and a secret without an id is a miss.
  env.unset("AWS_ACCESS_KEY");
  auto none = p.fromEnv();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not in the environment");
  // With the shared file missing, no container variables and metadata turned off, the whole chain
  // fails. Callers can test for ErrNoCredentials, and the text tells the user what to set.
  auto all = p.Get(soon());
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(ErrNoCredentials));
  EXPECT_EQ(all.error().message(),
            "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, a shared credentials file, "
            "or run "
            "with an instance or task role");
}

TEST_F(Chain, SharedFileParsing) {
  // An empty err means that parsing must succeed and id, secret and token are compared; otherwise
  // only the error text is.
  struct Case {
    std::string name, text, profile, id, secret, token, err;
  };
  // 102400 bytes, above the 65536 limit. In its case the secret comes after this line and so is
  // not read, which leaves an id without a secret: the profile is not found.
  const std::string longLine(100 * 1024, 'x');
  // Several cases fix what the parser leaves alone: a semicolon or hash after a value stays part
  // of it, and only the first equals sign splits a line, so a=b is a whole secret. In the case
  // with two [a] sections the id goes from 1 to 3 while the secret from the first section remains.
  const Case cases[] = {
      {"profile prefix",
       "[default]\naws_access_key_id=D\naws_secret_access_key=d\n[profile prod]\n"
       "AWS_ACCESS_KEY_ID = P\nAws_Secret_Access_Key = p ; note\n",
       "prod", "P", "p ; note", "", ""},
      {"plain section name", "[prod]\naws_access_key_id=P\naws_secret_access_key=p\naws_session_token=t\n",
       "prod", "P", "p", "t", ""},
      {"lines before any section", "aws_access_key_id=X\naws_secret_access_key=x\n[default]\n", "default", "",
       "", "", "profile not found"},
      {"no secret", "[default]\naws_access_key_id=X\n", "default", "", "", "", "profile not found"},
      {"letter case of the section counts", "[Prod]\naws_access_key_id=X\naws_secret_access_key=x\n", "prod",
       "", "", "", "profile not found"},
      {"comments, CRLF, no equals sign, brackets only",
       "# c\r\n; c\r\n[]\r\n[[default]]\r\nno equals sign\r\naws_access_key_id = "
       "K#1\r\naws_secret_access_key=s\r\n",
       "default", "K#1", "s", "", ""},
      {"later lines win, across sections of one name",
       "[a]\naws_access_key_id=1\naws_secret_access_key=one\n[b]\naws_access_key_id=2\n[a]\naws_access_key_"
       "id=3\n",
       "a", "3", "one", "", ""},
      {"a line over 64 KiB ends the file",
       "[default]\naws_access_key_id=K\n" + longLine + "\naws_secret_access_key=s\n", "default", "", "", "",
       "profile not found"},
      {"a value with =", "[default]\naws_access_key_id=K\naws_secret_access_key=a=b\n", "default", "K", "a=b",
       "", ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    auto r = ParseSharedCredentials(in, c.profile);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->AccessKeyID, c.id) << c.name;
    EXPECT_EQ(r->SecretAccessKey, c.secret) << c.name;
    EXPECT_EQ(r->SessionToken, c.token) << c.name;
  }
}

TEST_F(Chain, SharedFileThroughTheChain) {
  env.set("AWS_SHARED_CREDENTIALS_FILE",
          file("credentials",
               "[default]\naws_access_key_id=D\naws_secret_access_key=d\n[profile prod]\n"
               "aws_access_key_id=P\naws_secret_access_key=p\n"));
  // The blanks are trimmed, and prod then matches the section written as [profile prod].
  env.set("AWS_PROFILE", " prod ");
  auto c = p.Get(soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AccessKeyID, "P");
  // Credentials without an expiry stay for the life of the provider.
  env.set("AWS_PROFILE", "default");
  EXPECT_EQ(p.Get(soon())->AccessKeyID, "P");

  // A profile without a secret is a miss; the chain goes on to the container.
  Provider q;
  q.Client = p.Client;
  q.ContainerBase = p.ContainerBase;
  env.set("AWS_SHARED_CREDENTIALS_FILE", file("half", "[default]\naws_access_key_id=X\n"));
  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  // The container base is the closed port and metadata is off, so the chain as a whole fails; the
  // next line asks the file source alone for its own reason.
  EXPECT_FALSE(q.Get(soon()));
  EXPECT_EQ(q.fromSharedFile().error().message(), "profile not found");
}

TEST(ContainerHost, Allowed) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://creds.example.com/x", true},
      {"HTTPS://10.0.0.1/x", true},
      {"http://localhost:8080/c", true},
      {"http://LocalHost/c", true},
      {"http://127.0.0.1/c", true},
      {"http://127.8.9.10/c", true},
      {"http://[::1]:9/c", true},
      {"http://169.254.170.2/v2", true},
      {"http://169.254.170.23/v1", true},
      {"http://[fd00:ec2::23]/v1", true},
      {"http://example.com/c", false},
      {"http://10.0.0.1/c", false},
      {"http://192.168.1.1/c", false},
      {"http://169.254.169.254/c", false},
      {"ftp://127.0.0.1/c", false},
      {"http:///nohost", false},
      {"not a url", false},
      {"http://[bad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containerHostAllowed(c.url), c.ok) << c.url;
}

TEST_F(Chain, ContainerEndpoint) {
  StandIn s;
  ASSERT_GT(s.port(), 0);
  s.script({{"container",
             {{"body", R"({"AccessKeyId":"TASK","SecretAccessKey":"task-secret","Token":"tt",)"
                       R"("Expiration":"2099-01-01T00:00:00Z","RoleArn":"ignored"})"}}}});
  // The credential requests never go through a proxy, whatever the environment says.
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", s.base() + "/creds/full");
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc");
  auto c = p.Get(soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AccessKeyID, "TASK");
  EXPECT_EQ(c->SessionToken, "tt");
  // 4070908800 is 2099-01-01T00:00:00Z in Unix seconds, the Expiration in the scripted reply.
  EXPECT_EQ(c->Expires, Time(std::chrono::seconds(4070908800)));
  auto reqs = s.requests("GET", "/creds");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("path").as_string(), "/creds/full");
  EXPECT_EQ(testing::headerOf(reqs[0], "Authorization"), "Bearer abc");

  // With both variables the relative one wins, without Authorization.
  Provider q;
  // A new provider is needed because p holds credentials valid until 2099 and would answer without
  // a request.
  q.Client = p.Client;
  q.ContainerBase = s.base();
  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds/relative");
  ASSERT_TRUE(q.Get(soon()));
  reqs = s.requests("GET", "/creds");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("path").as_string(), "/creds/relative");
  EXPECT_FALSE(testing::headerOf(reqs[1], "Authorization"));

  // A full URI to a host that is neither loopback nor an agent is refused.
  env.unset("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  for (const char* url : {"http://example.com/creds", "http://10.1.2.3/creds"}) {
    env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", url);
    // Asks the source directly, since q.Get would return the credentials it already holds.
    auto e = q.fromECS(soon());
    ASSERT_FALSE(e);
    EXPECT_EQ(
        e.error().message(),
        "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, a loopback address or the ECS or EKS credential "
        "address");
  }
  env.unset("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  EXPECT_EQ(q.fromECS(soon()).error().message(), "not in a container with a task role");
}

TEST_F(Chain, BadContainerRepliesAreMisses) {
  StandIn s;
  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  p.ContainerBase = s.base();
  struct Case {
    const char* name;
    boost::json::object container;
  };
  // Read whole, this would be valid JSON with both keys, so only the size limit can turn it into a
  // miss: the padding alone is 71680 bytes against 65536.
  const std::string big =
      R"({"AccessKeyId":"A","SecretAccessKey":"S","Pad":")" + std::string(70 * 1024, 'x') + "\"}";
  const Case cases[] = {
      {"over 64 KiB", {{"body", big}}},
      {"not JSON", {{"body", "<html>no</html>"}}},
      {"no members", {{"body", "{}"}}},
      {"an array", {{"body", "[1,2]"}}},
      {"a number for a key", {{"body", R"({"AccessKeyId":5,"SecretAccessKey":"S"})"}}},
      {"no secret", {{"body", R"({"AccessKeyId":"A"})"}}},
      {"a refusal", {{"status", 403}, {"body", "no"}}},
  };
  for (const auto& c : cases) {
    s.script({{"container", c.container}});
    // A fresh provider for each reply, so that no result carries over from the case before.
    Provider q;
    q.Client = p.Client;
    q.ContainerBase = s.base();
    auto r = q.Get(soon());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrNoCredentials)) << c.name;
  }
  s.script({{"container", {{"status", 404}}}});
  // Get hides the reason behind its general error; the source itself reports the status line.
  EXPECT_EQ(p.fromECS(soon()).error().message(), "404 Not Found");
  // Member names match without regard to case when no exact match exists.
  s.script({{"container", {{"body", R"({"accesskeyid":"LOWER","SECRETACCESSKEY":"s"})"}}}});
  auto c = p.fromECS(soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AccessKeyID, "LOWER");
  EXPECT_EQ(c->Expires, Time{});
}

TEST_F(Chain, ExpiryRenewsAMinuteAhead) {
  StandIn s;
  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  p.ContainerBase = s.base();
  // The clock starts 59 seconds before the expiry. The reply carries the same fixed expiry each
  // time, so the second Get finds its credentials too close to the end and asks again, which makes
  // two requests.
  Time now = Time(std::chrono::seconds(4070908800 - 59));
  // Captured by reference, so that assigning to now later moves the provider's clock.
  p.Now = [&] { return now; };
  s.script(
      {{"container",
        {{"body", R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2099-01-01T00:00:00Z"})"}}}});
  ASSERT_TRUE(p.Get(soon()));
  ASSERT_TRUE(p.Get(soon()));
  EXPECT_EQ(s.requests("GET", "/creds").size(), 2u) << "59 s before the expiry the credentials are renewed";
  // Two seconds earlier, 61 seconds remain on the credentials already held, so the count stays at
  // two.
  now = Time(std::chrono::seconds(4070908800 - 61));
  ASSERT_TRUE(p.Get(soon()));
  ASSERT_TRUE(p.Get(soon()));
  EXPECT_EQ(s.requests("GET", "/creds").size(), 2u) << "61 s before the expiry they come from the cache";
}

TEST_F(Chain, InstanceMetadata) {
  StandIn s;
  p.MetadataBase = s.base();
  env.set("AWS_EC2_METADATA_DISABLED", "TRUE");
  EXPECT_EQ(p.fromIMDS(soon()).error().message(), "instance metadata is disabled");
  EXPECT_EQ(p.Region(soon()), "");
  // Neither the credential lookup nor Region may send a request while metadata is disabled.
  EXPECT_TRUE(s.log().empty());

  env.set("AWS_EC2_METADATA_DISABLED", "1");  // anything but true leaves it on
  s.script({{"roles", {{"body", "first-role\nsecond-role\n"}}},
            {"roleCreds",
             {{"body", R"({"Code":"Success","AccessKeyId":"INST","SecretAccessKey":"i","Token":"it"})"}}},
            {"region", {{"body", " ap-south-1\n"}}}});
  auto c = p.Get(soon());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AccessKeyID, "INST");
  EXPECT_EQ(c->SessionToken, "it");
  auto puts = s.requests("PUT", "/latest/api/token");
  // One token request serves both reads that follow: the role list, then the credentials of the
  // first role listed.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(testing::headerOf(puts[0], "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  auto gets = s.requests("GET", "/latest/meta-data/iam/security-credentials/");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].at("path").as_string(), "/latest/meta-data/iam/security-credentials/first-role");
  EXPECT_EQ(p.Region(soon()), "ap-south-1");

  // A token reply of 1 MiB: only its first 4096 bytes are the token.
  s.script({{"token", {{"body", "t"}, {"repeat", 1 << 20}}}, {"roles", {{"body", ""}}}});
  // Calls the source directly because p already holds credentials. An empty role list ends the
  // lookup, so the last logged GET is the list request, and its header shows how much of the token
  // was kept.
  EXPECT_EQ(p.fromIMDS(soon()).error().message(), "the instance has no role");
  gets = s.requests("GET", "/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(testing::headerOf(gets.back(), "X-aws-ec2-metadata-token")->size(), 4096u);
}

// A blank AWS_REGION falls through to AWS_DEFAULT_REGION, which is trimmed. Once that is unset the
// result is empty again: the earlier value is not remembered, and CleanEnv has turned metadata
// off.
TEST_F(Chain, RegionFromTheEnvironment) {
  env.set("AWS_REGION", "  ");
  env.set("AWS_DEFAULT_REGION", " us-west-2 ");
  EXPECT_EQ(p.Region(soon()), "us-west-2");
  env.unset("AWS_DEFAULT_REGION");
  EXPECT_EQ(p.Region(soon()), "");
}

}  // namespace
}  // namespace kelb::aws
