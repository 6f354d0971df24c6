// The connection layer and sign-in against scripted servers that answer
// correctly, oddly or with hostile bytes.
#include <gtest/gtest.h>

#include <chrono>

#include "ldap/auth.hpp"
#include "ldap/conn.hpp"
#include "ldap/filter.hpp"
#include "ldap/scripted.hpp"

namespace kelb::ldap {
namespace {

using namespace std::chrono_literals;
using test::entryOp;
using test::message;
using test::Peer;
using test::Req;
using test::resultOp;
using test::Scripted;

// The timeout bounds one step, such as waiting for a reply, and not a whole sign-in, which has a
// longer deadline of its own.
Config configFor(const Scripted& s, std::chrono::milliseconds timeout = 2000ms) {
  Config c;
  c.URL = s.url();
  c.Timeout = timeout;
  return c;
}

TEST(Conn, CountsMessageIDsAndUnbindsWithTheNext) {
  // The script writes here without a lock. The inner block ends the server before the checks read
  // the vector, and the vector is declared outside so that it outlives the script.
  std::vector<Req> seen;
  {
    Scripted s([&](Peer& p) {
      // The unbind is recorded but gets no reply, since LDAP defines none.
      while (auto r = p.next()) {
        seen.push_back(*r);
        if (r->tag == TagBindRequest) p.reply(r->id, resultOp(TagBindResponse, 0));
        if (r->tag == TagSearchRequest) p.reply(r->id, resultOp(TagSearchDone, 0));
      }
    });
    auto c = dial(configFor(s));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->bind("cn=x", "pw"));
    auto r = (*c)->search("dc=x", ScopeSubtree, "(uid=a)", {"cn", "", "mail"}, 5);
    ASSERT_TRUE(r) << r.error().message();
    (*c)->close();
  }  // the script has seen everything
  ASSERT_EQ(seen.size(), 3u);
  // Numbering starts at 1 because LDAP keeps ID 0 for messages the server sends unasked.
  EXPECT_EQ(seen[0].id, 1);
  EXPECT_EQ(seen[1].id, 2);
  EXPECT_EQ(seen[2].id, 3);
  EXPECT_EQ(seen[2].tag, TagUnbindRequest);
  // The length is given because the literal contains a zero octet, at which a plain C string would
  // end.
  EXPECT_TRUE(seen[2].op == std::string("\x42\x00", 2));
  // The bind: version 3, the name and the simple password.
  auto bind = seen[0].parsed().children();
  EXPECT_EQ(bind[0].Int(), 3);
  EXPECT_EQ(bind[1].Str(), "cn=x");
  // Context tag 0 marks simple authentication, whose content is the bare password.
  EXPECT_EQ(bind[2].tag, 0x80);
  EXPECT_EQ(bind[2].Str(), "pw");
  // The search: base, scope, deref, size and time limits, typesOnly, filter, attributes.
  auto search = seen[1].parsed().children();
  ASSERT_EQ(search.size(), 8u);
  EXPECT_EQ(search[0].Str(), "dc=x");
  EXPECT_EQ(search[1].Int(), 2);
  EXPECT_EQ(search[2].Int(), 0);
  EXPECT_EQ(search[3].Int(), 5);
  EXPECT_EQ(search[4].Int(), 2) << "the step limit in whole seconds";
  // False is a single zero octet, so comparing with an empty string would not do.
  EXPECT_EQ(search[5].Str(), std::string(1, '\0'));
  // Context tag 3 in constructed form is an equality match, which is what (uid=a) becomes.
  EXPECT_EQ(search[6].tag, 0xA3);
  auto attrs = search[7].children();
  ASSERT_EQ(attrs.size(), 2u) << "empty attribute names are left out";
  EXPECT_EQ(attrs[1].Str(), "mail");
}

// A server whose every search answer is the given operations, in order.
Scripted searchAnswers(std::vector<std::string> ops) {
  // The operations are captured by value because the script goes on running after this function
  // has returned. All answers to a search go out in one send, so the client has to find the
  // message boundaries itself.
  return Scripted([ops](Peer& p) {
    while (auto r = p.next()) {
      if (r->tag != TagSearchRequest) continue;
      std::string out;
      for (const auto& op : ops) out += message(r->id, op);
      p.send(out);
    }
  });
}

TEST(Conn, SearchCollectsEntriesAndHonoursTheSizeLimit) {
  // The same attribute comes twice in different case, and the lookups below expect both values
  // under one name.
  const std::string a = entryOp("uid=a", {{"memberOf", {"cn=g1"}}, {"MEMBEROF", {"cn=g2"}}, {"CN", {"A"}}});
  const std::string b = entryOp("uid=b", {{"cn", {"B"}}, {"empty", {}}});
  const std::string c = entryOp("uid=c", {});
  const std::string ref = seq(TagSearchReference, {encStr("ldap://elsewhere/dc=x")});
  const std::string notice =
      message(0, seq(TagExtendedResponse, {encInt(TagEnumerated, 52), encStr(""), encStr("going down")}));
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    int64_t limit;
    size_t want;  // entries; SIZE_MAX: an error
    int64_t code = 0;
  };
  // Result 4 counts as success if entries came before it and as an error if none did. A server
  // that ignores the limit is cut down to it: three entries sent with a limit of 2 give 2. Any
  // other failure discards what was collected, so the entry sent before result 32 is not returned.
  // References are skipped and do not count as entries.
  const std::vector<Case> cases = {
      {"plain", {a, b, resultOp(TagSearchDone, 0)}, 0, 2},
      {"size limit reported after entries", {a, b, resultOp(TagSearchDone, 4)}, 2, 2},
      {"more entries than asked for", {a, b, c, resultOp(TagSearchDone, 0)}, 2, 2},
      {"size limit without entries", {resultOp(TagSearchDone, 4)}, 2, SIZE_MAX, 4},
      {"references only", {ref, ref, resultOp(TagSearchDone, 0)}, 0, 0},
      {"refused", {a, resultOp(TagSearchDone, 32)}, 0, SIZE_MAX, 32},
  };
  for (const auto& k : cases) {
    Scripted s = searchAnswers(k.ops);
    auto cn = dial(configFor(s));
    ASSERT_TRUE(cn);
    auto r = (*cn)->search("dc=x", ScopeSubtree, "", {}, k.limit);
    if (k.want == SIZE_MAX) {
      ASSERT_FALSE(r) << k.name;
      auto e = AsError(r.error());
      ASSERT_TRUE(e) << k.name << ": " << r.error().message();
      EXPECT_EQ(e->Code, k.code) << k.name;
      continue;
    }
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->size(), k.want) << k.name;
    // The reference case gives an empty list, so the lookups are checked just where the first
    // entry is the one with the group values.
    if (!r->empty() && r->front().DN == "uid=a") {
      // Names match in any case, and the values of both spellings are joined in the order they
      // arrived.
      EXPECT_EQ(r->front().Get("memberof"), (std::vector<std::string>{"cn=g1", "cn=g2"})) << k.name;
      EXPECT_EQ(r->front().First("MemberOf"), "cn=g1");
      EXPECT_EQ(r->front().First("cn"), "A");
      EXPECT_EQ(r->front().First("mail"), "");
    }
  }
  // An unsolicited notice of disconnection (ID 0) in the middle is passed over.
  Scripted s([&](Peer& p) {
    while (auto r = p.next()) {
      if (r->tag == TagSearchRequest)
        p.send(message(r->id, a) + notice + message(r->id, resultOp(TagSearchDone, 0)));
    }
  });
  auto cn = dial(configFor(s));
  ASSERT_TRUE(cn);
  auto r = (*cn)->search("dc=x", ScopeSubtree, "", {}, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
  // The free functions accept a null entry and treat it like one without the attribute.
  EXPECT_EQ(First(nullptr, "cn"), "");
  EXPECT_TRUE(Get(nullptr, "cn").empty());
}

