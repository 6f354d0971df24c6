// The RTSP client against a scripted camera on loopback: sign-in, the
// description, setup, play, relaying, keep-alives and every way an attempt
// ends; the challenge answers and addresses as tables.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "harness.hpp"
#include "json/writer.hpp"
#include "media/rtsp_client.hpp"

namespace kelb::media::test {
namespace {

// One accepted connection of the scripted camera.
class CamConn {
 public:
  // The object takes over fd and closes it when destroyed, so dropping a CamConn is how the camera
  // hangs up.
  explicit CamConn(int fd) : fd_(fd) {}
  ~CamConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Parses what is already buffered before polling, so a second request that arrived with the
  // first is returned without waiting. The limit applies to each wait for bytes, not to the whole
  // call. A timeout, a closed connection and unreadable input all give nullopt.
  std::optional<Request> request(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      if (!buf_.empty()) {
        std::string_view in = buf_;
        auto r = ReadRequest(in);
        if (r) {
          // ReadRequest moves `in` past what it consumed, so the size difference is the length of
          // the parsed request: with 120 bytes buffered and 20 left over, the first 100 are erased
          // and the next request stays.
          buf_.erase(0, buf_.size() - in.size());
          return std::move(*r);
        }
        // A short message only needs more bytes, so the loop goes on to poll; no further input
        // could mend another parse error.
        if (!r.error().Is(ErrShortMessage)) return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Without MSG_NOSIGNAL, writing to a connection the client has already closed would raise
  // SIGPIPE and kill the whole test binary.
  void send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Echoes the request's CSeq, which ties the answer to it. `extra` must consist of complete
  // header lines, each ending in CRLF, because the blank line that ends the head follows directly.
  // Statuses other than 200 get the reason "No", which the expected error texts rely on.
  void reply(const Request& req, int status, std::string extra = {}, std::string body = {}) {
    std::string m = fmt::format("RTSP/1.0 {} {}\r\nCSeq: {}\r\n", status, status == 200 ? "OK" : "No",
                                req.header("cseq"));
    m += extra;
    if (!body.empty()) m += fmt::format("Content-Length: {}\r\n", body.size());
    m += "\r\n" + body;
    send(m);
  }
  // Builds an interleaved RTSP frame: a dollar sign, the channel, then the payload length as two
  // bytes, high byte first. A 300-byte payload gives 0x01 0x2c. Payloads must stay within 65535
  // bytes to fit the length.
  void frame(int ch, std::string_view payload) {
    std::string f = {'$', static_cast<char>(ch), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size() & 0xff)};
    send(f + std::string(payload));
  }
  // Reads and throws away whatever still arrives until recv reports the end or an error, so late
  // keep-alives don't hide the close. Waiting in slices of 100 ms lets the deadline be checked
  // even when nothing comes in.
  bool closed(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      if (::recv(fd_, b, sizeof b, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::string buf_;
};

class Camera {
 public:
  Camera() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so bind picks a free one and getsockname reads it back; tests running
    // side by side can't collide on a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Camera() { ::close(fd_); }
  // Returns null when no client connects in time, so a test fails at its ASSERT instead of
  // blocking in accept.
  std::unique_ptr<CamConn> accept(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    return std::make_unique<CamConn>(::accept(fd_, nullptr, nullptr));
  }
  // `userinfo` has to bring its own "@", as in "alice:s3cret@"; an empty one gives the address
  // without credentials, the form expected in request lines.
  std::string url(std::string_view userinfo, std::string_view path = "live") const {
    return fmt::format("rtsp://{}127.0.0.1:{}/{}", userinfo, port, path);
  }
  int port = 0;

 private:
  int fd_;
};

// The first control is relative and the second absolute with another host, so both ways of forming
// a track's URL are exercised.
const std::string kTwoTracks =
    "v=0\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
    "m=application 0 RTP/AVP 98\r\na=rtpmap:98 smpte336m/90000\r\na=control:rtsp://elsewhere/live/track2\r\n";

struct PullRig {
  server::Runtime rt{1, 1};
  Registry reg;
  server::StopSignal stop;
  SubscriberPtr sub;
  PullRig() {
    // Subscribing in the publish hook spares each test from doing it; a later publication would
    // replace `sub`.
    reg.OnPublish = [this](const StreamPtr& s) { sub = *s->Subscribe(1024); };
    rt.Run();
  }
  // The running pull works with `stop` and `reg`, so it is told to stop and the runtime is joined
  // before those members are destroyed.
  ~PullRig() {
    stop.Fire();
    rt.Join();
  }
  // Returns at once while the pull runs on the runtime's thread, which leaves the test's own
  // thread free to play the camera. The future delivers the final Status.
  std::future<Status> pull(PullOptions o) {
    return boost::asio::co_spawn(rt.io(), Pull(rt, stop, reg, std::move(o)), boost::asio::use_future);
  }
};

PullOptions opts(std::string url, std::string path = "cams/front") {
  PullOptions o;
  o.url = std::move(url);
  o.path = std::move(path);
  o.publisher = "front";
  return o;
}

// The Digest fields of an Authorization header.
std::map<std::string, std::string> digestOf(std::string_view auth) {
  // ASSERT can't be used in a function that returns a value, so a wrong scheme is only recorded
  // here and parsing goes on.
  EXPECT_TRUE(auth.starts_with("Digest ")) << auth;
  return digestParams(auth.substr(7));
}

TEST(RTSPClient, SignsInWithDigestSetsUpPlaysAndRelays) {
  Camera cam;
  PullRig rig;
  auto o = opts(cam.url("alice:s3cret@"));
  // Brings the first keep-alive well within the ten seconds that request() waits.
  o.keepAlive = 200ms;
  auto done = rig.pull(o);
  auto c = cam.accept();
  ASSERT_TRUE(c);
  // The address without credentials: name and password must not show up in request lines or in the
  // stream's Source.
  const std::string uri = cam.url("");

  auto r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "OPTIONS");
  EXPECT_EQ(r->header("cseq"), "1");
  EXPECT_EQ(r->header("authorization"), "");
  EXPECT_EQ(r->URL, uri);
  // Offers both schemes, and a qop list with a comma inside its quotes; the client has to pick
  // Digest and, from the list, "auth".
  c->reply(*r, 401,
           "WWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", "
           "nonce=\"n0nce\", qop=\"auth,auth-int\"\r\n");
  r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "OPTIONS");
  // The repeated OPTIONS is a new request and takes the next CSeq rather than reusing 1.
  EXPECT_EQ(r->header("cseq"), "2");
  auto d1 = digestOf(r->header("authorization"));
  EXPECT_EQ(d1["username"], "alice");
  EXPECT_EQ(d1["nc"], "00000001");
  EXPECT_EQ(d1["qop"], "auth");
  EXPECT_EQ(d1.count("opaque"), 0u);
  // The expected answer is recomputed from the cnonce the client sent: MD5 over HA1, nonce, nc,
  // cnonce, qop and HA2. HA1 covers user, realm and password, HA2 the method and URL.
  std::string ha1 = md5hex("alice:cam:s3cret"), ha2 = md5hex("OPTIONS:" + uri);
  EXPECT_EQ(d1["response"], md5hex(ha1 + ":n0nce:00000001:" + d1["cnonce"] + ":auth:" + ha2));
  c->reply(*r, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n");

  r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "DESCRIBE");
  EXPECT_EQ(r->header("accept"), "application/sdp");
  auto d2 = digestOf(r->header("authorization"));
  // The same nonce is reused without another 401, so its count must rise to 2 and the cnonce must
  // be a new one.
  EXPECT_EQ(d2["nc"], "00000002");
  EXPECT_NE(d2["cnonce"], d1["cnonce"]);
  // Differs from the requested address on purpose: the SETUP and PLAY checks below show that the
  // client resolves against Content-Base.
  const std::string base = uri + "/base/";
  c->reply(*r, 200, "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\n", kTwoTracks);

  r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "SETUP");
  EXPECT_EQ(r->URL, uri + "/base/trackID=1");
  // Track n gets channels 2n for RTP and 2n+1 for RTCP, so the first has 0-1 and the second 2-3.
  EXPECT_EQ(r->header("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  c->reply(*r, 200, "Session: 12345678;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->URL, "rtsp://elsewhere/live/track2");
  EXPECT_EQ(r->header("transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
  // Only the identifier is sent back; the ";timeout=60" after it is a parameter, not part of the
  // session.
  EXPECT_EQ(r->header("session"), "12345678");
  // Carries no Transport header, yet the frames on channels 2 and 3 must still reach track 1.
  c->reply(*r, 200, "Session: 12345678\r\n");
  r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "PLAY");
  EXPECT_EQ(r->URL, base);
  EXPECT_EQ(r->header("range"), "npt=0.000-");
  // Media may come before the answer; it is skipped while waiting.
  c->frame(0, rtpPacket(1, "before-play"));
  c->reply(*r, 200, "Session: 12345678\r\n");

  ASSERT_TRUE(eventually([&] { return rig.reg.Get("cams/front") != nullptr; }));
  auto s = rig.reg.Get("cams/front");
  EXPECT_EQ(s->Source, "pull " + uri);
  EXPECT_EQ(s->Publisher, "front");
  c->frame(0, rtpPacket(2, "video"));
  c->frame(2, rtpPacket(3, "klv"));
  c->frame(3, "rtcp-of-track-1");
  c->frame(9, rtpPacket(4, "no such track"));
  // Sent after the frame on channel 9, so once it arrives as the fourth packet, that frame is
  // known to be dropped and not merely late.
  c->frame(0, rtpPacket(5, "last"));
  std::vector<PacketRef> got;
  ASSERT_TRUE(eventually([&] {
    // Drain adds to `got`, so packets gather over several polls and the later check can count on
    // to five.
    rig.sub->C.Drain(got, 100);
    return got.size() >= 4;
  }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->Track, 0);
  EXPECT_EQ(got[1]->Track, 1);
  EXPECT_FALSE(got[1]->RTCP);
  // Channel 3 is 2*1+1: track 1, and odd, hence RTCP.
  EXPECT_EQ(got[2]->Track, 1);
  EXPECT_TRUE(got[2]->RTCP);
  EXPECT_EQ(got[2]->Data, "rtcp-of-track-1");
  EXPECT_EQ(got[3]->Data, rtpPacket(5, "last"));

  // Keep-alives carry the session and a fresh Digest answer for the base.
  r = c->request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "GET_PARAMETER");
  EXPECT_EQ(r->URL, base);
  EXPECT_EQ(r->header("session"), "12345678");
  auto d3 = digestOf(r->header("authorization"));
  // HA2 covers the URL, so the answer must name the same one as the request line.
  EXPECT_EQ(d3["uri"], base);
  c->reply(*r, 200);
  c->frame(0, rtpPacket(6, "still relaying"));
  ASSERT_TRUE(eventually([&] {
    rig.sub->C.Drain(got, 100);
    return got.size() >= 5;
  }));

  // Stopping closes the camera's connection and unpublishes the stream.
  rig.stop.Fire();
  // Waiting with a limit before get() turns a pull that hangs into a failure instead of a stuck
  // test.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // A Status that tests false holds an error, so even a requested stop doesn't count as success.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(rig.reg.Get("cams/front"), nullptr);
  EXPECT_TRUE(c->closed());
}

// Scripts the camera up to the PLAY answer; the description has one track.
void playThrough(CamConn& c, int optionsStatus = 200) {
  const std::string one = "v=0\r\ns=cam\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:*\r\n";
  // A failed ASSERT leaves only this helper; the caller carries on and then fails at its own next
  // wait.
  auto r = c.request();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Method, "OPTIONS");
  c.reply(*r, optionsStatus);
  r = c.request();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Method, "DESCRIBE");
  // Without a Content-Base the requested address serves as the base, which the SETUP check below
  // depends on.
  c.reply(*r, 200, "", one);
  r = c.request();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Method, "SETUP");
  EXPECT_TRUE(r->URL.ends_with("/live")) << r->URL;  // "*" is the base itself
  c.reply(*r, 200, "Session: abc\r\n");
  r = c.request();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Method, "PLAY");
  c.reply(*r, 200);
}

TEST(RTSPClient, CameraWithoutOptionsIsPlayedAndSilenceEndsTheAttempt) {
  Camera cam;
  PullRig rig;
  auto o = opts(cam.url(""));
  // The camera sends nothing after the PLAY answer but keeps the connection open, so only this
  // timeout can end the attempt.
  o.readTimeout = 400ms;
  auto done = rig.pull(o);
  auto c = cam.accept();
  ASSERT_TRUE(c);
  // A refused OPTIONS is not fatal: the client must go on to DESCRIBE.
  playThrough(*c, 501);
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("cams/front") != nullptr; }));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto end = done.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrTimeout)) << end.error().message();
  EXPECT_EQ(rig.reg.Get("cams/front"), nullptr);
}

