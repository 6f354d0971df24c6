/*
 * Cuts messages out of one buffer whose unread bytes lie between start_ and end_. Bytes enter
 * through WriteSpace and Commit, by way of Feed, of fill or of the caller itself; TryNext looks at
 * the first unread byte and passes it to protoFrame, to scanElement or to the skipping of other
 * constructs. Next alternates TryNext and fill until a message is whole. Scan positions count from
 * start_, so moving the bytes to another place keeps them valid, and consume resets them.
 */
#include "takproto/reader.hpp"

#include <algorithm>
#include <cstring>

#include "xmltree/scan.hpp"

namespace kelb::takproto {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kFirstBuffer = 65536;

// The markup openers, in the order they are tried.
constexpr std::string_view kOpeners[] = {"<!--", "<![CDATA[", "<?", "<!", "</"};

// True when b is shorter than an opener and equal to its beginning, so it
// cannot be classified before more bytes arrive.
bool ambiguous(std::string_view b) {
  // With nine bytes at hand the kind is certain. Before that "<!-" may still become a comment and
  // has to wait, while "<!D" matches no longer opener and is classified at once.
  if (b.size() >= kOpeners[1].size()) return false;  // the longest opener
  for (auto o : kOpeners)
    if (b.size() < o.size() && o.substr(0, b.size()) == b) return true;
  return false;
}

// The first ">" or quote at or after i, or n.
size_t tagStop(const char* b, size_t i, size_t n) {
#if defined(KELB_XMLTREE_SSE2)
  // Runs only while a full block lies before n, so the load stays inside the bytes; the loop below
  // takes the rest. The lowest set bit of the mask is the first match.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = xmltree::load16(b + i);
    const uint32_t m = xmltree::maskOf(
        _mm_or_si128(xmltree::eq(v, '>'), _mm_or_si128(xmltree::eq(v, '"'), xmltree::eq(v, '\''))));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i) {
    if (b[i] == '>' || b[i] == '"' || b[i] == '\'') return i;
  }
  return n;
}

// The first q at or after i, or n. Values are mostly short: the first
// sixteen bytes are looked at without a call.
size_t quoteEnd(const char* b, size_t i, size_t n, char q) {
#if defined(KELB_XMLTREE_SSE2)
  if (i + 16 <= n) {
    if (const uint32_t m = xmltree::maskOf(xmltree::eq(xmltree::load16(b + i), q)); m != 0) {
      return i + static_cast<size_t>(__builtin_ctz(m));
    }
    i += 16;
  }
#endif
  // The block above may have moved i up to n, in which case there is nothing left to search.
  const void* p = i < n ? std::memchr(b + i, q, n - i) : nullptr;
  return p == nullptr ? n : static_cast<size_t>(static_cast<const char*>(p) - b);
}

size_t find(std::string_view b, size_t from, std::string_view term) {
  if (from >= b.size()) return npos;
  return b.find(term, from);
}

// Where a failed search for term should resume once more bytes are there.
size_t resumeAt(size_t n, size_t from, std::string_view term) {
  // The terminator may be split between two reads, so the search backs up by its length less one.
  // For "-->" with n = 10 and from = 4 it resumes at 8; it does not go back before from.
  return std::max(from, n >= term.size() - 1 ? n - (term.size() - 1) : 0);
}

}  // namespace

Reader::Reader(int64_t max) : src_(nullptr), max_(max <= 0 ? kDefaultMaxMessage : max) {
  // A frame of the largest size also needs its magic byte and length varint in the buffer, and the
  // spare 64 bytes hold them.
  capLimit_ = static_cast<uint64_t>(max_) + 64;
}

void Reader::SetMax(int64_t max) {
  max_ = max <= 0 ? kDefaultMaxMessage : max;
  // The limit does not drop below the buffer already allocated, which is not shrunk. With 65536
  // bytes allocated and a new max of 1000, the buffer may stay that large while messages are held
  // to 1000.
  capLimit_ = std::max<uint64_t>(static_cast<uint64_t>(max_) + 64, cap_);
}

// Keeps a pointer only, so the source has to outlive the Reader.
Reader::Reader(ByteSource& src, int64_t max) : Reader(max) {
  src_ = &src;
}

void Reader::consume(size_t n) {
  start_ += n;
  scanPos_ = 0;
  scanDepth_ = 0;
  subPos_ = 0;
  quote_ = 0;
}

