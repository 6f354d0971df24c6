#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "qr/qr.hpp"

namespace kelb::qr {

namespace {

// Error-correction codewords per block and number of blocks, indexed by level
// (L, M, Q, H) and version (index 0 unused).
constexpr std::array<std::array<std::int8_t, 41>, 4> kECCPerBlock{{
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};

constexpr std::array<std::array<std::int8_t, 41>, 4> kBlocks{{
    {-1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};

// Level bits of the format information, indexed by L, M, Q, H.
constexpr std::array<int, 4> kFormatBits{1, 0, 3, 2};

// Modules left for data and error correction once every function pattern of
// the version is drawn.
constexpr int rawDataModules(int v) {
  int r = (16 * v + 128) * v + 64;
  if (v >= 2) {
    const int a = v / 7 + 2;
    r -= (25 * a - 10) * a - 55;
    if (v >= 7) r -= 36;
  }
  return r;
}

constexpr int dataCodewords(int v, int e) {
  return rawDataModules(v) / 8 - kECCPerBlock[e][v] * kBlocks[e][v];
}

constexpr int countBits(int v) {
  return v <= 9 ? 8 : 16;
}

// GF(256) with the reducing polynomial 0x11D; alpha = 2.
struct Field {
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  constexpr Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  constexpr std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
};
constexpr Field kField;

// Coefficients of the monic generator polynomial with roots alpha^0 ..
// alpha^(degree-1), highest power first, leading 1 left out.
std::vector<std::uint8_t> generator(int degree) {
  std::vector<std::uint8_t> g(degree, 0);
  g[degree - 1] = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    // Multiply by (x - root).
    for (int j = 0; j < degree; ++j) {
      g[j] = kField.mul(g[j], root);
      if (j + 1 < degree) g[j] ^= g[j + 1];
    }
    root = kField.mul(root, 2);
  }
  return g;
}

std::vector<std::uint8_t> remainder(std::span<const std::uint8_t> data, const std::vector<std::uint8_t>& g) {
  std::vector<std::uint8_t> r(g.size(), 0);
  for (std::uint8_t b : data) {
    const std::uint8_t factor = b ^ r[0];
    r.erase(r.begin());
    r.push_back(0);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] ^= kField.mul(g[i], factor);
  }
  return r;
}

class BitBuffer {
 public:
  void append(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
  }
  std::size_t size() const { return bits_.size(); }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(bits_.size() / 8, 0);
    for (std::size_t i = 0; i < out.size() * 8; ++i) out[i / 8] |= bits_[i] << (7 - i % 8);
    return out;
  }

 private:
  std::vector<std::uint8_t> bits_;
};

}  // namespace

// Draws a symbol into a Code; a friend of Code so that it may fill the grids.
struct Builder {
  Code& c;

  void finish(int mask) {
    applyMask(mask);
    drawFormat(mask);
    c.mask_ = mask;
  }

  void start(int version, int level) {
    c.version_ = version;
    c.level_ = level;
    c.size_ = version * 4 + 17;
    const std::size_t cells = static_cast<std::size_t>(c.size_) * c.size_;
    c.modules_.assign(cells, 0);
    c.function_.assign(cells, 0);
    drawFunctionPatterns();
  }

  std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * c.size_ + x; }

  void setFunction(int x, int y, bool dark) {
    c.modules_[at(x, y)] = dark;
    c.function_[at(x, y)] = 1;
  }

