// Fragmented MP4 (ISO base media file format with the AVC file format) for
// one H.264 track: the initialization segment (ftyp and a moov with empty
// sample tables and an mvex) and media fragments (one moof and its mdat).
// Every function is pure and returns a new buffer; numbers are big-endian.
//
//   std::string init = InitSegment(sps, pps, 90000, info);
//   Sample s{AVCCSample(au.NALUs), 3000, au.Key};
//   std::string frag = Fragment(seq++, base, {&s, 1});
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/h264.hpp"

namespace kelb::media {

struct Sample {
  std::string Data;       // AVCC form: each NAL unit behind its 4-byte length
  std::uint32_t Dur = 0;  // in ticks of the track's timescale
  bool Key = false;       // a sync sample
  // Presentation minus decode time; a fragment holding only zeros carries no
  // offsets at all.
  std::int32_t Offset = 0;
};

// The AVC decoder configuration box; sps must hold at least 4 bytes.
std::string avcC(std::string_view sps, std::string_view pps);

std::string InitSegment(std::string_view sps, std::string_view pps, std::uint32_t timescale,
                        const SPSInfo& info);

std::string Fragment(std::uint32_t seq, std::uint64_t baseDecodeTime, std::span<const Sample> samples);

// The NAL units of one access unit, each behind its length (4 bytes).
std::string AVCCSample(std::span<const std::string> nalus);

// Box building blocks shared with the MP4 file writer.
namespace mp4 {
void u16(std::string& out, std::uint32_t v);
void u32(std::string& out, std::uint32_t v);
void u64(std::string& out, std::uint64_t v);
// The box of type around payload.
std::string box(std::string_view type, std::string_view payload);
// A full box: version, 24 bits of flags, then payload.
std::string fullBox(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload);
// The identity transformation matrix (36 bytes).
std::string_view matrix();
// The 45-byte handler box of a video track.
std::string videoHandler();
// vmhd followed by dinf (a data reference to this file).
std::string videoMediaInfo();
// The avc1 sample entry around avcC.
std::string avc1(std::string_view sps, std::string_view pps, const SPSInfo& info);
}  // namespace mp4

}  // namespace kelb::media
