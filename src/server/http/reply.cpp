/*
 * Fills in small JSON and text responses and works out which address a request came from. The
 * error writer goes through the JSON one, so both share its headers and closing line feed.
 * Forwarding headers are consulted after the peer's address has been found to be loopback or
 * private.
 */
#include "server/http/reply.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "server/http/auth.hpp"

namespace kelb::server::httpdetail {

namespace http = boost::beast::http;

void replyJSON(Response& w, int status, const boost::json::value& v) {
  w.set(http::field::content_type, "application/json");
  w.set(http::field::cache_control, "no-store");
  w.result(static_cast<unsigned>(status));
  w.body() = boost::json::serialize(v);
  w.body().push_back('\n');
}

// Unlike replyJSON this sets no Cache-Control; one already on the response stays.
void replyText(Response& w, int status, std::string_view text) {
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.result(static_cast<unsigned>(status));
  w.body() = std::string(text);
}

void replyError(Response& w, int status, std::string_view message) {
  boost::json::object o;
  o["error"] = message;
  replyJSON(w, status, o);
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool privateOrLoopback(std::string_view host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  // A host that does not parse as an address, such as a name, counts as public.
  if (ec) return false;
  if (a.is_loopback()) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Masking the lowest bit matches both fc and fd, the unique local range fc00::/7.
  return (v6.to_bytes()[0] & 0xfe) == 0xfc;
}
}  // namespace

std::string clientIP(const Request& r) {
  std::string_view host = hostPart(r.remote);
  if (privateOrLoopback(host)) {
    std::string_view xff = r.header("X-Forwarded-For");
    if (!trim(xff).empty()) return std::string(trim(xff.substr(0, xff.find(','))));
    std::string_view real = trim(r.header("X-Real-Ip"));
    if (!real.empty()) return std::string(real);
  }
  return std::string(host);
}

}  // namespace kelb::server::httpdetail
