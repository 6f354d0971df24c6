// RTMP ingest against a server on 127.0.0.1, byte by byte where the
// protocol fixes the bytes, and the chunk reader on its own over memory.
#include "media/rtmp_server.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "media/h264.hpp"
#include "media/rtp.hpp"
#include "rtmp_client.hpp"

namespace kelb::media::test {
namespace {

// Checks the RTMP server from both ends: the chunk reader and the configuration parsers are called
// directly on byte strings, while the server tests talk to a live rig over a socket. Those follow
// one path, from handshake, connect and publish through H.264 and AAC messages to the RTP packets
// a registry subscriber receives. Refusals are checked twice, in the status sent to the client and
// in the log line for the connection. The server works on its own threads, so its effects on the
// log and registry are mostly awaited with eventually() instead of read at once.
const amfValue& field(const amfValue& obj, const char* key) {
  // Static, because the function returns a reference and a missing key needs an object that
  // outlives the call.
  static const amfValue none;
  const auto* o = obj.as<amfObject>();
  if (!o) return none;
  auto it = o->find(key);
  return it == o->end() ? none : it->second;
}

// Every message of a byte string fed in pieces of the given size.
Result<std::vector<rtmpMessage>> feedAll(rtmpChunkReader& rd, std::string_view in, std::size_t piece) {
  std::vector<rtmpMessage> out;
  std::string buf;
  while (!in.empty() || !buf.empty()) {
    std::size_t n = std::min(piece, in.size());
    buf.append(in.substr(0, n));
    in.remove_prefix(n);
    for (;;) {
      std::optional<rtmpMessage> m;
      bool chunk = false;
      auto used = rd.Feed(buf, m, chunk);
      if (!used) return std::unexpected(used.error());
      buf.erase(0, *used);
      if (m) out.push_back(std::move(*m));
      if (*used == 0) break;
    }
    // The input is finished and the rest is an incomplete chunk. Without this exit the outer loop
    // would spin forever; the leftover bytes are not reported as an error.
    if (in.empty() && !buf.empty()) break;
  }
  return out;
}

TEST(RTMPChunkReader, HeadersTimestampsAndSplits) {
  std::string payload(300, 'p');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  std::string in = chunked(4, 9, 1000, 1, payload);  // 128 + 128 + 44
  // A format 2 header: a delta of 40 on the next message of chunk stream 4.
  std::string second = {char(0x84)};
  putBE(second, 40, 3);
  second += std::string(300, 'q').substr(0, 128);
  second.push_back(char(0xc4));
  second += std::string(128, 'q');
  second.push_back(char(0xc4));
  second += std::string(44, 'q');
  // A format 3 header starting a message adds the delta once more.
  std::string third = {char(0xc4)};
  third += std::string(128, 'r');
  third.push_back(char(0xc4));
  third += std::string(128, 'r');
  third.push_back(char(0xc4));
  third += std::string(44, 'r');
  // An extended timestamp, carried again by its format 3 chunks.
  std::string ext = chunked(5, 8, 0x01000000, 1, std::string(200, 'e'));
  std::string all = in + second + third + ext;
  // One byte at a time cuts each header at every possible place; the last size delivers everything
  // at once.
  for (std::size_t piece : {std::size_t(1), std::size_t(7), all.size()}) {
    SCOPED_TRACE(piece);
    rtmpChunkReader rd;
    auto msgs = feedAll(rd, all, piece);
    ASSERT_TRUE(msgs) << msgs.error().message();
    ASSERT_EQ(msgs->size(), 4u);
    EXPECT_EQ((*msgs)[0].Payload, payload);
    EXPECT_EQ((*msgs)[0].Timestamp, 1000u);
    EXPECT_EQ((*msgs)[0].Type, 9);
    EXPECT_EQ((*msgs)[0].StreamID, 1u);
    EXPECT_EQ((*msgs)[1].Timestamp, 1040u);
    EXPECT_EQ((*msgs)[1].Payload, std::string(300, 'q'));
    EXPECT_EQ((*msgs)[2].Timestamp, 1080u);
    EXPECT_EQ((*msgs)[3].Timestamp, 0x01000000u);
    EXPECT_EQ((*msgs)[3].Payload, std::string(200, 'e'));
    // Received counts headers as well as payload.
    EXPECT_EQ(rd.Received, all.size());
  }
  // Two-byte and three-byte chunk stream ids.
  rtmpChunkReader rd;
  // A low part of 0 in the first byte means the id follows in one byte, plus 64: 10 + 64 = 74. A
  // low part of 1 means two bytes, low one first.
  std::string two = chunked(0, 20, 0, 0, "ab");
  two.insert(1, 1, char(10));  // id 74
  std::string three = chunked(1, 20, 0, 0, "cd");
  three.insert(1, "\x01\x02");  // id 2 * 256 + 1 + 64
  auto msgs = feedAll(rd, two + three, 1);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].Payload, "cd");
}

