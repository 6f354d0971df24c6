// The ldap section turned into client settings, and directory groups and
// attributes turned into TAK groups, the administrator flag and the callsign.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/proc.hpp"
#include "ldap/conn.hpp"
#include "server/frame/config_validate.hpp"
#include "server/ldapauth/ldapauth.hpp"

namespace kelb::server {
namespace {

// The DN is the same for every entry; the tests here vary the groups and attributes. Group strings
// are passed on as a directory would give them, mostly full DNs.
ldap::Entry entryWith(std::vector<std::string> groups) {
  ldap::Entry e;
  e.DN = "uid=alice,ou=people,dc=x";
  e.Groups = std::move(groups);
  return e;
}

// Each case maps a list of directory groups under its own settings and compares the three
// resulting lists exactly, order included.
TEST(MapLDAPEntry, MapsGroupsByPrefixSuffixAndSpecialGroups) {
  struct Case {
    const char* name;
    std::function<void(LDAPConfig&)> set;
    std::vector<std::string> groups;
    // The expected result. Lists that a case leaves out are empty, so it also checks that no group
    // landed there.
    std::vector<std::string> plain, readOnly, writeOnly;
    bool admin = false;
  };
  // With prefix TAK_ and read suffix _READ, CN=TAK_Ops_READ loses both and becomes the read-only
  // group Ops. tak_ops matches the prefix in any case and keeps its own spelling, ops; TAK_ alone
  // leaves no name and is dropped, as is Other. A name that is nothing but the suffix, _w, stays a
  // plain group. A group pattern is matched against the whole DN and gives its capture, or the
  // whole match if it has none. A group the pattern does not match cannot make an administrator,
  // whereas one without the prefix can.
  const std::vector<Case> cases = {
      {"common names",
       [](LDAPConfig&) {},
       {"CN=Ops,OU=Groups", "cn=Intel,ou=x", "ou=Plans"},
       {"Ops", "Intel", "Plans"}},
      {"prefix and read suffix",
       [](LDAPConfig& l) { l.groupPrefix = "TAK_", l.readGroupSuffix = "_READ"; },
       {"CN=TAK_Ops_READ,OU=Groups", "CN=tak_ops,OU=Groups", "CN=TAK_,OU=Groups", "CN=Other,OU=Groups"},
       {"ops"},
       {"Ops"}},
      {"administrators need not carry the prefix",
       [](LDAPConfig& l) { l.groupPrefix = "TAK_", l.adminGroup = "Admins"; },
       {"CN=admins,OU=Groups", "CN=TAK_Ops,OU=Groups"},
       {"Ops"},
       {},
       {},
       true},
      {"read-only user",
       [](LDAPConfig& l) {
         // Membership in Viewers turns the whole account read-only: the plain groups Viewers and
         // Ops move behind Intel in the read-only list, and the write-only Plans is dropped.
         l.readOnlyGroup = "Viewers", l.readGroupSuffix = "_READ", l.writeGroupSuffix = "_WRITE";
       },
       {"cn=Viewers,ou=g", "cn=Ops,ou=g", "cn=Intel_READ,ou=g", "cn=Plans_WRITE,ou=g"},
       {},
       {"Intel", "Viewers", "Ops"}},
      {"write suffix",
       [](LDAPConfig& l) { l.writeGroupSuffix = "_w"; },
       {"cn=Plans_W", "cn=_w"},
       {"_w"},
       {},
       {"Plans"}},
      {"invalid TAK names are skipped",
       [](LDAPConfig&) {},
       {"cn=Ops/West,ou=g", "cn=Ops,ou=g", "cn=caf\xc3\xa9"},
       {"Ops"}},
      {"the same group twice",
       [](LDAPConfig&) {},
       {"cn=Ops,ou=a", "cn=Ops,ou=b", "cn=ops,ou=c"},
       {"Ops", "ops"}},
      {"pattern with a capture",
       [](LDAPConfig& l) { l.groupNameRegex = "^cn=([^,]+),ou=tak,", l.adminGroup = "Admins"; },
       {"cn=Ops,ou=tak,dc=x", "cn=Intel,ou=other,dc=x", "cn=Admins,ou=other,dc=x"},
       {"Ops"}},
      {"pattern without a capture",
       [](LDAPConfig& l) { l.groupNameRegex = "Ops[0-9]"; },
       {"cn=Ops1,ou=g", "cn=x"},
       {"Ops1"}},
      {"administrator group by DN",
       [](LDAPConfig& l) { l.adminGroup = "CN=Admins, OU=Groups ,dc=X"; },
       {"cn=Admins,ou=other,dc=x"},
       {"Admins"},
       {},
       {},
       false},
      {"administrator group by DN, matching",
       [](LDAPConfig& l) { l.adminGroup = "CN=Admins, OU=Groups ,dc=X"; },
       {"cn=admins,ou=groups,dc=x"},
       {"admins"},
       {},
       {},
       true},
      {"read-only group by DN",
       [](LDAPConfig& l) { l.readOnlyGroup = "cn=viewers,ou=groups,dc=x"; },
       {"cn=Viewers,ou=elsewhere,dc=x", "cn=Ops,ou=groups,dc=x"},
       {"Viewers", "Ops"}},
  };
  for (const auto& k : cases) {
    // A fresh section for each case, so no setting carries over to the next.
    LDAPConfig l;
    k.set(l);
    auto a = mapLDAPEntry(entryWith(k.groups), l);
    ASSERT_TRUE(a) << k.name << ": " << a.error().message();
    EXPECT_EQ(a->Groups, k.plain) << k.name;
    EXPECT_EQ(a->ReadOnly, k.readOnly) << k.name;
    EXPECT_EQ(a->WriteOnly, k.writeOnly) << k.name;
    EXPECT_EQ(a->Admin, k.admin) << k.name;
  }
}

TEST(MapLDAPEntry, ReadsAttributesAndRefusesABadPattern) {
  ldap::Entry e = entryWith({});
  // The entry's keys are in lower case while the settings below mix cases, so the lookup must
  // ignore case. The first value counts, trimmed: "  Alpha  " gives Alpha and Beta is ignored.
  e.Attrs["takcallsign"] = {"  Alpha  ", "Beta"};
  e.Attrs["takcolor"] = {" Cyan"};
  // An attribute that is present without values gives an empty role, not an error.
  e.Attrs["takrole"] = {};
  LDAPConfig l;
  l.callsignAttribute = "takCallSign";
  l.colorAttribute = "TAKCOLOR";
  l.roleAttribute = "takRole";
  auto a = mapLDAPEntry(e, l);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Callsign, "Alpha");
  EXPECT_EQ(a->Team, "Cyan");
  EXPECT_EQ(a->Role, "");
  EXPECT_TRUE(a->Groups.empty()) << "no usable group: the directory gives the anonymous one";

