// The CoT history: every routed event as one JSON line in a file per UTC
// day (history/YYYY-MM-DD.jsonl), written by one writer task so that
// publishers only hand a message over (a full queue counts a drop and never
// waits), flushed every second, queried by UID, type, time and visibility,
// removed after the retention, plus the track index of recent positions.
//
//   auto h = History::Open(dataDir + "/history", log);
//   (*h)->names = [&dir](const GroupMask& g) { return dir.Names(g); };
//   InstallHistory(hub, **h);
//   std::thread writer([&] { (*h)->Run(); });   // or on the blocking pool
//   ...
//   (*h)->Stop(); (*h)->Wait();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/ordered_map.hpp"
#include "cot/event.hpp"
#include "server/frame/log.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/queue.hpp"

namespace kelb::server {

// Who may see a line: its groups, the everyone flag, and for an explicitly
// addressed message its sender and addressees.
struct LineMeta {
  std::vector<std::string> groups;
  bool all = false;
  std::string sender;            // UID of the sending client
  std::string senderUser;        // its identity's name
  std::vector<cot::Dest> dests;  // UID and callsign addressees
  bool addressed() const { return !dests.empty(); }
};
using Visibility = std::function<bool(const LineMeta&)>;

// A device of the viewer's user: its UID and callsign.
struct ViewerDevice {
  std::string uid, callsign;
};
// What an identity may see; an empty function for an administrator (all).
// Lines to everyone and lines whose groups meet the read groups (Out) are
// visible; an explicitly addressed line only to its sender, its addressees
// (who must also be able to read it) and administrators.
Visibility historyFilter(const Identity* id, std::function<GroupMask(const std::vector<std::string>&)> mask,
                         std::vector<ViewerDevice> devices = {});

struct HistoryQuery {
  std::string UID;   // empty: every UID
  std::string Type;  // a prefix; empty: every type
  cot::Time Start, End;
  std::int64_t Limit = 0;
  bool Latest = false;
  Visibility Can;
  // A further test of the decoded event, applied before Limit and Latest so
  // that they count only events that pass it.
  std::function<bool(const cot::Event&)> Keep;
};

struct TrackPoint {
  cot::Time t;
  double lat = 0, lon = 0, hae = 0, speed = 0, course = 0;
};

class History {
 public:
  static constexpr std::size_t kQueue = 8192;
  static constexpr std::size_t kBuffer = 128 * 1024;
  static constexpr std::size_t kMaxLine = 16 << 20;
  static constexpr std::size_t kMaxTracks = 20000;
  static constexpr std::size_t kMaxPoints = 720;

  static Result<std::unique_ptr<History>> Open(std::string dir, Logger log = {});
  ~History();

  // Group names of a mask; set by the wiring before the writer starts.
  std::function<std::vector<std::string>(const GroupMask&)> names;
  // The most UIDs in the track index (limits.trackLimit); a new one pushes
  // out the track silent longest. Set before the writer starts.
  std::size_t maxTracks = kMaxTracks;
  // limits.diskReserveMB as the configuration holds it now (-1: the
  // default share of the disk, 0: none): the writer pauses while the file
  // system of the history folder has less free, so that what sign-in and
  // missions store still finds room. Set before the writer starts.
  std::function<std::int64_t()> reserveMB;

  // Hands a message to the writer; never waits.
  void Record(const MessagePtr& m);
  // The writer: returns after Stop once the queue is drained and the file closed.
  void Run();
  void Stop();
  // Waits until Run has returned (at once when it never ran after Stop).
  void Wait();

  // Holds at most Limit events (one with Latest) while it reads.
  std::vector<cot::Event> Query(const HistoryQuery& q);
  // The same matches as Query without Latest, each decoded event handed to
  // fn in recording order, never more than one held at a time (the files are
  // read twice when there is a limit); the number handed on.
  std::size_t Each(const HistoryQuery& q, const std::function<void(const cot::Event&)>& fn);
  // The newest visible stored event of each UID of uids, read in one pass
  // over the day files from the newest back, ending once every UID is found.
  std::unordered_map<std::string, cot::Event> LatestOf(const std::vector<std::string>& uids,
                                                       const Visibility& can);
  // The stored positions of every UID of uids between from and to, each
  // UID's last perUID points with its last callsign, read in one pass over
  // the day files.
  struct StoredTrack {
    std::string callsign;
    std::vector<TrackPoint> points;
  };
  std::unordered_map<std::string, StoredTrack> Tracks(const std::vector<std::string>& uids, cot::Time from,
                                                      cot::Time to, std::size_t perUID,
                                                      const Visibility& can);
  // Removes day files older than days calendar days; the number removed.
  int Cleanup(std::int64_t days, cot::Time now = cot::Now());
  // Removes the GeoChat lines (a "y" beginning with "b-t-f") from the day
  // files that began more than days calendar days before now; today's file
  // and the one the writer holds open stay as they are, and each file is
  // read at most once per run of the program. The number of lines removed.
  std::int64_t PurgeGeoChat(std::int64_t days, cot::Time now = cot::Now());
  struct Use {
    std::int64_t bytes = 0, entries = 0;
  };
  Use Usage() const;
  void flush();

