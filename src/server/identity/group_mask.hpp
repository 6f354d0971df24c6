// A set of groups as bits: every group owns one bit number, local to this server.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kelb::server {

// Bit n lives in word n / 64 at position n % 64. Words past the end read as zero,
// so masks of different lengths compare naturally. A mask shared between tasks
// (the masks of an Identity) is never changed after it is built.
class GroupMask {
 public:
  GroupMask() = default;
  explicit GroupMask(std::vector<uint64_t> words) : words_(std::move(words)) {}
  GroupMask(std::initializer_list<uint64_t> words) : words_(words) {}

  bool Has(unsigned n) const {
    size_t w = n / 64;
    return w < words_.size() && (words_[w] >> (n % 64)) & 1u;
  }

  void Set(unsigned n) {
    size_t w = n / 64;
    if (w >= words_.size()) words_.resize(w + 1, 0);
    words_[w] |= uint64_t{1} << (n % 64);
  }

  // Runs once per recipient of every routed message: no allocation, stops at the first common bit.
  bool Intersects(const GroupMask& other) const {
    size_t n = words_.size() < other.words_.size() ? words_.size() : other.words_.size();
    const uint64_t* a = words_.data();
    const uint64_t* b = other.words_.data();
    for (size_t i = 0; i < n; ++i) {
      if (a[i] & b[i]) return true;
    }
    return false;
  }

  bool Empty() const {
    for (uint64_t w : words_) {
      if (w) return false;
    }
    return true;
  }

  int Count() const {
    int c = 0;
    for (uint64_t w : words_) c += std::popcount(w);
    return c;
  }

  GroupMask Union(const GroupMask& other) const {
    const auto& longer = words_.size() >= other.words_.size() ? words_ : other.words_;
    const auto& shorter = words_.size() >= other.words_.size() ? other.words_ : words_;
    std::vector<uint64_t> out(longer);
    for (size_t i = 0; i < shorter.size(); ++i) out[i] |= shorter[i];
    return GroupMask(std::move(out));
  }

  const std::vector<uint64_t>& Words() const { return words_; }

  // Equal when the same bits are set, whatever the number of trailing zero words.
  friend bool operator==(const GroupMask& a, const GroupMask& b) {
    const auto& x = a.words_.size() >= b.words_.size() ? a.words_ : b.words_;
    const auto& y = a.words_.size() >= b.words_.size() ? b.words_ : a.words_;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] != (i < y.size() ? y[i] : 0)) return false;
    }
    return true;
  }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace kelb::server
