// RTSP messages, the header helpers, the RTP header and SDP descriptions.
#include <gtest/gtest.h>

#include <string>

#include "media/rtp.hpp"
#include "media/rtsp_message.hpp"
#include "media/sdp.hpp"

namespace kelb::media {
namespace {

TEST(RtspMessage, HeadersJoinAndReplace) {
  // Blank lines before the status line are skipped and a line without a colon is ignored. Names
  // match in any case and are stored in lower case; repeated WWW-Authenticate values are joined
  // with a newline, while for CSeq the last one wins.
  std::string_view in =
      "\r\n\r\nRTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
      "no colon here\r\nwww-authenticate:  Digest realm=\"b\" \r\ncseq: 2\r\n\r\n";
  auto r = ReadResponse(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 401);
  EXPECT_EQ(r->Reason, "Unauthorized");
  EXPECT_EQ(r->Header["www-authenticate"], "Basic realm=\"a\"\nDigest realm=\"b\"");
  EXPECT_EQ(r->Header["cseq"], "2");
  EXPECT_EQ(r->Header.size(), 2u);
  // The reader advances the caller's view, so an empty view shows that the leading blank lines and
  // the final one were consumed too.
  EXPECT_TRUE(in.empty());
}

TEST(RtspMessage, HeadLimit) {
  auto head = [](std::size_t total) {
    std::string start = "OPTIONS rtsp://h/ RTSP/1.0\r\n";
    std::string line = "X-Pad: ";
    // The two subtracted twos are the line end and the closing blank line, so total covers the
    // whole head. Start and name take 28 and 7 bytes, which leaves 65497 letters for 65536; a
    // total under 39 would wrap around.
    std::size_t pad = total - start.size() - line.size() - 2 - 2;
    return start + line + std::string(pad, 'a') + "\r\n\r\n";
  };
  std::string ok = head(65536);
  // The limit is inclusive: 65536 bytes pass and one more is refused.
  ASSERT_EQ(ok.size(), 65536u);
  std::string_view in = ok;
  EXPECT_TRUE(ReadRequest(in));
  std::string big = head(65537);
  in = big;
  auto r = ReadRequest(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rtsp header too large");
  // Also when the head never ends.
  std::string endless = "OPTIONS rtsp://h/ RTSP/1.0\r\n" + std::string(70000, 'x');
  MessageReader mr;
  // With no blank line in sight the reader must fail rather than ask for more, or a peer could
  // make the buffer grow without end.
  auto n = mr.Scan(endless);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrHeadTooLarge));
}

TEST(RtspMessage, ContentLength) {
  struct Case {
    std::string len;
    // 262144 is the largest body accepted, and an empty value counts as no body.
    bool ok;
  } cases[] = {{"262144", true}, {"262145", false}, {"-1", false}, {"0", true}, {"abc", false}, {"", true}};
  for (const auto& c : cases) {
    // Only accepted, non-empty lengths are converted, since stoul throws on "abc". Refused cases
    // carry no body, so the error has to come from the header alone.
    std::size_t n = c.ok && !c.len.empty() ? std::stoul(c.len) : 0;
    std::string msg =
        "ANNOUNCE rtsp://h/a RTSP/1.0\r\nContent-Length: " + c.len + "\r\n\r\n" + std::string(n, 'b');
    std::string_view in = msg;
    auto r = ReadRequest(in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.len << ": " << r.error().message();
      EXPECT_EQ(r->Body.size(), n);
    } else {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error().message(), "bad rtsp content length");
    }
  }
}

TEST(RtspMessage, BodyArrivesInPieces) {
  std::string msg = "SET_PARAMETER rtsp://h/a RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 5\r\n\r\nhello";
  MessageReader r;
  // One reader sees every proper prefix, including those where the head is complete and only part
  // of the body is there. Zero means more bytes are needed; the full size comes back only with the
  // last byte.
  for (std::size_t i = 1; i < msg.size(); ++i) {
    auto n = r.Scan(std::string_view(msg).substr(0, i));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 0u) << i;
  }
  auto n = r.Scan(msg);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, msg.size());
  auto req = r.TakeRequest(msg);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Method, "SET_PARAMETER");
  EXPECT_EQ(req->Body, "hello");
  EXPECT_EQ(req->header("cseq"), "7");
}

