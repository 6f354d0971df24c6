/*
 * Keeps the records of stored files and their content, and answers lookups from in-memory indexes
 * by uid, hash and time. Writers change only the record store; its change hook reads the record
 * back and brings the indexes in line. Content is shared by hash, so a blob is deleted only after
 * BlobKept finds no record and no keeper that uses it, with that hash's lock from lockFor held.
 * The indexes are guarded by imu_ and the keepers by keepMu_. OpenResources fills the indexes
 * before it sets the hook, and Close removes the hook before it closes the store.
 */
#include "server/files/resources.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>
#include <boost/json/array.hpp>

#include "json/writer.hpp"
#include "server/identity/errors.hpp"
#include "server/frame/reply.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace {

std::string toolOrPublic(const std::string& t) {
  return t.empty() ? "public" : t;
}

boost::json::array textList(const std::optional<std::vector<std::string>>& l) {
  boost::json::array a;
  if (l) {
    for (const auto& s : *l) a.emplace_back(s);
  }
  return a;
}

std::string plainNumber(double v) {
  std::string out;
  if (!json::AppendDouble(out, v)) return "0";
  return out;
}

// The index key that lists newest first. A resource without a submission
// time (its Unix value saturates at the low end) sorts as the oldest; the
// negation of that low end would overflow.
int64_t sortTime(const Resource& r) {
  const int64_t ns = r.Submitted.UnixNanos();
  // Negated so that an ascending map lists the newest first: times 1000 and 2000 become -1000 and
  // -2000, and -2000 comes first.
  return ns == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -ns;
}

}  // namespace

// Numbers are written as strings here, while resourceJSON writes them as numbers. Unset groups
// become null, but unset keywords an empty list.
boost::json::object legacyMetadata(const Resource& r) {
  boost::json::object o;
  o["UID"] = r.UID;
  o["Name"] = r.Name;
  o["Hash"] = r.Hash;
  o["CreatorUid"] = r.CreatorUID;
  o["SubmissionDateTime"] = r.Submitted.IsZero() ? std::string() : isoTime(r.Submitted.ToSys());
  o["SubmissionUser"] = r.Submitter;
  o["EXPIRATION"] = std::to_string(r.Expiration);
  o["Keywords"] = textList(r.Keywords);
  o["MIMEType"] = r.MIMEType;
  o["Size"] = std::to_string(r.Size);
  o["PrimaryKey"] = std::to_string(r.Key);
  o["Tool"] = toolOrPublic(r.Tool);
  o["Latitude"] = plainNumber(r.Lat);
  o["Longitude"] = plainNumber(r.Lon);
  o["Altitude"] = plainNumber(r.Alt);
  if (r.Groups)
    o["Groups"] = textList(r.Groups);
  else
    o["Groups"] = nullptr;
  return o;
}

// The stored name goes out under both filename and name, and unset groups become an empty list,
// unlike the null of legacyMetadata.
boost::json::object resourceJSON(const Resource& r) {
  boost::json::object o;
  o["filename"] = r.Name;
  o["keywords"] = textList(r.Keywords);
  o["mimeType"] = r.MIMEType;
  o["name"] = r.Name;
  o["submissionTime"] = r.Submitted.IsZero() ? std::string() : isoTime(r.Submitted.ToSys());
  o["submitter"] = r.Submitter;
  o["uid"] = r.UID;
  o["creatorUid"] = r.CreatorUID;
  o["hash"] = r.Hash;
  o["size"] = r.Size;
  o["tool"] = toolOrPublic(r.Tool);
  o["groups"] = textList(r.Groups);
  o["expiration"] = r.Expiration;
  o["latitude"] = r.Lat;
  o["longitude"] = r.Lon;
  o["altitude"] = r.Alt;
  return o;
}

std::string foldCase(std::string_view text) {
  if (text.empty()) return {};
  // For pure ASCII, folding is the same as lowering, so ICU is not needed.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return asciiLower(text);
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open(nullptr, U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) return std::string(text);
  // Folding can lengthen text, hence the spare bytes and a second attempt. Ten times U+0390 is 20
  // bytes and folds to 60, more than the 36 offered; ICU then reports the length needed and the
  // next round has exactly that.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8FoldCase(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                      static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    // An exact fit yields only a warning about the missing terminator, which U_FAILURE does not
    // count. On a real failure the text is returned unfolded.
    if (U_FAILURE(err)) break;
    out.resize(static_cast<size_t>(n));
    ucasemap_close(map);
    return out;
  }
  ucasemap_close(map);
  return std::string(text);
}