TEST(RTSPClient, SecondPullToAUsedPathFailsAfterPlayAndUnpublishingEndsThePull) {
  Camera cam;
  PullRig rig;
  auto first = rig.pull(opts(cam.url("")));
  auto c1 = cam.accept();
  ASSERT_TRUE(c1);
  playThrough(*c1);
  ASSERT_TRUE(eventually([&] { return rig.reg.Get("cams/front") != nullptr; }));

  auto second = rig.pull(opts(cam.url("")));
  auto c2 = cam.accept();
  ASSERT_TRUE(c2);
  // The whole exchange succeeds although the path is in use; the clash shows only when the stream
  // is to be published.
  playThrough(*c2);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto err = second.get();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(ErrPathTaken)) << err.error().message();
  EXPECT_TRUE(c2->closed());

  // Stopped by someone else (the dashboard): the camera connection ends.
  rig.reg.Unpublish(rig.reg.Get("cams/front"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto end = first.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrUnpublished)) << end.error().message();
  EXPECT_TRUE(c1->closed());
}

// Cameras that fail at describing: each ends the attempt with its error.
TEST(RTSPClient, FailuresBeforePublishing) {
  // `userinfo` includes its "@", `script` plays the camera on the test's thread, and `want` needs
  // to be only a part of the error message.
  struct Case {
    std::string name, userinfo;
    std::function<void(CamConn&)> script;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no credentials for a 401", "",
       [](CamConn& c) {
         // The second round is there to answer a retry; when the client hangs up after the first
         // 401, request() gives nullopt and the script ends.
         for (int i = 0; i < 2; ++i) {
           auto r = c.request();
           if (!r) return;
           c.reply(*r, 401, "WWW-Authenticate: Basic realm=\"cam\"\r\n");
         }
       },
       "sign in required"},
      {"401 again after authorization", "bob:pw@",
       [](CamConn& c) {
         // Leaves room for OPTIONS, a DESCRIBE without and one with authorization, and one more in
         // case the client keeps trying.
         for (int i = 0; i < 4; ++i) {
           auto r = c.request();
           if (!r) return;
           if (r->Method == "OPTIONS") {
             c.reply(*r, 200);
             continue;
           }
           c.reply(*r, 401, "WWW-Authenticate: Basic realm=\"cam\"\r\n");
         }
       },
       "sign in required"},
      {"hostile challenge", "bob:pw@",
       [](CamConn& c) {
         auto r = c.request();
         c.reply(*r, 200);
         r = c.request();
         // The realm is echoed in the Authorization header, where a bare CR could start a line of
         // its own, so the challenge must be refused.
         c.reply(*r, 401, "WWW-Authenticate: Digest realm=\"a\rInjected: 1\", nonce=\"x\"\r\n");
       },
       "bad authentication challenge"},
      {"request in place of a response", "",
       [](CamConn& c) {
         auto r = c.request();
         c.reply(*r, 200);
         r = c.request();
         c.send("DESCRIBE rtsp://x/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
       },
       "rtsp"},
      {"broken description", "",
       [](CamConn& c) {
         auto r = c.request();
         c.reply(*r, 200);
         r = c.request();
         c.reply(*r, 200, "", "this is no sdp");
       },
       "the description has no media"},
      {"refused describe", "",
       [](CamConn& c) {
         auto r = c.request();
         c.reply(*r, 200);
         r = c.request();
         c.reply(*r, 404);
       },
       "DESCRIBE answered 404 No"},
      {"oversized head", "",
       [](CamConn& c) {
         auto r = c.request();
         // The single X line already exceeds kMaxHead by itself, so the limit is hit whatever the
         // other headers add.
         c.send("RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: " + std::string(kMaxHead + 10, 'a') + "\r\n\r\n");
       },
       "rtsp header too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new camera and registry for each case, so nothing published or buffered in one can affect
    // the next.
    Camera cam;
    PullRig rig;
    auto done = rig.pull(opts(cam.url(tc.userinfo)));
    auto c = cam.accept();
    ASSERT_TRUE(c);
    tc.script(*c);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto err = done.get();
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().message().find(tc.want), std::string::npos) << err.error().message();
    EXPECT_EQ(rig.reg.Get("cams/front"), nullptr);
  }
}

