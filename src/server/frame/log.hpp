// The server's one structured logger: a message with key/value attributes at
// one of four levels. The front end is header-only so that any module can log
// through a Logger it is handed; the line handler lives in log.cpp.
//
//   log.Info("client connected", {{"uid", uid}, {"count", n}});
//   if (log.Enabled(Level::Debug)) log.Debug("frame", {{"bytes", dump(frame)}});
//
// A disabled level costs one relaxed atomic load; attributes are views that
// live for the call only, so building them allocates nothing. (A LogAttr kept
// in a variable must not view a temporary: pass attributes in the call.)
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn" or "warning", "error" in any letter case; anything else is info.
Level ParseLevel(std::string_view s);

// The value of one attribute. Texts are borrowed, not copied.
class LogValue {
 public:
  enum class Kind : uint8_t { Text, Int, Uint, Real, Bool, Duration, Time };

  LogValue(std::string_view s) : kind_(Kind::Text), text_(s) {}
  LogValue(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  LogValue(const std::string& s) : kind_(Kind::Text), text_(s) {}
  LogValue(const Error& e) : kind_(Kind::Text), text_(e.message()) {}
  LogValue(bool b) : kind_(Kind::Bool) { n_.b = b; }
  template <std::signed_integral T>
  LogValue(T v) : kind_(Kind::Int) {
    n_.i = static_cast<int64_t>(v);
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v) : kind_(Kind::Uint) { n_.u = static_cast<uint64_t>(v); }
  LogValue(double d) : kind_(Kind::Real) { n_.d = d; }
  LogValue(float d) : kind_(Kind::Real) { n_.d = d; }
  template <typename R, typename P>
  LogValue(std::chrono::duration<R, P> d) : kind_(Kind::Duration) {
    n_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  LogValue(std::chrono::system_clock::time_point t) : kind_(Kind::Time) {
    n_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return n_.i; }  // Int, Duration (ns), Time (ns since 1970)
  uint64_t unsignedInteger() const { return n_.u; }
  double real() const { return n_.d; }
  bool flag() const { return n_.b; }

  // The text form used in text lines (numbers in decimal, durations as 1.5s,
  // times as RFC 3339 in UTC).
  void AppendText(std::string& out) const;

 private:
  Kind kind_;
  std::string_view text_;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
  } n_{};
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

// An attribute that owns its key and text, kept by Logger::With.
struct OwnedLogAttr {
  std::string key;
  std::string text;  // backing store of a Text value
  LogValue value{std::string_view()};

  OwnedLogAttr(const LogAttr& a);
  OwnedLogAttr(const OwnedLogAttr& o);
  OwnedLogAttr& operator=(const OwnedLogAttr& o);
  LogAttr view() const { return {key, value}; }
};

// Receives finished lines; a LogBuffer is one.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Where records go; shared by every Logger derived from one root.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void Handle(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
                      std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs) = 0;
  std::atomic<int> level{0};
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogHandler> h) : h_(std::move(h)) {}

  bool Enabled(Level l) const {
    return h_ && static_cast<int>(l) >= h_->level.load(std::memory_order_relaxed);
  }
  void Log(Level l, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    if (Enabled(l)) emit(l, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
  void Log(Level l, std::string_view msg, std::span<const LogAttr> attrs) const {
    if (Enabled(l)) emit(l, msg, attrs);
  }
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

  // A logger that writes attrs before each record's own attributes.
  Logger With(std::initializer_list<LogAttr> attrs) const {
    Logger l(*this);
    auto bound = std::make_shared<std::vector<OwnedLogAttr>>();
    if (bound_) *bound = *bound_;
    for (const auto& a : attrs) bound->emplace_back(a);
    l.bound_ = std::move(bound);
    return l;
  }

  // The minimum level of this logger and of every logger derived from the same root.
  void SetLevel(Level l) const {
    if (h_) h_->level.store(static_cast<int>(l), std::memory_order_relaxed);
  }
  Level GetLevel() const { return h_ ? static_cast<Level>(h_->level.load()) : Level::Error; }

 private:
  void emit(Level l, std::string_view msg, std::span<const LogAttr> attrs) const {
    std::span<const OwnedLogAttr> bound;
    if (bound_) bound = std::span<const OwnedLogAttr>(bound_->data(), bound_->size());
    h_->Handle(l, std::chrono::system_clock::now(), msg, bound, attrs);
  }

  std::shared_ptr<LogHandler> h_;
  std::shared_ptr<const std::vector<OwnedLogAttr>> bound_;
};

// The line handler: one text line (or, with the JSON switch on, one JSON
// object) per record, written to sink in one call under one lock.
Logger NewLogger(std::shared_ptr<LogSink> sink, Level level = Level::Info);

// The program-wide switch between text and JSON lines (web.jsonLogs).
void SetJSONLogs(bool on);
bool JSONLogs();

// Quotes a value of a text line when it is empty or holds a space, a control
// byte (tab, line feed, carriage return, escape ...), a double quote or "=";
// escapes as a Go-quoted string.
std::string quoteValue(std::string_view s);

// The two line forms, for tests and for other sinks.
std::string FormatTextLine(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
                           std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs);
std::string FormatJSONLine(Level level, std::chrono::system_clock::time_point t, std::string_view msg,
                           std::span<const OwnedLogAttr> bound, std::span<const LogAttr> attrs);

}  // namespace kelb::server
