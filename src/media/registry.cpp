/*
 * Passes live packets from publishers to their readers through a map of streams keyed by cleaned
 * path. Publish claims a name and fills in the stream before others can find it; Write then counts
 * each packet, feeds the metadata collector and offers the same packet to every subscriber's
 * queue. Unpublish takes the stream out of the map first and closes it after, which ends the
 * subscriptions but lets queued packets drain. The registry, the subscriber list, the KLV buffer
 * and the metadata map each have a lock of their own, and hooks run with none of them held.
 */
#include "media/registry.hpp"

#include <time.h>

#include <algorithm>

#include "media/rtp.hpp"
#include "media/text.hpp"

namespace kelb::media {

namespace {
// The last packet's time needs no finer grain than a scheduler tick, and the
// coarse clock costs a fraction of the precise one on the path of every packet.
std::int64_t coarseNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

// Slashes at both ends are trimmed before the length check, so "/live/cam1/" becomes "live/cam1"
// and only the rest counts towards kMaxPath. An empty inner segment is refused, not collapsed.
Result<std::string> CleanPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path.size() > kMaxPath) return Fail(ErrBadPath);
  for (std::string_view seg : split(path, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return Fail(ErrBadPath);
  }
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '/' || c == '~';
    if (!ok) return Fail(ErrBadPath);
  }
  return std::string(path);
}

Stream::Stream(std::string name, std::shared_ptr<const Description> desc, std::string publisher,
               std::string source)
    : Name(std::move(name)),
      Desc(std::move(desc)),
      Publisher(std::move(publisher)),
      Source(std::move(source)),
      Started(std::chrono::system_clock::now()) {}

