#include "server/missions/missions.hpp"

#include <algorithm>

#include "store/catalog.hpp"

namespace kelb::server {

Result<std::unique_ptr<Missions>> Missions::OpenMissions(const std::string& dataDir, store::Options opts,
                                                         bool durable) {
  store::CatalogEntry entry = store::catalog::kMissions;
  entry.durable = durable;
  auto db = store::OpenCataloged<Mission>(dataDir, entry, opts);
  if (!db) return std::unexpected(db.error());
  auto items = store::OpenCataloged<std::string>(dataDir, store::catalog::kMissionCot, opts);
  if (!items) {
    (void)db->Close();
    return std::unexpected(items.error());
  }
  return std::unique_ptr<Missions>(new Missions(std::move(*db), std::move(*items)));
}

Missions::Missions(store::Collection<Mission> db, store::Collection<std::string> items)
    : db_(std::move(db)), items_(std::move(items)) {}

Missions::~Missions() = default;

Status Missions::Close() {
  Status a = db_.Close();
  Status b = items_.Close();
  if (!a) return a;
  return b;
}

std::string Missions::key(std::string_view name) const {
  if (db_.Has(name)) return std::string(name);
  std::string want = simpleFold(name);
  for (const std::string& k : db_.Keys())
    if (simpleFold(k) == want) return k;
  return std::string(name);
}

MissionPtr Missions::decoded(const std::string& key, const store::Text& text) const {
  if (!text) return nullptr;
  {
    std::lock_guard lk(cmu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.text == text) return it->second.mission;
  }
  MissionPtr m;
  if (auto v = json::DecodeAs<Mission>(*text)) m = std::make_shared<const Mission>(std::move(*v));
  std::lock_guard lk(cmu_);
  cache_[key] = Cached{text, m};
  if (m && !m->GUID.empty()) guidKey_.try_emplace(m->GUID, key);
  return m;
}

MissionPtr Missions::Find(std::string_view name) const {
  std::string k = key(name);
  return decoded(k, db_.raw().Lookup(k));
}

MissionPtr Missions::FindKey(const std::string& key) const {
  return decoded(key, db_.raw().Lookup(key));
}

std::optional<Mission> Missions::Get(std::string_view name) const {
  if (auto m = Find(name)) return *m;
  return std::nullopt;
}

std::vector<MissionPtr> Missions::Shared() const {
  auto snap = db_.Snapshot();
  std::vector<MissionPtr> out;
  out.reserve(snap.size());
  {
    std::lock_guard lk(cmu_);
    // Entries of removed keys go here, where every key is seen.
    if (cache_.size() > snap.size()) {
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

MissionPtr Missions::FindGUID(std::string_view guid) const {
  std::string hinted;
  {
    std::lock_guard lk(cmu_);
    auto it = guidKey_.find(std::string(guid));
    if (it != guidKey_.end()) hinted = it->second;
  }
  if (!hinted.empty()) {
    auto m = decoded(hinted, db_.raw().Lookup(hinted));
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
        if (text->compare(from, guid.size(), guid) != 0 || text->compare(from + guid.size(), 1, "\"") != 0)
          continue;
      }
    }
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
    if (b.now > b.max && b.now > b.before)
      return std::unexpected(
          Error("a mission holds at most " + std::to_string(b.max) + " " + std::string(b.what),
                ErrMissionListFull));
  }
  return Ok();
}

}  // namespace

Result<Mission> Missions::change(std::string_view name, bool create,
                                 const std::function<Status(Mission&, bool)>& fn) {
  std::string k = key(name);
  if (k.empty()) return std::unexpected(Error(store::ErrEmptyKey));
  MissionPtr out;
  std::string written;
  auto st = db_.raw().Modify(k, [&](const store::Text& old, store::RawCollection::Decision& d) -> Status {
    Mission m;
    const bool exists = old != nullptr;
    MissionPtr before;
    if (exists) {
      before = decoded(k, old);
      if (!before) return Fail(ErrMissionUnreadable);
      // Room for the change records an edit appends, made before the copy:
      // the copy then keeps it, and appending moves no record.
      m.Changes.reserve(std::min(before->Changes.size() + 8, kMaxChanges));
      m = *before;
    } else if (!create) {
      return Fail(ErrMissionNotFound);
    }
    if (auto s = fn(m, exists); !s) return s;
    if (auto s = checkBounds(m, before.get()); !s) return s;
    // The record's codecs write the canonical form already: no second pass.
    auto text = json::Encode(m);
    if (!text) return std::unexpected(text.error());
    const size_t limit = maxBytes_ ? maxBytes_() : kDefaultMaxMissionBytes;
    if (text->size() > limit && (!old || text->size() > old->size())) return Fail(ErrMissionTooLarge);
    d.keep = true;
    d.text = *text;
    written = std::move(*text);
    out = std::make_shared<const Mission>(std::move(m));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  // The record just written is the next one read: keep it decoded, unless
  // another writer came in between.
  if (store::Text now = db_.raw().Lookup(k); now && *now == written) {
    std::lock_guard lk(cmu_);
    cache_[k] = Cached{now, out};
    // A new mission is addressed by its GUID at once: no walk to find it.
    if (!out->GUID.empty()) guidKey_.try_emplace(out->GUID, k);
  }
  return *out;
}

Result<Mission> Missions::Update(std::string_view name, const std::function<Status(Mission&)>& fn) {
  return change(name, false, [&](Mission& m, bool) { return fn(m); });
}

Result<Mission> Missions::Upsert(std::string_view name, const std::function<Status(Mission&, bool)>& fn) {
  return change(name, true, fn);
}

Status Missions::Delete(std::string_view name) {
  if (auto st = db_.Delete(name); !st) return st;
  {
    std::lock_guard lk(cmu_);
    cache_.erase(std::string(name));
  }
  DeleteAllCoT(name);
  return Ok();
}

Result<bool> Missions::DeleteIf(std::string_view name, const std::function<bool(const Mission&)>& remove) {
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
  DeleteAllCoT(name);
  return true;
}

bool Missions::UsesHash(std::string_view hash) const {
  for (const auto& m : Shared())
    for (const auto& c : m->Contents)
      if (c.Hash == hash) return true;
  return false;
}

namespace {

std::string itemKey(std::string_view mission, std::string_view uid) {
  std::string k(mission);
  k += '\0';
  k += uid;
  return k;
}

}  // namespace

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
  for (auto it = std::lower_bound(keys.begin(), keys.end(), prefix);
       it != keys.end() && it->starts_with(prefix); ++it)
    (void)items_.Delete(*it);
}

Status Missions::SyncCoT() {
  return items_.Sync();
}

}  // namespace kelb::server
