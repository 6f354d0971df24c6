/*
 * Turns one stream's RTP packets into fragmented MP4 and hands it out as playlist segments and
 * viewer queues. The task in run drains the subscription into the depacketizer, whose callback
 * onAU prepares each access unit and holds it until classify and drain settle its decode order;
 * emitHead then times it, and emit writes the fragment to the open segment, the key-frame backlog
 * and the viewers. State shared with callers sits behind mu_, which is not recursive, so the
 * packager's inner steps expect it held, while signals fire after it is released. LiveFor
 * publishes a Live in the stream's metadata before starting it.
 */
#include "media/live.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media/fmp4.hpp"
#include "media/rtp.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::media {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// The timer is touched only by wait and by handlers posted to ex, so ex should be the executor of
// the waiting coroutine; woken is the one part other threads write directly.
struct AsyncWake::Impl {
  explicit Impl(net::any_io_executor ex) : ex(ex), timer(ex) {}
  net::any_io_executor ex;
  net::steady_timer timer;
  std::atomic<bool> woken{false};
};

AsyncWake::AsyncWake(net::any_io_executor ex) : i_(std::make_unique<Impl>(std::move(ex))) {}
AsyncWake::~AsyncWake() = default;

void AsyncWake::Wake() noexcept {
  // The flag is set before the post, so a Wake that comes while nobody waits is still found by the
  // next wait.
  i_->woken.store(true, std::memory_order_release);
  try {
    // The handler holds a reference to this object until it has run, which requires the AsyncWake
    // to be owned by a shared_ptr.
    net::post(i_->ex, [self = shared_from_this()] { self->i_->timer.cancel(); });
  } catch (...) {
    // Out of memory: the waiter finds the flag at its deadline.
  }
}

// May return early: if the flag ended one wait, the cancel posted with it can still cut the
// following one short. Callers therefore check their own condition again after each return.
net::awaitable<void> AsyncWake::wait(Clock::time_point deadline) {
  if (i_->woken.exchange(false, std::memory_order_acq_rel)) co_return;
  i_->timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await i_->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  // Clears the flag of the Wake that ended this wait. One arriving just before this store is
  // absorbed too, which is why the caller must look at its queue or signal after returning, not
  // before.
  i_->woken.store(false, std::memory_order_release);
}

namespace {

// Index of the first H.264 video track, or -1 when there is no description or no such track.
int h264Track(const Description* d) {
  if (!d) return -1;
  for (std::size_t i = 0; i < d->Tracks.size(); ++i) {
    if (d->Tracks[i].Media == "video" && d->Tracks[i].Codec == "H264") return static_cast<int>(i);
  }
  return -1;
}

bool hasType(const AccessUnit& au, int type) {
  return std::any_of(au.NALUs.begin(), au.NALUs.end(),
                     [type](const std::string& n) { return !n.empty() && nalType(n) == type; });
}

}  // namespace

Live::Live(StreamPtr st, int track, LiveOptions o)
    : st_(std::move(st)), track_(track), o_(o), lastUsed_(Clock::now()) {}

// An empty argument leaves the set already known in place.
void Live::Seed(std::string sps, std::string pps) {
  std::lock_guard lk(mu_);
  if (!sps.empty()) dep_.SPS = std::move(sps);
  if (!pps.empty()) dep_.PPS = std::move(pps);
}

Status Live::start() {
  auto sub = st_->Subscribe(4096);
  if (!sub) return std::unexpected(sub.error());
  sub_ = *sub;
  if (st_->Desc && track_ >= 0 && static_cast<std::size_t>(track_) < st_->Desc->Tracks.size()) {
    auto [sps, pps] = st_->Desc->Tracks[static_cast<std::size_t>(track_)].H264Params();
    Seed(std::move(sps), std::move(pps));
  }
  if (!o_.rt) return Ok();
  auto& rt = *o_.rt;
  auto ex = rt.Loop(rt.NextLoop()).get_executor();
  // The coroutine receives a shared_ptr to this Live and so keeps it alive until run returns; the
  // metadata slot holds only a weak reference.
  server::Spawn(rt.tasks(), ex, "live packager", {}, run(shared_from_this()));
  return Ok();
}

