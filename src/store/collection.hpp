// Persistent keyed collections: every record of one type in memory as its
// JSON text, kept on disk as an append-only log of JSON lines that is
// replayed at opening and rewritten (compacted) when it has grown.
//
//   auto users = store::Collection<User>::Open(dataDir + "/db/users.jsonl", true);
//   if (!users) return users.error();
//   users->Put("alice", alice);
//   std::optional<User> u = users->Get("alice");
//   users->Update("alice", [](User& u, bool exists) -> Result<bool> {
//     u.logins++;
//     return true;  // keep (false removes the key)
//   });
//
// Locking: readers share one lock that writers hold only for the moment in
// which they change the table; the writers themselves are serialised by a
// second lock, under which they write (and sync) their line before the change
// becomes visible. Readers therefore never wait for the disk, and a change is
// seen only once its line is in the log, except a buffered one (PutBuffered,
// ApplyRaw without sync), whose line waits in the write buffer for the
// caller's Flush or Sync. The change hook runs after both locks are released,
// and for a change made inside a SyncBatch only once the batch's Commit has
// synced it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "store/fs.hpp"

namespace kelb::store {

inline constexpr ErrorId ErrClosed{"store: collection is closed"};

// A stored text: immutable and shared by the table, the hook and snapshots.
using Text = std::shared_ptr<const std::string>;

// Called after a change with the key, the new stored text (empty for a
// removal) and the removal flag.
using ChangeHook = std::function<void(const std::string& key, const Text& text, bool deleted)>;

struct Options {
  // The file layer; the real file system when null.
  FileSystem* fs = nullptr;
  // Receives the store's own notices (unreadable lines at opening, a failed
  // compaction after an append); standard error when empty.
  std::function<void(std::string_view)> log;
  // Lines beyond twice the records that appends leave in the log before
  // they compact it. A log of a few keys rewritten all the time (the
  // cluster's versions) takes a larger slack, so that it is not rewritten
  // and synced every few thousand changes.
  int64_t compactSlack = 100;
};

// The untyped collection: keys to stored texts. Collection<T> adds the
// record type on top.
class RawCollection {
 public:
  static Result<std::unique_ptr<RawCollection>> Open(std::string path, bool durable, Options opts = {});
  ~RawCollection();
  RawCollection(const RawCollection&) = delete;
  RawCollection& operator=(const RawCollection&) = delete;

  // Reads (never fail; keys are looked up after the same UTF-8 repair that
  // is applied when they are stored).
  Text Lookup(std::string_view key) const;  // null when absent
  bool Has(std::string_view key) const;
  int64_t Len() const;
  std::vector<std::string> Keys() const;  // ascending byte order
  std::vector<Text> Texts() const;        // in ascending byte order of the keys
  // The keys that begin with prefix and their texts, in ascending byte order;
  // only those entries are visited.
  std::vector<std::pair<std::string, Text>> Prefixed(std::string_view prefix) const;
  std::map<std::string, Text> Snapshot() const;

  // Stores a text that the program's JSON writer produced.
  Status PutText(std::string_view key, std::string text);
  // PutText for a caller that writes in batches: the line stays in the
  // collection's write buffer (64 KiB) until Flush, Sync, Close or the next
  // change that is not buffered, or until it would overflow the buffer, so
  // a batch costs one write. A process that ends before then loses the
  // change: only for records the caller can rebuild.
  Status PutBuffered(std::string_view key, std::string text);
  Status Delete(std::string_view key);
  // Applies a replicated change: the text must be one JSON value; it is
  // stored as given and never announced to either hook. With sync false the
  // change is one of a batch: its line waits in the write buffer, as with
  // PutBuffered, and a durable collection leaves its sync to the Sync that
  // ends the batch.
  Status ApplyRaw(std::string_view key, std::string_view text, bool deleted, bool sync = true);

  // The core of Update: fn sees the stored text (null when absent) while
  // writers are held off, and either fails, asks to keep a new text (set
  // keep and text) or to remove the key (keep false).
  struct Decision {
    bool keep = true;
    std::string text;  // the new stored text when keep is set
  };
  Status Modify(std::string_view key, const std::function<Status(const Text& old, Decision& d)>& fn);

  void SetOnChange(ChangeHook hook);
  // The second hook, for replication: called after the owner's hook, for
  // local changes only, so that installing it leaves the owner's in place.
  void SetOnReplicate(ChangeHook hook);
  // Hands buffered lines to the file, without syncing it.
  Status Flush();
  Status Sync();
  Status Compact();
  Status Close();

  const std::string& path() const;
  bool durable() const;
  // Complete lines that opening found unusable.
  int64_t Skipped() const;
  // Lines the log holds as far as the collection counts them.
  int64_t Writes() const;

