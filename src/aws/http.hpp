// The one shape of HTTP request the AWS code deals in: what the signer signs
// and what the credential sources send. The owner supplies the Client that
// sends it; this library opens no connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::aws {

struct Request {
  std::string method = "GET";
  std::string url;
  // The Host the request carries; empty: the URL's host (with its port when
  // the URL names one). A client must send exactly this value, since it is
  // what the signature covers.
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  size_t maxBody = 64 * 1024;  // reply bytes kept; the rest is not read
  // At most this long; zero: the client's own limit.
  std::chrono::milliseconds timeout{0};
  // The container and metadata endpoints are link-local or loopback: a
  // proxy from the environment must never see those requests.
  bool noProxy = false;

  // The first value of a header (names without regard to case); empty when absent.
  std::string_view header(std::string_view name) const;
  // Replaces every earlier value of the header.
  void setHeader(std::string_view name, std::string value);
};

struct Reply {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;        // at most the request's maxBody
};

// Sends one request; a transport failure is the error, any status a reply.
using Client = std::function<Result<Reply>(const Request&)>;

// The host of an URL as a request to it signs and sends it: the host as the
// URL writes it, with ":port" when the URL names a port; empty for an URL
// that does not parse.
std::string HostOf(std::string_view url);

// Leading and trailing blanks, tabs, carriage returns and line feeds removed.
std::string_view TrimSpace(std::string_view s);

}  // namespace kelb::aws
