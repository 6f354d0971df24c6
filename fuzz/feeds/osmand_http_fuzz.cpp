// Any bytes as what a client sends to an OsmAnd feed's port: requests one
// after another, read by Beast's parser under the limits of the feed's
// connections (the header bounded, the body cut at kMaxOsmandBody), each
// answered as the feed answers it. The first byte says whether the feed
// asks for the key "k".
//
// Every answer is one the feed gives; only a 200 carries an event, whose
// point is on the globe; and a keyed feed that accepts a report refuses the
// same report under another key.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/feeds/trackers.hpp"

namespace http = boost::beast::http;
using namespace kelb::server;

namespace {

void check(const OsmandAnswer& a, bool keyed, std::string_view method, std::string_view target,
           std::string_view body, kelb::cot::Time now) {
  if (a.status != 200 && a.status != 400 && a.status != 401 && a.status != 405) std::abort();
  if (a.status == 401 && !keyed) std::abort();
  if (a.event) {
    if (a.status != 200) std::abort();
    if (std::abs(a.event->Point.Lat) > 90 || std::abs(a.event->Point.Lon) > 180) std::abort();
    if (!a.event->UID.starts_with("traccar-")) std::abort();
  }
  if (keyed && a.status == 200 && osmandAnswer(method, target, body, "kk", now).status != 401) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool keyed = (data[0] & 1) != 0;
  const kelb::cot::Time now = kelb::cot::Time::FromUnix(1'700'000'000);
  const char* in = reinterpret_cast<const char*>(data) + 1;
  std::size_t left = size - 1;
  std::array<char, 8192> chunk;
  // A connection reads request after request until one fails, is cut or
  // asks to close.
  for (int n = 0; n < 64 && left > 0; ++n) {
    http::request_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    p.header_limit(static_cast<std::uint32_t>(kOsmandHeaderLimit));
    p.eager(true);
    std::string body;
    bool whole = true;
    boost::beast::error_code ec;
    while (!p.is_done()) {
      std::size_t given = 0;
      if (p.is_header_done()) {
        if (body.size() >= kMaxOsmandBody) {
          whole = false;
          break;
        }
        given = std::min(chunk.size(), kMaxOsmandBody - body.size());
        p.get().body().data = chunk.data();
        p.get().body().size = given;
      }
      const std::size_t used = p.put(boost::asio::const_buffer(in, left), ec);
      in += used;
      left -= used;
      if (given > 0) body.append(chunk.data(), given - p.get().body().size);
      if (ec == http::error::need_buffer) {
        ec = {};
        continue;
      }
      // Bytes that end before the request does are waited for in vain; a
      // malformed request ends the connection unanswered.
      if (ec) return 0;
      if (used == 0 && !p.is_done()) return 0;
    }
    const auto& req = p.get();
    const std::string_view method = req.method_string(), target = req.target();
    OsmandAnswer a = osmandAnswer(method, target, body, keyed ? "k" : "", now);
    check(a, keyed, method, target, body, now);
    if (!whole || !req.keep_alive()) break;
  }
  return 0;
}
