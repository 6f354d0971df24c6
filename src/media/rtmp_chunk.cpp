/*
 * Turns the bytes of an RTMP connection into messages, and their audio and video bodies into RTP
 * packets. Feed is called repeatedly on the incoming bytes and keeps its place between calls, with
 * one state per chunk stream, so interleaved messages grow side by side. The two config parsers
 * yield the flvVideo and flvAudio that rtmpSDP describes and rtmpForward needs for parameter sets,
 * sample rate, sequence numbers and SSRCs. A sequence header must therefore be parsed before media
 * of its kind can be forwarded.
 */
#include "media/rtmp_chunk.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "media/bytes.hpp"
#include "media/h264.hpp"

namespace kelb::media {

namespace {

std::uint32_t maxLength(std::uint8_t typ) {
  return typ == 8 || typ == 9 ? kMaxRTMPMedia : kMaxRTMPOther;
}

// Must match the payload type written into the audio part of rtmpSDP.
constexpr std::uint8_t kAudioPT = 97;

}  // namespace

// Works in two steps: with no chunk open it parses a header, then it takes as much payload as is
// there. A partial header returns 0 and changes no state, so the caller must offer the same bytes
// again with more behind them. chunk is reset on every call, but msg is written only when a
// message completes.
Result<std::size_t> rtmpChunkReader::Feed(std::string_view in, std::optional<rtmpMessage>& msg, bool& chunk) {
  chunk = false;
  std::size_t used = 0;
  if (!cur_) {
    if (in.empty()) return 0;
    const std::uint8_t b0 = static_cast<std::uint8_t>(in[0]);
    const int fmt = b0 >> 6;
    std::uint32_t csid = b0 & 0x3f;
    std::size_t pos = 1;
    if (csid == 0) {
      if (in.size() < 2) return 0;
      csid = static_cast<std::uint8_t>(in[1]) + 64;
      pos = 2;
    } else if (csid == 1) {
      if (in.size() < 3) return 0;
      // The longest form is low byte first: bytes 1 and 2 after the first give 2 * 256 + 1 + 64 =
      // 577.
      csid = static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[2])) * 256 +
             static_cast<std::uint8_t>(in[1]) + 64;
      pos = 3;
    }
    auto it = streams_.find(csid);
    if (it == streams_.end()) {
      if (fmt != 0) return Fail(ErrChunkNoHeader);
      if (streams_.size() > 64) return Fail(ErrChunkStreams);
    }
    // Header bytes by chunk type: time 3, length 3, message type 1, stream id 4. Each later type
    // leaves out more and relies on the stored state.
    static constexpr std::size_t kHead[4] = {11, 7, 3, 0};
    const std::size_t head = kHead[fmt];
    if (in.size() < pos + head) return 0;
    std::string_view h = in.substr(pos, head);
    std::uint32_t field = fmt < 3 ? readBE(h, 0, 3) : 0;
    // A type 3 chunk has no time field of its own, so the stream remembers whether the four
    // extended bytes follow. They are then skipped as header, not taken for payload.
    bool ext = fmt < 3 ? field == 0xffffff : (it != streams_.end() && it->second.extended);
    std::size_t total = pos + head + (ext ? 4 : 0);
    if (in.size() < total) return 0;
    if (ext && fmt < 3) field = readBE(in, pos + head, 4);
    State& st = it == streams_.end() ? streams_[csid] : it->second;
    if (fmt < 3) st.extended = ext;
    if (fmt <= 1) {
      st.length = readBE(h, 3, 3);
      st.typ = static_cast<std::uint8_t>(h[6]);
      if (st.length > maxLength(st.typ)) return Fail(ErrRTMPTooLarge);
    }
    if (fmt == 0) {
      st.streamID = static_cast<std::uint32_t>(static_cast<std::uint8_t>(h[7])) |
                    static_cast<std::uint32_t>(static_cast<std::uint8_t>(h[8])) << 8 |
                    static_cast<std::uint32_t>(static_cast<std::uint8_t>(h[9])) << 16 |
                    static_cast<std::uint32_t>(static_cast<std::uint8_t>(h[10])) << 24;
    }
    // Only the first chunk of a message moves the clock; continuation chunks find a filled buffer.
    // From 1000, a type 1 delta of 20 gives 1020, and a type 3 that starts the next message gives
    // 1040.
    if (st.buf.empty()) {
      if (fmt == 0) {
        st.ts = field;
      } else if (fmt < 3) {
        st.delta = field;
        st.ts += field;
      } else {
        st.ts += st.delta;
      }
    }
    used = total;
    Received += used;
    in.remove_prefix(used);
    // The pointer stays valid across calls because a std::map does not move its elements.
    cur_ = &st;
    // With a chunk size of 128, a 300-byte message arrives as 128, 128 and 44.
    remain_ = st.length > st.buf.size() ? std::min<std::size_t>(ChunkSize, st.length - st.buf.size()) : 0;
  }
  std::size_t take = std::min(in.size(), remain_);
  if (take > 0) {
    // Counts the unfinished messages of all chunk streams together, so many streams cannot each
    // fill up to the limit for one message.
    if (held_ + take > kMaxRTMPHeld) return Fail(ErrRTMPTooLarge);
    cur_->buf.append(in.data(), take);
    held_ += take;
    remain_ -= take;
    used += take;
    Received += take;
  }
  if (remain_ == 0) {
    chunk = true;
    State& st = *cur_;
    cur_ = nullptr;
    // A message of length 0 completes here as soon as its header is read.
    if (st.buf.size() >= st.length) {
      held_ -= st.buf.size();
      rtmpMessage m;
      m.Type = st.typ;
      m.Timestamp = st.ts;
      m.StreamID = st.streamID;
      m.Payload = std::move(st.buf);
      // A moved-from string has no promised content, and an empty buffer is what marks the start
      // of the next message.
      st.buf = std::string();
      msg = std::move(m);
    }
  }
  return used;
}

