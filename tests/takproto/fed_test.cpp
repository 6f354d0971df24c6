/*
 * Checks the takproto message codecs in both directions: values to protobuf bytes and bytes back
 * to values. Each entry of cases() pairs an encoder with a decode-and-encode-again step, and its
 * name selects the fixture that both are compared with. Further tests pin short encodings byte by
 * byte, the decoder's treatment of odd but well-formed input, and the error reported when a nested
 * message is broken. Comparisons of bytes go through Hex, so that a failure prints readable
 * output.
 */
#include "takproto/fed.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "takproto/hex.hpp"
#include "takproto/vectors.hpp"
#include "takproto/wire.hpp"

namespace kelb::takproto {
namespace {

using testing::Hex;
using testing::Unhex;

// Data begins with a zero byte, so its length of 6 is passed explicitly; built from the bare
// literal, the string would be empty. The blank second provenance entry shows whether the codec
// keeps empty list entries.
Blob fullBlob() {
  Blob b;
  b.Type = 1;
  b.Data = std::string("\x00\x01\xff PK", 6);
  b.Filename = "mission.zip";
  b.Timestamp = 1714564800123;
  b.Description = "uploaded by alpha";
  b.Provenance = {{"node-1", "Alpha Server"}, {"", ""}};
  b.MaxHops = 3;
  b.CurrentHops = 1;
  return b;
}

// The default Blob in Payload has to survive as an entry of its own, encoded as "12 00"; dropping
// it would shorten the list.
ROL sampleROL() {
  ROL r;
  r.Program = "assign mission 'm1' { \"x\": 1 }";
  Blob p;
  p.Type = 1;
  p.Data = "abc";
  p.Filename = "a.txt";
  p.Timestamp = 5;
  r.Payload = {p, Blob{}};
  r.Groups = {"Red"};
  r.Provenance = {{"n1", "one"}, {"n2", "two"}};
  r.CurrentHops = 3;
  return r;
}

// Encodes with our codec; decodes the bytes and encodes again (a decoder that
// loses or changes a field shows up as a different second encoding).
struct Case {
  std::string name;
  std::function<std::string()> encode;
  // Hands back the decoder's error if the bytes don't parse, otherwise the second encoding.
  std::function<Result<std::string>(std::string_view)> reencode;
};

// Callers name T explicitly. It can't be deduced through the std::function parameter when a plain
// function or a lambda is passed, while with T given the argument simply converts.
template <typename T>
Result<std::string> again(Result<T> r, std::function<std::string(const T&)> m) {
  if (!r) return std::unexpected(r.error());
  return m(*r);
}

std::vector<Case> cases() {
  // Captured by value below, because the lambdas run after cases() has returned.
  const Identity bravo{"Bravo", "n2", "", 2, "n2"};
  return {
      {"blob_full", [] { return MarshalBlob(fullBlob()); },
       [](std::string_view b) { return again<Blob>(UnmarshalBlob(b), MarshalBlob); }},
      {"blob_image", [] { return MarshalBlob(Blob{.Type = 2, .Data = "\x89PNG\r\n"}); },
       [](std::string_view b) { return again<Blob>(UnmarshalBlob(b), MarshalBlob); }},
      {"identity",
       [] {
         // The non-ASCII name takes several bytes per special character, and protobuf length
         // prefixes count bytes, not characters.
         return MarshalIdentity({"KELB TAK", "9f1c2d3e", "Ünïcode ✓", 3, "9f1c2d3e"});
       },
       [](std::string_view b) { return again<Identity>(UnmarshalIdentity(b), MarshalIdentity); }},
      {"subscription_version",
       [bravo] {
         ServerVersion v{5, 4, 0, "kelb-tak", "0.1.0"};
         return MarshalSubscription(bravo, "", &v);
       },
       [](std::string_view b) {
         return again<Subscription>(UnmarshalSubscription(b), [](const Subscription& s) {
           // An absent version must go back in as nullptr. Passing a pointer to an empty
           // ServerVersion instead would stand for a version that is present, which is a different
           // message.
           return MarshalSubscription(s.Identity, s.Text, s.Version ? &*s.Version : nullptr);
         });
       }},
      {"subscription_empty", [] { return MarshalSubscription({}, "", nullptr); },
       [](std::string_view b) {
         return again<Subscription>(UnmarshalSubscription(b), [](const Subscription& s) {
           return MarshalSubscription(s.Identity, s.Text, s.Version ? &*s.Version : nullptr);
         });
       }},
      {"health", [] { return MarshalHealth(1); },
       [](std::string_view b) { return again<int64_t>(UnmarshalHealth(b), MarshalHealth); }},
      {"federate_groups",
       [] {
         std::vector<std::string> g{"Cyan", "", "__ANON__"};
         std::vector<Provenance> p{{"n1", ""}};
         // Status 0 together with HasStatus true still writes the status sub-message, as "0A 00";
         // the flag decides, not the number.
         return MarshalFederateGroups(0, true, g, p, -1, 0);
       },
       [](std::string_view b) {
         return again<FederateGroups>(UnmarshalFederateGroups(b), [](const FederateGroups& g) {
           return MarshalFederateGroups(g.Status, g.HasStatus, g.Groups, g.Provenance, g.MaxHops,
                                        g.CurrentHops);
         });
       }},
      {"rol", [] { return MarshalROL(sampleROL()); },
       [](std::string_view b) { return again<ROL>(UnmarshalROL(b), MarshalROL); }},
      {"token", [] { return MarshalToken("eyJhbGciOi.J9.x"); },
       [](std::string_view b) {
         return again<std::string>(UnmarshalToken(b), [](const std::string& t) { return MarshalToken(t); });
       }},
  };
}

TEST(Fed, VectorsAgreeWithProtoc) {
  for (const auto& c : cases()) {
    auto v = testing::LoadVector(c.name);
    ASSERT_TRUE(v) << c.name;
    const std::string ours = c.encode();
    EXPECT_EQ(Hex(ours), Hex(v->bytes)) << c.name;
    // Decodes the fixture's bytes rather than ours, so the decoder is tested even when the encoder
    // has just failed the comparison above.
    auto re = c.reencode(v->bytes);
    ASSERT_TRUE(re) << c.name << ": " << re.error().message();
    EXPECT_EQ(Hex(*re), Hex(v->bytes)) << c.name;
    // Does nothing on machines without protoc; the fixture comparisons above still hold there.
    testing::CheckWithProtoc(*v, ours);
  }
}

// Zero numbers and empty strings standing alone are left out, but sub-messages and list entries
// are written even when empty. A key byte is the field number times 8 plus the wire type: field 7,
// length-delimited, gives 7 * 8 + 2 = 58, or 3A.
TEST(Fed, GoldenBytes) {
  struct G {
    std::string got, want;
  } g[] = {
      {MarshalToken(""), ""},
      {MarshalHealth(1), "08 01"},
      {MarshalHealth(0), ""},
      {MarshalSubscription({}, "", nullptr), "0A 00"},
      {[] {
         std::string b;
         // The zero maximum is omitted, leaving only field 2 with value 3: two bytes inside the
         // sub-message.
         return appendHops(b, 7, 0, 3);
       }(),
       "3A 02 10 03"},
      {[] {
         std::string b;
         return appendHops(b, 7, 0, 0);
       }(),
       ""},
      {[] {
         std::string b;
         // A negative count is sign-extended to 64 bits and takes a ten-byte varint. With its key
         // 08 that makes eleven bytes, hence the length 0B.
         return appendHops(b, 7, -1, 0);
       }(),
       "3A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {[] {
         std::string b;
         std::vector<std::string> l{"a", "", "b"};
         // The empty middle string becomes "1A 00", which keeps "b" in third place.
         return appendRepeated(b, 3, l);
       }(),
       "1A 01 61 1A 00 1A 01 62"},
      {[] {
         std::string b;
         std::vector<Provenance> l{{"", ""}};
         return appendProvenance(b, 4, l);
       }(),
       "22 00"},
      {MarshalFederateGroups(0, true, {}, {}, 0, 0), "0A 00"},
      {MarshalFederateGroups(7, false, {}, {}, 0, 0), ""},
      {MarshalROL(ROL{.Payload = {Blob{}}}), "12 00"},
  };
  for (const auto& c : g) EXPECT_EQ(Hex(c.got), c.want);
}

TEST(Fed, DecodingRules) {
  // Empty input: all-empty values.
  EXPECT_EQ(UnmarshalToken("").value(), "");
  EXPECT_EQ(UnmarshalHealth("").value(), 0);
  auto sub = UnmarshalSubscription(Unhex("0A 00"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Identity, Identity{});
  EXPECT_FALSE(sub->Version.has_value());
  // A version field, even empty, is reported.
  sub = UnmarshalSubscription(Unhex("1A 00"));
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->Version.has_value());
  EXPECT_EQ(*sub->Version, ServerVersion{});

  // A provenance list keeps its length, empty entries included.
  auto b = UnmarshalBlob(Unhex("32 00 32 00"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Provenance.size(), 2u);
  // Negative hop counts read back unchanged.
  b = UnmarshalBlob(MarshalBlob(Blob{.MaxHops = -5, .CurrentHops = -1}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->MaxHops, -5);
  EXPECT_EQ(b->CurrentHops, -1);
  // Numbers: fixed32 reads as the unsigned 32-bit value, length-delimited as 0.
  auto id = UnmarshalIdentity(Unhex("25 FF FF FF FF"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Type, 4294967295);
  id = UnmarshalIdentity(Unhex("22 01 05"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Type, 0);
  // Key 21 is field 4 as fixed64. Its eight FF bytes fill the whole signed 64-bit value and so
  // read as -1, unlike the four of the fixed32 case above.
  id = UnmarshalIdentity(Unhex("21 FF FF FF FF FF FF FF FF"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Type, -1);
  // Texts of another wire type read empty; the last occurrence wins;
  // unknown fields of every wire type are skipped.
  id = UnmarshalIdentity(
      Unhex("0A 01 61 0A 01 62 10 05 9A 05 01 7A 45 00 00 00 00 79 00 00 00 00 00 00 00 00"));
  // Field 1 comes twice, "a" then "b". Field 2 arrives as the varint 5, so UID stays empty. The
  // rest are fields 83 (length-delimited), 8 (fixed32) and 15 (fixed64), which must be stepped
  // over by their exact sizes.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Name, "b");
  EXPECT_EQ(id->UID, "");
  // A sub-message sent with another wire type yields an empty entry.
  auto g = UnmarshalFederateGroups(Unhex("08 01 18 05 20 07"));
  ASSERT_TRUE(g);
  // Fields 1, 3 and 4 all arrive as varints here. The status still counts as present, though its
  // value 5 bytes wide or not is never read: it stays 0.
  EXPECT_TRUE(g->HasStatus);
  EXPECT_EQ(g->Status, 0);
  ASSERT_EQ(g->Provenance.size(), 1u);
  EXPECT_EQ(g->Provenance[0], Provenance{});
  EXPECT_EQ(g->MaxHops, 0);
  // A later hop counts field replaces both counts; a ROL payload blob decodes.
  auto r = UnmarshalROL(Unhex("2A 04 08 03 10 01 2A 02 10 02 12 00"));
  ASSERT_TRUE(r);
  // The first hop field holds 3 and 1, the second only a current count of 2. The maximum falls
  // back to 0 because the two are not merged.
  EXPECT_EQ(r->MaxHops, 0);
  EXPECT_EQ(r->CurrentHops, 2);
  ASSERT_EQ(r->Payload.size(), 1u);
  EXPECT_EQ(r->Payload[0], Blob{});
  // Full round trips.
  EXPECT_EQ(UnmarshalBlob(MarshalBlob(fullBlob())).value(), fullBlob());
  EXPECT_EQ(UnmarshalROL(MarshalROL(sampleROL())).value(), sampleROL());
}

// Every decoder meets every broken message, placed at the depth its prefix names. The enclosing
// lengths are computed correctly, so the only defect is in the innermost message.
TEST(Fed, WireErrorsAtEveryDepth) {
  struct E {
    std::string name;
    std::function<Status(std::string_view)> decode;
    std::string prefix;  // the bytes that lead to the broken innermost message
  } decoders[] = {
      {"token",
       [](std::string_view b) { return UnmarshalToken(b) ? Status{} : Fail(UnmarshalToken(b).error()); }, ""},
      {"identity",
       [](std::string_view b) {
         auto r = UnmarshalIdentity(b);
         return r ? Status{} : Fail(r.error());
       },
       ""},
      {"health",
       [](std::string_view b) {
         auto r = UnmarshalHealth(b);
         return r ? Status{} : Fail(r.error());
       },
       ""},
      {"subscription identity",
       [](std::string_view b) {
         auto r = UnmarshalSubscription(b);
         return r ? Status{} : Fail(r.error());
       },
       "0A"},
      {"subscription version",
       [](std::string_view b) {
         auto r = UnmarshalSubscription(b);
         return r ? Status{} : Fail(r.error());
       },
       "1A"},
      {"groups health",
       [](std::string_view b) {
         auto r = UnmarshalFederateGroups(b);
         return r ? Status{} : Fail(r.error());
       },
       "0A"},
      {"groups provenance",
       [](std::string_view b) {
         auto r = UnmarshalFederateGroups(b);
         return r ? Status{} : Fail(r.error());
       },
       "1A"},
      {"groups hops",
       [](std::string_view b) {
         auto r = UnmarshalFederateGroups(b);
         return r ? Status{} : Fail(r.error());
       },
       "22"},
      {"blob provenance",
       [](std::string_view b) {
         auto r = UnmarshalBlob(b);
         return r ? Status{} : Fail(r.error());
       },
       "32"},
      {"blob hops",
       [](std::string_view b) {
         auto r = UnmarshalBlob(b);
         return r ? Status{} : Fail(r.error());
       },
       "3A"},
      {"rol payload provenance",
       [](std::string_view b) {
         auto r = UnmarshalROL(b);
         return r ? Status{} : Fail(r.error());
       },
       "12 32"},
      {"rol payload hops",
       [](std::string_view b) {
         auto r = UnmarshalROL(b);
         return r ? Status{} : Fail(r.error());
       },
       "12 3A"},
      {"rol provenance",
       [](std::string_view b) {
         auto r = UnmarshalROL(b);
         return r ? Status{} : Fail(r.error());
       },
       "22"},
      {"rol hops",
       [](std::string_view b) {
         auto r = UnmarshalROL(b);
         return r ? Status{} : Fail(r.error());
       },
       "2A"},
  };
  // In order: a key without its value, field number 0, wire type 3 (a group), a length of 5 with
  // one byte following, and a varint whose tenth byte is 02. Nine bytes already carry 63 bits, so
  // the tenth may add only one more.
  const std::pair<std::string, const ErrorId*> broken[] = {
      {"08", &ErrTruncated},
      {"00", &ErrWireType},
      {"0B", &ErrWireType},
      {"0A 05 41", &ErrTruncated},
      {"08 FF FF FF FF FF FF FF FF FF 02", &ErrVarintOverflow},
  };
  for (const auto& d : decoders) {
    for (const auto& [inner, err] : broken) {
      // Wrap the broken message in the keys of the prefix, innermost last.
      std::string msg = Unhex(inner);
      const std::string keys = Unhex(d.prefix);
      // Runs backwards because each outer length must cover what is already wrapped. With prefix
      // "12 32" and message "08", the first pass gives "32 01 08" and the second "12 03 32 01 08".
      // Prefix keys must be single bytes, which limits them to fields 1 to 15.
      for (size_t i = keys.size(); i-- > 0;) {
        std::string outer(1, keys[i]);
        AppendVarint(outer, msg.size());
        msg = outer + msg;
      }
      auto st = d.decode(msg);
      ASSERT_FALSE(st) << d.name << " / " << inner;
      // Outer decoders may add text to the message, but the error's identity has to come through
      // unchanged.
      EXPECT_TRUE(st.error().Is(*err)) << d.name << " / " << inner << ": " << st.error().message();
    }
  }
}

}  // namespace
}  // namespace kelb::takproto