// ---------------------------------------------------------------------------

Resources::Resources(store::Collection<Resource> db, std::unique_ptr<store::Blobs> blobs)
    : db_(std::move(db)), blobs_(std::move(blobs)) {}

Resources::~Resources() = default;

Result<std::unique_ptr<Resources>> Resources::OpenResources(const std::string& dataDir, store::Options opts) {
  auto db = store::OpenCataloged<Resource>(dataDir, store::catalog::kResources, std::move(opts));
  if (!db) return std::unexpected(db.error());
  auto blobs = store::Blobs::Open((std::filesystem::path(dataDir) / "files").string());
  if (!blobs) return std::unexpected(blobs.error());
  std::unique_ptr<Resources> res(new Resources(std::move(*db), std::move(*blobs)));
  int64_t top = 0;
  {
    std::unique_lock lk(res->imu_);
    for (const auto& [key, text] : res->db_.Snapshot()) {
      Resource r;
      // A record that cannot be decoded stays in the store, but no lookup finds it.
      if (!json::Decode(*text, r)) continue;
      top = std::max(top, r.Key);
      res->indexLocked(key, std::make_shared<const Resource>(std::move(r)));
    }
  }
  // Numbering goes on from the highest key found: after 41, putLocked hands out 42.
  res->next_ = top;
  // The hook can keep this plain pointer because the object lives on the heap and does not move
  // when res is returned.
  Resources* self = res.get();
  // Hooks of concurrent writers may run out of order: each reads the
  // stored state again, so the last one leaves the index as the store is.
  res->db_.SetOnChange([self](const std::string& key, const store::Text&, bool) { self->reindex(key); });
  return res;
}

Status Resources::Close() {
  db_.SetOnChange({});
  return db_.Close();
}

// The caller holds imu_ exclusively. The old entry is taken out first, under the time and hash of
// the old record, since the new one may differ in both; a null r only removes.
void Resources::indexLocked(const std::string& uid, ResourcePtr r) {
  if (auto it = byUID_.find(uid); it != byUID_.end()) {
    const ResourcePtr& old = it->second;
    byTime_.erase({sortTime(*old), uid});
    if (auto h = byHash_.find(old->Hash); h != byHash_.end()) {
      std::erase(h->second, uid);
      // Empty lists must go, because HashInUse tests only whether the hash has an entry.
      if (h->second.empty()) byHash_.erase(h);
    }
    // Erased last, as old is a reference into this entry.
    byUID_.erase(it);
  }
  if (!r) return;
  byTime_[{sortTime(*r), uid}] = r;
  byHash_[r->Hash].push_back(uid);
  byUID_[uid] = std::move(r);
}

void Resources::reindex(const std::string& uid) {
  // Locked before the store is read: otherwise a slower hook could write an older reading over a
  // newer one.
  std::unique_lock lk(imu_);
  store::Text t = db_.raw().Lookup(uid);
  ResourcePtr r;
  if (t) {
    Resource v;
    if (json::Decode(*t, v)) r = std::make_shared<const Resource>(std::move(v));
  }
  indexLocked(uid, std::move(r));
}

// An exact uid comes first, then the newest record with that content hash, the smaller uid on a
// tie. Callers that mean only a uid must compare the UID of the result, since the key may have
// matched as a hash.
ResourcePtr Resources::Find(std::string_view key) const {
  std::shared_lock lk(imu_);
  if (auto it = byUID_.find(std::string(key)); it != byUID_.end()) return it->second;
  std::string h = asciiLower(key);
  if (!store::ValidHash(h)) return nullptr;
  auto it = byHash_.find(h);
  if (it == byHash_.end()) return nullptr;
  ResourcePtr best;
  for (const auto& uid : it->second) {
    // at() cannot miss: indexLocked changes both maps under one lock, so each listed uid has its
    // record.
    const ResourcePtr& r = byUID_.at(uid);
    if (!best || r->Submitted > best->Submitted || (r->Submitted == best->Submitted && r->UID < best->UID))
      best = r;
  }
  return best;
}

