// Any bytes: FindAll returns views inside the input that each begin with the
// key and parse to a record or to one of the fixed errors; a record's
// corners are none or four, and its time is zero or within the year 9999.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "klv/klv.hpp"

using namespace kelb::klv;

namespace {

void check(std::string_view set) {
  auto u = Parse(set);
  if (!u) {
    const auto& e = u.error();
    if (!e.Is(ErrNotLocalSet) && !e.Is(ErrShortLength) && !e.Is(ErrBadLength) && !e.Is(ErrTruncated) &&
        !e.Is(ErrBadTag) && !e.Is(ErrPastEnd) && !e.Is(ErrChecksum))
      std::abort();
    return;
  }
  if (!u->Corners.empty() && u->Corners.size() != 4) std::abort();
  if (u->Time.time_since_epoch().count() < 0 || u->Time.time_since_epoch().count() > 253402300799999999)
    std::abort();
  (void)u->Name();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* end = in.data() + in.size();
  const char* prev = in.data();
  for (std::string_view set : FindAll(in)) {
    if (set.data() < prev || set.data() + set.size() > end || !set.starts_with(kUASKey)) std::abort();
    prev = set.data() + set.size();
    auto u = Parse(set);
    // What the search returns is never short of its announced length.
    if (!u && u.error().Is(ErrTruncated)) std::abort();
    check(set);
  }
  check(in);
  return 0;
}