void Stream::Write(PacketRef p) {
  PacketsIn.fetch_add(1, std::memory_order_relaxed);
  BytesIn.fetch_add(p->Data.size(), std::memory_order_relaxed);
  lastPkt_.store(coarseNowNs(), std::memory_order_relaxed);
  // A stopped stream's metadata would keep its drone on the maps.
  if (klv_ && p->Track == klv_->track && !p->RTCP && !Closed()) pushKLV(*p);
  // The shared lock lets several writers offer packets at once while changes to the list wait.
  // After close the list is empty, so a late Write reaches no queue.
  std::shared_lock lk(mu_);
  for (const auto& s : subs_) {
    if (s->C.TryPush(p) == server::PushResult::Full) s->Dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void Stream::pushKLV(const Packet& p) {
  auto rtp = ParseRTP(p.Data);
  if (!rtp) return;
  std::string unit;
  {
    std::lock_guard lk(klv_->mu);
    klv_->buf.append(rtp->Payload);
    // A unit may span packets: payloads gather until the marker bit is set or the buffer passes
    // the limit, so 65536 bytes still wait and 65537 go out. The swap leaves the buffer empty for
    // the next unit.
    if (rtp->Header.Marker || klv_->buf.size() > kMaxKLVUnit) unit.swap(klv_->buf);
  }
  // Called after the buffer's lock is released, so a slow hook does not hold it. shared_from_this
  // needs a stream owned by a shared_ptr, as Publish makes it.
  if (!unit.empty()) klv_->emit(shared_from_this(), std::move(unit));
}

Result<SubscriberPtr> Stream::Subscribe(std::size_t capacity) {
  auto s = std::make_shared<Subscriber>(capacity);
  std::unique_lock lk(mu_);
  // Tested under the lock that close holds to set the flag; otherwise a subscriber could join
  // after close took the list and never learn of the end.
  if (Closed()) return Fail(ErrNoStream);
  subs_.push_back(s);
  return s;
}

void Stream::Unsubscribe(const SubscriberPtr& s) {
  if (!s) return;
  {
    std::unique_lock lk(mu_);
    auto it = std::find(subs_.begin(), subs_.end(), s);
    if (it != subs_.end()) {
      *it = std::move(subs_.back());
      subs_.pop_back();
    }
  }
  // Has no effect if close finished this subscriber first, because done_ lets only one of the two
  // act.
  s->end();
}

std::size_t Stream::Readers() const {
  std::shared_lock lk(mu_);
  return subs_.size();
}

std::chrono::system_clock::time_point Stream::LastPacket() const {
  auto ns = lastPkt_.load(std::memory_order_relaxed);
  if (ns == 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

void Stream::close() {
  std::vector<SubscriberPtr> taken;
  {
    std::unique_lock lk(mu_);
    if (Closed()) return;
    closed_.store(true, std::memory_order_release);
    // Emptying the list under the lock lets the signal and the queues be handled without it, so
    // woken code may call back into the stream.
    taken.swap(subs_);
  }
  done_.Fire();
  for (auto& s : taken) s->finish();
}

std::shared_ptr<void> Stream::Meta(std::string_view key) const {
  std::lock_guard lk(metaMu_);
  auto it = meta_.find(key);
  return it == meta_.end() ? nullptr : it->second;
}

void Stream::SetMeta(std::string key, std::shared_ptr<void> value) {
  // Declared before the lock and so destroyed after it: the old value's destructor then cannot run
  // while the metadata is locked.
  std::shared_ptr<void> old;
  std::lock_guard lk(metaMu_);
  auto& slot = meta_[std::move(key)];
  old.swap(slot);
  slot = std::move(value);
}

std::pair<std::shared_ptr<void>, bool> Stream::LoadOrStoreMeta(std::string key, std::shared_ptr<void> value) {
  std::lock_guard lk(metaMu_);
  auto [it, fresh] = meta_.try_emplace(std::move(key), value);
  return {it->second, !fresh};
}

bool Stream::CompareAndDeleteMeta(std::string_view key, const std::shared_ptr<void>& value) {
  std::shared_ptr<void> old;
  std::lock_guard lk(metaMu_);
  auto it = meta_.find(key);
  if (it == meta_.end() || it->second != value) return false;
  old = std::move(it->second);
  meta_.erase(it);
  return true;
}

Result<StreamPtr> Registry::Publish(std::string_view path, std::shared_ptr<const Description> desc,
                                    std::string publisher, std::string source) {
  auto name = CleanPath(path);
  if (!name) return std::unexpected(name.error());
  StreamPtr s;
  {
    std::lock_guard lk(mu_);
    // The check and the insertion share one hold of the lock, so two publishers cannot both win a
    // path.
    if (streams_.contains(*name)) return Fail(ErrPathTaken);
    if (MaxStreams > 0 && streams_.size() >= static_cast<std::size_t>(MaxStreams))
      return Fail(ErrStreamLimit);
    s = std::make_shared<Stream>(*name, desc, std::move(publisher), std::move(source));
    // Set up before the map shows the stream, because Write reads klv_ without a lock. The first
    // matching track wins.
    if (OnMetadata && desc) {
      for (std::size_t i = 0; i < desc->Tracks.size(); ++i) {
        if (equalFold(desc->Tracks[i].Codec, "smpte336m")) {
          s->klv_ = std::make_unique<Stream::KLV>();
          s->klv_->track = static_cast<int>(i);
          s->klv_->emit = OnMetadata;
          break;
        }
      }
    }
    streams_.emplace(*name, s);
  }
  if (OnPublish) OnPublish(s);
  return s;
}

void Registry::Unpublish(const StreamPtr& s) {
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(s->Name);
    // Compares the stream itself, so a late call for an old stream leaves a newer one at the same
    // path alone.
    if (it != streams_.end() && it->second == s) streams_.erase(it);
  }
  s->close();
  if (OnUnpublish) OnUnpublish(s);
}

StreamPtr Registry::Get(std::string_view path) const {
  auto name = CleanPath(path);
  if (!name) return nullptr;
  std::lock_guard lk(mu_);
  auto it = streams_.find(*name);
  return it == streams_.end() ? nullptr : it->second;
}

std::vector<StreamPtr> Registry::List() const {
  std::vector<StreamPtr> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(streams_.size());
    for (const auto& [name, s] : streams_) out.push_back(s);
  }
  // The map keeps its keys in byte order.
  return out;
}

void Registry::CloseAll() {
  // Walks a copy, since Unpublish locks the registry and erases from the map.
  for (const auto& s : List()) Unpublish(s);
}

}  // namespace kelb::media
