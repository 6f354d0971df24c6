#include "store/collection.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "store/sync_batch.hpp"

namespace kelb::store {

namespace {

constexpr size_t kLogBuffer = 65536;
constexpr size_t kCompactBuffer = 262144;
constexpr size_t kReadBuffer = 262144;
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0755;

// A buffered writer that remembers its first failure: after it, every write
// and flush returns that failure and writes nothing.
class BufWriter {
 public:
  BufWriter(File* f, size_t cap) : f_(f), cap_(cap) { buf_.reserve(cap); }

  Status Write(std::string_view data) {
    if (err_) return Fail(*err_);
    if (!buf_.empty() && buf_.size() + data.size() > cap_) {
      if (auto st = Flush(); !st) return st;
    }
    if (data.size() >= cap_) return put(data);
    buf_.append(data);
    return Ok();
  }

  Status Flush() {
    if (err_) return Fail(*err_);
    if (buf_.empty()) return Ok();
    auto st = put(buf_);
    if (st) buf_.clear();
    return st;
  }

 private:
  Status put(std::string_view data) {
    auto st = f_->Write(data);
    if (!st) err_ = st.error();
    return st;
  }

  File* f_;
  size_t cap_;
  std::string buf_;
  std::optional<Error> err_;
};

// A read/write lock that lets a waiting writer in before new readers, so
// that a steady stream of readers cannot hold a writer off.
class RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// How far a change's line has gone when the change becomes visible: handed
// to the file (and synced, for a durable collection), or left in the write
// buffer for the batch's Flush or Sync.
enum class Commit { Synced, Buffered };

// One line of the log.
struct LogLine {
  std::string k;
  json::Raw v;
  bool d = false;
  static constexpr auto fields() {
    return std::tuple{json::field("k", &LogLine::k), json::field("v", &LogLine::v, json::omitempty),
                      json::field("d", &LogLine::d, json::omitempty)};
  }
};

// Keys pass the same UTF-8 repair as every text of the log, so the key held
// in memory is the key the log gives back.
std::string repairKey(std::string_view key) {
  if (utf8::Valid(key)) return std::string(key);
  return utf8::RepairBytes(key);
}

// A value line for a text already in the canonical compact form.
void valueLine(std::string& out, std::string_view key, std::string_view canonical) {
  out.append("{\"k\":");
  json::AppendString(out, key);
  if (!canonical.empty()) {
    out.append(",\"v\":");
    out.append(canonical);
  }
  out.append("}\n");
}

void tombstoneLine(std::string& out, std::string_view key) {
  out.append("{\"k\":");
  json::AppendString(out, key);
  out.append(",\"d\":true}\n");
}

const Text& emptyText() {
  static const Text empty = std::make_shared<const std::string>();
  return empty;
}

Error joinErrors(const std::vector<Error>& errs) {
  std::string msg;
  for (const auto& e : errs) {
    if (!msg.empty()) msg.push_back('\n');
    msg.append(e.message());
  }
  return Error(msg);
}

}  // namespace

struct RawCollection::Impl {
  RawCollection* self = nullptr;
  std::string path;
  bool durable = false;
  FileSystem* fs = nullptr;
  std::function<void(std::string_view)> log;
  int64_t compactSlack = 100;

  // Guards raw. Held exclusively only while a change is put into the table;
  // writers hold fileMu around that, so they may read raw without mu.
  mutable RWLock mu;
  using Table = std::map<std::string, Text, std::less<>>;
  Table raw;

  // Serialises writers: guards f, w, writes, broken and keepOriginal.
  mutable std::mutex fileMu;
  std::unique_ptr<File> f;
  std::unique_ptr<BufWriter> w;
  // The line being written, kept for its capacity (up to kLogBuffer).
  std::string line;
  int64_t writes = 0;
  // The log may disagree with the table (a write, flush or sync failed):
  // the next change, Sync or Close rewrites it from memory.
  bool broken = false;
  // Opening skipped unreadable lines that the next compaction would drop.
  bool keepOriginal = false;
  // Opening created the log: its name is not on stable storage until the
  // folder is synced, which the first sync of a line does too.
  bool newName = false;
  int64_t skipped = 0;

