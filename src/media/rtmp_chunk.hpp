// The byte-level layer of RTMP ingest, apart from the network: chunks put
// back together into messages, the AVC and AAC sequence headers, the
// session description of an RTMP stream, and FLV tag bodies into RTP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrChunkNoHeader{"rtmp chunk stream started without a full header"};
inline constexpr ErrorId ErrChunkStreams{"too many rtmp chunk streams"};
inline constexpr ErrorId ErrChunkSize{"bad rtmp chunk size"};
inline constexpr ErrorId ErrRTMPTooLarge{"rtmp message too large"};
inline constexpr ErrorId ErrRTMPPlay{"rtmp playback is not supported"};
inline constexpr ErrorId ErrOnlyH264{"only H.264 video is supported over RTMP"};
inline constexpr ErrorId ErrNoH264Config{"the RTMP stream sent no H.264 configuration"};
inline constexpr ErrorId ErrBadAVCConfig{"bad AVC configuration"};
inline constexpr ErrorId ErrAVCNoParams{"AVC configuration has no SPS or PPS"};
inline constexpr ErrorId ErrBadAACConfig{"bad AAC configuration"};
inline constexpr ErrorId ErrAACRate{"unsupported AAC sample rate"};

// Bounds on what one connection may hold: the largest audio or video
// message (an access unit), the largest of any other type, the bytes of
// all unfinished messages together, and the media held before the stream
// starts.
inline constexpr std::uint32_t kMaxRTMPMedia = 8 << 20;
inline constexpr std::uint32_t kMaxRTMPOther = 1 << 20;
inline constexpr std::size_t kMaxRTMPHeld = 16 << 20;
inline constexpr std::size_t kMaxPending = 200;
inline constexpr std::size_t kMaxPendingBytes = 32 << 20;

struct rtmpMessage {
  std::uint8_t Type = 0;
  std::uint32_t Timestamp = 0;  // ms
  std::uint32_t StreamID = 0;
  std::string Payload;
};

// Puts messages back together from the chunks of every chunk stream. It
// takes bytes as they come, so a message's buffer grows with what has
// arrived, never with what its header claims.
class rtmpChunkReader {
 public:
  std::uint32_t ChunkSize = 128;
  std::uint64_t Received = 0;  // every header and payload byte taken

  // Takes bytes of at most one chunk from in and returns how many. chunk
  // is set when a chunk ended, msg when a message is complete. 0 bytes
  // taken means more input is needed.
  Result<std::size_t> Feed(std::string_view in, std::optional<rtmpMessage>& msg, bool& chunk);

 private:
  struct State {
    std::uint32_t ts = 0, delta = 0, length = 0;
    std::uint8_t typ = 0;
    std::uint32_t streamID = 0;
    bool extended = false;
    std::string buf;
  };
  std::map<std::uint32_t, State> streams_;
  State* cur_ = nullptr;  // the chunk whose payload is being read
  std::size_t remain_ = 0;
  std::size_t held_ = 0;
};

struct flvVideo {
  std::string sps, pps;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
};
struct flvAudio {
  std::string config;
  int rate = 0;
  int channels = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
};

// The AVCDecoderConfigurationRecord of an AVC sequence header.
Result<flvVideo> parseAVCConfig(std::string_view b);
// The AudioSpecificConfig of an AAC sequence header.
Result<flvAudio> parseAACConfig(std::string_view b);
// The session description of an RTMP stream: H.264 as track 0, AAC as
// track 1 when there is audio.
std::string rtmpSDP(const flvVideo& v, const flvAudio* a);

// Where RTP packets go: the track and the packet.
using RTPSink = std::function<void(int, std::string)>;

// Turns one FLV video (type 9) or audio (type 8) tag body into RTP packets;
// anything it cannot carry is dropped. nalus is scratch space kept by the
// caller between calls.
void rtmpForward(const RTPSink& out, flvVideo* v, flvAudio* a, std::uint8_t typ, std::uint32_t ts,
                 std::string_view payload, std::vector<std::string_view>& nalus);

}  // namespace kelb::media
