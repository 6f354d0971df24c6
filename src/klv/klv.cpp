/*
 * Cuts a metadata buffer into whole sets and decodes one set at a time into a UAS record. FindAll
 * searches for the key and uses the length behind it to step from set to set; Parse then walks the
 * tag, length and value of the items inside one set. Each item goes to set, which writes most
 * values straight into the record but collects corner values in a CornerAcc, because Corners can
 * be built only after the last item.
 */
#include "klv/klv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "base/utf8.hpp"

namespace kelb::klv {

namespace {

// The last microsecond of the year 9999: later stamps are left out rather
// than carried into times that no calendar text can show.
constexpr std::int64_t kMaxMicros = 253402300799999999;

// Reads big-endian bytes: 01 02 gives 258, and empty input gives 0. Beyond 8 bytes the leading
// ones are shifted out unnoticed, so callers bound the length first.
std::uint64_t unsignedBE(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// The corner values seen while one set is decoded: the full corners (bit 0
// for tag 82) and the offsets from the frame centre (bit 0 for tag 26).
struct CornerAcc {
  std::array<double, 8> full{};
  unsigned fullMask = 0;
  std::array<double, 8> offset{};
  unsigned offsetMask = 0;
};

// Stores one item. A numeric item of the wrong length is dropped without an error, so one odd item
// does not cost the whole set, and unknown tags fall through the same way. When a tag repeats, the
// later usable value replaces the earlier one.
void set(UAS& u, std::uint64_t tag, std::string_view v, CornerAcc& acc) {
  const std::size_t n = v.size();
  auto signedIn = [&](std::size_t len, double range, double& out) {
    if (n != len) return false;
    auto [ok, x] = scaleS(v, range);
    if (ok) out = x;
    return ok;
  };
  switch (tag) {
    case 2:
      if (n == 8) {
        std::uint64_t us = unsignedBE(v);
        // Compared while still unsigned: a stamp with its top bit set would turn negative in the
        // cast and slip under the limit.
        if (us <= static_cast<std::uint64_t>(kMaxMicros)) {
          u.Time = klv::Time(std::chrono::microseconds(static_cast<std::int64_t>(us)));
        }
      }
      break;
    case 3:
      u.Mission.assign(v);
      break;
    case 4:
      u.TailNumber.assign(v);
      break;
    case 10:
      u.Designation.assign(v);
      break;
    case 11:
      u.SensorName.assign(v);
      break;
    case 5:
      if (n == 2) {
        u.Heading = scaleU(v, 0, 360);
        u.HasHeading = true;
      }
      break;
    case 6:
    case 7: {
      // Any length is allowed, but past 8 bytes the value no longer fits
      // the integer it is read into: such items are not taken.
      if (n < 1 || n > 8) break;
      auto [ok, x] = scaleS(v, tag == 6 ? 40 : 100);
      (tag == 6 ? u.Pitch : u.Roll) = ok ? x : 0;
      break;
    }
    case 13:
      if (signedIn(4, 180, u.SensorLat)) u.HasSensor = true;
      break;
    case 14:
      if (!signedIn(4, 360, u.SensorLon)) u.HasSensor = false;
      break;
    case 15:
      if (n == 2) {
        u.SensorAlt = scaleU(v, -900, 19000);
        u.HasAlt = true;
      }
      break;
    case 16:
      if (n == 2) {
        u.HFOV = scaleU(v, 0, 180);
        u.HasFOV = true;
      }
      break;
    case 17:
      if (n == 2) u.VFOV = scaleU(v, 0, 180);
      break;
    case 18:
      if (n == 4) {
        u.SensorRelAzimuth = scaleU(v, 0, 360);
        u.HasRelAz = true;
      }
      break;
    case 19:
      if (signedIn(4, 360, u.SensorRelElev)) u.HasRelElev = true;
      break;
    case 20:
      if (n == 4) u.SensorRelRoll = scaleU(v, 0, 360);
      break;
    case 21:
      if (n == 4) {
        u.SlantRange = scaleU(v, 0, 5000000);
        u.HasSlant = true;
      }
      break;
    case 23:
      if (signedIn(4, 180, u.FrameLat)) u.HasFrame = true;
      break;
    case 24:
      if (!signedIn(4, 360, u.FrameLon)) u.HasFrame = false;
      break;
    case 25:
      if (n == 2) {
        u.FrameElev = scaleU(v, -900, 19000);
        u.HasFrameElevation = true;
      }
      break;
    case 56:
      if (n == 1) {
        u.GroundSpeed = static_cast<unsigned char>(v[0]);
        u.HasGroundSpeed = true;
      }
      break;
    case 75:
      if (n == 2) {
        u.SensorHAE = scaleU(v, -900, 19000);
        u.HasHAE = true;
      }
      break;
    default:
      // Index and mask bit are the distance from the first tag, even for latitudes and odd for
      // longitudes. Tag 29 gives i = 3, the longitude of point 2. The bit is set only when the
      // value was usable.
      if (tag >= 26 && tag <= 33) {
        const auto i = static_cast<unsigned>(tag - 26);
        if (signedIn(2, 0.15, acc.offset[i])) acc.offsetMask |= 1u << i;
      } else if (tag >= 82 && tag <= 89) {
        const auto i = static_cast<unsigned>(tag - 82);
        if (signedIn(4, i % 2 == 0 ? 180 : 360, acc.full[i])) acc.fullMask |= 1u << i;
      }
      break;
  }
}

// The ST 0601 checksum: a 16-bit sum of the bytes before the checksum's
// value, those at even positions in the high byte.
std::uint16_t checksum(std::string_view b) {
  // The sum wraps at 16 bits. Bytes 01 02 03 give 0x0100 + 0x0002 + 0x0300 = 0x0402. Positions
  // count from the start of b, so b has to begin at the key.
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]));
    sum = static_cast<std::uint16_t>(sum + (i % 2 == 0 ? c << 8 : c));
  }
  return sum;
}