// answerChallenge yields a function from method and URL to a header value, so one challenge can
// serve many requests. The expected hashes are worked out here independently.
TEST(RTSPClient, ChallengeAnswers) {
  auto basic = [](std::string_view up) {
    std::string v = "Basic ";
    json::AppendBase64(v, up);
    return v;
  };
  // Without qop: no nc or cnonce, the opaque echoed.
  auto noQop = answerChallenge("Digest realm=\"r\", nonce=\"N\", opaque=\"O\"", true, "u", "p");
  ASSERT_TRUE(noQop);
  std::string v = (*noQop)("DESCRIBE", "rtsp://cam/live");
  auto d = digestOf(v);
  EXPECT_EQ(d.count("nc") + d.count("cnonce") + d.count("qop"), 0u);
  EXPECT_EQ(d["opaque"], "O");
  // The older form without qop hashes just HA1, nonce and HA2.
  EXPECT_EQ(d["response"], md5hex(md5hex("u:r:p") + ":N:" + md5hex("DESCRIBE:rtsp://cam/live")));
  // Only auth-int offered: answered without quality of protection.
  auto authInt = answerChallenge("Digest realm=\"r\", nonce=\"N\", qop=\"auth-int\"", true, "u", "p");
  ASSERT_TRUE(authInt);
  EXPECT_EQ(digestOf((*authInt)("OPTIONS", "x")).count("qop"), 0u);
  // Digest wins over Basic in either order; no challenge at all gets Basic.
  for (const char* text : {"Basic realm=\"r\"\nDigest realm=\"r\", nonce=\"N\"",
                           "Digest realm=\"r\", nonce=\"N\"\nBasic realm=\"r\""}) {
    auto a = answerChallenge(text, true, "u", "p");
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)("OPTIONS", "x").starts_with("Digest ")) << text;
  }
  // The password holds a colon; Basic splits at the first one, so "u:p:w" still means user "u"
  // with password "p:w".
  auto none = answerChallenge("", true, "u", "p:w");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)("OPTIONS", "x"), basic("u:p:w"));
  // Refusals.
  EXPECT_TRUE(answerChallenge("Basic realm=\"r\"", false, "", "").error().Is(ErrSignInRequired));
  // An unknown scheme counts as a missing sign-in even with credentials at hand, not as a
  // malformed challenge.
  EXPECT_TRUE(answerChallenge("Negotiate abc", true, "u", "p").error().Is(ErrSignInRequired));
  // A backslash, a control character and a stray quote: none of them could be copied unchanged
  // into a quoted field of the answer.
  for (const char* bad : {"Digest realm=\"a\\\\b\", nonce=\"N\"", "Digest realm=\"r\", nonce=\"N\x01\"",
                          "Digest realm=\"r\", nonce=\"N\", opaque=\"a\"b\""}) {
    auto a = answerChallenge(bad, true, "u", "p");
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().Is(ErrBadChallenge)) << bad;
  }
  // Commas inside quotes don't split, blanks are kept, and a trailing comma yields an empty last
  // part.
  EXPECT_EQ(splitQuoted(R"(a="x,y", b=2,)"), (std::vector<std::string>{R"(a="x,y")", " b=2", ""}));
}

