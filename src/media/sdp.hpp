// Session descriptions (SDP, RFC 4566) in the subset the media server needs:
// the media sections of a stream with their codec, clock and format
// parameters, read from a publisher and written back to every player.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::media {

// More media sections than a stream may have: interleaved channels come in
// pairs of one byte each, so a stream could not carry more tracks anyway.
inline constexpr std::size_t kMaxTracks = 64;

struct Track {
  std::string Media;             // video, audio, application ...
  std::uint8_t PayloadType = 0;  // the first payload type of the m= line
  std::string Codec;             // upper case: H264, PCMU, SMPTE336M ...
  int ClockRate = 0;
  int Channels = 0;                                      // 0 when the rtpmap gives none
  std::map<std::string, std::string, std::less<>> Fmtp;  // names in lower case
  std::string Control;                                   // a=control: as written
  std::vector<std::string> Lines;                        // media lines written back by Marshal

  // The sequence and picture parameter sets of sprop-parameter-sets, each
  // empty when missing.
  std::pair<std::string, std::string> H264Params() const;
};

struct Description {
  std::string Name;
  std::vector<Track> Tracks;  // the index is the track number everywhere

  // The description as players get it: session lines of our own, every
  // track's kept lines and the controls trackID=0, trackID=1 ...
  std::string Marshal(std::string_view name) const;
};

Result<Description> ParseSDP(std::string_view sdp);

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters, as error messages quote outside input.
std::string quote(std::string_view s);

}  // namespace kelb::media
