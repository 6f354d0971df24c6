// The STUN codec against the sample messages of RFC 5769 and the layout
// rules every message the relay sends must keep.
#include "turn/stun.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "turn/auth.hpp"

namespace kelb::turn {
namespace {

namespace ip = boost::asio::ip;

// Characters other than 0-9 and a-f are skipped, so the samples can be grouped with spaces, but an
// uppercase digit would vanish too and shift the bytes after it. A lone last digit is dropped.
std::string hex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // hi holds the first digit of a pair: for "e5", 14 << 4 | 5 gives 0xe5. Resetting it to -1
      // starts the next pair.
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769, 2.1 to 2.4.
const std::string kRequest =
    hex("00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
        "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
        "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf");
// The header's 003c is 60, the bytes after the 20-byte header, so the message is 80 bytes. The
// 11-byte SOFTWARE value is followed by one padding byte, a space here, which its length leaves
// out.
const std::string kIPv4Response =
    hex("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
        "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "80280004 c07d4c96");
const std::string kIPv6Response =
    hex("01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
        "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
        "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");
// This sample ends with its MAC and carries no FINGERPRINT, unlike the three above.
const std::string kLongTermRequest =
    hex("00010060 2112a442 78ad3433 c6ad72c0 29da412e 00060012 e3839ee3 8388e383 aae38383"
        "e382afe3 82b90000 0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679"
        "36347341 0014000b 6578616d 706c652e 6f726700 00080014 f6702465 6dd64a3e 02b8e071"
        "2e85c9a2 8ca89666");
constexpr std::string_view kShortTermKey = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(STUNSamples, ParseAndVerifyWithTheSampleKeys) {
  // The user name is given as its 18 UTF-8 bytes, which must equal the USERNAME value in
  // kLongTermRequest. The name, realm and password together yield the key.
  std::string ltKey = longTermKey(hex("e3839ee38388e383aae38383e382afe382b9"), "example.org", "TheMatrIX");
  struct Case {
    const std::string* msg;
    std::string key;
    uint16_t method, klass;
  } cases[] = {
      {&kRequest, std::string(kShortTermKey), MethodBinding, ClassRequest},
      {&kIPv4Response, std::string(kShortTermKey), MethodBinding, ClassSuccess},
      {&kIPv6Response, std::string(kShortTermKey), MethodBinding, ClassSuccess},
      {&kLongTermRequest, ltKey, MethodBinding, ClassRequest},
  };
  for (const auto& c : cases) {
    auto m = parse(*c.msg);
    // A fatal assertion, because the lines below dereference m.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->klass, c.klass);
    EXPECT_EQ(m->raw.size(), c.msg->size());
    // Where FINGERPRINT follows the MAC, the hash must use a header length that ends at the MAC:
    // for kRequest 80, not the 88 in the message.
    EXPECT_TRUE(m->checkIntegrity(c.key));
    EXPECT_FALSE(m->checkIntegrity(c.key + "x"));
    EXPECT_FALSE(m->checkIntegrity(""));
  }
  auto req = parse(kRequest);
  // USERNAME declares 9 bytes and is padded to 12 with spaces, so this also shows that get leaves
  // the padding out.
  EXPECT_EQ(req->get(AttrUsername), "evtj:h6vY");
  EXPECT_EQ(req->get(AttrSoftware), "STUN test client");
  auto lt = parse(kLongTermRequest);
  EXPECT_EQ(lt->get(AttrNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(lt->get(AttrRealm), "example.org");
}

TEST(STUNSamples, ResponsesDecodeToTheSampleAddresses) {
  auto v4 = parse(kIPv4Response);
  auto a4 = parseXorAddr(*v4->get(AttrXorMappedAddress), v4->txid);
  ASSERT_TRUE(a4);
  // The address is XORed with the magic cookie: e112a643 ^ 2112a442 is c0000201, or 192.0.2.1. The
  // port uses the cookie's top half: a147 ^ 2112 is 8055, or 32853.
  EXPECT_EQ(a4->address(), ip::make_address("192.0.2.1"));
  EXPECT_EQ(a4->port(), 32853);
  auto v6 = parse(kIPv6Response);
  auto a6 = parseXorAddr(*v6->get(AttrXorMappedAddress), v6->txid);
  ASSERT_TRUE(a6);
  // For IPv6 the first four bytes are XORed with the cookie and the other twelve with the
  // transaction ID, so decoding with the wrong txid would give another address.
  EXPECT_EQ(a6->address(), ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"));
  EXPECT_EQ(a6->port(), 32853);
  // Written again, both give the sample's bytes.
  EXPECT_EQ(xorAddr(*a4, v4->txid), *v4->get(AttrXorMappedAddress));
  EXPECT_EQ(xorAddr(*a6, v6->txid), *v6->get(AttrXorMappedAddress));
}

TEST(STUNBuilder, LengthCountsEverythingAndFingerprintIsTheCRCOfWhatPrecedesIt) {
  TxID tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  builder b(msgType(MethodAllocate, ClassSuccess), tx);
  EXPECT_EQ(b.bytes().size(), 20u);
  // The explicit size keeps the leading zero bytes, at which a plain literal would end.
  b.add(AttrLifetime, std::string("\0\0\x02\x58", 4));
  // The header length is already right after a single add, without waiting for integrity or
  // fingerprint.
  EXPECT_EQ(be16(b.bytes().data() + 2), b.bytes().size() - 20);
  b.add(AttrSoftware, kSoftware);
  b.add(AttrNonce, "abc");  // padded to 4
  EXPECT_EQ(b.bytes().size() % 4, 0u);
  EXPECT_EQ(be16(b.bytes().data() + 2), b.bytes().size() - 20);
  b.integrity("key");
  std::string out = b.fingerprint();
  EXPECT_EQ(be16(out.data() + 2), out.size() - 20);
  // Cuts off the FINGERPRINT attribute: a 4-byte header and a 4-byte CRC.
  std::string before = out.substr(0, out.size() - 8);
  // The header in before already counts those 8 bytes, so the values match only if the builder
  // updates the length before it computes the CRC.
  uint32_t crc =
      static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(before.data()), before.size()));
  EXPECT_EQ(be32(out.data() + out.size() - 4), crc ^ 0x5354554E);
  EXPECT_EQ(be16(out.data() + out.size() - 8), AttrFingerprint);

  auto m = parse(out);
  ASSERT_TRUE(m);
  std::vector<uint16_t> types;
  for (const auto& a : m->attrs) types.push_back(a.typ);
  EXPECT_EQ(types, (std::vector<uint16_t>{AttrLifetime, AttrSoftware, AttrNonce, AttrMessageIntegrity,
                                          AttrFingerprint}));
  // The attribute records length 3, so the padding byte doesn't come back.
  EXPECT_EQ(m->get(AttrNonce), "abc");
  EXPECT_TRUE(m->checkIntegrity("key"));
  EXPECT_FALSE(m->checkIntegrity("kez"));
}

TEST(STUNTypes, MethodAndClassRoundTrip) {
  struct Case {
    uint16_t type, method, klass;
  } cases[] = {
      {0x0001, MethodBinding, ClassRequest},
      {0x0101, MethodBinding, ClassSuccess},
      {0x0113, MethodAllocate, ClassError},
      {0x0104, MethodRefresh, ClassSuccess},
      {0x0016, MethodSend, ClassIndication},
      {0x0017, MethodData, ClassIndication},
      {0x0118, MethodCreatePermission, ClassError},
      {0x0109, MethodChannelBind, ClassSuccess},
      {0x3FFF, 0x0FFF, ClassError},
      {0x3EEF, 0x0FFF, ClassRequest},
  };
  // The two class bits, 0x0010 and 0x0100, sit between the method bits. 0x0113 has both set, which
  // is an error, and leaves method 3. In 0x3EEF both are clear while all twelve method bits are
  // set.
  for (const auto& c : cases) {
    auto mc = splitType(c.type);
    EXPECT_EQ(mc.method, c.method) << c.type;
    EXPECT_EQ(mc.klass, c.klass) << c.type;
    EXPECT_EQ(msgType(c.method, c.klass), c.type);
  }
}

TEST(STUNParse, DeclaredLengthBoundsTheMessage) {
  TxID tx{};
  std::string minimal = builder(0x0001, tx).bytes();
  auto m = parse(minimal);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->attrs.empty());

  builder b(0x0001, tx);
  b.add(AttrUsername, "first");
  b.add(AttrUsername, "second");
  std::string two = b.bytes();
  std::string datagram = two + "trailing bytes!!";
  auto d = parse(datagram);
  ASSERT_TRUE(d);
  // Each attribute takes 12 bytes with header and padding, so raw is 44 of the datagram's 60
  // bytes.
  EXPECT_EQ(d->raw.size(), two.size());
  EXPECT_EQ(d->attrs.size(), 2u);
  // With a repeated attribute, get returns the first one.
  EXPECT_EQ(d->get(AttrUsername), "first");
}

TEST(STUNParse, MalformedMessagesFailWithTheirReason) {
  TxID tx{};
  std::string good = builder(0x0001, tx).bytes();
  // Takes s by value and overwrites in place, so good stays intact for the next case and the size
  // doesn't change.
  auto with = [](std::string s, std::size_t at, std::string_view bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The literal is split because "\x09abcd" would read a to d as more hex digits.
  std::string overrun = good + std::string(
                                   "\x00\x06\x00\x09"
                                   "abcd",
                                   8);
  // The header length matches the 8 bytes present, so parsing gets as far as the attribute, which
  // claims 9 bytes where 4 remain.
  overrun[3] = 8;
  struct Case {
    std::string msg;
    const ErrorId* err;
  } cases[] = {
      {"", &ErrNotSTUN},
      {good.substr(0, 19), &ErrNotSTUN},
      {with(good, 4, "\x21\x12\xa4\x43"), &ErrNotSTUN},
      {with(good, 0, "\x80"), &ErrNotSTUN},
      {with(good, 0, "\x40"), &ErrNotSTUN},
      {with(good + "xxxxxxxx", 2, std::string("\x00\x06", 2)), &ErrBadLength},
      {with(good, 2, std::string("\x00\x04", 2)), &ErrBadLength},
      {overrun, &ErrBadAttribute},
  };
  // A length of 6 fails for not being a multiple of 4, though 8 bytes follow; a length of 4 fails
  // because nothing follows the header.
  for (const auto& c : cases) {
    auto m = parse(c.msg);
    ASSERT_FALSE(m) << c.err->text;
    EXPECT_TRUE(m.error().Is(*c.err)) << m.error().message();
  }
}

TEST(STUNIntegrity, AShortOrMissingMACNeverVerifies) {
  TxID tx{};
  builder b(0x0003, tx);
  // An HMAC-SHA1 value is 20 bytes; this one has 16.
  b.add(AttrMessageIntegrity, std::string(16, 'x'));
  EXPECT_FALSE(parse(b.bytes())->checkIntegrity("k"));
  builder none(0x0003, tx);
  none.add(AttrUsername, "u");
  EXPECT_FALSE(parse(none.bytes())->checkIntegrity("k"));
  // Signed, then attributes appended after the MAC: still valid for the
  // signed part, and keepSigned drops what came after.
  builder s(0x0008, tx);
  s.add(AttrLifetime, "1234");
  s.integrity("k");
  s.add(AttrXorPeerAddress, "appended");
  auto m = parse(s.fingerprint());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->checkIntegrity("k"));
  m->keepSigned();
  // The lifetime and the MAC remain; the peer address and the fingerprint came after the MAC.
  EXPECT_EQ(m->attrs.size(), 2u);
  EXPECT_FALSE(m->get(AttrXorPeerAddress));
}

TEST(STUNAddress, FamiliesAndTheirFaults) {
  TxID tx{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  auto mapped = ip::udp::endpoint(ip::make_address("::ffff:10.1.2.3"), 4000);
  std::string v = xorAddr(mapped, tx);
  // One reserved byte, the family, two of port and four of address: the mapped address is written
  // as plain IPv4, family 1.
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(parseXorAddr(v, tx)->address(), ip::make_address("10.1.2.3"));
  auto six = ip::udp::endpoint(ip::make_address("2001:db8::1"), 5000);
  std::string v6 = xorAddr(six, tx);
  ASSERT_EQ(v6.size(), 20u);
  EXPECT_EQ(v6[1], 2);
  EXPECT_EQ(*parseXorAddr(v6, tx), six);
  // Bytes past the 20 that the family needs are ignored.
  EXPECT_EQ(*parseXorAddr(v6 + "extra", tx), six);

  std::string fam3 = v;
  fam3[1] = 3;
  EXPECT_TRUE(parseXorAddr(fam3, tx).error().Is(ErrAddressFamily));
  EXPECT_TRUE(parseXorAddr(v.substr(0, 7), tx).error().Is(ErrShortAddress));
  EXPECT_TRUE(parseXorAddr(v6.substr(0, 19), tx).error().Is(ErrShortAddress));
}

TEST(STUNChannelData, LengthMustFitTheDatagram) {
  // A first byte from 0x40 to 0x7f marks channel data, and the four header bytes must be there;
  // zero data is allowed.
  EXPECT_TRUE(isChannelData(std::string("\x40\x00\x00\x00", 4)));
  EXPECT_TRUE(isChannelData(std::string("\x7f\xff\x00\x00", 4)));
  EXPECT_FALSE(isChannelData(std::string("\x40\x00\x00", 3)));
  EXPECT_FALSE(isChannelData(std::string("\x80\x00\x00\x00", 4)));
  EXPECT_FALSE(isChannelData(std::string("\x00\x01\x00\x00", 4)));
  const std::string datagram(
      "\x40\x01\x00\x03"
      "abcXYZ",
      10);  // the data views it
  // The declared length of 3 ends the data, so XYZ is left out. In the last case 5 bytes are
  // declared and only 4 follow, so the split fails.
  auto cd = splitChannelData(datagram);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(cd->data, "abc");
  EXPECT_FALSE(
      splitChannelData(std::string("\x40\x01\x00\x05"
                                   "abcd",
                                   8)));
}

TEST(STUNErrorCode, ClassNumberAndReason) {
  // 438 is split into the hundreds, 4, and the rest, 38 or 0x26, after two zero bytes. Four bytes
  // and 11 of reason make 15.
  EXPECT_EQ(errorCode(438, "Stale Nonce"), std::string("\0\0\x04\x26Stale Nonce", 15));
}

}  // namespace
}  // namespace kelb::turn