net::awaitable<void> Live::run(std::shared_ptr<Live> self) {
  auto wake = std::make_shared<AsyncWake>(co_await net::this_coro::executor);
  sub_->C.SetSink(wake);
  // Push and Flush reach onAU through this callback, and onAU locks mu_, so neither may be called
  // with mu_ held.
  dep_.OnAU = [this](AccessUnit au) { onAU(std::move(au)); };
  std::vector<PacketRef> batch;
  auto nextTick = Clock::now() + o_.tick;
  bool streamEnded = false;
  for (;;) {
    batch.clear();
    if (sub_->C.Drain(batch, 256) == 0) {
      // Done with nothing left: the stream ended (its last packets were
      // drained first) or this Live was stopped.
      if (sub_->Done()) {
        streamEnded = !Stopped();
        break;
      }
      // Waking at nextTick at the latest lets the idle check below run even when the stream sends
      // nothing.
      co_await wake->wait(nextTick);
    }
    for (const PacketRef& p : batch) {
      if (p->RTCP || p->Track != track_) continue;
      auto pkt = ParseRTP(p->Data);
      if (!pkt) continue;
      dep_.Push(pkt->Header, pkt->Payload);
    }
    {
      std::lock_guard lk(mu_);
      // Leaves streamEnded false: the held units and the open segment are dropped, the playlist
      // gets no end mark, and stop closes the viewers instead of letting them finish.
      if (formatChanged_) break;
    }
    if (Clock::now() >= nextTick) {
      nextTick = Clock::now() + o_.tick;
      std::lock_guard lk(mu_);
      // With the defaults, a 60 s idle limit looked at every 5 s, an unused Live ends roughly 60
      // to 65 s after its last use.
      if (viewers_.empty() && Clock::now() - lastUsed_ > o_.idle) break;
    }
  }
  sub_->C.SetSink(nullptr);
  if (streamEnded) {
    dep_.Flush();
    {
      std::lock_guard lk(mu_);
      if (!formatChanged_) finishLocked();
    }
    // Runs without mu_ and before stop, so the callback can still call the Live's locking methods.
    // It is skipped when no segment was ever finished.
    if (Ended() && o_.ended) o_.ended(self);
  }
  dep_.OnAU = nullptr;
  stop();
}

// Needs mu_ held. A stream too short to fill the probe window is taken as in order here. The last
// segment is closed however short it is, and ended_ stays false if there is no segment to list.
void Live::finishLocked() {
  if (stopped_ || !started_) return;
  if (order_ == Order::Probing) order_ = Order::InOrder;
  while (!held_.empty()) emitHead();
  if (!cur_.empty() && curDur_ > 0) closeSegment();
  ended_ = !segs_.empty();
}

void Live::closeSegment() {
  segs_.push_back(
      {nextSeg_++, std::make_shared<const std::string>(std::move(cur_)), double(curDur_) / kLiveClock});
  // With segments 0 to 7 present, 0 is erased and the playlist starts at 1. A caller that already
  // fetched segment 0 keeps its data through the shared_ptr.
  if (segs_.size() > kKeptSegments) segs_.erase(segs_.begin(), segs_.end() - kKeptSegments);
  // A moved-from string has an unspecified value, and emit relies on an empty cur_ to mean that no
  // segment is open.
  cur_ = std::string();
  curDur_ = 0;
}

// Can run more than once: a later call finds no viewers left. Setting stopped_ and taking the set
// under one lock means Watch can't add a viewer that nobody would close.
void Live::stop() {
  if (sub_) st_->Unsubscribe(sub_);
  std::set<ViewerPtr> viewers;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    viewers.swap(viewers_);
  }
  // At the stream's end watchers still get the last fragments.
  const bool ended = Ended();
  for (const auto& v : viewers) ended ? v->finish() : v->close();
  ready_.Fire();
  // Removes the entry only if it is still this Live's own slot, so a successor already stored
  // there stays.
  st_->CompareAndDeleteMeta("live", slot_);
}

