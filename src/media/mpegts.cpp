/*
 * Splits a transport stream into whole PES packets and hands the H.264 and KLV payloads to two
 * callbacks. Write cuts the input into 188-byte packets and keeps an incomplete tail in pending_.
 * The PAT gives the PID of the PMT, which fills types_, and only PIDs found there are gathered in
 * pes_. A packet is handed over when its stated length is reached, at the next unit start, or by
 * Flush at the end of input.
 */
#include "media/mpegts.hpp"

#include <vector>

#include <boost/url/parse.hpp>

#include "media/text.hpp"

namespace kelb::media {

namespace {

constexpr std::uint8_t kTypeH264 = 27;
// Also stored for streams of type 0x06 with a KLVA descriptor, so StreamType can give 21 where the
// PMT says 6.
constexpr std::uint8_t kTypeKLV = 21;

int be16(std::string_view b, std::size_t i) {
  return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
}

// The PSI section that starts in this payload, when it fits.
std::string_view section(std::string_view payload, bool start) {
  if (!start || payload.empty()) return {};
  // The first byte tells how many bytes to skip before the section begins.
  std::size_t ptr = static_cast<unsigned char>(payload[0]);
  std::string_view rest = payload.substr(1);
  if (rest.size() < ptr + 3) return {};
  std::string_view sec = rest.substr(ptr);
  // The length field leaves out the 3 bytes up to its own end: a value of 13 means 16 bytes. Below
  // 12 there is no room for the 8 header bytes and the 4-byte checksum that pat and pmt count on.
  std::size_t total = static_cast<std::size_t>(be16(sec, 1) & 0x0fff) + 3;
  if (total > sec.size() || total < 12) return {};
  return sec.substr(0, total);
}

bool klvDescriptor(std::string_view d) {
  std::size_t i = 0;
  while (i + 2 <= d.size()) {
    std::size_t len = static_cast<unsigned char>(d[i + 1]);
    if (i + 2 + len > d.size()) break;
    if (static_cast<unsigned char>(d[i]) == 5 && len >= 4 && d.substr(i + 2, 4) == "KLVA") return true;
    i += 2 + len;
  }
  return false;
}

// The 33 bits are spread over five bytes with marker bits between them. 21 00 05 BF 21 (hex) gives
// 65536 + 24448 + 16 = 90000, one second.
std::int64_t parsePTS(const unsigned char* p) {
  return (static_cast<std::int64_t>((p[0] >> 1) & 7) << 30) | (static_cast<std::int64_t>(p[1]) << 22) |
         (static_cast<std::int64_t>(p[2] >> 1) << 15) | (static_cast<std::int64_t>(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace

bool IsTSURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string s = lower(u->scheme());
  return s == "udp" || s == "rtp";
}

int TSDemuxer::StreamType(int pid) const {
  auto it = types_.find(pid);
  return it == types_.end() ? 0 : it->second;
}

void TSDemuxer::Write(std::string_view b) {
  if (pending_.empty()) return scan(b);
  std::string joined;
  joined.reserve(pending_.size() + b.size());
  joined.append(pending_).append(b);
  // Cleared before scan, which may return without setting it; old bytes would then be joined a
  // second time.
  pending_.clear();
  scan(joined);
}

void TSDemuxer::scan(std::string_view d) {
  std::size_t i = 0;
  while (d.size() - i >= kPacket) {
    if (d[i] == 0x47) {
      packet(reinterpret_cast<const unsigned char*>(d.data() + i));
      i += kPacket;
      continue;
    }
    auto j = d.find('\x47', i + 1);
    // No sync byte is left, so nothing here can begin a packet and the rest is dropped.
    if (j == std::string_view::npos) return;
    i = j;
  }
  pending_.assign(d.substr(i));
}

void TSDemuxer::packet(const unsigned char* p) {
  const bool start = (p[1] & 0x40) != 0;
  const int pid = ((p[1] & 0x1f) << 8) | p[2];
  const int afc = (p[3] >> 4) & 3;
  std::size_t off = 4;
  if (afc == 2) return;
  if (afc == 3) {
    std::size_t alen = p[4];
    // At most 183 bytes fit after the length byte; with exactly 183 the payload is empty.
    if (alen + 1 > kPacket - 4) return;
    off = 5 + alen;
  }
  std::string_view payload(reinterpret_cast<const char*>(p) + off, kPacket - off);
  if (pid == 0) {
    if (auto sec = section(payload, start); !sec.empty()) pat(sec);
    return;
  }
  if (pid == pmt_) {
    if (auto sec = section(payload, start); !sec.empty()) pmt(sec);
    return;
  }
  if (!types_.contains(pid)) return;
  if (start) {
    // A new unit ends the previous one, which is how a packet with an open length gets delivered.
    finish(pid);
    PES& e = pes_[pid];
    e.buf.clear();
    e.active = true;
  }
  auto it = pes_.find(pid);
  if (it == pes_.end() || !it->second.active) return;
  PES& e = it->second;
  if (e.buf.size() + payload.size() > kMaxPES) {
    e.active = false;
    e.buf.clear();
    e.buf.shrink_to_fit();
    return;
  }
  e.buf.append(payload);
  if (e.buf.size() >= 6) {
    std::size_t len = static_cast<std::size_t>(be16(e.buf, 4));
    // The length counts from after the first 6 bytes: 100 means complete at 106, and anything
    // beyond is cut off. Zero leaves the length open.
    if (len != 0 && e.buf.size() >= len + 6) {
      e.buf.resize(len + 6);
      finish(pid);
    }
  }
}

void TSDemuxer::pat(std::string_view sec) {
  if (sec[0] != 0) return;
  // Entries stop before the 4-byte checksum. Program number 0 does not name a PMT, so the first
  // other entry is taken.
  for (std::size_t i = 8; i + 4 <= sec.size() - 4; i += 4) {
    if (be16(sec, i) != 0) {
      pmt_ = be16(sec, i + 2) & 0x1fff;
      return;
    }
  }
}

void TSDemuxer::pmt(std::string_view sec) {
  if (sec[0] != 2) return;
  const std::size_t end = sec.size() - 4;
  std::size_t i = 12 + static_cast<std::size_t>(be16(sec, 10) & 0x0fff);
  while (i + 5 <= end) {
    auto type = static_cast<unsigned char>(sec[i]);
    int pid = be16(sec, i + 1) & 0x1fff;
    std::size_t eil = static_cast<std::size_t>(be16(sec, i + 3) & 0x0fff);
    std::string_view desc = sec.substr(i + 5, std::min(eil, end - (i + 5)));
    std::uint8_t take = 0;
    if (type == 0x1b) take = kTypeH264;
    if (type == 0x15) take = kTypeKLV;
    if (type == 0x06 && klvDescriptor(desc)) take = kTypeKLV;
    // At the limit a known PID can still change its type, but no new one is added.
    if (take && (types_.contains(pid) || types_.size() < kMaxPIDs)) types_[pid] = take;
    i += 5 + eil;
  }
}

void TSDemuxer::Flush() {
  std::vector<int> open;
  for (const auto& [pid, e] : pes_) {
    if (e.active) open.push_back(pid);
  }
  for (int pid : open) finish(pid);
}

void TSDemuxer::finish(int pid) {
  auto it = pes_.find(pid);
  if (it == pes_.end() || !it->second.active) return;
  PES& e = it->second;
  e.active = false;
  std::string_view b = e.buf;
  if (b.size() < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1) return e.buf.clear();
  auto sid = static_cast<unsigned char>(b[3]);
  std::int64_t pts = -1;
  std::string_view payload;
  // These stream ids have no optional header, so the payload starts right after the length and
  // there is no PTS.
  if (sid == 0xbc || sid == 0xbe || sid == 0xbf || sid == 0xf0 || sid == 0xf1 || sid == 0xf2 || sid == 0xf8 ||
      sid == 0xff) {
    payload = b.substr(6);
  } else {
    std::size_t hlen = static_cast<unsigned char>(b[8]);
    if (b.size() < 9 + hlen) return e.buf.clear();
    if ((static_cast<unsigned char>(b[7]) & 0x80) && hlen > 4) {
      pts = parsePTS(reinterpret_cast<const unsigned char*>(b.data() + 9));
    }
    payload = b.substr(9 + hlen);
  }
  if (!payload.empty()) {
    auto type = types_[pid];
    // payload points into e.buf, which is cleared below, so a callback must copy what it wants to
    // keep.
    if (type == kTypeKLV && klv_) klv_(pts, payload);
    if (type == kTypeH264 && video_) video_(pts, payload);
  }
  e.buf.clear();
}

}  // namespace kelb::media