  std::shared_mutex hookMu;
  std::shared_ptr<const ChangeHook> hook;
  std::shared_ptr<const ChangeHook> replicate;

  // The announcements of batched changes whose sync failed (held until a
  // compaction has written the log anew), and those it released, which the
  // writer runs once it has let fileMu go. Both guarded by fileMu.
  std::vector<std::function<void()>> held;
  std::vector<std::function<void()>> ready;
  std::atomic<bool> anyReady{false};

  void releaseHeld() {
    if (held.empty()) return;
    for (auto& fn : held) ready.push_back(std::move(fn));
    held.clear();
    anyReady = true;
  }
  // Holds the announcement of a change whose batch failed to sync it; it is
  // ready at once when the log has been written anew since.
  void hold(std::function<void()> fn) {
    {
      std::lock_guard lock(fileMu);
      if (broken) {
        held.push_back(std::move(fn));
        return;
      }
      ready.push_back(std::move(fn));
      anyReady = true;
    }
    runReady();
  }
  void runReady() {
    if (!anyReady) return;
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(fileMu);
      run.swap(ready);
      anyReady = false;
    }
    for (auto& fn : run) fn();
  }

  void notice(std::string_view msg) const {
    if (log) {
      log(msg);
    } else {
      fmt::print(stderr, "{}\n", msg);
    }
  }

  void applyLine(std::string_view line, LogLine& rec) {
    const std::string_view trimmed = utf8::TrimSpace(line);
    if (trimmed.empty()) return;
    rec.k.clear();
    rec.v.bytes.clear();
    rec.d = false;
    if (!json::Decode(trimmed, rec) || rec.k.empty()) {
      ++skipped;
      return;
    }
    ++writes;
    if (rec.d) {
      auto it = raw.find(rec.k);
      if (it != raw.end()) raw.erase(it);
    } else {
      raw.insert_or_assign(rec.k, std::make_shared<const std::string>(std::move(rec.v.bytes)));
    }
  }

