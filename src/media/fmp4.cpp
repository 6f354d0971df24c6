/*
 * Builds an MP4 initialization segment and media fragments as byte strings. InitSegment works from
 * the inside out: a payload is finished first, then box or fullBox puts the length in front of it.
 * Fragment instead computes its sizes beforehand and writes straight into one buffer. The two must
 * agree on track number 1, and the four-byte lengths written by AVCCSample must match what avcC
 * announces.
 */
#include "media/fmp4.hpp"

#include <algorithm>

#include "media/bytes.hpp"

namespace kelb::media {

namespace mp4 {

void u16(std::string& out, std::uint32_t v) {
  appendBE(out, v, 2);
}
void u32(std::string& out, std::uint32_t v) {
  appendBE(out, v, 4);
}
void u64(std::string& out, std::uint64_t v) {
  appendBE(out, v, 8);
}

// The length counts its own eight header bytes, so a payload of 5 bytes gives 13.
std::string box(std::string_view type, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  u32(out, static_cast<std::uint32_t>(8 + payload.size()));
  out.append(type.substr(0, 4));
  out.append(payload);
  return out;
}

std::string fullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload) {
  std::string out;
  out.reserve(12 + payload.size());
  u32(out, static_cast<std::uint32_t>(12 + payload.size()));
  out.append(type.substr(0, 4));
  // Version and flags share one 32-bit word; the mask keeps wide flags out of the version byte.
  u32(out, (std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
  out.append(payload);
  return out;
}

// Built once and kept in a static string, so the returned view stays valid. 0x00010000 is 1.0 in
// 16.16 fixed point and 0x40000000 is 1.0 in 2.30.
std::string_view matrix() {
  static const std::string m = [] {
    std::string s;
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(s, v);
    return s;
  }();
  return m;
}

// The payload is 4 + 4 + 12 + 12 + 1 = 33 bytes, and 12 of header make 45.
std::string videoHandler() {
  std::string p;
  u32(p, 0);
  p += "vide";
  p.append(12, '\0');
  p.append("VideoHandler", 12);
  p.push_back('\0');
  return fullBox("hdlr", 0, 0, p);
}

std::string videoMediaInfo() {
  std::string out = fullBox("vmhd", 0, 1, std::string(8, '\0'));
  std::string dref;
  u32(dref, 1);
  // Flag 1 says the media is in the same file, so the entry has no location to carry.
  dref += fullBox("url ", 0, 1, {});
  out += box("dinf", fullBox("dref", 0, 0, dref));
  return out;
}

std::string avc1(std::string_view sps, std::string_view pps, const SPSInfo& info) {
  std::string p(6, '\0');
  // Index of the data reference, counted from 1: the single entry that videoMediaInfo writes.
  u16(p, 1);
  p.append(16, '\0');
  u16(p, static_cast<std::uint32_t>(info.Width) & 0xFFFF);
  u16(p, static_cast<std::uint32_t>(info.Height) & 0xFFFF);
  // 72 dots per inch in 16.16, horizontal and then vertical.
  u32(p, 0x00480000);
  u32(p, 0x00480000);
  u32(p, 0);
  u16(p, 1);
  p.append(32, '\0');
  u16(p, 0x0018);
  u16(p, 0xFFFF);
  p += avcC(sps, pps);
  return box("avc1", p);
}

}  // namespace mp4

using namespace mp4;

std::string avcC(std::string_view sps, std::string_view pps) {
  std::string p;
  // 11 is the sum of the fixed fields: 1 + 3 + 1 + 1 + 2 + 1 + 2.
  p.reserve(11 + sps.size() + pps.size());
  p.push_back(1);
  // Profile, compatibility and level, which follow the NAL header byte of the SPS.
  p.append(sps.substr(1, 3));
  // The low two bits hold the length size minus one, here 3 for four bytes. In the next byte the
  // low five bits count the parameter sets, here one.
  p.push_back(static_cast<char>(0xFF));
  p.push_back(static_cast<char>(0xE1));
  u16(p, static_cast<std::uint32_t>(sps.size()));
  p.append(sps);
  p.push_back(1);
  u16(p, static_cast<std::uint32_t>(pps.size()));
  p.append(pps);
  return box("avcC", p);
}

std::string InitSegment(std::string_view sps, std::string_view pps, std::uint32_t timescale,
                        const SPSInfo& info) {
  std::string ftyp = "iso5";
  u32(ftyp, 512);
  ftyp += "iso5iso6mp41avc1";

  std::string mvhd;
  for (std::uint32_t v : {0u, 0u, 1000u, 0u, 0x00010000u}) u32(mvhd, v);
  u16(mvhd, 0x0100);
  mvhd.append(10, '\0');
  mvhd += matrix();
  mvhd.append(24, '\0');
  // The next free track number, as the one track here is number 1.
  u32(mvhd, 2);

  std::string tkhd;
  for (std::uint32_t v : {0u, 0u, 1u, 0u, 0u}) u32(tkhd, v);
  tkhd.append(16, '\0');  // reserved, layer, alternate group, volume, reserved
  tkhd += matrix();
  // Sizes here are 16.16 fixed point: a width of 1920 is written as 0x07800000.
  u32(tkhd, (static_cast<std::uint32_t>(info.Width) & 0xFFFF) << 16);
  u32(tkhd, (static_cast<std::uint32_t>(info.Height) & 0xFFFF) << 16);

  std::string mdhd;
  for (std::uint32_t v : {0u, 0u, timescale, 0u}) u32(mdhd, v);
  // The language "und", five bits per letter: 21, 14 and 4 pack to 0x55C4.
  u16(mdhd, 0x55C4);
  u16(mdhd, 0);

  std::string stsd;
  u32(stsd, 1);
  stsd += avc1(sps, pps, info);
  // The zeros are entry counts: the tables stay empty because samples are described in the
  // fragments.
  const std::string zero4(4, '\0');
  std::string stbl = fullBox("stsd", 0, 0, stsd) + fullBox("stts", 0, 0, zero4) + fullBox("stsc", 0, 0, zero4) +
                     fullBox("stsz", 0, 0, std::string(8, '\0')) + fullBox("stco", 0, 0, zero4);
  std::string minf = videoMediaInfo() + box("stbl", stbl);
  std::string mdia = fullBox("mdhd", 0, 0, mdhd) + videoHandler() + box("minf", minf);
  std::string trak = fullBox("tkhd", 0, 3, tkhd) + box("mdia", mdia);

  std::string trex;
  // Track 1 with sample description 1. The zero defaults do no harm, since each trun entry carries
  // its own duration, size and flags.
  for (std::uint32_t v : {1u, 1u, 0u, 0u, 0u}) u32(trex, v);
  std::string moov = fullBox("mvhd", 0, 0, mvhd) + box("trak", trak) + box("mvex", fullBox("trex", 0, 0, trex));
  return box("ftyp", ftyp) + box("moov", moov);
}

std::string Fragment(std::uint32_t seq, std::uint64_t baseDecodeTime, std::span<const Sample> samples) {
  const bool offsets =
      std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.Offset != 0; });
  const std::size_t per = offsets ? 16 : 12;
  const std::size_t n = samples.size();
  std::size_t media = 0;
  for (const Sample& s : samples) media += s.Data.size();
  // Every field has a fixed width, so the moof's length is known before it
  // is built: mfhd 16, traf header 8, tfhd 16, tfdt 20, trun 20 + per sample.
  const std::size_t trunSize = 20 + per * n;
  // One sample without offsets has a trun of 32 bytes and a moof of 100. Adding a field below
  // means changing these sums too.
  const std::size_t moofSize = 8 + 16 + 8 + 16 + 20 + trunSize;

