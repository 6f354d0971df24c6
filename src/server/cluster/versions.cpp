// The node clock, the version log and the rules of local and remote changes.
#include "server/cluster/versions.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "json/writer.hpp"

namespace kelb::server {

namespace {
constexpr int64_t kLowMask = (int64_t{1} << kClockNodeBits) - 1;

// Bytes of version lines left in the log's buffer at most: a quarter of
// the store's write buffer, so that it never writes them by itself.
constexpr std::size_t kVersionsBuffered = 16 * 1024;

// Lines of old versions the log may hold beyond twice its entries.
constexpr int64_t kVersionsSlack = 50000;

// The coarse wall clock: a read costs a few nanoseconds instead of some
// twenty, and it lags the fine one by at most a scheduler tick (a few ms),
// far less than the clocks of two nodes differ anyway. Values stay strictly
// rising: within one tick they step by one unit of the node's low bits.
int64_t wallNanos() {
  timespec ts;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

// A version as the log stores it: what the JSON writer makes of it.
std::string versionText(int64_t t, bool deleted) {
  std::string text;
  text.reserve(deleted ? 36 : 26);
  text.append("{\"t\":");
  json::AppendInt(text, t);
  text.append(deleted ? ",\"d\":true}" : "}");
  return text;
}

std::string versionKey(std::string_view coll, std::string_view key) {
  std::string k;
  k.reserve(coll.size() + 1 + key.size());
  k.append(coll);
  k.push_back('\0');
  k.append(key);
  return k;
}

std::pair<std::string_view, std::string_view> splitVersionKey(std::string_view vkey) {
  auto nul = vkey.find('\0');
  if (nul == std::string_view::npos) return {vkey, {}};
  return {vkey.substr(0, nul), vkey.substr(nul + 1)};
}

uint32_t clockNodeBits(std::string_view nodeId) {
  // FNV-1a: any spread will do, it only has to differ between nodes.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : nodeId) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<uint32_t>((h ^ (h >> 32)) & kLowMask);
}

clusterClock::clusterClock(uint32_t nodeBits, Now now)
    : bits_(static_cast<int64_t>(nodeBits) & kLowMask),
      top_((std::numeric_limits<int64_t>::max() & ~kLowMask) | bits_),
      now_(std::move(now)) {}

int64_t clusterClock::wall() const {
  return now_ ? now_() : wallNanos();
}

int64_t clusterClock::tick() {
  for (;;) {
    int64_t last = clock_.load(std::memory_order_relaxed);
    int64_t cand = top_;
    if (last < top_) {
      cand = std::max(wall(), last + 1);
      // Up to the next value that carries this node's low bits.
      int64_t r = (cand & ~kLowMask) | bits_;
      if (r < cand) r = r > top_ - (kLowMask + 1) ? top_ : r + (kLowMask + 1);
      cand = std::min(r, top_);
    }
    if (clock_.compare_exchange_weak(last, cand, std::memory_order_relaxed)) return cand;
  }
}

void clusterClock::observe(int64_t t) {
  int64_t last = clock_.load(std::memory_order_relaxed);
  while (last < t && !clock_.compare_exchange_weak(last, t, std::memory_order_relaxed)) {
  }
}

Result<std::unique_ptr<clusterReplica>> clusterReplica::Open(const std::string& path, std::string_view nodeId,
                                                             ReplicaDeps d) {
  // Live changes rewrite the versions of the same keys over and over: a
  // compaction (a rewrite and two syncs) every few thousand of them would
  // cost more than the changes.
  store::Options o = d.store;
  o.compactSlack = kVersionsSlack;
  auto v = store::Collection<clusterVersion>::Open(path, false, std::move(o));
  if (!v) return std::unexpected(v.error());
  return std::unique_ptr<clusterReplica>(new clusterReplica(std::move(*v), nodeId, std::move(d)));
}

clusterReplica::clusterReplica(store::Collection<clusterVersion> v, std::string_view nodeId, ReplicaDeps d)
    : d_(std::move(d)), versions_(std::move(v)), clock_(clockNodeBits(nodeId), d_.now) {}

clusterReplica::~clusterReplica() {
  *alive_ = false;
}

void clusterReplica::add(replColl c) {
  std::string name = c.name;
  colls_.insert_or_assign(std::move(name), std::move(c));
}

void clusterReplica::install() {
  for (auto& [name, c] : colls_) {
    if (!c.setHook) continue;
    c.setHook(
        [this, name = name](const std::string& key, const store::Text&, bool) { localChange(name, key); });
  }
}

// Changes waiting to be stamped at most; past it a change goes unversioned
// (the next snapshot from another node may then overwrite it).
constexpr std::size_t kMaxLocalQueue = 1 << 20;

void clusterReplica::localChange(const std::string& coll, const std::string& key) {
  if (key.empty() || !colls_.contains(coll)) return;
  {
    std::lock_guard lock(localMu_);
    if (local_.size() >= kMaxLocalQueue) {
      if (!overflowTold_) d_.log.Warn("cluster changes waiting past the limit; some go unversioned");
      overflowTold_ = true;
      return;
    }
    local_.emplace_back(coll, key);
    if (draining_) return;
    draining_ = true;
  }
  if (!d_.defer) {
    drainLocal();
    return;
  }
  d_.defer([this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); a && *a) drainLocal();
  });
}

void clusterReplica::drainLocal() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard lock(localMu_);
      if (local_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(local_.front());
      local_.pop_front();
    }
    stampLocal(next.first, next.second);
  }
}

