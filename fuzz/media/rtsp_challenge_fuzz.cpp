// A camera's answer as the pulling client reads it: the response parser,
// then the challenge of a 401. An accepted challenge never puts a quote,
// a backslash or a control character of the camera's into our header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/rtsp_client.hpp"
#include "media/rtsp_message.hpp"

using namespace kelb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view rest = in;
  std::string challenge(in);
  if (auto r = ReadResponse(rest)) {
    auto it = r->Header.find("www-authenticate");
    if (it != r->Header.end()) challenge = it->second;
  }
  (void)digestParams(challenge);
  auto a = answerChallenge(challenge, true, "user", "pass");
  if (!a) return 0;
  std::string v = (*a)("DESCRIBE", "rtsp://cam/live");
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') std::abort();
  }
  return 0;
}