TEST(Conn, ResultCodesBecomeErrors) {
  struct Case {
    int64_t code;
    std::string msg, want;
  };
  // Code 49 gets a fixed text and the server's own words are dropped. Other codes keep both the
  // number and the text, and the colon is left out when there is no text.
  const std::vector<Case> cases = {
      {49, "", "ldap: invalid user name or password"},
      {49, "80090308: LdapErr", "ldap: invalid user name or password"},
      {32, "", "ldap: result 32"},
      {32, "no such object", "ldap: result 32: no such object"},
      {10, "see elsewhere", "ldap: result 10: see elsewhere"},
  };
  for (const auto& k : cases) {
    Scripted s([&](Peer& p) {
      while (auto r = p.next()) {
        if (r->tag == TagBindRequest) p.reply(r->id, resultOp(TagBindResponse, k.code, k.msg));
      }
    });
    auto cn = dial(configFor(s));
    ASSERT_TRUE(cn);
    auto st = (*cn)->bind("cn=x", "pw");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), k.want);
    EXPECT_EQ(st.error().Is(ErrInvalidCredentials), k.code == 49);
    if (k.code != 49) {
      // The code and the message must still be found after a caller has wrapped the error in more
      // context.
      auto e = AsError(st.error().Wrap("context"));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Code, k.code);
      EXPECT_EQ(e->Message, k.msg);
    }
  }
}