  // The track index.
  std::pair<std::string, std::vector<TrackPoint>> Track(std::string_view uid, cot::Time since,
                                                        const Visibility& can) const;
  std::size_t TrackCount() const;

  const std::string& dir() const { return dir_; }

  std::atomic<std::uint64_t> Dropped{0};
  std::atomic<std::uint64_t> Written{0};
  std::atomic<std::uint64_t> WriteFailed{0};
  // Events the writer took that never reached their day file: no room on
  // the disk, the reserve kept, or a write that failed.
  std::atomic<std::uint64_t> Unwritten{0};
  // The writer holds its lines back while the disk is below the reserve;
  // Pauses counts how often it began to.
  std::atomic<bool> Paused{false};
  std::atomic<std::uint64_t> Pauses{0};
  // Tracks that left the full index to make room for a new UID.
  std::atomic<std::uint64_t> TracksEvicted{0};

 private:
  History(std::string dir, Logger log);
  struct Entry {
    std::string callsign, typ;
    LineMeta meta;
    std::deque<TrackPoint> points;  // at most kMaxPoints, oldest first
  };
  struct Wakeup;
  void write(const MessagePtr& m);
  void addPoint(const cot::Event& ev, const LineMeta& meta);
  void pruneTracks(cot::Time now);
  void closeLocked();
  // Hands the buffer to the day file; false when lines stay held back.
  bool flushLocked();
  bool belowReserveLocked();
  void cutTornTail(int fd, const std::string& path);
  void lost(std::uint64_t lines);
  void failed(std::string_view what, const Error& err);
  void succeeded();
  std::vector<std::string> days(cot::Time from, cot::Time to) const;
  Result<std::int64_t> rewriteWithoutChat(const std::string& name, bool& busy);

  const std::string dir_;
  Logger log_;
  RefQueue<Message> ch_{kQueue};
  // The writer takes at most kBatch events a look, and after a look that
  // found some waits kGather for more before it looks again.
  static constexpr std::size_t kBatch = 256;
  static constexpr std::chrono::milliseconds kGather{25};
  std::shared_ptr<Wakeup> wake_;

  std::mutex mu_;  // day_, fd_, buf_
  std::string day_;
  int fd_ = -1;
  std::string buf_;  // whole lines only
  // A write failed, or the reserve holds the writer back: lines wait in
  // buf_ (what does not fit is lost) until a flush gets them out.
  bool failing_ = false;
  bool paused_ = false;
  std::uint64_t episodeLost_ = 0;  // Unwritten since the stall began

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool stop_ = false, running_ = false, done_ = false, woken_ = false;

  mutable std::shared_mutex tmu_;
  // The track last added to is the newest.
  OrderedMap<Entry> tracks_;
  bool saidFull_ = false;

  std::mutex purgeMu_;  // chatPurged_ only, never held while a file is read
  std::set<std::string> chatPurged_;
};

// The day file name of a time (UTC, "YYYY-MM-DD"), and the start of the day
// a file name "YYYY-MM-DD.jsonl" stands for (none for any other name).
std::string historyDayName(cot::Time t);
std::optional<cot::Time> historyDayStart(std::string_view name);

// The history's part of the OnCoT hook: every message not marked
// NoHistory (control types except deletions are left out by Record).
void InstallHistory(Hub& hub, History& h);

// The KML 2.2 document of the tracks of uids: from the day files when from
// or to is set, else from the track index.
std::string tracksKML(History& h, std::string_view serverName, const std::vector<std::string>& uids,
                      cot::Time from, const Visibility& can, cot::Time to);

// A text as a JSON string, escaped as the history writes it.
std::string mustJSON(std::string_view text);

}  // namespace kelb::server
