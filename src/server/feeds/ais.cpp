/*
 * Reads AIS radio sentences and turns ship records into CoT events. AisDecoder::Line checks a
 * sentence, joins the fragments of a split message, unpacks the payload with aisArmor and passes
 * the bits to decode, which files the values in a record per vessel. A message with a usable
 * position returns a copy of that record; one without a position is only stored, and its values go
 * out with a later position. Line holds the lock through all these steps, and the private helpers
 * rely on it. aisEvent works on such a keyed record alone and needs no decoder state.
 */
#include "server/feeds/ais.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cot/number.hpp"
#include "json/writer.hpp"

namespace kelb::server {

namespace {

// Gives 0 for empty, partly numeric or overflowing text. Line relies on this: a fragment number or
// count of 0 fails its range check.
int readInt(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

const boost::json::value* member(const VesselRecord& v, std::string_view key) {
  return v.if_contains(key);
}

void addRemark(std::string& out, std::string_view a, std::string_view b) {
  if (!out.empty()) out += ", ";
  out += a;
  out += b;
}

std::string integerText(double v) {
  return fmt::format("{}", static_cast<int64_t>(std::trunc(v)));
}

}  // namespace

std::optional<double> anyNum(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) {
    double d = v->get_double();
    if (!cot::Finite(d)) return std::nullopt;
    return d;
  }
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) {
    std::string_view s = utf8::TrimSpace(std::string_view(v->get_string()));
    if (s.empty()) return std::nullopt;
    double d = cot::parseFloat(s, std::numeric_limits<double>::quiet_NaN());
    if (!cot::Finite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::string anyStr(const boost::json::value* v) {
  if (!v) return {};
  if (v->is_string()) {
    // Surrounding @ signs are AIS padding and go before the spaces do: "ROSE @@" first becomes
    // "ROSE " and then "ROSE".
    std::string_view s = v->get_string();
    while (!s.empty() && s.front() == '@') s.remove_prefix(1);
    while (!s.empty() && s.back() == '@') s.remove_suffix(1);
    return std::string(utf8::TrimSpace(s));
  }
  std::string out;
  if (v->is_int64()) return fmt::format("{}", v->get_int64());
  if (v->is_uint64()) return fmt::format("{}", v->get_uint64());
  if (v->is_double()) {
    if (!json::AppendDouble(out, v->get_double())) return {};
    return out;
  }
  return {};
}

std::optional<cot::Event> aisEvent(const VesselRecord& v, std::chrono::nanoseconds stale) {
  auto mmsi = anyNum(member(v, "MMSI"));
  auto lat = anyNum(member(v, "LATITUDE"));
  auto lon = anyNum(member(v, "LONGITUDE"));
  if (!mmsi || *mmsi <= 0 || !lat || !lon) return std::nullopt;
  // The AIS marks for an unknown position, latitude 91 and longitude 181, fall outside these
  // bounds; exactly 0,0 is refused as well.
  if (*lat < -90 || *lat > 90 || *lon < -180 || *lon > 180 || (*lat == 0 && *lon == 0)) return std::nullopt;
  const std::string id = integerText(*mmsi);
  auto typeNum = anyNum(member(v, "TYPE"));
  const int64_t ship = typeNum ? static_cast<int64_t>(std::trunc(*typeNum)) : 0;
  // A ship type that no branch names, such as 0 or 99, keeps this general type; 74 lies between 70
  // and 79 and gives a-n-S-X-M-C.
  std::string_view type = "a-n-S-X";
  if (ship == 30) {
    type = "a-n-S-X-F";
  } else if (ship == 31 || ship == 32 || ship == 52) {
    type = "a-n-S-X-M-T-U";
  } else if (ship == 35) {
    type = "a-n-S-C";
  } else if (ship == 36 || ship == 37) {
    type = "a-n-S-X-R";
  } else if (ship == 51) {
    type = "a-n-S-X-L";
  } else if (ship >= 60 && ship <= 69) {
    type = "a-n-S-X-M-P";
  } else if (ship >= 70 && ship <= 79) {
    type = "a-n-S-X-M-C";
  } else if (ship >= 80 && ship <= 89) {
    type = "a-n-S-X-M-O";
  }

  cot::Event ev = cot::New("MMSI-" + id, std::string(type), "m-g", stale);
  ev.Point.Lat = *lat;
  ev.Point.Lon = *lon;
  ev.Point.Hae = 0;
  ev.Point.Ce = cot::kUnknown;
  ev.Point.Le = cot::kUnknown;
  ev.Detail().Children.reserve(3);

  const std::string name = anyStr(member(v, "NAME"));
  const std::string callsign = anyStr(member(v, "CALLSIGN"));
  ev.Detail().AddNew("contact", "callsign",
                     !name.empty()       ? name
                     : !callsign.empty() ? callsign
                                         : "MMSI " + id);
  xmltree::Node& track = ev.Detail().AddNew("track");
  auto course = [&](const char* key) -> std::optional<double> {
    auto d = anyNum(member(v, key));
    if (d && *d >= 0 && *d < 360) return d;
    return std::nullopt;
  };
  // A COG of 360 means not available in AIS, so it fails the range test and HEADING stands in.
  auto c = course("COG");
  if (!c) c = course("HEADING");
  if (c) track.SetAttr("course", cot::FormatFloat(*c));
  // The bound is strict: position stores a raw 1022 as 102.2, which gets no speed here.
  if (auto sog = anyNum(member(v, "SOG")); sog && *sog >= 0 && *sog < 102.2)
    track.SetAttr("speed", cot::FormatFloat(*sog * cot::kKnot));

  std::string remarks = "MMSI " + id;
  if (auto imo = anyNum(member(v, "IMO")); imo && *imo > 0) addRemark(remarks, "IMO ", integerText(*imo));
  if (!callsign.empty()) addRemark(remarks, "Call sign ", callsign);
  if (std::string dest = anyStr(member(v, "DEST")); !dest.empty()) addRemark(remarks, "Destination ", dest);
  if (ship > 0) addRemark(remarks, "Ship type ", fmt::format("{}", ship));
  ev.Detail().AddNew("remarks").Text = std::move(remarks);
  return ev;
}

// XORs the bytes between the first character and the last *, then compares the result with the two
// hex digits that follow: in !AB*03, 41 hex XOR 42 hex is 03. The length test keeps both digits
// inside the text.
bool nmeaChecksumOK(std::string_view s) {
  std::size_t star = s.rfind('*');
  if (star == std::string_view::npos || star == 0 || s.size() < star + 3) return false;
  unsigned want = 0;
  auto r = std::from_chars(s.data() + star + 1, s.data() + star + 3, want, 16);
  if (r.ec != std::errc() || r.ptr != s.data() + star + 3) return false;
  unsigned sum = 0;
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  return sum == want;
}

// Reads the most significant bit first. Bits past the end count as 0 and are never fetched: over
// the bits 101, u(1, 4) reads 0100 and gives 4.
uint32_t AisBits::u(std::size_t start, std::size_t n) const {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v <<= 1;
    if (start + i < bits.size()) v |= bits[start + i];
  }
  return v;
}

int32_t AisBits::s(std::size_t start, std::size_t n) const {
  uint32_t v = u(start, n);
  // Two's complement by hand: 101 in three bits is 5, its top bit is set, and 5 - 8 gives -3. The
  // n < 32 test keeps the shift defined.
  if (n > 0 && n < 32 && (v & (1u << (n - 1))))
    return static_cast<int32_t>(v) - static_cast<int32_t>(1u << n);
  return static_cast<int32_t>(v);
}

std::string AisBits::text(std::size_t start, std::size_t n) const {
  if (start >= bits.size()) return {};
  // Only whole characters are read: 120 bits asked for where 100 remain give 16. Below, a value
  // under 32 gains 64, so 1 becomes A, while 48 is already the digit 0.
  std::size_t count = n / 6;
  if (bits.size() - start < n) count = (bits.size() - start) / 6;
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t v = u(start + i * 6, 6);
    out += static_cast<char>(v < 32 ? v + 64 : v);
  }
  while (!out.empty() && (out.back() == '@' || out.back() == ' ')) out.pop_back();
  return std::string(utf8::TrimSpace(out));
}

std::optional<AisBits> aisArmor(std::string_view payload, int fill) {
  AisBits b;
  b.bits.reserve(payload.size() * 6);
  for (unsigned char c : payload) {
    int v = static_cast<int>(c) - 48;
    // The character codes skip a stretch after W, which the 8 closes: w is 119, less 48 is 71,
    // less 8 is 63. The next letter, x, gives 64 and the whole payload is refused.
    if (v > 40) v -= 8;
    if (v < 0 || v > 63) return std::nullopt;
    for (int i = 5; i >= 0; --i) b.bits.push_back(static_cast<uint8_t>((v >> i) & 1));
  }
  if (fill > 0 && static_cast<std::size_t>(fill) <= b.bits.size()) b.bits.resize(b.bits.size() - fill);
  return b;
}

std::optional<VesselRecord> AisDecoder::Line(std::string_view line, Clock::time_point now) {
  line = utf8::TrimSpace(line);
  if (std::size_t bs = line.rfind('\\'); bs != std::string_view::npos) line = line.substr(bs + 1);
  if (line.size() < 10 || line.front() != '!' || !nmeaChecksumOK(line)) return std::nullopt;
  std::string_view kind = line.substr(3, 3);
  if (kind != "VDM" && kind != "VDO") return std::nullopt;
  std::string_view body = line.substr(0, line.rfind('*'));
  std::array<std::string_view, 7> f{};
  std::size_t n = 0, start = 0;
  for (;;) {
    std::size_t comma = body.find(',', start);
    if (n < f.size()) f[n] = body.substr(start, comma == std::string_view::npos ? comma : comma - start);
    ++n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n < 7) return std::nullopt;
  const int count = readInt(f[1]), number = readInt(f[2]), fill = readInt(f[6]);
  if (number < 1 || number > count || count > 9) return std::nullopt;

  std::lock_guard lk(mu_);
  // Both transports forget silent vessels; the check is cheap but not free.
  if (!expiryStarted_) {
    expiryStarted_ = true;
    lastExpiry_ = now;
  } else if (now - lastExpiry_ > kExpireEvery) {
    lastExpiry_ = now;
    expireLocked(kSilent, now);
  }
  std::string payload;
  if (count == 1) {
    payload = std::string(f[5]);
  } else {
    // Sequence id and channel together name a split message, so messages sent at the same time on
    // two channels stay apart.
    std::string key = fmt::format("{}/{}", f[3], f[4]);
    if (number == 1) {
      // Only a new key can grow the table, so outdated entries go first and then, if it is still
      // full, the oldest one.
      if (!pending_.contains(key)) {
        std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.at > kFragmentWindow; });
        if (pending_.size() >= kMaxPending) {
          auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
            return a.second.at < b.second.at;
          });
          pending_.erase(oldest);
        }
      }
      Part& p = pending_[key];
      p.parts.assign(1, std::string(f[5]));
      p.at = now;
      return std::nullopt;
    }
    auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    Part& p = it->second;
    // Fragments must arrive in order: number 3 needs two stored parts, else the message is
    // dropped. p.at stays the time of the first fragment, so the window covers the whole message.
    if (p.parts.size() != static_cast<std::size_t>(number - 1) || now - p.at > kFragmentWindow) {
      pending_.erase(it);
      return std::nullopt;
    }
    p.parts.emplace_back(f[5]);
    if (number < count) return std::nullopt;
    for (const std::string& s : p.parts) payload += s;
    pending_.erase(it);
  }
  auto bits = aisArmor(payload, fill);
  // The first 38 bits hold the type and the MMSI, which decode reads for every message. fill is
  // from the line in hand, the last fragment of a joined message.
  if (!bits || bits->size() < 38) return std::nullopt;
  return decode(*bits, now);
}

