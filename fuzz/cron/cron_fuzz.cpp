// Any text through the schedule parser: an error or a schedule whose
// values lie in their fields' bounds, never a crash or an endless loop.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/frame/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = kelb::server::parseCron(text);
  const bool valid = static_cast<bool>(kelb::server::validSchedule(text));
  if (spec) {
    if (!valid) std::abort();
    auto inBounds = [](const kelb::server::cronField& f, int lo, int hi) {
      for (int v = 0; v < 64; ++v)
        if (f.vals.test(static_cast<size_t>(v)) && (v < lo || v > hi)) return false;
      return true;
    };
    if (!inBounds(spec->min, 0, 59) || !inBounds(spec->hour, 0, 23) || !inBounds(spec->dom, 1, 31) ||
        !inBounds(spec->mon, 1, 12) || !inBounds(spec->dow, 0, 6))
      std::abort();
    std::tm t{};
    t.tm_mday = 1;
    (void)spec->matches(t);
  }
  (void)kelb::server::scheduleDue(text, std::chrono::system_clock::time_point{});
  return 0;
}
