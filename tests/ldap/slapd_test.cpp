// The client against a real slapd: both ways of signing in, group lookup and
// nesting, escaping of user input, the transports, the configuration check,
// and the filter compiler judged by what ldapsearch finds for the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ldap/auth.hpp"
#include "ldap/conn.hpp"
#include "ldap/slapd_suite.hpp"

namespace kelb::ldap {
namespace {

using test::kServiceDN;
using test::kServicePW;
using test::kSuffix;
using test::Slapd;

// Signs in through the client library against a live server and compares the outcome with what the
// seed data and the command line tools say. The table tests start from base(), let the case change
// the configuration, call Authenticate or Check, then compare the DN, the groups or the error
// text. The suite shares one server and the tests leave its entries alone, so their order does not
// matter; the test that needs a server without TLS starts its own.
const std::string kPeople = std::string("ou=people,") + kSuffix;
const std::string kGroups = std::string("ou=groups,") + kSuffix;

std::string groupDN(const std::string& cn) {
  return "cn=" + cn + "," + kGroups;
}

class Directory : public test::SlapdSuite {
 protected:
  // An anonymous configuration: no bind DN is set, so a case that needs the service account adds
  // it.
  static Config base() {
    Config c;
    c.URL = slapd_->url();
    c.BaseDN = kSuffix;
    c.Timeout = std::chrono::seconds(5);
    return c;
  }
  static CertPool ca() {
    std::ifstream in(slapd_->caFile());
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The CA file exists once SetUp has passed, since makeCerts writes it during startup.
    return *CertPool::FromPEM(pem, slapd_->caFile());
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Directory, SignsInByDirectBindAndBySearchThenBind) {
  // The groups alice is a direct member of. B and C hold her through A alone and are missing
  // because NestedGroups is not set here. Both sides are sorted, as the order of the values is not
  // part of the test.
  const std::vector<std::string> aliceGroups = sorted(
      {groupDN("TAK_Ops_READ"), groupDN("TAK_Intel"), groupDN("admins"), groupDN("Ops/West"), groupDN("A")});
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string user, password;
    std::string wantDN;          // empty: a failure
    std::string wantError = "";  // the failure's text
  };
  auto direct = [](Config& c) { c.UserDN = "uid={user},ou=people," + std::string(kSuffix); };
  auto service = [](Config& c) {
    c.BindDN = kServiceDN;
    c.BindPassword = kServicePW;
  };
  const std::string alice = "uid=alice," + kPeople;
  // Rows without a wantDN expect the exact error text. In the twin row carol's password is right,
  // yet the sign-in has to fail because the filter matches both carol and dave. The two a* rows
  // show that the star is taken literally: alice's password does not work for it.
  const std::vector<Case> cases = {
      {"direct bind without base DN", [&](Config& c) { direct(c), c.BaseDN.clear(); }, "alice", "alice-pw",
       alice},
      {"direct bind with base DN", direct, "alice", "alice-pw", alice},
      {"direct bind, wrong password", direct, "alice", "nope", "", "ldap: invalid user name or password"},
      {"direct bind, unknown user", direct, "zed", "pw", "", "ldap: invalid user name or password"},
      // The server names the entry in its own escaping.
      {"direct bind of a,b", direct, "a,b", "comma-pw", "uid=a\\2Cb," + kPeople},
      {"service account", service, "alice", "alice-pw", alice},
      {"anonymous search", [](Config&) {}, "alice", "alice-pw", alice},
      {"search, wrong password", service, "alice", "nope", "", "ldap: invalid user name or password"},
      {"search, unknown user", service, "zed", "pw", "", "ldap: user not found"},
      {"a* is the literal name", service, "a*", "star-pw", "uid=a*," + kPeople},
      {"a* does not match alice", service, "a*", "alice-pw", "", "ldap: invalid user name or password"},
      {"two matching entries", [&](Config& c) { service(c), c.UserFilter = "(employeeNumber={user})"; },
       "twin", "carol-pw", "", "ldap: user not found"},
      {"service account refused",
       [](Config& c) {
         c.BindDN = kServiceDN;
         c.BindPassword = "wrong";
       },
       "alice", "alice-pw", "", "ldap: service account sign-in failed: ldap: invalid user name or password"},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case keeps one case's settings out of the next.
    Config c = base();
    k.set(c);
    auto r = Authenticate(k.user, k.password, c);
    if (k.wantDN.empty()) {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.wantError) << k.name;
      continue;
    }
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->DN, k.wantDN) << k.name;
    // The other users have their DN compared and nothing more.
    if (k.user == "alice") {
      EXPECT_EQ(sorted(r->Groups), aliceGroups) << k.name;
      EXPECT_EQ(r->First("mail"), "alice@example.test") << k.name;
    }
  }
}

