// The task guard: a failure (an exception) inside one long-running task is
// logged with its stack and closes only that task's resource.
//
//   try {
//     co_await serveFederate(conn);
//   } catch (...) {
//     safe::Recover(&log, "federation connection", [&] { conn.Close(); });
//   }
//
// Recover works with any logger that has Error(message, {{key, value}, ...}),
// so that this module does not depend on the server's logger.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kelb::safe {

// What is known about the exception being handled.
struct Panic {
  std::string err;    // the exception's message, or its type when it has none
  std::string stack;  // one frame per line, innermost first
};

// The stack of the calling thread, one frame per line; skip leaves out that
// many innermost frames besides Stack itself.
std::string Stack(int skip = 0);

// Describes ep (with the stack at the moment of the call). A forced unwind
// (thread cancellation) is rethrown: it must end the thread.
Panic Describe(std::exception_ptr ep);

namespace detail {
inline void noClose() {}
}  // namespace detail

// Call from inside a catch (...) handler, as the task's last act. Outside a
// handler it does nothing. The logger may be null; close is called last.
template <typename Logger, typename Close = void (*)()>
void Recover(Logger* log, std::string_view label, Close&& close = detail::noClose) {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  Panic p = Describe(ep);
  if (log != nullptr) log->Error(fmt::format("{} panic", label), {{"err", p.err}, {"stack", p.stack}});
  std::forward<Close>(close)();
}

template <typename Close = void (*)()>
void Recover(std::nullptr_t, std::string_view label, Close&& close = detail::noClose) {
  if (!std::current_exception()) return;
  (void)Describe(std::current_exception());
  std::forward<Close>(close)();
}

// Runs body under the guard; true when it ended without an exception.
template <typename Logger, typename Body, typename Close = void (*)()>
bool Guard(Logger* log, std::string_view label, Body&& body, Close&& close = detail::noClose) {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    Recover(log, label, std::forward<Close>(close));
    return false;
  }
}

}  // namespace kelb::safe
