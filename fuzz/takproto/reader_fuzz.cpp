// The stream reader gives the same messages and the same final error however
// the input is cut into reads, with time-outs in between, and never holds
// more than max + 64 bytes. The one allowed difference: a top-level comment or
// declaration longer than the limit is skipped when it arrives complete but
// refused when it is seen open with more than the limit buffered, so a run
// that ends on the size error may stop earlier than the other.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "takproto/reader.hpp"

namespace {

using namespace kelb::takproto;

class Chunks : public ByteSource {
 public:
  Chunks(std::string_view data, const uint8_t* plan, size_t planLen)
      : data_(data), plan_(plan), planLen_(planLen) {}
  ReadResult Read(std::span<char> out) override {
    if (off_ >= data_.size()) return {0, kelb::Error(ErrEndOfStream)};
    size_t want = data_.size() - off_;
    if (planLen_ > 0) {
      const uint8_t p = plan_[step_++ % planLen_];
      // A zero is a time-out, but never two in a row, so reading progresses.
      if (p == 0 && !timedOut_) {
        timedOut_ = true;
        return {0, kelb::Error(ErrTimeout)};
      }
      timedOut_ = false;
      want = std::min<size_t>(want, p == 0 ? 1 : p);
    }
    const size_t n = std::min(want, out.size());
    std::memcpy(out.data(), data_.data() + off_, n);
    off_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string_view data_;
  const uint8_t* plan_;
  size_t planLen_;
  size_t off_ = 0;
  size_t step_ = 0;
  bool timedOut_ = false;
};

struct Outcome {
  std::vector<std::pair<bool, std::string>> msgs;
  std::string err;
  bool tooLarge = false;
};

bool prefix(const Outcome& a, const Outcome& b) {
  return a.msgs.size() <= b.msgs.size() && std::equal(a.msgs.begin(), a.msgs.end(), b.msgs.begin());
}

Outcome run(std::string_view data, const uint8_t* plan, size_t planLen, int64_t max) {
  Chunks src(data, plan, planLen);
  Reader r(src, max);
  Outcome o;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    auto m = r.Next();
    if (!m && m.error().Is(ErrTimeout)) continue;
    if (r.capacity() > static_cast<size_t>(r.max()) + 64) std::abort();
    if (!m) {
      o.err = m.error().message();
      o.tooLarge = m.error().Is(ErrTooLarge);
      return o;
    }
    if (static_cast<int64_t>(m->data.size()) > r.max()) std::abort();
    o.msgs.emplace_back(m->proto, std::move(m->data));
  }
  std::abort();  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the size limit; byte 1: length of the read plan that follows.
  const int64_t max = 8 + data[0] * 4;
  const size_t planLen = std::min<size_t>(data[1] % 16, size - 2);
  const uint8_t* plan = data + 2;
  std::string_view body(reinterpret_cast<const char*>(data + 2 + planLen), size - 2 - planLen);
  const Outcome whole = run(body, nullptr, 0, max);
  const Outcome cut = run(body, plan, planLen, max);
  if (whole.msgs == cut.msgs && whole.err == cut.err) return 0;
  if (whole.tooLarge && prefix(whole, cut)) return 0;
  if (cut.tooLarge && prefix(cut, whole)) return 0;
  std::abort();
  return 0;
}