// Finds or makes the record of one vessel and marks it as heard now. The caller holds mu_. Room is
// made before the new entry goes in, so that entry cannot be the one dropped.
AisDecoder::Vessel& AisDecoder::vessel(uint32_t mmsi, Clock::time_point now) {
  auto it = vessels_.find(mmsi);
  if (it == vessels_.end()) {
    if (vessels_.size() >= kMaxVessels) {
      expireLocked(kSilent, now);
      if (vessels_.size() >= kMaxVessels) {
        // The longest-silent tenth goes, so that a full table costs one
        // partial sort per many new vessels rather than one per line.
        std::vector<std::pair<Clock::time_point, uint32_t>> ages;
        ages.reserve(vessels_.size());
        for (const auto& [k, v] : vessels_) ages.emplace_back(v.last, k);
        // At least 1, as drop - 1 below would wrap round at 0. nth_element then puts the oldest
        // entries in front without sorting them.
        std::size_t drop = std::max<std::size_t>(1, kMaxVessels / 10);
        std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
        for (std::size_t i = 0; i < drop; ++i) vessels_.erase(ages[i].second);
      }
    }
    it = vessels_.emplace(mmsi, Vessel{}).first;
    it->second.rec["MMSI"] = static_cast<double>(mmsi);
  }
  it->second.last = now;
  return it->second;
}

