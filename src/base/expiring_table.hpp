// A table of entries that each belong to an owner (an account) and expire,
// kept in the order they were put. A put first drops the expired entries at
// the front, then the owner's oldest entry beyond the per-owner cap and the
// table's oldest beyond the overall cap: every step costs constant time, so
// a full table is never walked. An entry that expired behind a live older
// one is not seen by the sweep; a lookup removes it and the caps hold the
// table in any case. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ordered_map.hpp"

namespace kelb {

template <class V, class Time>
class ExpiringTable {
 public:
  struct Caps {
    std::size_t perOwner = 1;
    std::size_t most = 1;
  };
  explicit ExpiringTable(Caps caps) : caps_(caps) {}

  std::size_t size() const { return items_.size(); }
  std::size_t ownerSize(std::string_view owner) const {
    auto it = owners_.find(owner);
    return it == owners_.end() ? 0 : it->second.size();
  }

  // Stores value under key (a key already there is replaced). The number of
  // live entries the caps dropped to make room.
  std::size_t put(std::string_view key, std::string owner, Time expires, V value, Time now) {
    erase(key);
    sweep(now);
    std::size_t dropped = 0;
    if (auto o = owners_.find(owner); o != owners_.end()) {
      while (!o->second.empty() && o->second.size() >= caps_.perOwner) {
        erase(items_.find(o->second.front()));
        ++dropped;
        o = owners_.find(owner);
        if (o == owners_.end()) break;
      }
    }
    while (!items_.empty() && items_.size() >= caps_.most) {
      const bool live = !expired(items_.front().value, now);
      erase(items_.begin());
      dropped += live ? 1 : 0;
    }
    auto [e, fresh] = items_.put(key);
    auto& keys = ownerKeys(owner);
    keys.push_back(e->key);
    e->value = Item{std::move(owner), expires, std::move(value), std::prev(keys.end())};
    return dropped;
  }

  // Drops the expired entries at the front.
  void sweep(Time now) {
    while (!items_.empty() && expired(items_.front().value, now)) erase(items_.begin());
  }

  // The live value of key; an expired one is removed and reads as none.
  V* find(std::string_view key, Time now) {
    auto e = items_.find(key);
    if (e == items_.end()) return nullptr;
    if (expired(e->value, now)) {
      erase(e);
      return nullptr;
    }
    return &e->value.value;
  }

  bool erase(std::string_view key) {
    auto e = items_.find(key);
    if (e == items_.end()) return false;
    erase(e);
    return true;
  }

  // Every entry of owner but the one under keep (none when empty).
  void eraseOwner(std::string_view owner, std::string_view keep = {}) {
    auto o = owners_.find(owner);
    if (o == owners_.end()) return;
    // Copied: erasing the owner's last entry removes the list.
    std::list<std::string> keys = o->second;
    for (const std::string& k : keys) {
      if (k != keep) erase(k);
    }
  }

 private:
  struct Item {
    std::string owner;
    Time expires{};
    V value{};
    std::list<std::string>::iterator mine{};
  };
  using Items = OrderedMap<Item>;

  static bool expired(const Item& i, Time now) { return !(now < i.expires); }

  std::list<std::string>& ownerKeys(const std::string& owner) {
    auto o = owners_.find(owner);
    if (o == owners_.end()) o = owners_.emplace(owner, std::list<std::string>{}).first;
    return o->second;
  }

  void erase(typename Items::iterator e) {
    if (auto o = owners_.find(e->value.owner); o != owners_.end()) {
      o->second.erase(e->value.mine);
      if (o->second.empty()) owners_.erase(o);
    }
    items_.erase(e);
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Caps caps_;
  Items items_;
  std::unordered_map<std::string, std::list<std::string>, Hash, std::equal_to<>> owners_;
};

}  // namespace kelb