TEST(RTMPChunkReader, Refusals) {
  struct Case {
    const char* name;
    std::string in;
    const ErrorId* err;
  };
  std::string streams;
  // The ids run from 64 to 129, all different. Their messages are empty and so complete at once,
  // which shows that a finished message does not give its chunk stream back.
  for (int i = 0; i < 66; ++i) {
    std::string c = chunked(0, 20, 0, 0, "");
    c.insert(1, 1, static_cast<char>(i));
    streams += c;
  }
  // The large sizes exist only in the header: offset 4 is the length field, after the first byte
  // and the 3-byte time. 0x800001 is 8 MiB + 1 and 0x100001 is 1 MiB + 1, so the refusal has to
  // come before any body is read. In the first case 0x43 is format 1 on a chunk stream that has no
  // earlier header to build on.
  std::vector<Case> cases = {
      {"first chunk without a full header", std::string("\x43\x00\x00\x00\x00\x00\x05\x14", 8),
       &ErrChunkNoHeader},
      {"66th chunk stream", streams, &ErrChunkStreams},
      {"audio over 8 MiB", chunked(4, 8, 0, 1, "").replace(4, 3, std::string("\x80\x00\x01", 3)),
       &ErrRTMPTooLarge},
      {"command over 1 MiB", chunked(3, 20, 0, 0, "").replace(4, 3, std::string("\x10\x00\x01", 3)),
       &ErrRTMPTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtmpChunkReader rd;
    auto r = feedAll(rd, c.in, c.in.size());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().message();
  }
  // Unfinished messages on many chunk streams together hold at most 16 MiB.
  rtmpChunkReader rd;
  // Set directly, so no Set Chunk Size message is needed and each first chunk can hold 1 MiB.
  rd.ChunkSize = 1 << 20;
  std::string many;
  // 27 chunk streams with 1 MiB each would hold 27 MiB. Each message is only 2 MiB long and 27
  // streams are allowed, so the total is the one limit that can trip.
  for (int i = 3; i < 30; ++i) {
    std::string c = chunked(i, 9, 0, 1, std::string(2 << 20, 'v'), 1 << 20);
    many += c.substr(0, 12 + (1 << 20));  // the first chunk of each only
  }
  auto r = feedAll(rd, many, 1 << 16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRTMPTooLarge));
}

TEST(RTMPConfig, AVCAndAAC) {
  // Five bytes go first: frame type and codec, packet type, and the 3-byte composition time.
  auto v = parseAVCConfig(avcSequenceHeader().substr(5));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->sps, kSPS);
  EXPECT_EQ(v->pps, kPPS);
  EXPECT_TRUE(parseAVCConfig("\x01\x42").error().Is(ErrBadAVCConfig));
  // The first byte, the version, is 2 instead of 1. The next case announces an SPS of 0x0020 = 32
  // bytes with a single byte left.
  EXPECT_TRUE(
      parseAVCConfig(std::string("\x02\x42\xc0\x1e\xff\xe1\x00\x00\x01", 9)).error().Is(ErrBadAVCConfig));
  EXPECT_TRUE(
      parseAVCConfig(std::string("\x01\x42\xc0\x1e\xff\xe1\x00\x20\x67", 9)).error().Is(ErrBadAVCConfig));
  // A well-formed record with an empty PPS gets its own error, apart from the malformed ones.
  EXPECT_TRUE(parseAVCConfig(avcSequenceHeader(kSPS, "").substr(5)).error().Is(ErrAVCNoParams));

  struct Case {
    std::string cfg;
    int rate, channels;
  };
  // The fields are 5 bits of object type, 4 of rate index and 4 of channels: 0x1210 is 00010 0100
  // 0010, index 4 for 44100 and 2 channels. The last entry has 0 in the channel field and is
  // reported as stereo.
  for (const auto& c : std::vector<Case>{{"\x12\x10", 44100, 2},
                                         {"\x11\x90", 48000, 2},
                                         {"\x12\x08", 44100, 1},
                                         {std::string("\x12\x00", 2), 44100, 2}}) {
    auto a = parseAACConfig(c.cfg);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rate, c.rate);
    EXPECT_EQ(a->channels, c.channels);
    EXPECT_EQ(a->config, c.cfg);
  }
  EXPECT_TRUE(parseAACConfig("\x17\x88").error().Is(ErrAACRate));
  EXPECT_TRUE(parseAACConfig("\x12").error().Is(ErrBadAACConfig));
}

