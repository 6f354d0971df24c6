// The RTSP server driven from outside over raw sockets: the answers of each
// method in each state, interleaved channels, forwarding to players, the end
// of a publisher, limits, broken input and UDP routes.
#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "cmd/proc.hpp"
#include "harness.hpp"
#include "media/rtp.hpp"

namespace kelb::media::test {
namespace {

// The announced controls say streamid=N while the server hands readers trackID=N of its own. A
// publisher therefore sets up streamid=0 and a reader trackID=0 for the same track, and a test can
// tell from the name which side a control came from. Track 0 is H.264, track 1 is KLV metadata.
constexpr std::string_view kTwoTrackSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
    "m=application 0 RTP/AVP 98\r\na=rtpmap:98 smpte336m/1000\r\na=control:streamid=1\r\n";

// Transport for tests that set up just one publisher track over the RTSP connection: RTP on
// channel 0, RTCP on channel 1.
const std::pair<std::string, std::string> kTCP{"Transport",
                                               "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"};

// Cuts the header at the first semicolon, so "0123456789abcdef;timeout=60" gives
// "0123456789abcdef". Without a semicolon find returns npos and the whole value comes back;
// without the header the result is empty.
std::string sessionOf(const Response& r) {
  auto it = r.Header.find("session");
  if (it == r.Header.end()) return {};
  return it->second.substr(0, it->second.find(';'));
}

// ANNOUNCE, two interleaved SETUPs and RECORD on one connection.
std::string publish(Client& c, const std::string& url) {
  // The checks here are EXPECT and not ASSERT because a fatal gtest assertion needs a function
  // that returns void. A failed step is therefore recorded and the remaining requests are still
  // sent.
  auto a = c.request("ANNOUNCE", url, {{"Content-Type", "application/sdp"}}, kTwoTrackSDP);
  EXPECT_TRUE(a && a->Status == 200);
  // This SETUP carries no Session, so the server makes one. Its id must go into the second SETUP,
  // or that would open a separate session with only track 1 in it.
  auto s0 = c.request("SETUP", url + "/streamid=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  EXPECT_TRUE(s0 && s0->Status == 200);
  std::string id = s0 ? sessionOf(*s0) : "";
  auto s1 = c.request("SETUP", url + "/streamid=1",
                      {{"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"}, {"Session", id}});
  EXPECT_TRUE(s1 && s1->Status == 200);
  auto r = c.request("RECORD", url, {{"Session", id}});
  EXPECT_TRUE(r && r->Status == 200);
  return id;
}

// H.264 payloads: a sequence parameter set, the first slice of an IDR
// picture, and a slice of a P picture.
const std::string kSPS = std::string("\x67\x42") + "sps";
// The low five bits of the first byte are the NAL unit type: 0x67 gives 7 (parameter set), 0x65
// gives 5 (IDR) and 0x41 gives 1 (non-IDR). The byte 0x88 begins with a 1 bit, which is the
// Exp-Golomb code for 0, so first_mb_in_slice is 0 and the slice opens its picture.
const std::string kIDR = std::string("\x65\x88") + "idr";
const std::string kP = std::string("\x41\x9a") + "p";

// Builds an interleaved frame: a dollar sign, the channel, then the length in two bytes, high byte
// first. A payload of 300 bytes gets 0x01 0x2C. The length field holds at most 65535, so a payload
// must not be longer.
std::string frame(int channel, std::string_view payload) {
  std::string f = {'$', char(channel), char(payload.size() >> 8), char(payload.size() & 0xff)};
  return f + std::string(payload);
}

TEST(RtspServer, OptionsAndUnknownMethods) {
  Rig rig;
  rig.listen();
  Client c(rig.port);
  auto r = c.request("OPTIONS", rig.url(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Reason, "OK");
  // Compared as one exact string, order included, and used for both headers: Public in the OPTIONS
  // answer and Allow in the 405 answer must name the same methods.
  const std::string methods =
      "OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN";
  EXPECT_EQ(r->Header["public"], methods);
  EXPECT_EQ(r->Header["server"], "KELB TAK");
  EXPECT_TRUE(r->Header["date"].ends_with(" UTC"));
  r = c.request("REDIRECT", rig.url("live/cam1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 405);
  EXPECT_EQ(r->Header["allow"], methods);
  // The method name in lower case is still recognised. With no Session in the request the answer
  // must not carry one either.
  r = c.request("get_parameter", rig.url(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_FALSE(r->Header.contains("session"));
}

// The streams are put into the registry directly, so lookup and the rewritten SDP are tested
// without a publisher connection.
TEST(RtspServer, DescribeFindsTheStreamBehindATrackControl) {
  Rig rig;
  rig.listen();
  ASSERT_TRUE(
      rig.reg.Publish("live/cam1", std::make_shared<const Description>(*ParseSDP(kTwoTrackSDP)), "", ""));
  // A stream whose own last segment looks like a control is still found.
  ASSERT_TRUE(rig.reg.Publish("uav/track1", h264Desc(), "", ""));
  Client c(rig.port);
  // No stream has this full path. The server has to ignore the trailing slashes and drop the
  // control segment to arrive at live/cam1. Content-Base still names the path that was asked for,
  // ending in a single slash.
  auto r = c.request("DESCRIBE", rig.url("live/cam1/trackID=0//"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header["content-type"], "application/sdp");
  EXPECT_EQ(r->Header["content-base"], rig.url("live/cam1/trackID=0/"));
  EXPECT_NE(r->Body.find("s=live/cam1\r\n"), std::string::npos);
  EXPECT_NE(r->Body.find("a=control:trackID=0\r\n"), std::string::npos);
  EXPECT_NE(r->Body.find("a=control:trackID=1\r\n"), std::string::npos);
  // The controls the publisher announced must not leak to a reader, who would otherwise ask for
  // track names the server did not offer.
  EXPECT_EQ(r->Body.find("streamid"), std::string::npos);
  // The full path has to be tried before a segment is cut off: cutting first would look for a
  // stream called uav and answer 404. The SETUP below then loses only its trackID=0 and keeps
  // track1 as part of the name.
  r = c.request("DESCRIBE", rig.url("uav/track1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_NE(r->Body.find("s=uav/track1\r\n"), std::string::npos);
  r = c.request("SETUP", rig.url("uav/track1/trackID=0"), {{"Transport", "RTP/AVP/TCP;unicast"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  r = c.request("DESCRIBE", rig.url("live/none"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 404);
  // The bracket of the host is never closed, so the URL cannot be parsed. That is a bad request,
  // not a stream that was not found.
  r = c.request("DESCRIBE", "rtsp://[bad/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
}

TEST(RtspServer, SignInAndRefusal) {
  Rig rig;
  // Atomic because the Auth callback writes it from another thread. It starts true and can only
  // turn false, so a single call on the network thread is enough to fail the test at its end.
  std::atomic<bool> onPool{true};
  // Assigned before rig.listen(), so that the first connection already meets it. The error decides
  // the answer: ErrSignInRequired becomes 401 with a challenge, while other credentials that are
  // refused become 403.
  rig.srv->Auth = [&](std::string_view user, std::string_view pass, bool publish, std::string_view path,
                      std::string_view remote) -> Result<std::string> {
    if (rig.rt.OnNetworkThread()) onPool = false;
    EXPECT_TRUE(remote.starts_with("127.0.0.1:"));
    if (user.empty()) return Fail(ErrSignInRequired);
    if (user != "alice" || pass != "secret") return Fail("wrong password");
    // Reached only with the right password. The publish flag must agree with the path, which shows
    // that DESCRIBE asks for reading and ANNOUNCE for publishing, and that the path arrives
    // without host or leading slash.
    EXPECT_EQ(path, publish ? "live/pub" : "live/cam1");
    return std::string("alice");
  };
  rig.listen();
  ASSERT_TRUE(rig.reg.Publish("live/cam1", h264Desc(), "", ""));
  Client c(rig.port);
  auto r = c.request("DESCRIBE", rig.url("live/cam1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401);
  // The challenge belongs to the 401. It tells a client which scheme to use when it repeats the
  // request.
  EXPECT_EQ(r->Header["www-authenticate"], "Basic realm=\"KELB TAK\"");
  r = c.request("DESCRIBE", rig.url("live/cam1"), {{"Authorization", "Basic Ym9iOm5v"}});  // bob:no
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 403);
  r = c.request("DESCRIBE", rig.url("live/cam1"), {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  // The signed-in user publishes under its name.
  r = c.request("ANNOUNCE", rig.url("live/pub"), {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}}, kTwoTrackSDP);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200);
  // Neither SETUP nor RECORD sends credentials. They rest on the sign-in made at ANNOUNCE; if they
  // were checked again with an empty user, Auth would answer ErrSignInRequired and RECORD could
  // not give 200.
  r = c.request("SETUP", rig.url("live/pub/streamid=0"), {kTCP});
  ASSERT_TRUE(r);
  r = c.request("RECORD", rig.url("live/pub"), {{"Session", sessionOf(*r)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  // The name has to survive from ANNOUNCE to RECORD, since the stream appears in the registry only
  // with RECORD. Source holds the peer's address with its port, which changes from run to run, so
  // just the beginning is compared.
  auto st = rig.reg.Get("live/pub");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Publisher, "alice");
  EXPECT_TRUE(st->Source.starts_with("rtsp 127.0.0.1:"));
  EXPECT_TRUE(onPool.load());
}

TEST(RtspServer, StatusCodes) {
  Rig rig;
  rig.listen();
  ASSERT_TRUE(rig.reg.Publish("live/cam1", h264Desc(), "", ""));
  Client c(rig.port);
  // Sends one request on the shared connection c and gives back its status. A missing answer
  // becomes -1, which equals no expected code, so the check fails instead of dereferencing an
  // empty result.
  auto status = [&](std::string m, std::string path, std::vector<std::pair<std::string, std::string>> h = {},
                    std::string_view body = {}) {
    auto r = c.request(m, rig.url(path), h, body);
    return r ? r->Status : -1;
  };
  // The SDP is the valid one, so the 453 can only come from the path, which the registry already
  // holds.
  EXPECT_EQ(status("ANNOUNCE", "live/cam1", {}, kTwoTrackSDP), 453);
  // The escape %20 stands for a space, which a stream path may not contain.
  EXPECT_EQ(status("ANNOUNCE", "live/a%20b", {}, kTwoTrackSDP), 400);
  // A description without a media section has nothing to publish. The loop below builds the
  // opposite case, 65 media sections, which is refused with the same 400.
  EXPECT_EQ(status("ANNOUNCE", "live/new", {}, "v=0\r\n"), 400);
  std::string many = "v=0\r\n";
  for (int i = 0; i < 65; ++i) many += "m=video 0 RTP/AVP 96\r\n";
  EXPECT_EQ(status("ANNOUNCE", "live/new", {}, many), 400);
  EXPECT_EQ(status("SETUP", "live/cam1"), 461);
  // The client ports are usable, yet the answer is 461, because this test never calls listenUDP()
  // and the server has no UDP ports to offer.
  EXPECT_EQ(status("SETUP", "live/cam1", {{"Transport", "RTP/AVP;unicast;client_port=5000-5001"}}), 461);
  // The id has the length of a real one but names no session. SETUP must refuse it and not quietly
  // open a new session, as it does when the header is absent.
  EXPECT_EQ(status("SETUP", "live/cam1", {{"Transport", "RTP/AVP/TCP"}, {"Session", "0123456789abcdef"}}),
            454);
  // PLAY and RECORD without a Session header are treated like requests that name an unknown
  // session.
  EXPECT_EQ(status("PLAY", "live/cam1"), 454);
  EXPECT_EQ(status("PLAY", "live/cam1", {{"Session", "nope"}}), 454);
  EXPECT_EQ(status("RECORD", "live/cam1"), 454);
  EXPECT_EQ(status("PAUSE", "live/cam1", {{"Session", "nope"}}), 454);
  // Ending a session that does not exist succeeds, unlike PAUSE or PLAY, so a client may repeat
  // its TEARDOWN without getting an error.
  EXPECT_EQ(status("TEARDOWN", "live/cam1", {{"Session", "nope"}}), 200);
  EXPECT_EQ(status("SETUP", "live/none", {{"Transport", "RTP/AVP/TCP"}}), 404);

  // A publisher whose path is taken between ANNOUNCE and RECORD.
  Client p(rig.port);
  // ANNOUNCE does not reserve the path: the direct Publish below still succeeds. The path is
  // claimed at RECORD, which is where the loser of the race learns of it.
  auto a = p.request("ANNOUNCE", rig.url("live/late"), {}, kTwoTrackSDP);
  ASSERT_TRUE(a && a->Status == 200);
  auto s = p.request("SETUP", rig.url("live/late/streamid=0"), {kTCP});
  ASSERT_TRUE(s && s->Status == 200);
  ASSERT_TRUE(rig.reg.Publish("live/late", h264Desc(), "", ""));
  auto r = p.request("RECORD", rig.url("live/late"), {{"Session", sessionOf(*s)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 453);
  // A reader session cannot record, a publisher session cannot play.
  auto rs = c.request("SETUP", rig.url("live/cam1"), {{"Transport", "RTP/AVP/TCP"}});
  ASSERT_TRUE(rs && rs->Status == 200);
  // The session exists on this connection but was opened for reading, so the answer is the same
  // 454 as for an unknown id.
  EXPECT_EQ(status("RECORD", "live/cam1", {{"Session", sessionOf(*rs)}}), 454);
  auto play = p.request("PLAY", rig.url("live/late"), {{"Session", sessionOf(*s)}});
  ASSERT_TRUE(play);
  EXPECT_EQ(play->Status, 454);
}

TEST(RtspServer, UdpSetupNeedsUsableClientPorts) {
  Rig rig;
  rig.listen();
  // Gives back the RTP port the server took. RTCP is on the next port up, which the server_port
  // check at the end relies on.
  int udp = rig.listenUDP();
  ASSERT_GT(udp, 0);
  ASSERT_TRUE(rig.reg.Publish("live/cam1", h264Desc(), "", ""));
  Client c(rig.port);
  // In order: no port, port 0, a last port with no room for the RTCP port after it (65536), a port
  // above 65535, and a negative one. UDP is open here, so each 461 is due to the client's ports
  // alone.
  for (std::string t :
       {"RTP/AVP;unicast", "RTP/AVP;unicast;client_port=0-1", "RTP/AVP;unicast;client_port=65535",
        "RTP/AVP;unicast;client_port=70000-70001", "RTP/AVP;unicast;client_port=-5"}) {
    auto r = c.request("SETUP", rig.url("live/cam1"), {{"Transport", t}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 461) << t;
  }
  // With usable ports the answer repeats the client's pair and adds the server's own: an RTP port
  // of 40000 would read server_port=40000-40001.
  auto r = c.request("SETUP", rig.url("live/cam1"), {{"Transport", "RTP/AVP;unicast;client_port=5000-5001"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header["transport"], "RTP/AVP;unicast;client_port=5000-5001;server_port=" +
                                        std::to_string(udp) + "-" + std::to_string(udp + 1));
}

TEST(RtspServer, InterleavedChannels) {
  Rig rig;
  rig.listen();
  ASSERT_TRUE(
      rig.reg.Publish("live/cam1", std::make_shared<const Description>(*ParseSDP(kTwoTrackSDP)), "", ""));
  Client c(rig.port);
  // No channels are asked for, so the server picks them from the track's index: track n gets 2n
  // and 2n+1, here 0-1.
  auto s0 = c.request("SETUP", rig.url("live/cam1/trackID=0"), {{"Transport", "RTP/AVP/TCP;unicast"}});
  ASSERT_TRUE(s0 && s0->Status == 200);
  EXPECT_EQ(s0->Header["transport"], "RTP/AVP/TCP;unicast;interleaved=0-1");
  std::string id = sessionOf(*s0);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(s0->Header["session"], id + ";timeout=60");
  // A channel number is one byte in a frame, so 300 cannot be used. The server does not refuse the
  // SETUP but falls back to the pair of track 1, which is 2-3, and a client has to read the answer
  // to learn its channels.
  auto s1 = c.request("SETUP", rig.url("live/cam1/trackID=1"),
                      {{"Transport", "RTP/AVP/TCP;unicast;interleaved=300-301"}, {"Session", id}});
  ASSERT_TRUE(s1 && s1->Status == 200);
  EXPECT_EQ(s1->Header["transport"], "RTP/AVP/TCP;unicast;interleaved=2-3");
  // The second channel must fit a byte too, and differ from the first.
  for (std::string t : {"interleaved=254-256", "interleaved=7-7"}) {
    // The same track is set up again in the same session. 254-256 fails on its second number only,
    // and 7-7 would mix RTP and RTCP on one channel; both fall back to 2-3.
    auto r = c.request("SETUP", rig.url("live/cam1/trackID=1"),
                       {{"Transport", "RTP/AVP/TCP;unicast;" + t}, {"Session", id}});
    ASSERT_TRUE(r && r->Status == 200);
    EXPECT_EQ(r->Header["transport"], "RTP/AVP/TCP;unicast;interleaved=2-3") << t;
  }
  // A valid pair replaces the one the track had from the earlier SETUPs.
  auto s2 = c.request("SETUP", rig.url("live/cam1/trackID=1"),
                      {{"Transport", "RTP/AVP/TCP;unicast;interleaved=8-9"}, {"Session", id}});
  ASSERT_TRUE(s2 && s2->Status == 200);
  EXPECT_EQ(s2->Header["transport"], "RTP/AVP/TCP;unicast;interleaved=8-9");

  // A publisher's tracks follow its announced controls, whatever the order.
  Client p(rig.port);
  auto a = p.request("ANNOUNCE", rig.url("live/pub"), {}, kTwoTrackSDP);
  ASSERT_TRUE(a && a->Status == 200);
  // Track 1 is set up first and still gets 2-3. The default pair follows the place of the track in
  // the announced SDP, not the order of the SETUPs.
  auto p1 = p.request("SETUP", rig.url("live/pub/streamid=1"), {{"Transport", "RTP/AVP/TCP"}});
  ASSERT_TRUE(p1 && p1->Status == 200);
  EXPECT_EQ(p1->Header["transport"], "RTP/AVP/TCP;unicast;interleaved=2-3");
  auto p0 = p.request("SETUP", rig.url("live/pub/streamid=0"),
                      {{"Transport", "RTP/AVP/TCP"}, {"Session", sessionOf(*p1)}});
  ASSERT_TRUE(p0 && p0->Status == 200);
  EXPECT_EQ(p0->Header["transport"], "RTP/AVP/TCP;unicast;interleaved=0-1");
  // A control that the SDP did not announce is answered with 404, also inside a session that is
  // otherwise good.
  auto p2 = p.request("SETUP", rig.url("live/pub/streamid=9"),
                      {{"Transport", "RTP/AVP/TCP"}, {"Session", sessionOf(*p1)}});
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Status, 404);
}

TEST(RtspServer, SessionsPerConnectionAreBounded) {
  Rig rig;
  rig.listen();
  ASSERT_TRUE(rig.reg.Publish("live/cam1", h264Desc(), "", ""));
  Client c(rig.port);
  // Failed SETUPs leave nothing behind.
  for (int i = 0; i < 20; ++i) {
    // Twenty failures are more than the 16 sessions a connection may hold. If a failed SETUP kept
    // its session, the loop below would run into 453 too early.
    auto r = c.request("SETUP", rig.url("live/none"), {{"Transport", "RTP/AVP/TCP"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 404);
  }
  // A set keeps equal ids once, so a size of 16 at the end proves that no id was given out twice.
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    // Without a Session header each SETUP opens a new session on the same connection, even for the
    // same stream.
    auto r = c.request("SETUP", rig.url("live/cam1"), {{"Transport", "RTP/AVP/TCP"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 200) << i;
    ids.insert(sessionOf(*r));
  }
  EXPECT_EQ(ids.size(), 16u);
  auto r = c.request("SETUP", rig.url("live/cam1"), {{"Transport", "RTP/AVP/TCP"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 453);
  // Ending one session makes room for exactly the next SETUP. The answer carries no Session
  // header, since the session is gone.
  r = c.request("TEARDOWN", rig.url("live/cam1"), {{"Session", *ids.begin()}});
  ASSERT_TRUE(r && r->Status == 200);
  EXPECT_FALSE(r->Header.contains("session"));
  r = c.request("SETUP", rig.url("live/cam1"), {{"Transport", "RTP/AVP/TCP"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
}

TEST(RtspServer, PublishPlayPauseAndTheEndOfAPublisher) {
  Rig rig;
  rig.listen();
  Client pub(rig.port);
  publish(pub, rig.url("live/cam1"));
  // Without an Auth callback the publisher is logged as anonymous. The remote port varies, so only
  // the address before it is compared.
  ASSERT_TRUE(
      rig.logs->has({"video stream started", "path=live/cam1", "user=anonymous", "remote=127.0.0.1:"}))
      << rig.logs->lines();
  auto st = rig.reg.Get("live/cam1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Desc->Tracks.size(), 2u);

  Client rd(rig.port);
  // The reader takes channels 4-5 while the publisher sends on 0-1. Frames that were copied
  // through without changing the channel would therefore be noticed.
  auto s =
      rd.request("SETUP", rig.url("live/cam1/trackID=0"), {{"Transport", "RTP/AVP/TCP;interleaved=4-5"}});
  ASSERT_TRUE(s && s->Status == 200);
  std::string id = sessionOf(*s);
  auto p = rd.request("PLAY", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(p && p->Status == 200);
  EXPECT_EQ(p->Header["range"], "npt=0.000-");
  EXPECT_EQ(p->Header["session"], id + ";timeout=60");
  // A second PLAY on a playing session is accepted but starts nothing: no Range in the answer, and
  // the reader count stays at 1. A second subscription would send each packet twice.
  p = rd.request("PLAY", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(p && p->Status == 200);
  EXPECT_FALSE(p->Header.contains("range"));
  EXPECT_EQ(st->Readers(), 1u);  // one subscription, one forwarding task
  // Tracks must be set up before PLAY; on a session that is already playing, another one gets 455.
  auto setupAgain =
      rd.request("SETUP", rig.url("live/cam1/trackID=1"), {{"Transport", "RTP/AVP/TCP"}, {"Session", id}});
  ASSERT_TRUE(setupAgain);
  EXPECT_EQ(setupAgain->Status, 455);

  // Track 0 RTP and RTCP reach the reader on its channels; track 1 was not
  // set up; a frame on a channel without a route is dropped. (Track 0 is
  // H.264: its packets are sequence parameter sets, where a player starts.)
  ASSERT_TRUE(pub.send(frame(0, rtpPacket(1, kSPS)) + frame(1, "rtcp-report") + frame(2, rtpPacket(2)) +
                       frame(9, "stray") + frame(0, rtpPacket(3, kSPS))));
  // Five frames went in and three come out. RTP of track 0 arrives on channel 4, its RTCP on 5,
  // and then the next RTP packet is number 3, which shows that packet 2 of track 1 and the stray
  // frame were left out.
  auto f = rd.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 4);
  EXPECT_EQ(f->second, rtpPacket(1, kSPS));
  f = rd.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 5);
  EXPECT_EQ(f->second, "rtcp-report");
  f = rd.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, rtpPacket(3, kSPS));
  // The reader's own RTCP is dropped.
  ASSERT_TRUE(rd.send(frame(5, "receiver-report")));

  auto pause = rd.request("PAUSE", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(pause && pause->Status == 200);
  // The subscription may end a little after the PAUSE answer, so the count is polled. Packet 4
  // must not be sent while the reader could still receive it.
  ASSERT_TRUE(eventually([&] { return st->Readers() == 0; }));
  ASSERT_TRUE(pub.send(frame(0, rtpPacket(4, kSPS))));
  // Four packets were counted before: RTP 1, the RTCP report, RTP 2 and RTP 3. The stray frame on
  // channel 9 is not counted, so packet 4 makes five. Waiting for it here ensures that it has
  // passed the stream before PLAY subscribes again.
  ASSERT_TRUE(eventually([&] { return st->PacketsIn.load() == 5; }));
  p = rd.request("PLAY", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(p && p->Status == 200);
  ASSERT_TRUE(pub.send(frame(0, rtpPacket(5, kSPS))));
  f = rd.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, rtpPacket(5, kSPS));  // nothing of the pause
  EXPECT_TRUE(rd.frames.empty());

  // A GET_PARAMETER keep-alive answers with the session.
  auto k = rd.request("GET_PARAMETER", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(k && k->Status == 200);
  EXPECT_EQ(k->Header["session"], id + ";timeout=60");

  // The end of the publisher's connection must undo everything: the stream leaves the registry,
  // the stop is logged, and the reader's connection is closed by the server, until no connection
  // is left.
  pub.close();
  ASSERT_TRUE(eventually([&] { return rig.logs->has({"video stream stopped", "path=live/cam1"}); }));
  EXPECT_FALSE(rig.reg.Get("live/cam1"));
  EXPECT_TRUE(rd.closedByPeer());
  ASSERT_TRUE(eventually([&] { return rig.srv->Conns() == 0; }));
}

// A player that joins between key frames gets its H.264 track from the next
// picture it can decode; RTCP and other tracks from the start. One that lost
// packets waits for a key frame again.
TEST(RtspServer, PlayersStartAtAKeyFrame) {
  Rig rig;
  rig.listen();
  Client pub(rig.port);
  publish(pub, rig.url("live/cam1"));
  auto st = rig.reg.Get("live/cam1");
  ASSERT_TRUE(st);
  Client rd(rig.port);
  auto s0 = rd.request("SETUP", rig.url("live/cam1/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
  ASSERT_TRUE(s0 && s0->Status == 200);
  std::string id = sessionOf(*s0);
  auto s1 =
      rd.request("SETUP", rig.url("live/cam1/trackID=1"), {{"Transport", "RTP/AVP/TCP"}, {"Session", id}});
  ASSERT_TRUE(s1 && s1->Status == 200);
  auto p = rd.request("PLAY", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(p && p->Status == 200);

  // The byte 0x40 begins with the bits 010, the Exp-Golomb code for 1. The slice has the IDR type
  // but does not open its picture, so a player starting here would miss the first part.
  const std::string laterSlice = std::string("\x65\x40") + "idr";  // first_mb_in_slice 1
  // An IDR slice split into two FU-A packets. The low five bits of 0x7c are 28, the FU-A type. The
  // FU header 0x85 has the start bit and type 5, and 0x45 has the end bit and type 5. The 0x88
  // after the first header shows again that the slice opens its picture.
  const std::string fuStart = std::string("\x7c\x85\x88") + "idr-a",
                    fuEnd = std::string("\x7c\x45") + "idr-b";
  ASSERT_TRUE(pub.send(frame(0, rtpPacket(1, kP)) + frame(1, "sender-report") +
                       frame(2, rtpPacket(2, "klv")) + frame(0, rtpPacket(3, laterSlice)) +
                       frame(0, rtpPacket(4, fuStart)) + frame(0, rtpPacket(5, fuEnd)) +
                       frame(0, rtpPacket(6, kP))));
  // On channel 0 the packets 1 (a P picture) and 3 (a later slice) are missing. Packet 4 opens the
  // gate, and from then on the P picture in packet 6 passes too. RTCP and track 1 are not held
  // back and keep their place in the order.
  std::vector<std::pair<int, std::string>> want = {{1, "sender-report"},
                                                   {2, rtpPacket(2, "klv")},
                                                   {0, rtpPacket(4, fuStart)},
                                                   {0, rtpPacket(5, fuEnd)},
                                                   {0, rtpPacket(6, kP)}};
  for (const auto& w : want) {
    auto f = rd.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, w);
  }

  // The player stops reading while the publisher sends more than its queue
  // and the sockets hold. What it lost ends its picture: pictures sent once
  // it reads again wait for the next key frame, which follows the run it got
  // without a gap.
  constexpr int kFlood = 20000;
  // Each payload is 1203 bytes, so the burst holds about 24 MB of them. The loss check near the
  // end fails if that was not enough to overflow the reader.
  const std::string big = kP + std::string(1200, 'x');
  std::string burst;
  // Continues after packet 6. The burst uses 7 to 20006, well below the point where a 16-bit
  // sequence number wraps, so the plain comparisons below hold.
  std::uint16_t seq = 7;
  for (int i = 0; i < kFlood; ++i) burst += frame(0, rtpPacket(seq++, big));
  ASSERT_TRUE(pub.send(burst));
  // Seven packets were counted before the burst: five of track 0, one of track 1 and one RTCP.
  // That the count reaches 20007 although the player is not reading shows that a slow player does
  // not hold up the publisher.
  ASSERT_TRUE(eventually([&] { return st->PacketsIn.load() == 7u + kFlood; }, 30s));
  std::vector<std::uint16_t> video;
  bool klv = false;
  // Reads until 10 ms pass without a frame and notes the sequence numbers of track 0. A failed
  // ASSERT leaves only this lambda, not the test.
  auto drain = [&] {
    while (auto f = rd.frame(10ms)) {
      auto rtp = ParseRTP(f->second);
      ASSERT_TRUE(rtp);
      if (f->first == 0) video.push_back(rtp->Header.Seq);
      if (f->first == 2) klv = true;
    }
  };
  // A KLV packet that arrives shows that the queue has room again.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Each round sends a P picture with a KLV packet. Once a KLV packet has come through, klv stays
  // true, and the loop ends after counting three such rounds; their P pictures had a chance to
  // arrive and must still be held back.
  for (int after = 0; after < 3 && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE(pub.send(frame(0, rtpPacket(seq, kP)) + frame(2, rtpPacket(seq, "klv"))));
    ++seq;
    drain();
    if (klv) ++after;
  }
  ASSERT_TRUE(klv);
  // The parameter set must be the first video packet after the gap, and the P picture after it the
  // last one of the test.
  const std::uint16_t keySeq = seq, lastSeq = seq + 1;
  ASSERT_TRUE(pub.send(frame(0, rtpPacket(keySeq, kSPS)) + frame(0, rtpPacket(lastSeq, kP))));
  // Reads until the last packet is there. If a drain brought no video, it waits up to 20 s for
  // more bytes, so a slow machine does not end the loop early.
  while (video.empty() || video.back() != lastSeq) {
    auto before = video.size();
    drain();
    if (video.size() == before) ASSERT_TRUE(rd.more(20s)) << video.size() << " video packets read";
  }
  ASSERT_GE(video.size(), 2u);
  EXPECT_EQ(video[video.size() - 2], keySeq);
  // The packets before the key frame are the unbroken run from the start of the burst. If 1000
  // arrived, video[0] to video[999] are 7 to 1006 and video[1000] is keySeq. A P picture sent
  // after the burst has number 20007 or more and would break the comparison 7 + i.
  const std::size_t run = video.size() - 2;
  EXPECT_LT(run, static_cast<std::size_t>(kFlood)) << "the burst was too small to lose packets";
  for (std::size_t i = 0; i < run; ++i)
    ASSERT_EQ(video[i], 7 + i) << "a picture after the gap reached the player";
}

TEST(RtspServer, TeardownOfAPublisherUnpublishes) {
  Rig rig;
  rig.listen();
  Client pub(rig.port);
  std::string id = publish(pub, rig.url("live/cam1"));
  ASSERT_TRUE(rig.reg.Get("live/cam1"));
  // Recording again in the same session is answered like a taken path. It must not disturb the
  // running stream, which the TEARDOWN then ends.
  auto again = pub.request("RECORD", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 453);
  auto t = pub.request("TEARDOWN", rig.url("live/cam1"), {{"Session", id}});
  ASSERT_TRUE(t && t->Status == 200);
  EXPECT_FALSE(rig.reg.Get("live/cam1"));
  // Its channels lead nowhere now; the connection goes on.
  ASSERT_TRUE(pub.send(frame(0, rtpPacket(1))));
  // The answer shows that the server consumed the frame in full and found the next request behind
  // it; a frame left half read would make the request unreadable.
  auto o = pub.request("OPTIONS", rig.url(""));
  ASSERT_TRUE(o && o->Status == 200);
}

TEST(RtspServer, BrokenInputClosesOnlyThatConnection) {
  Rig rig;
  rig.listen();
  Client pub(rig.port);
  publish(pub, rig.url("live/cam1"));
  // Each case must be refused from its head alone: no body follows the lengths. 262145 is one byte
  // more than 256 KiB, and the 70000 bytes of the X header exceed 64 KiB.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"garbage", "\x01\x02 hello there\r\n\r\n"},
      {"head over 64 KiB", "OPTIONS rtsp://h/ RTSP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"body over 256 KiB", "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: 262145\r\n\r\n"},
      {"bad length", "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: -4\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client bad(rig.port);
    ASSERT_TRUE(bad.send(c.bytes)) << c.name;
    EXPECT_TRUE(bad.closedByPeer()) << c.name;
    // The server closes without sending a byte, not even an error status.
    EXPECT_TRUE(bad.pending().empty()) << c.name << ": " << bad.pending();
  }
  // A publisher sending garbage as RTP: passed on unchanged, nothing breaks.
  auto st = rig.reg.Get("live/cam1");
  ASSERT_TRUE(st);
  // Subscribed before the garbage is sent, so that the one packet is certain to be seen in the
  // queue.
  auto sub = st->Subscribe(8);
  ASSERT_TRUE(sub);
  // These seven bytes are shorter than the 12 bytes of an RTP header, so the packet cannot have
  // been parsed on its way.
  ASSERT_TRUE(pub.send(frame(0, "not rtp")));
  ASSERT_TRUE(eventually([&] { return (*sub)->C.Size() == 1; }));
  auto o = pub.request("OPTIONS", rig.url(""));
  ASSERT_TRUE(o && o->Status == 200);
  EXPECT_TRUE(rig.reg.Get("live/cam1"));
}

TEST(RtspServer, IdleConnectionsCloseAndMaxConnsRefuses) {
  Rig rig;
  // Both limits are set before rig.listen(), so they apply from the first connection on.
  rig.srv->IdleTimeout = 300ms;
  rig.srv->MaxConns = 1;
  rig.listen();
  Client first(rig.port);
  // Waiting for this answer makes sure that the first connection is counted before the second one
  // arrives.
  auto r = first.request("OPTIONS", rig.url(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header.count("public"), 1u);
  Client second(rig.port);
  // The result of send is not checked: the server may have closed the connection already, and then
  // sending can fail, which is fine here.
  second.send("OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_TRUE(second.pending().empty());
  // The first one is closed once it stays silent.
  EXPECT_TRUE(first.closedByPeer());
  ASSERT_TRUE(eventually([&] { return rig.srv->Conns() == 0; }));
}

TEST(RtspServer, ListenUDPAndCloseRules) {
  Rig rig;
  // RTP takes the even port and RTCP the odd one after it, so an odd RTP port is refused before
  // anything is bound.
  auto st = rig.srv->ListenUDP("127.0.0.1", 8001);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the RTP port must be even, not 8001");
  // Port 0 means no UDP here: the call succeeds and RTPPort() stays 0.
  EXPECT_TRUE(rig.srv->ListenUDP("127.0.0.1", 0));
  EXPECT_EQ(rig.srv->RTPPort(), 0);
  rig.listen();
  rig.srv->Close();
  // A claimed port, which no other test binds meanwhile.
  net::ip::tcp::acceptor a(rig.rt.io(),
                           net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                                  static_cast<uint16_t>(kelb::testing::FreePort())));
  // Read before the acceptor is moved into Serve, since it can no longer be asked afterwards.
  int port = a.local_endpoint().port();
  auto served = rig.srv->Serve(std::move(a));
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
  // The listener is closed, on its loop: its port can then be bound again
  // (without SO_REUSEADDR, which a port still listened on refuses).
  auto bindable = [port] {
    // A plain socket without SO_REUSEADDR binds only when nobody listens on the port any more. It
    // is closed again at once, so that eventually() can repeat the attempt.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(eventually(bindable));
}

// A UDP publisher from raw sockets: datagrams from its announced client
// ports enter the stream, others are dropped, and its media keeps the RTSP
// connection alive past the idle limit.
TEST(RtspServer, UdpPublisherRoutesAndStaysAlive) {
  Rig rig;
  rig.srv->IdleTimeout = 600ms;
  rig.listen();
  int udp = rig.listenUDP();
  ASSERT_GT(udp, 0);
  net::io_context io;
  using net::ip::udp;
  // The name udp is now both the int from above and the class from the using line. Before :: only
  // the class is considered; elsewhere it is the int. Port 0 lets the system choose, so the RTP
  // and RTCP ports need not be neighbours and the server has to honour both numbers of
  // client_port.
  udp::socket rtp(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  udp::socket rtcp(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  udp::socket stranger(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  Client pub(rig.port);
  auto a = pub.request("ANNOUNCE", rig.url("live/udp"), {}, kTwoTrackSDP);
  ASSERT_TRUE(a && a->Status == 200);
  auto s = pub.request(
      "SETUP", rig.url("live/udp/streamid=0"),
      {{"Transport", "RTP/AVP;unicast;client_port=" + std::to_string(rtp.local_endpoint().port()) + "-" +
                         std::to_string(rtcp.local_endpoint().port()) + ";mode=record"}});
  ASSERT_TRUE(s && s->Status == 200);
  auto r = pub.request("RECORD", rig.url("live/udp"), {{"Session", sessionOf(*s)}});
  ASSERT_TRUE(r && r->Status == 200);
  auto st = rig.reg.Get("live/udp");
  ASSERT_TRUE(st);
  // Subscribed before the first datagram, so that a packet let in from the stranger would also
  // show up here.
  auto sub = *st->Subscribe(1024);
  udp::endpoint srvRTP(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(udp));
  udp::endpoint srvRTCP(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(udp + 1));
  // Number 99 cannot be confused with the publisher's own packets: the loop sleeps at least 20 ms
  // a round for 1800 ms, so its numbers end at 90 or earlier.
  stranger.send_to(net::buffer(rtpPacket(99)), srvRTP);
  auto start = std::chrono::steady_clock::now();
  std::uint16_t seq = 0;
  // Media for three idle limits; the connection must still be open after.
  while (std::chrono::steady_clock::now() - start < 1800ms) {
    rtp.send_to(net::buffer(rtpPacket(++seq)), srvRTP);
    if (seq % 10 == 0) rtcp.send_to(net::buffer(std::string("rtcp")), srvRTCP);
    std::this_thread::sleep_for(20ms);
  }
  // At least and not equal, because the RTCP packets, one for every ten RTP packets, are counted
  // as well.
  ASSERT_TRUE(eventually([&] { return st->PacketsIn.load() >= seq; }));
  std::vector<PacketRef> got;
  sub->C.Drain(got, 4096);
  bool sawRTCP = false;
  for (auto& p : got) {
    EXPECT_NE(p->Data, rtpPacket(99));
    EXPECT_EQ(p->Track, 0);
    if (p->RTCP) sawRTCP = true;
  }
  EXPECT_TRUE(sawRTCP);
  // No RTSP request was sent since RECORD, for three times the idle limit. That the connection
  // still answers is owed to the datagrams alone.
  auto o = pub.request("OPTIONS", rig.url(""));
  ASSERT_TRUE(o && o->Status == 200);
  EXPECT_TRUE(rig.reg.Get("live/udp"));
  // Without media the connection then goes, and its stream with it.
  EXPECT_TRUE(pub.closedByPeer());
  ASSERT_TRUE(eventually([&] { return !rig.reg.Get("live/udp"); }));
}

}  // namespace
}  // namespace kelb::media::test
