// Android's binary XML, as much of it as the manifest's identity needs:
// the string pools and the start elements with their attributes. Every
// field is read through one bounds-checked reader; a field beyond the end
// reads as 0, so the walk always ends within the data.
#include <vector>

#include "server/profiles/apk.hpp"

namespace kelb::server {

namespace {

constexpr uint16_t kAXMLDocument = 0x0003;
constexpr uint16_t kAXMLStringPool = 0x0001;
constexpr uint16_t kAXMLStartElement = 0x0102;
constexpr uint32_t kAXMLUTF8Flag = 0x100;
constexpr uint32_t kAXMLNoIndex = 0xFFFFFFFF;
constexpr uint8_t kAXMLTypeString = 0x03;
constexpr uint8_t kAXMLTypeIntDec = 0x10;
constexpr uint8_t kAXMLTypeIntHex = 0x11;
constexpr size_t kAXMLAttrBytes = 20;

uint8_t axmlU8(std::string_view d, size_t at) {
  return at < d.size() ? static_cast<uint8_t>(d[at]) : 0;
}

uint16_t axmlU16(std::string_view d, size_t at) {
  if (at > d.size() || d.size() - at < 2) return 0;
  return static_cast<uint16_t>(axmlU8(d, at) | axmlU8(d, at + 1) << 8);
}

uint32_t axmlU32(std::string_view d, size_t at) {
  if (at > d.size() || d.size() - at < 4) return 0;
  return static_cast<uint32_t>(axmlU16(d, at)) | static_cast<uint32_t>(axmlU16(d, at + 2)) << 16;
}

void axmlAppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether n bytes from at lie inside d, without overflow.
bool axmlFits(std::string_view d, size_t at, size_t n) {
  return at <= d.size() && d.size() - at >= n;
}

const std::string& axmlEntry(const std::vector<std::string>& table, uint32_t index) {
  static const std::string none;
  return index < table.size() ? table[index] : none;
}

// The decoded strings of all pools together stay below this, so that pools
// whose offsets all name one long string cannot make many copies of it.
constexpr size_t kAXMLTableBytes = 16u << 20;
// The strings of all pools together: tiny pools announcing many strings
// each (read as empty ones) would otherwise fill memory and time.
constexpr size_t kAXMLTableStrings = 2 * kMaxAXMLStrings;

// The string at pos as readAXMLString reads it; false when its decoded
// form would pass budget bytes (nothing is decoded then).
bool axmlString(std::string_view data, size_t pos, bool utf8, size_t budget, std::string& out) {
  out.clear();
  if (pos >= data.size()) return true;
  if (utf8) {
    // The length in characters (one or two bytes), then the length in bytes.
    size_t p = pos;
    p += (axmlU8(data, p) & 0x80) ? 2 : 1;
    if (!axmlFits(data, p, 1)) return true;
    size_t n = axmlU8(data, p);
    if (n & 0x80) {
      if (!axmlFits(data, p, 2)) return true;
      n = ((n & 0x7F) << 8) | axmlU8(data, p + 1);
      p += 2;
    } else {
      p += 1;
    }
    if (!axmlFits(data, p, n)) return true;
    if (n > budget) return false;
    out.assign(data.substr(p, n));
    return true;
  }
  if (!axmlFits(data, pos, 2)) return true;
  size_t p = pos;
  size_t n = axmlU16(data, p);
  p += 2;
  if (n & 0x8000) {
    if (!axmlFits(data, p, 2)) return true;
    n = ((n & 0x7FFF) << 16) | axmlU16(data, p);
    p += 2;
  }
  if (n > (data.size() - p) / 2) return true;
  // At most three bytes of UTF-8 a unit (a pair of units gives four).
  if (n > budget / 3) return false;
  out.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = axmlU16(data, p + 2 * i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const uint32_t lo = axmlU16(data, p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo < 0xE000) {
        axmlAppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    axmlAppendUTF8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  out.shrink_to_fit();
  return true;
}

// A field's value as found: a string of the table (by index, so that
// nothing is copied until the end), or a number.
struct axmlFound {
  enum Kind { None, Empty, Index, Number } kind = None;
  uint32_t index = 0;
  int32_t number = 0;
};

void axmlPut(const std::vector<std::string>& table, const axmlFound& f, std::string& field) {
  switch (f.kind) {
    case axmlFound::None:
      return;
    case axmlFound::Empty:
      field.clear();
      return;
    case axmlFound::Index:
      field = axmlEntry(table, f.index);
      return;
    case axmlFound::Number:
      field = std::to_string(f.number);
      return;
  }
}

}  // namespace

std::string readAXMLString(std::string_view data, size_t pos, bool utf8) {
  std::string out;
  (void)axmlString(data, pos, utf8, data.size() * 2, out);
  return out;
}

void parseAXML(std::string_view data, apkDetails& d) {
  if (data.size() < 8 || axmlU16(data, 0) != kAXMLDocument) return;
  std::vector<std::string> table;
  size_t tableBytes = 0;
  axmlFound package, versionName, versionCode, minSDK, label;
  auto finish = [&] {
    axmlPut(table, package, d.Package);
    axmlPut(table, versionName, d.VersionName);
    axmlPut(table, versionCode, d.VersionCode);
    axmlPut(table, minSDK, d.MinSDK);
    axmlPut(table, label, d.Label);
  };
  size_t p = axmlU16(data, 2);
  while (p <= data.size() && data.size() - p >= 8) {
    const uint16_t type = axmlU16(data, p);
    const size_t header = axmlU16(data, p + 2);
    const size_t size = axmlU32(data, p + 4);
    if (size < 8 || size > data.size() - p) break;
    if (type == kAXMLStringPool) {
      const uint32_t count = axmlU32(data, p + 8);
      if (count > kMaxAXMLStrings || table.size() + count > kAXMLTableStrings) break;
      const bool utf8 = (axmlU32(data, p + 16) & kAXMLUTF8Flag) != 0;
      const size_t strings = p + axmlU32(data, p + 20);
      table.reserve(table.size() + count);
      bool full = false;
      std::string s;
      for (uint32_t i = 0; i < count && !full; ++i) {
        // An offset table that runs past the data gives empty strings.
        const size_t off = axmlU32(data, p + header + 4 * static_cast<size_t>(i));
        full = !axmlString(data, strings + off, utf8, kAXMLTableBytes - tableBytes, s);
        tableBytes += s.size();
        table.push_back(std::move(s));
      }
      if (full) break;
    } else if (type == kAXMLStartElement) {
      const std::string& element = axmlEntry(table, axmlU32(data, p + 20));
      axmlFound* fields[3] = {nullptr, nullptr, nullptr};
      const char* names[3] = {"", "", ""};
      if (element == "manifest") {
        fields[0] = &package, names[0] = "package";
        fields[1] = &versionName, names[1] = "versionName";
        fields[2] = &versionCode, names[2] = "versionCode";
      } else if (element == "uses-sdk") {
        fields[0] = &minSDK, names[0] = "minSdkVersion";
      } else if (element == "application") {
        fields[0] = &label, names[0] = "label";
      }
      const size_t start = axmlU16(data, p + 24);
      size_t step = axmlU16(data, p + 26);
      if (step == 0) step = kAXMLAttrBytes;
      const size_t count = fields[0] ? axmlU16(data, p + 28) : 0;
      // Attributes are read inside their chunk: overlapping ones (a tiny
      // attribute size) then cost no more than the chunk's bytes.
      const std::string_view chunk = data.substr(0, p + size);
      for (size_t i = 0; i < count; ++i) {
        const size_t a = p + 16 + start + i * step;
        if (!axmlFits(chunk, a, kAXMLAttrBytes)) break;
        const std::string& name = axmlEntry(table, axmlU32(data, a + 4));
        int which = -1;
        for (int k = 0; k < 3; ++k)
          if (fields[k] && name == names[k]) which = k;
        if (which < 0) continue;
        const uint32_t raw = axmlU32(data, a + 8);
        const uint8_t dataType = axmlU8(data, a + 15);
        const uint32_t value = axmlU32(data, a + 16);
        if (fields[which] == &label && dataType != kAXMLTypeString) continue;
        axmlFound f;
        if (raw != kAXMLNoIndex && raw < table.size()) {
          f = {axmlFound::Index, raw, 0};
        } else if (dataType == kAXMLTypeIntDec || dataType == kAXMLTypeIntHex) {
          f = {axmlFound::Number, 0, static_cast<int32_t>(value)};
        } else if (dataType == kAXMLTypeString && value < table.size()) {
          f = {axmlFound::Index, value, 0};
        } else {
          f = {axmlFound::Empty, 0, 0};
        }
        *fields[which] = f;
      }
    }
    p += size;
  }
  finish();
}

}  // namespace kelb::server
