// The ACME client against pebble (a real ACME server) and against a scripted
// server for the answers pebble never gives.
#include <set>

#include <gtest/gtest.h>

#include "acme/acme.hpp"
#include "acme/pebble.hpp"
#include "pki/cert.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::acme {
namespace {

// Adapts the project's HTTP client to the Fetch that Obtain calls. The lambda shares ownership of
// the client, so copies of the Fetch keep it alive. A client that could not be built shows up as
// an error on each call, not here.
Fetch curlFetch(const std::string& trustFile, std::size_t maxBody = 1 << 20) {
  server::HttpClientSettings s;
  s.trustFile = trustFile;
  s.addSystemRoots = true;
  s.maxBody = maxBody;
  auto c = server::NewCurlClient(s);
  std::shared_ptr<server::HttpClient> client = c ? *c : nullptr;
  return [client](const std::string& method, const std::string& url, const std::string& type,
                  const std::string& body) -> Result<Reply> {
    if (!client) return Fail("no HTTP client");
    server::OutgoingRequest r;
    r.method = method;
    r.url = url;
    r.body = body;
    if (!type.empty()) r.headers.emplace_back("Content-Type", type);
    auto got = client->send(r);
    if (!got) return std::unexpected(got.error());
    // The truncated flag is passed on because Obtain must refuse a cut-off reply instead of
    // parsing it.
    return Reply{got->status, got->body, got->truncated, got->headers};
  };
}

TEST(ACME, ObtainsACertificateFromPebble) {
  // The callbacks below only record tokens and serve nothing, so the order depends on pebble
  // accepting challenges unchecked. Rejected nonces may make the client repeat requests.
  testing::Pebble pebble(testing::FreePort(), /*alwaysValid=*/true, /*nonceReject=*/5);
  ASSERT_TRUE(pebble.ready()) << pebble.log();
  auto key = NewAccountKey();
  ASSERT_TRUE(key);
  std::set<std::string> live;
  std::vector<std::string> keyAuths;
  // live holds the tokens offered and not yet withdrawn, while keyAuths keeps each key
  // authorization for the checks after the order.
  Challenges ch{.offer =
                    [&](const std::string& t, const std::string& ka) {
                      live.insert(t);
                      keyAuths.push_back(ka);
                    },
                .withdraw = [&](const std::string& t) { live.erase(t); }};
  Order o{.directory = pebble.directory(),
          .contact = "ops@tak.test",
          .names = {"tak.test", "www.tak.test"},
          .accountKeyPEM = *key,
          .poll = std::chrono::milliseconds(100)};
  auto issued = Obtain(o, curlFetch(pebble.caFile), ch);
  ASSERT_TRUE(issued) << issued.error().message() << pebble.log();
  // The chain starts with the issued certificate, so front() is the one whose names and key are
  // checked.
  auto chain = pki::ParseCertPEM(issued->chainPEM);
  ASSERT_TRUE(chain);
  ASSERT_GE(chain->size(), 1u);
  auto names = chain->front().DNSNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "tak.test"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "www.tak.test"), names.end());
  auto certKey = pki::ParseKeyPEM(issued->keyPEM);
  ASSERT_TRUE(certKey);
  EXPECT_TRUE(certKey->Matches(chain->front()));
  // A key of its own, never the account's.
  auto accountKey = pki::ParseKeyPEM(*key);
  EXPECT_FALSE(accountKey->Matches(chain->front()));
  // One challenge per name, each key authorization "token.thumbprint", and
  // none left offered once the order is done.
  auto thumb = Thumbprint(*key);
  ASSERT_TRUE(thumb);
  // Counted before the second order, whose callbacks append to the same vector.
  ASSERT_EQ(keyAuths.size(), 2u);
  for (const auto& ka : keyAuths) EXPECT_TRUE(ka.ends_with("." + *thumb)) << ka;
  EXPECT_TRUE(live.empty());

  // The same account orders again.
  auto again = Obtain(o, curlFetch(pebble.caFile), ch);
  // The server already knows the account key from the first order, so registering it again must
  // not stop Obtain.
  EXPECT_TRUE(again) << again.error().message();
}

