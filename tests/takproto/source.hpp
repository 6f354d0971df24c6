// A scripted ByteSource for the reader tests: hands out chunks in order, each
// read returning at most one chunk (split further when the reader's space is
// smaller), then a final error.
#pragma once

#include <cstring>
#include <deque>
#include <string>

#include "takproto/reader.hpp"

namespace kelb::takproto::testing {

struct Step {
  std::string bytes;
  bool timeout = false;  // a time-out instead of bytes
  size_t off = 0;
};

class ScriptSource : public ByteSource {
 public:
  std::deque<Step> steps;
  Error final = Error(ErrEndOfStream);
  int reads = 0;

  void Add(std::string b) { steps.push_back({std::move(b), false, 0}); }
  void Timeout() { steps.push_back({"", true, 0}); }

  ReadResult Read(std::span<char> out) override {
    ++reads;
    if (steps.empty()) return {0, final};
    Step& s = steps.front();
    if (s.timeout) {
      steps.pop_front();
      return {0, Error(ErrTimeout).Wrap("tcp")};
    }
    const size_t n = std::min(out.size(), s.bytes.size() - s.off);
    std::memcpy(out.data(), s.bytes.data() + s.off, n);
    s.off += n;
    if (s.off == s.bytes.size()) steps.pop_front();
    return {n, std::nullopt};
  }
};

}  // namespace kelb::takproto::testing