 private:
  friend class SyncBatch;
  struct Impl;
  explicit RawCollection(std::unique_ptr<Impl> impl);
  Status applyRawHeld(std::string_view key, std::string_view text, bool deleted, bool sync);
  Status closeHeld();
  std::unique_ptr<Impl> impl_;
};

// The empty key refused by every change.
inline constexpr ErrorId ErrEmptyKey{"store: empty key"};
inline constexpr ErrorId ErrInvalidValue{"store: invalid value"};

namespace detail {
// Encodes a record in the store's form (compact, checked, canonical).
template <class T>
Result<std::string> encodeStored(const T& v) {
  std::string text;
  if (auto st = json::EncodeTo(text, v); !st) return std::unexpected(st.error());
  // Custom codecs may write white space or unescaped characters: bring the
  // text to the one canonical form so that equal records compare equal.
  std::string canon;
  canon.reserve(text.size());
  if (auto st = json::AppendRaw(canon, text); !st) return std::unexpected(st.error());
  return canon;
}
}  // namespace detail

template <class T>
class Collection {
 public:
  static Result<Collection> Open(std::string path, bool durable, Options opts = {}) {
    auto core = RawCollection::Open(std::move(path), durable, std::move(opts));
    if (!core) return std::unexpected(core.error());
    return Collection(std::move(*core));
  }

  // The record under key, or nullopt when absent or when its text does not
  // decode into T.
  std::optional<T> Get(std::string_view key) const {
    Text t = core_->Lookup(key);
    if (!t) return std::nullopt;
    T v{};
    if (!json::Decode(*t, v)) return std::nullopt;
    return v;
  }
  bool Has(std::string_view key) const { return core_->Has(key); }
  int64_t Len() const { return core_->Len(); }
  std::vector<std::string> Keys() const { return core_->Keys(); }
  // The records under keys that begin with prefix, with their keys, in
  // ascending byte order (records that no longer decode are left out).
  std::vector<std::pair<std::string, T>> Prefixed(std::string_view prefix) const {
    std::vector<std::pair<std::string, T>> out;
    for (auto& [key, text] : core_->Prefixed(prefix)) {
      T v{};
      if (text && json::Decode(*text, v)) out.emplace_back(std::move(key), std::move(v));
    }
    return out;
  }

  // Every record that decodes, in ascending byte order of the keys.
  std::vector<T> All() const {
    auto texts = core_->Texts();
    std::vector<T> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
      T v{};
      if (json::Decode(*text, v)) out.push_back(std::move(v));
    }
    return out;
  }

  // Walks the keys present at the start; fn returns false to stop. No lock
  // is held while fn runs, so it may change the collection.
  void Each(const std::function<bool(const std::string& key, T& record)>& fn) const {
    for (const auto& key : Keys()) {
      auto v = Get(key);
      if (!v) continue;
      if (!fn(key, *v)) return;
    }
  }

  Status Put(std::string_view key, const T& record) {
    if (key.empty()) return Fail(ErrEmptyKey);
    auto text = detail::encodeStored(record);
    if (!text) return std::unexpected(text.error());
    return core_->PutText(key, std::move(*text));
  }

  Status Delete(std::string_view key) { return core_->Delete(key); }

  // Reads the record under key (the empty record when absent), lets fn
  // change it and stores it (fn returns true) or removes the key (false),
  // all without another writer in between. fn must not write to this
  // collection. Returns the record fn left.
  Result<T> Update(std::string_view key, const std::function<Result<bool>(T& record, bool exists)>& fn) {
    if (key.empty()) return std::unexpected(Error(ErrEmptyKey));
    T record{};
    auto st = core_->Modify(key, [&](const Text& old, RawCollection::Decision& d) -> Status {
      if (old) {
        if (auto dst = json::Decode(*old, record); !dst) return dst;
      }
      auto keep = fn(record, old != nullptr);
      if (!keep) return std::unexpected(keep.error());
      d.keep = *keep;
      if (d.keep) {
        auto text = detail::encodeStored(record);
        if (!text) return std::unexpected(text.error());
        d.text = std::move(*text);
      }
      return Ok();
    });
    if (!st) return std::unexpected(st.error());
    return record;
  }

  std::map<std::string, Text> Snapshot() const { return core_->Snapshot(); }
  Status ApplyRaw(std::string_view key, std::string_view text, bool deleted, bool sync = true) {
    return core_->ApplyRaw(key, text, deleted, sync);
  }
  void SetOnChange(ChangeHook hook) { core_->SetOnChange(std::move(hook)); }
  void SetOnReplicate(ChangeHook hook) { core_->SetOnReplicate(std::move(hook)); }
  Status Flush() { return core_->Flush(); }
  Status Sync() { return core_->Sync(); }
  Status Compact() { return core_->Compact(); }
  Status Close() { return core_->Close(); }

  int64_t Skipped() const { return core_->Skipped(); }
  RawCollection& raw() { return *core_; }
  const RawCollection& raw() const { return *core_; }

 private:
  explicit Collection(std::unique_ptr<RawCollection> core) : core_(std::move(core)) {}
  std::unique_ptr<RawCollection> core_;
};

}  // namespace kelb::store
