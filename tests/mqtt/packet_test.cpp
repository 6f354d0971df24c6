// The packet layer byte for byte: readPacket over a real loopback socket,
// the builder, PUBLISH, the body parsers, the filter and topic rules and
// matching.
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt/conn.hpp"
#include "mqtt/harness.hpp"

namespace kelb::mqtt::test {
namespace {

// Reads one packet through Conn from a socket that received exactly input
// and was then closed by its writer.
Result<Packet> readFrom(Io& io, const std::string& input, std::size_t limit) {
  FakeBroker listener;  // only a listening socket here
  net::ip::tcp::socket sock(io.io());
  // The blocking connect finishes once the kernel has queued the connection on the listening
  // socket, so one thread can connect first and accept afterwards.
  sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listener.port)});
  auto peer = listener.accept();
  // Sent from a thread: a large input does not fit the socket buffers.
  std::thread writer([&] {
    // If the reader has already gone, send returns false and raises no signal. The half-close
    // after it gives the reader an end of stream behind the last byte, which the case with a
    // truncated body depends on.
    peer->send(input);
    ::shutdown(peer->fd(), SHUT_WR);
  });
  auto conn = std::make_shared<Conn>(server::makeTcpStream(std::move(sock)));
  // The lambda captures nothing. The connection and the limit travel as parameters, which the
  // coroutine copies into its own frame, so it does not lean on the lambda object.
  auto p = io.run([](std::shared_ptr<Conn> c, std::size_t lim) -> net::awaitable<Result<Packet>> {
    co_return co_await c->readPacket(lim);
  }(conn, limit));
  // Closing comes before the join, so that a writer still blocked on input the reader gave up on
  // is not waited for while the connection stays open.
  conn->close();
  // The thread uses peer and input by reference, so it must end before this function returns.
  // Destroying a std::thread that is still joinable would also terminate the program.
  writer.join();
  return p;
}

TEST(MqttPacket, ReadPacketTable) {
  Io io;
  struct Case {
    std::string input;
    std::size_t limit;
    // Type and bodyLen are compared when err is null; the refused cases carry zeros there.
    int type;
    std::size_t bodyLen;  // expected body length when it succeeds
    const ErrorId* err;   // the fixed error, or null
  };
  // The body sizes sit on the edges of the length encoding, seven bits per byte with the low group
  // first: 128 is 80 01, the first to need two bytes, and 16383 is FF 7F, the last to fit in them
  // (127 + 127 * 128).
  std::string body128(128, 'x');
  std::string body16383(16383, 'y');
  std::string big(1048576, 'z');
  // The limit is inclusive: 80 80 40 is 64 * 16384 = 1048576 and passes a limit of 1048576, while
  // 81 80 40 is one more and is refused. A fourth length byte with its high bit still set is
  // malformed, whatever follows.
  std::vector<Case> cases = {
      {bytes({0xC0, 0x00}), 1024, 12, 0, nullptr},
      {bytes({0x30, 0x80, 0x01}) + body128, 1024, 3, 128, nullptr},
      {bytes({0x30, 0xFF, 0x7F}) + body16383, 16383, 3, 16383, nullptr},
      // The largest length is decoded, then refused by any smaller limit
      // before a body byte is read.
      {bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), 1048576, 0, 0, &ErrTooLarge},
      {bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), kMaxRemaining, 0, 0, &ErrMalformed},
      {bytes({0x30, 0x80, 0x80, 0x40}) + big, 1048576, 3, 1048576, nullptr},
      {bytes({0x30, 0x81, 0x80, 0x40}), 1048576, 0, 0, &ErrTooLarge},
      // The stream ends inside the body: the reader's own end of stream.
      {bytes({0x30, 0x0A, 0x00}), 1024, 0, 0, &ErrEnded},
  };
  for (const auto& c : cases) {
    // Six bytes cover the header and keep a body of a megabyte out of the failure message; substr
    // copes with shorter inputs.
    SCOPED_TRACE(hex(c.input.substr(0, 6)));
    auto p = readFrom(io, c.input, c.limit);
    if (c.err) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Is(*c.err)) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Type, c.type);
    // Zero holds for each successful case because their first bytes, C0 and 30, have an empty low
    // half.
    EXPECT_EQ(p->Flags, 0);
    EXPECT_EQ(p->Body.size(), c.bodyLen);
  }
  // The largest length that four bytes express.
  auto h = ScanHeader(bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), kMaxRemaining);
  // Both layers are tested before the next line dereferences them: the result itself and the value
  // inside it.
  ASSERT_TRUE(h && *h);
  // Four groups of seven one-bits give 128^4 - 1 = 268435455.
  EXPECT_EQ((*h)->Length, 268435455u);
  // The input stops after the fourth length byte, so the verdict must come from that byte's high
  // bit without asking for a fifth.
  EXPECT_EQ(ScanHeader(bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), kMaxRemaining).error().message(),
            "mqtt: malformed packet");
  EXPECT_EQ(ScanHeader(bytes({0x30, 0x81, 0x80, 0x40}), 1048576).error().message(), "mqtt: packet too large");
}

