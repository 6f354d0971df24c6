// HTTP/2 on nghttp2 over the project's erased Stream: the server side of one
// connection (H2Server) and the client side (H2Client), both exposing each
// HTTP/2 stream as an H2Call whose body is read and written through
// coroutines on the connection's executor.
//
//   auto srv = H2Server::Make(std::move(tls), [](std::shared_ptr<H2Call> c) -> awaitable<void> {
//     auto n = co_await c->Read(buf);          // 0: the request body ended
//     c->Respond(200, {{"content-type", "text/plain"}});
//     co_await c->Write("hello");
//     co_await c->End({});                     // trailers, or none
//   }, H2Limits{});
//   co_await srv->Run();
//
// Flow control is manual: received bytes are credited back to the peer
// only once a reader has taken them, so a stream buffers at most its window.
// A stream holds at most one pending outgoing chunk: Write waits until the
// previous one has been taken by the session (and so by flow control).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace kelb::server {
class Stream;
}

namespace kelb::grpcx {

struct Header {
  std::string name;  // lower case on the wire
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header named name (compared without case); empty
// when absent.
std::string_view HeaderValue(const Headers& h, std::string_view name);
// Sets name to value, replacing every header of that name (without case).
void SetHeader(Headers& h, std::string_view name, std::string value);

struct H2Limits {
  std::uint32_t maxConcurrentStreams = 100;
  std::size_t maxHeaderList = 1048576;
  std::chrono::milliseconds headerTimeout{20000};
  // The receive window of each stream, and of the connection as a whole
  // (large enough that streams whose handler stopped reading cannot starve
  // the others).
  std::int32_t streamWindow = 1 << 20;
  std::int32_t connWindow = 128 << 20;
};

// The stream was interrupted (Interrupt) or reset, or its connection ended.
inline constexpr ErrorId ErrInterrupted{"grpcx: call interrupted"};
inline constexpr ErrorId ErrStreamClosed{"grpcx: stream closed"};

class H2Conn;

// One HTTP/2 stream. Every member except Interrupt and Notify is used on the
// connection's executor only.
class H2Call : public std::enable_shared_from_this<H2Call> {
 public:
  H2Call(std::shared_ptr<H2Conn> conn, std::int32_t id);
  H2Call(const H2Call&) = delete;
  H2Call& operator=(const H2Call&) = delete;
  ~H2Call();

  boost::asio::any_io_executor executor() const;
  // Request pseudo-headers (server side) and the other headers received:
  // the request's on the server, the response's on the client.
  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  const Headers& headers() const { return headers_; }
  // The response status (client side); 0 before it came.
  int status() const { return status_; }
  // The trailers received (client side).
  const Headers& trailers() const { return trailers_; }
  // The peer's address and TLS session of the connection.
  const std::string& remote() const;
  ssl_st* ssl() const;

  // Reads up to buf.size() body bytes; 0 at the normal end of the body.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buf);
  // The body bytes received and not read yet: Read takes them without
  // waiting.
  std::string_view buffered() const { return std::string_view(in_).substr(inAt_); }

  // Server side: the response headers; endStream sends them alone (no body,
  // no trailers).
  Status Respond(int status, const Headers& h, bool endStream = false);
  // One chunk of body; waits while the previous one is still pending.
  boost::asio::awaitable<Status> Write(std::string data);
  // Ends the body after what is pending, with trailers when given.
  boost::asio::awaitable<Status> End(Headers trailers);
  // Waits until the stream was reset or its connection ended, or Notify or
  // Interrupt was called (after the last wait).
  boost::asio::awaitable<void> Wait();
  // From any thread: wakes a Wait.
  void Notify();
  // From any thread: every pending and later Read, Write and Wait ends
  // (with ErrInterrupted); the stream is left to the handler to end with
  // Respond or End.
  void Interrupt();
  // Resets the stream (RST_STREAM with the code) unless it is closed.
  void Reset(std::uint32_t code);