  void drawFunctionPatterns() {
    const int n = c.size_;
    for (int i = 0; i < n; ++i) {
      setFunction(6, i, i % 2 == 0);
      setFunction(i, 6, i % 2 == 0);
    }
    drawFinder(3, 3);
    drawFinder(n - 4, 3);
    drawFinder(3, n - 4);

    const auto pos = alignmentPositions();
    const std::size_t k = pos.size();
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        if ((i == 0 && j == 0) || (i == 0 && j == k - 1) || (i == k - 1 && j == 0)) continue;
        drawAlignment(pos[i], pos[j]);
      }
    }
    drawFormat(0);
    drawVersion();
  }

  void drawFinder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= c.size_ || y >= c.size_) continue;
        const int d = std::max(std::abs(dx), std::abs(dy));
        setFunction(x, y, d != 2 && d != 4);
      }
    }
  }

  void drawAlignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }

  std::vector<int> alignmentPositions() const {
    const int v = c.version_;
    if (v == 1) return {};
    const int n = v / 7 + 2;
    const int step = (8 * v + 3 * n + 5) / (4 * n - 4) * 2;
    std::vector<int> pos(n);
    pos[0] = 6;
    for (int i = n - 1, p = c.size_ - 7; i >= 1; --i, p -= step) pos[i] = p;
    return pos;
  }

  void drawFormat(int mask) {
    const int data = kFormatBits[c.level_] << 3 | mask;
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    const int bits = (data << 10 | rem) ^ 0x5412;
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };

    for (int i = 0; i <= 5; ++i) setFunction(8, i, bit(i));
    setFunction(8, 7, bit(6));
    setFunction(8, 8, bit(7));
    setFunction(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) setFunction(14 - i, 8, bit(i));

    const int n = c.size_;
    for (int i = 0; i < 8; ++i) setFunction(n - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) setFunction(8, n - 15 + i, bit(i));
    setFunction(8, n - 8, true);
  }

  void drawVersion() {
    if (c.version_ < 7) return;
    int rem = c.version_;
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const long bits = static_cast<long>(c.version_) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      const bool dark = ((bits >> i) & 1) != 0;
      const int a = c.size_ - 11 + i % 3, b = i / 3;
      setFunction(a, b, dark);
      setFunction(b, a, dark);
    }
  }

  void placeCodewords(const std::vector<std::uint8_t>& data) {
    const int n = c.size_;
    const std::size_t total = data.size() * 8;
    std::size_t i = 0;
    for (int right = n - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;
      const bool upward = ((right + 1) & 2) == 0;
      for (int vert = 0; vert < n; ++vert) {
        const int y = upward ? n - 1 - vert : vert;
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          if (c.function_[at(x, y)]) continue;
          if (i < total) {
            c.modules_[at(x, y)] = (data[i / 8] >> (7 - i % 8)) & 1;
            ++i;
          }
        }
      }
    }
  }

  void applyMask(int mask) {
    const int n = c.size_;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        bool invert = false;
        switch (mask) {
          case 0:
            invert = (x + y) % 2 == 0;
            break;
          case 1:
            invert = y % 2 == 0;
            break;
          case 2:
            invert = x % 3 == 0;
            break;
          case 3:
            invert = (x + y) % 3 == 0;
            break;
          case 4:
            invert = (x / 3 + y / 2) % 2 == 0;
            break;
          case 5:
            invert = x * y % 2 + x * y % 3 == 0;
            break;
          case 6:
            invert = (x * y % 2 + x * y % 3) % 2 == 0;
            break;
          default:
            invert = ((x + y) % 2 + x * y % 3) % 2 == 0;
            break;
        }
        if (invert && !c.function_[at(x, y)]) c.modules_[at(x, y)] ^= 1;
      }
    }
  }

  // Lengths of the last seven finished runs of a line, newest first; used to
  // spot the 1:1:3:1:1 ratio of a finder with light on either side.
  struct History {
    int size;
    std::array<int, 7> runs{};

    void push(int length) {
      if (runs[0] == 0) length += size;  // the light margin before the line
      for (int i = 6; i > 0; --i) runs[i] = runs[i - 1];
      runs[0] = length;
    }
    int count() const {
      const int n = runs[1];
      const bool core = n > 0 && runs[2] == n && runs[3] == n * 3 && runs[4] == n && runs[5] == n;
      return (core && runs[0] >= n * 4 && runs[6] >= n ? 1 : 0) +
             (core && runs[6] >= n * 4 && runs[0] >= n ? 1 : 0);
    }
    int terminate(bool dark, int length) {
      if (dark) {
        push(length);
        length = 0;
      }
      length += size;
      push(length);
      return count();
    }
  };

  long penalty() const {
    const int n = c.size_;
    long result = 0;
    // Rows (pass 0) then columns (pass 1).
    for (int pass = 0; pass < 2; ++pass) {
      for (int a = 0; a < n; ++a) {
        bool color = false;
        int run = 0;
        History h{n};
        for (int b = 0; b < n; ++b) {
          const bool m = pass == 0 ? c.modules_[at(b, a)] : c.modules_[at(a, b)];
          if (m == color) {
            ++run;
            if (run == 5)
              result += 3;
            else if (run > 5)
              ++result;
          } else {
            h.push(run);
            if (!color) result += h.count() * 40;
            color = m;
            run = 1;
          }
        }
        result += h.terminate(color, run) * 40;
      }
    }
    for (int y = 0; y + 1 < n; ++y) {
      for (int x = 0; x + 1 < n; ++x) {
        const auto m = c.modules_[at(x, y)];
        if (m == c.modules_[at(x + 1, y)] && m == c.modules_[at(x, y + 1)] &&
            m == c.modules_[at(x + 1, y + 1)])
          result += 3;
      }
    }
    long dark = 0;
    for (auto m : c.modules_) dark += m;
    const long total = static_cast<long>(n) * n;
    const long k = (std::labs(dark * 20 - total * 10) + total - 1) / total - 1;
    result += k * 10;
    return result;
  }
};

