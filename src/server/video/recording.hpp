// Recordings of live streams: segments of recordMinutes as MP4 files under
// "recordings" of the data directory, one folder level per part of the
// stream path, each with a JSON sidecar that describes it. The sidecars are
// the catalogue: listing, lookup, visibility and expiry read only them.
// A recording runs as a coroutine that holds no thread while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {
class Stream;
struct LiveOptions;
}  // namespace kelb::media

namespace kelb::server {

struct Config;

struct RecordingMeta {
  std::string path, file;
  std::string start, end;  // RFC 3339, UTC
  double duration = 0;     // seconds of media
  int64_t size = 0;
  std::string publisher;
  std::optional<std::vector<std::string>> groups;
  int64_t width = 0, height = 0;
  static constexpr auto fields() {
    using T = RecordingMeta;
    return std::tuple{json::field("path", &T::path),           json::field("file", &T::file),
                      json::field("start", &T::start),         json::field("end", &T::end),
                      json::field("duration", &T::duration),   json::field("size", &T::size),
                      json::field("publisher", &T::publisher), json::field("groups", &T::groups),
                      json::field("width", &T::width),         json::field("height", &T::height)};
  }
};

// Free space below either bound ends a recording.
inline constexpr uint64_t kMinFreeBytes = 1ull << 30;
inline constexpr double kMinFreeShare = 0.05;

struct RecordingDeps {
  Runtime* rt = nullptr;
  Logger log;
  std::function<std::shared_ptr<const Config>()> config;
  std::string dataDir;
  std::function<media::LiveOptions()> liveOptions;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // Whether the disk holding the folder is almost full (tests replace it).
  std::function<bool(const std::string& folder)> diskAlmostFull;
};

class Recordings {
 public:
  explicit Recordings(RecordingDeps d);
  ~Recordings();
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  std::string folder() const { return d_.dataDir + "/recordings"; }

  bool shouldRecord(std::string_view path) const;
  bool startRecording(const std::shared_ptr<media::Stream>& s);
  bool stopRecording(std::string_view path);
  bool isRecording(std::string_view path) const;
  // Every described recording, newest start first.
  std::vector<RecordingMeta> recordings() const;
  bool recordingVisible(const IdentityPtr& id, const RecordingMeta& m) const;
  // The segment's file and its record, by the URL remainder.
  std::optional<std::pair<std::string, RecordingMeta>> findRecording(std::string_view rest) const;
  void expireRecordings();
  // Halts every recorder and waits (up to limit) until each has finished
  // its segment.
  void HaltAll(std::chrono::milliseconds limit);

  void apiRecordings(Request& r, Response& w);
  void apiRecording(Request& r, Response& w);
  void apiRecordingDelete(Request& r, Response& w);
  // running: whether the video service is up.
  void apiRecordStart(Request& r, Response& w, std::shared_ptr<media::Stream> s, bool running);
  void apiRecordStop(Request& r, Response& w, bool running);

  struct Recorder;

 private:
  friend struct RecordTask;
  void finished(const std::string& path, const std::shared_ptr<Recorder>& r);

  RecordingDeps d_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Recorder>, std::less<>> recorders_;
  TaskGroup tasks_;
};

// "recordings/<path>/<YYYYMMDD-HHMMSS>.mp4", with -1, -2 ... before ".mp4"
// when a segment of that name (or its sidecar) exists.
std::string segmentPath(const std::string& folder, std::string_view streamPath,
                        std::chrono::system_clock::time_point start);
// The download name: path with "/" as "-", "-", file; runs of other
// characters than letters, digits, ".", "_" and "-" become one "_".
std::string recordingDownloadName(const RecordingMeta& m);
// UTC RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string utcTime(std::chrono::system_clock::time_point t);

}  // namespace kelb::server