TEST(Conn, HostileRepliesFailOnlyTheirConnection) {
  std::string deep = encStr("");
  for (int i = 0; i < 40; ++i) deep = tlv(TagSequence, deep);
  // 100,000 levels of headers inside one message announcing their total.
  std::string deeper;
  // Each level is a tag, a length marker and four length octets, 6 in all. Level i therefore
  // announces (99999 - i) * 6 octets: 599,994 for the outermost and 0 for the innermost. The
  // lengths agree with the data, so they give no reason to refuse it.
  for (int i = 0; i < 100000; ++i) {
    size_t rest = static_cast<size_t>(100000 - 1 - i) * 6;
    deeper += '\x30';
    deeper += '\x84';
    // The length goes out with its highest octet first, so 599,994 becomes 00 09 27 ba.
    for (int k = 3; k >= 0; --k) deeper += static_cast<char>((rest >> (8 * k)) & 0xFF);
  }
  struct Case {
    const char* name;
    std::string bytes;  // sent in answer to the bind, with the bind's ID where it matters
  };
  // The bind is the first request on its connection, so its ID is known to be 1 and the replies
  // can be built in advance. The raw strings state their length because they contain zero octets.
  const std::vector<Case> cases = {
      {"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x07", 7)},
      {"indefinite length", std::string("\x30\x80\x02\x01\x01\x00\x00", 7)},
      {"nesting 40 deep", message(1, seq(TagBindResponse, {deep}))},
      {"nesting 100,000 deep", message(1, deeper)},
      {"not a sequence", tlv(TagSet, encInt(TagInteger, 1) + resultOp(TagBindResponse, 0))},
      {"one child", seq(TagSequence, {encInt(TagInteger, 1)})},
      {"wrong response tag", message(1, resultOp(TagSearchDone, 0))},
      {"result too short", message(1, seq(TagBindResponse, {encInt(TagEnumerated, 0)}))},
      {"integer of nine octets", message(1, tlv(TagBindResponse, tlv(TagEnumerated, std::string(9, '\1'))))},
  };
  for (const auto& k : cases) {
    Scripted s([&](Peer& p) {
      if (!p.next()) return;
      p.send(k.bytes);
      // The script holds the connection open until the client closes it, so the error comes from
      // the bytes and not from a lost connection.
      p.closedByClient();
    });
    // Without StartTLS nothing is read while dialling, so each connection opens normally and the
    // bad reply is met by the bind.
    auto cn = dial(configFor(s));
    ASSERT_TRUE(cn);
    auto st = (*cn)->bind("cn=x", "pw");
    ASSERT_FALSE(st) << k.name;
    EXPECT_TRUE(st.error().Is(ErrMalformed)) << k.name << ": " << st.error().message();
  }

  // A reply that never ends runs into the step limit.
  Scripted slow([](Peer& p) {
    if (!p.next()) return;
    // The header announces 65,536 octets, well within the message limit, but just two of them
    // follow. The client has to wait for the rest.
    p.send(std::string("\x30\x84\x00\x01\x00\x00\x02\x01", 8));
    // The wait of 3000 ms outlasts the client's 300 ms, so it is the client that gives up first.
    p.closedByClient(3000);
  });
  auto cn = dial(configFor(slow, 300ms));
  ASSERT_TRUE(cn);
  auto st = (*cn)->bind("cn=x", "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ldap: i/o timeout");

  // A server that keeps talking about other requests is cut off.
  Scripted chatty([](Peer& p) {
    auto r = p.next();
    if (!r) return;
    std::string other;
    // The bind has ID 1 and these carry 2 to 151. Each is well formed, none answers the bind and
    // none is an ID 0 notice, so a count of foreign messages has to end the wait.
    for (int i = 0; i < 150; ++i) other += message(r->id + 1 + i, resultOp(TagBindResponse, 0));
    p.send(other);
    p.closedByClient();
  });
  auto cc = dial(configFor(chatty));
  ASSERT_TRUE(cc);
  auto chat = (*cc)->bind("cn=x", "pw");
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), "ldap: too many messages for other requests");
}

