/*
 * Checks how channel key text becomes AES key bytes, and how those bytes are used to hash a
 * channel and encrypt packets. ParseKey and ExpandKey are pinned with sample inputs, ChannelHash
 * and CounterBlock with values that can be worked out by hand. Crypt is compared with the openssl
 * command line tool, which gets the same key and counter block, so these tests need that program.
 * The last test chains the pieces: text key, hash, encryption and envelope, then the same path
 * backwards through the parsers.
 */
#include "meshtastic/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "meshtastic/codec.hpp"
#include "meshtastic/tools.hpp"
#include "takproto/hex.hpp"

namespace kelb::meshtastic {
namespace {

using takproto::testing::Hex;
using takproto::testing::Unhex;

// The 16 bytes that the one-byte key 01 stands for. Other one-byte keys change just the last byte:
// 02 ends in 02 and FF ends in FF.
const std::string kDefault = Unhex("D4 F1 BB 3A 20 29 07 59 F0 BC FF AB CF 4E 69 01");

// A decoded key of one byte picks a variant of kDefault, with 00 meaning no key; 2 to 16 bytes are
// filled with zeros to 16, and 17 to 32 bytes to 32. The word none must be recognised before
// decoding, because its four letters are also valid base64 and would otherwise give a three-byte
// key padded to 16. Both base64 alphabets are accepted, and white space is dropped at the ends.
TEST(MeshKeys, ParseKey) {
  struct Case {
    std::string text;
    std::string key;  // hex
  } cases[] = {
      {"", Hex(kDefault)},
      {"AQ==", Hex(kDefault)},
      {" AQ== ", Hex(kDefault)},
      {"\tAQ==\r\n", Hex(kDefault)},
      {"\xC2\xA0"
       "AQ==\xE2\x80\x83",
       Hex(kDefault)},         // Unicode white space around
      {"AQ", Hex(kDefault)},   // unpadded, through the URL-safe reading
      {"AQ=", Hex(kDefault)},  // short padding is dropped the same way
      {"1PG7OiApB1nwvP+rz05pAQ==", Hex(kDefault)},
      {"Ag==", "D4 F1 BB 3A 20 29 07 59 F0 BC FF AB CF 4E 69 02"},
      {"/w==", "D4 F1 BB 3A 20 29 07 59 F0 BC FF AB CF 4E 69 FF"},  // 255: 0x01 + 254
      {"Ag", "D4 F1 BB 3A 20 29 07 59 F0 BC FF AB CF 4E 69 02"},
      {"AA==", ""},
      {"none", ""},
      {"NONE", ""},
      {"None", ""},
      {" nOnE ", ""},
      {"AQIDBAU=", "01 02 03 04 05 00 00 00 00 00 00 00 00 00 00 00"},
      {"AQI=", "01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"AAECAwQFBgcICQoLDA0ODw==", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {"AAECAwQFBgcICQoLDA0ODxA=",
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",  // 24 bytes: AES-256, never AES-192
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 00 00 00 00 00 00 00 00"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
      {"-_-_-_-_-_-_-_-_-_-_-w", "FB FF BF FB FF BF FB FF BF FB FF BF FB FF BF FB"},
      {"-_-_-_-_-_-_-_-_-_-_-w==", "FB FF BF FB FF BF FB FF BF FB FF BF FB FF BF FB"},
      {"+/+/", "FB FF BF 00 00 00 00 00 00 00 00 00 00 00 00 00"},  // whole groups need no padding
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.text);
    ASSERT_TRUE(k) << c.text << ": " << k.error().message();
    EXPECT_EQ(Hex(*k), c.key) << c.text;
  }
}

// White space inside the text is an error, and so is + or / where needed padding is missing, since
// such text is read with the URL-safe alphabet: in AQ/ the slash at index 2 is reported. A bad
// character wins over excess length, so the last row names the space at index 1 << 20 = 1048576.
// Text of 44 characters without padding makes 33 bytes, one over the limit.
TEST(MeshKeys, ParseKeyErrors) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"!!!", "meshtastic: channel key is not base64: base64: invalid data at byte 0"},
      {"AQ/", "meshtastic: channel key is not base64: base64: invalid data at byte 2"},  // unpadded "/"
      {"+AE", "meshtastic: channel key is not base64: base64: invalid data at byte 0"},  // unpadded "+"
      {"AQ ==", "meshtastic: channel key is not base64: base64: invalid data at byte 2"},
      {"AQ\n==", "meshtastic: channel key is not base64: base64: invalid data at byte 2"},
      {"AQ==AQ==", "meshtastic: channel key is not base64: base64: invalid data at byte 2"},
      {"A", "meshtastic: channel key is not base64: base64: invalid data at byte 0"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "meshtastic: channel key longer than 32 bytes"},
      {std::string(3 << 20, 'A'), "meshtastic: channel key longer than 32 bytes"},
      {std::string(1 << 20, 'A') + " " + std::string(1 << 20, 'A'),
       "meshtastic: channel key is not base64: base64: invalid data at byte 1048576"},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.text);
    // The input is cut to 40 characters because some rows are megabytes long.
    ASSERT_FALSE(k) << c.text.substr(0, 40);
    EXPECT_EQ(k.error().message(), c.err) << c.text.substr(0, 40);
  }
  EXPECT_TRUE(ParseKey("!!!").error().Is(ErrKeyNotBase64));
  EXPECT_TRUE(ParseKey(std::string(44, 'A')).error().Is(ErrKeyTooLong));
}