TEST(RTMPServer, Handshake) {
  RTMPRig rig;
  rig.listen();
  {
    Client c(rig.port);
    ASSERT_TRUE(c.send("\x06" + std::string(1536, 'a')));
    EXPECT_TRUE(c.closedByPeer());
    // The refused version gets no bytes back, not even the server's own version.
    EXPECT_TRUE(c.pending().empty());
  }
  EXPECT_TRUE(eventually([&] {
    return rig.logs->has({"rtmp connection ended", "unsupported rtmp version 6"});
  }));
  Client c(rig.port);
  std::string c1(1536, '\0');
  // A varying pattern, so an echo shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<char>(i * 13 + 1);
  ASSERT_TRUE(c.send("\x03" + c1));
  while (c.pending().size() < 3073) ASSERT_TRUE(c.more());
  EXPECT_EQ(c.pending().size(), 3073u);
  EXPECT_EQ(c.pending()[0], 3);
  // The four bytes after S0 and the S1 time field, which the simple handshake leaves zero.
  EXPECT_EQ(c.pending().substr(5, 4), std::string(4, '\0'));
  EXPECT_EQ(c.pending().substr(1537), c1);
}

TEST(RTMPServer, ConnectAndCommands) {
  RTMPRig rig;
  rig.listen();
  RTMPClient c(rig.port);
  ASSERT_TRUE(c.handshake());
  // A bad value after name and transaction id still leaves a command.
  std::string cmd = amf({"connect", 7}) + "\x10\x00";
  ASSERT_TRUE(c.send(20, cmd));
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 5);
  // 0x002625a0 is 2500000, the acknowledgement window. The same number returns as peer bandwidth,
  // and the chunk size announced after it is 0x1000 = 4096. The order of the three is part of the
  // check.
  EXPECT_EQ(m->payload, std::string("\x00\x26\x25\xa0", 4));
  m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 6);
  EXPECT_EQ(m->payload, std::string("\x00\x26\x25\xa0\x02", 5));
  m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 1);
  EXPECT_EQ(m->payload, std::string("\x00\x00\x10\x00", 4));
  auto r = c.nextCommand();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], amfValue("_result"));
  // The answer repeats the transaction id of the request, which is how a client matches the two.
  EXPECT_EQ((*r)[1], amfValue(7));
  EXPECT_EQ((*r)[2], amfValue(amfObject{{"capabilities", 31}, {"fmsVer", "FMS/3,0,1,123"}}));
  EXPECT_EQ((*r)[3], amfValue(amfObject{{"code", "NetConnection.Connect.Success"},
                                        {"description", "Connection succeeded."},
                                        {"level", "status"},
                                        {"objectEncoding", 0}}));
  ASSERT_TRUE(c.command({"createStream", 4, amfValue()}));
  r = c.nextCommand();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<amfValue>{"_result", 4, amfValue(), 1}));
  ASSERT_TRUE(c.command({"FCPublish", 5, amfValue(), "cam"}));
  r = c.nextCommand();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<amfValue>{"_result", 5, amfValue(), amfUndefined{}}));
  // A larger inbound chunk size (the top bit ignored) carries a 4000-byte command whole.
  ASSERT_TRUE(c.send(1, std::string("\x80\x00\x10\x00", 4), 0, 0, 2));
  // The size was announced by hand with the top bit set, so the client's own chunk size has to be
  // changed here. The next command is a little over 4000 bytes and fits one 4096-byte chunk; a
  // server still at 128 would look for a header inside it.
  c.outChunk = 4096;
  ASSERT_TRUE(c.command({"createStream", 9, std::string(4000, 'z')}));
  r = c.nextCommand();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1], amfValue(9));
  // Only "connect" followed by a bad value ends the connection.
  ASSERT_TRUE(c.send(20, amf({"connect"}) + "\x10", 0));
  EXPECT_TRUE(c.raw().closedByPeer());
  EXPECT_TRUE(eventually([&] { return rig.logs->has({"rtmp connection ended", "bad amf0 data"}); }));
}