  Status load() {
    auto rf = fs->OpenRead(path);
    if (!rf) {
      if (rf.error().Is(ErrNotExist)) {
        newName = true;
        return Ok();
      }
      return std::unexpected(rf.error());
    }
    std::unique_ptr<File> file = std::move(*rf);
    std::string buf(kReadBuffer, '\0');
    std::string carry;
    LogLine rec;
    int64_t total = 0;
    int64_t goodEnd = 0;
    for (;;) {
      auto n = file->Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      size_t pos = 0;
      while (pos < chunk.size()) {
        const size_t nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos) {
          carry.append(chunk.substr(pos));
          total += static_cast<int64_t>(chunk.size() - pos);
          break;
        }
        total += static_cast<int64_t>(nl - pos + 1);
        goodEnd = total;
        if (carry.empty()) {
          applyLine(chunk.substr(pos, nl - pos), rec);
        } else {
          carry.append(chunk.substr(pos, nl - pos));
          applyLine(carry, rec);
          carry.clear();
        }
        pos = nl + 1;
      }
    }
    // What follows the last line feed is a write that never completed (or
    // a hand edit without its line end): it is not applied and is cut, so
    // that the next append starts a line of its own.
    auto size = file->Size();
    if (!size) {
      // Unknown end: the first change rewrites the log rather than append
      // after what may be a torn line.
      broken = true;
    } else if (*size > goodEnd) {
      file.reset();
      if (auto st = fs->Truncate(path, goodEnd); !st) {
        return Fail(st.error().Wrap(fmt::format("store: repairing {}", path)));
      }
      // Warned of as a bad line in the middle is: the cut piece may have
      // held a change that is now gone.
      notice(fmt::format("store: {}: cut {} bytes of a torn last line", path, *size - goodEnd));
    }
    return Ok();
  }

  // Writes one line and, unless it is left buffered, flushes it (with the
  // buffered lines before it) and, when durable, syncs it.
  Status appendLocked(std::string_view line, Commit how) {
    if (auto st = w->Write(line); !st) return st;
    if (how == Commit::Buffered) return Ok();
    if (auto st = w->Flush(); !st) return st;
    if (durable) return syncLocked();
    return Ok();
  }

  // Syncs the log and, the first time, the folder that holds its name.
  Status syncLocked() {
    if (auto st = f->Sync(); !st) return st;
    if (!newName) return Ok();
    if (auto st = fs->SyncDir(DirName(path)); !st) return st;
    newName = false;
    return Ok();
  }

  // Keeps the log that holds unreadable lines under a name of its own
  // before a compaction drops them.
  Status keepOriginalLog() {
    // The copy reads the file: buffered lines go first.
    if (w) (void)w->Flush();
    if (!fs->Exists(path)) return Ok();
    std::string backup = path + ".bad";
    for (int i = 1; fs->Exists(backup); ++i) backup = fmt::format("{}.bad.{}", path, i);
    if (!fs->Link(path, backup)) {
      // No hard links here: copy it.
      auto in = fs->OpenRead(path);
      if (!in) return std::unexpected(in.error());
      auto out = fs->Create(backup, kFileMode, true);
      if (!out) return std::unexpected(out.error());
      std::string buf(kReadBuffer, '\0');
      Status st;
      for (;;) {
        auto n = (*in)->Read(buf.data(), buf.size());
        if (!n) {
          st = std::unexpected(n.error());
          break;
        }
        if (*n == 0) break;
        if (st = (*out)->Write(std::string_view(buf.data(), *n)); !st) break;
      }
      if (st) st = (*out)->Sync();
      if (auto c = (*out)->Close(); st && !c) st = c;
      if (!st) {
        (void)fs->Remove(backup);
        return st;
      }
    }
    notice(fmt::format("store: {}: kept the log with its unreadable lines as {}", path, backup));
    return Ok();
  }

  // The change a compaction writes in place of the table's entry for key
  // (text null for a removal), so that it becomes visible only once the new
  // log holds it.
  struct Overlay {
    std::string_view key;
    const Text* text;
  };

  // Rewrites the log from memory into a temporary file that replaces the
  // log in one rename. Until the rename the old log stays in place and in
  // use; a failure leaves the collection as it was.
  Status compactLocked(const Overlay* ov) {
    if (keepOriginal) {
      if (auto st = keepOriginalLog(); !st) return st;
      keepOriginal = false;
    }
    const std::string tmp = path + ".compact";
    auto created = fs->Create(tmp, kFileMode, false);
    if (!created) return std::unexpected(created.error());
    std::unique_ptr<File> tf = std::move(*created);
    auto abandon = [&](Status st) {
      (void)tf->Close();
      (void)fs->Remove(tmp);
      return st;
    };
    BufWriter cw(tf.get(), kCompactBuffer);
    std::string line;
    int64_t count = 0;
    Status st;
    auto emit = [&](std::string_view key, const std::string& text) {
      line.clear();
      line.append("{\"k\":");
      json::AppendString(line, key);
      if (!text.empty()) {
        line.append(",\"v\":");
        if (auto e = json::AppendRaw(line, text); !e) return e;
      }
      line.append("}\n");
      ++count;
      (void)cw.Write(line);  // a failure is kept and comes out at the flush
      return Ok();
    };
    bool placed = ov == nullptr;
    for (auto it = raw.begin(); st && it != raw.end(); ++it) {
      if (!placed && ov->key <= it->first) {
        placed = true;
        if (ov->text) st = emit(ov->key, **ov->text);
        if (!st || ov->key == it->first) continue;
      }
      st = emit(it->first, *it->second);
    }
    if (st && !placed && ov->text) st = emit(ov->key, **ov->text);
    if (!st) return abandon(st);
    if (st = cw.Flush(); !st) return abandon(st);
    if (st = tf->Sync(); !st) return abandon(st);
    if (st = fs->Rename(tmp, path); !st) return abandon(st);
    // The old log has no name any more: whatever happens next, lines go to
    // the new one.
    if (f) {
      if (w) (void)w->Flush();
      (void)f->Close();
    }
    f = std::move(tf);
    w = std::make_unique<BufWriter>(f.get(), kLogBuffer);
    writes = count;
    // Without this the rename may not survive a crash, and the lines
    // appended to the new log would be lost with it: the log counts as
    // broken, so the next change or Sync compacts again (and syncs the
    // folder again) before anything is acknowledged.
    if (auto ds = fs->SyncDir(DirName(path)); !ds) {
      broken = true;
      return Fail(ds.error().Wrap(fmt::format("store: compacting {}", path)));
    }
    broken = false;
    newName = false;
    releaseHeld();
    return Ok();
  }

  // The entry for key or the place it would take: one walk of the table
  // serves the writer's look and its change (only writers, serialised by
  // fileMu, change the table).
  Table::iterator place(std::string_view key) { return raw.lower_bound(key); }

  std::string& scratchLine() {
    if (line.capacity() > kLogBuffer) line = std::string();
    line.clear();
    return line;
  }
  bool holds(Table::iterator at, std::string_view key) const { return at != raw.end() && at->first == key; }

  // take: a new entry may take the key from the caller, who needs it no more.
  void applyTable(Table::iterator at, std::string& key, const Text& text, bool take) {
    std::unique_lock lock(mu);
    if (text) {
      if (holds(at, key)) {
        at->second = text;
      } else if (take) {
        raw.emplace_hint(at, std::move(key), text);
      } else {
        raw.emplace_hint(at, key, text);
      }
    } else if (holds(at, key)) {
      raw.erase(at);
    }
  }

  // Makes one change durable and then visible. On failure the table keeps
  // its old value and the caller reports the error; nothing is announced.
  // at is place(key), taken under fileMu; with take the key may be moved
  // into the table.
  Status commitLocked(Table::iterator at, std::string& key, const Text& text, std::string_view line,
                      Commit how = Commit::Synced, bool take = false) {
    if (!f) return Fail(ErrClosed);
    // A batch of this thread syncs the change with the others at its Commit.
    if (how == Commit::Synced)
      if (SyncBatch* b = SyncBatch::Current()) {
        b->Note(self);
        how = Commit::Buffered;
      }
    if (broken && how == Commit::Buffered) {
      // The batch's Flush or Sync writes the log anew, this change with it.
      applyTable(at, key, text, take);
      return Ok();
    }
    if (broken) {
      // The log may hold a torn or unsynced line: write it anew, with the
      // change, rather than append after it.
      Overlay ov{key, text ? &text : nullptr};
      if (auto st = compactLocked(&ov); !st) return st;
      applyTable(at, key, text, take);
      return Ok();
    }
    if (auto st = appendLocked(line, how); !st) {
      broken = true;
      return st;
    }
    ++writes;
    applyTable(at, key, text, take);
    // A compaction would write the buffered lines too: a batch compacts at
    // its Flush or Sync, once its caller lets its lines go.
    if (how != Commit::Buffered) compactIfGrown();
    return Ok();
  }

  // Hands the write buffer to the file (and syncs it when asked); a log
  // broken by a failed write is rewritten from memory instead.
  Status writeOut(bool sync) {
    Status st = writeOutHeld(sync);
    runReady();
    return st;
  }
  Status writeOutHeld(bool sync) {
    std::lock_guard lock(fileMu);
    if (!f) {
      if (broken) return Fail(ErrClosed);  // records only in memory
      return Ok();
    }
    if (broken) return compactLocked(nullptr);
    if (auto st = w->Flush(); !st) {
      broken = true;
      return st;
    }
    if (sync) {
      if (auto st = syncLocked(); !st) {
        broken = true;
        return st;
      }
    }
    compactIfGrown();
    return Ok();
  }

  void compactIfGrown() {
    const auto records = static_cast<int64_t>(raw.size());
    if (writes > 1000 && 2 * records + compactSlack < writes) {
      // The change is in the log already; a failed compaction only leaves
      // the log longer, and the next append tries again.
      if (auto st = compactLocked(nullptr); !st) {
        notice(fmt::format("store: compacting {}: {}", path, st.error().message()));
      }
    }
  }

  // Stores a text the program's JSON writer produced and announces it.
  Status put(std::string_view key, std::string text, Commit how) {
    if (key.empty()) return Fail(ErrEmptyKey);
    std::string k = repairKey(key);
    Text t = std::make_shared<const std::string>(std::move(text));
    // The hooks installed now hear of the change; with none, the table may
    // take the key instead of a copy.
    const Hooks heard = hooks();
    {
      std::lock_guard lock(fileMu);
      auto at = place(k);
      if (holds(at, k) && *at->second == *t) return Ok();
      valueLine(scratchLine(), k, *t);
      if (auto st = commitLocked(at, k, t, line, how, !heard); !st) return st;
    }
    runReady();
    if (heard) announceAfterSync(how, heard, std::move(k), std::move(t), false);
    return Ok();
  }

  struct Hooks {
    std::shared_ptr<const ChangeHook> owner, replicate;
    explicit operator bool() const { return (owner && *owner) || (replicate && *replicate); }
  };
  Hooks hooks() {
    std::shared_lock lock(hookMu);
    return Hooks{hook, replicate};
  }
  static void announce(const Hooks& h, const std::string& key, const Text& text, bool deleted) {
    if (h.owner && *h.owner) (*h.owner)(key, text, deleted);
    if (h.replicate && *h.replicate) (*h.replicate)(key, text, deleted);
  }
  // Announces a change now, or, when a batch of this thread syncs it, at
  // the batch's Commit.
  void announceAfterSync(Commit how, const Hooks& h, std::string key, Text text, bool deleted) {
    SyncBatch* b = how == Commit::Synced ? SyncBatch::Current() : nullptr;
    if (!b) return announce(h, key, text, deleted);
    b->Defer(self,
             [h, key = std::move(key), text = std::move(text), deleted] { announce(h, key, text, deleted); });
  }
  void changed(std::string key, Text text, bool deleted) {
    runReady();
    if (const Hooks h = hooks())
      announceAfterSync(Commit::Synced, h, std::move(key), std::move(text), deleted);
  }
};

