// The app repository's store: profile items (single preference values and
// files that go into device profiles, db/profiles.jsonl) and ATAK plugin
// packages (db/plugins.jsonl), both durable. Their contents (an item's
// file, a package's APK and icon) lie in the file store's blobs without a
// file record of their own; UsesHash tells the file store to keep them.
//
//   auto p = Profiles::OpenProfiles(dataDir);
//   ProfileItem it;  it.Key = "locationCallsign";  it.Value = "Alpha";
//   auto stored = (*p)->PutItem(it);      // id, kind "pref", class "String", time
//   for (const Plugin& pkg : (*p)->Plugins()) ...   // by name, then id
//
// The records are kept decoded in memory, rebuilt after a change: readers
// share one snapshot and never decode JSON. Generation() counts changes
// (local ones through the collections' hooks, replicated ones through
// Changed) so that what is built from the records can be kept until then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/records.hpp"
#include "store/collection.hpp"

namespace kelb::server {

inline constexpr std::string_view kItemPref = "pref";
inline constexpr std::string_view kItemFile = "file";

// One thing to put into device profiles.
struct ProfileItem {
  std::string ID;
  std::string Kind;  // "pref" (a preference value) or "file" (a stored file)
  std::string Key;
  std::string Class;  // the type word as given; javaClass turns it into ATAK's
  std::string Value;
  std::string Name;  // a file item's name
  std::string Hash;  // a file item's content in the file store
  bool Enrollment = false;
  bool Connection = false;
  std::string ClientUID;  // only for this client UID
  std::string Group;      // only for clients with a read group of this name (any case)
  std::string Tool;       // only for the tool profile of that name
  cot::Time Updated;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("id", &ProfileItem::ID),
                      json::field("kind", &ProfileItem::Kind),
                      json::field("key", &ProfileItem::Key, omitempty),
                      json::field("class", &ProfileItem::Class, omitempty),
                      json::field("value", &ProfileItem::Value, omitempty),
                      json::field("name", &ProfileItem::Name, omitempty),
                      json::field("hash", &ProfileItem::Hash, omitempty),
                      json::field("enrollment", &ProfileItem::Enrollment),
                      json::field("connection", &ProfileItem::Connection),
                      json::field("clientUid", &ProfileItem::ClientUID, omitempty),
                      json::field("group", &ProfileItem::Group, omitempty),
                      json::field("tool", &ProfileItem::Tool, omitempty),
                      json::field<RecordTime>("updated", &ProfileItem::Updated)};
  }
};

// One ATAK plugin package of the repository.
struct Plugin {
  std::string ID;
  std::string Platform;  // "Android" in the index when empty
  std::string Type;      // "plugin" in the index when empty
  std::string Package;
  std::string Name;  // the repository's sort key
  std::string Version;
  std::string Revision;  // the version code; "1" in the index when empty
  std::string File;      // the name the APK is offered under
  std::string Hash;      // the APK in the file store
  int64_t Size = 0;
  std::string Icon;      // the name the icon is offered under
  std::string IconHash;  // the icon (PNG) in the file store
  std::string Description;
  std::string OSRequired;
  std::string TAKPrereq;
  std::string ATAKVersion;  // empty: every version
  bool Enrollment = false;
  bool Connection = false;
  cot::Time Updated;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("id", &Plugin::ID),
                      json::field("platform", &Plugin::Platform),
                      json::field("type", &Plugin::Type),
                      json::field("package", &Plugin::Package),
                      json::field("name", &Plugin::Name),
                      json::field("version", &Plugin::Version),
                      json::field("revision", &Plugin::Revision),
                      json::field("file", &Plugin::File),
                      json::field("hash", &Plugin::Hash),
                      json::field("size", &Plugin::Size),
                      json::field("icon", &Plugin::Icon, omitempty),
                      json::field("iconHash", &Plugin::IconHash, omitempty),
                      json::field("description", &Plugin::Description),
                      json::field("osRequired", &Plugin::OSRequired),
                      json::field("takPrereq", &Plugin::TAKPrereq),
                      json::field("atakVersion", &Plugin::ATAKVersion, omitempty),
                      json::field("enrollment", &Plugin::Enrollment),
                      json::field("connection", &Plugin::Connection),
                      json::field<RecordTime>("updated", &Plugin::Updated)};
  }
};

using ItemList = std::shared_ptr<const std::vector<ProfileItem>>;
using PluginList = std::shared_ptr<const std::vector<Plugin>>;

// The ATAK class text of a preference type word: "class java.lang.Integer"
// for int or integer, Long, Float (for float and double alike), Boolean,
// else String. A leading "class " and then "java.lang." count only in that
// exact case.
std::string javaClass(std::string_view word);

class Profiles {
 public:
  // Opens db/profiles.jsonl, then db/plugins.jsonl; the first failure is
  // returned and nothing stays open.
  static Result<std::unique_ptr<Profiles>> OpenProfiles(const std::string& dataDir, store::Options opts = {});
  void Close();

  // Every item in ascending id order.
  std::vector<ProfileItem> Items() const;
  // Fills an empty id (a new UID), kind ("pref") and a preference's class
  // ("String"), stamps the time and stores it; the record as stored comes
  // back with the store's error, if any.
  std::pair<ProfileItem, Status> PutItem(ProfileItem it);
  // An unknown id is no error.
  Status DeleteItem(std::string_view id);

  // Every package by name in byte order, equal names by id.
  std::vector<Plugin> Plugins() const;
  // Fills an empty id and stamps the time; nothing else changes.
  std::pair<Plugin, Status> PutPlugin(Plugin p);
  // The package's contents stay in the file store. An unknown id is no error.
  Status DeletePlugin(std::string_view id);

  // The shared snapshots behind Items and Plugins.
  ItemList ItemSnapshot() const;
  PluginList PluginSnapshot() const;
  // Whether an item or a package names this content (lower-case hash).
  bool UsesHash(std::string_view hash) const;

  // Counts every change; what is built from the records is good while it
  // stays the same.
  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }
  // A change the collections did not announce (a replicated record).
  void Changed();

  // The time stamped on stores (tests set their own).
  void SetClock(std::function<cot::Time()> now);

  // The collections, for replication.
  store::Collection<ProfileItem>& ItemRecords() { return items_; }
  store::Collection<Plugin>& PluginRecords() { return plugins_; }

 private:
  Profiles(store::Collection<ProfileItem> items, store::Collection<Plugin> plugins);
  cot::Time now() const;
  struct Snapshot {
    uint64_t gen = 0;
    ItemList items;
    PluginList plugins;
    std::unordered_set<std::string> hashes;
  };
  std::shared_ptr<const Snapshot> snapshot() const;

  store::Collection<ProfileItem> items_;
  store::Collection<Plugin> plugins_;
  std::atomic<uint64_t> gen_{1};
  mutable std::mutex snapMu_;
  mutable std::shared_ptr<const Snapshot> snap_;
  mutable std::mutex clockMu_;
  std::function<cot::Time()> clock_;
};

}  // namespace kelb::server