TEST(RTMPServer, ChunkSizeZeroAndAcknowledgement) {
  RTMPRig rig;
  rig.listen();
  // Zero would never make progress, and 16777217 is 2^24 + 1. Each value gets its own connection,
  // since the server closes it.
  for (std::uint32_t bad : {0u, 16777217u}) {
    SCOPED_TRACE(bad);
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    std::string p;
    putBE(p, bad, 4);
    ASSERT_TRUE(c.send(1, p, 0, 0, 2));
    EXPECT_TRUE(c.raw().closedByPeer());
  }
  EXPECT_TRUE(eventually([&] { return rig.logs->has({"rtmp connection ended", "bad rtmp chunk size"}); }));
  RTMPClient c(rig.port);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.setChunkSize(65536));
  // Audio before a publish is read and ignored: 40 messages of 64 KiB.
  std::string audio(65536, 'a');
  // 40 x 65536 is 2621440 bytes, past the window of 2500000 but far from a second one. The mark is
  // crossed in the 39th message.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(c.send(8, audio, 1, i * 20, 4));
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  std::uint32_t count = getBE(m->payload, 0, 4);
  EXPECT_GE(count, 2500000u);
  // The count may overshoot the window by one chunk and its header, so the server has to check
  // after each chunk and not after a larger batch.
  EXPECT_LT(count, 2500000u + 65536 + 64);
  // One acknowledgement only: the next message is the answer to connect.
  ASSERT_TRUE(c.command({"connect", 1, amfObject{{"app", "live"}}}));
  m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 5);
}

struct AuthCall {
  std::string user, pass, path;
};

TEST(RTMPServer, Credentials) {
  struct Case {
    const char* name;
    std::string app, tcUrl, publish;
    AuthCall want;
  };
  // The cases fix an order of precedence. A query on the publish name replaces the one on tcUrl as
  // a whole: in the third case the user is empty although tcUrl names alice. Within one query an
  // empty pass gives way to password, and values are percent-decoded, so c%20d becomes "c d".
  // Slashes around the app are dropped, and an empty stream name leaves the app alone as the path.
  std::vector<Case> cases = {
      {"tcUrl query",
       "live",
       "rtmp://127.0.0.1/live?user=alice&pass=secret",
       "cam1",
       {"alice", "secret", "live/cam1"}},
      {"the publish query wins",
       "live",
       "rtmp://127.0.0.1/live?user=alice&pass=secret",
       "cam1?user=bob&pass=pw",
       {"bob", "pw", "live/cam1"}},
      {"empty pass falls back to password",
       "live",
       "rtmp://127.0.0.1/live?user=alice&pass=secret",
       "cam1?pass=&password=pw2",
       {"", "pw2", "live/cam1"}},
      {"app query", "live?user=carol&pass=c%20d", "", "cam2", {"carol", "c d", "live/cam2"}},
      {"slashes around the app", "/live/", "", "", {"", "", "live"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case, so the path is free and calls starts empty.
    RTMPRig rig;
    std::mutex mu;
    std::vector<AuthCall> calls;
    rig.srv->Auth = [&](std::string_view u, std::string_view p, bool publish, std::string_view path,
                        std::string_view remote) -> Result<std::string> {
      EXPECT_TRUE(publish);
      EXPECT_TRUE(remote.starts_with("127.0.0.1:"));
      // Auth is called by the server while the test body waits for the answer, so both take the
      // lock.
      std::lock_guard lk(mu);
      calls.push_back({std::string(u), std::string(p), std::string(path)});
      return std::string(u);
    };
    rig.listen();
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.connect(tc.app, tc.tcUrl));
    ASSERT_TRUE(c.publish(tc.publish));
    auto stream = c.nextCommand();  // Stream Begin is skipped as a control message
    ASSERT_TRUE(stream);
    ASSERT_GE(stream->size(), 4u);
    EXPECT_EQ(field((*stream)[3], "code"), amfValue("NetStream.Publish.Start"));
    EXPECT_EQ(field((*stream)[3], "description"), amfValue("Publishing " + tc.want.path));
    std::lock_guard lk(mu);
    // Auth must be asked exactly once for each publish.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].user, tc.want.user);
    EXPECT_EQ(calls[0].pass, tc.want.pass);
    EXPECT_EQ(calls[0].path, tc.want.path);
  }
}

TEST(RTMPServer, Refusals) {
  RTMPRig rig;
  rig.srv->Auth = [](std::string_view u, std::string_view, bool, std::string_view,
                     std::string_view) -> Result<std::string> {
    if (u == "mallory") return Fail(ErrSignInRequired);
    return std::string(u);
  };
  rig.listen();
  // Runs a publish that must fail, and expects the error status to arrive before the connection
  // closes. An ASSERT in here leaves only the lambda, so the test goes on with the next case.
  auto refused = [&](std::string app, std::string name, std::string code, std::string desc) {
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.connect(app));
    ASSERT_TRUE(c.publish(name));
    auto v = c.nextCommand();
    ASSERT_TRUE(v);
    ASSERT_GE(v->size(), 4u);
    EXPECT_EQ((*v)[0], amfValue("onStatus"));
    EXPECT_EQ(field((*v)[3], "level"), amfValue("error"));
    EXPECT_EQ(field((*v)[3], "code"), amfValue(code));
    EXPECT_EQ(field((*v)[3], "description"), amfValue(desc));
    EXPECT_TRUE(c.raw().closedByPeer());
  };
  // An empty app and an empty name leave an empty path, which is refused.
  refused("", "", "NetStream.Publish.BadName", ErrBadPath.text);
  // The client is told how to sign in, while the log keeps the short reason checked below.
  refused("live", "cam1?user=mallory", "NetStream.Publish.Unauthorized",
          "sign in with ?user=NAME&pass=PASSWORD on the stream URL");
  EXPECT_TRUE(eventually([&] { return rig.logs->has({"rtmp connection ended", "sign in required"}); }));
  {
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.connect("live"));
    ASSERT_TRUE(c.command({"play", 3, amfValue(), "cam1"}, 1));
    auto v = c.nextCommand();
    ASSERT_TRUE(v);
    EXPECT_EQ(field((*v)[3], "code"), amfValue("NetStream.Play.Failed"));
    EXPECT_EQ(field((*v)[3], "description"), amfValue("play streams over RTSP or HLS"));
    EXPECT_TRUE(c.raw().closedByPeer());
    EXPECT_TRUE(eventually([&] {
      return rig.logs->has({"rtmp connection ended", "rtmp playback is not supported"});
    }));
  }
  {
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.connect("live"));
    ASSERT_TRUE(c.publish("hevc"));
    EXPECT_EQ(c.nextStatus(), "NetStream.Publish.Start");
    // The low four bits of the first byte are the codec id: 12 here, where H.264 has 7. Publishing
    // itself succeeds, because the codec is known only once media arrives.
    ASSERT_TRUE(c.send(9, std::string("\x1c\x00\x00\x00\x00", 5), 1, 0, 6));
    EXPECT_TRUE(c.raw().closedByPeer());
    EXPECT_TRUE(eventually([&] {
      return rig.logs->has({"rtmp connection ended", "only H.264 video is supported over RTMP"});
    }));
  }
  {
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.connect("live"));
    ASSERT_TRUE(c.publish("noconfig"));
    EXPECT_EQ(c.nextStatus(), "NetStream.Publish.Start");
    for (int i = 0; i < 201; ++i) {
      // The server may close while frames are still being sent, so a failed send ends the loop and
      // not the test.
      if (!c.send(9, avcFrame(false, 0, {"\x41p"}), 1, i * 33, 6)) break;
    }
    EXPECT_TRUE(c.raw().closedByPeer());
    EXPECT_TRUE(eventually([&] {
      return rig.logs->has({"rtmp connection ended", "the RTMP stream sent no H.264 configuration"});
    }));
    // The path was granted at publish, but a stream without a configuration never reaches the
    // registry.
    EXPECT_EQ(rig.reg.Get("live/noconfig"), nullptr);
  }
  {
    // Media held back before any configuration is bounded in bytes too.
    RTMPClient c(rig.port);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.setChunkSize(1 << 20));
    ASSERT_TRUE(c.connect("live"));
    ASSERT_TRUE(c.publish("bulky"));
    EXPECT_EQ(c.nextStatus(), "NetStream.Publish.Start");
    // 7 MiB stays below the 8 MiB allowed for one message, and six frames are far from the
    // 200-message limit, so only the total size can end the connection.
    const std::string big = avcFrame(false, 0, {"\x41" + std::string(7 << 20, 'b')});
    int sent = 0;
    for (; sent < 6; ++sent) {
      if (!c.send(9, big, 1, sent * 33, 6)) break;
    }
    EXPECT_TRUE(c.raw().closedByPeer());
    // At least four frames, 28 MiB, must leave the client before the cut, so the bound cannot be
    // set too tight.
    EXPECT_GE(sent, 4);
  }
}