void clusterReplica::stampLocal(const std::string& coll, const std::string& key) {
  auto it = colls_.find(coll);
  if (it == colls_.end() || key.empty()) return;
  const bool on = d_.enabled && d_.enabled();
  std::lock_guard lock(applying_);
  // Before the cluster was ever on nothing is versioned; once the log holds
  // anything, changes made while it is off keep their place too.
  if (!on && versions_.Len() == 0) return;
  writeRecords();  // the plain write below takes the buffered versions along
  const int64_t t = clock_.tick();
  // What the collection holds now, not what the hook was told: two quick
  // writes of a key then take their versions in the order of their values.
  store::Text now = it->second.lookup ? it->second.lookup(key) : nullptr;
  const bool deleted = !now;
  (void)versions_.Put(versionKey(coll, key), clusterVersion{t, deleted});
  if (!on || !d_.broadcast) return;
  clusterMsg m;
  m.T = "kv";
  m.C = coll;
  m.K = key;
  if (!deleted) m.V.bytes = *now;
  m.D = deleted;
  m.TS = t;
  d_.broadcast(m);
}

Status clusterReplica::stamp(bool versionOne) {
  std::lock_guard lock(applying_);
  if (versions_.Len() > 0) return Ok();
  writeRecords();
  for (auto& [name, c] : colls_) {
    if (!c.snap) continue;
    const int64_t t = versionOne ? 1 : clock_.tick();
    for (const auto& [key, text] : c.snap()) {
      if (auto st = versions_.Put(versionKey(name, key), clusterVersion{t, false}); !st) return st;
    }
  }
  return versions_.Sync();
}

int64_t clusterReplica::versionCount() const {
  return versions_.Len();
}

std::optional<clusterVersion> clusterReplica::version(std::string_view coll, std::string_view key) const {
  return versions_.Get(versionKey(coll, key));
}

Status clusterReplica::clear() {
  std::lock_guard lock(applying_);
  writeRecords();
  for (const auto& k : versions_.Keys()) {
    if (auto st = versions_.Delete(k); !st) return st;
  }
  if (auto st = versions_.Compact(); !st) return st;
  return versions_.Sync();
}

clusterReplica::Applied clusterReplica::apply(const clusterMsg& m) {
  auto it = colls_.find(m.C);
  if (it == colls_.end() || m.K.empty()) return Applied::Ignored;
  const int64_t limit = clock_.wall() + std::chrono::nanoseconds(kClusterFuture).count();
  if (m.TS > limit) return Applied::Future;
  clock_.observe(m.TS);
  const replColl& c = it->second;
  std::lock_guard lock(applying_);
  std::string& vkey = vkey_;
  if (vkey.capacity() > 4096) vkey = std::string();  // after a huge key
  vkey.assign(m.C).push_back('\0');
  vkey.append(m.K);
  if (auto held = versions_.Get(vkey); held && held->t >= m.TS) return Applied::Ignored;
  // The record as it came, unless the owner rewrites it: no copy of it.
  std::string adjusted;
  const std::string* raw = &m.V.bytes;
  if (c.adjust) {
    adjusted = c.adjust(m.K, m.V.bytes, m.D);
    raw = &adjusted;
  }
  if (auto st = c.apply(m.K, *raw, m.D, false); !st) {
    d_.log.Debug("cluster change not applied", {{"collection", m.C}, {"key", m.K}, {"err", st.error()}});
    return Applied::Failed;
  }
  // Record and version wait in their buffers for the batch's end, the
  // record's always written first: a crash loses whole changes or only
  // versions, never keeps a version for a record that is not there, and
  // the next snapshot brings back what was lost.
  if (std::find(unwritten_.begin(), unwritten_.end(), &c) == unwritten_.end()) unwritten_.push_back(&c);
  // An upper bound of the version's line (a key byte takes at most six).
  const std::size_t line = 6 * vkey.size() + 64;
  if (versionBytes_ + line > kVersionsBuffered) writeVersions();
  versionBytes_ += line;
  (void)versions_.raw().PutBuffered(vkey, versionText(m.TS, m.D));
  if (c.after) c.after(m.K, *raw, m.D);
  touched(m.C);
  return Applied::Applied;
}

