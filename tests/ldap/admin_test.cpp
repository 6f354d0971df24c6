// Entry administration: the requests as they go on the wire (checked by a
// scripted server) and the answers of a real slapd.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "ldap/admin.hpp"
#include "ldap/scripted.hpp"
#include "ldap/slapd_suite.hpp"

namespace kelb::ldap {
namespace {

using namespace std::chrono_literals;
using test::Peer;
using test::Req;
using test::resultOp;
using test::Scripted;

// A server that answers every request with a success of the fitting tag
// (or of the tag given) and keeps what it was sent.
struct Recorder {
  // Guards seen, which the script fills while the test body reads it.
  std::mutex mu;
  std::vector<Req> seen;
  // Zero means the answer tag is derived from the request. The script reads this without the lock,
  // so a test sets it before it opens the client.
  uint8_t answerTag = 0;
  // Declared last, so the fields the script reaches through this are built before the server and
  // destroyed after it.
  Scripted server{[this](Peer& p) {
    while (auto r = p.next()) {
      // LDAP has no response to an unbind. It is not recorded either, so closing the client adds
      // nothing to seen.
      if (r->tag == TagUnbindRequest) continue;
      {
        std::lock_guard lk(mu);
        seen.push_back(*r);
      }
      // LDAP numbers most responses one above their request, as with 0x68 and 0x69 for an add. A
      // delete request is a primitive element and its response a constructed one, so 0x4a plus one
      // would give 0x4b instead of 0x6b.
      uint8_t tag = answerTag ? answerTag : static_cast<uint8_t>(r->tag + 1);
      if (r->tag == TagDelRequest) tag = answerTag ? answerTag : TagDelResponse;
      p.reply(r->id, resultOp(tag, 0));
    }
  }};
  Config config() const {
    Config c;
    c.URL = server.url();
    c.Timeout = 2000ms;
    return c;
  }
};

TEST(Admin, EncodesAddModifyDeleteAndPasswordRequests) {
  Recorder rec;
  auto a = OpenAdmin(rec.config());
  ASSERT_TRUE(a) << a.error().message();
  // The attributes are given out of order and one has no values, so sorting and leaving out both
  // show in the bytes.
  ASSERT_TRUE(a->Add("cn=n,dc=x", {{"sn", {"x"}}, {"cn", {"y"}}, {"mail", {}}}));
  ASSERT_TRUE(a->Modify("uid=u,dc=x", {{OpDelete, "pwdAccountLockedTime", {}}}));
  ASSERT_TRUE(a->Modify("uid=u,dc=x", {{OpReplace, "mail", {"m"}}, {OpAdd, "cn", {"a", "b"}}}));
  ASSERT_TRUE(a->Delete("uid=u,dc=x"));
  ASSERT_TRUE(a->SetPassword("uid=u,dc=x", "s3cret"));
  a->Close();

  // The recorder stores a request before it answers, so once the five calls have returned all five
  // are here, even though the server is still running.
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.seen.size(), 5u);
  // AddRequest: the attributes sorted, the empty one left out.
  EXPECT_EQ(rec.seen[0].tag, TagAddRequest);
  auto add = rec.seen[0].parsed().children();
  EXPECT_EQ(add[0].Str(), "cn=n,dc=x");
  // The list is wrapped in its tag again to compare the full encoding byte for byte. The checks
  // after it read the names from the parsed form.
  EXPECT_EQ(tlv(add[1].tag, add[1].content), attrList({{"cn", {"y"}}, {"sn", {"x"}}}));
  auto attrs = add[1].children();
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].children()[0].Str(), "cn");
  EXPECT_EQ(attrs[1].children()[0].Str(), "sn");

  // A delete without values is an empty SET.
  auto del = rec.seen[1].parsed().children()[1].children();
  ASSERT_EQ(del.size(), 1u);
  auto change = del[0].children();
  EXPECT_EQ(change[0].tag, TagEnumerated);
  // The operation numbers are LDAP's own: 0 adds, 1 deletes and 2 replaces. Deleting with no
  // values removes the whole attribute.
  EXPECT_EQ(change[0].Int(), 1);
  auto mod = change[1].children();
  EXPECT_EQ(mod[0].Str(), "pwdAccountLockedTime");
  EXPECT_EQ(mod[1].tag, TagSet);
  EXPECT_TRUE(mod[1].content.empty());

  // Changes keep their order.
  auto two = rec.seen[2].parsed().children()[1].children();
  ASSERT_EQ(two.size(), 2u);
  // The path runs from the change to its second child, the modification, and from there to the
  // attribute name.
  EXPECT_EQ(two[0].children()[1].children()[0].Str(), "mail");
  EXPECT_EQ(two[0].children()[0].Int(), 2);
  EXPECT_EQ(two[1].children()[1].children()[0].Str(), "cn");
  EXPECT_EQ(two[1].children()[1].children()[1].children().size(), 2u);

  // DelRequest: the DN as the content of a primitive element.
  EXPECT_EQ(rec.seen[3].op, tlv(TagDelRequest, "uid=u,dc=x"));

  // The Password Modify request names the entry and the new password.
  auto ext = rec.seen[4].parsed().children();
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0].Str(), kPasswordModifyOID);
  // The request value is itself a BER element carried as content, so it has to be parsed a second
  // time.
  auto value = parseOne(ext[1].content);
  ASSERT_TRUE(value);
  auto fields = value->first.children();
  ASSERT_EQ(fields.size(), 2u);
  // Context tags 0 and 2 are the entry and the new password. Tag 1, the old password, is not sent,
  // which leaves two fields.
  EXPECT_EQ(fields[0].tag, 0x80);
  EXPECT_EQ(fields[0].Str(), "uid=u,dc=x");
  EXPECT_EQ(fields[1].tag, 0x82);
  EXPECT_EQ(fields[1].Str(), "s3cret");
}

