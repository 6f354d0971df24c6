/*
 * Moves H.264 between RTP packets, Annex B streams and access units, and reads the few header
 * fields that are needed from the bit stream. H264Depacketizer collects the NAL units of one
 * timestamp over several Push calls and hands them to OnAU from flush; PacketizeH264 goes the
 * other way. StartsKeyFrame judges a single payload without any state. ParseSPS and SlicePOCLsb
 * both strip the escape bytes and then read through bitReader, and the second needs the SPSInfo
 * that the first produced.
 */
#include "media/h264.hpp"

#include <optional>

#include <fmt/format.h>

namespace kelb::media {

namespace {

// char may be signed, so without the cast a byte of 0x80 or more would turn negative and spoil the
// shifts and comparisons.
std::uint8_t u8(std::string_view b, std::size_t i) {
  return static_cast<std::uint8_t>(b[i]);
}

}  // namespace

// The order matters: a sequence gap first discards a half-built fragment, then a new timestamp
// closes the previous unit, and only then is the payload read.
void H264Depacketizer::Push(const RTPHeader& h, std::string_view payload) {
  // The cast makes the number wrap, so 0 is the expected successor of 65535. NAL units already
  // complete are kept after a gap.
  if (seqOK_ && h.Seq != static_cast<std::uint16_t>(lastSeq_ + 1)) dropFU();
  lastSeq_ = h.Seq;
  seqOK_ = true;
  // Closes a unit whose marker packet was lost. It has to run before ts_ changes, because flush
  // stamps the unit with ts_.
  if (have_ && h.Timestamp != ts_) flush();
  if (payload.empty()) return;
  ts_ = h.Timestamp;
  have_ = true;
  int type = u8(payload, 0) & 0x1f;
  if (type >= 1 && type <= 23) {
    add(payload);
  } else if (type == 24) {
    // An aggregate: each NAL unit comes behind a two-byte length. A cut-off last one is dropped,
    // and those before it stay.
    std::string_view p = payload.substr(1);
    while (p.size() >= 2) {
      std::size_t n = (std::size_t(u8(p, 0)) << 8) | u8(p, 1);
      p.remove_prefix(2);
      if (p.size() < n) break;
      add(p.substr(0, n));
      p.remove_prefix(n);
    }
  } else if (type == 28) {
    if (payload.size() < 2) return;
    std::uint8_t ind = u8(payload, 0), hdr = u8(payload, 1);
    std::string_view data = payload.substr(2);
    if (hdr & 0x80) {
      fu_.clear();
      // Rebuilds the NAL header from the top three bits of the first byte and the type in the
      // second: 0x7c and 0x85 give 0x65.
      fu_.push_back(static_cast<char>((ind & 0xe0) | (hdr & 0x1f)));
      fu_.append(data);
      fuOK_ = true;
    } else if (fuOK_) {
      // Keeps a run of fragments that never ends from growing the buffer without limit.
      if (payload.size() + fu_.size() > kMaxAccessUnit) {
        dropFU();
        return;
      }
      fu_.append(data);
    }
    // Reached for a first fragment too, so a packet with both the start and end bits yields its
    // NAL unit at once.
    if ((hdr & 0x40) && fuOK_) {
      add(fu_);
      dropFU();
    }
  }
  if (h.Marker) flush();
}

// Drops a NAL unit that would take the access unit over the limit; a smaller one after it may
// still fit.
void H264Depacketizer::add(std::string_view nalu) {
  if (nalu.empty() || size_ + nalu.size() > kMaxAccessUnit) return;
  nalus_.emplace_back(nalu);
  size_ += nalu.size();
}

void H264Depacketizer::flush() {
  have_ = false;
  if (nalus_.empty()) return;
  AccessUnit au;
  au.Timestamp = ts_;
  au.NALUs.reserve(nalus_.size());
  for (auto& n : nalus_) {
    switch (nalType(n)) {
      case 5:
        au.Key = true;
        break;
      case 7:
        // Copied, not moved, since the parameter set also stays in the unit. The copy outlives
        // this unit.
        SPS = n;
        break;
      case 8:
        PPS = n;
        break;
      case 9:
        // Delimiters are left out of the unit. This continue belongs to the for loop and so skips
        // the push below.
        continue;
    }
    au.NALUs.push_back(std::move(n));
  }
  nalus_.clear();
  size_ = 0;
  // The list and its size are already reset when the callback runs. A unit that held nothing but
  // delimiters is not reported.
  if (!au.NALUs.empty() && OnAU) OnAU(std::move(au));
}

namespace {

// Reading stops here: a recovery point comes early in the SEI NAL unit, and
// one that is not within this reach is not worth the copy.
constexpr std::size_t kSEIReach = 4096;

// Walks the SEI messages, each a type, a size and that many bytes, until it meets type 6.
bool recoveryPoint(std::string_view nalu) {
  const std::string rbsp = unescapeRBSP(nalu.substr(1, kSEIReach));
  std::size_t i = 0;
  // Each 0xff adds 255 and the first other byte ends the number: ff ff 05 is 515.
  auto number = [&]() -> std::optional<std::size_t> {
    std::size_t v = 0;
    while (i < rbsp.size() && u8(rbsp, i) == 0xff) {
      v += 255;
      ++i;
    }
    if (i >= rbsp.size()) return std::nullopt;
    return v + u8(rbsp, i++);
  };
  // The last byte of a complete unit is the stop bit.
  while (i + 1 < rbsp.size()) {
    auto type = number();
    auto size = number();
    if (!type || !size) return false;
    if (*type == 6) return true;
    // May go past the end when the size is wrong or the copy was cut short; the loop condition
    // then ends the search.
    i += *size;
  }
  return false;
}

// An SPS is enough by itself, an IDR slice must be the first of its picture, and an SEI unit must
// hold a recovery point.
bool opensPicture(std::string_view nalu) {
  switch (nalType(nalu)) {
    case 7:
      return true;
    case 5:
      // first_mb_in_slice is 0 exactly when its exp-Golomb code is one bit.
      return nalu.size() >= 2 && (u8(nalu, 1) & 0x80) != 0;
    case 6:
      return recoveryPoint(nalu);
    default:
      return false;
  }
}

}  // namespace

bool StartsKeyFrame(std::string_view payload) {
  if (payload.empty()) return false;
  const int type = u8(payload, 0) & 0x1f;
  if (type >= 1 && type <= 23) return opensPicture(payload);
  if (type == 24) {
    std::string_view p = payload.substr(1);
    while (p.size() >= 2) {
      std::size_t n = (std::size_t(u8(p, 0)) << 8) | u8(p, 1);
      p.remove_prefix(2);
      if (p.size() < n) return false;
      if (opensPicture(p.substr(0, n))) return true;
      p.remove_prefix(n);
    }
    return false;
  }
  if (type == 28) {
    // Later fragments carry no beginning of a NAL unit, so only one with the start bit can
    // qualify.
    if (payload.size() < 2 || (u8(payload, 1) & 0x80) == 0) return false;
    std::string nalu(1, static_cast<char>((u8(payload, 0) & 0xe0) | (u8(payload, 1) & 0x1f)));
    // recoveryPoint reads no further than this, so copying more would be wasted.
    nalu.append(payload.substr(2, kSEIReach));
    return opensPicture(nalu);
  }
  // Payload types that are not examined here count as a start.
  return true;
}

// Profile 100, compatibility 0 and level 31 give "avc1.64001F".
std::string SPSInfo::Codec() const {
  return fmt::format("avc1.{:02X}{:02X}{:02X}", Profile & 0xff, Compat & 0xff, Level & 0xff);
}

void MarshalRTP(std::string& out, bool marker, std::uint8_t payloadType, std::uint16_t seq,
                std::uint32_t timestamp, std::uint32_t ssrc) {
  // The first byte is RTP version 2 with no padding, extension or contributing sources, which
  // fixes the header at 12 bytes.
  const char h[12] = {
      char(0x80),
      static_cast<char>((payloadType & 0x7f) | (marker ? 0x80 : 0)),
      static_cast<char>(seq >> 8),
      static_cast<char>(seq),
      static_cast<char>(timestamp >> 24),
      static_cast<char>(timestamp >> 16),
      static_cast<char>(timestamp >> 8),
      static_cast<char>(timestamp),
      static_cast<char>(ssrc >> 24),
      static_cast<char>(ssrc >> 16),
      static_cast<char>(ssrc >> 8),
      static_cast<char>(ssrc),
  };
  out.append(h, sizeof h);
}

// seq is the number of the first packet and is left at the one after the last, wrapping at 65536,
// so the caller passes the same variable each time.
std::vector<std::string> PacketizeH264(std::span<const std::string_view> nalus, std::uint32_t timestamp,
                                       std::uint8_t payloadType, std::uint32_t ssrc, std::uint16_t& seq,
                                       std::size_t maxPayload) {
  // Fragments need room for their two header bytes and at least one more.
  if (maxPayload < 3) maxPayload = 3;
  std::size_t count = 0;
  for (auto n : nalus) {
    if (n.empty()) continue;
    // Rounds up. The NAL header byte is not sent as data and each fragment spends two bytes on
    // headers: 2500 bytes with a limit of 1200 give (2499 + 1197) / 1198 = 3 packets.
    count += n.size() <= maxPayload ? 1 : (n.size() - 1 + maxPayload - 3) / (maxPayload - 2);
  }
  std::vector<std::string> out;
  out.reserve(count);
  // Trailing empty units are cut off so that the marker lands on a packet that is really sent.
  std::size_t last = nalus.size();
  while (last > 0 && nalus[last - 1].empty()) --last;
  for (std::size_t i = 0; i < last; ++i) {
    std::string_view n = nalus[i];
    if (n.empty()) continue;
    bool isLast = i + 1 == last;
    if (n.size() <= maxPayload) {
      std::string& p = out.emplace_back();
      p.reserve(12 + n.size());
      MarshalRTP(p, isLast, payloadType, seq++, timestamp, ssrc);
      p.append(n);
      continue;
    }
    const char ind = static_cast<char>((u8(n, 0) & 0xe0) | 28);
    const std::uint8_t type = u8(n, 0) & 0x1f;
    // The header byte is left out of the data because ind and the byte after it carry its bits.
    std::string_view rest = n.substr(1);
    bool first = true;
    // A unit that gets here is longer than maxPayload, so it makes at least two fragments and the
    // start and end bits never share a packet.
    while (!rest.empty()) {
      std::size_t piece = std::min(rest.size(), maxPayload - 2);
      bool end = piece == rest.size();
      std::string& p = out.emplace_back();
      p.reserve(14 + piece);
      MarshalRTP(p, isLast && end, payloadType, seq++, timestamp, ssrc);
      p.push_back(ind);
      p.push_back(static_cast<char>(type | (first ? 0x80 : 0) | (end ? 0x40 : 0)));
      p.append(rest.substr(0, piece));
      rest.remove_prefix(piece);
      first = false;
    }
  }
  return out;
}

std::vector<std::string> PacketizeH264(const AccessUnit& au, std::uint8_t payloadType, std::uint32_t ssrc,
                                       std::uint16_t& seq, std::size_t maxPayload) {
  // The views point into au, which stays alive for the whole call.
  std::vector<std::string_view> views(au.NALUs.begin(), au.NALUs.end());
  return PacketizeH264(views, au.Timestamp, payloadType, ssrc, seq, maxPayload);
}

namespace {

// The offset of the next 00 00 01 at or after i, or npos.
std::size_t startCode(std::string_view b, std::size_t i) {
  const std::size_t n = b.size();
  while (i + 2 < n) {
    std::uint8_t c = u8(b, i + 2);
    // A byte above 1 cannot be part of a start code, so none can begin at i, i + 1 or i + 2, and
    // the search jumps past it.
    if (c > 1) {
      i += 3;
    } else if (c == 1 && b[i] == 0 && b[i + 1] == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Bytes before the first start code are ignored. The results are views into stream, which must
// outlive them.
std::vector<std::string_view> SplitAnnexB(std::string_view stream) {
  std::vector<std::string_view> out;
  std::size_t sc = startCode(stream, 0);
  while (sc != std::string_view::npos) {
    std::size_t begin = sc + 3;
    std::size_t next = startCode(stream, begin);
    std::size_t end = next == std::string_view::npos ? stream.size() : next;
    // A four-byte start code is found at its second zero, which leaves the first at the end of
    // this unit. In 00 00 01 65 aa 00 00 00 01 the next code is at 6, and end moves to 5.
    if (next != std::string_view::npos && end > begin && stream[end - 1] == 0) --end;
    if (end > begin) out.push_back(stream.substr(begin, end - begin));
    sc = next;
  }
  return out;
}

std::string unescapeRBSP(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  int zeros = 0;
  for (char c : b) {
    // Removes the escape byte: 00 00 03 01 becomes 00 00 01. The count restarts, so the next
    // escape again needs two zeros before it.
    if (c == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// Takes the highest bit of each byte first. At the end pos_ stays put, so later reads fail as
// well.
Result<std::uint32_t> bitReader::bit() {
  if (pos_ >= b_.size() * 8) return Fail(ErrSPSShort);
  std::uint32_t v = (u8(b_, pos_ / 8) >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return v;
}

// Zero bits give 0 without touching the reader, which ue relies on for its shortest code.
Result<std::uint32_t> bitReader::bits(int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    auto b = bit();
    if (!b) return b;
    v = (v << 1) | *b;
  }
  return v;
}

// Counts leading zeros, then reads as many bits: 00101 has two zeros and the rest 01, giving 3 + 1
// = 4. With at most 31 zeros the result fits 32 bits.
Result<std::uint32_t> bitReader::ue() {
  int zeros = 0;
  for (;;) {
    auto b = bit();
    if (!b) return b;
    if (*b) break;
    if (++zeros == 32) return Fail(ErrExpGolomb);
  }
  auto rest = bits(zeros);
  if (!rest) return rest;
  return static_cast<std::uint32_t>((std::uint64_t(1) << zeros) - 1 + *rest);
}

// Odd codes are positive and even ones are not: 1, 2, 3, 4 become 1, -1, 2, -2.
Result<std::int64_t> bitReader::se() {
  auto k = ue();
  if (!k) return std::unexpected(k.error());
  std::int64_t v = *k;
  return (v & 1) ? (v + 1) / 2 : -(v / 2);
}

namespace {

// Profiles whose SPS carries the chroma and scaling fields. A wrong answer here would shift each
// later read in ParseSPS.
bool highProfile(int p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
  }
  return false;
}

// The values are discarded; what counts is leaving the reader behind the list. Once next is 0 no
// more deltas are stored, so the remaining rounds read nothing.
Status skipScalingList(bitReader& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = r.se();
      if (!delta) return std::unexpected(delta.error());
      // A true modulo: the delta may be far below -256.
      next = ((last + *delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return Ok();
}

}  // namespace

// Reads the fields in stream order. Those that are not needed must still be read, since nothing
// else tells where the next one starts.
Result<SPSInfo> ParseSPS(std::string_view nalu) {
  if (nalu.size() < 4) return Fail(ErrSPSShort);
  SPSInfo info;
  info.Profile = u8(nalu, 1);
  info.Compat = u8(nalu, 2);
  info.Level = u8(nalu, 3);
  std::string rbsp = unescapeRBSP(nalu.substr(4));
  bitReader r(rbsp);
#define KELB_READ(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var).error())

  KELB_READ(spsID, r.ue());
  std::uint32_t chroma = 1;
  if (highProfile(info.Profile)) {
    KELB_READ(cf, r.ue());
    chroma = *cf;
    if (chroma == 3) {
      KELB_READ(separate, r.bit());
      info.SeparateColourPlane = *separate != 0;
    }
    (void)r.ue();
    (void)r.ue();
    (void)r.bit();
    // If the data ran out in the three unchecked reads above, this one fails, because the reader
    // stays at the end.
    KELB_READ(scaling, r.bit());
    if (*scaling) {
      int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        KELB_READ(present, r.bit());
        if (!*present) continue;
        if (auto st = skipScalingList(r, i < 6 ? 16 : 64); !st) return std::unexpected(st.error());
      }
    }
  }
  KELB_READ(log2Frame, r.ue());
  KELB_READ(pocType, r.ue());
  std::uint32_t log2Poc = 0;
  if (*pocType == 0) {
    KELB_READ(lsb, r.ue());
    log2Poc = *lsb;
  } else if (*pocType == 1) {
    (void)r.bit();
    (void)r.se();
    (void)r.se();
    auto cycle = r.ue();
    // The bound also limits how long the loop below can run.
    if (!cycle || *cycle > 255) return Fail(ErrBadSPS);
    for (std::uint32_t i = 0; i < *cycle; ++i) (void)r.se();
  }
  (void)r.ue();
  (void)r.bit();
  KELB_READ(wMbs, r.ue());
  KELB_READ(hMaps, r.ue());
  KELB_READ(frameMbsOnly, r.bit());
  if (*frameMbsOnly == 0) (void)r.bit();
  info.FrameMbsOnly = *frameMbsOnly != 0;
  // Values out of range are not stored, but the picture size is still worked out. The stream holds
  // the two lengths minus 4, so a coded 0 means 4 bits.
  if (*log2Frame <= 12 && *pocType <= 2 && log2Poc <= 12) {
    info.PocType = static_cast<int>(*pocType);
    info.Log2MaxFrameNum = static_cast<int>(*log2Frame) + 4;
    info.Log2MaxPocLsb = *pocType == 0 ? static_cast<int>(log2Poc) + 4 : 0;
  }
  (void)r.bit();
  KELB_READ(cropping, r.bit());
  // Every product below fits 64 bits, since each factor is below 2^33.
  const std::int64_t fieldFactor = 2 - std::int64_t(*frameMbsOnly);
  std::int64_t width = (std::int64_t(*wMbs) + 1) * 16;
  std::int64_t height = (std::int64_t(*hMaps) + 1) * fieldFactor * 16;
  if (*cropping) {
    auto off = [&r]() -> std::int64_t {
      auto v = r.ue();
      return v ? *v : 0;
    };
    std::int64_t left = off(), right = off(), top = off();
    KELB_READ(bottom, r.ue());
    // Cropping is counted in chroma samples and, for interlaced streams, in field lines. For 4:2:0
    // frames cy is 2, so a bottom crop of 4 takes 8 lines and turns 1088 into 1080.
    std::int64_t cx = 1, cy = fieldFactor;
    if (chroma == 1) {
      cx = 2;
      cy = 2 * fieldFactor;
    } else if (chroma == 2) {
      cx = 2;
    }
    width -= cx * (left + right);
    height -= cy * (top + std::int64_t(*bottom));
  }
#undef KELB_READ
  // Checked in 64 bits before narrowing to int; a large crop can bring the size to zero or below.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return Fail(ErrPictureSize);
  info.Width = static_cast<int>(width);
  info.Height = static_cast<int>(height);
  return info;
}

// sps must be the set this slice refers to, as it decides which fields are present and how wide
// they are.
Result<std::uint32_t> SlicePOCLsb(std::string_view nalu, const SPSInfo& sps) {
  const int type = nalType(nalu);
  if ((type != 1 && type != 5) || sps.PocType != 0) return Fail(ErrBadSlice);
  // The fields before pic_order_cnt_lsb take at most about 16 bytes.
  std::string rbsp = unescapeRBSP(nalu.substr(1, 48));
  bitReader r(rbsp);
  // Three fields are read only to get past them. Evaluation from left to right keeps them in
  // stream order.
  if (!r.ue() || !r.ue() || !r.ue()) return Fail(ErrBadSlice);
  if (sps.SeparateColourPlane && !r.bits(2)) return Fail(ErrBadSlice);
  if (!r.bits(sps.Log2MaxFrameNum)) return Fail(ErrBadSlice);
  if (!sps.FrameMbsOnly) {
    auto field = r.bit();
    // The second flag is in the stream only when the first is set.
    if (!field || (*field && !r.bit())) return Fail(ErrBadSlice);
  }
  if (type == 5 && !r.ue()) return Fail(ErrBadSlice);
  auto lsb = r.bits(sps.Log2MaxPocLsb);
  if (!lsb) return Fail(ErrBadSlice);
  return *lsb;
}

}  // namespace kelb::media
