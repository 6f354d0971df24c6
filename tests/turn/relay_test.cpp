// The relay's protocol, driven over real sockets by a raw client that
// builds each request itself, with the test's clock standing in for minutes.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include "json/writer.hpp"

#include "turn/harness.hpp"

namespace kelb::turn::test {
namespace {

// The length is given because the value contains zero bytes, at which a plain C string would end
// after one character. 0x11 is 17, the IP protocol number of UDP.
const std::string kUDPTransport("\x11\0\0\0", 4);

// Gives a braced list a type: the comparison macros are templates and cannot deduce one from bare
// braces.
std::vector<uint16_t> types(std::initializer_list<uint16_t> t) {
  return t;
}

// Sends a bare Binding request with no sign-in. The attribute list is compared whole and in order,
// so an added MESSAGE-INTEGRITY or a moved FINGERPRINT would fail it.
TEST(TURNBinding, AnswersWithTheSourceAddressAndNoIntegrity) {
  Relay r;
  UDP s;
  TxID tx = newTx();
  builder b(msgType(MethodBinding, ClassRequest), tx);
  s.send(b.bytes(), r.addr());
  auto d = s.recv();
  ASSERT_TRUE(d);
  Reply a(std::move(*d));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.m.txid, tx);
  EXPECT_EQ(a.m.klass, ClassSuccess);
  EXPECT_EQ(a.types(), types({AttrXorMappedAddress, AttrSoftware, AttrFingerprint}));
  EXPECT_EQ(a.addr(AttrXorMappedAddress), s.ep());
  EXPECT_EQ(a.m.get(AttrSoftware), "KELB TAK");
}

// The unsigned request is refused but carries the realm and a nonce; roundTrip stores that nonce
// in the client, and the second request is signed with it. The second must therefore follow the
// first on the same client.
TEST(TURNAllocate, UnauthorizedFirstThenAnAllocationWithTheGivenNonce) {
  Relay r;
  auto c = r.client();
  auto first = c->request(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}}, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), 401);
  EXPECT_EQ(first->reason(), "Unauthorized");
  EXPECT_EQ(first->types(), types({AttrErrorCode, AttrRealm, AttrNonce, AttrSoftware, AttrFingerprint}));
  EXPECT_EQ(first->m.get(AttrRealm), "kelb-tak");
  EXPECT_FALSE(c->nonce.empty());

  auto ok = c->request(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->m.klass, ClassSuccess) << ok->code();
  EXPECT_EQ(ok->types(), types({AttrXorRelayedAddress, AttrXorMappedAddress, AttrLifetime, AttrSoftware,
                                AttrMessageIntegrity, AttrFingerprint}));
  // The success is signed with the key the client derives from its own name, realm and password,
  // which shows that both sides arrived at the same key.
  EXPECT_TRUE(ok->m.checkIntegrity(c->key()));
  EXPECT_EQ(ok->addr(AttrXorMappedAddress), c->sock.ep());
  auto relayed = ok->addr(AttrXorRelayedAddress);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->address(), boost::asio::ip::make_address("127.0.0.1"));
  // The port must come from the range the relay was configured with, whose bounds freeRange picked
  // for this test.
  EXPECT_GE(relayed->port(), r.lo);
  EXPECT_LE(relayed->port(), r.hi);
  EXPECT_EQ(r.server->Allocations(), 1u);
}

// The password the scheme gives any user name, so that only the name's
// expiry can refuse it.
std::string passwordFor(std::string_view name) {
  // An HMAC-SHA1 result is 20 bytes. It may contain zero bytes, so its length n is passed on
  // rather than taken from a terminator.
  unsigned char mac[20];
  unsigned n = 0;
  HMAC(EVP_sha1(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &n);
  std::string out;
  json::AppendBase64(out, std::string_view(reinterpret_cast<char*>(mac), n));
  return out;
}

// Each row varies either the user name or the nonce and leaves the other valid, so the code tells
// which was refused: 401 for the name, 438 for the nonce. The clock stands still until it is
// advanced, so "now" in the rows stays the relay's second too.
TEST(TURNAuth, UserNamesAndNonces) {
  Relay r;
  const int64_t now = r.clock.unix();
  std::string fresh;
  {
    // An unsigned request draws a 401 whose nonce the client keeps. All rows share it, and the
    // last part of the test uses it again once it has aged.
    auto probe = r.client();
    probe->request(MethodAllocate, {}, false);
    fresh = probe->nonce;
  }
  // Guards the substr below, which counts 16 characters back from the end.
  ASSERT_GE(fresh.size(), 17u);
  std::string changedTag = fresh;
  // Replaces the last character with one that is certain to be different.
  changedTag.back() = changedTag.back() == 'a' ? 'b' : 'a';
  std::string upper = fresh;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string tag = fresh.substr(fresh.size() - 16);
  struct Case {
    const char* name;
    std::optional<std::string> username;  // absent: a valid one
    std::string nonce;                    // empty: the relay's
    int code;                             // 0: success
  };
  const Case cases[] = {
      {"expiry is the current second", fmt::format("{}:alice", now), "", 0},
      {"expired a second ago", fmt::format("{}:alice", now - 1), "", 401},
      {"empty", "", "", 401},
      {"no colon", "bob", "", 401},
      {"nothing before the colon", ":bob", "", 401},
      {"letters", "abc:bob", "", 401},
      {"exponent", "1e9:bob", "", 401},
      {"plus sign", fmt::format("+{}:bob", now + 100), "", 401},
      {"leading space", fmt::format(" {}:bob", now + 100), "", 401},
      {"beyond 64 bits", "1234567890123456789012345:bob", "", 401},
      {"nonce of 16 characters", std::nullopt, tag, 438},
      {"nonce of 17 characters", std::nullopt, "1" + tag, 438},
      {"changed tag", std::nullopt, changedTag, 438},
      {"upper-case", std::nullopt, upper, 438},
      {"time not hexadecimal", std::nullopt, "zz" + tag, 438},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Login l = r.login("alice");
    // The password is right for the altered name, so a refusal can only come from the name's form
    // or its expiry.
    if (cs.username) l = Login{*cs.username, passwordFor(*cs.username)};
    Client c(r.addr(), l);
    c.nonce = cs.nonce.empty() ? fresh : cs.nonce;
    // Each client has a socket of its own, so the allocation made by the row that succeeds does
    // not turn later rows into an allocation mismatch.
    auto a = c.request(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}});
    ASSERT_TRUE(a);
    if (cs.code == 0) {
      EXPECT_EQ(a->m.klass, ClassSuccess) << a->code();
      continue;
    }
    EXPECT_EQ(a->code(), cs.code);
    EXPECT_EQ(a->reason(), cs.code == 401 ? "Unauthorized" : "Stale Nonce");
    EXPECT_EQ(a->types(), types({AttrErrorCode, AttrRealm, AttrNonce, AttrSoftware, AttrFingerprint}));
    // For rows with a broken nonce the relay must offer a different one. In the 401 rows cs.nonce
    // is empty, so there this only shows that the offered nonce is not empty.
    EXPECT_NE(a->m.get(AttrNonce), cs.nonce);
  }

  // An hour later the relay's own nonce is stale, and the new one works.
  auto c = r.client();
  // The nonce is now 3600 seconds old, the first age at which it is refused. The login is renewed
  // as well, so that its expiry is an hour away again and cannot be what the relay objects to.
  r.clock.advance(3600s);
  c->login_ = r.login();
  c->nonce = fresh;
  auto a = c->request(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code(), 438);
  // roundTrip took over the nonce that came with the 438, so repeating the same call is all a
  // client has to do.
  auto b = c->request(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->m.klass, ClassSuccess);
}

