// A list of configuration values that remembers whether it was ever set, so
// that a list never made is written as null and an empty list read from a
// file is written back as [].
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace kelb::server {

template <typename T>
class List : public std::vector<T> {
 public:
  using Base = std::vector<T>;

  List() = default;  // never set: null
  List(std::initializer_list<T> il) : Base(il), present_(true) {}
  List(Base v) : Base(std::move(v)), present_(true) {}  // NOLINT: a vector is a set list
  template <typename It>
  List(It first, It last) : Base(first, last), present_(true) {}

  List& operator=(std::initializer_list<T> il) {
    Base::operator=(il);
    present_ = true;
    return *this;
  }
  List& operator=(Base v) {
    Base::operator=(std::move(v));
    present_ = true;
    return *this;
  }

  // Null: never set and empty.
  bool IsNull() const { return !present_ && this->empty(); }
  void SetNull() {
    this->clear();
    present_ = false;
  }
  // Makes an empty list count as set ([] rather than null).
  void MarkSet() { present_ = true; }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  bool present_ = false;
};

}  // namespace kelb::server
