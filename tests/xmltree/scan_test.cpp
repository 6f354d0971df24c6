// The sixteen-byte tests flag exactly the bytes their byte rules name, at
// every place in the register, and a short piece loaded into a register is
// judged like the same bytes one at a time.
#include "xmltree/scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(KELB_XMLTREE_SSE2)

namespace kelb::xmltree {
namespace {

bool nameStop(unsigned char c) {
  return c <= 0x20 || c == '"' || c == '\'' || c == '/' || c == '<' || c == '=' || c == '>';
}
bool valueStop(unsigned char c, char stop) {
  return c < 0x20 || c >= 0x80 || c == '&' || c == static_cast<unsigned char>(stop);
}
bool writeStop(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '&' || c == '"' || c == '<' || c == '>';
}
bool nonNameChar(unsigned char c) {
  const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '.' || c == '-';
  return !ok;
}

enum Test { kNameStops, kValueDouble, kValueSingle, kText, kWrite, kNonName, kTests };

const char* const kNames[] = {
    "name stops",  "value stops, double quote", "value stops, single quote", "text stops",
    "write stops", "non-name characters"};

uint32_t run(int t, __m128i v) {
  switch (t) {
    case kNameStops:
      return nameStops(v);
    case kValueDouble:
      return valueStops(v, '"');
    case kValueSingle:
      return valueStops(v, '\'');
    case kText:
      return valueStops(v, '<');
    case kWrite:
      return writeStops(v);
    default:
      return nonNameChars(v);
  }
}

bool rule(int t, unsigned char c) {
  switch (t) {
    case kNameStops:
      return nameStop(c);
    case kValueDouble:
      return valueStop(c, '"');
    case kValueSingle:
      return valueStop(c, '\'');
    case kText:
      return valueStop(c, '<');
    case kWrite:
      return writeStop(c);
    default:
      return nonNameChar(c);
  }
}

TEST(Scan, EveryByteAtEveryPlace) {
  for (int t = 0; t < kTests; ++t) {
    for (int b = 0; b < 256; ++b) {
      for (int at = 0; at < 16; ++at) {
        // The other bytes are a letter, which no test flags.
        std::string s(16, 'q');
        s[at] = static_cast<char>(b);
        const uint32_t want = rule(t, static_cast<unsigned char>(b)) ? 1u << at : 0u;
        ASSERT_EQ(run(t, load16(s.data())), want) << kNames[t] << " byte " << b << " at " << at;
      }
    }
  }
}

TEST(Scan, ShortPiecesJudgedByTheirOwnBytes) {
  for (int t = 0; t < kTests; ++t) {
    for (size_t n = 0; n < 16; ++n) {
      for (int b = 0; b < 256; ++b) {
        for (size_t at = 0; at < n; ++at) {
          // Read from the end of a buffer so that a load past the piece would
          // show under the address sanitizer.
          std::string buf(n, 'q');
          buf[at] = static_cast<char>(b);
          auto* heap = new char[n];
          std::memcpy(heap, buf.data(), n);
          const bool flagged = run(t, loadShort(heap, n)) != 0;
          delete[] heap;
          ASSERT_EQ(flagged, rule(t, static_cast<unsigned char>(b)))
              << kNames[t] << " n " << n << " at " << at;
        }
      }
      if (n == 0) {
        EXPECT_EQ(run(t, loadShort(nullptr, 0)), 0u) << kNames[t];
      }
    }
  }
}

TEST(Scan, NoneOfLooksAtEveryByte) {
  // Lengths around the register size, one flagged byte at each place.
  for (size_t n = 1; n < 50; ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string s(n, 'q');
      s[at] = '<';
      EXPECT_FALSE(noneOf(s, writeStops)) << n << " " << at;
    }
    EXPECT_TRUE(noneOf(std::string(n, 'q'), writeStops)) << n;
  }
  EXPECT_TRUE(noneOf(std::string_view(), writeStops));
}

}  // namespace
}  // namespace kelb::xmltree

#endif