bool Live::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool Live::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::size_t Live::Viewers() const {
  std::lock_guard lk(mu_);
  return viewers_.size();
}

void Live::touch() {
  std::lock_guard lk(mu_);
  lastUsed_ = Clock::now();
}

void Live::onAU(AccessUnit au) {
  bool fire = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || formatChanged_) return;
    // Parameter sets carried in the unit are the current ones from here on.
    for (const std::string& n : au.NALUs) {
      if (nalType(n) == 7) dep_.SPS = n;
      if (nalType(n) == 8) dep_.PPS = n;
    }
    const bool params = !dep_.SPS.empty() && !dep_.PPS.empty();
    if (init_.empty()) {
      // Units before the first key frame with both parameter sets are dropped; an SPS that does
      // not parse means trying again at the next such unit.
      if (!au.Key || !params) return;
      auto info = ParseSPS(dep_.SPS);
      if (!info) return;
      init_ = InitSegment(dep_.SPS, dep_.PPS, kLiveClock, *info);
      info_ = *info;
      sps_ = dep_.SPS;
      pps_ = dep_.PPS;
      codec_ = info_.Codec();
      readyOK_ = true;
      fire = true;
    } else if (au.Key && params && dep_.SPS != sps_) {
      // Every later fragment would need another initialization segment
      // (a camera switching sensors): this Live ends, the next one begins
      // with the new format.
      auto info = ParseSPS(dep_.SPS);
      // Only size and profile count. A set that differs in, say, its level alone keeps this Live
      // and its initialization segment going.
      if (info && (info->Width != info_.Width || info->Height != info_.Height || info->Profile != info_.Profile)) {
        formatChanged_ = true;
        return;
      }
    }
    if (!started_) {
      if (!au.Key) return;
      started_ = true;
    }
    // The initialization segment keeps the first parameter sets, so a key unit that came without
    // an SPS gets the current pair put in front.
    if (au.Key && params && !hasType(au, 7)) {
      std::vector<std::string> n;
      n.reserve(au.NALUs.size() + 2);
      n.push_back(dep_.SPS);
      n.push_back(dep_.PPS);
      for (auto& u : au.NALUs) n.push_back(std::move(u));
      au.NALUs = std::move(n);
    }
    std::int64_t pts = au.Timestamp;
    // The wrapped difference read as signed survives the 32-bit rollover: from 4294966296 to 2000
    // is +3000, while a reordered step back stays negative. It holds for steps under 2^31 ticks,
    // about 6.6 hours.
    if (havePts_) pts = lastPts_ + static_cast<std::int32_t>(au.Timestamp - lastTs_);
    havePts_ = true;
    lastTs_ = au.Timestamp;
    lastPts_ = pts;
    // Must come before the unit is moved into held_, and before drain, which acts on the order
    // found here.
    classify(au);
    // pts_ and held_ gain one entry each here and lose one each in emitHead; the two must stay the
    // same size.
    pts_.push(pts);
    held_.push_back({std::move(au), pts});
    drain();
  }
  // Fired once mu_ is free, since the waiters it wakes go on to call Readiness, which locks it.
  if (fire) ready_.Fire();
}

