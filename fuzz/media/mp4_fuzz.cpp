// Any byte string walks as boxes or fails with a box error, and the MP4
// writer takes a fragment whole or not at all: a refused fragment leaves
// its sample table and data length as they were.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "media/mp4_writer.hpp"

using namespace kelb::media;

namespace {

std::unique_ptr<MP4Writer>& writer() {
  static std::unique_ptr<MP4Writer> w;
  if (!w || w->Bytes() > (64u << 20)) {
    w.reset();
    static const std::string dir = [] {
      std::string d = "/tmp/kelb-mp4-fuzz-" + std::to_string(::getpid());
      return d;
    }();
    auto made = NewMP4Writer(dir + "/x.mp4", std::string("\x67\x42\xc0\x0d", 4), "\x68", SPSInfo{});
    if (!made) std::abort();
    w = std::move(*made);
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kelb::Status walked = boxes(in, [](std::string_view type, std::string_view) -> kelb::Status {
    if (type.size() != 4) std::abort();
    return kelb::Ok();
  });
  if (!walked && !walked.error().Is(ErrBadBox) && !walked.error().Is(ErrBadBoxSize)) std::abort();
  auto& w = writer();
  const auto samples = w->Samples();
  const auto bytes = w->Bytes();
  kelb::Status st = w->WriteFragment(in);
  if (!st && (w->Samples() != samples || w->Bytes() != bytes)) std::abort();
  if (st && !walked) std::abort();
  return 0;
}