// A lifetime of 0, a value of the wrong length and no attribute all fall back to 600 seconds; 5 is
// taken as asked and 100000 is cut to 3600. Zero ends an allocation only in a Refresh, not here.
TEST(TURNAllocate, Lifetimes) {
  Relay r;
  struct Case {
    std::optional<std::string> lifetime;
    uint32_t want;
  } cases[] = {
      {u32(0), 600}, {u32(5), 5}, {u32(100000), 3600}, {u16(30), 600}, {std::nullopt, 600},
  };
  for (const auto& cs : cases) {
    // A new client for each row, since a second Allocate from the same address would be answered
    // with 437.
    auto c = r.client();
    std::vector<Attr> attrs{{AttrRequestedTransport, kUDPTransport}};
    if (cs.lifetime) attrs.push_back({AttrLifetime, *cs.lifetime});
    auto a = c->allocate(attrs);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->m.klass, ClassSuccess);
    EXPECT_EQ(a->lifetime(), cs.want);
  }
}

// Follows one allocation through a longer lifetime, the default and zero. After zero the relay
// knows nothing of this address, so a further Refresh is a mismatch, yet its answer is still
// signed because the sign-in itself was good.
TEST(TURNRefresh, ZeroEndsTheAllocationAndFreesItsPort) {
  Relay r;
  auto c = r.client();
  ASSERT_EQ(c->allocate()->m.klass, ClassSuccess);
  int port = c->relayed.port();
  // Bindable on a one-port range gives 0 while the relay holds the port, which makes the 1
  // expected later meaningful.
  EXPECT_EQ(Bindable(port, port), 0);
  auto more = c->refresh(1000);
  EXPECT_EQ(more->lifetime(), 1000u);
  EXPECT_EQ(more->types(), types({AttrLifetime, AttrSoftware, AttrMessageIntegrity, AttrFingerprint}));
  // A Refresh without LIFETIME does not keep the 1000 seconds just granted but sets the default of
  // 600.
  auto none = c->refresh(std::nullopt);
  EXPECT_EQ(none->lifetime(), 600u);
  auto zero = c->refresh(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->m.klass, ClassSuccess);
  EXPECT_EQ(zero->lifetime(), 0u);
  EXPECT_TRUE(zero->m.checkIntegrity(c->key()));
  EXPECT_EQ(r.server->Allocations(), 0u);
  // Polled rather than checked once, so the port may be closed a little after the answer has gone
  // out.
  EXPECT_TRUE(eventually([&] { return Bindable(port, port) == 1; }));
  auto after = c->refresh(600);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code(), 437);
  EXPECT_EQ(after->reason(), "Allocation Mismatch");
  EXPECT_TRUE(after->m.checkIntegrity(c->key()));
}

// What identifies an allocation is the client's address; transaction id and user name together
// decide whether a repeated Allocate is a retransmission or a second attempt.
TEST(TURNAllocate, SecondAllocateFromOneAddressAndARetransmission) {
  Relay r;
  auto c = r.client();
  // Only fetches a nonce. The request is then built by hand, so that the very same bytes can be
  // sent twice.
  c->request(MethodAllocate, {}, false);
  TxID tx = newTx();
  std::string req = c->build(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}}, tx);
  auto first = c->roundTrip(req, tx);
  ASSERT_EQ(first->m.klass, ClassSuccess);
  // The same transaction again, as a client sends it when the success was
  // lost: the same success, and no second allocation.
  auto again = c->roundTrip(req, tx);
  ASSERT_EQ(again->m.klass, ClassSuccess);
  EXPECT_EQ(again->addr(AttrXorRelayedAddress), first->addr(AttrXorRelayedAddress));
  EXPECT_EQ(again->lifetime(), first->lifetime());
  EXPECT_EQ(r.server->Allocations(), 1u);
  // A new transaction: 437.
  auto second = c->request(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}});
  EXPECT_EQ(second->code(), 437);
  // The same transaction id under another user's name: 437 as well.
  Client bob(r.addr(), r.login("bob"));
  bob.nonce = c->nonce;
  std::string stolen = bob.build(MethodAllocate, {{AttrRequestedTransport, kUDPTransport}}, tx);
  // Sent from the first client's socket, so the relay sees its address and transaction id but
  // bob's name and signature.
  c->sock.send(stolen, r.addr());
  auto d = c->sock.recv();
  ASSERT_TRUE(d);
  Reply st(std::move(*d));
  EXPECT_EQ(st.code(), 437);
  EXPECT_EQ(r.server->Allocations(), 1u);
}