StreamMessage Reader::take(bool proto, size_t off, size_t len, size_t skip) {
  StreamMessage m;
  m.proto = proto;
  // The copy must come before consume, which moves start_. For a frame with a one-byte length and
  // 5 bytes of message, off is 2, len 5 and skip 7.
  m.data.assign(buf_.get() + start_ + off, len);
  consume(skip);
  return m;
}

Result<std::span<char>> Reader::WriteSpace() {
  // Compacting a full buffer too keeps a message that fits the limit from
  // being refused only because it started late in the buffer.
  if (start_ > 0 && (start_ == end_ || start_ > cap_ / 2 || end_ == cap_)) {
    // Source and target may overlap, hence memmove. When the buffer has been used up this moves no
    // bytes and only resets the positions.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ > 0 && cap_ >= capLimit_) return Fail(ErrTooLarge);
    // Doubles up to the limit: with max = 100000 the buffer has 65536 bytes first and then 100064.
    const uint64_t want = cap_ == 0 ? std::min<uint64_t>(capLimit_, kFirstBuffer)
                                    : std::min<uint64_t>(static_cast<uint64_t>(cap_) * 2, capLimit_);
    auto nb = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(want));
    if (end_ > start_) std::memcpy(nb.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_ = std::move(nb);
    cap_ = static_cast<size_t>(want);
  }
  return std::span<char>(buf_.get() + end_, cap_ - end_);
}

void Reader::Commit(size_t n) {
  end_ = std::min(end_ + n, cap_);
}

Result<size_t> Reader::Feed(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto space = WriteSpace();
  if (!space) return std::unexpected(space.error());
  const size_t n = std::min(bytes.size(), space->size());
  std::memcpy(space->data(), bytes.data(), n);
  Commit(n);
  return n;
}

Status Reader::fill() {
  if (err_) return std::unexpected(*err_);
  if (src_ == nullptr) return Fail(ErrEndOfStream);
  auto space = WriteSpace();
  if (!space) return std::unexpected(space.error());
  ReadResult r = src_->Read(*space);
  // Bytes that arrive together with an error are committed first, so the messages they complete
  // are still delivered; a stored error comes out at a later fill.
  Commit(std::min(r.n, space->size()));
  if (r.err) {
    // A time-out is not stored, so the next call reads again. The copy into err_ has to precede
    // the move in the return below.
    if (!r.err->Is(ErrTimeout)) err_ = *r.err;
    if (r.n == 0) return std::unexpected(std::move(*r.err));
  }
  return {};
}

Result<StreamMessage> Reader::Next() {
  for (;;) {
    auto m = TryNext();
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m) return std::move(**m);
    if (auto st = fill(); !st) return std::unexpected(std::move(st.error()));
  }
}

Result<std::optional<StreamMessage>> Reader::protoFrame(const char* b, size_t n) {
  uint64_t len;
  size_t used;
  if (const ErrorId* e =
          detail::readVarint(reinterpret_cast<const unsigned char*>(b + 1), n - 1, len, used)) {
    // The length itself is cut off, which means waiting for more bytes, not failing.
    if (e == &ErrTruncated) return std::nullopt;
    return Fail(*e);
  }
  if (len > static_cast<uint64_t>(max_)) return Fail(ErrTooLarge);
  // used is at most n - 1, so the subtraction cannot go below zero.
  if (n - 1 - used < len) return std::nullopt;
  return take(true, 1 + used, static_cast<size_t>(len), 1 + used + static_cast<size_t>(len));
}

Result<std::optional<StreamMessage>> Reader::TryNext() {
  const uint64_t max = static_cast<uint64_t>(max_);
  while (start_ < end_) {
    const char* b = buf_.get() + start_;
    const size_t n = end_ - start_;
    const std::string_view v(b, n);
    const auto c = static_cast<unsigned char>(b[0]);
    if (c == 0xBF) return protoFrame(b, n);
    if (c != '<') {
      // Garbage ends at the nearest "<" or 0xBF, and with neither in sight all of it is dropped.
      // Both searches start at index 1, so at least one byte goes in each pass.
      const void* lt = std::memchr(b + 1, '<', n - 1);
      const size_t limit = lt ? static_cast<const char*>(lt) - b : n;
      const void* bf = std::memchr(b + 1, 0xBF, limit - 1);
      const size_t i = bf ? static_cast<const char*>(bf) - b : limit;
      consume(i);
      continue;
    }
    if (n < 2) return std::nullopt;
    if (b[1] == '?' || b[1] == '!') {
      if (ambiguous(v)) return std::nullopt;
      std::string_view term = v.starts_with("<?") ? "?>" : v.starts_with("<!--") ? "-->" : ">";
      const size_t from = std::max<size_t>(2, subPos_);
      const size_t at = find(v, from, term);
      if (at != npos) {
        consume(at + term.size());
        continue;
      }
      if (n > max) return Fail(ErrTooLarge);
      subPos_ = resumeAt(n, from, term);
      return std::nullopt;
    }
    if (b[1] == '/') {
      const size_t from = std::max<size_t>(2, subPos_);
      const size_t at = find(v, from, ">");
      if (at != npos) {
        consume(at + 1);
        continue;
      }
      // A terminator of one character cannot be split between reads, so the next search starts
      // with the new bytes.
      subPos_ = n;
      return std::nullopt;
    }
    size_t len = 0;
    if (scanElement(b, n, len) == Scan::kComplete) {
      // The buffer can hold more than max, so even a complete element needs the check.
      if (len > max) return Fail(ErrTooLarge);
      return take(false, 0, len, len);
    }
    // The unfinished element fills all n bytes and will be longer still, so there is no point in
    // waiting for its end.
    if (scanPos_ > max || n > max) return Fail(ErrTooLarge);
    return std::nullopt;
  }
  return std::nullopt;
}