// Reordered is final, but InOrder is not: a picture that steps back after the probe still switches
// the mode.
void Live::classify(const AccessUnit& au) {
  if (order_ == Order::Reordered) return;
  if (pocSPS_ != dep_.SPS) {
    pocSPS_ = dep_.SPS;
    auto info = ParseSPS(pocSPS_);
    pocInfo_ = info ? *info : SPSInfo{};
  }
  const std::string* slice = nullptr;
  for (const std::string& n : au.NALUs) {
    if (nalType(n) == 1 || nalType(n) == 5) {
      slice = &n;
      break;
    }
  }
  auto lsb = slice ? SlicePOCLsb(*slice, pocInfo_) : Result<std::uint32_t>(Fail(ErrBadSlice));
  if (!lsb) {
    // Without picture order counts (type 1 and 2 streams never reorder in
    // practice) the timestamps' order is the decode order.
    if (order_ == Order::Probing) order_ = Order::InOrder;
    return;
  }
  const bool idr = nalType(*slice) == 5;
  // The slice carries only the low bits of the count, so the high part is inferred from the nearer
  // direction. With 4 bits, max is 16: going from 14 to 2 drops by 12, at least 8, so msb grows by
  // 16 and the count is 18.
  const std::int64_t max = std::int64_t(1) << pocInfo_.Log2MaxPocLsb;
  const std::int64_t l = *lsb;
  if (idr) pocMsb_ = pocLsb_ = 0;
  std::int64_t msb = pocMsb_;
  if (l < pocLsb_ && pocLsb_ - l >= max / 2) {
    msb += max;
  } else if (l > pocLsb_ && l - pocLsb_ > max / 2) {
    msb -= max;
  }
  const std::int64_t poc = msb + l;
  // A count below the highest since the IDR picture means decode and display order differ: 0, 8, 4
  // is detected at the 4.
  if (!idr && poc < gopMaxPoc_) {
    order_ = Order::Reordered;
    return;
  }
  gopMaxPoc_ = idr ? poc : std::max(gopMaxPoc_, poc);
  // The bits above the NAL type are non-zero for reference pictures; as the standard has it, only
  // those become the base for the next count.
  if ((static_cast<unsigned char>((*slice)[0]) >> 5) != 0) {
    pocMsb_ = msb;
    pocLsb_ = l;
  }
}

void Live::drain() {
  for (;;) {
    if (order_ == Order::Probing && held_.size() >= kProbeUnits) order_ = Order::InOrder;
    // Probing releases nothing. In order, one unit stays back because its duration depends on the
    // next timestamp, so the sixth probed unit lets five out at once. Reordered keeps four, so
    // that the smallest timestamp held can serve as decode time.
    const std::size_t behind = order_ == Order::Probing ? held_.size() : order_ == Order::InOrder ? 1 : kReorderWindow;
    if (held_.size() <= behind) return;
    emitHead();
  }
}

// Needs mu_ and at least one held unit.
void Live::emitHead() {
  if (order_ == Order::Reordered && !shiftSet_) {
    // The offset that keeps every held unit at or after its decode time,
    // fixed before the first reordered unit is written; later units rarely
    // need more, and a negative offset is still valid.
    std::vector<std::int64_t> order;
    for (const Held& u : held_) order.push_back(u.pts);
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> heap(std::greater<>(), order);
    std::int64_t shift = 0;
    for (std::int64_t p : order) {
      // Pairs units in decode order with the sorted timestamps. For 0, 9000, 3000, 6000, 12000 the
      // decode times are 0, 3000, 6000, 9000, 12000; the third and fourth units would show 3000
      // too early, so shift becomes 3000.
      shift = std::max(shift, heap.top() - p);
      heap.pop();
    }
    shift_ = std::min<std::int64_t>(shift, 5 * kLiveClock);
    shiftSet_ = true;
  }
  Held h = std::move(held_.front());
  held_.pop_front();
  const std::int64_t dts = pts_.top();
  pts_.pop();
  if (order_ != Order::Reordered) {
    // Decode order is presentation order: each unit lasts until the next
    // (the last of the stream as long as the one before).
    std::uint32_t d = held_.empty() ? lastDur_ : held_.front().au.Timestamp - h.au.Timestamp;
    if (d == 0 || d > 5 * kLiveClock) d = 3000;
    emit(h.au, d);
    return;
  }
  // Decode times are the presentation times in ascending order; each unit
  // lasts until the next decode time, and shows at its own timestamp.
  std::int64_t d = pts_.empty() ? lastDur_ : pts_.top() - dts;
  if (d <= 0 || d > 5 * kLiveClock) d = 3000;
  // With a shift of 3000, a unit at 9000 decoded at 3000 gets 9000, and one at 3000 decoded at
  // 6000 gets 0.
  std::int64_t off = h.pts - dts + shift_;
  // Keeps the value within what the 32-bit cast below can hold.
  off = std::clamp<std::int64_t>(off, -(std::int64_t(1) << 30), std::int64_t(1) << 30);
  emit(h.au, static_cast<std::uint32_t>(d), static_cast<std::int32_t>(off));
}