// The quota of ten counts allocations per user name, not per address, as each client here has its
// own port. The clients are kept in held so that their sockets stay open and no port is reused
// during the test.
TEST(TURNAllocate, RefusalsAndTheirCodes) {
  Relay r;
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(r.client());
    ASSERT_EQ(held.back()->allocate()->m.klass, ClassSuccess) << i;
  }
  auto eleventh = r.client();
  auto q = eleventh->allocate();
  EXPECT_EQ(q->code(), 486);
  EXPECT_EQ(q->reason(), "Allocation Quota Reached");
  // Another user is not held back by alice's quota. Its socket stays open:
  // a later client that got its freed port would find its allocation there.
  auto bob = r.client("bob");
  EXPECT_EQ(bob->allocate()->m.klass, ClassSuccess);

  struct Case {
    // In turn: no transport attribute, an empty value, and protocol 6, which is TCP. All three get
    // the same 442.
    std::vector<Attr> attrs;
  } transports[] = {
      {{}}, {{{AttrRequestedTransport, ""}}}, {{{AttrRequestedTransport, std::string("\x06\0\0\0", 4)}}}};
  for (const auto& t : transports) {
    // carol has no allocations, so the quota cannot be what refuses her, and since each attempt
    // fails she never gets one.
    auto c = r.client("carol");
    auto a = c->allocate(t.attrs);
    EXPECT_EQ(a->code(), 442);
    EXPECT_EQ(a->reason(), "Unsupported Transport Protocol");
    EXPECT_TRUE(a->m.checkIntegrity(c->key()));
  }
}

// The range has a single port, so lo and hi are equal, and one socket bound on every address is
// enough to leave the relay nothing to open.
TEST(TURNAllocate, NoFreePortIsInsufficientCapacityAndAWarning) {
  Relay r(Relay::Options{.ports = 1});
  UDP busy("0.0.0.0", r.lo);
  ASSERT_TRUE(busy.ok());
  auto a = r.client()->allocate();
  EXPECT_EQ(a->code(), 508);
  EXPECT_EQ(a->reason(), "Insufficient Capacity");
  EXPECT_TRUE(
      r.logged("turn: no relay port could be opened; run kelb-tak setup again to move the relay range"));
  // The range appears in the log as well, so that an operator can see which ports were tried.
  EXPECT_TRUE(r.logged(fmt::format("no free relay port between {} and {}", r.lo, r.hi)));
}

// bob's credentials are valid in themselves, so he gets past authentication and is stopped only
// because the allocation at this address belongs to alice. The checks after the loop look for side
// effects: the allocation still stands and no permission was made.
TEST(TURNRequests, AnotherUsersCredentialsChangeNothing) {
  Relay r;
  UDP peer;
  auto alice = r.client();
  ASSERT_EQ(alice->allocate()->m.klass, ClassSuccess);
  // bob signs requests from alice's address.
  Client bob(r.addr(), r.login("bob"));
  bob.nonce = alice->nonce;
  // Signs with bob's key but sends through alice's socket. The builder function receives the
  // transaction id because the peer address is encoded with it and must match the request it
  // travels in.
  auto as = [&](std::function<std::string(const TxID&)> build) {
    TxID tx = newTx();
    return alice->roundTrip(build(tx), tx);
  };
  auto refresh0 = as([&](const TxID& tx) { return bob.build(MethodRefresh, {{AttrLifetime, u32(0)}}, tx); });
  auto perm = as([&](const TxID& tx) {
    return bob.build(MethodCreatePermission, {{AttrXorPeerAddress, xorAddr(peer.ep(), tx)}}, tx);
  });
  // The 32-bit value 0x40000000 is channel 0x4000 followed by the attribute's two zero bytes.
  auto chan = as([&](const TxID& tx) {
    return bob.build(MethodChannelBind,
                     {{AttrChannelNumber, u32(0x40000000)}, {AttrXorPeerAddress, xorAddr(peer.ep(), tx)}},
                     tx);
  });
  for (auto* a : {refresh0.get(), perm.get(), chan.get()}) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code(), 441);
    EXPECT_EQ(a->reason(), "Wrong Credentials");
    // The refusal is signed with the key of the one who asked, not of the allocation's owner.
    EXPECT_TRUE(a->m.checkIntegrity(bob.key()));
  }
  EXPECT_EQ(r.server->Allocations(), 1u);
  // No permission came of it: the peer's datagram is dropped.
  peer.send("unpermitted", alice->relayed);
  EXPECT_TRUE(alice->sock.quiet());
  // and the channel is still free for alice.
  EXPECT_EQ(alice->bind(0x4000, peer.ep())->m.klass, ClassSuccess);
}

// Without a sign-in the unknown method gets 401, not 400: authentication comes before the method
// is looked at. That first answer also supplies the nonce for the signed request.
TEST(TURNRequests, UnknownMethodAfterAuthentication) {
  Relay r;
  auto c = r.client();
  auto anon = c->request(0x00A, {}, false);
  EXPECT_EQ(anon->code(), 401);
  auto a = c->request(0x00A, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code(), 400);
  EXPECT_EQ(a->reason(), "Bad Request");
  EXPECT_EQ(a->types(), types({AttrErrorCode, AttrSoftware, AttrMessageIntegrity, AttrFingerprint}));
  EXPECT_TRUE(a->m.checkIntegrity(c->key()));
}

