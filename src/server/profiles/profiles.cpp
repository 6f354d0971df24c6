/*
 * Keeps two durable collections and answers reads from one decoded snapshot of both. A write
 * stamps the time and goes to its collection, whose hook raises the generation counter. The next
 * reader finds that the cached snapshot carries an older generation and rebuilds it under the
 * lock. Readers hold the snapshot's lists by shared pointer, so a rebuild leaves lists already
 * handed out untouched.
 */
#include "server/profiles/profiles.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "cot/uid.hpp"
#include "store/blobs.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

// The prefixes come off in this order: "class java.lang.Integer" loses 6 characters, then 10, and
// "Integer" matches in lower case. "Class Integer" keeps its prefix, matches nothing and ends as
// String.
std::string javaClass(std::string_view word) {
  if (word.starts_with("class ")) word.remove_prefix(6);
  if (word.starts_with("java.lang.")) word.remove_prefix(10);
  const std::string w = ascii::Lower(word);
  if (w == "int" || w == "integer") return "class java.lang.Integer";
  if (w == "long") return "class java.lang.Long";
  // ATAK reads both as a float preference.
  if (w == "float" || w == "double") return "class java.lang.Float";
  if (w == "boolean") return "class java.lang.Boolean";
  return "class java.lang.String";
}

// The hooks capture this, so the object must stay at one address; OpenProfiles therefore builds it
// on the heap.
Profiles::Profiles(store::Collection<ProfileItem> items, store::Collection<Plugin> plugins)
    : items_(std::move(items)), plugins_(std::move(plugins)) {
  auto bump = [this](const std::string&, const store::Text&, bool) { Changed(); };
  items_.SetOnChange(bump);
  plugins_.SetOnChange(bump);
}

Result<std::unique_ptr<Profiles>> Profiles::OpenProfiles(const std::string& dataDir, store::Options opts) {
  auto items = store::OpenCataloged<ProfileItem>(dataDir, store::catalog::kProfiles, opts);
  if (!items) return std::unexpected(items.error());
  auto plugins = store::OpenCataloged<Plugin>(dataDir, store::catalog::kPlugins, std::move(opts));
  if (!plugins) {
    (void)items->Close();
    return std::unexpected(plugins.error());
  }
  return std::unique_ptr<Profiles>(new Profiles(std::move(*items), std::move(*plugins)));
}

void Profiles::Close() {
  (void)items_.Close();
  (void)plugins_.Close();
}

// The release side pairs with the acquire load in Generation.
void Profiles::Changed() {
  gen_.fetch_add(1, std::memory_order_acq_rel);
}

void Profiles::SetClock(std::function<cot::Time()> now) {
  std::lock_guard lk(clockMu_);
  clock_ = std::move(now);
}

// The clock runs with clockMu_ held, so it must not call SetClock, PutItem or PutPlugin.
cot::Time Profiles::now() const {
  std::lock_guard lk(clockMu_);
  return clock_ ? clock_() : cot::Time::Now();
}

// Rebuilding happens under snapMu_: readers arriving after a change wait for one rebuild and then
// share it.
std::shared_ptr<const Profiles::Snapshot> Profiles::snapshot() const {
  std::lock_guard lk(snapMu_);
  // The generation is read before the records: a change that lands in
  // between is in the records already and only makes the next call rebuild.
  const uint64_t g = Generation();
  if (snap_ && snap_->gen == g) return snap_;
  auto s = std::make_shared<Snapshot>();
  s->gen = g;
  auto items = std::make_shared<std::vector<ProfileItem>>(items_.All());
  auto plugins = std::make_shared<std::vector<Plugin>>(plugins_.All());
  std::stable_sort(plugins->begin(), plugins->end(), [](const Plugin& a, const Plugin& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  // Hashes are folded to lower case here and again in UsesHash, so both sides must keep the same
  // folding.
  for (const auto& it : *items)
    if (!it.Hash.empty()) s->hashes.insert(ascii::Lower(it.Hash));
  for (const auto& p : *plugins) {
    if (!p.Hash.empty()) s->hashes.insert(ascii::Lower(p.Hash));
    if (!p.IconHash.empty()) s->hashes.insert(ascii::Lower(p.IconHash));
  }
  s->items = std::move(items);
  s->plugins = std::move(plugins);
  snap_ = std::move(s);
  return snap_;
}

ItemList Profiles::ItemSnapshot() const {
  return snapshot()->items;
}

PluginList Profiles::PluginSnapshot() const {
  return snapshot()->plugins;
}

std::vector<ProfileItem> Profiles::Items() const {
  return *ItemSnapshot();
}

std::vector<Plugin> Profiles::Plugins() const {
  return *PluginSnapshot();
}

bool Profiles::UsesHash(std::string_view hash) const {
  if (hash.empty()) return false;
  return snapshot()->hashes.contains(ascii::Lower(hash));
}

// The record goes back even when the store fails, with the filled-in fields, so callers must check
// the status.
std::pair<ProfileItem, Status> Profiles::PutItem(ProfileItem it) {
  if (it.ID.empty()) it.ID = cot::NewUID();
  if (it.Kind.empty()) it.Kind = std::string(kItemPref);
  if (it.Kind == kItemPref && it.Class.empty()) it.Class = "String";
  it.Updated = now();
  Status st = items_.Put(it.ID, it);
  return {std::move(it), std::move(st)};
}

Status Profiles::DeleteItem(std::string_view id) {
  if (id.empty()) return Ok();
  Status st = items_.Delete(id);
  // A missing record counts as deleted, which lets a delete be repeated; other store errors pass
  // through.
  if (!st && st.error().Is(store::ErrNotFound)) return Ok();
  return st;
}

std::pair<Plugin, Status> Profiles::PutPlugin(Plugin p) {
  if (p.ID.empty()) p.ID = cot::NewUID();
  p.Updated = now();
  Status st = plugins_.Put(p.ID, p);
  return {std::move(p), std::move(st)};
}

Status Profiles::DeletePlugin(std::string_view id) {
  if (id.empty()) return Ok();
  Status st = plugins_.Delete(id);
  if (!st && st.error().Is(store::ErrNotFound)) return Ok();
  return st;
}

}  // namespace kelb::server