std::optional<Resource> Resources::Get(std::string_view key) const {
  if (auto r = Find(key)) return *r;
  return std::nullopt;
}

// The list is a snapshot of shared records, so a caller such as expireResources can delete files
// while it walks through it.
std::vector<ResourcePtr> Resources::Newest() const {
  std::shared_lock lk(imu_);
  std::vector<ResourcePtr> out;
  out.reserve(byTime_.size());
  for (const auto& [k, r] : byTime_) out.push_back(r);
  return out;
}

std::vector<Resource> Resources::All() const {
  std::vector<Resource> out;
  for (const auto& r : Newest()) out.push_back(*r);
  return out;
}

std::vector<ResourcePtr> Resources::WithHash(std::string_view hash) const {
  std::shared_lock lk(imu_);
  std::vector<ResourcePtr> out;
  auto it = byHash_.find(std::string(hash));
  if (it == byHash_.end()) return out;
  for (const auto& uid : it->second) out.push_back(byUID_.at(uid));
  std::sort(out.begin(), out.end(), [](const ResourcePtr& a, const ResourcePtr& b) {
    if (a->Submitted != b->Submitted) return a->Submitted > b->Submitted;
    return a->UID < b->UID;
  });
  return out;
}

bool Resources::HashInUse(std::string_view hash) const {
  std::shared_lock lk(imu_);
  return byHash_.contains(std::string(hash));
}

// The two locks are taken one after the other, not nested. Keepers run with keepMu_ held shared,
// so one must not call KeepBlobsFor, which wants it exclusively.
bool Resources::BlobKept(std::string_view hash) const {
  if (HashInUse(hash)) return true;
  std::shared_lock lk(keepMu_);
  return std::any_of(keepers_.begin(), keepers_.end(), [&](const auto& uses) { return uses(hash); });
}

void Resources::KeepBlobsFor(std::function<bool(std::string_view hash)> uses) {
  std::unique_lock lk(keepMu_);
  keepers_.push_back(std::move(uses));
}

int64_t Resources::Len() const {
  std::shared_lock lk(imu_);
  return static_cast<int64_t>(byUID_.size());
}

// Different hashes can fall on the same mutex, which is not recursive. A thread must therefore not
// take a second hash's lock while it holds one.
std::mutex& Resources::lockFor(std::string_view hash) const {
  return stripes_[std::hash<std::string_view>{}(hash) % stripes_.size()];
}

Status Resources::putLocked(Resource& r) {
  // Key 0 marks a record without a number. The number is written into the caller's record, and a
  // failed store leaves a gap in the sequence.
  if (r.Key == 0) r.Key = next_.fetch_add(1) + 1;
  return db_.Put(r.UID, r);
}

// Takes the lock itself, so it must be called with no hash's lock held. An empty hash means there
// is nothing to release.
Status Resources::releaseBlob(const std::string& hash) {
  if (hash.empty()) return Ok();
  std::lock_guard lk(lockFor(hash));
  if (BlobKept(hash)) return Ok();
  return blobs_->Delete(hash);
}

Status Resources::Put(Resource& r) {
  if (r.UID.empty()) return Fail(store::ErrEmptyKey);
  std::string replaced;
  {
    std::lock_guard lk(lockFor(r.Hash));
    if (auto old = Find(r.UID); old && old->UID == r.UID && old->Hash != r.Hash) replaced = old->Hash;
    if (auto st = putLocked(r); !st) return st;
  }
  // Run after the first lock is given up, as both hashes may share a mutex. The index must already
  // show the new hash, or the old content would still count as used.
  return releaseBlob(replaced);
}

// The lock needed depends on the record's hash, so the hash is read first, its lock taken, and the
// record looked at again. If the hash has changed, the round starts over, at most eight times.
Status Resources::Delete(std::string_view uid) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ResourcePtr r;
    {
      std::shared_lock lk(imu_);
      if (auto it = byUID_.find(std::string(uid)); it != byUID_.end()) r = it->second;
    }
    if (!r) return Fail(store::ErrNotFound);
    std::lock_guard lk(lockFor(r->Hash));
    {
      // A replacement with other content in between: take its hash's lock.
      std::shared_lock ilk(imu_);
      auto it = byUID_.find(std::string(uid));
      if (it == byUID_.end()) return Fail(store::ErrNotFound);
      if (it->second->Hash != r->Hash) continue;
    }
    // The record goes before its content, so no stored record is left naming a deleted blob.
    if (auto st = db_.Delete(uid); !st) return st;
    if (BlobKept(r->Hash)) return Ok();
    return blobs_->Delete(r->Hash);
  }
  return Fail("files: the record kept changing while it was deleted");
}

