/*
 * Renders an exception and the current call stack as text for a log. Describe rethrows the
 * exception to sort it by type, takes its message or its type name, then adds the frames from
 * Stack, which passes each through frameText. Type and function names both go through demangle,
 * which falls back to the raw name.
 */
#include "safe/guard.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kelb::safe {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && out) return out.get();
  return name;
}

// backtrace_symbols gives "file(mangled+0x1f) [0xaddr]"; show the demangled
// function where there is one.
std::string frameText(const char* sym) {
  std::string s = sym;
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  // A frame without a function name, "file(+0x1f) [0xaddr]", stays as it is; "file(_Z3foov+0x1f)
  // [0xaddr]" becomes "foo() (file [0xaddr])".
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      plus <= open + 1 || plus > close) {
    return s;
  }
  std::string fn = demangle(s.substr(open + 1, plus - open - 1).c_str());
  return fmt::format("{} ({}{})", fn, s.substr(0, open), s.substr(close + 1));
}

}  // namespace

std::string Stack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    // syms is null when backtrace_symbols fails to allocate; the bare addresses are printed then.
    out += syms ? frameText(syms.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

Panic Describe(std::exception_ptr ep) {
  Panic p;
  try {
    std::rethrow_exception(ep);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    p.err = e.what();
    if (p.err.empty()) p.err = demangle(typeid(e).name());
  } catch (...) {
    // A value not derived from std::exception carries no message, so its type stands in: throw 42
    // gives "exception of type int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    p.err = t ? fmt::format("exception of type {}", demangle(t->name())) : "unknown exception";
  }
  // The 1 leaves out Describe's own frame as well.
  p.stack = Stack(1);
  return p;
}

}  // namespace kelb::safe