// A non-loopback address of this machine's own, if it has one.
std::optional<boost::asio::ip::address> ownAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<boost::asio::ip::address> out;
  // Stops at the first address that qualifies. The list is freed before returning, which is fine
  // because out holds a copy of the address and no pointer into the list.
  for (ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The socket structure holds the address in network byte order, while address_v4 takes an
    // integer in host order.
    boost::asio::ip::address_v4 a(ntohl(s->sin_addr.s_addr));
    // 169.254.x.x is passed over because the built-in policy refuses link-local peers, which would
    // spoil the test of the machine's own address.
    if (!a.is_loopback() && !(a.to_bytes()[0] == 169 && a.to_bytes()[1] == 254)) out = a;
  }
  ::freeifaddrs(list);
  return out;
}

TEST(TURNPolicy, TheBuiltInPolicy) {
  Relay r(Relay::Options{.builtInPolicy = true});
  auto c = r.client();
  ASSERT_EQ(c->allocate()->m.klass, ClassSuccess);
  // The list includes loopback written as an IPv4-mapped IPv6 address, which must not slip past a
  // check made for plain IPv4.
  const char* refused[] = {"127.0.0.1", "::1",     "::ffff:127.0.0.1", "0.0.0.0", "::",
                           "224.0.0.1", "ff02::1", "169.254.1.1",      "fe80::1"};
  for (const char* p : refused) {
    // The first peer is acceptable on its own; pairing it with a refused one shows that a single
    // bad peer fails the whole request.
    auto a = c->permit({ep("203.0.113.7", 5000), ep(p, 5000)});
    EXPECT_EQ(a->code(), 403) << p;
    EXPECT_EQ(a->reason(), "Forbidden");
    // The same channel number can serve every round because a refused bind does not claim it.
    auto bound = c->bind(0x4001, ep(p, 5000));
    EXPECT_EQ(bound->code(), 403) << p;
    EXPECT_EQ(bound->reason(), "Forbidden") << p;
  }
  // Private and public peers are fine (nothing is sent to them here).
  EXPECT_EQ(c->permit({ep("10.1.2.3", 5000), ep("192.168.1.9", 6000), ep("2001:db8::5", 7000)})->m.klass,
            ClassSuccess);
  // The machine's own address only on a relay port.
  if (auto own = ownAddress()) {
    // Uses the port just above the relay range, or just below it when the range ends at 65535, so
    // the number is always valid and always outside.
    EXPECT_EQ(c->bind(0x4002, boost::asio::ip::udp::endpoint(*own, r.hi + 1 <= 65535 ? r.hi + 1 : r.lo - 1))
                  ->code(),
              403);
    // The lowest relay port is inside the range, so the same address is now accepted as a channel
    // peer.
    EXPECT_EQ(c->bind(0x4003, boost::asio::ip::udp::endpoint(*own, r.lo))->m.klass, ClassSuccess);
    EXPECT_EQ(c->permit({boost::asio::ip::udp::endpoint(*own, 1)})->m.klass,
              ClassSuccess);  // permissions are per IP
  }
}

// A channel number and a peer are tied to each other for the life of the allocation: either may be
// bound again only with its old partner. The allocation gets 3600 seconds because the default 600
// would run out when the clock jumps 601.
TEST(TURNChannels, NumbersAndTies) {
  Relay r;
  UDP p1, p2;
  auto c = r.client();
  ASSERT_EQ(c->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(3600)}})->m.klass,
            ClassSuccess);
  // Valid numbers run from 0x4000 to 0x7FFF; these two lie just outside on either side. Being
  // refused, they leave p1 free for the bind that follows.
  EXPECT_EQ(c->bind(0x3FFF, p1.ep())->code(), 400);
  EXPECT_EQ(c->bind(0x8000, p1.ep())->code(), 400);
  auto bound = c->bind(0x4000, p1.ep());
  EXPECT_EQ(bound->m.klass, ClassSuccess);
  EXPECT_EQ(bound->types(), types({AttrSoftware, AttrMessageIntegrity, AttrFingerprint}));
  auto permitted = c->permit({p1.ep()});
  EXPECT_EQ(permitted->types(), types({AttrSoftware, AttrMessageIntegrity, AttrFingerprint}));
  // The highest valid number, and a second pair, so that the cross-binding below is tried between
  // two peers that each have a channel.
  EXPECT_EQ(c->bind(0x7FFF, p2.ep())->m.klass, ClassSuccess);
  EXPECT_EQ(c->bind(0x4000, p1.ep())->m.klass, ClassSuccess);  // the same again refreshes
  // Channel to another peer, peer to another channel: refused, also once
  // the bindings have lapsed.
  EXPECT_EQ(c->bind(0x4000, p2.ep())->code(), 400);
  EXPECT_EQ(c->bind(0x5000, p1.ep())->code(), 400);
  // One second past the 600 a binding lasts. The pair no longer carries data by then, but the tie
  // remains.
  r.clock.advance(601s);
  EXPECT_EQ(c->bind(0x4000, p2.ep())->code(), 400);
  EXPECT_EQ(c->bind(0x5000, p1.ep())->code(), 400);
  // A loopback peer under this test's policy is any other than 127.0.0.1;
  // refused by policy, it is forbidden rather than malformed.
  EXPECT_EQ(c->bind(0x5001, ep("127.0.0.2", 4000))->code(), 403);
}