TEST(ACME, RefusesWhatItCannotUse) {
  auto key = NewAccountKey();
  ASSERT_TRUE(key);
  // A certificate for some other key, naming tak.test.
  auto other = pki::GenerateECKey();
  ASSERT_TRUE(other);
  const std::string dir = testing::TempDir("kelb-acme");
  const std::string otherKey = dir + "/k.pem", otherCert = dir + "/c.pem";
  // The temporary stream is closed at the end of this statement, so openssl finds the whole key on
  // disk.
  std::ofstream(otherKey) << *pki::KeyPEM(*other);
  // The certificate carries the ordered name, which leaves the foreign key as the reason to refuse
  // it.
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -key {} -out {} -days 2 -subj /CN=tak.test "
                                    "-addext subjectAltName=DNS:tak.test >/dev/null 2>&1",
                                    otherKey, otherCert)
                            .c_str()),
            0);
  std::ifstream cf(otherCert);
  const std::string foreignPEM((std::istreambuf_iterator<char>(cf)), {});
  std::filesystem::remove_all(dir);

  // One way for the server to go wrong. tweak returns a reply to use in place of the scripted one,
  // or nullopt to let the script answer; error is a part of the expected message, and retryAfter
  // is what Obtain must report.
  struct Case {
    const char* name;
    std::function<std::optional<Reply>(const std::string& method, const std::string& url)> tweak;
    std::string error;
    std::chrono::seconds retryAfter{0};
  };
  const std::string base = "https://acme.test";
  // Adds a nonce to each reply it builds, as the client needs one for its next signed request. The
  // value can repeat because the script never checks it.
  auto json = [](long st, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("replay-nonce", "n0nce");
    return Reply{st, std::move(body), false, std::move(h)};
  };
  // Shared by reference between the tweaks, which may change it, and the scripted authorization,
  // which hands it out.
  std::string token = "good-token_1";
  const std::vector<Case> cases = {
      {"directory without newOrder",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         if (url == base + "/dir")
           return json(200,
                       R"({"newNonce":"https://acme.test/nonce","newAccount":"https://acme.test/acct"})");
         return std::nullopt;
       },
       "does not name newNonce, newAccount and newOrder"},
      {"directory that is no JSON",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         if (url == base + "/dir") return json(200, "<html>");
         return std::nullopt;
       },
       "not a JSON object"},
      {"order in an unknown state",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         // Only the poll of the order is replaced; the reply that creates it still says pending,
         // so the client gets past the start before it meets the unknown state.
         if (url == base + "/order/1") return json(200, R"({"status":"sleeping"})");
         return std::nullopt;
       },
       "unknown state: sleeping"},
      {"token with a slash",
       [&](const std::string&, const std::string&) -> std::optional<Reply> {
         // Runs on each request, before the script answers, so the bad token is in place by the
         // time the authorization is fetched.
         token = "a/b";
         return std::nullopt;
       },
       "not safe to serve"},
      {"token with dots",
       [&](const std::string&, const std::string&) -> std::optional<Reply> {
         token = "..";
         return std::nullopt;
       },
       "not safe to serve"},
      {"token over 256 bytes",
       [&](const std::string&, const std::string&) -> std::optional<Reply> {
         // One byte over the limit; TokensThatMayBeServed shows that 256 is still accepted.
         token = std::string(257, 'a');
         return std::nullopt;
       },
       "not safe to serve"},
      {"certificate of another key",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         // Reached at the very end of an order: the challenge, the finalize request and the poll
         // have all succeeded by then.
         if (url == base + "/cert") return json(200, foreignPEM);
         return std::nullopt;
       },
       "does not match its key"},
      {"rate limited",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         // An exact match, so polls of /order/1 are left alone. The expected message joins the
         // detail with the last part of the type, and the header's 120 becomes 120 seconds in the
         // outcome.
         if (url == base + "/order")
           return json(429,
                       R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many new orders"})",
                       {{"retry-after", "120"}});
         return std::nullopt;
       },
       "too many new orders (rateLimited)", std::chrono::seconds(120)},
      {"a reply too large",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         // The third field marks the body as truncated, as curlFetch does when the client reports
         // it.
         if (url == base + "/acct") return Reply{201, std::string(1 << 20, 'x'), true, {}};
         return std::nullopt;
       },
       "reply is too large"},
      {"a refused connection",
       [&](const std::string&, const std::string& url) -> std::optional<Reply> {
         // A tweak can only return a Reply, so status -1 stands for a failed call and the fetch
         // below turns it into an error.
         if (url == base + "/dir") return Reply{-1, "", false, {}};
         return std::nullopt;
       },
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have changed it. The two flags below are likewise fresh for each case,
    // so each order starts from the beginning.
    token = "good-token_1";
    bool challenged = false, finalized = false;
    std::set<std::string> live;
    Fetch fetch = [&](const std::string& method, const std::string& url, const std::string&,
                      const std::string&) -> Result<Reply> {
      // The case comes first, so it can replace any scripted answer.
      if (auto r = c.tweak(method, url)) {
        if (r->status == -1) return Fail("connection refused");
        return *r;
      }
      if (url == base + "/dir")
        return json(200, R"({"newNonce":"https://acme.test/nonce","newAccount":"https://acme.test/acct",)"
                         R"("newOrder":"https://acme.test/order"})");
      if (url == base + "/nonce") return json(200, "");
      if (url == base + "/acct") return json(201, "{}", {{"location", base + "/acct/1"}});
      if (url == base + "/order")
        return json(201,
                    R"({"status":"pending","authorizations":["https://acme.test/authz/1"],)"
                    R"("finalize":"https://acme.test/fin"})",
                    {{"location", base + "/order/1"}});
      // Pending until the challenge has been posted, then valid, which is what lets the client go
      // on to the order.
      if (url == base + "/authz/1")
        return json(200, fmt::format(R"({{"status":"{}","identifier":{{"type":"dns","value":"tak.test"}},)"
                                     R"("challenges":[{{"type":"http-01","url":"https://acme.test/chal/1",)"
                                     R"("token":"{}"}}]}})",
                                     challenged ? "valid" : "pending", token));
      if (url == base + "/chal/1") {
        challenged = true;
        return json(200, "{}");
      }
      if (url == base + "/order/1")
        return json(200, finalized ? R"({"status":"valid","certificate":"https://acme.test/cert"})"
                                   : R"({"status":"ready"})");
      // Answers processing, so the client has to poll the order again, which by then is valid and
      // names the certificate.
      if (url == base + "/fin") {
        finalized = true;
        return json(200, R"({"status":"processing"})");
      }
      // /cert ends up here too: the script has no certificate of its own, and the one case that
      // gets that far supplies it.
      return json(404, R"({"detail":"no such thing"})");
    };
    Outcome out;
    // Polling each millisecond keeps the cases quick, and the deadline bounds an order that never
    // settles.
    Order o{.directory = base + "/dir",
            .names = {"tak.test"},
            .accountKeyPEM = *key,
            .poll = std::chrono::milliseconds(1),
            .deadline = std::chrono::seconds(20)};
    Challenges ch{.offer = [&](const std::string& t, const std::string&) { live.insert(t); },
                  .withdraw = [&](const std::string& t) { live.erase(t); }};
    auto r = Obtain(o, fetch, ch, &out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    // Zero except in the rate-limited case, so a wait invented for another failure would be caught
    // as well.
    EXPECT_EQ(out.retryAfter, c.retryAfter);
    // Whatever was offered must be withdrawn on the failing paths too.
    EXPECT_TRUE(live.empty());
  }
}

TEST(ACME, TokensThatMayBeServed) {
  EXPECT_TRUE(ValidToken("LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"));
  EXPECT_TRUE(ValidToken(std::string(256, 'a')));
  // A token becomes the last part of a URL path, so separators, dots, escapes, blanks and line
  // breaks are refused, and so is an empty one, which would name no challenge.
  for (std::string bad : {"", "a/b", "..", "a.b", "a b", "a%2fb", "a\nb"})
    EXPECT_FALSE(ValidToken(bad)) << bad;
  EXPECT_FALSE(ValidToken(std::string(257, 'a')));
}

}  // namespace
}  // namespace kelb::acme