// Needs mu_ held. Decode time on the output is base_, the sum of the durations written so far, so
// it starts at 0 whatever the RTP timestamps are.
void Live::emit(AccessUnit& au, std::uint32_t dur, std::int32_t offset) {
  Sample s{AVCCSample(au.NALUs), dur, au.Key, offset};
  auto* f = new LiveFragment;
  f->Data = Fragment(seq_, base_, {&s, 1});
  f->Key = au.Key;
  FragmentRef frag(f);
  ++seq_;
  base_ += dur;
  lastDur_ = dur;

  if (au.Key) {
    gop_.clear();
    gopBytes_ = 0;
    // Segments are cut only at key frames: one arriving after 1 s joins the open segment, one
    // after 2 s or more closes it and starts the next.
    if (curDur_ >= 2 * kLiveClock && !cur_.empty()) closeSegment();
  }
  if (!cur_.empty() || au.Key) {
    if (cur_.size() + frag->Data.size() > kMaxSegmentBytes || curDur_ + dur > kMaxSegmentTicks) {
      // No key frame for too long: the segment is given up, and the next
      // one begins at the next key frame.
      cur_ = std::string();
      curDur_ = 0;
    } else {
      cur_ += frag->Data;
      curDur_ += dur;
    }
  }
  if (gop_.size() < kGOPFragments && gopBytes_ + frag->Data.size() <= kMaxGOPBytes) {
    gop_.push_back(frag);
    gopBytes_ += frag->Data.size();
  }
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    LiveViewer& v = **it;
    if (v.waitKey) {
      if (!au.Key) {
        ++it;
        continue;
      }
      v.waitKey = false;
    }
    if (v.C.TryPush(frag) != server::PushResult::Queued) {
      // A viewer that can't keep up is dropped rather than waited for. It is closed before the
      // erase, as the set may hold the last reference to it.
      v.close();
      it = viewers_.erase(it);
      continue;
    }
    ++it;
  }
}

Status Live::Readiness() const {
  std::lock_guard lk(mu_);
  // Checked before stopped_, so a Live that became ready and then stopped still reports ok.
  if (!init_.empty()) return Ok();
  if (stopped_) return Fail(ErrStreamEnded);
  return Fail(ErrNoVideoYet);
}

Status Live::Wait(std::chrono::milliseconds timeout) {
  // The callback shares ownership of these three, so it does not depend on this stack frame if it
  // runs as the time-out passes.
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto done = std::make_shared<bool>(false);
  auto id = ready_.OnStop([m, cv, done] {
    std::lock_guard lk(*m);
    *done = true;
    cv->notify_all();
  });
  bool fired;
  {
    std::unique_lock lk(*m);
    fired = cv->wait_for(lk, timeout, [&] { return *done; });
  }
  ready_.Remove(id);
  if (!fired) return Fail(ErrNoVideoYet);
  // The signal also fires on stop, so Readiness decides between ok and ErrStreamEnded.
  return Readiness();
}

std::string Live::Init() const {
  std::lock_guard lk(mu_);
  return init_;
}

std::string Live::Codec() const {
  std::lock_guard lk(mu_);
  return codec_;
}

std::optional<LiveParams> Live::Params() const {
  std::lock_guard lk(mu_);
  if (init_.empty()) return std::nullopt;
  return LiveParams{sps_, pps_, info_};
}

std::optional<std::string> Live::Playlist() {
  std::lock_guard lk(mu_);
  // Asking counts as use even when nothing is listed yet, so a polling player keeps the Live from
  // going idle.
  lastUsed_ = Clock::now();
  if (segs_.empty()) return std::nullopt;
  long target = 1;
  // Rounds the longest duration up: segments of 2.0 s and 2.4 s give a target of 3.
  for (const auto& s : segs_) target = std::max(target, static_cast<long>(std::ceil(s.dur)));
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n",
      target, segs_.front().n);
  for (const auto& s : segs_) out += fmt::format("#EXTINF:{:.3f},\nseg{}.m4s\n", s.dur, s.n);
  if (ended_) out += "#EXT-X-ENDLIST\n";
  return out;
}

