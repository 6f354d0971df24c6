// The schedule parser and the due rule of the maintenance loop's minute
// tick. One parser serves config saving, the retention API and the loop.
#include "server/frame/cron.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelb::server {
namespace {

// The pieces are views into s, so the text must outlive them. Runs of white space count as one
// gap, and an empty or blank text gives no fields. Reading stops at the seventh field, which is
// enough for parseCron to refuse the text.
std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
    // Anything past six fields is an error whatever follows.
    if (out.size() > 6) break;
  }
  return out;
}

// A signed decimal integer, the whole text, optional sign.
std::optional<int64_t> integer(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses trailing characters as well as numbers too large for 64 bits: "5x" converts 5 but
  // stops before the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A name of the table (any letter case), else an integer as written.
std::optional<int64_t> value(std::string_view s) {
  // Names have three letters, so other lengths go straight to the number parser. A three-digit
  // number misses the table and is then read as a number.
  if (s.size() == 3) {
    std::string up(s);
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto n = cronName(up)) return *n;
  }
  return integer(s);
}

}  // namespace

std::string cronQuote(std::string_view s) {
  // Validity is judged for the whole text: a single bad byte makes all bytes from 0x80 up appear
  // as hex, including those of well-formed characters.
  const bool utf8 = utf8::Valid(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Reads a comma list of items, each a value, a range or a star with an optional step, and collects
// the numbers in one set. Items may overlap. An empty item, as in "1,,2", is an error because it
// holds no number.
Result<cronField> parseCronField(std::string_view text, int lo, int hi) {
  cronField f;
  if (text == "*" || text == "?") {
    // Leaves the set empty and marks the field instead, because matches treats an unrestricted day
    // field differently from one that lists all its values.
    f.any = true;
    return f;
  }
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string_view base = item;
    int64_t step = 1;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      auto s = integer(item.substr(slash + 1));
      // A step of zero would keep the loop below in place, and a negative one would run it
      // backwards.
      if (!s || *s <= 0) return std::unexpected(Error(fmt::format("bad step in {}", cronQuote(item))));
      step = *s;
      base = item.substr(0, slash);
    }
    int64_t start = 0, end = 0;
    if (base == "*" || base == "?") {
      start = lo;
      end = hi;
    } else if (size_t dash = base.find('-'); dash == std::string_view::npos) {
      auto v = value(base);
      if (!v) return std::unexpected(Error(fmt::format("bad value {}", cronQuote(base))));
      start = *v;
      // A single value with a larger step runs on to the end of the field: "10/20" for minutes
      // gives 10, 30 and 50.
      end = step == 1 ? *v : hi;
    } else {
      auto l = value(base.substr(0, dash));
      auto r = value(base.substr(dash + 1));
      if (!l || !r) return std::unexpected(Error(fmt::format("bad range {}", cronQuote(base))));
      start = *l;
      end = *r;
    }
    // Weekday 7 is a second name for Sunday. "5-7" sets 5 and 6, and 7 % 7 sets 0. In the other
    // fields the remainder changes nothing, since values there stay at or below hi.
    const bool weekdaySeven = hi == 6 && end == 7;
    if (start < lo || (end > hi && !weekdaySeven) || start > end) {
      return std::unexpected(Error(fmt::format("{} is out of range {}-{}", cronQuote(base), lo, hi)));
    }
    // start and end lie within 0..63, so neither the sum nor the set overflows.
    for (int64_t v = start; v <= end; v += step) {
      f.vals.set(static_cast<size_t>(v % (hi + 1)));
      if (step > end - v) break;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

Result<cronSpec> parseCron(std::string_view text) {
  auto f = fieldsOf(text);
  if (f.size() != 5 && f.size() != 6) {
    return std::unexpected(
        Error("a schedule has 5 fields (minute hour day month weekday) or 6 with seconds first"));
  }
  // Index of the minute field: 0 with five fields, 1 with six, which steps over the seconds.
  const size_t o = f.size() - 5;
  cronSpec spec;
  struct Bound {
    cronField cronSpec::*field;
    int lo, hi;
  };
  // The order must follow the fields as written, because entry i says where field i is stored and
  // what range it has.
  static constexpr Bound kBounds[5] = {{&cronSpec::min, 0, 59},
                                       {&cronSpec::hour, 0, 23},
                                       {&cronSpec::dom, 1, 31},
                                       {&cronSpec::mon, 1, 12},
                                       {&cronSpec::dow, 0, 6}};
  for (size_t i = 0; i < 5; ++i) {
    auto parsed = parseCronField(f[o + i], kBounds[i].lo, kBounds[i].hi);
    if (!parsed) return std::unexpected(parsed.error());
    spec.*(kBounds[i].field) = *parsed;
  }
  return spec;
}

bool cronSpec::matches(const std::tm& t) const {
  // tm_mon counts from 0, while schedules count months from 1.
  if (!min.allows(t.tm_min) || !hour.allows(t.tm_hour) || !mon.allows(t.tm_mon + 1)) return false;
  if (dom.any || dow.any) return dom.allows(t.tm_mday) && dow.allows(t.tm_wday);
  return dom.allows(t.tm_mday) || dow.allows(t.tm_wday);
}

bool cronSpec::matches(std::chrono::system_clock::time_point t) const {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // A time that cannot be turned into calendar fields matches nothing.
  if (localtime_r(&tt, &local) == nullptr) return false;
  return matches(local);
}

bool scheduleDue(std::string_view text, std::chrono::system_clock::time_point t) {
  std::string_view s = utf8::TrimSpace(text);
  if (s.empty() || s == "-") return false;
  auto spec = parseCron(s);
  // A text that fails to parse is simply not due; validSchedule is where its error can be seen.
  return spec && spec->matches(t);
}

Status validSchedule(std::string_view text) {
  std::string_view s = utf8::TrimSpace(text);
  if (s.empty() || s == "-") return Ok();
  auto spec = parseCron(s);
  if (!spec) return std::unexpected(spec.error());
  return Ok();
}

}  // namespace kelb::server