std::optional<VesselRecord> AisDecoder::position(Vessel& v, int32_t lon, int32_t lat, uint32_t sog,
                                                 uint32_t cog, uint32_t heading) {
  // There are 600000 raw units to a degree, so 30000000 is 50 degrees. A value out of range
  // returns before the record is touched, and the last good position stays.
  const double la = lat / 600000.0, lo = lon / 600000.0;
  if (la < -90 || la > 90 || lo < -180 || lo > 180) return std::nullopt;
  VesselRecord& r = v.rec;
  r["LATITUDE"] = la;
  r["LONGITUDE"] = lo;
  // Unavailable values are erased, or an old speed would go out with the new position. A raw 123
  // is stored as 12.3 knots.
  if (sog >= 1023) {
    r.erase("SOG");
  } else {
    r["SOG"] = sog / 10.0;
  }
  if (cog >= 3600) {
    r.erase("COG");
  } else {
    r["COG"] = cog / 10.0;
  }
  if (heading >= 360) {
    r.erase("HEADING");
  } else {
    r["HEADING"] = static_cast<double>(heading);
  }
  return r;
}

std::optional<VesselRecord> AisDecoder::decode(const AisBits& b, Clock::time_point now) {
  const uint32_t type = b.u(0, 6);
  const uint32_t mmsi = b.u(8, 30);
  if (mmsi == 0) return std::nullopt;
  const std::size_t n = b.size();
  switch (type) {
    case 1:
    case 2:
    case 3: {
      // The last field read ends at 128 + 9 = 137. Testing the length before calling vessel()
      // keeps a cut-off message from adding an entry.
      if (n < 137) return std::nullopt;
      Vessel& v = vessel(mmsi, now);
      return position(v, b.s(61, 28), b.s(89, 27), b.u(50, 10), b.u(116, 12), b.u(128, 9));
    }
    case 18: {
      if (n < 133) return std::nullopt;
      Vessel& v = vessel(mmsi, now);
      return position(v, b.s(57, 28), b.s(85, 27), b.u(46, 10), b.u(112, 12), b.u(124, 9));
    }
    case 19: {
      if (n < 271) return std::nullopt;
      Vessel& v = vessel(mmsi, now);
      // Stored before the position is judged, so name and type are kept even if position gives
      // none.
      if (std::string name = b.text(143, 120); !name.empty()) v.rec["NAME"] = name;
      v.rec["TYPE"] = static_cast<double>(b.u(263, 8));
      return position(v, b.s(57, 28), b.s(85, 27), b.u(46, 10), b.u(112, 12), b.u(124, 9));
    }
    case 5: {
      // DEST would end at 422, so a message of 420 bits is let in and text gives 19 of the 20
      // characters. An empty text leaves the earlier value.
      if (n < 420) return std::nullopt;
      Vessel& v = vessel(mmsi, now);
      if (uint32_t imo = b.u(40, 30); imo != 0) v.rec["IMO"] = static_cast<double>(imo);
      if (std::string cs = b.text(70, 42); !cs.empty()) v.rec["CALLSIGN"] = cs;
      if (std::string name = b.text(112, 120); !name.empty()) v.rec["NAME"] = name;
      v.rec["TYPE"] = static_cast<double>(b.u(232, 8));
      if (std::string dest = b.text(302, 120); !dest.empty()) v.rec["DEST"] = dest;
      return std::nullopt;
    }
    case 24: {
      Vessel& v = vessel(mmsi, now);
      // A message too short for a part number counts as part 0, where text finds nothing to read.
      // Even then the vessel's time is refreshed.
      const uint32_t part = n < 40 ? 0 : b.u(38, 2);
      if (part == 0) {
        if (std::string name = b.text(40, 120); !name.empty()) v.rec["NAME"] = name;
      } else if (part == 1 && n >= 132) {
        v.rec["TYPE"] = static_cast<double>(b.u(40, 8));
        if (std::string cs = b.text(90, 42); !cs.empty()) v.rec["CALLSIGN"] = cs;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// An age of 0 forgets every vessel, whatever its time. The caller holds mu_; Line comes here
// directly because expire would lock it again.
void AisDecoder::expireLocked(std::chrono::nanoseconds age, Clock::time_point now) {
  std::erase_if(vessels_, [&](const auto& kv) { return age.count() == 0 || now - kv.second.last > age; });
}

void AisDecoder::expire(std::chrono::nanoseconds age, Clock::time_point now) {
  std::lock_guard lk(mu_);
  expireLocked(age, now);
}

std::size_t AisDecoder::vessels() const {
  std::lock_guard lk(mu_);
  return vessels_.size();
}

// The count can include messages past their window, as these are cleared only when a later
// fragment arrives.
std::size_t AisDecoder::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace kelb::server