std::shared_ptr<const std::string> Live::Segment(std::int64_t n) {
  std::lock_guard lk(mu_);
  lastUsed_ = Clock::now();
  for (const auto& s : segs_) {
    if (s.n == n) return s.data;
  }
  return nullptr;
}

ViewerPtr Live::Watch() {
  auto v = std::make_shared<LiveViewer>();
  std::lock_guard lk(mu_);
  // A stopped Live returns a viewer that is already done, not null.
  if (stopped_) {
    v->close();
    return v;
  }
  if (gop_.empty()) {
    v->waitKey = true;
  } else {
    // The backlog holds at most 600 fragments against a queue sized for 856. Filling it and
    // joining viewers_ under one lock means no fragment is missed or queued twice.
    for (const auto& f : gop_) (void)v->C.TryPush(f);
  }
  viewers_.insert(v);
  lastUsed_ = Clock::now();
  return v;
}

void Live::Unwatch(const ViewerPtr& v) {
  if (!v) return;
  {
    std::lock_guard lk(mu_);
    viewers_.erase(v);
    lastUsed_ = Clock::now();
  }
  v->close();
}

namespace {

// The metadata entry: a Live holds its stream, so the stream only names it.
struct LiveSlot {
  std::weak_ptr<Live> live;
};

}  // namespace

LivePtr CurrentLive(const StreamPtr& s) {
  auto slot = s->MetaAs<LiveSlot>("live");
  return slot ? slot->live.lock() : nullptr;
}

// The options apply only if a new Live is made; a running one keeps those it was built with.
Result<LivePtr> LiveFor(const StreamPtr& s, const LiveOptions& o) {
  const int track = h264Track(s->Desc.get());
  if (track < 0) return Fail(ErrNoH264);
  for (;;) {
    auto fresh = std::make_shared<Live>(s, track, o);
    auto slot = std::make_shared<LiveSlot>(LiveSlot{fresh});
    // Set before the slot is published, because stop needs it to remove this entry and no other.
    fresh->slot_ = slot;
    // The store decides between concurrent callers: one starts its Live, the others discard theirs
    // unstarted and use the one found.
    auto [held, existed] = s->LoadOrStoreMeta("live", slot);
    if (!existed) {
      if (auto st = fresh->start(); !st) {
        s->CompareAndDeleteMeta("live", slot);
        return std::unexpected(st.error());
      }
      return fresh;
    }
    if (LivePtr live = std::static_pointer_cast<LiveSlot>(held)->live.lock()) {
      // Checking stopped_ and renewing lastUsed_ under one lock keeps the idle check from seeing a
      // state in between.
      std::lock_guard lk(live->mu_);
      if (!live->stopped_) {
        live->lastUsed_ = Clock::now();
        return live;
      }
    }
    // The entry names a Live that is gone or stopped. Deleting it only if unchanged spares a newer
    // one another caller stored, and the loop tries again.
    s->CompareAndDeleteMeta("live", held);
  }
}

net::awaitable<Status> AsyncWait(LivePtr live, std::chrono::milliseconds timeout) {
  auto wake = std::make_shared<AsyncWake>(co_await net::this_coro::executor);
  // Registered before the signal is first tested, so a Fire in between is not missed. The loop
  // below tests again after each wait, as waits can end early.
  auto id = live->ReadySignal().OnStop([wake] { wake->Wake(); });
  const auto deadline = Clock::now() + timeout;
  while (!live->ReadySignal().Fired() && Clock::now() < deadline) co_await wake->wait(deadline);
  live->ReadySignal().Remove(id);
  if (!live->ReadySignal().Fired()) co_return Fail(ErrNoVideoYet);
  co_return live->Readiness();
}

}  // namespace kelb::media
