// Sixteen bytes at a time: the byte tests that the XML reader and writer run
// over every name and value, and that the stream reader runs to find where an
// element ends. Each test only picks candidates; callers look at a flagged
// byte with their exact tables, so a test may flag more than it must but
// never less. Without SSE2 the callers keep to their byte loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KELB_XMLTREE_SSE2 1
#endif

namespace kelb::xmltree {

#if defined(KELB_XMLTREE_SSE2)

inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint32_t maskOf(__m128i m) {
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}

inline __m128i eq(__m128i v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// The n < 16 bytes at p in one register, each byte at least once, the rest
// filled with 'a', a byte that no test below flags. Only the n bytes are
// read.
inline __m128i loadShort(const char* p, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return _mm_set_epi64x(static_cast<int64_t>(b), static_cast<int64_t>(a));
  }
  constexpr uint64_t kFill = 0x6161616161616161ull;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return _mm_set_epi64x(static_cast<int64_t>(kFill),
                          static_cast<int64_t>((static_cast<uint64_t>(b) << 32) | a));
  }
  uint64_t w = kFill;
  if (n > 0) {
    w = (w & ~0xFFFFFFull) | static_cast<unsigned char>(p[0]) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  return _mm_set_epi64x(static_cast<int64_t>(kFill), static_cast<int64_t>(w));
}

// Bytes that may end a name: anything up to the space, and " ' / < = >.
inline uint32_t nameStops(__m128i v) {
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v);
  const __m128i q = _mm_or_si128(eq(v, '"'), eq(v, '\''));
  const __m128i s = _mm_or_si128(eq(v, '/'), eq(v, '<'));
  const __m128i t = _mm_or_si128(eq(v, '='), eq(v, '>'));
  return maskOf(_mm_or_si128(_mm_or_si128(low, q), _mm_or_si128(s, t)));
}

// Bytes that a value or text scan must look at: controls, non-ASCII bytes,
// "&" and the byte that ends the scan.
inline uint32_t valueStops(__m128i v, char stop) {
  // Signed, every byte from 0x80 up is below 0x20 as well.
  const __m128i odd = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return maskOf(_mm_or_si128(odd, _mm_or_si128(eq(v, '&'), eq(v, stop))));
}

// Bytes that the writer may have to change in a value or a text: controls,
// non-ASCII bytes, & < > and the double quote.
inline uint32_t writeStops(__m128i v) {
  const __m128i odd = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i a = _mm_or_si128(eq(v, '&'), eq(v, '"'));
  const __m128i b = _mm_or_si128(eq(v, '<'), eq(v, '>'));
  return maskOf(_mm_or_si128(odd, _mm_or_si128(a, b)));
}

// Bytes that are not ASCII name characters (letters, digits, _ : . -).
inline uint32_t nonNameChars(__m128i v) {
  // Signed compares: bytes from 0x80 up are negative and match no range.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                      _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i punct =
      _mm_or_si128(_mm_or_si128(eq(v, '_'), eq(v, ':')), _mm_or_si128(eq(v, '.'), eq(v, '-')));
  return maskOf(_mm_or_si128(_mm_or_si128(alpha, digit), punct)) ^ 0xFFFFu;
}

// Whether test flags no byte of s.
template <typename Test>
inline bool noneOf(std::string_view s, Test test) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 16) return test(loadShort(p, n)) == 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (test(load16(p + i)) != 0) return false;
  }
  return i == n || test(load16(p + n - 16)) == 0;
}

#endif

}  // namespace kelb::xmltree