// ExpandKey takes raw bytes rather than base64, so sizes map directly: 2 and 16 give 16, 17 gives
// 32, 32 comes back unchanged and 33 is refused.
TEST(MeshKeys, ExpandKey) {
  EXPECT_EQ(*ExpandKey(""), "");
  // Built with an explicit length, because a literal holding just a zero byte would convert to an
  // empty string.
  EXPECT_EQ(*ExpandKey(std::string(1, '\0')), "");
  EXPECT_EQ(*ExpandKey("\x01"), kDefault);
  EXPECT_EQ(ExpandKey(std::string(2, 'k'))->size(), 16u);
  EXPECT_EQ(ExpandKey(std::string(16, 'k'))->size(), 16u);
  EXPECT_EQ(ExpandKey(std::string(17, 'k'))->size(), 32u);
  EXPECT_EQ(*ExpandKey(std::string(32, 'k')), std::string(32, 'k'));
  EXPECT_TRUE(ExpandKey(std::string(33, 'k')).error().Is(ErrKeyTooLong));
}

// The hash is the XOR of the name bytes and the key bytes. LongFast gives 0x0A and kDefault gives
// 0x02, so together they make 0x08.
TEST(MeshKeys, ChannelHash) {
  EXPECT_EQ(ChannelHash("LongFast", kDefault), 8u);
  EXPECT_EQ(ChannelHash("LongFast", ""),
            static_cast<uint32_t>('L' ^ 'o' ^ 'n' ^ 'g' ^ 'F' ^ 'a' ^ 's' ^ 't'));
  EXPECT_EQ(ChannelHash("", ""), 0u);
  // Bytes must be taken as unsigned: a sign-extended 0xFF would give 0xFFFFFFF0 here.
  EXPECT_EQ(ChannelHash("\xFF", "\x0F"), 0xF0u);
}

// The id fills bytes 0 to 3 and the sender bytes 8 to 11, both little-endian. The last four bytes
// start at zero, so CTR can count blocks there without a carry reaching the sender.
TEST(MeshCrypt, CounterBlock) {
  const auto iv = CounterBlock(0x01020304, 0x0A0B0C0D);
  EXPECT_EQ(Hex(std::string(iv.begin(), iv.end())), "04 03 02 01 00 00 00 00 0D 0C 0B 0A 00 00 00 00");
}

// openssl takes -K and -iv as hex without separators, so the spaces that Hex puts between bytes
// are removed.
std::string hexPlain(std::string_view b) {
  std::string h = Hex(b);
  std::erase(h, ' ');
  return h;
}

// What openssl enc makes of the same bytes with the same key and counter block.
std::string opensslCtr(std::string_view key, uint32_t id, uint32_t from, std::string_view data) {
  const auto in = testing::WriteFile("ctr.bin", data);
  const auto iv = CounterBlock(id, from);
  // The key length picks the cipher: 16 bytes select aes-128-ctr, 24 bytes aes-192-ctr.
  auto r = testing::runCommand(
      fmt::format("openssl enc -aes-{}-ctr -nosalt -K {} -iv {} -in {}", key.size() * 8, hexPlain(key),
                  hexPlain(std::string(iv.begin(), iv.end())), testing::shellQuote(in.string())));
  // ASSERT_EQ returns without a value, so it would not compile in a function that returns a
  // string.
  EXPECT_EQ(r.rc, 0) << "openssl enc";
  return r.out;
}