Result<flvVideo> parseAVCConfig(std::string_view b) {
  if (b.size() < 8 || b[0] != 1) return Fail(ErrBadAVCConfig);
  flvVideo v;
  std::size_t pos = 6;
  // Walks a list of entries with two-byte lengths and keeps the first non-empty one; the others
  // are stepped over to reach what follows. pos never passes b.size(), so the subtractions cannot
  // wrap.
  auto entries = [&](int count, std::string& first) -> Status {
    for (int i = 0; i < count; ++i) {
      if (b.size() - pos < 2) return Fail(ErrBadAVCConfig);
      std::size_t n = readBE(b, pos, 2);
      pos += 2;
      if (b.size() - pos < n) return Fail(ErrBadAVCConfig);
      if (first.empty() && n > 0) first = std::string(b.substr(pos, n));
      pos += n;
    }
    return Ok();
  };
  if (auto st = entries(static_cast<std::uint8_t>(b[5]) & 0x1f, v.sps); !st)
    return std::unexpected(st.error());
  if (pos >= b.size()) return Fail(ErrBadAVCConfig);
  int ppsCount = static_cast<std::uint8_t>(b[pos++]);
  if (auto st = entries(ppsCount, v.pps); !st) return std::unexpected(st.error());
  // rtmpSDP reads bytes 1 to 3 of the SPS, hence the minimum of four.
  if (v.sps.size() < 4 || v.pps.empty()) return Fail(ErrAVCNoParams);
  return v;
}

Result<flvAudio> parseAACConfig(std::string_view b) {
  static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  if (b.size() < 2) return Fail(ErrBadAACConfig);
  const std::uint8_t b0 = static_cast<std::uint8_t>(b[0]), b1 = static_cast<std::uint8_t>(b[1]);
  // The rate index straddles two bytes: 0x12 0x10 gives index 4, 44100 Hz, and two channels.
  int index = ((b0 & 0x07) << 1) | (b1 >> 7);
  if (index > 12) return Fail(ErrAACRate);
  flvAudio a;
  a.rate = kRates[index];
  int ch = (b1 >> 3) & 0x0f;
  a.channels = ch != 0 ? ch : 2;
  a.config = std::string(b);
  return a;
}