RawCollection::RawCollection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

RawCollection::~RawCollection() {
  if (impl_ && impl_->f) (void)Close();
}

Result<std::unique_ptr<RawCollection>> RawCollection::Open(std::string path, bool durable, Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(path);
  impl->durable = durable;
  impl->fs = opts.fs != nullptr ? opts.fs : &FileSystem::Default();
  impl->log = std::move(opts.log);
  impl->compactSlack = std::max<int64_t>(opts.compactSlack, 100);
  if (auto st = impl->fs->MkdirAll(DirName(impl->path), kDirMode); !st) return std::unexpected(st.error());
  if (auto st = impl->load(); !st) return std::unexpected(st.error());
  auto af = impl->fs->OpenAppend(impl->path, kFileMode);
  if (!af) return std::unexpected(af.error());
  impl->f = std::move(*af);
  impl->w = std::make_unique<BufWriter>(impl->f.get(), kLogBuffer);
  if (impl->skipped > 0) {
    impl->notice(fmt::format("store: {}: skipped {} unreadable lines", impl->path, impl->skipped));
    impl->keepOriginal = true;
  }
  const auto records = static_cast<int64_t>(impl->raw.size());
  if (impl->writes > 1000 && impl->writes > 2 * records) {
    if (auto st = impl->compactLocked(nullptr); !st) {
      (void)impl->f->Close();
      impl->f.reset();
      return std::unexpected(st.error());
    }
  }
  return std::unique_ptr<RawCollection>(new RawCollection(std::move(impl)));
}