// Tracks nesting by counting, without comparing tag names: in "<a><b/></a>" the depth goes to 1,
// stays there for the self-closed tag and falls to 0 at the end tag, giving len = 11. len is set
// only on kComplete.
Reader::Scan Reader::scanElement(const char* b, size_t n, size_t& len) {
  const std::string_view v(b, n);
  while (scanPos_ < n) {
    if (b[scanPos_] != '<') {
      const void* lt = std::memchr(b + scanPos_, '<', n - scanPos_);
      if (lt == nullptr) {
        scanPos_ = n;
        return Scan::kIncomplete;
      }
      scanPos_ = static_cast<const char*>(lt) - b;
      continue;
    }
    const std::string_view rest = v.substr(scanPos_);
    if (ambiguous(rest)) return Scan::kIncomplete;
    // A construct cut off by the end of the bytes leaves scanPos_ at its "<"
    // and remembers in subPos_ how far its terminator has been searched.
    auto skipTo = [&](size_t openLen, std::string_view term) {
      const size_t from = std::max(scanPos_ + openLen, subPos_);
      const size_t at = find(v, from, term);
      if (at == npos) {
        subPos_ = resumeAt(n, from, term);
        return false;
      }
      scanPos_ = at + term.size();
      subPos_ = 0;
      return true;
    };
    // Comments, CDATA and instructions are passed as a whole, because a "</a>" inside them must
    // not change the depth.
    if (rest.starts_with("<!--")) {
      if (!skipTo(4, "-->")) return Scan::kIncomplete;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skipTo(9, "]]>")) return Scan::kIncomplete;
    } else if (rest.starts_with("<?")) {
      if (!skipTo(2, "?>")) return Scan::kIncomplete;
    } else if (rest.starts_with("<!")) {
      if (!skipTo(2, ">")) return Scan::kIncomplete;
    } else if (rest.starts_with("</")) {
      if (!skipTo(2, ">")) return Scan::kIncomplete;
      if (--scanDepth_ <= 0) {
        len = scanPos_;
        return Scan::kComplete;
      }
    } else {
      // A start tag ends at the first ">" outside a quoted attribute value.
      size_t i = std::max(scanPos_ + 1, subPos_);
      // quote_ counts only when a cut-off tag is being resumed; a new tag starts outside quotes.
      char q = subPos_ != 0 ? quote_ : 0;
      size_t gt = npos;
      while (i < n) {
        if (q != 0) {
          i = quoteEnd(b, i, n, q);
          if (i == n) break;
          ++i;
          q = 0;
          continue;
        }
        i = tagStop(b, i, n);
        if (i == n) break;
        if (b[i] == '>') {
          gt = i;
          break;
        }
        q = b[i];
        ++i;
      }
      if (gt == npos) {
        // After a cut at `<a b="x>` the next call goes on inside the open quote, so the ">" in the
        // value does not end the tag.
        subPos_ = n;
        quote_ = q;
        return Scan::kIncomplete;
      }
      scanPos_ = gt + 1;
      subPos_ = 0;
      quote_ = 0;
      // A slash ending a quoted value is followed by its quote, so "/" right before ">" means a
      // self-closed tag. At depth 0 that tag is the whole message.
      if (b[gt - 1] == '/') {
        if (scanDepth_ == 0) {
          len = scanPos_;
          return Scan::kComplete;
        }
      } else {
        ++scanDepth_;
      }
    }
  }
  return Scan::kIncomplete;
}

}  // namespace kelb::takproto