TEST_F(Directory, FindsGroupsByFilterAndFollowsNesting) {
  Config c = base();
  c.BindDN = kServiceDN;
  c.BindPassword = kServicePW;
  c.GroupFilter = "(member={dn})";
  c.GroupBaseDN = kGroups;
  auto r = Authenticate("bob", "bob-pw", c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Groups, std::vector<std::string>{groupDN("Viewers")}) << "the group base limits the search";
  // Without a group base the search covers the whole suffix, which brings in the Admins group
  // under ou=other.
  c.GroupBaseDN.clear();
  r = Authenticate("bob", "bob-pw", c);
  ASSERT_TRUE(r);
  EXPECT_EQ(sorted(r->Groups), sorted({groupDN("Viewers"), "cn=Admins,ou=other," + std::string(kSuffix)}));

  // A DN with parentheses is escaped inside the group filter.
  r = Authenticate("p(x)", "paren-pw", c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Groups, std::vector<std::string>{groupDN("parens")});

  // With a group filter, memberOf is not read: a filter that finds nothing
  // leaves the user without groups although memberOf lists some.
  c.GroupFilter = "(cn=no such group)";
  r = Authenticate("alice", "alice-pw", c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Groups.empty());
  EXPECT_FALSE(r->Get("memberOf").empty());

  // The cycle A in B in C in A: each once, whatever the depth.
  Config n = base();
  // This configuration has no group filter, so the direct groups come from memberOf.
  n.NestedGroups = true;
  // Depth 0 has to give the same result as 3 and 10, so it does not mean that nesting is off.
  for (int64_t depth : {0, 3, 10}) {
    n.NestedDepth = depth;
    auto g = Authenticate("alice", "alice-pw", n);
    ASSERT_TRUE(g) << g.error().message();
    for (const char* cn : {"A", "B", "C"}) {
      EXPECT_EQ(std::count(g->Groups.begin(), g->Groups.end(), groupDN(cn)), 1)
          << cn << " at depth " << depth;
    }
    // Five direct groups plus B and C; A is a parent of C as well but must not be counted twice.
    EXPECT_EQ(g->Groups.size(), 7u) << "depth " << depth;
  }
  // One level goes from the direct group A to B; C would take a second.
  n.NestedDepth = 1;
  auto one = Authenticate("alice", "alice-pw", n);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::count(one->Groups.begin(), one->Groups.end(), groupDN("B")), 1);
  EXPECT_EQ(std::count(one->Groups.begin(), one->Groups.end(), groupDN("C")), 0)
      << "B's parents are not looked up";
}

TEST_F(Directory, SpeaksPlainStartTLSAndLDAPS) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string wantError;  // empty: signs in
  };
  const std::string ldaps = slapd_->ldapsURL();
  const std::string localhost = "ldaps://localhost:" + std::to_string(slapd_->tlsPort());
  const std::vector<Case> cases = {
      {"StartTLS with the test CA", [&](Config& c) { c.StartTLS = true, c.RootCAs = ca(); }, ""},
      {"ldaps with the test CA", [&](Config& c) { c.URL = ldaps, c.RootCAs = ca(); }, ""},
      {"LDAPS in capitals", [&](Config& c) { c.URL = "LDAPS" + ldaps.substr(5), c.RootCAs = ca(); }, ""},
      {"ldaps with StartTLS set sends none",
       [&](Config& c) { c.URL = ldaps, c.RootCAs = ca(), c.StartTLS = true; }, ""},
      {"ldaps, insecure", [&](Config& c) { c.URL = ldaps, c.Insecure = true; }, ""},
      {"ldaps, system roots", [&](Config& c) { c.URL = ldaps; }, "certificate verify failed"},
      {"StartTLS, system roots", [&](Config& c) { c.StartTLS = true; }, "certificate verify failed"},
      {"a certificate for another name", [&](Config& c) { c.URL = localhost, c.RootCAs = ca(); },
       "certificate verify failed"},
  };
  for (const auto& k : cases) {
    Config c = base();
    k.set(c);
    auto r = Authenticate("alice", "alice-pw", c);
    if (k.wantError.empty()) {
      // The error is read only when the expectation fails, because gtest evaluates the streamed
      // text in that case alone.
      EXPECT_TRUE(r) << k.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << k.name;
      // Looks for a part of the text, as the rest may differ with the TLS library.
      EXPECT_NE(r.error().message().find(k.wantError), std::string::npos)
          << k.name << ": " << r.error().message();
    }
  }

  // After StartTLS the bind is message 2.
  Config c = base();
  c.StartTLS = true;
  c.RootCAs = ca();
  auto cn = dial(c);
  ASSERT_TRUE(cn) << cn.error().message();
  // The StartTLS request used up ID 1, so dial has sent no other request.
  EXPECT_EQ((*cn)->lastID(), 1);
  ASSERT_TRUE((*cn)->bind(kServiceDN, kServicePW));
  EXPECT_EQ((*cn)->lastID(), 2);

  // The path names the source in the message; the text is what gets parsed.
  auto none = CertPool::FromPEM("not a certificate\n", "/tmp/empty.pem");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificates in /tmp/empty.pem");
}

