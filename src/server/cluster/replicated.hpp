// The adapter that makes one record collection replicable between cluster
// nodes: its records as raw JSON, the applying of a change that came from
// another node (never announced to the replication hook, so it is not sent
// on again), and the replication hook that hears of local changes. Owners
// that keep state beside their collection add `after`; groups add `adjust`.
//
//   colls.push_back(replicated("devices", devices.Records()));
//   colls.back().after = [&](const std::string& key, const std::string&, bool) { devices.reload(key); };
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct replColl {
  std::string name;  // on the wire and in version keys
  std::function<std::map<std::string, store::Text>()> snap;
  // Stores or removes one record; sync false leaves its line in the write
  // buffer for `flush` and a durable collection's sync to `sync`.
  std::function<Status(const std::string& key, std::string_view raw, bool deleted, bool sync)> apply;
  std::function<void(store::ChangeHook)> setHook;
  // The text stored under a key now; null when absent.
  std::function<store::Text(const std::string& key)> lookup;
  // Syncs what the batch wrote (a durable collection) or hands it to the
  // file (one that is not).
  std::function<Status()> sync;
  // Hands the batch's buffered lines to the file, without a sync.
  std::function<Status()> flush;
  // Optional: rewrites a remote change before it is applied.
  std::function<std::string(const std::string& key, const std::string& raw, bool deleted)> adjust;
  // Optional: runs after a remote change was applied.
  std::function<void(const std::string& key, const std::string& raw, bool deleted)> after;
  // Optional: runs once a batch of remote changes is in (at a sync point).
  std::function<void()> settle;
};

inline replColl replicatedRaw(std::string name, store::RawCollection& c) {
  replColl r;
  r.name = std::move(name);
  r.snap = [&c] { return c.Snapshot(); };
  r.apply = [&c](const std::string& key, std::string_view raw, bool deleted, bool sync) {
    return c.ApplyRaw(key, raw, deleted, sync);
  };
  r.setHook = [&c](store::ChangeHook h) { c.SetOnReplicate(std::move(h)); };
  r.lookup = [&c](const std::string& key) { return c.Lookup(key); };
  // A collection that is not durable promises nothing past the file: its
  // lines are written already, and a sync would only cost time.
  r.sync = [&c] { return c.durable() ? c.Sync() : c.Flush(); };
  r.flush = [&c] { return c.Flush(); };
  return r;
}

template <class T>
replColl replicated(std::string name, store::Collection<T>& c) {
  return replicatedRaw(std::move(name), c.raw());
}

}  // namespace kelb::server
