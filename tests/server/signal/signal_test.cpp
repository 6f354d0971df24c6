// The prekey directory and the chat file transfers: the stores' hand-out,
// expiry and bounds, and the six routes on a running server driven with curl.
#include <gtest/gtest.h>

#include <future>

#include "../identity/proc.hpp"
#include "../marti/fixture.hpp"
#include "json/codec.hpp"
#include "server/signal/signal.hpp"

namespace kelb::server::test {
namespace {

using kelb::server::testing::runCommand;
using kelb::server::testing::shellQuote;

// Ids run from `from` to `from + n - 1`, so preKeys(2, 50) gives keys 50 and 51 with the texts P50
// and P51. The comma goes in only once `out` holds something, and n = 0 gives "[]".
std::string preKeys(int n, int from = 1) {
  std::string out;
  for (int i = from; i < from + n; ++i)
    out += fmt::format(R"({}{{"keyId":{},"publicKey":"P{}"}})", out.empty() ? "" : ",", i, i);
  return "[" + out + "]";
}

// `pre`, `kyber` and `extra` are pasted in as raw JSON: the first two must be whole values, and
// `extra` must bring its own leading comma. The identity key is derived from the device id (device
// 2 gets IK2), so a test can tell whose bundle came back. The text carries no uid; the store tests
// set it after decoding, the routes take it from the query.
std::string bundle(int device, const std::string& pre = preKeys(2), const std::string& kyber = "[]",
                   const std::string& extra = "") {
  return fmt::format(
      R"({{"deviceId":{},"registrationId":77,"identityKey":"IK{}",)"
      R"("signedPreKey":{{"keyId":5,"publicKey":"SPK","signature":"SIG","timestamp":1700000000000}},)"
      R"("preKeys":{},"kyberPreKeys":{}{}}})",
      device, device, pre, kyber, extra);
}

// K1 last resort, K2, K3 last resort.
const std::string kKyber =
    R"([{"keyId":1,"publicKey":"K1","signature":"s","timestamp":1,"lastResort":true},)"
    R"({"keyId":2,"publicKey":"K2","signature":"s","timestamp":2,"lastResort":false},)"
    R"({"keyId":3,"publicKey":"K3","signature":"s","timestamp":3,"lastResort":true}])";

// EXPECT and not ASSERT, because an ASSERT can only return from a void function. After a failed
// decode the test therefore goes on with whatever `b` holds.
SignalBundle decoded(const std::string& text) {
  SignalBundle b;
  EXPECT_TRUE(json::Decode(text, b)) << text;
  return b;
}

// Client A gets two devices, 10 first and then 2, and the hand-outs come from device 2 throughout.
// Its prekeys start at 50, so a key taken from device 10 (ids 1 and 2) would show at once.
TEST(SignalStoreTest, HandsOutEachKeyOnceAndKeepsLastResortKeys) {
  auto dir = kelb::testing::TempDir("kelb-signal");
  auto s = SignalStore::Open(dir);
  ASSERT_TRUE(s) << s.error().message();
  SignalBundle b = decoded(bundle(10, preKeys(2), kKyber));
  b.uid = "A";
  ASSERT_TRUE((*s)->publish(b, false));
  SignalBundle two = decoded(bundle(2, preKeys(2, 50), kKyber));
  two.uid = "A";
  ASSERT_TRUE((*s)->publish(two, false));
  // A UID that begins like another is a client of its own.
  SignalBundle other = decoded(bundle(1));
  other.uid = "AB";
  ASSERT_TRUE((*s)->publish(other, false));

  // The expected hand-outs in order. One-time keys leave the store: prekeys 50 and 51, and Kyber
  // key 2. Once key 2 is gone, last resort key 1 is given out and stays, so kyberLeft holds at 2
  // (keys 1 and 3). With the prekeys used up, a hand-out still succeeds, with an empty list.
  struct Step {
    std::vector<int64_t> pre, kyber;
    size_t preLeft, kyberLeft;
  } steps[] = {{{50}, {2}, 1, 2}, {{51}, {1}, 0, 2}, {{}, {1}, 0, 2}};
  for (const Step& st : steps) {
    auto r = (*s)->handOut("A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deviceId, 2);
    std::vector<int64_t> pre, kyber;
    for (auto& k : r->preKeys) pre.push_back(k.keyId);
    for (auto& k : r->kyberPreKeys) kyber.push_back(k.keyId);
    EXPECT_EQ(pre, st.pre);
    EXPECT_EQ(kyber, st.kyber);
    // Looking with bundleFor uses nothing up: the left-over of one step is what the next one hands
    // out.
    auto left = (*s)->bundleFor("A");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->preKeys.size(), st.preLeft);
    EXPECT_EQ(left->kyberPreKeys.size(), st.kyberLeft);
  }
  // Three hand-outs for "A" have left both keys of "AB" alone.
  EXPECT_EQ((*s)->bundleFor("AB")->preKeys.size(), 2u);
  EXPECT_FALSE((*s)->handOut("Z"));

  // Sixteen devices per client at most; an existing device may still be replaced.
  for (int i = 100; i < 114; ++i) {
    // Fourteen new ids, 100 to 113, join devices 10 and 2 and make exactly sixteen, so device 999
    // below is the seventeenth.
    SignalBundle d = decoded(bundle(i));
    d.uid = "A";
    ASSERT_TRUE((*s)->publish(d, false)) << i;
  }
  SignalBundle extra = decoded(bundle(999));
  extra.uid = "A";
  auto refused = (*s)->publish(extra, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSignalTooManyDevices));
  // Device 2 is already among the sixteen, so publishing it again leaves the count as it was.
  EXPECT_TRUE((*s)->publish(two, false));
  (*s)->Close();
}

// The clock is passed in with each call, so the hour is tested without waiting. The first limiter
// allows three hand-outs per pair of requester and UID and remembers two pairs.
TEST(HandoutLimiterTest, CountsPerRequesterAndUIDWithinAnHour) {
  HandoutLimiter lim(3, 2);
  const cot::Time t0 = cot::Time::FromUnix(1800000000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.allow("alice", "U", t0));
  // Alice's three hand-outs at t0 are 59 minutes old and still count, so the fourth is refused.
  EXPECT_FALSE(lim.allow("alice", "U", t0 + std::chrono::minutes(59)));
  // A refusal is not counted, a refund gives one back.
  EXPECT_TRUE(lim.allow("bob", "U", t0));
  // The refund lowers bob's count but his pair keeps its place in the table. If it left, carol's
  // would be only the second pair, alice's three hand-outs would still be remembered, and her next
  // call would be refused.
  lim.refund("bob", "U");
  // The pair table holds two pairs: alice's, the least recently used, goes
  // when a third comes, and starts again.
  EXPECT_TRUE(lim.allow("carol", "U", t0));
  EXPECT_TRUE(lim.allow("alice", "U", t0 + std::chrono::minutes(59)));
  // An hour after the first hand-outs they no longer count.
  HandoutLimiter slide(2);
  EXPECT_TRUE(slide.allow("a", "U", t0));
  EXPECT_TRUE(slide.allow("a", "U", t0 + std::chrono::minutes(30)));
  EXPECT_FALSE(slide.allow("a", "U", t0 + std::chrono::minutes(59)));
  // At minute 61 the hand-out from t0 has dropped out and only the one from minute 30 counts. The
  // refusal at minute 59 must not count either, or this call would be the third.
  EXPECT_TRUE(slide.allow("a", "U", t0 + std::chrono::minutes(61)));
  // The hand-outs of minutes 30 and 61 fill the limit of two again, so the window slides and does
  // not start afresh each hour.
  EXPECT_FALSE(slide.allow("a", "U", t0 + std::chrono::minutes(62)));
  // The same requester has a separate count for another UID.
  EXPECT_TRUE(slide.allow("a", "V", t0 + std::chrono::minutes(62)));
}

// A source that yields `data` piece by piece. The position sits behind a shared_ptr so that the
// non-mutable lambda can advance it, and so that copies of the source go on from one common
// position. Each source can be read through once.
store::Source bytes(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  auto d = std::make_shared<std::string>(std::move(data));
  return [pos, d](char* buf, size_t n) -> Result<size_t> {
    // Never more than the rest: "same" read with n = 3 gives 3 bytes, then 1, then 0, which marks
    // the end.
    size_t k = std::min(n, d->size() - *pos);
    std::memcpy(buf, d->data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Records and content are counted separately here: several records may name one content file, and
// that file may go only when the last of them has gone or changed.
TEST(XmppStoreTest, ExpiryAndReplacementDeleteOnlyUnnamedContent) {
  auto dir = kelb::testing::TempDir("kelb-xmpp");
  cot::Time now = cot::Time::FromUnix(1800000000);
  // The store's clock reads the test's `now` by reference, so moving that variable ages the
  // records.
  auto s = XmppStore::Open(dir, [&now] { return now; });
  ASSERT_TRUE(s) << s.error().message();
  XmppStore& x = **s;
  auto a = x.put("U/a", bytes("same"), 0, "alice", false);
  ASSERT_TRUE(a);
  now += std::chrono::hours(24);
  auto b = x.put("U/b", bytes("same"), 0, "", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->hash, b->hash);
  // Two records, one file: equal bytes have equal hashes and are kept once.
  EXPECT_EQ(x.blobs().GetUsage().files, 1);

  // Replacing a named record: only its uploader or an administrator.
  auto refused = x.put("U/a", bytes("other"), 0, "bob", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotUploader));
  // An anonymous record may be replaced by anybody; its old content stays
  // while "U/a" still names it.
  auto c = x.put("U/b", bytes("replaced"), 0, "bob", false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(x.blobs().Exists(a->hash));
  auto d = x.put("U/b", bytes("again"), 0, "bob", false);
  ASSERT_TRUE(d);
  EXPECT_FALSE(x.blobs().Exists(c->hash)) << "replaced content no record names";

  // Eight days after "U/a": the upload removes it and its content, and
  // keeps its own and the younger record's.
  now = a->created + std::chrono::hours(24 * 8);
  auto e = x.put("U/e", bytes("same"), 0, "", false);
  ASSERT_TRUE(e);
  EXPECT_FALSE(x.get("U/a"));
  EXPECT_TRUE(x.get("U/b"));
  EXPECT_TRUE(x.blobs().Exists(e->hash)) << "the new upload's content";
  now += std::chrono::hours(24 * 8);
  // Another eight days on, "U/e" is eight days old and "U/b" fifteen. The return value is the
  // number of records removed.
  EXPECT_EQ(x.expire(kXmppTransferAge), 2u);  // "U/b" and "U/e"
  EXPECT_FALSE(x.get("U/e"));
  EXPECT_EQ(x.blobs().GetUsage().files, 0) << "no record names any content";

  // Over the limit: nothing stored.
  auto big = x.put("U/big", bytes(std::string(11, 'x')), 10, "", false);
  EXPECT_FALSE(big);
  EXPECT_FALSE(x.get("U/big"));
  x.Close();
}

class SignalRoutes : public MartiServer {
 protected:
  // The uid goes into the query unescaped, which lets tests send %00 or a second clientUid
  // parameter. An empty `user` is an anonymous request.
  CurlResult publish(const std::string& uid, const std::string& body, const std::string& user = "") {
    return send("POST", "/Marti/api/signal/identity?clientUid=" + uid, user, body);
  }
  // Not a plain read: each successful call hands out a one-time prekey while there are any, and
  // counts toward the user's hourly limit.
  bj::value next(const std::string& uid, const std::string& user = "alice") {
    auto r = get("/Marti/api/signal/identity?clientUid=" + uid, user);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  // The path is not escaped or cleaned here, so encoded slashes and dots reach curl as written.
  std::string transferURL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}/Marti/api/xmpp/transfer/{}", http_, path);
  }
  // sha256sum prints 64 hex digits and then the file name; only the digits are compared.
  std::string sha256(const std::string& file) {
    auto r = runCommand("sha256sum " + shellQuote(file));
    return r.out.substr(0, 64);
  }
};

TEST_F(SignalRoutes, PublishingAndOwnership) {
  // The body claims a uid, a username and a date of its own. None of them may count: the uid comes
  // from the query, the username from the login and the time from the server.
  auto r = publish("ANDROID-1", bundle(2, preKeys(2), "[]", R"(,"uid":"X","username":"mallory","updated":"2001-01-01T00:00:00Z")"),
                   "alice");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto stored = srv_->Signal()->bundleFor("ANDROID-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, "alice");
  EXPECT_GT(stored->updated, cot::Now() - std::chrono::minutes(1));
  EXPECT_FALSE(srv_->Signal()->bundleFor("X"));
  // Every member is in the stored line, the lists as [] when left out.
  ASSERT_EQ(publish("ANDROID-2", R"({"deviceId":1,"identityKey":"IK"})", "alice").status, 200);
  // The next step reads the collection's file directly, so the store is closed first. It stays
  // unusable until the restart further down.
  srv_->Signal()->Close();
  // The script looks for the record under "v", under "value" or as the line itself, so it does not
  // depend on how the log wraps it. The request gave only deviceId and identityKey; the absent
  // signedPreKey must be stored as null, which Python prints as None.
  auto check = runCommand(std::string(kelb::server::testing::kPython) + " -c " + shellQuote(R"(
import json,sys
for line in open(sys.argv[1]):
    v = json.loads(line)
    rec = v.get('v', v.get('value', v))
    if isinstance(rec, dict) and rec.get('uid') == 'ANDROID-2':
        print(sorted(rec.keys()), rec['preKeys'], rec['kyberPreKeys'], rec['signedPreKey'], rec['username'])
)") + " " + shellQuote(root_ + "/db/signal-prekeys.jsonl"));
  EXPECT_NE(check.out.find("['deviceId', 'identityKey', 'kyberPreKeys', 'preKeys', 'registrationId', 'signedPreKey', "
                           "'uid', 'updated', 'username'] [] [] None alice"),
            std::string::npos)
      << check.out;
  restart();  // the collection was closed above; the records come back

  // The rows build on each other and must keep their order. ANDROID-1 starts as alice's and passes
  // to the administrator in the third row, which is why the fourth expects the administrator as
  // owner. ANON-7 is anonymous until bob publishes to it.
  struct Case {
    std::string what, uid, user;
    int status;
    std::string owner;  // the record's username afterwards
  } cases[] = {
      {"another user", "ANDROID-1", "bob", 403, "alice"},
      {"the owner again", "ANDROID-1", "alice", 200, "alice"},
      {"an administrator", "ANDROID-1", admin_, 200, admin_},
      {"anonymous on a named record", "ANDROID-1", "", 403, admin_},
      {"anonymous on a new uid", "ANON-7", "", 200, ""},
      {"anyone on an anonymous record", "ANON-7", "bob", 200, "bob"},
      // The device register ties OLD-alice to alice.
      {"another user for a registered device", "OLD-alice", "bob", 403, ""},
      {"anonymous for a registered device", "OLD-alice", "", 403, ""},
      {"the device's user", "OLD-alice", "alice", 200, "alice"},
      {"a device without a user", "ANON-1", "bob", 200, "bob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish(c.uid, bundle(2), c.user).status, c.status) << c.what;
    auto b = srv_->Signal()->bundleFor(c.uid);
    // A refusal for a uid that has no record, such as OLD-alice at first, leaves nothing to
    // compare. Where a record exists, the refusal must have left its owner unchanged.
    if (c.status == 200 || b) {
      ASSERT_TRUE(b) << c.what;
      EXPECT_EQ(b->username, c.owner) << c.what;
    }
  }
  // A second publication replaces the whole record.
  ASSERT_EQ(publish("ANDROID-1", bundle(2, preKeys(1, 40)), admin_).status, 200);
  auto b = srv_->Signal()->bundleFor("ANDROID-1");
  // The device id is the same as before, so key 40 alone remains: the earlier keys 1 and 2 are not
  // merged in.
  ASSERT_EQ(b->preKeys.size(), 1u);
  EXPECT_EQ(b->preKeys[0].keyId, 40);
}

TEST_F(SignalRoutes, BadBundlesAndUIDs) {
  std::string many;
  // About 32 bytes a key, some 3.2 million in all. That is below 4 MiB, so this row is not refused
  // for the size of its body.
  for (int i = 0; i < 100000; ++i) many += fmt::format(R"({}{{"keyId":{},"publicKey":"p"}})", i ? "," : "", i);
  // The refused rows with a plain uid share U1, so a single look at U1 afterwards shows that none
  // of them stored anything. The accepted rows each have their own uid. The row with 8193
  // characters is one past 8 KiB.
  struct Case {
    std::string what, uid, body;
    int status;
  } cases[] = {
      {"no clientUid", "", bundle(1), 400},
      {"empty identity key", "U1", R"({"deviceId":1,"identityKey":""})", 400},
      {"not an object", "U1", R"("text")", 400},
      {"a list", "U1", "[" + bundle(1) + "]", 400},
      {"past 4 MiB", "U1", R"({"deviceId":1,"identityKey":")" + std::string(4 << 20, 'k') + R"("})", 400},
      {"device id as text", "U1", R"({"deviceId":"2","identityKey":"IK"})", 400},
      {"device id beyond 64 bits", "U1", R"({"deviceId":99999999999999999999,"identityKey":"IK"})", 400},
      {"100,000 prekeys", "U1", R"({"deviceId":1,"identityKey":"IK","preKeys":[)" + many + "]}", 400},
      {"a key text over 8 KiB", "U1", R"({"deviceId":1,"identityKey":")" + std::string(8193, 'k') + R"("})", 400},
      {"a NUL in the uid", "U%00X", bundle(1), 400},
      {"a control character in the uid", "U%01X", bundle(1), 400},
      {"a uid of 10 KiB", std::string(10240, 'u'), bundle(1), 400},
      {"trailing bytes", "U2", bundle(1) + " garbage}", 200},
      {"null prekeys", "U3", R"({"deviceId":1,"identityKey":"IK","preKeys":null})", 200},
      {"200 prekeys", "U4", R"({"deviceId":1,"identityKey":"IK","preKeys":)" + preKeys(200) + "}", 200},
  };
  for (const Case& c : cases) {
    auto r = publish(c.uid, c.body, "alice");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, "") << c.what;
  }
  EXPECT_FALSE(srv_->Signal()->bundleFor("U1"));
  EXPECT_TRUE(srv_->Signal()->bundleFor("U3")->preKeys.empty());
  // A repeated clientUid counts by its first value.
  EXPECT_EQ(publish("U5&clientUid=U6", bundle(1), "alice").status, 200);
  EXPECT_TRUE(srv_->Signal()->bundleFor("U5"));
  EXPECT_FALSE(srv_->Signal()->bundleFor("U6"));
}

TEST_F(SignalRoutes, HandOutCountAndMetadata) {
  // The empty path is the hand-out itself. An unknown client and a missing clientUid both give 404
  // here, while publishing without a clientUid gives 400.
  for (const char* path : {"", "/preKeyCount", "/metadata"}) {
    auto r = get(std::string("/Marti/api/signal/identity") + path + "?clientUid=NOBODY", "alice");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(get(std::string("/Marti/api/signal/identity") + path, "alice").status, 404) << path;
  }
  ASSERT_EQ(publish("ANDROID-1", bundle(10), "bob").status, 200);
  ASSERT_EQ(publish("ANDROID-1", bundle(2, preKeys(2), kKyber), "bob").status, 200);

  auto meta = parse(get("/Marti/api/signal/identity/metadata?clientUid=ANDROID-1", "alice").body);
  ASSERT_TRUE(meta.is_object());
  // Compared as text, so the order of the members counts too. The lists appear only as counts, and
  // IK2 shows that device 2 answers although device 10 was published first.
  EXPECT_EQ(bj::serialize(meta),
            R"({"uid":"ANDROID-1","deviceId":2,"registrationId":77,"identityKey":"IK2","preKeyCount":2,"kyberPreKeyCount":3})");
  // The same sequence as in the store test, seen through the routes: K2 goes once, then K1 comes
  // again and again, and the prekey list ends empty.
  struct Step {
    std::string pre, kyber;
    int count, kyberCount;
  } steps[] = {{R"([{"keyId":1,"publicKey":"P1"}])", "K2", 1, 2},
               {R"([{"keyId":2,"publicKey":"P2"}])", "K1", 0, 2},
               {"[]", "K1", 0, 2}};
  for (const Step& s : steps) {
    auto b = next("ANDROID-1");
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b.at("deviceId").as_int64(), 2);
    EXPECT_EQ(b.at("uid").as_string(), "ANDROID-1");
    EXPECT_EQ(bj::serialize(b.at("preKeys")), s.pre);
    ASSERT_EQ(b.at("kyberPreKeys").as_array().size(), 1u);
    EXPECT_EQ(b.at("kyberPreKeys").as_array()[0].at("publicKey").as_string(), s.kyber);
    EXPECT_EQ(get("/Marti/api/signal/identity/preKeyCount?clientUid=ANDROID-1", "alice").body,
              std::to_string(s.count) + "\n");
    auto m = parse(get("/Marti/api/signal/identity/metadata?clientUid=ANDROID-1", "alice").body);
    EXPECT_EQ(m.at("kyberPreKeyCount").as_int64(), s.kyberCount);
  }
}

// Thirty keys for twenty fetches, so no fetch can come back empty merely because the keys ran out.
TEST_F(SignalRoutes, ParallelFetchesNeverShareAPrekeyAndAreBounded) {
  ASSERT_EQ(publish("ANDROID-9", bundle(1, preKeys(30)), "bob").status, 200);
  std::vector<std::future<CurlResult>> fetches;
  for (int i = 0; i < 20; ++i)
    fetches.push_back(std::async(std::launch::async, [this] {
      // Each fetch runs on its own thread and uses the fixture. Futures from std::async wait in
      // their destructor, so a failed ASSERT below cannot leave a thread running after the test.
      return get("/Marti/api/signal/identity?clientUid=ANDROID-9", "carol");
    }));
  std::set<int64_t> seen;
  for (auto& f : fetches) {
    auto r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    ASSERT_EQ(v.at("preKeys").as_array().size(), 1u);
    // `second` is false when the id was already in the set, that is, when two fetches got the same
    // key.
    EXPECT_TRUE(seen.insert(v.at("preKeys").as_array()[0].at("keyId").as_int64()).second);
  }
  EXPECT_EQ(seen.size(), 20u);
  // The 21st within the hour: 429, and nothing is used up; others still fetch.
  auto r = get("/Marti/api/signal/identity?clientUid=ANDROID-9", "carol");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "");
  // 30 keys less 20 hand-outs; the refused fetch took none.
  EXPECT_EQ(get("/Marti/api/signal/identity/preKeyCount?clientUid=ANDROID-9", "carol").body, "10\n");
  EXPECT_EQ(next("ANDROID-9", "alice").at("preKeys").as_array().size(), 1u);
}

TEST_F(SignalRoutes, TransfersRoundTripWithRangesAndNames) {
  const std::string photo = root_ + "/photo.jpg";
  {
    std::ofstream out(photo, std::ios::binary);
    // The step of 7 runs through all 256 byte values (3, 10, 17 and on), among them NUL and line
    // breaks, so a transfer that treats content as text would change the hash. The inner block
    // closes the file before curl reads it.
    for (int i = 0; i < 300000; ++i) out << static_cast<char>(i * 7 + 3);
  }
  auto put = curl({"-u", "alice:alice-pass-1", "-T", photo, transferURL("ANDROID-1/photo.jpg")});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "");
  const std::string back = root_ + "/back.jpg";
  auto got = curl({"-u", "bob:bob-pass-1", transferURL("ANDROID-1/photo.jpg")});
  EXPECT_EQ(got.status, 200);
  // The temporary stream is closed at the end of the statement, so the file is complete when it is
  // hashed.
  std::ofstream(back, std::ios::binary) << got.body;
  EXPECT_EQ(sha256(back), sha256(photo));
  // Both ends of a range are included: 0-9 is ten bytes.
  auto head = curl({"-u", "bob:bob-pass-1", "-r", "0-9", transferURL("ANDROID-1/photo.jpg")});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body.size(), 10u);
  EXPECT_EQ(head.headers["content-type"], "application/octet-stream");
  const std::string modified = head.headers["last-modified"];
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(curl({"-u", "bob:bob-pass-1", "-H", "If-Modified-Since: " + modified, transferURL("ANDROID-1/photo.jpg")})
                .status,
            304);
  // A range that cannot be parsed or runs backwards is ignored and the whole file is sent. One
  // that starts past the 300,000 bytes is refused with 416.
  struct Range {
    std::string header;
    int status;
  } ranges[] = {{"bytes=abc", 200}, {"bytes=100-50", 200}, {"bytes=400000-", 416}};
  for (const Range& rg : ranges)
    EXPECT_EQ(curl({"-u", "bob:bob-pass-1", "-H", "Range: " + rg.header,
                    transferURL("ANDROID-1/photo.jpg")})
                  .status,
              rg.status)
        << rg.header;

  // Names are record keys only: the unsafe ones reach their record again,
  // and names that differ only in such characters are one record.
  auto putText = [&](const std::string& path, const std::string& text, const std::string& user = "alice") {
    std::ofstream(root_ + "/t.txt", std::ios::binary | std::ios::trunc) << text;
    // Without --path-as-is curl would resolve "/../" and "/./" itself and the server would never
    // see them.
    return curl({"--path-as-is", "-u", user + ":" + password(user), "-T", root_ + "/t.txt", transferURL(path)});
  };
  auto getText = [&](const std::string& path) {
    return curl({"--path-as-is", "-u", "bob:bob-pass-1", transferURL(path)});
  };
  EXPECT_EQ(putText("U/a:b%3Fc%2Fd", "first").status, 200);
  EXPECT_EQ(getText("U/a:b%3Fc%2Fd").body, "first");
  // Decoded, the two names are "a:b?c/d" and "a?b:c?d". They differ only in which of ':', '?' and
  // '/' stands at each place, so this upload replaces the first one.
  EXPECT_EQ(putText("U/a%3Fb:c%3Fd", "second").status, 200);
  EXPECT_EQ(getText("U/a:b%3Fc%2Fd").body, "second");
  // Decoded, these are "../../x", a name with a NUL inside, and three dots. Each file contains its
  // own name, so two names falling together would show in the body.
  for (const char* name : {"..%2F..%2Fx", "a%00b", "%2e%2e%2e"}) {
    EXPECT_EQ(putText(std::string("U/") + name, name).status, 200) << name;
    EXPECT_EQ(getText(std::string("U/") + name).body, name) << name;
  }
  // Dot segments, plain or encoded, the frame answers itself (a redirect to
  // the cleaned path, or no route there); no handler sees them.
  for (const char* path : {"U/..", "U/%2e%2e", "%2E/x", "./x"}) {
    auto r = putText(path, "dots");
    EXPECT_NE(r.status, 200) << path;
  }
  // Linux file systems commonly allow 255 bytes in a file name, so 300 only work because the name
  // never becomes one.
  const std::string longName(300, 'n');
  EXPECT_EQ(putText("a%2Fb/" + longName, "long").status, 200);
  EXPECT_EQ(getText("a%2Fb/" + longName).body, "long");
  // Content lives only under its hash.
  EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "x"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "x"));
  for (const auto& e : fs::recursive_directory_iterator(fs::path(root_) / "xmpp-transfers"))
    if (e.is_regular_file()) EXPECT_EQ(e.path().filename().string().size(), 64u) << e.path();

  // Another user may not replace alice's file; an administrator may.
  auto mallory = putText("U/a:b%3Fc%2Fd", "evil", "bob");
  EXPECT_EQ(mallory.status, 403);
  EXPECT_EQ(mallory.body, "only the uploader or an administrator can replace this file");
  EXPECT_EQ(putText("U/a:b%3Fc%2Fd", "by admin", admin_).status, 200);

  auto none = getText("U/none");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no such file");
  auto t = srv_->XMPP()->get("ANDROID-1/photo.jpg");
  ASSERT_TRUE(t);
  // The record stays and only its content goes, which gives a 404 with a different text from that
  // of an unknown name.
  fs::remove(srv_->XMPP()->contentPath(*t));
  auto missing = getText("ANDROID-1/photo.jpg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "file content missing");

  // Both stores come back after a restart.
  ASSERT_EQ(publish("ANDROID-1", bundle(2), "alice").status, 200);
  restart();
  EXPECT_EQ(getText("U/a:b%3Fc%2Fd").body, "by admin");
  EXPECT_TRUE(srv_->Signal()->bundleFor("ANDROID-1"));
}