void clusterReplica::writeRecords() {
  for (const replColl* c : unwritten_) {
    const auto& write = c->flush ? c->flush : c->sync;
    if (!write) continue;
    if (auto st = write(); !st) {
      d_.log.Warn("cluster changes not written", {{"collection", c->name}, {"err", st.error()}});
    }
  }
  unwritten_.clear();
}

void clusterReplica::writeVersions() {
  writeRecords();
  if (auto st = versions_.Flush(); !st) d_.log.Warn("cluster versions not written", {{"err", st.error()}});
  versionBytes_ = 0;
}

void clusterReplica::touched(const std::string& coll) {
  bool now = false, queue = false;
  {
    std::lock_guard lock(batchMu_);
    ++dirty_[coll];
    now = ++pending_ >= kApplySyncEvery;
    if (!now && !flushQueued_) queue = flushQueued_ = true;
  }
  if (now) {
    flush();
    return;
  }
  if (!queue) return;
  if (!d_.later) {
    flush();
    return;
  }
  d_.later(kApplySyncAfter, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); a && *a) flush();
  });
}

void clusterReplica::flush() {
  std::map<std::string, int> dirty;
  {
    std::lock_guard lock(batchMu_);
    dirty.swap(dirty_);
    pending_ = 0;
    flushQueued_ = false;
  }
  {
    // Writes only, in their order; the syncs below need not hold off applies.
    std::lock_guard lock(applying_);
    writeVersions();
  }
  for (const auto& [name, n] : dirty) {
    auto it = colls_.find(name);
    if (it == colls_.end()) continue;
    if (it->second.sync) {
      if (auto st = it->second.sync(); !st) {
        d_.log.Warn("cluster changes not synced", {{"collection", name}, {"err", st.error()}});
      }
    }
    if (it->second.settle) it->second.settle();
  }
}

bool clusterReplica::snapshot(const std::function<bool(const clusterMsg&)>& send) {
  // Every version once, by collection: the records' versions and the tombstones.
  std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> held, tombs;
  for (const auto& [vkey, text] : versions_.Snapshot()) {
    clusterVersion v;
    if (!text || !json::Decode(*text, v)) continue;
    auto [coll, key] = splitVersionKey(vkey);
    (v.d ? tombs : held)[std::string(coll)][std::string(key)] = v.t;
  }
  for (const auto& [name, c] : colls_) {  // the map walks names in byte order
    if (!c.snap) continue;
    const auto& versions = held[name];
    for (const auto& [key, text] : c.snap()) {
      clusterMsg m;
      m.T = "kv";
      m.C = name;
      m.K = key;
      m.V.bytes = text ? *text : std::string();
      if (auto v = versions.find(key); v != versions.end()) m.TS = v->second;
      if (!send(m)) return false;
    }
    for (const auto& [key, t] : tombs[name]) {
      clusterMsg m;
      m.T = "kv";
      m.C = name;
      m.K = key;
      m.D = true;
      m.TS = t;
      if (!send(m)) return false;
    }
  }
  return true;
}

int clusterReplica::pruneTombstones() {
  const int64_t before = clock_.wall() - std::chrono::nanoseconds(kTombstoneLife).count();
  int n = 0;
  std::lock_guard lock(applying_);
  writeRecords();
  for (const auto& [vkey, text] : versions_.Snapshot()) {
    clusterVersion v;
    if (!text || !json::Decode(*text, v) || !v.d || v.t >= before) continue;
    if (versions_.Delete(vkey)) ++n;
  }
  return n;
}

Status clusterReplica::close() {
  for (auto& [name, c] : colls_) {
    if (c.setHook) c.setHook({});
  }
  drainLocal();
  flush();
  return versions_.Close();
}

}  // namespace kelb::server
