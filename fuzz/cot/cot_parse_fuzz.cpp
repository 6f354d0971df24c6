// Whatever the input, reading an event neither crashes nor loops, and an
// event that reads is written as valid UTF-8 that reads back to the same text:
// String(Parse(String(Parse(x)))) == String(Parse(x)). The event read by way
// of an element tree (FromNode) is the same event.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "cot/event.hpp"
#include "xmltree/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ev = kelb::cot::Parse(in);
  auto root = kelb::xmltree::Parse(in);
  kelb::Result<kelb::cot::Event> viaNode =
      root ? kelb::cot::FromNode(std::move(*root)) : kelb::Result<kelb::cot::Event>(kelb::Fail(root.error()));
  // Both ways succeed or fail alike, with the same error.
  if (ev.has_value() != viaNode.has_value()) std::abort();
  if (!ev) {
    if (ev.error().message() != viaNode.error().message()) std::abort();
    return 0;
  }
  const std::string once = ev->String();
  if (!kelb::utf8::Valid(once)) std::abort();
  // Times the input left unset are "now" and may differ between the two
  // reads; everything else must be the same.
  auto sameOrNow = [](kelb::cot::Time& a, kelb::cot::Time b) {
    if (a == b) return;
    const auto now = kelb::cot::Time::Now();
    if (now - a > std::chrono::minutes(5) || now - b > std::chrono::minutes(5)) std::abort();
    a = b;
  };
  sameOrNow(viaNode->Time, ev->Time);
  sameOrNow(viaNode->Start, ev->Start);
  sameOrNow(viaNode->Stale, ev->Stale);
  if (viaNode->String() != once || viaNode->Detail() != ev->Detail() || viaNode->Extra != ev->Extra) std::abort();
  auto again = kelb::cot::Parse(once);
  if (!again) std::abort();
  if (again->String() != once) std::abort();
  // Accessors and builders on whatever came in.
  (void)ev->Dests();
  (void)ev->Links();
  (void)ev->IsSA();
  (void)ev->EmergencyCancel();
  kelb::cot::Event c = ev->Clone();
  c.SetDests(c.Dests());
  c.AddFlowTag(ev->UID, ev->Time);
  if (!kelb::cot::Parse(c.String())) std::abort();
  (void)kelb::cot::ParseTime(in);
  (void)kelb::cot::parseFloat(in, 0);
  return 0;
}