namespace {

std::vector<std::uint8_t> addErrorCorrection(const std::vector<std::uint8_t>& data, int v, int e) {
  const int blocks = kBlocks[e][v];
  const int ecc = kECCPerBlock[e][v];
  const int total = rawDataModules(v) / 8;
  const int shortBlocks = blocks - total % blocks;
  const int shortLen = total / blocks;

  const auto g = generator(ecc);
  std::vector<std::vector<std::uint8_t>> dataBlocks, eccBlocks;
  std::size_t k = 0;
  for (int i = 0; i < blocks; ++i) {
    const int len = shortLen - ecc + (i < shortBlocks ? 0 : 1);
    std::span<const std::uint8_t> d(data.data() + k, len);
    k += len;
    dataBlocks.emplace_back(d.begin(), d.end());
    eccBlocks.push_back(remainder(d, g));
  }

  std::vector<std::uint8_t> out;
  out.reserve(total);
  const int longData = shortLen - ecc + 1;
  for (int i = 0; i < longData; ++i)
    for (const auto& b : dataBlocks)
      if (i < static_cast<int>(b.size())) out.push_back(b[i]);
  for (int i = 0; i < ecc; ++i)
    for (const auto& b : eccBlocks) out.push_back(b[i]);
  return out;
}

}  // namespace

bool Code::Dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= size_ || y >= size_) return false;
  return modules_[static_cast<std::size_t>(y) * size_ + x] != 0;
}

bool Code::IsFunction(int x, int y) const {
  if (x < 0 || y < 0 || x >= size_ || y >= size_) return false;
  return function_[static_cast<std::size_t>(y) * size_ + x] != 0;
}

Result<Code> EncodeBytes(std::span<const std::uint8_t> data, int level) {
  if (level < LevelL || level > LevelH) return Fail(ErrBadLevel);

  const auto needed = [&](int v) { return 4 + countBits(v) + 8 * static_cast<long>(data.size()); };
  int version = 0;
  for (int v = 1; v <= 40; ++v) {
    if (needed(v) <= 8L * dataCodewords(v, level)) {
      version = v;
      break;
    }
  }
  if (version == 0) return Fail(ErrDataTooLong);
  for (int e = level + 1; e <= LevelH; ++e)
    if (needed(version) <= 8L * dataCodewords(version, e)) level = e;

  const std::size_t capacity = 8 * static_cast<std::size_t>(dataCodewords(version, level));
  BitBuffer bb;
  bb.append(0b0100, 4);
  bb.append(static_cast<std::uint32_t>(data.size()), countBits(version));
  for (std::uint8_t b : data) bb.append(b, 8);
  bb.append(0, static_cast<int>(std::min<std::size_t>(4, capacity - bb.size())));
  bb.append(0, static_cast<int>((8 - bb.size() % 8) % 8));
  for (std::uint32_t pad = 0xEC; bb.size() < capacity; pad ^= 0xEC ^ 0x11) bb.append(pad, 8);

  Code code;
  Builder b{code};
  b.start(version, level);
  b.placeCodewords(addErrorCorrection(bb.bytes(), version, level));

  int best = 0;
  long bestPenalty = std::numeric_limits<long>::max();
  for (int m = 0; m < 8; ++m) {
    b.applyMask(m);
    b.drawFormat(m);
    const long p = b.penalty();
    if (p < bestPenalty) {
      best = m;
      bestPenalty = p;
    }
    b.applyMask(m);
  }
  b.finish(best);
  return code;
}

Result<Code> EncodeBytes(std::string_view data, int level) {
  return EncodeBytes(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), level);
}

}  // namespace kelb::qr