TEST(Conn, OneOperationReadsAtMostItsByteBudget) {
  // The value is 15 MiB, which keeps each message below the 16 MiB limit for a single one. Five of
  // them make more than 75 MiB, so what fails here is the total for the operation.
  const std::string big = entryOp("uid=big", {{"blob", {std::string(15u << 20, 'x')}}});
  Scripted s([&](Peer& p) {
    auto r = p.next();
    if (!r) return;
    // The messages carry the search's own ID, otherwise they would count as answers to other
    // requests.
    const std::string one = message(r->id, big);
    for (int i = 0; i < 5; ++i) p.send(one);
    p.send(message(r->id, resultOp(TagSearchDone, 0)));
  });
  auto cn = dial(configFor(s, 5000ms));
  ASSERT_TRUE(cn);
  auto r = (*cn)->search("dc=x", ScopeSubtree, "", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge)) << r.error().message();
}

TEST(Conn, StartTLSRefusalsAndInjectedBytesFailTheDial) {
  struct Case {
    const char* name;
    // The answer is built from the request's ID, because a reply with another ID would be passed
    // over instead of being judged.
    std::function<std::string(int64_t)> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused", [](int64_t id) { return message(id, resultOp(TagExtendedResponse, 52, "no TLS here")); },
       "ldap: StartTLS refused: ldap: result 52: no TLS here"},
      {"refused without text", [](int64_t id) { return message(id, resultOp(TagExtendedResponse, 2)); },
       "ldap: StartTLS refused: ldap: result 2"},
      {"plain text after the answer",
       [](int64_t id) {
         // The second message arrives in plain text ahead of the TLS handshake and has the ID the
         // next request would use. If it were kept, it could be taken for the answer to a bind
         // sent under TLS, so leftover bytes fail the dial.
         return message(id, resultOp(TagExtendedResponse, 0)) + message(2, resultOp(TagBindResponse, 0));
       },
       "ldap: malformed message"},
      {"wrong answer", [](int64_t id) { return message(id, resultOp(TagBindResponse, 0)); },
       "ldap: malformed message"},
  };
  for (const auto& k : cases) {
    // Both variables are set by the script and read after the inner block has ended it, so they
    // need no lock.
    std::string requestName;
    bool closed = false;
    {
      Scripted s([&](Peer& p) {
        auto r = p.next();
        if (!r) return;
        if (r->tag == TagExtendedRequest) requestName = r->fields().at(0);
        p.send(k.answer(r->id));
        closed = p.closedByClient();
      });
      Config c = configFor(s);
      c.StartTLS = true;
      // StartTLS is part of dialling, so a refusal gives no connection at all and no fallback to
      // plain text.
      auto cn = dial(c);
      ASSERT_FALSE(cn) << k.name;
      EXPECT_EQ(cn.error().message(), k.want) << k.name;
    }  // the script has finished with the connection
    // This is the OID that LDAP assigns to the StartTLS operation.
    EXPECT_EQ(requestName, "1.3.6.1.4.1.1466.20037") << k.name;
    EXPECT_TRUE(closed) << k.name << ": the plain connection is closed";
  }
}

TEST(Conn, RefusesBadURLsAndUsesTheDefaultPorts) {
  struct Case {
    std::string url, want;
  };
  // The scheme is matched in any case and picks the port when the URL names none: 389 for ldap and
  // 636 for ldaps. A URL without a host is refused before any connection is tried.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1", "ldap: unsupported scheme \"ftp\" (use ldap:// or ldaps://)"},
      {"ldap://", "ldap: invalid server URL \"ldap://\""},
      {"ldap:///dc=x", "ldap: invalid server URL \"ldap:///dc=x\""},
      {"not a url", "ldap: invalid server URL \"not a url\""},
      // Nothing listens on the standard ports here: the refusal names them.
      {"ldap://127.0.0.1", "ldap: connect to 127.0.0.1:389: Connection refused"},
      {"LDAP://127.0.0.1", "ldap: connect to 127.0.0.1:389: Connection refused"},
      {"ldaps://127.0.0.1", "ldap: connect to 127.0.0.1:636: Connection refused"},
      {"LDAPS://127.0.0.1/", "ldap: connect to 127.0.0.1:636: Connection refused"},
  };
  for (const auto& k : cases) {
    Config c;
    c.URL = k.url;
    auto cn = dial(c);
    ASSERT_FALSE(cn) << k.url;
    EXPECT_EQ(cn.error().message(), k.want);
  }
}

