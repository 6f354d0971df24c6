// Any filter text compiles or fails as an invalid filter, without running
// down the stack; any value escaped with EscapeFilter compiles back to an
// equality match on exactly that value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ldap/ber.hpp"
#include "ldap/filter.hpp"

using namespace kelb::ldap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = compileFilter(in);
  if (!f && !f.error().Is(ErrInvalidFilter)) std::abort();
  if (f && f->empty()) std::abort();

  auto escaped = compileFilter("(cn=" + EscapeFilter(in) + ")");
  if (!escaped) std::abort();
  if (*escaped != seq(0xA3, {encStr("cn"), encStr(in)})) std::abort();
  (void)EscapeDN(in);
  return 0;
}