TEST(MqttPacket, ReadsPacketsBackToBackAndKeepsFlags) {
  Io io;
  std::string two = bytes({0x32, 0x03, 'a', 'b', 'c', 0xD0, 0x00});
  FakeBroker listener;
  net::ip::tcp::socket sock(io.io());
  sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listener.port)});
  auto peer = listener.accept();
  // Seven bytes fit the socket buffer, so no writer thread is needed. Both packets go out in one
  // send, so bytes of the second may arrive with the first and must not be lost. The peer stays
  // open, so a read that waited for end of stream would run into the time limit of run.
  peer->send(two);
  auto conn = std::make_shared<Conn>(server::makeTcpStream(std::move(sock)));
  auto both = io.run([](std::shared_ptr<Conn> c) -> net::awaitable<std::vector<Packet>> {
    std::vector<Packet> out;
    for (int i = 0; i < 2; ++i) {
      auto p = co_await c->readPacket(100);
      // A failed read is skipped here and shows up as a wrong count below, which is asserted
      // before the elements are indexed.
      if (p) out.push_back(*p);
    }
    co_return out;
  }(conn));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Type, 3);
  EXPECT_EQ(both[0].Flags, 2);
  EXPECT_EQ(both[0].Body, "abc");
  EXPECT_EQ(both[1].Type, 13);
}

TEST(MqttPacket, BuilderWritesTheRemainingLength) {
  std::string a(150, 'a'), b(50, 'b');
  std::string p = BuildPacket(0x30, {a, b});
  // The parts are counted together: 150 + 50 = 200 = 72 + 1 * 128, written as C8 (72 with the high
  // bit) and 01. The whole packet is 1 + 2 + 200 = 203 bytes.
  EXPECT_EQ(hex(p.substr(0, 3)), "30 C8 01");
  EXPECT_EQ(p.size(), 203u);
  EXPECT_EQ(p.substr(3), a + b);
  EXPECT_EQ(hex(BuildPacket(0x30, {std::string(127, 'x')}).substr(0, 2)), "30 7F");
  EXPECT_EQ(hex(BuildPacket(0xC0, {})), "C0 00");
  // 16384 is the first length that takes three bytes: two empty groups with the high bit set, then
  // 1.
  EXPECT_EQ(hex(BuildPacket(0x30, {std::string(16384, 'x')}).substr(0, 4)), "30 80 80 01");
}

