// Federation tokens and the hub policy edits, without a server: the token
// texts checked against tokens that python3-jwt makes and reads, every
// refusal of the token port, the admission rules, the REST request rules
// and the configuration edits behind the hub routes.
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "cmd/proc.hpp"
#include "server/frame/config_json.hpp"
#include "server/federation/fed_hub_edits.hpp"
#include "server/federation/fed_token.hpp"
#include "server/identity/secrets.hpp"
#include "server/missions/token.hpp"

namespace kelb::server::test {
namespace {

// Every token call here gets this fixed time in place of the real clock, so the expiry edges
// (1799999999, 1800000000, 1800000001) give the same result on any day.
constexpr std::int64_t kNow = 1800000000;

// Fills the key with seed, seed+1, seed+2 and so on, so two seeds give keys that differ in every
// byte: keyOf(7) starts 7, 8, 9 and keyOf(9) starts 9, 10, 11.
Key32 keyOf(unsigned char seed) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed + i);
  return k;
}

// Runs cmd through the shell and returns what it prints, without the trailing line ends, so the
// text can be compared or used as a token as it stands. The exit status is not looked at; callers
// add 2>&1 so that a Python error ends up in the returned text and shows in the failed comparison.
std::string runTokenTool(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  // When the shell cannot be started the result is empty, which matches no expected output.
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(FederationToken, IssuedTokensAreStandardJWTsWithTheClaimsInOrder) {
  // signFedToken fills in the audience, issue time and token id of the claims it is given, so c is
  // read again after the call to learn the random-looking parts of the expected payload.
  const Key32 key = keyOf(7);
  FedTokenClaims c;
  c.Name = "partner";
  // Two characters and 62 zeros make 64, the length of a SHA-256 digest in hex.
  c.Fingerprint = "ab" + std::string(62, '0');
  c.Exp = kNow + 3600;
  c.Group = "g1";
  const std::string tok = signFedToken(key, c, kNow);
  EXPECT_EQ(c.Aud, "kelb-tak-federation");
  EXPECT_EQ(c.Iat, kNow);
  EXPECT_EQ(c.Jti.size(), 16u);
  auto dot = tok.find('.');
  // The header is compared as exact text, not as parsed JSON, because parseFedToken refuses a
  // header that says the same in other bytes.
  EXPECT_EQ(*unbase64Url(tok.substr(0, dot)), R"({"alg":"HS256","typ":"JWT"})");
  // Claims in their fixed order; empty ones left out.
  auto payload = *unbase64Url(tok.substr(dot + 1, tok.rfind('.') - dot - 1));
  EXPECT_EQ(payload, R"({"name":"partner","fingerprint":")" + c.Fingerprint +
                         R"(","aud":"kelb-tak-federation","iat":1800000000,"exp":1800003600,"jti":")" +
                         c.Jti + R"(","grp":"g1"})");
  // python3-jwt verifies it with the same key and reads the same claims.
  std::string got = runTokenTool(
      "/usr/bin/python3 -c \"import sys, jwt; k=bytes.fromhex(sys.argv[1]); "
      "c=jwt.decode(sys.argv[2], k, algorithms=['HS256'], audience='kelb-tak-federation', "
      "options={'verify_exp': False, 'verify_iat': False}); print(c['name'], c['grp'], c['exp'])\" " +
      hexLower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) + " " + tok +
      " 2>&1");
  // 1800003600 is kNow + 3600. The tool is told to skip its exp and iat checks because it would
  // hold them against the real clock, not kNow.
  EXPECT_EQ(got, "partner g1 1800003600");
  // The way back through this server's own reader, with the same key and the same time.
  auto back = parseFedToken(&key, tok, kNow);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, "partner");
  EXPECT_EQ(back->Group, "g1");
  EXPECT_EQ(back->Jti, c.Jti);
}