TEST(MeshCrypt, MatchesOpensslEnc) {
  std::string data;
  // The factor 37 is odd, so all 80 bytes differ after wrapping to 8 bits; i = 7 gives 270, stored
  // as 14.
  for (int i = 0; i < 80; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  const std::string k256 = *ParseKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  // Made by hand, because ParseKey pads 24 bytes to 32 and so never returns a key of this size.
  const std::string k192 = std::string(24, '\x42');
  struct Case {
    std::string key;
    uint32_t id, from;
    size_t len;
  } cases[] = {
      {kDefault, 0x01020304, 0x0A0B0C0D, 80},
      {kDefault, 0xFFFFFFFF, 0xFFFFFFFF, 37},  // id and node at their largest
      {kDefault, 1, 2, 1},
      {k256, 0x01020304, 0x0A0B0C0D, 80},
      {k256, 7, 0x12345678, 33},
      {k192, 7, 8, 50},  // Crypt takes any AES key length
  };
  for (const auto& c : cases) {
    const std::string in = data.substr(0, c.len);
    auto out = Crypt(c.key, c.id, c.from, in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), in.size());
    EXPECT_EQ(Hex(*out), Hex(opensslCtr(c.key, c.id, c.from, in))) << c.key.size() << " " << c.id;
  }
}

// CTR XORs the data with a key stream, so a second Crypt with the same key, id and sender restores
// the plaintext. Changing either number changes the stream.
TEST(MeshCrypt, Properties) {
  const std::string data = "the marshalled data of a packet, longer than one block";
  auto once = Crypt(kDefault, 2, 0x1234, data);
  ASSERT_TRUE(once);
  EXPECT_NE(*once, data);
  EXPECT_EQ(*Crypt(kDefault, 2, 0x1234, *once), data);
  EXPECT_NE(*Crypt(kDefault, 1, 0x1234, data), *once);
  EXPECT_NE(*Crypt(kDefault, 2, 0x1235, data), *once);
  EXPECT_EQ(*Crypt("", 2, 0x1234, data), data);
  EXPECT_EQ(*Crypt(kDefault, 2, 0x1234, ""), "");
  // Crypt does not expand keys. Short ones must pass through ParseKey or ExpandKey first.
  for (size_t n : {1u, 5u, 15u, 17u, 31u, 33u}) {
    auto r = Crypt(std::string(n, 'k'), 1, 1, data);
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(ErrKeySize));
    EXPECT_EQ(r.error().message(), fmt::format("meshtastic: invalid AES key size {}", n));
  }
}

// The way a gateway's packet travels: Data encrypted into a packet, the
// packet in an envelope, and back again.
TEST(MeshCrypt, EncryptedPacketRoundTrip) {
  const std::string key = *ParseKey("AQ==");
  TAKPacket tak;
  tak.Callsign = "Alpha";
  tak.DeviceCallsign = "ANDROID-0123456789";
  tak.Team = 10;
  tak.Role = 1;
  tak.PLI = PLI{.LatI = 523000000, .LonI = 48000000, .Altitude = 40, .Speed = 3, .Course = 180};
  Data d{.Portnum = kPortATAK, .Payload = tak.Marshal()};
  Envelope env;
  env.Packet.emplace();
  env.Packet->From = 0x1A2B3C4D;
  env.Packet->To = kBroadcast;
  env.Packet->ID = 0xCAFEBABE;
  env.Packet->Channel = ChannelHash("LongFast", key);
  // ID and From must be set before this line, because they form the counter block. They travel
  // unencrypted in the packet, which lets the receiver rebuild the block below.
  env.Packet->Encrypted = *Crypt(key, env.Packet->ID, env.Packet->From, d.Marshal());
  env.ChannelID = "LongFast";
  env.GatewayID = "!1a2b3c4d";
  const std::string wire = env.Marshal();

  auto [got, err] = ParseEnvelope(wire);
  ASSERT_FALSE(err);
  EXPECT_EQ(got.Packet->Channel, 8u);
  auto plain = Crypt(key, got.Packet->ID, got.Packet->From, got.Packet->Encrypted);
  ASSERT_TRUE(plain);
  auto [data, derr] = ParseData(*plain);
  ASSERT_FALSE(derr);
  EXPECT_EQ(data.Portnum, kPortATAK);
  auto [back, terr] = ParseTAK(data.Payload);
  ASSERT_FALSE(terr);
  EXPECT_EQ(back.DeviceCallsign, "ANDROID-0123456789");
  ASSERT_TRUE(back.PLI);
  EXPECT_EQ(back.PLI->LatI, 523000000);
  // openssl decrypts what the gateway would have sent.
  EXPECT_EQ(opensslCtr(key, 0xCAFEBABE, 0x1A2B3C4D, got.Packet->Encrypted), d.Marshal());
}

}  // namespace
}  // namespace kelb::meshtastic