TEST(MqttPacket, PublishPacket) {
  // At QoS 0 the id 77 is left out, so the length is 2 + 3 + 2 = 7.
  EXPECT_EQ(hex(publishPacket("a/b", "hi", 0, 77)), "30 07 00 03 61 2F 62 68 69");
  // QoS sits one bit up in the first byte, so 1 gives 32. The id goes between topic and payload,
  // high byte first.
  EXPECT_EQ(hex(publishPacket("a/b", "hi", 1, 0x0102)), "32 09 00 03 61 2F 62 01 02 68 69");
  // 35 is 30 with QoS 2 shifted to 4, plus the low bit set by the last argument.
  EXPECT_EQ(hex(publishPacket("a/b", "hi", 2, 7, true)), "35 09 00 03 61 2F 62 00 07 68 69");
  EXPECT_EQ(hex(publishPacket("a", "")), "30 03 00 01 61");
  EXPECT_EQ(hex(publishPacket("a", "", 1, 9)), "32 05 00 01 61 00 09");
  // What the parser makes of them again.
  std::string p = publishPacket("t", std::string("\x00\x01", 2), 1, 5);
  // The low half of the first byte carries the flags. Skipping two bytes is right because this
  // body is 7 bytes long and its length takes a single byte.
  auto pub = ParsePublish(static_cast<uint8_t>(p[0]) & 0x0F, std::string_view(p).substr(2));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Topic, "t");
  EXPECT_EQ(pub->QoS, 1);
  EXPECT_EQ(pub->ID, 5);
  // The explicit length keeps the leading zero byte; a plain C string would end before it.
  EXPECT_EQ(pub->Payload, std::string_view("\x00\x01", 2));
}

TEST(MqttPacket, Filters) {
  // Empty levels are allowed, so a lone slash and a double slash pass.
  for (const char* f : {"sport/#", "#", "+", "+/+/x", "/", "a//b", "a/+/#"}) EXPECT_TRUE(validFilter(f)) << f;
  // These are std::string because one holds a zero byte. The last is one byte longer than a
  // two-byte length prefix can express.
  for (std::string f : {std::string(""), std::string("sport#"), std::string("sport/#/x"), std::string("a+/b"),
                        std::string("sp+rt"), std::string("a/#x"), std::string("a\0b", 3),
                        std::string(65536, 'a')}) {
    EXPECT_FALSE(validFilter(f)) << f;
  }
}

TEST(MqttPacket, TopicNames) {
  EXPECT_TRUE(ValidTopic("msh/2/e/x"));
  EXPECT_TRUE(ValidTopic(std::string(65535, 'a')));
  // The refused bytes at every place of a word and of the tail after it.
  for (std::string t : {std::string("a/+"), std::string("a/#"), std::string(""), std::string("a\0b", 3),
                        std::string(65536, 'a'), std::string("msh/US/2/e+"), std::string("msh/US/2#"),
                        std::string("msh/US/\0/x", 10), std::string("+msh/US/2/e/x")}) {
    // Counted in groups of eight, the zero byte is the last of its first group (index 7), the #
    // opens the tail (index 8), and a + stands at index 10 and at index 0.
    EXPECT_FALSE(ValidTopic(t)) << t;
  }
}

TEST(MqttPacket, MatchTable) {
  struct Row {
    const char* filter;
    const char* topic;
    bool match;
  };
  for (const Row& r : std::initializer_list<Row>{{"a/#", "a", true},
                                                 {"a/#", "a/b/c", true},
                                                 {"a/+", "a/b", true},
                                                 {"a/+", "a/", true},
                                                 {"a/+", "a", false},
                                                 {"a/+", "a/b/c", false},
                                                 {"a/+/c", "a//c", true},
                                                 {"#", "a", true},
                                                 {"#", "$SYS/x", false},
                                                 {"+/x", "$SYS/x", false},
                                                 {"$SYS/#", "$SYS/x", true},
                                                 {"a/b", "a/b/c", false},
                                                 {"a/b", "a", false},
                                                 {"a/b", "a/b", true},
                                                 {"/", "/", true},
                                                 {"+", "", true},
                                                 {"+/+", "/", true},
                                                 {"a/b", "a/c", false},
                                                 // Long literal stretches, compared a word at a time.
                                                 {"msh/US/2/e/#", "msh/US/2/e/LongFast/!a1b2c3d4", true},
                                                 {"msh/US/2/e/+/+", "msh/US/2/e/LongFast/!a1b2c3d4", true},
                                                 {"msh/US/2/e/+", "msh/US/2/e/LongFast/!a1b2c3d4", false},
                                                 {"msh/US/2/map/#", "msh/US/2/e/LongFast", false},
                                                 {"msh/+/2/json/#", "msh/US/2/json/x", true},
                                                 {"abcdefgh", "abcdefgh", true},
                                                 {"abcdefgh", "abcdefghi", false},
                                                 {"abcdefghi", "abcdefgh", false},
                                                 {"abcdefgh/#", "abcdefgh", true},
                                                 {"abcdefgh/+", "abcdefgh/", true},
                                                 {"abcdefgh/ijklmnop/#", "abcdefgh/ijklmnop", true},
                                                 {"abcdefgh/ijklmnoq", "abcdefgh/ijklmnop", false},
                                                 {"abcdefg+/x", "abcdefg+/x", true},
                                                 {"+/status", "msh/status", true},
                                                 {"+/status", "msh/statu", false}}) {
    // Match does not check its arguments: "abcdefg+/x" is compared literally because its + does
    // not fill a level, and the empty topic matches "+", although validFilter refuses such a
    // filter and ValidTopic an empty name.
    EXPECT_EQ(Match(r.filter, r.topic), r.match) << r.filter << " " << r.topic;
  }
}