// Walks one peer through the three states: no permission, where data is dropped; a permission,
// where it arrives as a Data indication; and a bound channel, where the same peer's data arrives
// as ChannelData.
TEST(TURNRelaying, DataIndicationsThenChannelData) {
  Relay r;
  UDP peer;
  auto c = r.client();
  ASSERT_EQ(c->allocate()->m.klass, ClassSuccess);
  // No permission: dropped.
  peer.send("early", c->relayed);
  EXPECT_TRUE(c->sock.quiet());

  // The permission names port 1, which is not the port the peer sends from.
  ASSERT_EQ(c->permit({ep("127.0.0.1", 1)})->m.klass, ClassSuccess);  // the port plays no part
  peer.send("as data", c->relayed);
  auto d = delivered(c->sock);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->channel);
  EXPECT_EQ(d->data, "as data");
  EXPECT_EQ(d->peer, peer.ep());
  // Data indications carry neither SOFTWARE nor MESSAGE-INTEGRITY, unlike the answers to signed
  // requests.
  EXPECT_EQ(d->types, types({AttrXorPeerAddress, AttrData, AttrFingerprint}));

  c->sendIndication(peer.ep(), "sent");
  boost::asio::ip::udp::endpoint from;
  EXPECT_EQ(peer.recv(5s, &from), "sent");
  // The peer sees the relayed address as the sender, so what it sends back there reaches the
  // client.
  EXPECT_EQ(from, c->relayed);

  ASSERT_EQ(c->bind(0x4001, peer.ep())->m.klass, ClassSuccess);
  peer.send("on a channel", c->relayed);
  d = delivered(c->sock);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->channel);
  EXPECT_EQ(d->number, 0x4001);
  EXPECT_EQ(d->data, "on a channel");
  c->channelData(0x4001, "back");
  EXPECT_EQ(peer.recv(), "back");

  // A ChannelData whose length runs past the datagram, or on an unbound
  // channel, is dropped.
  c->sock.send(std::string("\x40\x01\x00\x09"
                           "short",
                           9),
               r.addr());
  c->channelData(0x4002, "unbound");
  c->channelData(0x4001, "after");
  // The peer's next datagram is "after", so neither the overlong message nor the one on the
  // unbound channel was forwarded ahead of it.
  EXPECT_EQ(peer.recv(), "after");
  // Relayed in both directions so far: 7 + 4 + 12 + 4 + 5 = 32 bytes. The dropped "early" does not
  // belong to the sum.
  EXPECT_GE(r.server->RelayedBytes()["alice"], 30u);
}

// Permissions last 300 seconds and channels 600, and a channel carries data only while both hold.
// The clock is moved so that first only the permission has lapsed and then only the channel. The
// allocation gets 3600 seconds to outlive both.
TEST(TURNRelaying, LapsedPermissionsAndChannels) {
  Relay r;
  UDP peer;
  auto c = r.client();
  ASSERT_EQ(c->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(3600)}})->m.klass,
            ClassSuccess);
  // No CreatePermission is sent: binding a channel also installs the permission, and it is this
  // one that lapses first.
  ASSERT_EQ(c->bind(0x4001, peer.ep())->m.klass, ClassSuccess);
  // 301 s on the permission (300 s) is gone while the channel (600 s) is current.
  r.clock.advance(301s);
  peer.send("late", c->relayed);
  EXPECT_TRUE(c->sock.quiet());
  // The channel is still current here, so the drop shows that the client's side needs the
  // permission as well.
  c->channelData(0x4001, "late too");
  EXPECT_TRUE(peer.quiet());
  // A new permission, and the channel works again both ways.
  ASSERT_EQ(c->permit({peer.ep()})->m.klass, ClassSuccess);
  c->channelData(0x4001, "again");
  EXPECT_EQ(peer.recv(), "again");
  // Past the channel's 600 s, with the permission fresh: the channel has lapsed.
  r.clock.advance(300s);
  // 601 seconds have passed since the bind. Renewing the permission rules it out as the cause,
  // leaving the channel alone to explain the drop.
  ASSERT_EQ(c->permit({peer.ep()})->m.klass, ClassSuccess);
  c->channelData(0x4001, "lapsed");
  EXPECT_TRUE(peer.quiet());
  peer.send("as data again", c->relayed);
  auto d = delivered(c->sock);
  ASSERT_TRUE(d);
  // With the channel lapsed the peer's data still gets through, but in the form used when no
  // channel is bound.
  EXPECT_FALSE(d->channel);
  EXPECT_EQ(d->data, "as data again");
}

TEST(TURNPermissions, AtMostAThousandLivePermissions) {
  Relay r(Relay::Options{.policy = [](const boost::asio::ip::address& a) { return a.is_v4(); }});
  auto c = r.client();
  ASSERT_EQ(c->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(3600)}})->m.klass,
            ClassSuccess);
  auto peers = [](int from, int n) {
    std::vector<boost::asio::ip::udp::endpoint> v;
    for (int i = from; i < from + n; ++i)
      v.push_back(ep(fmt::format("10.0.{}.{}", i / 250, i % 250 + 1).c_str(), 9));
    return v;
  };
  ASSERT_EQ(c->permit(peers(0, 999))->m.klass, ClassSuccess);
  // One more is the thousandth; two more would be too many, and neither goes in.
  auto over = c->permit(peers(999, 2));
  // 999 held and two new ones make 1001. The request is refused as a whole, which is why the
  // single peer 999 still counts as new below.
  EXPECT_EQ(over->code(), 508);
  EXPECT_EQ(over->reason(), "Insufficient Capacity");
  // These ten exist already, so renewing them adds nothing to the count even this close to the
  // limit.
  EXPECT_EQ(c->permit(peers(0, 10))->m.klass, ClassSuccess);  // refreshing ones it has
  EXPECT_EQ(c->permit(peers(999, 1))->m.klass, ClassSuccess);
  // The count is now exactly 1000. A channel for a new peer needs a permission of its own, so the
  // bind runs into the same limit.
  EXPECT_EQ(c->bind(0x4000, ep("10.9.9.9", 9))->code(), 508);
  // Lapsed permissions make room.
  r.clock.advance(301s);
  // Moving 301 seconds takes the permissions past their 300. Five hundred new ones fit only if
  // lapsed ones no longer count.
  EXPECT_EQ(c->permit(peers(2000, 500))->m.klass, ClassSuccess);
}