// The RTP packets of a stream's subscriber, polled until n have come.
std::vector<PacketRef> packets(const SubscriberPtr& sub, std::size_t n) {
  std::vector<PacketRef> got;
  eventually([&] {
    sub->C.Drain(got, 1024);
    return got.size() >= n;
  });
  return got;
}

TEST(RTMPServer, VideoAndAudioBecomeRTP) {
  RTMPRig rig;
  rig.srv->Auth = [](std::string_view u, std::string_view, bool, std::string_view,
                     std::string_view) -> Result<std::string> { return std::string(u); };
  rig.listen();
  RTMPClient c(rig.port);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.connect("live", "rtmp://127.0.0.1/live?user=alice&pass=x"));
  ASSERT_TRUE(c.publish("cam1"));
  EXPECT_EQ(c.nextStatus(), "NetStream.Publish.Start");
  ASSERT_TRUE(c.send(18, amf({"@setDataFrame", "onMetaData", amfObject{{"width", 640}}}), 1, 0, 5));
  ASSERT_TRUE(c.send(9, avcSequenceHeader(), 1, 0, 6));
  ASSERT_TRUE(c.send(8, aacSequenceHeader(), 1, 0, 4));
  const std::string idr = "\x65" + std::string(3000, 'i');
  ASSERT_TRUE(c.send(9, avcFrame(true, 40, {idr}), 1, 1000, 6));
  ASSERT_TRUE(c.send(8, aacFrame("aac-frame-1"), 1, 1000, 4));
  ASSERT_TRUE(c.send(9, avcFrame(false, -10, {"\x41p"}), 1, 1033, 6));
  ASSERT_TRUE(c.send(9, avcFrame(true, 0, {kSPS, kPPS, "\x65k"}), 1, 2000, 6));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") != nullptr; }));
  auto st = rig.reg.Get("live/cam1");
  EXPECT_EQ(st->Publisher, "alice");
  EXPECT_TRUE(st->Source.starts_with("rtmp 127.0.0.1:")) << st->Source;
  ASSERT_TRUE(st->Desc);
  ASSERT_EQ(st->Desc->Tracks.size(), 2u);
  EXPECT_EQ(st->Desc->Tracks[0].Codec, "H264");
  EXPECT_EQ(st->Desc->Tracks[1].Codec, "MPEG4-GENERIC");
  EXPECT_EQ(st->Desc->Tracks[1].ClockRate, 44100);
  EXPECT_EQ(st->Desc->Tracks[1].Channels, 2);
  EXPECT_EQ(st->Desc->Tracks[0].H264Params(), std::make_pair(kSPS, kPPS));
  EXPECT_TRUE(rig.logs->has({"video stream started", "path=live/cam1", "user=alice", "protocol=rtmp"}));
  // The stream starts at the first media after both headers: the key frame
  // with SPS and PPS put before it (5 packets), the audio frame, the P
  // frame, the key frame with its own parameter sets (3 packets).
  ASSERT_TRUE(eventually([&] { return st->PacketsIn.load() == 10; })) << st->PacketsIn.load();
  // Subscribing after the first ten packets are counted means this reader sees just the two
  // messages sent next.
  auto sub = *st->Subscribe(1024);
  ASSERT_TRUE(c.send(8, aacFrame(std::string(300, 's')), 1, 2000, 4));
  ASSERT_TRUE(c.send(9, avcFrame(false, 0, {"\x41last"}), 1, 2033, 6));
  auto got = packets(sub, 2);
  ASSERT_EQ(got.size(), 2u);
  auto a = ParseRTP(got[0]->Data);
  ASSERT_TRUE(a);
  EXPECT_EQ(got[0]->Track, 1);
  EXPECT_TRUE(a->Header.Marker);
  EXPECT_EQ(a->Header.PayloadType, 97);
  // The RTMP time in milliseconds is scaled to the track's clock: 2000 x 44100 / 1000 = 88200.
  EXPECT_EQ(a->Header.Timestamp, 88200u);
  EXPECT_EQ(a->Header.Seq, 1);                                             // the second audio packet
  // The first two bytes give the length of the AU headers in bits, 16. The next two hold the frame
  // size above 3 index bits: 300 << 3 = 2400 = 0x0960.
  EXPECT_EQ(a->Payload.substr(0, 4), std::string("\x00\x10\x09\x60", 4));  // 300 << 3
  EXPECT_EQ(a->Payload.substr(4), std::string(300, 's'));
  auto v = ParseRTP(got[1]->Data);
  ASSERT_TRUE(v);
  EXPECT_EQ(got[1]->Track, 0);
  EXPECT_EQ(v->Header.Timestamp, 2033u * 90);
  EXPECT_EQ(v->Payload, "\x41last");
  c.raw().close();
  EXPECT_TRUE(eventually([&] { return rig.reg.Get("live/cam1") == nullptr; }));
  // A client that simply hangs up is a normal end and gets no warning.
  EXPECT_FALSE(rig.logs->has({"rtmp connection ended"}));
}