TEST(MqttPacket, ConnectBodies) {
  std::string full = connectPacket("MQTT", 4, "gw1", 30, "u", "p");
  // The body is 21 bytes, so the fixed header before it is two bytes.
  auto c = ParseConnect(std::string_view(full).substr(2));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Protocol, "MQTT");
  EXPECT_EQ(c->Level, 4);
  EXPECT_EQ(c->KeepAlive, 30);
  EXPECT_EQ(c->ClientID, "gw1");
  EXPECT_TRUE(c->HasUser && c->HasPassword);
  EXPECT_EQ(c->User, "u");
  EXPECT_EQ(c->Password, "p");
  // A will is read and dropped; the user name after it is still found.
  std::string body;
  AppendString(body, "MQIsdp");
  body.push_back(3);
  // The flags announce a user name (80) and a will (04) but no password. The fields must follow in
  // this order: client id, will topic, will message, user name.
  body.push_back(static_cast<char>(0x80 | 0x04));
  AppendU16(body, 0);
  AppendString(body, "id");
  AppendString(body, "will/t");
  AppendString(body, "bye");
  AppendString(body, "user");
  body += "trailing bytes";
  auto w = ParseConnect(body);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->User, "user");
  // The bytes after the user name are neither an error nor taken for a password, since the flag
  // for one is clear.
  EXPECT_FALSE(w->HasPassword);
  // Every cut short of a field it announces is malformed.
  std::string_view fb(full.data() + 2, full.size() - 2);
  // The loop stops short of the full 21 bytes. At n = 18 the user name is complete, yet the parse
  // still fails because the flags promise a password.
  for (std::size_t n = 0; n < fb.size(); ++n) {
    auto r = ParseConnect(fb.substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(ErrMalformed));
  }
}

TEST(MqttPacket, SubscribeAndUnsubscribeBodies) {
  std::string s = subscribePacket(7, {"a/#", "a/#x"});
  auto sub = ParseSubscribe(std::string_view(s).substr(2));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->ID, 7);
  ASSERT_EQ(sub->Filters.size(), 2u);
  // The parser hands over a filter that validFilter would refuse, so checking filters is left to
  // its caller.
  EXPECT_EQ(sub->Filters[1], "a/#x");
  EXPECT_FALSE(ParseSubscribe(bytes({0x00, 0x07})));                   // no entry
  EXPECT_FALSE(ParseSubscribe(bytes({0x00, 0x07, 0x00, 0x01, 'a'})));  // no QoS byte
  EXPECT_FALSE(ParseSubscribe(bytes({0x00})));
  std::string unsub = bytes({0x00, 0x09, 0x00, 0x01, 'a', 0x00, 0x05, 'b'});
  auto u = ParseUnsubscribe(unsub);  // views into unsub
  // The second entry announces five bytes and has one. It is dropped while the id and the first
  // filter are kept, whereas ParseSubscribe fails on a cut entry.
  EXPECT_EQ(u.ID, 9);
  ASSERT_EQ(u.Filters.size(), 1u);
  EXPECT_EQ(u.Filters[0], "a");
  // A body too short for an id gives 0, not an error, so a caller has to look at the value.
  EXPECT_EQ(ParseUnsubscribe(bytes({0x01})).ID, 0);
}

}  // namespace
}  // namespace kelb::mqtt::test
