// Transport stream pieces built by hand for the MPEG-TS tests: packets with
// stuffing, PAT and PMT sections, PES packets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelb::media::test {

// One 188-byte packet; a short payload is padded with adaptation stuffing.
inline std::string tsPacket(int pid, bool start, std::string_view payload) {
  std::string p;
  p.push_back(0x47);
  p.push_back(static_cast<char>((start ? 0x40 : 0) | ((pid >> 8) & 0x1f)));
  p.push_back(static_cast<char>(pid & 0xff));
  if (payload.size() >= 184) {
    p.push_back(0x10);
    p.append(payload.substr(0, 184));
    return p;
  }
  p.push_back(0x30);
  std::size_t alen = 183 - payload.size();
  p.push_back(static_cast<char>(alen));
  if (alen > 0) {
    p.push_back(0);  // no flags
    p.append(alen - 1, '\xff');
  }
  p.append(payload);
  return p;
}

inline void be16(std::string& s, int v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

// A PSI section with its table id, the 5 bytes after the length, the body
// and a CRC of zeros (never checked), behind a pointer field of 0.
inline std::string psi(int table, std::string_view body) {
  std::string sec;
  sec.push_back(static_cast<char>(table));
  be16(sec, 0xb000 | static_cast<int>(5 + body.size() + 4));
  sec.append("\x00\x01\xc1\x00\x00", 5);
  sec.append(body);
  sec.append(4, '\0');
  return std::string(1, '\0') + sec;
}

// PAT entries (program number, PID).
inline std::string pat(const std::vector<std::pair<int, int>>& programs) {
  std::string body;
  for (auto [prog, pid] : programs) {
    be16(body, prog);
    be16(body, 0xe000 | pid);
  }
  return tsPacket(0, true, psi(0, body));
}

struct ES {
  int type;
  int pid;
  std::string desc;
};
inline std::string pmt(int pmtPID, const std::vector<ES>& streams) {
  std::string body;
  be16(body, 0xe000 | 0x100);  // PCR PID
  be16(body, 0xf000);          // no program descriptors
  for (const auto& e : streams) {
    body.push_back(static_cast<char>(e.type));
    be16(body, 0xe000 | e.pid);
    be16(body, 0xf000 | static_cast<int>(e.desc.size()));
    body.append(e.desc);
  }
  return tsPacket(pmtPID, true, psi(2, body));
}

inline std::string klvaDescriptor() {
  return std::string("\x05\x04KLVA", 6);
}

// A PES packet with a PTS; length 0 leaves it open (video does that).
inline std::string pes(int streamID, std::int64_t pts, std::string_view payload, bool withLength = true) {
  std::string p("\x00\x00\x01", 3);
  p.push_back(static_cast<char>(streamID));
  std::size_t len = 3 + 5 + payload.size();
  be16(p, withLength ? static_cast<int>(len) : 0);
  p.push_back('\x80');
  p.push_back('\x80');
  p.push_back(5);
  p.push_back(static_cast<char>(0x21 | ((pts >> 29) & 0x0e)));
  p.push_back(static_cast<char>((pts >> 22) & 0xff));
  p.push_back(static_cast<char>(0x01 | ((pts >> 14) & 0xfe)));
  p.push_back(static_cast<char>((pts >> 7) & 0xff));
  p.push_back(static_cast<char>(0x01 | ((pts << 1) & 0xfe)));
  p.append(payload);
  return p;
}

// The packets of one PES packet on a PID.
inline std::string pesPackets(int pid, std::string_view pesBytes) {
  std::string out;
  bool first = true;
  while (!pesBytes.empty() || first) {
    std::string_view chunk = pesBytes.substr(0, 184);
    out += tsPacket(pid, first, chunk);
    pesBytes.remove_prefix(chunk.size());
    first = false;
  }
  return out;
}

// Annex B access unit of NAL units.
inline std::string annexB(const std::vector<std::string>& nalus) {
  std::string out;
  for (const auto& n : nalus) out += std::string("\x00\x00\x00\x01", 4) + n;
  return out;
}

}  // namespace kelb::media::test
