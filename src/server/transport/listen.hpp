// Opening TCP listeners and wording their failures for the operator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace kelb::server {

// What an operator reads when a listener cannot open: the in-use form names
// the bare port ("port 8089/tcp is already in use by another program; ...").
Error portError(std::string_view protocol, std::string_view address, const std::error_code& ec);
Error portError(std::string_view protocol, std::string_view address, const Error& err);

// host ":" port, the host in brackets when it holds a ":"; an empty host
// gives ":" and the port (every interface).
std::string listenAddress(std::string_view host, int64_t port);

// The host of a peer address as remoteText writes it ("[::1]:5000" gives ::1).
std::string remoteHost(std::string_view remote);

// An open, listening acceptor. Close may come from any thread.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(boost::asio::ip::tcp::acceptor a, std::string address)
      : acceptor(std::move(a)), address(std::move(address)) {}
  void Close();
  uint16_t port() const;

  boost::asio::ip::tcp::acceptor acceptor;
  const std::string address;
};

// Opens a TCP listener on address (as listenAddress makes it); a failure is
// the portError text for "tcp".
Result<std::shared_ptr<Listener>> ListenTCP(boost::asio::io_context& io, const std::string& address);

// TCP keep-alive with a 30-second period on an accepted connection.
void SetKeepAlive(boost::asio::ip::tcp::socket& s);

}  // namespace kelb::server