// A token made by python3-jwt with the key: header, claims and signing are
// given by the case.
std::string pyToken(const Key32& key, const std::string& claims, const std::string& extra = "") {
  // The key travels as hex because raw bytes cannot be passed as a command argument; the script
  // turns it back with bytes.fromhex.
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // extra is pasted into the argument list of jwt.encode, so it has to start with a comma, as in
  // ", headers={'kid': 'k'}". The shell quoting sets two limits: claims may hold no single quote
  // and extra no double quote.
  return runTokenTool(
      "/usr/bin/python3 -c \"import sys, json, jwt; k=bytes.fromhex(sys.argv[1]); "
      "print(jwt.encode(json.loads(sys.argv[2]), k, algorithm='HS256'" +
      extra + "))\" " + hex + " '" + claims + "' 2>&1");
}

// The rows follow the order in which a token is judged: parts and header, signature, payload
// types, audience and name, expiry. Each refused row passes the stages before its own, so the
// message shows which check stopped it.
TEST(FederationToken, EveryMalformedOrForeignTokenGetsItsText) {
  const Key32 key = keyOf(7);
  const Key32 other = keyOf(9);
  FedTokenClaims good;
  good.Name = "partner";
  const std::string tok = signFedToken(key, good, kNow);
  // The genuine header, reused by withPayload so that the payload is the one thing wrong in those
  // rows.
  const std::string head = tok.substr(0, tok.find('.'));
  const std::string sig = tok.substr(tok.rfind('.') + 1);
  // Signs any payload text with the right key. Without a valid signature these rows would all end
  // at "bad token signature" and never reach the payload checks.
  auto withPayload = [&](const std::string& json) {
    std::string signing = head + "." + base64Url(json);
    return signing + "." + base64Url(hmacSha256(key, signing));
  };
  // There is no exp here, and the row that uses these claims is accepted: a missing exp counts
  // like 0, as no expiry.
  const std::string claims = R"({"name":"p","aud":"kelb-tak-federation","iat":1})";
  struct Case {
    // want is the complete error message; an empty want means the token must be accepted.
    std::string what, token, want;
  };
  // The kid row is signed with the right key and still refused, since its header bytes differ. For
  // exp the edge lies at now itself: 1799999999 and 1800000000 are expired, 1800000001 is good,
  // while 0 and -5 mean no expiry. 1e300 is valid JSON but fits no 64-bit integer, so it is
  // malformed rather than far in the future.
  const std::vector<Case> cases = {
      {"valid", tok, ""},
      {"python3-jwt with the key", pyToken(key, claims), ""},
      {"four parts", tok + ".x", "not a federation token from this server"},
      {"two parts", tok.substr(0, tok.rfind('.')), "not a federation token from this server"},
      {"an equivalent header of other text", pyToken(key, claims, ", headers={'kid': 'k'}"),
       "not a federation token from this server"},
      {"empty", "", "not a federation token from this server"},
      {"padded signature", tok + "=", "bad token signature"},
      {"signature not base64", tok.substr(0, tok.rfind('.') + 1) + "!!!", "bad token signature"},
      {"another key", signFedToken(other, good, kNow), "bad token signature"},
      {"python3-jwt with another key", pyToken(other, claims), "bad token signature"},
      {"payload not JSON", withPayload("not json"), "malformed token"},
      {"payload a JSON array", withPayload("[1]"), "malformed token"},
      {"exp of the wrong type", withPayload(R"({"name":"p","aud":"kelb-tak-federation","exp":"soon"})"),
       "malformed token"},
      {"exp out of range", withPayload(R"({"name":"p","aud":"kelb-tak-federation","exp":1e300})"),
       "malformed token"},
      {"name of the wrong type", withPayload(R"({"name":5,"aud":"kelb-tak-federation"})"), "malformed token"},
      {"wrong audience", pyToken(key, R"({"name":"p","aud":"someone-else"})"), "not a federation token"},
      {"empty name", withPayload(R"({"name":"","aud":"kelb-tak-federation"})"), "not a federation token"},
      {"expired", pyToken(key, R"({"name":"p","aud":"kelb-tak-federation","exp":1799999999})"),
       "token expired"},
      {"exp equal to now", withPayload(R"({"name":"p","aud":"kelb-tak-federation","exp":1800000000})"),
       "token expired"},
      {"exp one second ahead", withPayload(R"({"name":"p","aud":"kelb-tak-federation","exp":1800000001})"),
       ""},
      {"exp 0 never expires", withPayload(R"({"name":"p","aud":"kelb-tak-federation","exp":0})"), ""},
      {"exp negative never expires", withPayload(R"({"name":"p","aud":"kelb-tak-federation","exp":-5})"), ""},
  };
  for (const Case& c : cases) {
    auto r = parseFedToken(&key, c.token, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message());
    } else {
      // ASSERT rather than EXPECT, because error() may only be read from a failed result. It ends
      // the whole test, so rows after a wrongly accepted token are not run.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
  // Without a key no token is this server's.
  auto none = parseFedToken(nullptr, tok, kNow);
  // The same token passed as the "valid" row, so the null key alone causes this refusal.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not a federation token from this server");
  Key32 zero{};
  EXPECT_FALSE(parseFedToken(&zero, signFedToken(zero, good, kNow), kNow));
}

TEST(FederationToken, TheFederationKeyIsItsOwn) {
  const Key32 stored = keyOf(3);
  // From derives one key for each purpose out of the single stored key. The inequalities below
  // keep a token of one kind from verifying as another.
  TokenKeys k = TokenKeys::From(stored);
  EXPECT_NE(k.federation, k.mission);
  EXPECT_NE(k.federation, k.oauth);
  EXPECT_NE(k.federation, k.state);
  EXPECT_NE(k.federation, stored);
  // Deriving again from the same stored key and purpose gives the same key, so tokens can still be
  // verified after the keys are derived anew.
  EXPECT_EQ(k.federation, DeriveTokenKey(stored, KeyPurpose::FederationToken));
  // A mission token of the same server is not a federation token, even
  // though both are HS256 tokens with the same header.
  MissionClaims mc;
  mc.Sub = "ANDROID-1";
  mc.Mission = "m";
  auto r = parseFedToken(&k.federation, signMissionToken(k.mission, mc), kNow);
  ASSERT_FALSE(r);
  // The text matters: the mission token got past the header check, and only the differing key
  // stopped it.
  EXPECT_EQ(r.error().message(), "bad token signature");
}

TEST(FederationToken, BearerOfAnAuthorizationHeader) {
  // The scheme is matched in any case and blanks around the token are dropped, but a blank after
  // the scheme is required, so "Bearerabc" yields nothing. An empty result stands for no bearer
  // token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer abc", "abc"}, {"bearer  abc  ", "abc"}, {"BEARER x.y.z", "x.y.z"},
      {"Bearer ", ""},       {"Basic abc", ""},        {"", ""},
      {"Bearerabc", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bearerOf(in), want) << in;
}

// One entry for each outcome of fedTokenAllowed: a hub group with a live and an expired token, a
// hub CA node, three federates and two federate CAs. The ids and fingerprints are the ones the
// rows of the admission test refer to.
Config admissionConfig() {
  Config c;
  c.federationHub.enabled = true;
  HubNode tok;
  tok.id = "grp";
  tok.type = "token";
  // An expiry of 0 never runs out; kNow - 1 is already past at the test's time.
  tok.tokens = {HubToken{"live", "a", {}, 0}, HubToken{"old", "b", {}, kNow - 1}};
  HubNode ca;
  ca.id = "ca1";
  ca.type = "ca";
  ca.caFingerprint = "CA:01";
  ca.allowTokenAuth = true;
  c.federationHub.nodes = {tok, ca};
  FederateConfig f;
  f.id = std::string(64, 'a');
  f.name = "listed";
  f.tokenFederate = true;
  // off and plain are copies of f that differ in the id and one flag, so a refusal can only come
  // from that flag.
  FederateConfig off = f;
  off.id = std::string(64, 'b');
  off.disabled = true;
  FederateConfig plain = f;
  plain.id = std::string(64, 'c');
  plain.tokenFederate = false;
  c.federation.federates = {f, off, plain};
  FederateCAConfig fca;
  fca.fingerprint = "ca02";
  fca.allowTokenAuth = true;
  FederateCAConfig nofca;
  nofca.fingerprint = "ca03";
  c.federation.federateCAs = {fca, nofca};
  return c;
}

// A token with a group is judged by the hub's token list alone and refused with hubRefused. One
// without a group needs a hub CA node, a token federate or a federate CA that allows tokens, and
// otherwise gets undefined. The rows "ca:01" and "CA02" differ in case from the configured values,
// so fingerprints must match regardless of case.
TEST(FederationToken, AdmissionOfAValidToken) {
  const Config cfg = admissionConfig();
  struct Case {
    std::string what, group, jti, fp, ca, want;
  };
  const std::string hubRefused = "this federation hub token has been revoked or has expired";
  const std::string undefined = "token is valid but not defined in the config";
  const std::vector<Case> cases = {
      {"listed hub token", "grp", "live", "", "", ""},
      {"expired hub token", "grp", "old", "", "", hubRefused},
      {"unlisted hub token", "grp", "gone", "", "", hubRefused},
      {"hub token of a ca node", "ca1", "live", "", "", hubRefused},
      {"hub ca node allows tokens", "", "j", "", "ca:01", ""},
      {"token federate", "", "j", std::string(64, 'a'), "", ""},
      {"disabled token federate", "", "j", std::string(64, 'b'), "", undefined},
      {"federate that is not a token federate", "", "j", std::string(64, 'c'), "", undefined},
      {"federate CA allowing tokens", "", "j", "", "CA02", ""},
      {"federate CA without tokens", "", "j", "", "ca03", undefined},
      {"nothing", "", "j", std::string(64, 'd'), "ca04", undefined},
  };
  for (const Case& c : cases) {
    // The claims are built directly, without signing: admission starts where parseFedToken has
    // already accepted the token.
    FedTokenClaims t;
    t.Name = "x";
    t.Group = c.group;
    t.Jti = c.jti;
    t.Fingerprint = c.fp;
    t.CAFingerprint = c.ca;
    Status st = fedTokenAllowed(cfg, t, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
    }
  }
  // With the hub policy off its tokens are refused, and so is its CA node.
  Config off = cfg;
  off.federationHub.enabled = false;
  FedTokenClaims t;
  t.Name = "x";
  // Group and id of the first row, which the enabled hub admits, so the switch is the only
  // difference.
  t.Group = "grp";
  t.Jti = "live";
  EXPECT_FALSE(fedTokenAllowed(off, t, kNow));
}

// The size of the number decides its meaning. 3600 and even 999999999 are lifetimes added to now,
// 1900000000 is taken as a date in seconds, and 1900000000000 as a date in milliseconds and
// divided by 1000. Zero, negative and missing values give 0, no expiry; 3600.9 loses its fraction.
TEST(FederationToken, RestRequestsAndTheirExpiration) {
  struct Case {
    std::string body;
    std::int64_t exp;
  };
  const std::vector<Case> cases = {
      {R"({"expiration":3600,"attributes":{"name":"partner"}})", kNow + 3600},
      {R"({"expiration":1900000000000})", 1900000000},  // milliseconds
      {R"({"expiration":1900000000})", 1900000000},     // Unix seconds
      {R"({"expiration":999999999})", kNow + 999999999},
      {R"({"expiration":0})", 0},
      {R"({"expiration":-5})", 0},
      {R"({})", 0},
      {R"({"expiration":3600.9})", kNow + 3600},
  };
  for (const Case& c : cases) {
    auto r = fedTokenRequest(c.body, kNow);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->Exp, c.exp) << c.body;
  }
  // Names and fingerprints from the first usable attribute.
  auto a = fedTokenRequest(
      R"({"attributes":{"name":5,"clientName":"","federateName":"fed-x","fingerprint":"AA:BB-cc dd"}})",
      kNow);
  ASSERT_TRUE(a);
  // The name 5 is no string and clientName is empty, so both are passed over and federateName is
  // used.
  EXPECT_EQ(a->Name, "fed-x");
  // Fingerprints are stored in one form, lower case without colons, dashes or blanks.
  EXPECT_EQ(a->Fingerprint, "aabbccdd");
  auto unnamed = fedTokenRequest(R"({"attributes":{"name":["x"]}})", kNow);
  ASSERT_TRUE(unnamed);
  const std::string& nm = unnamed->Name;
  // A made-up name is the 15 characters of "token-federate-" and 8 hex digits, 23 in all; the
  // search from position 15 checks the digits.
  EXPECT_TRUE(nm.size() == 23 && nm.starts_with("token-federate-") &&
              nm.find_first_not_of("0123456789abcdef", 15) == std::string::npos)
      << nm;
  // An attribute of the wrong type is merely skipped, but an expiration of the wrong type or out
  // of range refuses the whole request, so it cannot turn into a token without expiry.
  for (std::string bad : {"", "[]", "not json", R"({"expiration":"soon"})", R"({"expiration":1e300})",
                          R"({"attributes":[1]})", R"({"expiration":true})"}) {
    auto r = fedTokenRequest(bad, kNow);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "expected a token request") << bad;
  }
  // Lifetimes from settings never run past the bound, whatever they say.
  EXPECT_EQ(fedTokenExpiry(kNow, std::numeric_limits<std::int64_t>::max()), kNow + kMaxFedTokenLifetime);
  // A lifetime of 0 stays 0, no expiry, instead of becoming now or the bound.
  EXPECT_EQ(fedTokenExpiry(kNow, 0), 0);
}