TEST_F(Directory, AServerWithoutTLSRefusesStartTLS) {
  // The shared server offers TLS, so this test starts one of its own, which ends with the pointer.
  auto plain = Slapd::Start({.tls = false});
  if (!plain->ok()) GTEST_FAIL() << plain->why();
  // Not base(), whose URL points at the shared server.
  Config c;
  c.URL = plain->url();
  c.StartTLS = true;
  auto cn = dial(c);
  ASSERT_FALSE(cn);
  // The result code and the text after it follow this prefix and are left open.
  EXPECT_TRUE(cn.error().message().starts_with("ldap: StartTLS refused: ldap: result "))
      << cn.error().message();
}

TEST_F(Directory, ChecksAConfiguration) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"service account and base", [](Config& c) { c.BindDN = kServiceDN, c.BindPassword = kServicePW; }, ""},
      {"nothing but the connection", [](Config& c) { c.BaseDN.clear(); }, ""},
      {"wrong service password", [](Config& c) { c.BindDN = kServiceDN, c.BindPassword = "x"; },
       "service account sign-in failed: ldap: invalid user name or password"},
      {"missing base", [](Config& c) { c.BaseDN = "ou=nope," + std::string(kSuffix); },
       "base DN ou=nope,dc=example,dc=test could not be read: ldap: result 32"},
  };
  for (const auto& k : cases) {
    Config c = base();
    k.set(c);
    auto st = Check(c);
    if (k.want.empty()) {
      EXPECT_TRUE(st) << k.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << k.name;
      // want is compared as a prefix, so a case can leave out the text that follows it.
      EXPECT_TRUE(st.error().message().starts_with(k.want)) << k.name << ": " << st.error().message();
    }
  }
}

TEST_F(Directory, CompiledFiltersFindWhatLdapsearchFinds) {
  const std::vector<std::string> filters = {
      "(uid=alice)",
      "uid=bob",
      "(|(uid=alice)(uid=bob))",
      "(&(objectClass=inetOrgPerson)(!(uid=alice)))",
      "(uid=a*)",
      "(uid=a\\2a)",
      "(cn=*o*)",
      "(cn=*e)",
      "(mail=*)",
      "(employeeNumber=twin)",
      "(createTimestamp>=20000101000000Z)",
      "(createTimestamp<=20990101000000Z)",
      "(objectClass=groupOfNames)",
      "(member=uid=alice,ou=people,dc=example,dc=test)",
      "(uid=p\\28x\\29)",
      "(&(objectClass=groupOfNames)(|(cn=A)(cn=B)(cn=Viewers)))",
      "(takCallSign=alpha)",
  };
  // Anonymous, like the ldapsearch run it is compared with, so the access rules hide the same
  // things from both.
  auto cn = dial(base());
  ASSERT_TRUE(cn);
  for (const auto& f : filters) {
    // The attribute name 1.1 asks for no attributes, since the DNs are enough here.
    auto ours = (*cn)->search(kSuffix, ScopeSubtree, f, {"1.1"}, 0);
    ASSERT_TRUE(ours) << f << ": " << ours.error().message();
    std::vector<std::string> dns;
    for (const auto& e : *ours) dns.push_back(e.DN);
    // The compiler also takes a filter without parentheses; they are added for ldapsearch, turning
    // uid=bob into (uid=bob).
    auto want = slapd_->search(f.starts_with("(") ? f : "(" + f + ")");
    // Two empty lists would be equal, so a filter that finds nothing must not count as agreement.
    EXPECT_FALSE(want.empty()) << f;
    EXPECT_EQ(sorted(dns), want) << f;
  }
}

}  // namespace
}  // namespace kelb::ldap