// Expiry takes effect at the janitor's tick and not at the second the lifetime ends. Until then
// the allocation relays and can be refreshed, so the test depends on where each clock step lands
// relative to the tick at 30 seconds.
TEST(TURNExpiry, AnExpiredAllocationLivesUntilTheJanitorsTick) {
  Relay r;
  UDP peer;
  auto c = r.client();
  ASSERT_EQ(c->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(5)}})->m.klass,
            ClassSuccess);
  ASSERT_EQ(c->permit({peer.ep()})->m.klass, ClassSuccess);
  // 15 s: expired 10 s ago, and the janitor's first tick (30 s) is still ahead.
  r.clock.advance(15s);
  peer.send("still here", c->relayed);
  auto d = delivered(c->sock);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "still here");
  // Refreshed at 15 seconds for another 600, alice's allocation now runs to 615 and has to survive
  // the tick.
  EXPECT_EQ(c->refresh(600)->m.klass, ClassSuccess);

  auto gone = r.client("bob");
  ASSERT_EQ(gone->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(5)}})->m.klass,
            ClassSuccess);
  int port = gone->relayed.port();
  // The clock goes from 15 to 31, past the tick. bob's allocation was made at 15 with 5 seconds,
  // so it ran out at 20.
  r.clock.advance(16s);  // the tick at 30 s ends bob's allocation, not alice's revived one
  // The janitor works on its own thread of control, so the result is awaited instead of read at
  // once.
  EXPECT_TRUE(eventually([&] { return r.server->Allocations() == 1; }));
  EXPECT_TRUE(eventually([&] { return Bindable(port, port) == 1; }));
  peer.send("revived", c->relayed);
  d = delivered(c->sock);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "revived");
}

// Close must have finished its work when it returns: the count and the ports are checked straight
// away, without polling, and a second call must come back quickly instead of waiting for something
// already gone.
TEST(TURNClose, TwiceAndNothingLeft) {
  Relay r;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(r.client());
    ASSERT_EQ(clients.back()->allocate()->m.klass, ClassSuccess);
    ports.push_back(clients.back()->relayed.port());
  }
  // Read before closing, because the server is asked for its address here and the port is needed
  // afterwards to show that it can be bound again.
  int main = r.addr().port();
  r.server->Close();
  auto t = std::chrono::steady_clock::now();
  r.server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
  EXPECT_EQ(r.server->Allocations(), 0u);
  for (int p : ports) EXPECT_EQ(Bindable(p, p), 1) << p;
  UDP again("127.0.0.1", main);
  EXPECT_TRUE(again.ok());
}

// Relay sockets on an address the machine does not have would take no
// datagram: the relay does not start (192.0.2.1 is a documentation address).
TEST(TURNListen, ARelayAddressTheMachineCannotListenOn) {
  // The main address is a good one, so only the relay address can make Listen fail.
  Config cfg;
  cfg.Secret = std::string(kSecret);
  cfg.RelayIP = ip::make_address("192.0.2.1");
  cfg.RelayBind = cfg.RelayIP;
  auto s = Listen("127.0.0.1:0", std::move(cfg));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrRelayBind)) << s.error().message();
  // The message has to name the address, since that is the setting a user would need to correct.
  EXPECT_NE(s.error().message().find("192.0.2.1"), std::string::npos) << s.error().message();
}

// Sends a series of broken datagrams and then a good one. Silence is shown without waiting: the
// bad ones carry an all-zero transaction id or are too short to hold one, so if any were answered,
// the first reply would not match the probe.
TEST(TURNBadInput, MalformedDatagramsGetNoAnswer) {
  Relay r;
  UDP s;
  TxID tx{};
  // A request without attributes is just the 20-byte header: type, length, cookie and transaction
  // id. The offsets used below count from its start.
  std::string good = builder(msgType(MethodBinding, ClassRequest), tx).bytes();
  // Takes the message by value and overwrites bytes at an offset, so good itself stays unchanged.
  auto with = [](std::string m, std::size_t at, std::string_view b) {
    m.replace(at, b.size(), b);
    return m;
  };
  // An attribute header that claims nine bytes with only four behind it.
  std::string overrun = good + std::string(
                                   "\x00\x06\x00\x09"
                                   "abcd",
                                   8);
  // Sets the header's length to 8, the attribute's true size of four plus four. The outer length
  // is thus correct and only the inner one is wrong.
  overrun[3] = 8;
  std::vector<std::string> bad;
  // Every length from 0 to 19, all shorter than the header.
  for (std::size_t n = 0; n < 20; ++n) bad.push_back(good.substr(0, n));
  // The last byte of the magic cookie is off by one.
  bad.push_back(with(good, 4, "\x21\x12\xa4\x43"));
  // Sets the two top bits of the first byte, which are zero in a STUN message.
  bad.push_back(with(good, 0, "\xC0"));
  // A length of 6 is not a multiple of four, although the datagram has eight bytes after the
  // header, so running out of data is not the reason.
  bad.push_back(with(good + "abcdefgh", 2, std::string("\x00\x06", 2)));
  // A length of 64 with nothing after the header.
  bad.push_back(with(good, 2, std::string("\x00\x40", 2)));
  bad.push_back(overrun);
  for (const auto& b : bad) s.send(b, r.addr());
  // The next good request is the first thing answered.
  TxID probe = newTx();
  builder b(msgType(MethodBinding, ClassRequest), probe);
  s.send(b.bytes(), r.addr());
  auto d = s.recv();
  ASSERT_TRUE(d);
  Reply a(std::move(*d));
  EXPECT_EQ(a.m.txid, probe);

  // A wrong FINGERPRINT is not checked; a 16-byte MESSAGE-INTEGRITY is a
  // failed sign-in.
  builder fp(msgType(MethodBinding, ClassRequest), probe);
  std::string wrongFP = fp.fingerprint();
  wrongFP.back() ^= 1;
  s.send(wrongFP, r.addr());
  d = s.recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(Reply(std::move(*d)).m.klass, ClassSuccess);
  auto c = r.client();
  c->request(MethodAllocate, {}, false);
  TxID t2 = newTx();
  // Built by hand because Client::build would add a correct MESSAGE-INTEGRITY. All other sign-in
  // attributes are right, leaving the value's 16 bytes, where HMAC-SHA1 has 20, as the only fault.
  builder mi(msgType(MethodAllocate, ClassRequest), t2);
  mi.add(AttrRequestedTransport, kUDPTransport);
  mi.add(AttrUsername, c->login_.Username);
  mi.add(AttrRealm, "kelb-tak");
  mi.add(AttrNonce, c->nonce);
  mi.add(AttrMessageIntegrity, std::string(16, 'm'));
  EXPECT_EQ(c->roundTrip(mi.fingerprint(), t2)->code(), 401);
}

