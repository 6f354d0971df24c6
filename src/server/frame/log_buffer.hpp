// The log buffer: receives finished log lines, appends them to a rotating
// file, copies them to an optional console, keeps the last 2000 lines in
// memory and hands each new line to live subscribers without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

// A bounded queue of lines for one subscriber. The buffer offers lines
// without waiting; a full queue drops its oldest lines for the new one. The
// room holds several seconds of a flood of a thousand lines a second, so
// that a viewer whose socket stalls for a moment misses nothing.
class LogQueue {
 public:
  static constexpr size_t kRoom = 8192;
  static constexpr size_t kRoomBytes = 4 * 1024 * 1024;

  std::optional<std::string> TryPop();
  // Waits up to timeout for a line.
  std::optional<std::string> Pop(std::chrono::milliseconds timeout);
  // Called after each line is queued, under no buffer lock held by the
  // caller's code; it must not block (for example, post to an executor).
  void SetNotify(std::function<void()> fn);

  // False when the queue was full and lost its oldest line.
  bool Offer(std::string_view line);
  size_t Missed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::function<void()> notify_;
  size_t bytes_ = 0;
  size_t missed_ = 0;
};

class LogBuffer final : public LogSink {
 public:
  static constexpr size_t kLines = 2000;
  static constexpr int64_t kLimit = 10 * 1024 * 1024;

  using Console = std::function<void(std::string_view)>;

  // With a path, makes its folder (0755) and opens the file for appending
  // (0644); a file that cannot be opened leaves the buffer working in memory.
  explicit LogBuffer(std::string path = {}, Console console = {}, int64_t limit = kLimit);
  ~LogBuffer() override;
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Always accepts the whole write.
  void Write(std::string_view bytes) override;
  // The lines from oldest to newest; with n above 0 only the newest n.
  std::vector<std::string> Tail(size_t n = 0) const;
  // A new subscriber queue and the function that removes it.
  std::pair<std::shared_ptr<LogQueue>, std::function<void()>> Subscribe();
  // Closes the file; later writes still reach memory, console and subscribers.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  void open();
  void rotate();

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool full_ = false;
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  int64_t limit_;
  Console console_;
  std::vector<std::shared_ptr<LogQueue>> subs_;
};

}  // namespace kelb::server
