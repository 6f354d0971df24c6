// The live packager of one stream: H.264 access units of the stream's video
// track become fragmented MP4, offered at once as live HLS (a playlist, the
// initialization segment and the last seven segments of two seconds or
// more, each starting at a key frame) and to progressive viewers (the
// initialization segment, then every fragment from the latest key frame on).
// One Live per stream, found through the stream's metadata under "live"
// (which does not keep it: its task does, and whoever uses it); it ends
// with the stream (whose last segment it finishes, marking the playlist
// ended, so players get every picture), after a minute without use, or when
// the picture format changes (the next LiveFor then builds a new one).
//
//   auto live = LiveFor(stream, {.rt = &rt});
//   Status ready = co_await AsyncWait(*live, 8s);
//   auto v = (*live)->Watch();   // then Init(), then what NextFragments gives
//   ...
//   (*live)->Unwatch(v);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "media/h264.hpp"
#include "media/registry.hpp"
#include "server/hub/queue.hpp"
#include "server/hub/ref.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrNoH264{"the stream has no H.264 video"};
inline constexpr ErrorId ErrNoVideoYet{"no video arrived from the stream yet"};
inline constexpr ErrorId ErrStreamEnded{"the stream ended"};

inline constexpr std::uint32_t kLiveClock = 90000;
inline constexpr std::size_t kGOPFragments = 600;
inline constexpr std::size_t kViewerQueue = kGOPFragments + 256;
inline constexpr std::size_t kKeptSegments = 7;
// A source that stops sending key frames costs no more than this: the
// segment being filled and the key-frame backlog are each bounded.
inline constexpr std::size_t kMaxSegmentBytes = 64 << 20;
inline constexpr std::uint64_t kMaxSegmentTicks = 30ull * kLiveClock;
inline constexpr std::size_t kMaxGOPBytes = 64 << 20;
// Units held after the first key frame to learn whether the stream reorders
// frames (B-frames), and units held behind the one being written once it
// does: the deepest reordering that decode times can be derived for.
inline constexpr std::size_t kProbeUnits = 6;
inline constexpr std::size_t kReorderWindow = 4;

// One fragment (moof and mdat) of one access unit, shared read-only by the
// backlog and every viewer's queue.
struct LiveFragment : server::RefCounted {
  std::string Data;
  bool Key = false;
};
using FragmentRef = server::Ref<const LiveFragment>;

// One progressive watcher. Done once it was dropped (queue full, Unwatch or
// the Live stopped); nothing is queued after that.
class LiveViewer {
 public:
  server::RefQueue<const LiveFragment> C{kViewerQueue};
  bool Done() const { return done_.load(std::memory_order_acquire); }
  void close() {
    if (!done_.exchange(true, std::memory_order_acq_rel)) C.Close();
  }
  // Done, with what is queued still to be read: the stream's end.
  void finish() {
    if (!done_.exchange(true, std::memory_order_acq_rel)) C.Finish();
  }

 private:
  friend class Live;
  std::atomic<bool> done_{false};
  bool waitKey = false;  // under the Live's lock
};
using ViewerPtr = std::shared_ptr<LiveViewer>;

class Live;

struct LiveOptions {
  // Runs the packager's task; without it nothing reads the stream (tests
  // feed access units to onAU themselves).
  server::Runtime* rt = nullptr;
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds tick{5000};
  // Told once, on the packager's task, when the stream's end is packaged:
  // the last segment finished and the playlist ended.
  std::function<void(const std::shared_ptr<Live>&)> ended;
};

struct LiveParams {
  std::string sps, pps;
  SPSInfo info;
};

class Live : public std::enable_shared_from_this<Live> {
 public:
  Live(StreamPtr st, int track, LiveOptions o);
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Blocks until the initialization segment exists or the time-out passes.
  Status Wait(std::chrono::milliseconds timeout);
  // The state once ready: ok, or ErrStreamEnded when the Live stopped first.
  // ErrNoVideoYet before.
  Status Readiness() const;
  // Runs fn once when the Live becomes ready or stops (at once if it has).
  server::StopSignal& ReadySignal() { return ready_; }

  std::string Init() const;
  std::string Codec() const;
  // Not ready while no segment is finished. Once the stream ended it lists
  // every kept segment up to the last and says that nothing follows.
  std::optional<std::string> Playlist();
  // Null when that segment is not (or no longer) kept.
  std::shared_ptr<const std::string> Segment(std::int64_t n);
  std::optional<LiveParams> Params() const;

