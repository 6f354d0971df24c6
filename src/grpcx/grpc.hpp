// gRPC over the HTTP/2 layer (h2.hpp): message frames, status codes that
// travel as errors, percent-encoded status messages, gzip bodies, the server
// stream of one incoming call and the client stream and unary call of an
// outgoing one. Messages are opaque bytes: no protobuf here, and dispatch by
// method path is the caller's business.
//
// Server:  IsGRPC(*call) -> ServerStream s(call, max); s.Recv()...; s.Send(m)...; s.Finish(st)
// Client:  auto cs = ClientStream::Open(h2, ...); cs->Send(m); cs->CloseSend(); cs->Recv()...; cs->Close()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "grpcx/h2.hpp"

namespace kelb::grpcx {

// Status codes this system raises.
enum Code : int {
  OK = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  PermissionDenied = 7,
  Unimplemented = 12,
  Unavailable = 14,
  Unauthenticated = 16,
};

struct GrpcStatus {
  int Code = 0;
  std::string Message;
};

// Every error that carries a gRPC status has this identity; its text is
// "grpc status <code>: <message>".
inline constexpr ErrorId ErrStatus{"grpc status"};
// The normal end of a stream of messages, and an end inside a frame.
inline constexpr ErrorId ErrEnd{"EOF"};
inline constexpr ErrorId ErrUnexpectedEnd{"unexpected EOF"};
inline constexpr ErrorId ErrTooLarge{"grpc message exceeds the size limit"};

Error StatusError(int code, std::string_view message);
template <typename... Args>
Error Errorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return StatusError(code, fmt::format(f, std::forward<Args>(args)...));
}
// The status an error carries (also behind added context); none for others.
std::optional<GrpcStatus> StatusOf(const Error& e);

std::string PercentEncode(std::string_view s);
std::string PercentDecode(std::string_view s);
// The status of a header (or trailer) block; none without "grpc-status".
std::optional<GrpcStatus> StatusFrom(const Headers& h);

// The 5-byte prefix (flag 0, big-endian length) followed by the message.
std::string Frame(std::string_view message);

// A source of body bytes: up to buf.size() bytes, 0 at the normal end.
using Source = std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<char>)>;
// Reads exactly one frame: ErrEnd when the body ends before its first byte,
// ErrUnexpectedEnd inside it, ErrTooLarge for a length (or gzip-decompressed
// size) above max. The body grows as bytes arrive.
boost::asio::awaitable<Result<std::string>> ReadMessage(const Source& src, std::int64_t max,
                                                        std::string_view encoding);
// Decompresses a gzip body, refusing more than max bytes.
Result<std::string> Gunzip(std::string_view in, std::int64_t max);

// An HTTP/2 request whose content type begins with "application/grpc".
bool IsGRPC(const H2Call& c);

// One incoming call. Send and Finish may be called by several coroutines of
// the call's executor: frames stay whole and Finish waits for a Send.
class ServerStream {
 public:
  ServerStream(std::shared_ptr<H2Call> c, std::int64_t max);
  boost::asio::awaitable<Result<std::string>> Recv();
  // A whole message came and was not read: Recv returns it without waiting.
  bool Buffered() const;
  boost::asio::awaitable<Status> Send(std::string_view message);
  // Ends the call: no error is status 0, an error carrying a status that
  // status, any other error status 2 with its text. Called once.
  boost::asio::awaitable<void> Finish(const Status& st);
  H2Call& call() { return *c_; }
  const std::shared_ptr<H2Call>& callPtr() const { return c_; }
  std::int64_t max() const { return max_; }

 private:
  Status start();
  std::shared_ptr<H2Call> c_;
  std::int64_t max_;
  std::string encoding_;
  Source src_;
  bool finished_ = false;
};

// One outgoing call on an HTTP/2 client connection; used on the
// connection's executor.
class ClientStream {
 public:
  // Opens the call at once: method POST to path (a leading "/" added when
  // missing) with the gRPC request headers, which caller headers of the
  // same name replace.
  static Result<std::unique_ptr<ClientStream>> Open(std::shared_ptr<H2Client> h, std::string_view authority,
                                                    std::string_view path, const Headers& extra,
                                                    std::int64_t max);
  ~ClientStream();
  boost::asio::awaitable<Status> Send(std::string_view message);
  boost::asio::awaitable<Status> CloseSend();
  // The next message; ErrEnd at the normal end, a status error for a
  // non-zero status.
  boost::asio::awaitable<Result<std::string>> Recv();
  // A whole message came and was not read: Recv returns it without waiting.
  bool Buffered() const;
  void Close();
  // The HTTP/2 stream of the call (its TLS session, or a reset).
  const std::shared_ptr<H2Call>& callPtr() const { return c_; }

 private:
  ClientStream() = default;
  boost::asio::awaitable<Status> answered();
  std::shared_ptr<H2Client> h_;
  std::shared_ptr<H2Call> c_;
  std::int64_t max_ = 0;
  std::string encoding_;
  Source src_;
  bool checked_ = false;
  std::optional<Error> err_;
  std::optional<Status> closeSend_;
};

// One request message, one response message. A limit above zero resets
// the call when no answer has come within it ("grpc call timed out").
boost::asio::awaitable<Result<std::string>> Unary(std::shared_ptr<H2Client> h, std::string_view authority,
                                                  std::string_view path, const Headers& extra,
                                                  std::int64_t max, std::string_view request,
                                                  std::chrono::milliseconds limit = {});

}  // namespace kelb::grpcx
