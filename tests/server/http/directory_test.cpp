// The guard over the real directory: passwords, the sign-in limiter, API
// tokens and dashboard sessions, through curl.
#include <gtest/gtest.h>

#include "server/http/directory_source.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using namespace test;

struct DirectoryTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<DirectorySource> source;
  Harness h;
  int port = 0;

  void SetUp() override {
    auto d = Directory::OpenDirectory(dir.path + "/db");
    ASSERT_TRUE(d) << d.error().message();
    directory = std::move(*d);
    ASSERT_TRUE(directory->AddUser("alice", "alice-password", false, {}));
    ASSERT_TRUE(directory->AddUser("boss", "boss-password", true, {}));
    source = std::make_unique<DirectorySource>(*directory, DirectorySource::Hooks{});
    h.source = source.get();
    auto table = std::make_shared<RouteTable>();
    auto who = [](Request& r, Response& w) {
      auto id = identityOf(r);
      writeText(w, 200, id->Name + " " + id->Via);
    };
    table->add(Access::Client, "GET /api/who", who);
    table->add(Access::Admin, "POST /api/admin", who);
    h.start(table);
    port = h.listen("http");
  }
  std::string url(std::string_view p) { return h.url(port, p); }
};

TEST_F(DirectoryTest, PasswordsTokensAndSessions) {
  EXPECT_EQ(curl({"-u", "alice:alice-password", url("/api/who")}).body, "alice password");
  EXPECT_EQ(curl({"-u", "alice:wrong", url("/api/who")}).status, 401);
  EXPECT_EQ(curl({url("/api/who")}).status, 401);  // anonymous access is off

  auto token = directory->CreateToken("alice", "api", "test", std::chrono::nanoseconds(0), 0);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token->secret, url("/api/who")}).body, "alice token");
  EXPECT_EQ(curl({url("/api/who?token=" + token->secret)}).body, "alice token");

  auto boss = directory->User("boss");
  ASSERT_TRUE(boss);
  Session s = directory->NewSession(std::chrono::hours(1), *boss);
  std::string cookie = "Cookie: kelb_tak_session=" + s.ID;
  EXPECT_EQ(curl({"-H", cookie, url("/api/who")}).body, "boss session");
  auto noCsrf = curl({"-X", "POST", "-H", cookie, url("/api/admin")});
  EXPECT_EQ(noCsrf.status, 403);
  EXPECT_EQ(noCsrf.body, "{\"error\":\"missing or invalid CSRF token\"}\n");
  EXPECT_EQ(curl({"-X", "POST", "-H", cookie, "-H", "X-CSRF-Token: " + s.CSRF, url("/api/admin")}).body,
            "boss session");
  EXPECT_EQ(curl({"-X", "POST", "-u", "alice:alice-password", url("/api/admin")}).status, 403);
}

TEST_F(DirectoryTest, RepeatedFailuresLockTheAddressOut) {
  int last = 0;
  for (int i = 0; i < 12 && last != 429; ++i) last = curl({"-u", "alice:wrong", url("/api/who")}).status;
  ASSERT_EQ(last, 429);
  auto locked = curl({"-u", "alice:alice-password", url("/api/who")});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many failed sign-in attempts; try again later");
  EXPECT_NE(h.logs->get().find("http sign-in failed"), std::string::npos);
}

}  // namespace
}  // namespace kelb::server