// Needs an SPS of at least four bytes, which parseAVCConfig ensures. The track ids agree with the
// track numbers rtmpForward passes to out.
std::string rtmpSDP(const flvVideo& v, const flvAudio* a) {
  std::string sps64, pps64;
  json::AppendBase64(sps64, v.sps);
  json::AppendBase64(pps64, v.pps);
  std::string out = fmt::format(
      "v=0\r\ns=RTMP\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id={:02x}{:02x}{:02x};sprop-parameter-sets={},{}\r\n"
      "a=control:trackID=0\r\n",
      static_cast<std::uint8_t>(v.sps[1]), static_cast<std::uint8_t>(v.sps[2]),
      static_cast<std::uint8_t>(v.sps[3]), sps64, pps64);
  if (a) {
    std::string hex;
    for (char c : a->config) fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<std::uint8_t>(c));
    out += fmt::format(
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/{}/{}\r\n"
        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
        "indexdeltalength=3;config={}\r\na=control:trackID=1\r\n",
        a->rate, a->channels, hex);
  }
  return out;
}

void rtmpForward(const RTPSink& out, flvVideo* v, flvAudio* a, std::uint8_t typ, std::uint32_t ts,
                 std::string_view p, std::vector<std::string_view>& nalus) {
  if (typ == 9) {
    if (!v || p.size() <= 4 || p[1] != 1) return;
    const bool key = (static_cast<std::uint8_t>(p[0]) >> 4) == 1;
    std::int32_t cto = static_cast<std::int32_t>(readBE(p, 2, 3));
    // Sign-extends the 24-bit composition offset: 0xffffd8 becomes -40, so a ts of 1000 ms gives
    // 960 * 90 = 86400.
    if (cto & 0x800000) cto -= 0x1000000;
    const auto rtpTS = static_cast<std::uint32_t>((static_cast<std::int64_t>(ts) + cto) * 90);
    nalus.clear();
    bool hasSPS = false;
    std::string_view rest = p.substr(5);
    while (rest.size() >= 4) {
      std::size_t n = readBE(rest, 0, 4);
      // A zero or overlong length ends the walk, and the units found before it are still sent. The
      // views point into p, so nalus must not be read after p is gone.
      if (n == 0 || n > rest.size() - 4) break;
      std::string_view u = rest.substr(4, n);
      hasSPS = hasSPS || nalType(u) == 7;
      nalus.push_back(u);
      rest.remove_prefix(4 + n);
    }
    // Puts the stored parameter sets before a key frame that lacks an SPS, so decoding can begin
    // there.
    if (key && !hasSPS) {
      nalus.insert(nalus.begin(), {std::string_view(v->sps), std::string_view(v->pps)});
    }
    for (auto& pkt : PacketizeH264(nalus, rtpTS, kH264PayloadType, v->ssrc, v->seq, kMaxRTPPayload)) {
      out(0, std::move(pkt));
    }
    return;
  }
  if (typ != 8 || !a || p.size() <= 2 || (static_cast<std::uint8_t>(p[0]) >> 4) != 10 || p[1] != 1) return;
  std::string_view frame = p.substr(2);
  // The size field has 13 bits, so 8191 is the largest frame it can state; larger ones are
  // dropped.
  if (frame.size() > 8191) return;
  std::string pkt;
  pkt.reserve(16 + frame.size());
  auto rtpTS =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts) * static_cast<std::uint64_t>(a->rate) / 1000);
  MarshalRTP(pkt, true, kAudioPT, a->seq++, rtpTS, a->ssrc);
  // The size sits above a three-bit index of 0: 300 bytes give 2400, sent as 0x09 0x60. The 0x0010
  // before it is the length of this header in bits.
  const std::uint16_t au = static_cast<std::uint16_t>(frame.size() << 3);
  const char section[4] = {0x00, 0x10, static_cast<char>(au >> 8), static_cast<char>(au & 0xff)};
  pkt.append(section, 4);
  pkt.append(frame);
  out(1, std::move(pkt));
}

}  // namespace kelb::media