Result<bool> Resources::DeleteIf(std::string_view uid, const std::function<bool(const Resource&)>& remove) {
  ResourcePtr r = Find(uid);
  if (!r || r->UID != uid) return false;
  std::lock_guard lk(lockFor(r->Hash));
  bool removed = false;
  auto out = db_.Update(uid, [&](Resource& cur, bool exists) -> Result<bool> {
    // Another hash means a replacement whose lock is not held: leave it.
    if (!exists || cur.Hash != r->Hash || !remove(cur)) return std::unexpected(Error(store::ErrNotFound));
    // Set only once the condition held for the stored record itself, not the index copy. It tells
    // a refusal, which is answered with false, from a failure of the store, which is an error.
    removed = true;
    return false;
  });
  if (!out && !removed) {
    if (out.error().Is(store::ErrNotFound)) return false;
    return std::unexpected(out.error());
  }
  if (!out) return std::unexpected(out.error());
  if (!BlobKept(r->Hash)) {
    if (auto st = blobs_->Delete(r->Hash); !st) return std::unexpected(st.error());
  }
  return true;
}

Result<Resource> Resources::Update(std::string_view uid, const std::function<Status(Resource&)>& change) {
  std::string before, after;
  auto out = db_.Update(uid, [&](Resource& r, bool exists) -> Result<bool> {
    if (!exists) return std::unexpected(Error(store::ErrNotFound));
    before = r.Hash;
    if (auto st = change(r); !st) return std::unexpected(st.error());
    after = r.Hash;
    return true;
  });
  if (!out) return out;
  // The change is already stored, so a failed clean-up of the old content is not reported as a
  // failed update.
  if (before != after) (void)releaseBlob(before);
  return out;
}

// Places the content, lets fill make its record and stores that, all under the content's lock, so
// that no concurrent release can delete the blob before a record names it.
Result<Resource> Resources::StoreStaged(store::Blobs::Staged& staged,
                                        const std::function<Result<Resource>(const store::Stored&)>& fill,
                                        const std::function<bool(const std::string&)>& keepReplaced) {
  const store::Stored content = staged.stored();
  std::string replaced;
  Resource rec;
  {
    std::lock_guard lk(lockFor(content.hash));
    auto placed = blobs_->Commit(staged);
    if (!placed) return std::unexpected(placed.error());
    auto made = fill(*placed);
    Status st = made ? Status() : Status(std::unexpected(made.error()));
    if (made) {
      rec = std::move(*made);
      if (auto old = Find(rec.UID); old && old->UID == rec.UID && old->Hash != rec.Hash) replaced = old->Hash;
      st = putLocked(rec);
    }
    if (!st) {
      // Nothing may be left in files/ that no record names.
      if (!BlobKept(content.hash)) (void)blobs_->Delete(content.hash);
      return std::unexpected(st.error());
    }
  }
  // The replaced content goes only after the lock above is released, and only if keepReplaced does
  // not claim it.
  if (!replaced.empty() && !(keepReplaced && keepReplaced(replaced))) (void)releaseBlob(replaced);
  // Answers with the record as indexed; if it was deleted meanwhile, with the one just written.
  if (auto back = Find(rec.UID); back && back->UID == rec.UID) return *back;
  return rec;
}

Status Resources::Ensure(Resource r) {
  std::lock_guard lk(lockFor(r.Hash));
  // Find may have matched the uid as a content hash, so the uid index is asked again before the
  // record counts as present.
  if (Find(r.UID)) {
    std::shared_lock ilk(imu_);
    if (byUID_.contains(r.UID)) return Ok();
  }
  // The blob was placed before this lock was taken; a delete in between
  // may have removed it, and a record must not name missing content.
  if (!blobs_->Exists(r.Hash)) return Fail("files: the content was removed before its record was stored");
  return putLocked(r);
}

}  // namespace kelb::server