TEST_F(SignalRoutes, UploadLimitAndSharedContent) {
  auto [cfg, st] = srv_->UpdateConfig([](Config& c) -> Status {
    // The limit is lowered on the running server, without a restart. One MB counts as 1 << 20
    // bytes: a file of exactly that size passes and one byte more is refused.
    c.limits.maxUploadMB = 1;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  const std::string exact = root_ + "/exact.bin", over = root_ + "/over.bin";
  std::ofstream(exact, std::ios::binary) << std::string(1 << 20, 'e');
  std::ofstream(over, std::ios::binary) << std::string((1 << 20) + 1, 'e');
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", "-T", exact, transferURL("U/exact")}).status, 200);
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", "-T", over, transferURL("U/over")}).status, 413);
  // A chunked upload sends no Content-Length, so the limit has to act on the bytes as they arrive.
  EXPECT_EQ(curl({"-u", "alice:alice-pass-1", "-H", "Transfer-Encoding: chunked", "-T", over, transferURL("U/chunked")})
                .status,
            413);
  EXPECT_FALSE(srv_->XMPP()->get("U/over"));
  EXPECT_FALSE(srv_->XMPP()->get("U/chunked"));
  // Identical content under two names is one file.
  EXPECT_EQ(curl({"-u", "bob:bob-pass-1", "-H", "Transfer-Encoding: chunked", "-T", exact, transferURL("V/copy")}).status,
            200);
  EXPECT_EQ(srv_->XMPP()->get("U/exact")->hash, srv_->XMPP()->get("V/copy")->hash);
  // A single file also shows that the two refused uploads left no content behind.
  EXPECT_EQ(srv_->XMPP()->blobs().GetUsage().files, 1);
}

}  // namespace
}  // namespace kelb::server::test