TEST(RTSPClient, AddressesAndTrackURLs) {
  struct Case {
    std::string url, address, err;
  };
  // Without a port, rtsp gets 554 and rtsps 322. The scheme is matched regardless of case, IPv6
  // hosts keep their brackets, and credentials don't reach the address.
  for (const auto& c :
       std::vector<Case>{{"rtsp://cam/live", "cam:554", ""},
                         {"rtsps://cam/live", "cam:322", ""},
                         {"RTSP://cam:8554/live", "cam:8554", ""},
                         {"rtsp://[fe80::1]/live", "[fe80::1]:554", ""},
                         {"rtsps://u:p@[::1]/x", "[::1]:322", ""},
                         {"http://cam/live", "", R"(unsupported scheme "http", use rtsp or rtsps)"}}) {
    auto t = dialTarget(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.url;
      EXPECT_EQ(t->address, c.address) << c.url;
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.err);
    }
  }
  EXPECT_EQ(withoutUserinfo("rtsp://u:p@cam:554/live?x=1"), "rtsp://cam:554/live?x=1");
  Track t;
  t.Control = "trackID=1";
  // Trailing slashes on the base collapse to one before a relative control is added.
  EXPECT_EQ(trackURL("rtsp://cam/live//", t), "rtsp://cam/live/trackID=1");
  t.Control = "rtsp://cam/live/track2";
  EXPECT_EQ(trackURL("rtsp://cam/base", t), "rtsp://cam/live/track2");
  t.Control = "*";
  // "*" returns the base exactly as given, trailing slash included.
  EXPECT_EQ(trackURL("rtsp://cam/base/", t), "rtsp://cam/base/");
}

}  // namespace
}  // namespace kelb::media::test
