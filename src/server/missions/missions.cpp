/*
 * Keeps missions on disk in three collections: the mission records, their change records, and the
 * cached events of their items. Reads end in decoded(), which joins a record with its change
 * records and caches the result for as long as the stored text stays the same. Writes go through
 * change(), which edits a copy inside the record's Modify and stores the change records before the
 * record that counts them. Removal goes the other way: first the record, then its changes and
 * cached events. The mutex cmu_ guards the decoded cache and the GUID hints, and is not held while
 * a record is decoded.
 */
#include "server/missions/missions.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "store/catalog.hpp"
#include "store/sync_batch.hpp"

namespace kelb::server {

namespace {

// Must equal the width in changeKey's format string. The largest int64_t has 19 digits, so a
// number cannot outgrow it.
constexpr size_t kSeqDigits = 20;

// The closing NUL keeps missions apart whose names begin alike: the prefix of "alpha" does not
// match the keys of "alpha2".
std::string changePrefix(std::string_view mission) {
  std::string k(mission);
  k += '\0';
  return k;
}

// Zero padding makes the byte order of keys the order of their numbers, which storedChanges relies
// on. Number 42 of "alpha" becomes "alpha", NUL, "00000000000000000042". Negative numbers all land
// on the key of 0.
std::string changeKey(std::string_view mission, int64_t seq) {
  std::string k = changePrefix(mission);
  fmt::format_to(std::back_inserter(k), "{:020}", seq < 0 ? 0 : seq);
  return k;
}

// The sequence number a change record's key ends in, or -1 when the key is
// not one of mission's.
int64_t seqOfKey(std::string_view key, size_t prefix) {
  // Only the length and the digits are checked here; the caller must already know that the first
  // prefix bytes are the mission's.
  if (key.size() != prefix + kSeqDigits) return -1;
  int64_t v = 0;
  for (char c : key.substr(prefix)) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// The durable flag overrides the catalog entry for records and changes only; the item events keep
// the setting of theirs. A failure at any step closes what was opened before it. Embedded changes
// are moved out before the store is handed over, so callers start with the separated form.
Result<std::unique_ptr<Missions>> Missions::OpenMissions(const std::string& dataDir, store::Options opts,
                                                         bool durable) {
  store::CatalogEntry entry = store::catalog::kMissions;
  entry.durable = durable;
  auto db = store::OpenCataloged<Mission>(dataDir, entry, opts);
  if (!db) return std::unexpected(db.error());
  store::CatalogEntry changesEntry = store::catalog::kMissionChanges;
  changesEntry.durable = durable;
  auto changes = store::OpenCataloged<MissionChange>(dataDir, changesEntry, opts);
  if (!changes) {
    (void)db->Close();
    return std::unexpected(changes.error());
  }
  auto items = store::OpenCataloged<std::string>(dataDir, store::catalog::kMissionCot, opts);
  if (!items) {
    (void)db->Close();
    (void)changes->Close();
    return std::unexpected(items.error());
  }
  auto ms = std::unique_ptr<Missions>(new Missions(std::move(*db), std::move(*changes), std::move(*items)));
  if (auto st = ms->separateChanges(); !st) {
    (void)ms->Close();
    return std::unexpected(st.error());
  }
  return ms;
}

Missions::Missions(store::Collection<Mission> db, store::Collection<MissionChange> changes,
                   store::Collection<std::string> items)
    : db_(std::move(db)), changes_(std::move(changes)), items_(std::move(items)) {}

Missions::~Missions() = default;

// Closes all three collections even when one fails, then reports the first error in the order
// records, changes, items.
Status Missions::Close() {
  Status a = db_.Close();
  Status c = changes_.Close();
  Status b = items_.Close();
  if (!a) return a;
  if (!c) return c;
  return b;
}

// Moves change lists still held inside mission records into records of their own. It can be
// repeated: if it stops halfway, the mission record still holds its changes, and the next opening
// skips the rows already written.
Status Missions::separateChanges() {
  bool moved = false;
  for (const auto& [k, text] : db_.Snapshot()) {
    // A cheap text search spares decoding records without embedded changes. A record it passes
    // over because of a different spelling is still handled by decoded(), which joins embedded
    // changes on reading.
    if (!text || text->find("\"changes\":[{") == std::string::npos) continue;
    auto m = json::DecodeAs<Mission>(*text);
    if (!m || m->Changes.empty()) continue;
    // Records of the same number already kept apart are the newer ones.
    for (const MissionChange& c : m->Changes) {
      const std::string ck = changeKey(k, c.Seq);
      if (changes_.Has(ck)) continue;
      auto row = json::Encode(c);
      if (!row) return std::unexpected(row.error());
      if (auto st = changes_.raw().PutBuffered(ck, std::move(*row)); !st) return st;
    }
    // The rows must be written out before the mission record loses its copy of them; in the other
    // order an interruption would lose the changes.
    if (auto st = changes_.raw().durable() ? changes_.Sync() : changes_.Flush(); !st) return st;
    m->Changes.clear();
    auto rec = json::Encode(*m);
    if (!rec) return std::unexpected(rec.error());
    if (auto st = db_.raw().PutText(k, std::move(*rec)); !st) return st;
    moved = true;
  }
  // The rewritten mission records share this one sync, and a run that moved nothing needs none.
  if (moved && db_.raw().durable()) return db_.Sync();
  return Ok();
}

// Returns the newest changes numbered up to upTo, oldest first, at most kMaxChanges of them. The
// first pass counts the usable rows, so that the second knows how many old ones to pass over
// without decoding them.
ChangeLog Missions::storedChanges(const std::string& key, int64_t upTo) const {
  const std::string prefix = changePrefix(key);
  auto rows = changes_.raw().Prefixed(prefix);
  ChangeLog out;
  // Keys sort by number: the newest kMaxChanges are the last ones.
  size_t usable = 0;
  for (const auto& [k, text] : rows) {
    const int64_t seq = seqOfKey(k, prefix.size());
    if (seq >= 0 && seq <= upTo) ++usable;
  }
  // If the bound were 3, with rows 4 to 8 stored and upTo 7, four rows would be usable and one
  // skipped, giving 5, 6 and 7.
  size_t skip = usable > kMaxChanges ? usable - kMaxChanges : 0;
  for (const auto& [k, text] : rows) {
    const int64_t seq = seqOfKey(k, prefix.size());
    // A record past the mission's last number is one of a write that did
    // not complete.
    if (seq < 0 || seq > upTo || !text) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    MissionChange c;
    if (!json::Decode(*text, c)) continue;
    // The number in the key decides, whatever the stored text says, because the key is what
    // ordered and selected the row.
    c.Seq = seq;
    out.push_back(std::move(c));
  }
  return out;
}

// Removes the rows of a mission whatever their number, including those beyond its last one. It
// stops at the first failure and leaves the remaining rows in place.
Status Missions::deleteChanges(const std::string& key) {
  const std::string prefix = changePrefix(key);
  // One sync for the lot (or the one of the batch this thread applies).
  store::SyncBatch::Join batch;
  for (const auto& [k, text] : changes_.raw().Prefixed(prefix)) {
    if (seqOfKey(k, prefix.size()) < 0) continue;
    if (auto st = changes_.raw().Delete(k); !st) return st;
  }
  return batch.Commit();
}

// Takes the full key of a change record; the part before the NUL is the mission's key. The cached
// mission has to be dropped by hand because decoded() compares only the mission record's text,
// which does not alter when a change row does.
void Missions::ForgetChangeRecord(std::string_view recordKey) {
  const size_t nul = recordKey.find('\0');
  if (nul == std::string_view::npos) return;
  std::lock_guard lk(cmu_);
  cache_.erase(std::string(recordKey.substr(0, nul)));
}

// Finds the stored spelling of a name. An exact match wins; otherwise the keys are searched for
// the first that is equal after folding. With no match the name comes back as given, so a new
// mission is stored under the caller's spelling.
std::string Missions::key(std::string_view name) const {
  if (db_.Has(name)) return std::string(name);
  std::string want = simpleFold(name);
  for (const std::string& k : db_.Keys())
    if (simpleFold(k) == want) return k;
  return std::string(name);
}

// Gives the mission for a stored text, or null when there is no text or it does not decode. The
// optional embedded flag reports whether the record itself carried changes, which change() must
// know to write them out. Two threads may decode the same text at once; the later one simply
// replaces the cache entry.
MissionPtr Missions::decoded(const std::string& key, const store::Text& text, bool* embedded) const {
  if (!text) return nullptr;
  {
    std::lock_guard lk(cmu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.text == text) {
      if (embedded) *embedded = it->second.embedded;
      return it->second.mission;
    }
  }
  MissionPtr m;
  bool inRecord = false;
  if (auto v = json::DecodeAs<Mission>(*text)) {
    // NextSeq comes from the record, so rows left by a write that never reached the record are not
    // picked up.
    ChangeLog rows = storedChanges(key, v->NextSeq);
    if (!v->Changes.empty()) {
      // Changes written into the record itself (by a writer that went past
      // this store) join the ones kept apart.
      inRecord = true;
      std::vector<MissionChange> all(rows.begin(), rows.end());
      // Where both places hold the same number, the separate row wins and the embedded one is
      // ignored.
      for (const MissionChange& c : v->Changes)
        if (!rows.find(c.Seq)) all.push_back(c);
      std::stable_sort(all.begin(), all.end(),
                       [](const MissionChange& a, const MissionChange& b) { return a.Seq < b.Seq; });
      if (all.size() > kMaxChanges) all.erase(all.begin(), all.end() - kMaxChanges);
      rows = ChangeLog(std::move(all));
    }
    v->Changes = std::move(rows);
    m = std::make_shared<const Mission>(std::move(*v));
  }
  if (embedded) *embedded = inRecord;
  std::lock_guard lk(cmu_);
  // A failed decode is cached too, as a null mission, so an unreadable text is not decoded again
  // on each read.
  cache_[key] = Cached{text, m, inRecord};
  if (m && !m->GUID.empty()) guidKey_.try_emplace(m->GUID, key);
  return m;
}

MissionPtr Missions::Find(std::string_view name) const {
  std::string k = key(name);
  return decoded(k, db_.raw().Lookup(k));
}

// Takes the exact stored key and so skips the folding search that Find may do.
MissionPtr Missions::FindKey(const std::string& key) const {
  return decoded(key, db_.raw().Lookup(key));
}

std::optional<Mission> Missions::Get(std::string_view name) const {
  if (auto m = Find(name)) return *m;
  return std::nullopt;
}

// Lists the missions that decode; unreadable records are left out. The pointers share the cached
// objects, while All() copies each mission.
std::vector<MissionPtr> Missions::Shared() const {
  auto snap = db_.Snapshot();
  std::vector<MissionPtr> out;
  out.reserve(snap.size());
  {
    std::lock_guard lk(cmu_);
    // Entries of removed keys go here, where every key is seen.
    if (cache_.size() > snap.size()) {
      // Both branches move the iterator on: erase returns the element after the one removed.
      for (auto it = cache_.begin(); it != cache_.end();)
        it = snap.count(it->first) ? std::next(it) : cache_.erase(it);
    }
  }
  for (const auto& [k, text] : snap) {
    if (auto m = decoded(k, text)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mission> Missions::All() const {
  std::vector<Mission> out;
  for (const auto& m : Shared()) out.push_back(*m);
  return out;
}

// Tries the remembered key first and walks over the records only when that fails. A hit from the
// walk is remembered for the next call.
MissionPtr Missions::FindGUID(std::string_view guid) const {
  std::string hinted;
  {
    std::lock_guard lk(cmu_);
    auto it = guidKey_.find(std::string(guid));
    if (it != guidKey_.end()) hinted = it->second;
  }
  if (!hinted.empty()) {
    auto m = decoded(hinted, db_.raw().Lookup(hinted));
    // A hint can be stale, since the mission may have been removed or stored again with another
    // GUID. It is therefore checked against the mission and dropped when wrong.
    if (m && m->GUID == guid) return m;
    std::lock_guard lk(cmu_);
    guidKey_.erase(std::string(guid));
  }
  // The GUID is the record's second member: a stored text whose "guid"
  // holds another value is passed over undecoded. A GUID of other
  // characters than these, or a text written in another form, is decoded.
  const bool plain =
      !guid.empty() && guid.find_first_not_of(
                           "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.") == guid.npos;
  const std::string member = "\"guid\":\"";
  for (const auto& [k, text] : db_.Snapshot()) {
    if (!text) continue;
    if (plain) {
      const size_t at = text->find(member);
      if (at != std::string::npos) {
        const size_t from = at + member.size();
        // The closing quote must follow, or a search for "ab" would accept "abc". The second
        // compare runs only after the first matched, so its offset lies within the text.
        if (text->compare(from, guid.size(), guid) != 0 || text->compare(from + guid.size(), 1, "\"") != 0)
          continue;
      }
    }
    // A matching text only makes the record a candidate; the decoded GUID decides.
    MissionPtr m = decoded(k, text);
    if (!m || m->GUID != guid) continue;
    std::lock_guard lk(cmu_);
    guidKey_[m->GUID] = k;
    return m;
  }
  return nullptr;
}

std::optional<Mission> Missions::ByGUID(std::string_view guid) const {
  if (auto m = FindGUID(guid)) return *m;
  return std::nullopt;
}

namespace {

// A list may stay as long as it was (records stored before the bounds, or
// with other limits, remain changeable); it may not grow past its bound.
Status checkBounds(const Mission& m, const Mission* old) {
  struct Bound {
    size_t now, before, max;
    std::string_view what;
  };
  const Bound bounds[] = {
      {m.Subs.size(), old ? old->Subs.size() : 0, kMaxMissionSubs, "subscriptions"},
      {m.Invites.size(), old ? old->Invites.size() : 0, kMaxMissionInvites, "invitations"},
      {m.Logs.size(), old ? old->Logs.size() : 0, kMaxMissionLogs, "log entries"},
      {m.Keywords.size(), old ? old->Keywords.size() : 0, kMaxMissionKeywords, "keywords"},
      {m.ExternalData.size(), old ? old->ExternalData.size() : 0, kMaxMissionExternalData,
       "external data entries"},
      {m.Feeds.size(), old ? old->Feeds.size() : 0, kMaxMissionFeeds, "data feeds"},
  };
  for (const Bound& b : bounds) {
    // With a bound of 100 and 120 entries stored, 119 or 120 pass and 121 is refused. A new
    // mission counts as 0 before, so the plain bound applies to it.
    if (b.now > b.max && b.now > b.before)
      return std::unexpected(
          Error("a mission holds at most " + std::to_string(b.max) + " " + std::string(b.what),
                ErrMissionListFull));
  }
  return Ok();
}

}  // namespace

// The one path for creating and altering a mission. fn gets a copy and whether the mission
// existed; an error from it, or from the bound and size checks, ends the change before any row is
// written. On success the result is the mission as stored, with its change log.
Result<Mission> Missions::change(std::string_view name, bool create,
                                 const std::function<Status(Mission&, bool)>& fn) {
  std::string k = key(name);
  if (k.empty()) return std::unexpected(Error(store::ErrEmptyKey));
  MissionPtr out;
  std::string written;
  auto st = db_.raw().Modify(
      k,
      [&](const store::Text& old, store::RawCollection::Decision& d) -> Status {
        Mission m;
        const bool exists = old != nullptr;
        MissionPtr before;
        bool embedded = false;
        if (exists) {
          before = decoded(k, old, &embedded);
          // An unreadable record is refused here, even for Upsert, instead of being treated as
          // absent and overwritten.
          if (!before) return Fail(ErrMissionUnreadable);
          m = *before;  // the change log is shared, not copied
        } else if (!create) {
          return Fail(ErrMissionNotFound);
        }
        if (auto s = fn(m, exists); !s) return s;
        if (auto s = checkBounds(m, before.get()); !s) return s;
        // The record goes without its changes; they are records of their own.
        ChangeLog changes = std::move(m.Changes);
        auto text = json::Encode(m);
        // Put back because the comparison with the old log and the mission cached at the end both
        // need it.
        m.Changes = std::move(changes);
        if (!text) return std::unexpected(text.error());
        const size_t limit = maxBytes_ ? maxBytes_() : kDefaultMaxMissionBytes;
        // As with the lists, an oversized record may shrink or keep its size but not grow: with a
        // limit of 1000 and 1200 bytes stored, 1200 passes and 1201 fails.
        if (text->size() > limit && (!old || text->size() > old->size())) return Fail(ErrMissionTooLarge);
        // The new and changed change records, then the ones gone, before the
        // record that counts them.
        Status rows = Ok();
        bool wrote = false;
        store::SyncBatch::Join rowsBatch;
        // put and drop return nothing to diff, so the first error is kept in rows and turns the
        // later calls into no-ops.
        auto put = [&](const MissionChange& c) {
          if (!rows) return;
          auto row = json::Encode(c);
          if (!row) {
            rows = std::unexpected(row.error());
            return;
          }
          rows = changes_.raw().PutText(changeKey(k, c.Seq), std::move(*row));
          wrote = true;
        };
        auto drop = [&](int64_t seq) {
          if (!rows) return;
          rows = changes_.raw().Delete(changeKey(k, seq));
          wrote = true;
        };
        static const ChangeLog kNone;
        // The old log already includes the embedded changes, so a comparison would take them for
        // stored rows and skip them. Everything is therefore written, and diff serves only to find
        // the rows to drop.
        if (embedded) {
          for (const MissionChange& c : m.Changes) put(c);
          m.Changes.diff(before->Changes, [](const MissionChange&) {}, drop);
        } else if (before) {
          m.Changes.diff(before->Changes, put, drop);
        } else {
          // A new record: any change records left under the name go.
          if (auto s = deleteChanges(k); !s) return s;
          m.Changes.diff(kNone, put, drop);
          // deleteChanges may have removed rows within this batch, so it is committed even if the
          // new mission has no changes.
          wrote = true;
        }
        if (!rows) return rows;
        // Synced once, before the record that counts them (or with the
        // batch this thread applies).
        if (wrote)
          if (auto s = rowsBatch.Commit(); !s) return s;
        d.keep = true;
        d.text = *text;
        // Kept outside the lambda to recognise the stored text after Modify has returned.
        written = std::move(*text);
        out = std::make_shared<const Mission>(std::move(m));
        return Ok();
      });
  if (!st) return std::unexpected(st.error());
  // The record just written is the next one read: keep it decoded, unless
  // another writer came in between.
  if (store::Text now = db_.raw().Lookup(k); now && *now == written) {
    std::lock_guard lk(cmu_);
    // The embedded flag is false because the record was just written without its changes.
    cache_[k] = Cached{now, out, false};
    // A new mission is addressed by its GUID at once: no walk to find it.
    if (!out->GUID.empty()) guidKey_.try_emplace(out->GUID, k);
  }
  return *out;
}

// Alters an existing mission only; an absent one gives ErrMissionNotFound and fn is not called.
Result<Mission> Missions::Update(std::string_view name, const std::function<Status(Mission&)>& fn) {
  return change(name, false, [&](Mission& m, bool) { return fn(m); });
}

// Creates the mission if it is absent; fn then gets a default Mission and false as its second
// argument.
Result<Mission> Missions::Upsert(std::string_view name, const std::function<Status(Mission&, bool)>& fn) {
  return change(name, true, fn);
}

// Uses the name as the exact key, without folding. With the record gone first, change rows left by
// a failure further on belong to no mission, and change() clears them when the name is used again.
Status Missions::Delete(std::string_view name) {
  if (auto st = db_.Delete(name); !st) return st;
  {
    std::lock_guard lk(cmu_);
    cache_.erase(std::string(name));
  }
  if (auto st = deleteChanges(std::string(name)); !st) return st;
  DeleteAllCoT(name);
  return Ok();
}

// Runs the test inside Modify, on the text that is about to be removed. The result is false when
// the record is absent, unreadable or not chosen by remove; errors are left for failures of the
// store. The name must be the exact key.
Result<bool> Missions::DeleteIf(std::string_view name, const std::function<bool(const Mission&)>& remove) {
  // A private marker that makes Modify leave the record alone; it is turned into false below and
  // does not reach the caller.
  static constexpr ErrorId kKept{"mission: kept"};
  const std::string k(name);
  auto st = db_.raw().Modify(k, [&](const store::Text& old, store::RawCollection::Decision& d) -> Status {
    if (!old) return Fail(kKept);
    auto p = decoded(k, old);
    if (!p || !remove(*p)) return Fail(kKept);
    d.keep = false;
    return Ok();
  });
  if (!st) {
    if (st.error().Is(kKept)) return false;
    return std::unexpected(st.error());
  }
  {
    std::lock_guard lk(cmu_);
    cache_.erase(k);
  }
  if (auto st2 = deleteChanges(k); !st2) return std::unexpected(st2.error());
  DeleteAllCoT(name);
  return true;
}

// Stops at the first match, so a negative answer costs a walk through the contents of all listed
// missions.
bool Missions::UsesHash(std::string_view hash) const {
  for (const auto& m : Shared())
    for (const auto& c : m->Contents)
      if (c.Hash == hash) return true;
  return false;
}

namespace {

// The same layout as the change keys, with the item's UID after the NUL, so that one prefix covers
// all events of a mission.
std::string itemKey(std::string_view mission, std::string_view uid) {
  std::string k(mission);
  k += '\0';
  k += uid;
  return k;
}

}  // namespace

// The mission name goes into the key as given, without folding, so setting, reading and deleting
// must use the same spelling.
void Missions::SetCoT(std::string_view mission, std::string_view uid, std::string xml) {
  (void)items_.Put(itemKey(mission, uid), xml);
}

std::optional<std::string> Missions::CoT(std::string_view mission, std::string_view uid) const {
  return items_.Get(itemKey(mission, uid));
}

void Missions::DeleteCoT(std::string_view mission, std::string_view uid) {
  (void)items_.Delete(itemKey(mission, uid));
}

void Missions::DeleteAllCoT(std::string_view mission) {
  std::string prefix(mission);
  prefix += '\0';
  auto keys = items_.Keys();
  // The binary search needs the keys in sorted order; the mission's keys then stand side by side,
  // and the loop ends at the first one without the prefix.
  for (auto it = std::lower_bound(keys.begin(), keys.end(), prefix);
       it != keys.end() && it->starts_with(prefix); ++it)
    (void)items_.Delete(*it);
}

// Lets the caller choose when the cached events are synced, since SetCoT asks for no sync itself.
Status Missions::SyncCoT() {
  return items_.Sync();
}

}  // namespace kelb::server