// The searcher is built once: the key is fixed.
const std::boyer_moore_horspool_searcher<std::string_view::const_iterator>& keySearcher() {
  static const std::boyer_moore_horspool_searcher<std::string_view::const_iterator> s(kUASKey.begin(),
                                                                                      kUASKey.end());
  return s;
}

}  // namespace

Result<BER> ber(std::string_view b) {
  if (b.empty()) return Fail(ErrShortLength);
  auto first = static_cast<unsigned char>(b[0]);
  if (first < 0x80) return BER{first, 1};
  std::size_t n = first & 0x7f;
  // A bare 0x80 announces no length bytes and is refused. Four bytes at most keep the value below
  // 2^32, so sums with it cannot overflow 64 bits. 82 01 00 gives value 256 and used 3.
  if (n == 0 || n > 4 || b.size() - 1 < n) return Fail(ErrBadLength);
  return BER{unsignedBE(b.substr(1, n)), n + 1};
}

double scaleU(std::string_view b, double min, double max) {
  const double v = static_cast<double>(unsignedBE(b));
  // The largest raw value lands exactly on max. b must not be empty, or top would be 0 and the
  // division meaningless; set checks the length before each call.
  const double top = std::ldexp(1.0, static_cast<int>(8 * b.size())) - 1;
  return v * (max - min) / top + min;
}

std::pair<bool, double> scaleS(std::string_view b, double range) {
  const std::size_t n = b.size();
  if (n == 0 || n > 8) return {false, 0};
  std::uint64_t raw = unsignedBE(b);
  const unsigned bits = static_cast<unsigned>(8 * n);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  if (raw == sign) return {false, 0};
  std::int64_t v;
  // Below 64 bits the sign bit is subtracted from the rest: 0xFFFF gives 0x7FFF - 0x8000 = -1. At
  // 64 bits that subtraction would overflow, so the bits are converted directly.
  if (bits == 64) {
    v = static_cast<std::int64_t>(raw);
  } else {
    v = static_cast<std::int64_t>(raw & (sign - 1)) - static_cast<std::int64_t>(raw & sign);
  }
  // With this divisor the largest value reaches half the range: 0x7FFF with range 40 gives 32767 *
  // 40 / 65534 = 20.
  const double den = std::ldexp(1.0, static_cast<int>(bits)) - 2;
  return {true, static_cast<double>(v) * range / den};
}