TEST(FederationToken, SavingATokenFederate) {
  FederationConfig f;
  FederateConfig named;
  // This id is not the fingerprint in the claims, so only the name can match the first save.
  named.id = "some-id";
  named.name = "Partner";
  f.federates = {named};
  FedTokenClaims c;
  c.Name = "PARTNER";
  c.Fingerprint = std::string(64, 'e');
  c.Exp = 123;
  // No entry for the fingerprint, but one whose name matches ignoring case.
  saveTokenFederate(f, c);
  ASSERT_EQ(f.federates.size(), 1u);
  EXPECT_TRUE(f.federates[0].tokenFederate);
  EXPECT_EQ(f.federates[0].tokenExpiration, 123);
  // A new name appends an entry keyed by the fingerprint, then finds it.
  c.Name = "other";
  saveTokenFederate(f, c);
  // The append also shows that the first save left "some-id" in place; had it stored the
  // fingerprint as id, this call would have found that entry.
  ASSERT_EQ(f.federates.size(), 2u);
  EXPECT_EQ(f.federates[1].id, c.Fingerprint);
  c.Exp = 456;
  // No entry has this name, so the update has to come from the fingerprint.
  c.Name = "renamed";
  saveTokenFederate(f, c);
  ASSERT_EQ(f.federates.size(), 2u);
  EXPECT_EQ(f.federates[1].tokenExpiration, 456);
  // Without a fingerprint the name is the id.
  FedTokenClaims n;
  n.Name = "by-name";
  saveTokenFederate(f, n);
  ASSERT_EQ(f.federates.size(), 3u);
  EXPECT_EQ(f.federates[2].id, "by-name");
}