TEST(RtspMessage, RequestLine) {
  struct Case {
    std::string line;
    std::string err;
  } cases[] = {
      {"OPTIONS rtsp://h/", "bad rtsp request line \"OPTIONS rtsp://h/\""},
      {"OPTIONS rtsp://h/ RTSP/1.0 extra", "bad rtsp request line \"OPTIONS rtsp://h/ RTSP/1.0 extra\""},
      {"OPTIONS rtsp://h/ HTTP/1.1", "bad rtsp request line \"OPTIONS rtsp://h/ HTTP/1.1\""},
      {"GET \"x\\\t RTSP/1.0 z", "bad rtsp request line \"GET \\\"x\\\\\\t RTSP/1.0 z\""},
      {"options rtsp://h/ RTSP/2.0", ""},
  };
  // An empty err marks a line that must be accepted: the method is raised to upper case and
  // RTSP/2.0 passes. Refused lines are quoted in the error with quotes, backslashes and tabs
  // escaped.
  for (const auto& c : cases) {
    std::string msg = c.line + "\r\n\r\n";
    std::string_view in = msg;
    auto r = ReadRequest(in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Method, "OPTIONS");
      EXPECT_EQ(r->URL, "rtsp://h/");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(RtspMessage, WriteResponse) {
  std::string out;
  // A newline inside a value splits it into one header line per part, the reverse of the joining
  // done when repeated headers are read.
  writeResponse(out, "3", 200, {{"Public", "OPTIONS"}, {"X-Two", "a\nb"}}, {});
  EXPECT_TRUE(out.starts_with("RTSP/1.0 200 OK\r\nCSeq: 3\r\nServer: KELB TAK\r\nDate: ")) << out;
  // The 6 is the length of "Date: ", added to the start and taken off the length, so only the
  // value up to the line end is cut out. The time varies, so just its shape is checked.
  auto date =
      out.substr(out.find("Date: ") + 6, out.find("\r\n", out.find("Date: ")) - out.find("Date: ") - 6);
  EXPECT_EQ(date.size(), 29u) << date;  // Mon, 02 Jan 2006 15:04:05 UTC
  EXPECT_TRUE(date.ends_with(" UTC")) << date;
  EXPECT_EQ(date[3], ',');
  EXPECT_NE(out.find("X-Two: a\r\nX-Two: b\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
  out.clear();
  // An empty CSeq still gets its header line, and Content-Length appears only because there is a
  // body.
  writeResponse(out, "", 461, {}, "body");
  EXPECT_TRUE(out.starts_with("RTSP/1.0 461 Unsupported Transport\r\nCSeq: \r\n")) << out;
  EXPECT_TRUE(out.ends_with("Content-Length: 4\r\n\r\nbody")) << out;
  out.clear();
  // A status without a known reason keeps the space after the code, leaving the reason empty.
  writeResponse(out, "1", 299, {}, {});
  EXPECT_TRUE(out.starts_with("RTSP/1.0 299 \r\n")) << out;
}

TEST(RtspMessage, Transport) {
  struct Case {
    std::string value;
    bool ok, tcp;
    // Channels are -1 and ports 0 where the header gave none. In the first case the multicast
    // entry is passed over for the next one in the list. A lone client_port of 5000 is paired with
    // 5001, and unreadable channel numbers do not refuse the transport.
    int ch0, ch1, p0, p1;
  } cases[] = {
      {"RTP/AVP;multicast;port=5000-5001, RTP/AVP/TCP;unicast;interleaved=2-3", true, true, 2, 3, 0, 0},
      {"RTP/AVP;unicast;client_port=5000", true, false, -1, -1, 5000, 5001},
      {"RTP/AVP/UDP;unicast;client_port=6000-6003", true, false, -1, -1, 6000, 6003},
      {"rtp/avp/tcp;interleaved=x-y", true, true, -1, -1, 0, 0},
      {"RAW/RAW/UDP;unicast", false, false, 0, 0, 0, 0},
      {"", false, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseTransport(c.value);
    if (!c.ok) {
      ASSERT_FALSE(t) << c.value;
      EXPECT_EQ(t.error().message(), "no supported transport");
      // A refused value has no result whose fields could be compared.
      continue;
    }
    ASSERT_TRUE(t) << c.value;
    EXPECT_EQ(t->tcp, c.tcp) << c.value;
    EXPECT_EQ(t->ch0, c.ch0) << c.value;
    EXPECT_EQ(t->ch1, c.ch1) << c.value;
    EXPECT_EQ(t->port0, c.p0) << c.value;
    EXPECT_EQ(t->port1, c.p1) << c.value;
  }
}

TEST(RtspMessage, HeaderHelpers) {
  // The scheme matches in any case and spaces around the data are dropped. Text without a colon is
  // a user with an empty password; another scheme or bad base64 gives two empty strings.
  EXPECT_EQ(basicAuth("Basic YWxpY2U6c2VjcmV0"), std::make_pair(std::string("alice"), std::string("secret")));
  EXPECT_EQ(basicAuth("basic  YWxpY2U= "), std::make_pair(std::string("alice"), std::string()));
  EXPECT_EQ(basicAuth("Digest username=\"alice\""), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(basicAuth("Basic !!!"), std::make_pair(std::string(), std::string()));

  // Slashes at both ends and the query are removed, and %2F is decoded into an ordinary separator.
  EXPECT_EQ(*urlPath("rtsp://127.0.0.1:8554/live/cam1/"), "live/cam1");
  EXPECT_EQ(*urlPath("rtsp://h/live%2Fx/a?x=1"), "live/x/a");
  EXPECT_FALSE(urlPath("rtsp://h/ bad"));

  using P = std::pair<std::string_view, std::string_view>;
  // The last segment is split off only if it names a track and a path comes before it, so a lone
  // "trackID=1" stays a path.
  EXPECT_EQ(splitControl("live/cam1"), P("live/cam1", ""));
  EXPECT_EQ(splitControl("live/cam1/trackID=1"), P("live/cam1", "trackID=1"));
  EXPECT_EQ(splitControl("live/cam1/streamid=0"), P("live/cam1", "streamid=0"));
  EXPECT_EQ(splitControl("trackID=1"), P("trackID=1", ""));

  EXPECT_EQ(hostOnly("127.0.0.1:8554"), "127.0.0.1");
  EXPECT_EQ(hostOnly("[::1]:8554"), "::1");
  EXPECT_EQ(hostOnly("camera"), "camera");

  EXPECT_EQ(parseRange("5-9"), std::make_pair(5, 9));
  // A missing or unreadable second number becomes the first plus one; an unreadable first number
  // makes both -1.
  EXPECT_EQ(parseRange(" 5 "), std::make_pair(5, 6));
  EXPECT_EQ(parseRange("5-x"), std::make_pair(5, 6));
  EXPECT_EQ(parseRange("x-5"), std::make_pair(-1, -1));

  // The argument counts bytes, not digits: 8 gives 16 hex digits.
  auto id = newID(8);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, newID(8));
}

TEST(Rtp, Header) {
  // The second byte 0xe0 is the marker bit 0x80 plus payload type 96 (0x60).
  std::string p = {char(0x80), char(0xe0), 0x12, 0x34, 0, 0, 0x10, 0x00, 0x0a, 0x0b, 0x0c, 0x0d};
  auto r = ParseRTP(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Header.Marker);
  EXPECT_EQ(r->Header.PayloadType, 96);
  EXPECT_EQ(r->Header.Seq, 0x1234);
  EXPECT_EQ(r->Header.Timestamp, 0x1000u);
  EXPECT_EQ(r->Header.SSRC, 0x0a0b0c0du);
  EXPECT_TRUE(r->Payload.empty());

  std::string withAll = p;
  withAll[0] = char(0x80 | 0x20 | 0x10 | 1);  // padding, extension, one CSRC
  // The payload starts at 24: 12 bytes of fixed header, 4 of CSRC, 4 of extension header and 4 for
  // its single word. The last byte, 3, counts the padding including itself, so three bytes come
  // off the end.
  withAll += std::string("CSRC") + std::string{0, 0, 0, 1} + "EXT1" + "payload" + std::string{0, 0, 3};
  r = ParseRTP(withAll);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, "payload");
  // The payload points into withAll, which therefore has to outlive the result.
  EXPECT_EQ(r->Payload.data(), withAll.data() + 24);  // a view, no copy

  auto bad = [](std::string s) {
    return !ParseRTP(s) && ParseRTP(s).error().message() == "rtp packet too short";
  };
  // The fixed header is 12 bytes, so 11 are one too few. The next case is long enough but says
  // version 1.
  EXPECT_TRUE(bad(p.substr(0, 11)));
  std::string v1 = p;
  v1[0] = 0x40;
  EXPECT_TRUE(bad(v1));
  std::string csrc = p;
  // Two CSRC entries are announced, which need 8 bytes, but only 4 follow.
  csrc[0] = char(0x82);
  EXPECT_TRUE(bad(csrc + "abcd"));
  std::string ext = p;
  // The extension flag needs a 4-byte extension header. First only two bytes follow; then the
  // header is whole but promises two words, 8 bytes, with 4 present.
  ext[0] = char(0x90);
  EXPECT_TRUE(bad(ext + "ab"));
  EXPECT_TRUE(bad(ext + std::string{0, 0, 0, 2} + "abcd"));
  std::string pad = p + "x";
  // The padding flag is set and one byte follows the header. A count of 0 is refused because the
  // count includes its own byte, and 2 is more than there is.
  pad[0] = char(0xa0);
  pad.back() = 0;
  EXPECT_TRUE(bad(pad));
  pad.back() = 2;
  EXPECT_TRUE(bad(pad));
}

// Mixes what a publisher may send: connection lines at both levels, codec names in lower case, an
// audio track without rtpmap, and an unknown attribute with a bare carriage return inside.
constexpr std::string_view kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Cam One\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:2000\r\na=rtpmap:96 h264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QAHqzZQKAv+XARAAADAAEAAAMAPA8WLZY=,aOvjyyLA; "
    "Profile-Level-Id=64001E\r\na=control:streamid=0\r\na=range:npt=0-\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:streamid=1\r\n"
    "m=application 0 RTP/AVP 98\r\na=rtpmap:98 smpte336m/1000\r\na=x-evil:a\rb\r\n";

TEST(Sdp, ParseAndMarshal) {
  auto d = ParseSDP(kSDP);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "Cam One");
  ASSERT_EQ(d->Tracks.size(), 3u);
  const Track& v = d->Tracks[0];
  EXPECT_EQ(v.Media, "video");
  EXPECT_EQ(v.PayloadType, 96);
  EXPECT_EQ(v.Codec, "H264");
  EXPECT_EQ(v.ClockRate, 90000);
  EXPECT_EQ(v.Control, "streamid=0");
  EXPECT_EQ(v.Fmtp.at("packetization-mode"), "1");
  // Parameter names are stored in lower case, while the values keep theirs.
  EXPECT_EQ(v.Fmtp.at("profile-level-id"), "64001E");
  auto [sps, pps] = v.H264Params();
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  // The low five bits of the first byte are the NAL unit type: 7 for an SPS, 8 for a PPS.
  EXPECT_EQ(sps[0] & 0x1f, 7);
  EXPECT_EQ(pps[0] & 0x1f, 8);
  // Payload type 0 is statically assigned, so codec and clock rate are known without an rtpmap
  // line.
  EXPECT_EQ(d->Tracks[1].Codec, "PCMU");
  EXPECT_EQ(d->Tracks[1].ClockRate, 8000);
  EXPECT_EQ(d->Tracks[2].Codec, "SMPTE336M");
  EXPECT_EQ(d->Tracks[2].ClockRate, 1000);

  // Control lines are written anew, with tracks numbered from trackID=0 whatever the source called
  // them. The media-level connection line, the range and the unknown attribute are gone, while the
  // bandwidth, rtpmap and fmtp texts come through unchanged.
  std::string out = d->Marshal("");
  EXPECT_EQ(
      out,
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Cam One\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\nb=AS:2000\r\na=rtpmap:96 h264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QAHqzZQKAv+XARAAADAAEAAAMAPA8WLZY=,aOvjyyLA; "
      "Profile-Level-Id=64001E\r\na=control:trackID=0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n"
      "m=application 0 RTP/AVP 98\r\na=rtpmap:98 smpte336m/1000\r\na=control:trackID=2\r\n");
  // A name passed in replaces the description's own; with neither, "Stream" is used.
  EXPECT_NE(d->Marshal("live/cam1").find("s=live/cam1\r\n"), std::string::npos);
  Description unnamed;
  unnamed.Name = "";
  EXPECT_NE(unnamed.Marshal("").find("s=Stream\r\n"), std::string::npos);
  Description crlf;
  // Each of the two line-end characters becomes a space, so a name cannot start a new line in the
  // output.
  crlf.Name = "a\r\nb";
  EXPECT_NE(crlf.Marshal("").find("s=a  b\r\n"), std::string::npos);
}

TEST(Sdp, Errors) {
  struct Case {
    std::string sdp, err;
  } cases[] = {
      {"v=0\r\nm=video 0 RTP/AVP\r\n", "bad media line \"m=video 0 RTP/AVP\""},
      {"v=0\r\nm=video 0 RTP/AVP 128\r\n", "bad payload type in \"m=video 0 RTP/AVP 128\""},
      {"v=0\r\nm=video 0 RTP/AVP x\r\n", "bad payload type in \"m=video 0 RTP/AVP x\""},
      {"v=0\r\ns=x\r\n", "the description has no media"},
  };
  for (const auto& c : cases) {
    auto d = ParseSDP(c.sdp);
    ASSERT_FALSE(d) << c.sdp;
    EXPECT_EQ(d.error().message(), c.err);
  }
  std::string many = "v=0\n";
  // 64 media sections are accepted and the 65th is refused. The bare newlines show that lines need
  // no carriage return.
  for (int i = 0; i < 64; ++i) many += "m=video 0 RTP/AVP 96\n";
  EXPECT_TRUE(ParseSDP(many));
  many += "m=video 0 RTP/AVP 96\n";
  auto d = ParseSDP(many);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "the description has too many media sections");
}

}  // namespace
}  // namespace kelb::media