Text RawCollection::Lookup(std::string_view key) const {
  std::string repaired;
  if (!utf8::Valid(key)) {
    repaired = utf8::RepairBytes(key);
    key = repaired;
  }
  std::shared_lock lock(impl_->mu);
  auto it = impl_->raw.find(key);
  if (it == impl_->raw.end()) return nullptr;
  return it->second;
}

bool RawCollection::Has(std::string_view key) const {
  return Lookup(key) != nullptr;
}

int64_t RawCollection::Len() const {
  std::shared_lock lock(impl_->mu);
  return static_cast<int64_t>(impl_->raw.size());
}

std::vector<std::string> RawCollection::Keys() const {
  std::shared_lock lock(impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->raw.size());
  for (const auto& [k, v] : impl_->raw) out.push_back(k);
  return out;
}

std::vector<Text> RawCollection::Texts() const {
  std::shared_lock lock(impl_->mu);
  std::vector<Text> out;
  out.reserve(impl_->raw.size());
  for (const auto& [k, v] : impl_->raw) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, Text>> RawCollection::Prefixed(std::string_view prefix) const {
  std::shared_lock lock(impl_->mu);
  std::vector<std::pair<std::string, Text>> out;
  for (auto it = impl_->raw.lower_bound(prefix); it != impl_->raw.end() && it->first.starts_with(prefix);
       ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

std::map<std::string, Text> RawCollection::Snapshot() const {
  std::shared_lock lock(impl_->mu);
  return std::map<std::string, Text>(impl_->raw.begin(), impl_->raw.end());
}

Status RawCollection::PutText(std::string_view key, std::string text) {
  return impl_->put(key, std::move(text), Commit::Synced);
}

Status RawCollection::PutBuffered(std::string_view key, std::string text) {
  return impl_->put(key, std::move(text), Commit::Buffered);
}

Status RawCollection::Delete(std::string_view key) {
  std::string k = repairKey(key);
  {
    std::lock_guard lock(impl_->fileMu);
    auto at = impl_->place(k);
    if (!impl_->holds(at, k)) return Ok();
    std::string line;
    tombstoneLine(line, k);
    if (auto st = impl_->commitLocked(at, k, nullptr, line); !st) return st;
  }
  impl_->changed(k, emptyText(), true);
  return Ok();
}

Status RawCollection::ApplyRaw(std::string_view key, std::string_view text, bool deleted, bool sync) {
  Status st = applyRawHeld(key, text, deleted, sync);
  impl_->runReady();
  return st;
}

Status RawCollection::applyRawHeld(std::string_view key, std::string_view text, bool deleted, bool sync) {
  if (key.empty()) return Fail(ErrEmptyKey);
  std::string k = repairKey(key);
  const Commit how = sync ? Commit::Synced : Commit::Buffered;
  std::lock_guard lock(impl_->fileMu);
  auto at = impl_->place(k);
  std::string& line = impl_->scratchLine();
  if (deleted) {
    if (!impl_->holds(at, k)) return Ok();
    tombstoneLine(line, k);
    return impl_->commitLocked(at, k, nullptr, line, how, true);
  }
  if (impl_->holds(at, k) && *at->second == text) return Ok();
  // The line carries the compact form, checked as it is written.
  line.append("{\"k\":");
  json::AppendString(line, k);
  line.append(",\"v\":");
  if (!json::AppendRaw(line, text)) return Fail(ErrInvalidValue);
  line.append("}\n");
  return impl_->commitLocked(at, k, std::make_shared<const std::string>(text), line, how, true);
}

Status RawCollection::Modify(std::string_view key,
                             const std::function<Status(const Text& old, Decision& d)>& fn) {
  if (key.empty()) return Fail(ErrEmptyKey);
  std::string k = repairKey(key);
  Text stored;
  bool notify = false;
  {
    std::lock_guard lock(impl_->fileMu);
    Text old;
    auto at = impl_->place(k);
    if (impl_->holds(at, k)) old = at->second;
    Decision d;
    if (auto st = fn(old, d); !st) return st;
    std::string line;
    if (d.keep) {
      if (old && *old == d.text) return Ok();
      stored = std::make_shared<const std::string>(std::move(d.text));
      valueLine(line, k, *stored);
      if (auto st = impl_->commitLocked(at, k, stored, line); !st) return st;
    } else {
      if (!old) return Ok();
      tombstoneLine(line, k);
      if (auto st = impl_->commitLocked(at, k, nullptr, line); !st) return st;
    }
    notify = true;
  }
  if (notify) impl_->changed(k, stored ? stored : emptyText(), stored == nullptr);
  return Ok();
}

void RawCollection::SetOnChange(ChangeHook hook) {
  std::unique_lock lock(impl_->hookMu);
  impl_->hook = hook ? std::make_shared<const ChangeHook>(std::move(hook)) : nullptr;
}

void RawCollection::SetOnReplicate(ChangeHook hook) {
  std::unique_lock lock(impl_->hookMu);
  impl_->replicate = hook ? std::make_shared<const ChangeHook>(std::move(hook)) : nullptr;
}

Status RawCollection::Flush() {
  return impl_->writeOut(false);
}

Status RawCollection::Sync() {
  return impl_->writeOut(true);
}

Status RawCollection::Compact() {
  Status st;
  {
    std::lock_guard lock(impl_->fileMu);
    st = impl_->compactLocked(nullptr);
  }
  impl_->runReady();
  return st;
}

Status RawCollection::Close() {
  Status st = closeHeld();
  impl_->runReady();
  return st;
}

Status RawCollection::closeHeld() {
  std::lock_guard lock(impl_->fileMu);
  std::vector<Error> errs;
  if (impl_->broken) {
    // Write out what only memory holds before giving up the log.
    if (auto st = impl_->compactLocked(nullptr); !st) errs.push_back(st.error());
  }
  if (!impl_->f) {
    if (errs.empty()) return Ok();
    return Fail(joinErrors(errs));
  }
  bool lost = false;
  if (auto st = impl_->w->Flush(); !st) {
    errs.push_back(st.error());
    lost = true;
  }
  if (auto st = impl_->syncLocked(); !st) {
    errs.push_back(st.error());
    lost = true;
  }
  if (auto st = impl_->f->Close(); !st) errs.push_back(st.error());
  impl_->f.reset();
  impl_->w.reset();
  // What could not be brought to stable storage is written anew by a later
  // Close or Compact.
  if (lost) impl_->broken = true;
  if (errs.empty()) return Ok();
  return Fail(joinErrors(errs));
}

const std::string& RawCollection::path() const {
  return impl_->path;
}
bool RawCollection::durable() const {
  return impl_->durable;
}
int64_t RawCollection::Skipped() const {
  return impl_->skipped;
}
int64_t RawCollection::Writes() const {
  std::lock_guard lock(impl_->fileMu);
  return impl_->writes;
}

// ---- group commit

namespace {
thread_local SyncBatch* currentBatch = nullptr;
}  // namespace

SyncBatch::~SyncBatch() {
  if (!Empty()) (void)Commit();
}

void SyncBatch::Defer(RawCollection* c, std::function<void()> announce) {
  pending_.push_back(Pending{c, std::move(announce)});
}

SyncBatch::Scope::Scope(SyncBatch& b) : prev_(currentBatch) {
  currentBatch = &b;
}

SyncBatch::Scope::~Scope() {
  currentBatch = prev_;
}

SyncBatch* SyncBatch::Current() {
  return currentBatch;
}

void SyncBatch::Note(RawCollection* c) {
  if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
}

Status SyncBatch::Commit() {
  std::vector<RawCollection*> touched = std::move(touched_);
  touched_.clear();
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  Status first = Ok();
  std::vector<RawCollection*> failed;
  for (RawCollection* c : touched) {
    Status st = c->durable() ? c->Sync() : c->Flush();
    if (st) continue;
    failed.push_back(c);
    if (first) first = st;
  }
  for (Pending& p : pending) {
    if (std::find(failed.begin(), failed.end(), p.c) == failed.end()) {
      p.announce();
    } else {
      p.c->impl_->hold(std::move(p.announce));
    }
  }
  return first;
}

}  // namespace kelb::store