// A value that cannot be decoded is 400 in a request and ignored in an indication, which has no
// answer. The channel bound at the start is used at the end to show that none of the Send
// indications reached the peer.
TEST(TURNBadInput, PeerAddressesAndChannelNumbersThatDoNotDecode) {
  Relay r;
  UDP peer;
  auto c = r.client();
  ASSERT_EQ(c->allocate()->m.klass, ClassSuccess);
  ASSERT_EQ(c->bind(0x4000, peer.ep())->m.klass, ClassSuccess);
  // Kind 0 sets the family byte to 3, where 1 is IPv4 and 2 is IPv6; kind 1 cuts the eight-byte
  // IPv4 form to seven; kind 2 cuts the 20-byte IPv6 form to 19.
  auto peerValue = [&](const TxID& tx, int kind) {
    std::string v = xorAddr(peer.ep(), tx);
    if (kind == 0) v[1] = 3;
    if (kind == 1) v.resize(7);
    if (kind == 2) {
      v = xorAddr(ep("2001:db8::1", 5000), tx);
      v.resize(19);
    }
    return v;
  };
  for (int kind = 0; kind < 3; ++kind) {
    TxID tx = newTx();
    auto p =
        c->roundTrip(c->build(MethodCreatePermission, {{AttrXorPeerAddress, peerValue(tx, kind)}}, tx), tx);
    EXPECT_EQ(p->code(), 400) << kind;
    // The address value is encoded with the transaction id, so each request gets a new id and a
    // value made for it.
    tx = newTx();
    // The channel 0x4001 is valid and unbound, so the peer address must be what is refused.
    auto b = c->roundTrip(
        c->build(MethodChannelBind,
                 {{AttrChannelNumber, u32(0x40010000)}, {AttrXorPeerAddress, peerValue(tx, kind)}}, tx),
        tx);
    EXPECT_EQ(b->code(), 400) << kind;
    // In a Send indication: ignored.
    tx = newTx();
    builder s(msgType(MethodSend, ClassIndication), tx);
    s.add(AttrXorPeerAddress, peerValue(tx, kind));
    s.add(AttrData, "never");
    c->sock.send(s.fingerprint(), r.addr());
  }
  TxID tx = newTx();
  // Here the peer is good and the channel number is a single byte, too short to hold one.
  auto one =
      c->roundTrip(c->build(MethodChannelBind,
                            {{AttrChannelNumber, "\x40"}, {AttrXorPeerAddress, xorAddr(peer.ep(), tx)}}, tx),
                   tx);
  EXPECT_EQ(one->code(), 400);
  // A CreatePermission that names no peer is malformed too, rather than a success that does
  // nothing.
  auto none = c->request(MethodCreatePermission, {});
  EXPECT_EQ(none->code(), 400);
  c->channelData(0x4000, "the only one");
  // Three "never" indications went out earlier; had one been forwarded, it would be read here
  // first.
  EXPECT_EQ(peer.recv(), "the only one");
}

// Anything after MESSAGE-INTEGRITY is not covered by the signature, so it must have no effect.
// Client::build puts its extra attributes exactly there, followed by FINGERPRINT.
TEST(TURNBadInput, AttributesAfterTheIntegrityAreNotObeyed) {
  Relay r(Relay::Options{.policy = [](const boost::asio::ip::address& a) { return a.is_loopback(); }});
  // The second peer has another loopback address because permissions are per IP. The policy admits
  // all loopback, so if its data is dropped, the cause is the missing permission and not the
  // policy.
  UDP signedPeer, appendedPeer("127.0.0.2", 0);
  ASSERT_TRUE(appendedPeer.ok());
  auto c = r.client();
  // REQUESTED-TRANSPORT only after the MAC: missing.
  c->request(MethodAllocate, {}, false);
  auto a = c->request(MethodAllocate, {}, true, {{AttrRequestedTransport, kUDPTransport}});
  EXPECT_EQ(a->code(), 442);
  ASSERT_EQ(c->allocate({{AttrRequestedTransport, kUDPTransport}, {AttrLifetime, u32(3600)}})->m.klass,
            ClassSuccess);
  // A LIFETIME of 0 appended to a signed Refresh does not end it.
  auto ref = c->request(MethodRefresh, {{AttrLifetime, u32(900)}}, true, {{AttrLifetime, u32(0)}});
  EXPECT_EQ(ref->lifetime(), 900u);
  // With LIFETIME only after the signature the request counts as having none and gets the default,
  // not zero.
  ref = c->request(MethodRefresh, {}, true, {{AttrLifetime, u32(0)}});
  EXPECT_EQ(ref->lifetime(), 600u);
  EXPECT_EQ(r.server->Allocations(), 1u);
  // A peer appended to a signed CreatePermission gets no permission.
  TxID tx = newTx();
  auto p = c->roundTrip(c->build(MethodCreatePermission, {{AttrXorPeerAddress, xorAddr(signedPeer.ep(), tx)}},
                                 tx, true, {{AttrXorPeerAddress, xorAddr(appendedPeer.ep(), tx)}}),
                        tx);
  // The request succeeds for the signed peer; the appended one is passed over and does not turn it
  // into an error.
  ASSERT_EQ(p->m.klass, ClassSuccess);
  // Sent ahead of the permitted datagram, so if it were relayed it would be the first to arrive.
  appendedPeer.send("appended", c->relayed);
  signedPeer.send("signed", c->relayed);
  auto d = delivered(c->sock);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "signed");
  EXPECT_TRUE(c->sock.quiet());
}