// A directory of one service account and whatever the user search gives.
Scripted directory(std::vector<std::string> userEntries, std::vector<Req>* seen) {
  // Every bind succeeds whatever the name and password, so a refusal in a test using this comes
  // from the client. The entries are copied into the script, but seen is a bare pointer: it may be
  // null, and otherwise must outlive the server.
  return Scripted([userEntries, seen](Peer& p) {
    while (auto r = p.next()) {
      if (seen) seen->push_back(*r);
      if (r->tag == TagBindRequest) p.reply(r->id, resultOp(TagBindResponse, 0));
      if (r->tag == TagSearchRequest) {
        std::string out;
        for (const auto& e : userEntries) out += message(r->id, e);
        p.send(out + message(r->id, resultOp(TagSearchDone, 0)));
      }
    }
  });
}

TEST(Authenticate, RefusesWithoutTouchingTheNetwork) {
  Scripted s = directory({}, nullptr);
  struct Case {
    std::string user, password, bindDn, bindPassword;
    const ErrorId* want;
  };
  // In LDAP a simple bind with a name and an empty password is an unauthenticated bind, which a
  // server may answer with success. An empty password therefore has to be refused before it is
  // sent, for the user and the service account alike. A user name of nothing but spaces counts as
  // empty.
  const std::vector<Case> cases = {
      {"alice", "", "", "", &ErrInvalidCredentials},
      {"   ", "pw", "", "", &ErrInvalidCredentials},
      {"", "pw", "", "", &ErrInvalidCredentials},
      {"alice", "pw", "cn=svc", "", &ErrNoServicePassword},
  };
  for (const auto& k : cases) {
    Config c = configFor(s);
    c.BaseDN = "dc=x";
    c.BindDN = k.bindDn;
    c.BindPassword = k.bindPassword;
    auto r = Authenticate(k.user, k.password, c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*k.want)) << r.error().message();
  }
  Config c = configFor(s);
  c.BindDN = "cn=svc";
  EXPECT_TRUE(Check(c).error().Is(ErrNoServicePassword));
  // The server would have accepted any bind, so a count of zero shows that not even a connection
  // was opened.
  EXPECT_EQ(s.accepted(), 0);
}

TEST(Authenticate, AnEntryWithoutADNIsNoUser) {
  std::vector<Req> seen;
  {
    // The search does find an entry, but its DN is empty. A bind with that DN would not prove who
    // the user is, and this server would accept it.
    Scripted s = directory({entryOp("", {{"uid", {"alice"}}})}, &seen);
    Config c = configFor(s);
    c.BaseDN = "dc=x";
    c.BindDN = "cn=svc";
    c.BindPassword = "svc-pw";
    auto r = Authenticate("alice", "pw", c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUserNotFound)) << r.error().message();
  }
  // Without this check the loop would pass on an empty list and prove nothing.
  ASSERT_FALSE(seen.empty());
  for (const auto& q : seen) {
    // The fields of a bind are the version, the name and the password, so index 1 is the name.
    if (q.tag == TagBindRequest) EXPECT_EQ(q.fields().at(1), "cn=svc") << "only the service account binds";
  }
}

TEST(Authenticate, AServerThatNeverFinishesIsCutOffByTheOverallDeadline) {
  // Each message comes within the step limit, but the answer never ends.
  std::atomic<bool> stop{false};
  Scripted s([&](Peer& p) {
    while (auto r = p.next()) {
      if (r->tag == TagBindRequest) {
        p.reply(r->id, resultOp(TagBindResponse, 0));
        continue;
      }
      // A message every 20 ms stays far below the step limit of 200 ms, while 400 of them would
      // last at least 8 seconds. Three step limits are 600 ms, and the 3 second bound checked
      // below leaves room for a slow machine.
      for (int i = 0; i < 400 && !stop; ++i) {
        // References with the right ID are a valid part of a search, so neither the check for
        // foreign messages nor the size limit ends this.
        p.reply(r->id, seq(TagSearchReference, {encStr("ldap://x")}));
        std::this_thread::sleep_for(20ms);
      }
      return;
    }
  });
  Config c = configFor(s, 200ms);
  c.BaseDN = "dc=x";
  auto began = std::chrono::steady_clock::now();
  auto r = Authenticate("alice", "pw", c);
  auto took = std::chrono::steady_clock::now() - began;
  // This lets the script leave its loop early, so it does not go on sending after the result is
  // in.
  stop = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ldap: i/o timeout");
  EXPECT_LT(took, 3s) << "three step limits, not one per message";
}

