// The logging hook through which pki and revocation report to the server's log.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kelb::pki {

enum class LogLevel { Debug, Info, Warn, Error };

struct LogField {
  std::string key;
  std::string value;
};

// level, message, key/value pairs. Never handed keys or passwords.
using Logger = std::function<void(LogLevel, std::string_view, std::span<const LogField>)>;

inline void Log(const Logger& log, LogLevel level, std::string_view msg,
                std::initializer_list<LogField> fields = {}) {
  if (log) log(level, msg, std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace kelb::pki