std::vector<std::string_view> FindAll(std::string_view b) {
  std::vector<std::string_view> out;
  const auto& search = keySearcher();
  auto at = b.begin();
  while (at != b.end()) {
    auto [found, keyEnd] = search(at, b.end());
    if (found == b.end()) break;
    std::string_view rest(keyEnd, b.end());
    auto len = ber(rest);
    if (!len || len->value > rest.size() - len->used) break;
    const std::size_t total = kUASKey.size() + len->used + static_cast<std::size_t>(len->value);
    out.push_back(std::string_view(found, found + static_cast<std::ptrdiff_t>(total)));
    // Continues behind the whole set, so key bytes that happen to occur inside a value do not
    // start another set.
    at = found + static_cast<std::ptrdiff_t>(total);
  }
  return out;
}

Result<UAS> Parse(std::string_view ls) {
  if (ls.size() <= kUASKey.size() || !ls.starts_with(kUASKey)) return Fail(ErrNotLocalSet);
  std::string_view rest = ls.substr(kUASKey.size());
  auto len = ber(rest);
  if (!len) return std::unexpected(len.error());
  rest.remove_prefix(len->used);
  if (rest.size() < len->value) return Fail(ErrTruncated);
  const std::size_t valueStart = kUASKey.size() + len->used;
  const std::string_view value = rest.substr(0, static_cast<std::size_t>(len->value));

  UAS u;
  CornerAcc acc;
  std::size_t i = 0;
  while (i < value.size()) {
    std::uint64_t tag = 0;
    // A tag holds 7 bits per byte, and a set top bit means another byte follows: 81 02 is tag 130.
    // A tag that needs a fifth byte or is cut off by the end of the value fails.
    for (int k = 0;; ++k) {
      if (k == 4 || i >= value.size()) return Fail(ErrBadTag);
      auto c = static_cast<unsigned char>(value[i++]);
      tag = (tag << 7) | (c & 0x7f);
      if (!(c & 0x80)) break;
    }
    auto ilen = ber(value.substr(i));
    if (!ilen) return std::unexpected(ilen.error());
    i += ilen->used;
    if (ilen->value > value.size() - i) return Fail(ErrPastEnd);
    const std::string_view item = value.substr(i, static_cast<std::size_t>(ilen->value));
    // i now points at the item's value, so the summed bytes run from the key through this item's
    // own tag and length.
    if (tag == 1 && item.size() == 2) {
      if (checksum(ls.substr(0, valueStart + i)) != unsignedBE(item)) return Fail(ErrChecksum);
    }
    set(u, tag, item, acc);
    i += item.size();
  }

  // Runs after the loop so that the order of the items does not matter. Full corners win over
  // offsets, and either kind needs all eight numbers; otherwise Corners stays empty. With FrameLat
  // 47.5, an offset of 0.01 gives latitude 47.51.
  if (acc.fullMask == 0xff) {
    for (std::size_t p = 0; p < 4; ++p) u.Corners.push_back({acc.full[2 * p], acc.full[2 * p + 1]});
  } else if (acc.offsetMask == 0xff && u.HasFrame) {
    for (std::size_t p = 0; p < 4; ++p) {
      u.Corners.push_back({u.FrameLat + acc.offset[2 * p], u.FrameLon + acc.offset[2 * p + 1]});
    }
  }
  return u;
}

std::string UAS::Name() const {
  for (const std::string* s : {&Designation, &TailNumber, &Mission}) {
    std::string_view t = utf8::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

}  // namespace kelb::klv