// A token group with two tokens that never expire, and a CA node that can hold none; the edits
// below treat the two kinds differently.
FederationHubConfig hubWithTokens() {
  FederationHubConfig h;
  h.enabled = true;
  HubNode t;
  t.id = "team";
  t.type = "token";
  t.tokens = {HubToken{"t1", "one", {}, 0}, HubToken{"t2", "two", {}, 0}};
  HubNode ca;
  ca.id = "ca";
  ca.type = "ca";
  ca.caFingerprint = std::string(64, 'f');
  h.nodes = {t, ca};
  return h;
}

TEST(FederationHubEdits, PolicyReplaceCarriesTokensOver) {
  Config cfg;
  cfg.federationHub = hubWithTokens();
  // A node without tokens keeps them; one renamed loses them; one sent with
  // [] drops them.
  auto decode = [](std::string_view text) {
    // The policies go through the JSON decoder because the replace depends on whether "tokens" was
    // missing, null or [], and that difference comes from the request text.
    FederationHubConfig h;
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a lambda that
    // returns one.
    EXPECT_TRUE(json::Decode(text, h));
    return h;
  };
  ASSERT_TRUE(hubPolicyReplace(cfg, decode(R"({"enabled":true,"nodes":[{"id":"team","type":"token"}]})")));
  // The replace is not a merge: the ca node, absent from the new policy, is gone.
  ASSERT_EQ(cfg.federationHub.nodes.size(), 1u);
  EXPECT_EQ(cfg.federationHub.nodes[0].tokens.size(), 2u);
  ASSERT_TRUE(hubPolicyReplace(
      cfg, decode(R"({"enabled":true,"nodes":[{"id":"team","type":"token","tokens":null}]})")));
  EXPECT_EQ(cfg.federationHub.nodes[0].tokens.size(), 2u);
  // Worked on a copy, so cfg keeps its two tokens for the cases that follow.
  Config renamed = cfg;
  ASSERT_TRUE(
      hubPolicyReplace(renamed, decode(R"({"enabled":true,"nodes":[{"id":"team2","type":"token"}]})")));
  EXPECT_TRUE(renamed.federationHub.nodes[0].tokens.empty());
  Config emptied = cfg;
  ASSERT_TRUE(hubPolicyReplace(
      emptied, decode(R"({"enabled":true,"nodes":[{"id":"team","type":"token","tokens":[]}]})")));
  EXPECT_TRUE(emptied.federationHub.nodes[0].tokens.empty());
  // An invalid policy changes nothing.
  const FederationHubConfig before = cfg.federationHub;
  Status bad = hubPolicyReplace(cfg, decode(R"({"enabled":true,"nodes":[{"id":"x","type":"planet"}]})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown type"), std::string::npos) << bad.error().message();
  EXPECT_EQ(cfg.federationHub, before);
}