TEST(Auth, FillCommonNameAndServiceErrors) {
  EXPECT_EQ(fill("(member={dn})", {{"dn", "uid=x"}}), "(member=uid=x)");
  // Inserted values are not scanned again, so the {user} inside the DN stays as it is. Names
  // without a value and braces without an end are kept too.
  EXPECT_EQ(fill("{dn}|{user}|{other}", {{"dn", "a{user}b"}, {"user", "u"}}), "a{user}b|u|{other}");
  EXPECT_EQ(fill("{user", {{"user", "u"}}), "{user");
  EXPECT_EQ(fill("{{user}}", {{"user", "u"}}), "{u}");

  struct Case {
    std::string dn, want;
  };
  // The name is the value of the first part if its type is cn or ou; with any other type the whole
  // DN is kept. Plain spaces around the value are trimmed before escapes are resolved, so a
  // leading space written as \20 survives.
  const std::vector<Case> cases = {
      {"CN=Team A,OU=Groups", "Team A"},
      {"cn=Smith\\, John,ou=people", "Smith, John"},
      {"ou=Ops", "Ops"},
      {"uid=bob,ou=people", "uid=bob,ou=people"},
      {"Admins", "Admins"},
      {"  cn = Ops , dc=x", "Ops"},
      {" Admins ", "Admins"},
      // Directories write special characters as hex pairs too.
      {"cn=a\\2Cb\\2Bc,ou=groups", "a,b+c"},
      {"cn=\\20lead,ou=groups", " lead"},
      {"cn=caf\\C3\\A9,ou=groups", "caf\xC3\xA9"},
  };
  for (const auto& k : cases) EXPECT_EQ(CommonName(k.dn), k.want) << k.dn;

  // One DN however it is spelled; another DN stays another.
  EXPECT_EQ(NormalDN("cn=a\\2Cb,ou=groups,dc=x"), NormalDN(" CN=a\\,b , OU=Groups,DC=x "));
  // The hex pair and the backslash before a space are two spellings of the same leading space.
  EXPECT_EQ(NormalDN("cn=\\20lead,dc=x"), NormalDN("cn=\\ lead,dc=x"));
  // Hex 41 is a capital A, so the escape has to be resolved before case is folded.
  EXPECT_EQ(NormalDN("cn=\\41b,dc=x"), NormalDN("cn=ab,dc=x"));
  // An escaped comma belongs to the value, while a bare one starts the next part of the DN.
  EXPECT_NE(NormalDN("cn=a\\,b,dc=x"), NormalDN("cn=a,b,dc=x"));
  // The common names are equal here, so telling these groups apart takes the whole DN.
  EXPECT_NE(NormalDN("cn=Ops,ou=other,dc=x"), NormalDN("cn=Ops,ou=groups,dc=x"));

  // A service account refused: never mistaken for the user's wrong password.
  Scripted s([](Peer& p) {
    while (auto r = p.next()) {
      if (r->tag == TagBindRequest) p.reply(r->id, resultOp(TagBindResponse, 49));
    }
  });
  Config c = configFor(s);
  c.BaseDN = "dc=x";
  c.BindDN = "cn=svc";
  c.BindPassword = "secret-svc-pw";
  auto r = Authenticate("alice", "pw", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ldap: service account sign-in failed: ldap: invalid user name or password");
  // The text still mentions the password, but the error kind is gone, so a caller testing for it
  // does not blame the user for a wrong service password.
  EXPECT_FALSE(r.error().Is(ErrInvalidCredentials));
  // Check meets the same refusal with no user involved, and its message lacks the leading prefix.
  auto st = Check(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "service account sign-in failed: ldap: invalid user name or password");
}

}  // namespace
}  // namespace kelb::ldap