// The policy throws for one address, which stands for any failure while a datagram is handled. It
// must end in a log entry, and the same client must be served afterwards.
TEST(TURNBadInput, AFailureInsideOneDatagramIsContained) {
  Relay r(Relay::Options{.policy = [](const boost::asio::ip::address& a) -> bool {
    if (a == boost::asio::ip::make_address("127.0.0.99")) throw std::runtime_error("policy exploded");
    return a == boost::asio::ip::make_address("127.0.0.1");
  }});
  auto c = r.client();
  ASSERT_EQ(c->allocate()->m.klass, ClassSuccess);
  TxID tx = newTx();
  // Sent without waiting for a reply, because the sign that it was handled is the log entry;
  // roundTrip would wait up to five seconds for an answer the test does not count on.
  c->sock.send(c->build(MethodCreatePermission, {{AttrXorPeerAddress, xorAddr(ep("127.0.0.99", 1), tx)}}, tx),
               r.addr());
  EXPECT_TRUE(eventually([&] { return r.logged("TURN packet panic"); }));
  EXPECT_TRUE(r.logged("policy exploded"));
  EXPECT_TRUE(r.logged("stack="));
  UDP peer;
  EXPECT_EQ(c->permit({peer.ep()})->m.klass, ClassSuccess);
}

// The descriptor of this process's UDP socket bound to port.
int socketOn(int port) {
  // The relay runs inside the test process, so its sockets can be found among the process's own
  // descriptors. The search starts after the three standard streams and gives the first match, or
  // -1.
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t n = sizeof type;
    // Fails for unused numbers and for descriptors that are not sockets, which are skipped
    // together with stream sockets.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage a{};
    socklen_t al = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) continue;
    int p = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (p == port) return fd;
  }
  return -1;
}

// Lets the kernel report ICMP errors on fd, so that a datagram sent to a
// closed port makes the socket's next read fail.
void reportErrors(int fd) {
  // Both the IPv4 and the IPv6 option are tried because the socket's family is not known here; the
  // call that does not fit fails, and its result is ignored.
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
}
void stopReporting(int fd) {
  int off = 0;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &off, sizeof off);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &off, sizeof off);
  char buf[512];
  // Empties the queue of errors already reported. MSG_DONTWAIT makes the call fail once nothing is
  // left, which ends the loop.
  while (::recv(fd, buf, sizeof buf, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
  }
}

// Provokes a read error on the main socket and on one relay socket, then sends data both ways
// through them. Two parties are set up only to disappear: bob's client, to which the main socket
// sends, and the peer gone, to which the relay socket sends.
TEST(TURNReadErrors, ReadingGoesOnAfterAnError) {
  Relay r;
  UDP peer;
  auto c = r.client();
  ASSERT_EQ(c->allocate()->m.klass, ClassSuccess);
  ASSERT_EQ(c->bind(0x4000, peer.ep())->m.klass, ClassSuccess);
  auto leaving = r.client("bob");
  ASSERT_EQ(leaving->allocate()->m.klass, ClassSuccess);
  ASSERT_EQ(leaving->permit({peer.ep()})->m.klass, ClassSuccess);
  // Held by pointer so that its socket can be closed in the middle of the test, after the channel
  // to it has been bound.
  auto gone = std::make_unique<UDP>();
  ASSERT_EQ(c->bind(0x4001, gone->ep())->m.klass, ClassSuccess);

  int mainFd = socketOn(r.addr().port());
  int relayFd = socketOn(c->relayed.port());
  // A descriptor of -1 would make the option calls fail silently and the test would then wait for
  // errors that cannot come.
  ASSERT_GE(mainFd, 0);
  ASSERT_GE(relayFd, 0);
  reportErrors(mainFd);
  reportErrors(relayFd);

  // The main socket sends to a client that has gone, the relay socket to a
  // peer that has gone: the next read of each fails.
  auto relayedOfLeaving = leaving->relayed;
  // Closes bob's socket. The relayed address was copied beforehand because it is a member of the
  // client destroyed here, while the allocation itself lives on in the relay.
  leaving.reset();
  // The peer has bob's permission, so the relay passes this on from its main socket to a port
  // nobody holds any more; the ICMP error that comes back makes that socket's next read fail.
  peer.send("to a closed client", relayedOfLeaving);
  EXPECT_TRUE(eventually([&] { return r.logged("socket=main"); }));
  gone.reset();
  // The same in the other direction: the channel leads to the closed peer, so this time the error
  // comes back to the relay socket.
  c->channelData(0x4001, "to a closed peer");
  EXPECT_TRUE(eventually([&] { return r.logged("socket=relay"); }));
  EXPECT_TRUE(r.logged("turn: read failed"));
  // Reporting is turned off and the leftovers are drained, so that the last part sees ordinary
  // traffic only.
  stopReporting(mainFd);
  stopReporting(relayFd);

  // Both go on.
  c->channelData(0x4000, "to the peer");
  // Passing this on takes a read on the main socket, and the reply below takes one on the relay
  // socket, so both are shown to be reading again.
  EXPECT_EQ(peer.recv(), "to the peer");
  peer.send("to the client", c->relayed);
  auto d = delivered(c->sock);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "to the client");
}

}  // namespace
}  // namespace kelb::turn::test