TEST(Admin, AnAnswerOfAnotherKindIsMalformed) {
  Recorder rec;
  // The result code is still success, so the tag alone has to make the add fail.
  rec.answerTag = TagModifyResponse;
  auto a = OpenAdmin(rec.config());
  ASSERT_TRUE(a);
  auto st = a->Add("cn=n,dc=x", {{"cn", {"n"}}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMalformed)) << st.error().message();
}

class AdminSlapd : public test::SlapdSuite {
 protected:
  static Config root() {
    Config c;
    c.URL = slapd_->url();
    c.BindDN = test::kRootDN;
    c.BindPassword = test::kRootPW;
    c.Timeout = 5000ms;
    return c;
  }
};

TEST_F(AdminSlapd, ReportsTheDirectorysRefusals) {
  auto a = OpenAdmin(root());
  ASSERT_TRUE(a) << a.error().message();
  const std::string people = std::string("ou=people,") + test::kSuffix;

  auto missing = a->Read("uid=nobody," + people, {"cn"});
  ASSERT_FALSE(missing);
  auto e = AsError(missing.error());
  ASSERT_TRUE(e) << missing.error().message();
  EXPECT_EQ(e->Code, 32);

  // The entry still has children such as alice, and LDAP answers 66 when asked to delete an entry
  // that is not a leaf.
  auto nonLeaf = a->Delete(people);
  ASSERT_FALSE(nonLeaf);
  ASSERT_TRUE(AsError(nonLeaf.error()));
  EXPECT_EQ(AsError(nonLeaf.error())->Code, 66);

  auto alice = a->Read("uid=alice," + people, {"mail"});
  ASSERT_TRUE(alice) << alice.error().message();
  EXPECT_EQ(alice->First("mail"), "alice@example.test");
  EXPECT_TRUE(a->Supports(kPasswordModifyOID));
  EXPECT_FALSE(a->Supports("1.2.3.4"));

  // Add, change, read back and delete an entry.
  const std::string dn = "uid=admin-test," + people;
  // LDAP wants at least one value for each attribute of an add, so this succeeds because the empty
  // mail is left out.
  ASSERT_TRUE(a->Add(dn, {{"objectClass", {"inetOrgPerson"}},
                          {"uid", {"admin-test"}},
                          {"cn", {"A"}},
                          {"sn", {"T"}},
                          {"mail", {}}}));
  auto twice = a->Add(dn, {{"objectClass", {"inetOrgPerson"}}, {"cn", {"A"}}, {"sn", {"T"}}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(AsError(twice.error())->Code, 68);
  // The entry has no mail yet. A replace creates the attribute in that case, where a delete would
  // be refused.
  ASSERT_TRUE(a->Modify(dn, {{OpReplace, "mail", {"t@x"}}, {OpAdd, "description", {"d"}}}));
  ASSERT_TRUE(a->SetPassword(dn, "new-pw"));
  EXPECT_EQ(slapd_->whoami(dn, "new-pw"), 0);
  // The limit of 2 leaves room for an unexpected second match to show up in the size check.
  auto found = a->Search(people, "(uid=admin-test)", {"mail", "description"}, 2);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().First("mail"), "t@x");
  EXPECT_EQ(found->front().First("description"), "d");
  ASSERT_TRUE(a->Delete(dn));
  EXPECT_TRUE(slapd_->search("(uid=admin-test)").empty());
}

TEST_F(AdminSlapd, AWrongServicePasswordIsInvalidCredentials) {
  // Everything but the password stays valid, and the refusal has to come from opening, before any
  // operation is asked for.
  Config c = root();
  c.BindPassword = "wrong";
  auto a = OpenAdmin(c);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrInvalidCredentials)) << a.error().message();
}

}  // namespace
}  // namespace kelb::ldap