// What went out before the first reader: recorded through the publish hook.
TEST(RTMPServer, PendingMediaInOrderAndTimestamps) {
  RTMPRig rig;
  SubscriberPtr sub;
  std::string sdp;
  std::atomic<bool> ready{false};
  rig.reg.OnPublish = [&](const StreamPtr& s) {
    // Subscribing inside the hook catches the held-back media too, which goes out after the hook
    // has run.
    sub = *s->Subscribe(1024);
    sdp = s->Desc->Marshal(s->Name);
    // Set last: sub and sdp are plain variables, and the test reads them only after it has seen
    // ready as true.
    ready = true;
  };
  rig.listen();
  RTMPClient c(rig.port);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.connect("live"));
  ASSERT_TRUE(c.publish("order"));
  EXPECT_EQ(c.nextStatus(), "NetStream.Publish.Start");
  ASSERT_TRUE(c.send(9, avcSequenceHeader(), 1, 0, 6));
  const std::string idr = "\x65" + std::string(1500, 'i');
  // This frame comes before the audio configuration, so the server has to hold it until the tracks
  // are known.
  ASSERT_TRUE(c.send(9, avcFrame(true, 40, {idr}), 1, 1000, 6));
  ASSERT_TRUE(c.send(8, aacSequenceHeader("\x11\x90"), 1, 1000, 4));
  ASSERT_TRUE(c.send(8, aacFrame("a1"), 1, 1000, 4));
  ASSERT_TRUE(c.send(9, avcFrame(false, -40, {"\x41p"}), 1, 1040, 6));
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  // The IDR frame held back went out with SPS and PPS before it, then the
  // audio frame it preceded, then the next frame.
  auto got = packets(sub, 6);
  ASSERT_EQ(got.size(), 6u);
  std::vector<RTPPacket> p;
  for (auto& g : got) p.push_back(*ParseRTP(g->Data));
  EXPECT_EQ(p[0].Payload, kSPS);
  EXPECT_EQ(p[1].Payload, kPPS);
  EXPECT_EQ(static_cast<std::uint8_t>(p[2].Payload[1]), 0x85);  // FU-A start of the IDR
  // Fragments carry the NAL type in the low five bits, 5 for an IDR. 0x80 marks the first and 0x40
  // the last, hence 0x85 and 0x45.
  EXPECT_EQ(static_cast<std::uint8_t>(p[3].Payload[1]), 0x45);
  for (int i = 0; i < 4; ++i) {
    // The composition offset is added before scaling: (1000 + 40) x 90 = 93600. All packets of one
    // frame share the time, and only the last has the marker.
    EXPECT_EQ(p[i].Header.Timestamp, 93600u);
    EXPECT_EQ(p[i].Header.Seq, i);
    EXPECT_EQ(got[i]->Track, 0);
    EXPECT_EQ(p[i].Header.Marker, i == 3);
  }
  EXPECT_EQ(got[4]->Track, 1);
  EXPECT_EQ(p[4].Header.Seq, 0);
  EXPECT_TRUE(p[4].Header.Marker);
  EXPECT_EQ(p[4].Header.Timestamp, 48000u);
  // The literal is split because 'a' and '1' are hex digits and would be read as part of the \x10
  // escape. The size field is 2 << 3 = 0x0010.
  EXPECT_EQ(p[4].Payload, std::string("\x00\x10\x00\x10"
                                      "a1",
                                      6));
  EXPECT_EQ(got[5]->Track, 0);
  // (1040 - 40) x 90 = 90000, lower than the frame before it. RTP carries the presentation time,
  // so timestamps may step back while the sequence number goes on.
  EXPECT_EQ(p[5].Header.Timestamp, 1000u * 90);
  EXPECT_EQ(p[4].Header.SSRC == p[5].Header.SSRC, false);
  std::string sps64, pps64;
  json::AppendBase64(sps64, kSPS);
  json::AppendBase64(pps64, kPPS);
  auto aac = parseAACConfig("\x11\x90");
  ASSERT_TRUE(aac);
  // The profile-level-id is the three SPS bytes after the first, and config is the AAC
  // configuration in hex.
  EXPECT_EQ(rtmpSDP(*parseAVCConfig(avcSequenceHeader().substr(5)), &*aac),
            "v=0\r\ns=RTMP\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=" +
                sps64 + "," + pps64 +
                "\r\na=control:trackID=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                "indexdeltalength=3;config=1190\r\na=control:trackID=1\r\n");
  EXPECT_NE(sdp.find("MPEG4-GENERIC/48000/2"), std::string::npos) << sdp;
  // A bad later AVC header, non-AAC audio and an oversized AAC frame are dropped.
  ASSERT_TRUE(c.send(9, std::string("\x17\x00\x00\x00\x00\x05", 6), 1, 1100, 6));
  ASSERT_TRUE(c.send(8, std::string("\x2f\x01mp3", 5), 1, 1100, 4));
  // The AU header has 13 bits for the size, so 8191 is the most it can say and 8192 is one too
  // many.
  ASSERT_TRUE(c.send(8, aacFrame(std::string(8192, 'x')), 1, 1100, 4));
  ASSERT_TRUE(c.send(9, avcFrame(true, 0, {"\x65k2"}), 1, 1200, 6));
  got = packets(sub, 3);
  ASSERT_EQ(got.size(), 3u);
  // The key frame brought no parameter sets, so the stored ones are put before it. They are still
  // the first ones, so the bad header did not replace them.
  EXPECT_EQ(ParseRTP(got[0]->Data)->Payload, kSPS);
  EXPECT_EQ(ParseRTP(got[2]->Data)->Payload, "\x65k2");
  // deleteStream ends quietly and unpublishes.
  ASSERT_TRUE(c.command({"deleteStream", 6, amfValue(), 1}));
  EXPECT_TRUE(c.raw().closedByPeer());
  EXPECT_TRUE(eventually([&] { return rig.reg.Get("live/order") == nullptr; }));
  EXPECT_TRUE(eventually([&] { return rig.logs->has({"video stream stopped", "path=live/order"}); }));
  EXPECT_FALSE(rig.logs->has({"rtmp connection ended"}));
}