  ViewerPtr Watch();
  void Unwatch(const ViewerPtr& v);
  bool Stopped() const;
  // The stream ended and its last segment is in the playlist.
  bool Ended() const;
  std::size_t Viewers() const;
  const StreamPtr& stream() const { return st_; }

  // Access units of the video track in decode order; the depacketizer's
  // callback. The parameter sets seed the ones the SDP gave.
  void Seed(std::string sps, std::string pps);
  void onAU(AccessUnit au);
  // Ends the Live: viewers end, waiting callers learn it, the next LiveFor
  // makes a new one.
  void stop();

 private:
  friend Result<std::shared_ptr<Live>> LiveFor(const StreamPtr& s, const LiveOptions& o);
  struct Segment_ {
    std::int64_t n = 0;
    std::shared_ptr<const std::string> data;
    double dur = 0;
  };
  Status start();
  boost::asio::awaitable<void> run(std::shared_ptr<Live> self);
  // One unit waiting for its decode time; pts is its unwrapped timestamp.
  struct Held {
    AccessUnit au;
    std::int64_t pts = 0;
  };
  enum class Order { Probing, InOrder, Reordered };
  void emit(AccessUnit& au, std::uint32_t dur, std::int32_t offset = 0);
  void touch();
  // Learns from the slice's picture order count whether frames arrive out
  // of presentation order.
  void classify(const AccessUnit& au);
  void drain();
  void emitHead();
  // The stream ended: every held unit is written, the open segment closed.
  void finishLocked();
  void closeSegment();

  const StreamPtr st_;
  // The stream's "live" entry naming this Live.
  std::shared_ptr<void> slot_;
  const int track_;
  const LiveOptions o_;
  SubscriberPtr sub_;
  H264Depacketizer dep_;
  server::StopSignal ready_;

  mutable std::mutex mu_;
  bool readyOK_ = false;
  std::string init_;
  SPSInfo info_;
  std::string sps_, pps_, codec_;
  std::set<ViewerPtr> viewers_;
  std::uint32_t seq_ = 0;
  std::uint64_t base_ = 0;
  std::deque<Held> held_;
  // The timestamps of the held units: the decode time of the next unit
  // written is the smallest of them.
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> pts_;
  Order order_ = Order::Probing;
  std::uint32_t lastTs_ = 0;
  std::int64_t lastPts_ = 0;
  bool havePts_ = false;
  // Added to every composition offset so that no frame is shown before it
  // is decoded.
  std::int64_t shift_ = 0;
  bool shiftSet_ = false;
  SPSInfo pocInfo_;
  std::string pocSPS_;
  std::int64_t pocMsb_ = 0, pocLsb_ = 0, gopMaxPoc_ = 0;
  bool started_ = false;
  std::vector<FragmentRef> gop_;
  std::size_t gopBytes_ = 0;
  std::vector<Segment_> segs_;
  std::string cur_;
  std::uint64_t curDur_ = 0;
  std::int64_t nextSeg_ = 0;
  std::chrono::steady_clock::time_point lastUsed_;
  bool stopped_ = false;
  bool formatChanged_ = false;
  bool ended_ = false;
  // The last unit's duration: the length of a unit that no later one follows.
  std::uint32_t lastDur_ = 3000;
};
using LivePtr = std::shared_ptr<Live>;

// The stream's one running Live, made and started when there is none.
Result<LivePtr> LiveFor(const StreamPtr& s, const LiveOptions& o);
// The stream's Live while something keeps it, stopped or not; else null.
LivePtr CurrentLive(const StreamPtr& s);

// Wait without holding a thread: suspends the calling coroutine until the
// Live is ready or the time-out passes.
boost::asio::awaitable<Status> AsyncWait(LivePtr live, std::chrono::milliseconds timeout);

// Wakes one coroutine from any thread: Wake posts to its executor. A queue's
// sink, or a plain callback target.
class AsyncWake final : public server::QueueSink, public std::enable_shared_from_this<AsyncWake> {
 public:
  explicit AsyncWake(boost::asio::any_io_executor ex);
  ~AsyncWake() override;
  void Wake() noexcept override;
  // Returns after the next Wake (at once if one came since the last wait),
  // or at the deadline.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());

 private:
  struct Impl;
  std::unique_ptr<Impl> i_;
};

}  // namespace kelb::media