TEST(FederationHubEdits, TokenAddAndRemove) {
  Config cfg;
  cfg.federationHub = hubWithTokens();
  // Copied before the edit and checked after it: an edit of one Config must not reach the token
  // list of a copy.
  const Config snapshot = cfg;
  HubNode changed;
  ASSERT_TRUE(hubTokenAdd(cfg, "team", HubToken{"t3", "three", {}, 0}, &changed));
  EXPECT_EQ(changed.tokens.size(), 3u);
  EXPECT_EQ(snapshot.federationHub.nodes[0].tokens.size(), 2u);
  // "ca" exists but is no token group, and it gets the same error as the ids that do not exist.
  for (std::string node : {"ca", "nobody", ""}) {
    Config c = cfg;
    // The last argument, which receives the edited node, may be null.
    Status st = hubTokenAdd(c, node, HubToken{"x", "x", {}, 0}, nullptr);
    ASSERT_FALSE(st) << node;
    EXPECT_TRUE(st.error().Is(ErrNoTokenGroup)) << node;
    EXPECT_EQ(c.federationHub, cfg.federationHub);
  }
  ASSERT_TRUE(hubTokenRemove(cfg, "team", "t1"));
  Status twice = hubTokenRemove(cfg, "team", "t1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "no token with that id");
  // t2 is still present in "team", but the node is checked first, so the message is about the
  // group, not the token.
  Status ca = hubTokenRemove(cfg, "ca", "t2");
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(), "no token group with that id");
  // Removing t1 and the failed removals have left t2 usable.
  EXPECT_TRUE(hubTokenListed(cfg.federationHub, "team", "t2", kNow));
  EXPECT_FALSE(hubTokenListed(cfg.federationHub, "team", "t1", kNow));
}

}  // namespace
}  // namespace kelb::server::test
