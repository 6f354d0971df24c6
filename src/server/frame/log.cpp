/*
 * Turns log records into single lines of text or JSON and hands them to a sink. A Logger from
 * NewLogger leads to a LineHandler, which builds the whole line in a buffer of the calling thread
 * and takes its lock just for the write. The process-wide gJSON flag picks the format line by
 * line. Text lines keep attributes in the order given, while JSON lines merge them by key and sort
 * them. FormatTextLine and FormatJSONLine use the same builders but return the line.
 */
#include "server/frame/log.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelb::server {
namespace {

// Shared by all handlers of the process. Relaxed access is enough, as no other data is published
// through the flag.
std::atomic<bool> gJSON{false};

// "2026-12-14 12:00:05" in UTC; the text of the last second is kept per thread.
void appendSecond(std::string& out, int64_t sec, char sep) {
  thread_local int64_t lastSec = INT64_MIN;
  thread_local char lastSep = 0;
  thread_local char text[20];
  // The separator belongs to the cached state: a thread that writes a text line and then an RFC
  // 3339 time within one second needs both forms.
  if (sec != lastSec || sep != lastSep) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // format_to_n writes no terminating zero, hence the fixed length of 19 at the append below.
    fmt::format_to_n(text, sizeof text, "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
    lastSec = sec;
    lastSep = sep;
  }
  out.append(text, 19);
}

// Rounds down where C++ division rounds towards zero: -1 by 1000000000 gives -1, not 0. Times
// before the epoch thus keep a fraction that is not negative, here 999999999.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction removed.
void appendRFC3339(std::string& out, int64_t ns) {
  int64_t sec = floorDiv(ns, 1000000000);
  int64_t frac = ns - sec * 1000000000;
  appendSecond(out, sec, 'T');
  if (frac != 0) {
    char digits[10];
    // The padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005".
    fmt::format_to_n(digits, sizeof digits, "{:09d}", frac);
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  out += 'Z';
}

// Fraction of v/unit with trailing zeros removed ("1.5", "2").
void appendScaled(std::string& out, uint64_t v, uint64_t unit, int digits) {
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string f = fmt::format("{:0{}d}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

// Durations as Go writes them: 0s, 150ns, 1.5µs, 2.25ms, 1.5s, 2m3s, 1h0m0s.
void appendDuration(std::string& out, int64_t ns) {
  if (ns == 0) {
    out += "0s";
    return;
  }
  // The smallest int64_t has no positive counterpart, so 1 is added before negating and again
  // afterwards in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendScaled(out, u, 1000, 3);
    out += "µs";
  } else if (u < 1000000000) {
    appendScaled(out, u, 1000000, 6);
    out += "ms";
  } else {
    // Hours and minutes are split off, and the rest within the minute keeps its fraction:
    // 3661500000000 ns gives h 1, m 1 and 1.5, written "1h1m1.5s".
    uint64_t sec = u / 1000000000, h = sec / 3600, m = sec / 60 % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are written, minutes follow even when they are zero.
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    appendScaled(out, u % 60000000000ULL, 1000000000, 9);
    out += 's';
  }
}

void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

// Refuses characters a reader could not see or that would change the layout: controls, spaces
// other than the plain one, zero-width and direction marks, private use and noncharacters.
// appendQuoted writes these as escapes.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) return false;
  if (c != ' ' && utf8::IsSpace(c)) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return false;
  // The mask catches the last two code points of each plane, such as 0xFFFE and 0x1FFFF.
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  fmt::format_to(std::back_inserter(out), "{}{:0{}x}", prefix, v, width);
}

// Walks ASCII byte by byte and the rest character by character. The index moves on by the decoded
// length, so a multi-byte character is either copied whole or escaped whole.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            appendHex(out, "\\x", b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t c = utf8::Decode(s, i, len);
    // A real U+FFFD in the text is three bytes long; comparing with them keeps it from being
    // reported as a bad byte.
    if (c == utf8::kReplacement && len == 1 && s.substr(i, 3) != utf8::kReplacementUTF8) {
      appendHex(out, "\\x", b, 2);
    } else if (!printable(c)) {
      if (c <= 0xFFFF) {
        appendHex(out, "\\u", c, 4);
      } else {
        appendHex(out, "\\U", c, 8);
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// A carriage return is quoted like a line feed: unquoted, it could make a
// value look like the start of a forged line; so is every other control
// byte (terminal escapes, NUL), which outside clients can put in their ids.
void appendQuoteValue(std::string& out, std::string_view s) {
  // An empty value is quoted too, so that it shows as "" after the equals sign. Spaces, quotes and
  // equals signs would blur where a value ends and the next key starts.
  bool plain = !s.empty();
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == ' ' || c == '"' || c == '=' || b < 0x20 || b == 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += s;
  } else {
    appendQuoted(out, s);
  }
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          if (b < 0x20) {
            appendHex(out, "\\u", b, 4);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t c = utf8::Decode(s, i, len);
    if (c == utf8::kReplacement && len == 1 && s.substr(i, 3) != utf8::kReplacementUTF8) {
      // A JSON string cannot carry a stray byte, so each one is replaced and its value is lost,
      // unlike in appendQuoted.
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // Legal in JSON, but line ends in older JavaScript, so they are escaped.
      appendHex(out, "\\u", c, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendJSONValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::Text:
      appendJSONString(out, v.text());
      break;
    case LogValue::Kind::Int:
    // JSON gets a duration as a plain count of nanoseconds: what a text line shows as 1.5s is
    // 1500000000 here.
    case LogValue::Kind::Duration:
      out += std::to_string(v.integer());
      break;
    case LogValue::Kind::Uint:
      out += std::to_string(v.unsignedInteger());
      break;
    case LogValue::Kind::Bool:
      out += v.flag() ? "true" : "false";
      break;
    case LogValue::Kind::Real:
      // JSON has no number for NaN or the infinities, so they are written as strings.
      if (std::isfinite(v.real())) {
        fmt::format_to(std::back_inserter(out), "{}", v.real());
      } else {
        std::string t;
        appendReal(t, v.real());
        appendJSONString(out, t);
      }
      break;
    case LogValue::Kind::Time: {
      std::string t;
      appendRFC3339(t, v.integer());
      appendJSONString(out, t);
      break;
    }
  }
}

const char* levelText(Level l) {
  int v = static_cast<int>(l);
  // The thresholds also give levels between the named ones a label: 6 prints as WARN. INFO and
  // WARN are padded to five characters so that messages line up.
  if (v >= 8) return "ERROR";
  if (v >= 4) return "WARN ";
  if (v < 0) return "DEBUG";
  return "INFO ";
}

const char* levelJSON(Level l) {
  int v = static_cast<int>(l);
  if (v >= 8) return "error";
  if (v >= 4) return "warn";
  if (v < 0) return "debug";
  return "info";
}

int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void appendTextLine(std::string& out, Level level, std::chrono::system_clock::time_point t,
                    std::string_view msg, std::span<const OwnedLogAttr> bound,
                    std::span<const LogAttr> attrs) {
  appendSecond(out, floorDiv(nanos(t), 1000000000), ' ');
  out += ' ';
  out += levelText(level);
  out += ' ';
  // A carriage return would let a message forge a line of its own on a
  // terminal, so it is treated like a line feed.
  for (char c : msg) out += (c == '\n' || c == '\r') ? ' ' : c;
  // Scratch space for values that are not text. The view taken from it holds until the next
  // attribute, and the value is written out before that.
  thread_local std::string text;
  auto one = [&](const LogAttr& a) {
    out += ' ';
    out += a.key;
    out += '=';
    std::string_view v;
    if (a.value.kind() == LogValue::Kind::Text) {
      v = a.value.text();
    } else {
      text.clear();
      a.value.AppendText(text);
      v = text;
    }
    appendQuoteValue(out, v);
  };
  // Bound attributes come before those of the call. A key present in both appears twice in a text
  // line.
  for (const auto& a : bound) one(a.view());
  for (const auto& a : attrs) one(a);
  out += '\n';
}

void appendJSONLine(std::string& out, Level level, std::chrono::system_clock::time_point t,
                    std::string_view msg, std::span<const OwnedLogAttr> bound,
                    std::span<const LogAttr> attrs) {
  // members refers to this text by view, so it must stay unchanged until the line is written.
  std::string timeText;
  appendRFC3339(timeText, nanos(t));
  std::vector<LogAttr> members;
  members.reserve(3 + bound.size() + attrs.size());
  members.push_back({"level", levelJSON(level)});
  members.push_back({"msg", msg});
  members.push_back({"time", std::string_view(timeText)});
  // The last value of a key wins and takes the place of the earlier one: a bound user=a and a
  // call's user=b leave a single member with b. This holds for level, msg and time as well.
  auto put = [&](const LogAttr& a) {
    for (auto& m : members) {
      if (m.key == a.key) {
        m.value = a.value;
        return;
      }
    }
    members.push_back(a);
  };
  for (const auto& a : bound) put(a.view());
  for (const auto& a : attrs) put(a);
  // put has made the keys unique, so the order depends on the keys alone, and the three standard
  // members are sorted in among the others.
  std::stable_sort(members.begin(), members.end(),
                   [](const LogAttr& a, const LogAttr& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  for (const auto& m : members) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, m.key);
    out += ':';
    appendJSONValue(out, m.value);
  }
  out += "}\n";
}

class LineHandler final : public LogHandler {
 public:
  explicit LineHandler(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  void Handle(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
              std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs) override {
    // Reused from line to line to save allocations; being per thread, it can be filled before the
    // lock is taken.
    thread_local std::string line;
    line.clear();
    if (gJSON.load(std::memory_order_relaxed)) {
      appendJSONLine(line, level, t, msg, bound, attrs);
    } else {
      appendTextLine(line, level, t, msg, bound, attrs);
    }
    // Keeps lines from threads that share this handler from mixing in the sink.
    std::lock_guard lock(mu_);
    if (sink_) sink_->Write(line);
    // clear() keeps the capacity, so without the swap one huge message would hold its memory for
    // the life of the thread.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  std::mutex mu_;
};

}  // namespace

// Letter case does not matter, and an unknown or empty name means Info rather than an error.
Level ParseLevel(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "debug") return Level::Debug;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  return Level::Info;
}

// Writes the value without quotes; appendTextLine adds them where needed.
void LogValue::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::Text:
      out += text_;
      break;
    case Kind::Int:
      out += std::to_string(n_.i);
      break;
    case Kind::Uint:
      out += std::to_string(n_.u);
      break;
    case Kind::Real:
      appendReal(out, n_.d);
      break;
    case Kind::Bool:
      out += n_.b ? "true" : "false";
      break;
    case Kind::Duration:
      appendDuration(out, n_.i);
      break;
    case Kind::Time:
      appendRFC3339(out, n_.i);
      break;
  }
}

// Copies the text and points value at that copy, so the attribute no longer depends on the
// caller's buffer.
OwnedLogAttr::OwnedLogAttr(const LogAttr& a) : key(a.key), value(a.value) {
  if (value.kind() == LogValue::Kind::Text) {
    text = a.value.text();
    value = LogValue(std::string_view(text));
  }
}

OwnedLogAttr::OwnedLogAttr(const OwnedLogAttr& o) : key(o.key), text(o.text), value(o.value) {
  // The copied value still points into the other object's text and must be turned to this one's,
  // or it would dangle once the other is gone. Assignment does the same.
  if (value.kind() == LogValue::Kind::Text) value = LogValue(std::string_view(text));
}

OwnedLogAttr& OwnedLogAttr::operator=(const OwnedLogAttr& o) {
  if (this != &o) {
    key = o.key;
    text = o.text;
    value = o.value;
    if (value.kind() == LogValue::Kind::Text) value = LogValue(std::string_view(text));
  }
  return *this;
}

std::string quoteValue(std::string_view s) {
  std::string out;
  appendQuoteValue(out, s);
  return out;
}

std::string FormatTextLine(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
                           std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs) {
  std::string out;
  appendTextLine(out, level, t, msg, bound, attrs);
  return out;
}

std::string FormatJSONLine(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
                           std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs) {
  std::string out;
  appendJSONLine(out, level, t, msg, bound, attrs);
  return out;
}

Logger NewLogger(std::shared_ptr<LogSink> sink, Level level) {
  auto h = std::make_shared<LineHandler>(std::move(sink));
  // Handle does not compare levels itself; the threshold is stored in the handler before the
  // Logger receives it.
  h->level.store(static_cast<int>(level));
  return Logger(std::move(h));
}

void SetJSONLogs(bool on) {
  // Takes effect for lines begun afterwards, in existing loggers too.
  gJSON.store(on, std::memory_order_relaxed);
}
bool JSONLogs() {
  return gJSON.load(std::memory_order_relaxed);
}

}  // namespace kelb::server
