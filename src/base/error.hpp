// Errors as values: every fallible operation returns kelb::Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelb {

// A fixed error value that callers compare by identity rather than by text.
// Declare each one once, as an inline constexpr object:
//   inline constexpr ErrorId ErrTruncated{"takproto: truncated message"};
struct ErrorId {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): fixed values convert freely.
  Error(const ErrorId& id) : message_(id.text), id_(&id) {}
  // A text of its own that callers still tell apart by the identity of a
  // fixed value (one kind of error whose texts differ).
  Error(std::string message, const ErrorId& id) : message_(std::move(message)), id_(&id) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // True when this error is, or wraps, the fixed value id.
  bool Is(const ErrorId& id) const { return id_ == &id; }
  const ErrorId* id() const { return id_; }

  // Adds context in front, keeping the identity: "context: inner message".
  Error Wrap(std::string_view context) const& {
    Error e(fmt::format("{}: {}", context, message_));
    e.id_ = id_;
    return e;
  }

  bool operator==(const ErrorId& id) const { return Is(id); }

 private:
  std::string message_;
  const ErrorId* id_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps the error of r with context; passes values through.
template <typename T>
Result<T> Wrap(Result<T>&& r, std::string_view context) {
  if (r) return std::move(r);
  return std::unexpected<Error>(r.error().Wrap(context));
}

inline Status Ok() { return {}; }

}  // namespace kelb

template <>
struct fmt::formatter<kelb::Error> : fmt::formatter<std::string_view> {
  auto format(const kelb::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
