// H.264 (RFC 6184 packetization, ITU-T H.264 parameter sets) as the media
// server needs it: RTP back into access units, access units into RTP,
// Annex B byte streams into NAL units, and the picture size and codec
// string of a sequence parameter set. A NAL unit is always kept without
// start code or length prefix, header byte first.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/rtp.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrSPSShort{"sps too short"};
inline constexpr ErrorId ErrExpGolomb{"bad exp-golomb value"};
inline constexpr ErrorId ErrBadSPS{"bad sps"};
inline constexpr ErrorId ErrBadSlice{"bad slice header"};
inline constexpr ErrorId ErrPictureSize{"bad picture size"};

// The most an access unit, or one NAL unit being put together from
// fragments, may hold: a broken or hostile sender ties up no more.
inline constexpr std::size_t kMaxAccessUnit = 8 << 20;
inline constexpr std::uint8_t kH264PayloadType = 96;
inline constexpr std::size_t kMaxRTPPayload = 1400;

struct AccessUnit {
  std::uint32_t Timestamp = 0;     // 90 kHz
  std::vector<std::string> NALUs;  // stream order
  bool Key = false;                // holds an IDR slice
};

inline int nalType(std::string_view nalu) {
  return nalu.empty() ? 0 : static_cast<unsigned char>(nalu[0]) & 0x1f;
}

// Reassembles the access units of one H.264 track from its RTP packets.
// Lost packets cost the NAL unit they hit, never the rest of the unit; a
// unit is delivered on its marker or when the next timestamp begins.
class H264Depacketizer {
 public:
  std::function<void(AccessUnit)> OnAU;  // empty: units are dropped
  // The latest parameter sets seen; the owner may seed them.
  std::string SPS;
  std::string PPS;

  void Push(const RTPHeader& h, std::string_view payload);
  // Hands over the unit being gathered, when the stream ends before a
  // marker or a new timestamp closed it.
  void Flush() { flush(); }

 private:
  void flush();
  void add(std::string_view nalu);
  void dropFU() {
    fu_.clear();
    fuOK_ = false;
  }

  std::string fu_;
  bool fuOK_ = false;
  std::vector<std::string> nalus_;
  std::size_t size_ = 0;
  std::uint32_t ts_ = 0;
  bool have_ = false;
  std::uint16_t lastSeq_ = 0;
  bool seqOK_ = false;
};

struct SPSInfo {
  int Profile = 0;
  int Compat = 0;
  int Level = 0;
  int Width = 0;
  int Height = 0;
  // What a slice header needs to be read up to its picture order count;
  // PocType is -1 when the set holds values out of the standard's range.
  int PocType = -1;
  int Log2MaxFrameNum = 0;
  int Log2MaxPocLsb = 0;
  bool FrameMbsOnly = true;
  bool SeparateColourPlane = false;

  std::string Codec() const;  // avc1.PPCCLL
};

Result<SPSInfo> ParseSPS(std::string_view nalu);

// pic_order_cnt_lsb of a coded slice (NAL types 1 and 5) of a stream whose
// SPS has picture order count type 0.
Result<std::uint32_t> SlicePOCLsb(std::string_view nalu, const SPSInfo& sps);

// Whether the RTP payload of an H.264 track begins a picture that a decoder
// joining the stream can start from: a sequence parameter set, the first
// slice of an IDR picture, or a recovery point SEI (streams refreshed
// without IDR pictures), as a single NAL unit, inside a STAP-A or at the
// start of an FU-A. Payloads of the interleaved mode, which this cannot
// judge, count as such a beginning.
bool StartsKeyFrame(std::string_view payload);

// The fixed 12-byte RTP header (version 2, no CSRC) appended to out.
void MarshalRTP(std::string& out, bool marker, std::uint8_t payloadType, std::uint16_t seq,
                std::uint32_t timestamp, std::uint32_t ssrc);

// RTP packets (header included) of one access unit in non-interleaved
// mode: single NAL unit packets and FU-A fragments, the marker on the last
// packet. seq is the caller's counter, advanced per packet.
std::vector<std::string> PacketizeH264(std::span<const std::string_view> nalus, std::uint32_t timestamp,
                                       std::uint8_t payloadType, std::uint32_t ssrc, std::uint16_t& seq,
                                       std::size_t maxPayload);
std::vector<std::string> PacketizeH264(const AccessUnit& au, std::uint8_t payloadType, std::uint32_t ssrc,
                                       std::uint16_t& seq, std::size_t maxPayload);

// The NAL units of an Annex B byte stream, as views into it.
std::vector<std::string_view> SplitAnnexB(std::string_view stream);

// The bytes without their emulation-prevention bytes.
std::string unescapeRBSP(std::string_view b);

// Reads an RBSP bit by bit, most significant bit first.
class bitReader {
 public:
  explicit bitReader(std::string_view b) : b_(b) {}
  Result<std::uint32_t> bit();
  Result<std::uint32_t> bits(int n);  // n up to 32
  Result<std::uint32_t> ue();         // up to 2^32 - 2
  Result<std::int64_t> se();

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

}  // namespace kelb::media
