// A map from text keys that keeps its entries in the order they were last
// put or touched, oldest first: finding, putting, touching, erasing and
// taking the oldest all cost constant time, so a bounded table can drop its
// oldest entry without walking the others. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelb {

template <class V>
class OrderedMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };
  using List = std::list<Entry>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  // Oldest first.
  iterator begin() { return list_.begin(); }
  iterator end() { return list_.end(); }
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  Entry& front() { return list_.front(); }
  const Entry& front() const { return list_.front(); }

  iterator find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? list_.end() : it->second;
  }
  const_iterator find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? list_.end() : const_iterator(it->second);
  }
  bool contains(std::string_view key) const { return index_.contains(key); }

  // The entry of key, made newest; a new one holds V{}. The second member
  // tells whether it is new.
  std::pair<iterator, bool> put(std::string_view key) {
    if (auto it = index_.find(key); it != index_.end()) {
      touch(it->second);
      return {it->second, false};
    }
    list_.push_back(Entry{std::string(key), V{}});
    auto e = std::prev(list_.end());
    index_.emplace(std::string_view(e->key), e);
    return {e, true};
  }
  // Makes an entry the newest.
  void touch(iterator e) { list_.splice(list_.end(), list_, e); }

  // The entry after e.
  iterator erase(iterator e) {
    index_.erase(std::string_view(e->key));
    return list_.erase(e);
  }
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    list_.erase(it->second);
    index_.erase(it);
    return true;
  }
  // Removes the oldest entry and hands back its value.
  V popFront() {
    V v = std::move(list_.front().value);
    erase(list_.begin());
    return v;
  }
  // Iterators stay valid and follow their entries.
  void swap(OrderedMap& o) noexcept {
    list_.swap(o.list_);
    index_.swap(o.index_);
  }
  void clear() {
    index_.clear();
    list_.clear();
  }
  // Every entry for which drop(entry) is true, oldest first; drop may move
  // the value out of an entry it drops. The number removed.
  template <class Pred>
  std::size_t eraseIf(Pred drop) {
    std::size_t n = 0;
    for (auto e = list_.begin(); e != list_.end();) {
      if (drop(*e)) {
        e = erase(e);
        ++n;
      } else {
        ++e;
      }
    }
    return n;
  }

 private:
  // The keys of index_ point into the list's entries, which never move.
  List list_;
  std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace kelb
