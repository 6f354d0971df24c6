/*
 * Opens TCP acceptors from a "host:port" text and turns failures into messages an operator can act
 * on. ListenTCP splits the text, builds candidate endpoints and wraps the first one that binds and
 * listens in a shared Listener. Each acceptor runs on its own strand, and Close posts to that
 * strand instead of touching the acceptor from the caller's thread. Both portError overloads end
 * in one wording function, which goes by an error code where there is one and by the words of the
 * message otherwise.
 */
#include "server/transport/listen.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/identity/errors.hpp"

namespace kelb::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The in-use test comes first and leaves out the system's text, while the other two forms append
// it. The text is matched in lower case because an Error carries only its message here, with no
// code to compare.
Error wordPortError(std::string_view protocol, std::string_view address, std::string_view text, bool inUse) {
  std::string low = asciiLower(text);
  std::string_view shown = address;
  if (inUse || low.find("in use") != std::string::npos || low.find("only one usage") != std::string::npos) {
    // An empty host gives ":8089", shown as "8089" so that the message names the bare port.
    if (shown.starts_with(":")) shown.remove_prefix(1);
    return Error(
        fmt::format("port {}/{} is already in use by another program; stop that program or change "
                    "the port in config.json",
                    shown, protocol));
  }
  if (low.find("permission") != std::string::npos || low.find("access") != std::string::npos) {
    return Error(fmt::format("not allowed to listen on {}/{}: {}", address, protocol, text));
  }
  return Error(fmt::format("cannot listen on {}/{}: {}", address, protocol, text));
}

}  // namespace

Error portError(std::string_view protocol, std::string_view address, const std::error_code& ec) {
  return wordPortError(protocol, address, ec.message(), ec == std::errc::address_in_use);
}

Error portError(std::string_view protocol, std::string_view address, const Error& err) {
  return wordPortError(protocol, address, err.message(), false);
}

// For "[::1]:5000" the bracket is found at 4, so three characters from position 1 give "::1".
// Without brackets the text is cut at its last colon, and text with no colon comes back whole.
std::string remoteHost(std::string_view remote) {
  if (remote.starts_with("[")) {
    auto e = remote.find(']');
    return std::string(remote.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  auto c = remote.rfind(':');
  return std::string(c == std::string_view::npos ? remote : remote.substr(0, c));
}

std::string listenAddress(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Returns before the acceptor is closed. The posted handler holds a shared pointer, so the
// listener must be owned by one and stays alive until the handler has run.
void Listener::Close() {
  // The acceptor belongs to the network threads; closing runs there.
  net::post(acceptor.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
  });
}

// The port actually bound, which matters when port 0 let the kernel choose; 0 when the acceptor
// has no local endpoint, as after Close.
uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<std::shared_ptr<Listener>> ListenTCP(net::io_context& io, const std::string& address) {
  // The last colon separates the port, so "[::]:8089" splits into "[::]" and "8089" despite the
  // colons in the host.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("cannot listen on {}/tcp: missing port", address));
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    // stoul throws on an empty port or a number too large for its type; both become the bad port
    // error instead of an exception.
    port = std::stoul(portText);
  } catch (...) {
    return Fail(fmt::format("cannot listen on {}/tcp: bad port", address));
  }
  // Checked before narrowing to 16 bits, where 65537 would turn into port 1.
  if (port > 65535) return Fail(fmt::format("cannot listen on {}/tcp: bad port", address));

  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), static_cast<uint16_t>(port));
    eps.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    boost::system::error_code ec;
    auto a = net::ip::make_address(host, ec);
    if (!ec) {
      eps.emplace_back(a, static_cast<uint16_t>(port));
    } else {
      tcp::resolver r(io);
      auto res = r.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec)
        return std::unexpected(
            portError("tcp", address, std::error_code(ec.value(), std::generic_category())));
      for (const auto& e : res) eps.push_back(e.endpoint());
    }
  }
  std::error_code last;
  for (const auto& ep : eps) {
    // The strand keeps this acceptor's handlers from running at the same time when several threads
    // run io.
    tcp::acceptor a(net::make_strand(io));
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    if (ec) {
      last = std::error_code(ec.value(), std::generic_category());
      continue;  // no IPv6 on this machine: try the next form
    }
    // Lets the IPv6 wildcard take IPv4 connections too; it must be set before bind.
    if (host.empty() && ep.address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
    // Lets a restarted server bind while connections of its previous run are still in TIME_WAIT.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = std::error_code(ec.value(), std::generic_category());
      // Goes no further when the port is taken, so that the error is not replaced by that of a
      // later candidate.
      if (ec == boost::system::errc::address_in_use) break;
      continue;
    }
    return std::make_shared<Listener>(std::move(a), address);
  }
  return std::unexpected(portError("tcp", address, last));
}

// Best effort: a refused option is ignored and the connection goes on. The first probe follows 30
// seconds of silence, and unanswered ones repeat every 30; how many may fail is left to the
// system.
void SetKeepAlive(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(net::socket_base::keep_alive(true), ec);
  int secs = 30;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace kelb::server
