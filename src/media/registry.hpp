// The streams being published. A publisher registers a Stream under a path
// with the description of its tracks and writes every RTP and RTCP packet
// into it; readers subscribe with a bounded queue each. Packets stay as they
// arrived; a full queue loses packets for its reader alone, so no reader ever
// slows a publisher. The one payload looked into is that of the first KLV
// track, whose units go to the registry's metadata hook.
//
//   auto s = reg.Publish("live/cam1", desc, "alice", "rtsp 127.0.0.1:5000");
//   (*s)->Write(0, false, std::move(bytes));        // publisher, per packet
//   auto sub = (*s)->Subscribe(1024);                 // reader
//   (*sub)->C.SetSink(waker); ... (*sub)->C.Drain(batch, 64) ...
//   (*s)->Unsubscribe(*sub);
//   reg.Unpublish(*s);                                // publisher, at its end
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "media/sdp.hpp"
#include "server/hub/queue.hpp"
#include "server/hub/ref.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {

inline constexpr ErrorId ErrBadPath{
    "stream paths use letters, numbers, dashes, dots, underscores and slashes"};
inline constexpr ErrorId ErrPathTaken{"another stream is already being published at that path"};
inline constexpr ErrorId ErrStreamLimit{"the server has reached its stream limit"};
inline constexpr ErrorId ErrNoStream{"no stream is being published at that path"};

inline constexpr std::size_t kMaxPath = 200;
// A KLV unit without markers is handed over once it passes this size.
inline constexpr std::size_t kMaxKLVUnit = 65536;

// One packet as the publisher wrote it, RTP or RTCP header included. Shared
// by every queue it is in and never changed after Write.
struct Packet : server::RefCounted {
  Packet(int track, bool rtcp, std::string data) : Track(track), RTCP(rtcp), Data(std::move(data)) {}
  int Track;
  bool RTCP;
  std::string Data;
};
using PacketRef = server::Ref<const Packet>;

inline PacketRef MakePacket(int track, bool rtcp, std::string data) {
  return PacketRef(new Packet(track, rtcp, std::move(data)));
}

// One reader's place on one stream.
class Subscriber {
 public:
  explicit Subscriber(std::size_t capacity) : C(capacity) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Only Write puts into it. It is closed when the subscription ends (its
  // sink is woken once then), so a reader that finds it empty and Done()
  // true stops. When the reader unsubscribes, what is still queued is
  // dropped; when the stream ends, the reader still drains it, so the
  // publisher's last packets reach it.
  server::RefQueue<const Packet> C;
  std::atomic<std::uint64_t> Dropped{0};

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  friend class Stream;
  void end() {
    if (!done_.exchange(true, std::memory_order_acq_rel)) C.Close();
  }
  void finish() {
    if (!done_.exchange(true, std::memory_order_acq_rel)) C.Finish();
  }
  std::atomic<bool> done_{false};
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

class Stream;
using StreamPtr = std::shared_ptr<Stream>;
using MetadataHook = std::function<void(const StreamPtr&, std::string unit)>;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::string name, std::shared_ptr<const Description> desc, std::string publisher,
         std::string source);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string Name;
  const std::shared_ptr<const Description> Desc;  // may be null
  const std::string Publisher;
  const std::string Source;
  const std::chrono::system_clock::time_point Started;
  std::atomic<std::uint64_t> PacketsIn{0};
  std::atomic<std::uint64_t> BytesIn{0};

  // Counts the packet and offers it to every subscriber without waiting.
  void Write(PacketRef p);
  void Write(int track, bool rtcp, std::string data) { Write(MakePacket(track, rtcp, std::move(data))); }

  Result<SubscriberPtr> Subscribe(std::size_t capacity);
  void Unsubscribe(const SubscriberPtr& s);
  std::size_t Readers() const;
  // The zero time before the first Write.
  std::chrono::system_clock::time_point LastPacket() const;
  // Fired when the stream is unpublished.
  server::StopSignal& Done() { return done_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Facts other parts attach to the stream ("groups", "live"); each key's
  // readers know the type of its value. No stream lock is taken.
  std::shared_ptr<void> Meta(std::string_view key) const;
  template <typename T>
  std::shared_ptr<T> MetaAs(std::string_view key) const {
    return std::static_pointer_cast<T>(Meta(key));
  }
  void SetMeta(std::string key, std::shared_ptr<void> value);
  // The value now stored, and true when one was there already (the given
  // value is then not stored).
  std::pair<std::shared_ptr<void>, bool> LoadOrStoreMeta(std::string key, std::shared_ptr<void> value);
  // Removes the entry only while it still holds this very value.
  bool CompareAndDeleteMeta(std::string_view key, const std::shared_ptr<void>& value);

 private:
  friend class Registry;
  struct KLV {
    int track = -1;
    MetadataHook emit;
    std::mutex mu;
    std::string buf;
  };
  void pushKLV(const Packet& p);
  void close();

  mutable std::shared_mutex mu_;
  std::vector<SubscriberPtr> subs_;
  std::atomic<bool> closed_{false};
  server::StopSignal done_;
  std::atomic<std::int64_t> lastPkt_{0};
  std::unique_ptr<KLV> klv_;
  mutable std::mutex metaMu_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> meta_;
};

// The publisher of a stream published without signing in.
inline constexpr std::string_view kAnonymousPublisher = "anonymous";

// The cleaned path (no leading or trailing "/"), or ErrBadPath.
Result<std::string> CleanPath(std::string_view path);

class Registry {
 public:
  // Filled by the owner before first use and left alone afterwards.
  int MaxStreams = 0;  // 0 or less: no limit
  std::function<void(const StreamPtr&)> OnPublish;
  std::function<void(const StreamPtr&)> OnUnpublish;
  MetadataHook OnMetadata;

  Result<StreamPtr> Publish(std::string_view path, std::shared_ptr<const Description> desc,
                            std::string publisher, std::string source);
  // Also calls OnUnpublish for a stream unpublished before (the hook must
  // bear a second call).
  void Unpublish(const StreamPtr& s);
  // Null when nobody publishes the path (or it is not a valid path).
  StreamPtr Get(std::string_view path) const;
  // Ordered by Name, byte by byte.
  std::vector<StreamPtr> List() const;
  void CloseAll();

 private:
  mutable std::mutex mu_;
  std::map<std::string, StreamPtr, std::less<>> streams_;
};

}  // namespace kelb::media