  // The open parenthesis makes the pattern invalid. The mapping then fails as a whole instead of
  // going on without a pattern.
  l.groupNameRegex = "cn=(";
  auto bad = mapLDAPEntry(entryWith({"cn=Ops"}), l);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrGroupPattern));

  // The configuration refuses it while directory sign-in is on.
  Config c;
  c.address = "127.0.0.1";
  c.ldap = l;
  // With the URL and the base DN filled in, the bad pattern copied from l is what the validation
  // refuses once the section is enabled.
  c.ldap.url = "ldap://127.0.0.1";
  c.ldap.baseDn = "dc=x";
  EXPECT_TRUE(validateConfig(c)) << "off: not checked";
  c.ldap.enabled = true;
  auto st = validateConfig(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("the LDAP group pattern does not compile"))
      << st.error().message();
}

// Follows one section through successive changes, so each block builds on the settings left by the
// one before.
TEST(LDAPConfigOf, CopiesSettingsAndReadsTheTrustFile) {
  LDAPConfig l;
  l.url = "ldaps://dir.example:1636";
  l.bindDn = "cn=svc";
  l.bindPassword = "pw";
  l.callsignAttribute = "a";
  l.roleAttribute = "c";
  l.nestedGroups = true;
  l.nestedMaxDepth = 3;
  auto c = ldapConfig(l);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->URL, l.url);
  EXPECT_EQ(c->Timeout, std::chrono::seconds(10));
  // The colour attribute was left empty, and an empty name is not asked for: the list holds two
  // entries, not three.
  EXPECT_EQ(c->Attributes, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c->UserFilter, std::string(kDefaultLDAPUserFilter));
  EXPECT_TRUE(c->NestedGroups);
  EXPECT_EQ(c->NestedDepth, 3);
  // Without a trust file no certificate list of its own is set.
  EXPECT_FALSE(c->RootCAs);

  l.loginWithEmail = true;
  // The section starts with the default filter, which is not empty, so the e-mail switch alone has
  // no effect. Clearing the filter lets the switch choose one that also matches the mail
  // attribute.
  EXPECT_EQ(ldapConfig(l)->UserFilter, std::string(kDefaultLDAPUserFilter)) << "only an empty filter changes";
  l.userFilter.clear();
  EXPECT_NE(ldapConfig(l)->UserFilter.find("(mail={user})"), std::string::npos);

  const std::string dir = kelb::testing::TempDir("kelb-ldapcfg");
  l.trustFile = dir + "/missing.pem";
  auto missing = ldapConfig(l);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + l.trustFile + ": No such file or directory");
  l.trustFile = dir + "/empty.pem";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ldapConfig reads the file.
  std::ofstream(l.trustFile) << "nothing here\n";
  // A file that opens but holds no certificate is refused too, rather than taken as an empty trust
  // list.
  EXPECT_EQ(ldapConfig(l).error().message(), "no certificates in " + l.trustFile);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::server