  std::string out;
  out.reserve(moofSize + 8 + media);
  u32(out, static_cast<std::uint32_t>(moofSize));
  out += "moof";
  u32(out, 16);
  out += "mfhd";
  u32(out, 0);
  u32(out, seq);
  u32(out, static_cast<std::uint32_t>(moofSize - 24));
  out += "traf";
  u32(out, 16);
  out += "tfhd";
  // Makes the start of the moof the base for the data offset in trun.
  u32(out, 0x00020000);
  u32(out, 1);
  u32(out, 20);
  out += "tfdt";
  // Version 1, which gives the decode time 64 bits.
  u32(out, 0x01000000);
  u64(out, baseDecodeTime);
  u32(out, static_cast<std::uint32_t>(trunSize));
  out += "trun";
  // The flags announce the data offset and the fields of each entry, so they must match per and
  // the loop below. Version 1 makes the presentation offset signed.
  u32(out, offsets ? 0x01000F01 : 0x00000701);
  u32(out, static_cast<std::uint32_t>(n));
  // Points at the first byte behind the mdat header: 108 for a moof of 100 bytes.
  u32(out, static_cast<std::uint32_t>(moofSize + 8));
  for (const Sample& s : samples) {
    u32(out, s.Dur);
    u32(out, static_cast<std::uint32_t>(s.Data.size()));
    u32(out, s.Key ? 0x02000000 : 0x01010000);
    if (offsets) u32(out, static_cast<std::uint32_t>(s.Offset));
  }
  u32(out, static_cast<std::uint32_t>(8 + media));
  out += "mdat";
  // The order must be that of the trun entries, because a reader finds each sample by adding up
  // the sizes before it.
  for (const Sample& s : samples) out += s.Data;
  return out;
}

// The first pass only sums the sizes, so that the buffer is allocated once.
std::string AVCCSample(std::span<const std::string> nalus) {
  std::size_t n = 0;
  for (const auto& u : nalus) n += 4 + u.size();
  std::string out;
  out.reserve(n);
  for (const auto& u : nalus) {
    u32(out, static_cast<std::uint32_t>(u.size()));
    out += u;
  }
  return out;
}

}  // namespace kelb::media
