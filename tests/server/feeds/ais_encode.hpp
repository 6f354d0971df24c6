// AIS sentences built from field values laid out as ITU-R M.1371 places
// them, so that the decoder's tests state the values they expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelb::server::test {

// Collects message fields as single bits, most significant first, and packs them six at a time
// into payload characters. The message builders append fields in transmission order, so a field's
// place follows from the widths before it. The finished payload then goes through vdm, which adds
// the sentence fields, and nmeaSentence, which appends the checksum.
class AisWriter {
 public:
  AisWriter& u(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((v >> i) & 1));
    return *this;
  }
  // Masking keeps the low n bits of the two's complement, so -1 in 8 bits becomes 0xFF. n must
  // stay below 64 for the shift to be defined.
  AisWriter& s(int64_t v, int n) { return u(static_cast<uint64_t>(v) & ((uint64_t{1} << n) - 1), n); }
  // Six-bit text, padded with "@" to n bits.
  AisWriter& text(std::string_view t, int n) {
    for (int i = 0; i < n / 6; ++i) {
      char c = i < static_cast<int>(t.size()) ? t[i] : '@';
      // "A" (65) becomes 1 and "@" becomes 0, while digits and space keep their codes, so "1"
      // stays 49.
      int v = c >= 64 ? c - 64 : c;
      u(static_cast<uint64_t>(v & 63), 6);
    }
    return *this;
  }
  std::size_t size() const { return bits_.size(); }
  // The armoured payload and its fill bits.
  std::pair<std::string, int> payload() const {
    std::vector<uint8_t> b = bits_;
    // 168 bits need no fill; 424 bits leave a remainder of 4, so 2 zero bits are added, giving 71
    // characters.
    int fill = static_cast<int>((6 - b.size() % 6) % 6);
    b.resize(b.size() + fill, 0);
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 6) {
      int v = 0;
      for (int k = 0; k < 6; ++k) v = v << 1 | b[i + k];
      // Values 0 to 39 map to "0" through "W", and 40 to 63 map to "`" through "w", skipping the
      // codes between.
      out += static_cast<char>(v < 40 ? v + 48 : v + 56);
    }
    return {out, fill};
  }

 private:
  std::vector<uint8_t> bits_;
};

inline std::string nmeaSentence(std::string_view body) {
  unsigned sum = 0;
  // Starts at 1 because the checksum leaves out the leading "!".
  for (std::size_t i = 1; i < body.size(); ++i) sum ^= static_cast<unsigned char>(body[i]);
  return fmt::format("{}*{:02X}", body, sum);
}

inline std::string vdm(std::string_view payload, int fill, int count = 1, int number = 1,
                       std::string_view seq = "", std::string_view talker = "AI",
                       std::string_view kind = "VDM") {
  return nmeaSentence(fmt::format("!{}{},{},{},{},A,{},{}", talker, kind, count, number, seq, payload, fill));
}

struct ClassA {
  int type = 1;
  uint32_t mmsi = 0;
  double lat = 0, lon = 0;
  uint32_t sog = 0, cog = 0, heading = 0;  // raw values
};

inline AisWriter classA(const ClassA& a) {
  AisWriter w;
  w.u(a.type, 6).u(0, 2).u(a.mmsi, 30).u(0, 4).s(0, 8).u(a.sog, 10).u(0, 1);
  // Positions are sent in 1/600000 degree; the cast cuts towards zero, so a decoded value can
  // differ by up to one such step.
  w.s(static_cast<int64_t>(a.lon * 600000), 28).s(static_cast<int64_t>(a.lat * 600000), 27);
  w.u(a.cog, 12).u(a.heading, 9).u(60, 6).u(0, 2).u(0, 3).u(0, 1).u(0, 19);
  return w;
}

inline std::string classASentence(const ClassA& a) {
  auto [p, fill] = classA(a).payload();
  return vdm(p, fill);
}

// A type 5 message (424 bits), split into two fragments.
inline std::vector<std::string> staticVoyage(uint32_t mmsi, uint32_t imo, std::string_view callsign,
                                             std::string_view name, int shipType, std::string_view dest,
                                             std::string_view seq = "3") {
  AisWriter w;
  w.u(5, 6).u(0, 2).u(mmsi, 30).u(0, 2).u(imo, 30).text(callsign, 42).text(name, 120).u(shipType, 8);
  w.u(0, 9).u(0, 9).u(0, 6).u(0, 6).u(1, 4).u(0, 4).u(0, 5).u(0, 5).u(0, 6).u(0, 8).text(dest, 120).u(0, 1).u(
      0, 1);
  auto [p, fill] = w.payload();
  // The first 40 characters carry 240 whole bits, so that fragment has fill 0; the remaining 31
  // carry the fill bits.
  std::string a = p.substr(0, 40), b = p.substr(40);
  return {vdm(a, 0, 2, 1, seq), vdm(b, fill, 2, 2, seq)};
}

}  // namespace kelb::server::test
