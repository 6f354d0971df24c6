#include "cmd/bench_stream.hpp"

#include <algorithm>
#include <cstring>

#include "takproto/wire.hpp"

namespace kelb::cmd {

namespace {

constexpr size_t kFirstBuffer = 65536;
constexpr std::string_view kOpen = "<event";
constexpr std::string_view kClose = "</event";

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "<event" as a whole name: followed by white space, ">" or "/".
bool eventTag(const char* p) {
  return std::memcmp(p, kOpen.data(), kOpen.size()) == 0 && (blank(p[6]) || p[6] == '>' || p[6] == '/');
}

}  // namespace

BenchStream::BenchStream(int64_t max)
    : max_(max <= 0 ? takproto::kDefaultMaxMessage : max),
      limit_(static_cast<size_t>(max_) + 64),
      reader_(max_) {}

Result<std::span<char>> BenchStream::space() {
  if (!fast_) return reader_.WriteSpace();
  if (start_ > 0 && (start_ == end_ || start_ > cap_ / 2 || end_ == cap_)) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    // Full at the limit with no message complete: one larger than the limit.
    if (cap_ >= limit_) return Fail(takproto::ErrTooLarge);
    const size_t want = cap_ == 0 ? std::min(limit_, kFirstBuffer) : std::min(cap_ * 2, limit_);
    auto nb = std::make_unique_for_overwrite<char[]>(want);
    if (end_ > 0) std::memcpy(nb.get(), buf_.get(), end_);
    buf_ = std::move(nb);
    cap_ = want;
  }
  return std::span<char>(buf_.get() + end_, cap_ - end_);
}

void BenchStream::commit(size_t n) {
  if (!fast_) {
    reader_.Commit(n);
    return;
  }
  end_ = std::min(end_ + n, cap_);
}

void BenchStream::consume(size_t n) {
  start_ += n;
  scan_ = 0;
  marker_ = BenchPiece::kNone;
}

BenchStream::Step BenchStream::next(BenchPiece& p) {
  for (;;) {
    const char* b = buf_.get();
    if (scan_ == 0)
      while (start_ < end_ && blank(b[start_])) ++start_;
    if (start_ == end_) return Step::kMore;
    const char* s = b + start_;
    const size_t n = end_ - start_;
    const auto c = static_cast<unsigned char>(s[0]);

    if (c == 0xBF) {
      uint64_t len = 0;
      size_t used = 0;
      if (const ErrorId* e =
              takproto::detail::readVarint(reinterpret_cast<const unsigned char*>(s + 1), n - 1, len, used))
        return e == &takproto::ErrTruncated ? Step::kMore : Step::kOther;
      if (len > static_cast<uint64_t>(max_)) return Step::kOther;
      if (n - 1 - used < len) return Step::kMore;
      p.proto = true;
      p.data = std::string_view(s + 1 + used, static_cast<size_t>(len));
      p.marker = BenchPiece::kUnknown;
      consume(1 + used + static_cast<size_t>(len));
      return Step::kMessage;
    }
    if (c != '<') return Step::kOther;
    if (n < 2) return Step::kMore;

    if (s[1] == '?') {
      // An XML declaration before each event, as some servers write it.
      const size_t at = std::string_view(s, n).find("?>", std::max<size_t>(2, scan_));
      if (at != std::string_view::npos) {
        consume(at + 2);
        continue;
      }
      scan_ = std::max<size_t>(2, n - 1);  // a "?" at the end is looked at again
      return Step::kMore;
    }

    if (std::memcmp(s, kOpen.data(), std::min(n, kOpen.size())) != 0) return Step::kOther;
    if (n < kOpen.size() + 1) return Step::kMore;
    if (!eventTag(s)) return Step::kOther;
    // Markup inside attribute values and text is always escaped, so each "<"
    // begins a tag: the event ends at the first </event> unless another
    // event, a comment, CDATA or a processing instruction comes first.
    size_t i = scan_ == 0 ? kOpen.size() : scan_;
    for (;;) {
      const void* lt = i < n ? std::memchr(s + i, '<', n - i) : nullptr;
      if (!lt) {
        scan_ = n;
        return Step::kMore;
      }
      i = static_cast<size_t>(static_cast<const char*>(lt) - s);
      const size_t left = n - i;
      if (left < 2) {
        scan_ = i;
        return Step::kMore;
      }
      const char d = s[i + 1];
      if (d == '/') {
        if (left < kClose.size() + 1) {
          scan_ = i;
          return Step::kMore;
        }
        if (std::memcmp(s + i, kClose.data(), kClose.size()) == 0) {
          size_t j = i + kClose.size();
          while (j < n && blank(s[j])) ++j;
          if (j == n) {
            scan_ = i;
            return Step::kMore;
          }
          if (s[j] == '>') {
            const size_t len = j + 1;
            if (len > static_cast<size_t>(max_)) return Step::kOther;
            p.proto = false;
            p.data = std::string_view(s, len);
            p.marker = marker_;
            consume(len);
            return Step::kMessage;
          }
        }
      } else {
        // Anything but the end tag has at least the end tag after it, so
        // with fewer bytes left the event is not complete yet.
        if (left < kBenchMarker.size()) {
          scan_ = i;
          return Step::kMore;
        }
        if (d == '!' || d == '?') return Step::kOther;
        if (d == 'e' && eventTag(s + i)) return Step::kOther;
        if (d == '_' && marker_ == BenchPiece::kNone &&
            std::memcmp(s + i, kBenchMarker.data(), kBenchMarker.size()) == 0)
          marker_ = i;
      }
      ++i;
    }
  }
}

}  // namespace kelb::cmd