  bool interrupted() const { return interrupted_; }
  // The stream is closed in both directions (or its connection ended).
  bool closed() const { return closed_; }
  // The peer ended its side of the body.
  bool remoteEnded() const { return remoteEnded_; }
  bool started() const { return started_; }

  friend class H2Conn;
  friend class H2Client;

 private:
  void wake();
  Status err() const;

  std::shared_ptr<H2Conn> conn_;
  std::int32_t id_;
  std::string method_, path_;
  Headers headers_, trailers_;
  int status_ = 0;
  std::size_t headerBytes_ = 0;
  bool headersDone_ = false;
  // received body bytes not yet read
  std::string in_;
  std::size_t inAt_ = 0;
  bool remoteEnded_ = false;
  // the pending chunk
  std::string out_;
  std::size_t outAt_ = 0;
  bool ending_ = false, ended_ = false;
  Headers endTrailers_;
  bool started_ = false;
  bool closed_ = false;
  bool interrupted_ = false;
  bool notified_ = false;
  std::uint32_t resetCode_ = 0;
  struct Waker;
  std::unique_ptr<Waker> waker_;
  // Client side: whether a request body goes out.
  bool hasBody_ = false;
};

using H2Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<H2Call>)>;

// One server-side connection (already shaken hands). Run serves it until it
// ends; each request runs the handler in a coroutine of its own on the
// stream's executor. Calls still running when it ends see their stream
// closed.
class H2Server {
 public:
  static std::shared_ptr<H2Server> Make(std::unique_ptr<server::Stream> s, H2Handler h, H2Limits lim = {});
  ~H2Server();
  boost::asio::awaitable<void> Run();
  // From any thread: closes the connection.
  void Close();

 private:
  explicit H2Server(std::shared_ptr<H2Conn> c) : c_(std::move(c)) {}
  std::shared_ptr<H2Conn> c_;
};

// One client-side connection (already shaken hands, with ALPN h2).
class H2Client {
 public:
  // Starts the connection's reader and writer on its executor.
  static std::shared_ptr<H2Client> Start(std::unique_ptr<server::Stream> s, H2Limits lim = {});
  ~H2Client();
  // Opens a stream: a POST (or another method) with the headers given; the
  // body goes out through Write and End of the call. Run on the executor.
  Result<std::shared_ptr<H2Call>> Request(std::string_view method, std::string_view scheme,
                                          std::string_view authority, std::string_view path,
                                          const Headers& h);
  // Waits until the response headers of the call have come (or it failed).
  boost::asio::awaitable<Status> Response(std::shared_ptr<H2Call> c);
  boost::asio::any_io_executor executor() const;
  // The connection's TLS session; null over plain HTTP/2.
  ssl_st* ssl() const;
  void Close();
  bool closed() const;

 private:
  explicit H2Client(std::shared_ptr<H2Conn> c) : c_(std::move(c)) {}
  std::shared_ptr<H2Conn> c_;
};

// The TLS server's certificate names another host than the one dialled.
inline constexpr ErrorId ErrNameMismatch{"grpcx: the server's certificate does not name the host"};

// Connects to host:port, shakes hands over TLS offering "h2" (plain
// HTTP/2 when ctx is null) and starts the client connection; a TLS server
// that does not choose h2 fails with "the server did not answer over
// HTTP/2". A ctx that verifies the server (SSL_VERIFY_PEER) also checks
// that its certificate names host (ErrNameMismatch). limit covers the
// connect and the handshake.
boost::asio::awaitable<Result<std::shared_ptr<H2Client>>> DialH2(boost::asio::any_io_executor ex,
                                                                 std::string host, std::string port,
                                                                 ssl_ctx_st* ctx,
                                                                 std::chrono::milliseconds limit,
                                                                 H2Limits lim = {});

}  // namespace kelb::grpcx