TEST(RTMPServer, VideoOnlyStartsAfterTwoSeconds) {
  RTMPRig rig;
  rig.listen();
  RTMPClient c(rig.port);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.connect("live"));
  ASSERT_TRUE(c.publish("video"));
  EXPECT_EQ(c.nextStatus(), "NetStream.Publish.Start");
  // Taken before the first media is sent, so the server's two seconds cannot have begun earlier
  // than the test's.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(9, avcSequenceHeader(), 1, 0, 6));
  ASSERT_TRUE(c.send(9, avcFrame(true, 0, {"\x65k"}), 1, 0, 6));
  std::this_thread::sleep_for(300ms);
  // Not started yet unless two seconds have passed on a slow machine.
  if (std::chrono::steady_clock::now() - start < 1900ms) EXPECT_EQ(rig.reg.Get("live/video"), nullptr);
  std::this_thread::sleep_until(start + 2100ms);
  // Gives the server a message on which to notice that the wait is over; the test does not rely on
  // a timer.
  ASSERT_TRUE(c.send(9, avcFrame(false, 0, {"\x41p"}), 1, 33, 6));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/video") != nullptr; }));
  EXPECT_EQ(rig.reg.Get("live/video")->Desc->Tracks.size(), 1u);

  // 200 pending messages start it too.
  RTMPClient d(rig.port);
  ASSERT_TRUE(d.handshake());
  ASSERT_TRUE(d.connect("live"));
  ASSERT_TRUE(d.publish("burst"));
  EXPECT_EQ(d.nextStatus(), "NetStream.Publish.Start");
  ASSERT_TRUE(d.send(9, avcSequenceHeader(), 1, 0, 6));
  // Sent without pauses, so the count should start this stream well before the time would.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(d.send(9, avcFrame(false, 0, {"\x41p"}), 1, i, 6));
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("live/burst") != nullptr; }));

  // A second encoder on a path in use is refused.
  RTMPClient e(rig.port);
  ASSERT_TRUE(e.handshake());
  ASSERT_TRUE(e.connect("live"));
  ASSERT_TRUE(e.publish("video"));
  // The first reply after createStream is already the error: a path in use is refused at the
  // publish command, before any media. Client and log get different wording.
  auto v = e.nextCommand();
  ASSERT_TRUE(v);
  EXPECT_EQ(field((*v)[3], "code"), amfValue("NetStream.Publish.BadName"));
  EXPECT_EQ(field((*v)[3], "description"), amfValue("another stream is using this path"));
  EXPECT_TRUE(e.raw().closedByPeer());
  EXPECT_TRUE(eventually([&] {
    return rig.logs->has({"rtmp connection ended", "another stream is already being published at that path"});
  }));

  // Close unpublishes every stream and logs no warning for what it closed.
  std::size_t before = rig.logs->lines().size();
  rig.srv->Close();
  // Read without waiting, so Close has to finish unpublishing before it returns. The rig's
  // destructor calls Close once more, so a second call must do no harm.
  EXPECT_EQ(rig.reg.Get("live/video"), nullptr);
  EXPECT_EQ(rig.reg.Get("live/burst"), nullptr);
  EXPECT_EQ(rig.logs->lines().substr(before).find("rtmp connection ended"), std::string::npos);
  EXPECT_TRUE(c.raw().closedByPeer());
}

TEST(RTMPServer, ConnectionLimit) {
  RTMPRig rig;
  rig.srv->MaxConns = 1;
  rig.listen();
  RTMPClient a(rig.port);
  ASSERT_TRUE(a.handshake());
  // Without this wait the second client could connect before the first is counted, and the limit
  // might hit the wrong one.
  ASSERT_TRUE(eventually([&] { return rig.srv->Conns() == 1; }));
  Client b(rig.port);
  // A connection over the limit is closed at once, not kept waiting for a free place.
  EXPECT_TRUE(b.closedByPeer());
  // The first connection goes on.
  ASSERT_TRUE(a.connect("live"));
}

}  // namespace
}  // namespace kelb::media::test
