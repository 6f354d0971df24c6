// One finished MP4 file (index before media, so players start before the
// end) from the live fragments of one H.264 stream. While a segment is
// recorded only a small table per sample stays in memory; the media goes
// straight to a temporary data file beside the target, and Close writes
// the header and the media into a second temporary file that is synced and
// renamed to the target.
//
//   auto w = NewMP4Writer("recordings/cams/front/20250301-100000.mp4", sps, pps, info);
//   for (each fragment) if (auto st = (*w)->WriteFragment(frag); !st) ...;
//   Status st = (*w)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "media/h264.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrBadBox{"bad box"};
inline constexpr ErrorId ErrBadBoxSize{"bad box size"};
inline constexpr ErrorId ErrFragmentSizes{"fragment sizes do not match its data"};
inline constexpr ErrorId ErrNothingRecorded{"nothing was recorded"};

// Walks data as a sequence of boxes, calling visit with each type and
// payload; fewer than 8 trailing bytes are ignored.
Status boxes(std::string_view data, const std::function<Status(std::string_view type, std::string_view payload)>& visit);

struct RecSample {
  std::uint32_t size = 0;
  std::uint32_t dur = 0;
  std::int32_t offset = 0;  // composition time offset
  bool key = false;
};

// The ftyp, moov and mdat header of a finished file whose media is bytes
// long and starts right after them.
std::string mp4Header(std::string_view sps, std::string_view pps, const SPSInfo& info,
                      const std::vector<RecSample>& samples, std::uint64_t total, std::uint64_t bytes);

class MP4Writer {
 public:
  ~MP4Writer();
  MP4Writer(const MP4Writer&) = delete;
  MP4Writer& operator=(const MP4Writer&) = delete;

  // Takes the samples of one fragment (moof then mdat); a refused fragment
  // changes nothing.
  Status WriteFragment(std::string_view fragment);
  // Writes the file at path; the writer is not used afterwards.
  Status Close();

  std::uint64_t Total() const { return total_; }  // 90 kHz ticks
  std::uint64_t Bytes() const { return bytes_; }
  std::size_t Samples() const { return samples_.size(); }

 private:
  friend Result<std::unique_ptr<MP4Writer>> NewMP4Writer(const std::string& path, std::string sps,
                                                         std::string pps, const SPSInfo& info);
  MP4Writer() = default;
  void discard();

  std::string path_;
  std::string dataPath_;
  int data_ = -1;
  std::string sps_, pps_;
  SPSInfo info_;
  std::vector<RecSample> samples_;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_ = 0;
  // A data file that could not be cut back after a partial write: every
  // later fragment gets this error, so the segment is dropped, not corrupt.
  std::optional<Error> broken_;
};

// Creates the folder of path (0700, with its parents) and the data file.
Result<std::unique_ptr<MP4Writer>> NewMP4Writer(const std::string& path, std::string sps, std::string pps,
                                                const SPSInfo& info);

}  // namespace kelb::media
