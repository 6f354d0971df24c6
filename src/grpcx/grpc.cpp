/*
 * Carries gRPC calls over HTTP/2 streams: messages travel as length-prefixed frames and the
 * outcome as a status in headers or trailers. Both stream classes read through one frame reader,
 * which pulls bytes from a callback bound to the call. On the server side the first message sent
 * starts the response and finishing ends it; on the client side the first receive waits for the
 * response headers and judges them. A status becomes an error with a fixed text form, which is
 * parsed back where the code is needed. The unary call is built from the client stream plus a
 * deadline.
 */
#include "grpcx/grpc.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <cstring>

#include <boost/asio/steady_timer.hpp>

#include "server/hub/text.hpp"

namespace kelb::grpcx {

namespace net = boost::asio;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Error StatusError(int code, std::string_view message) {
  return Error(fmt::format("grpc status {}: {}", code, message), ErrStatus);
}

// Parses the text that StatusError writes, searching for it so that context added in front does no
// harm: "open: grpc status 5: no such key" gives code 5 and "no such key".
std::optional<GrpcStatus> StatusOf(const Error& e) {
  if (!e.Is(ErrStatus)) return std::nullopt;
  std::string_view m = e.message();
  const auto at = m.find("grpc status ");
  if (at == std::string_view::npos) return std::nullopt;
  // 12 is the length of "grpc status ", including its last space.
  m.remove_prefix(at + 12);
  GrpcStatus s;
  auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), s.Code);
  if (ec != std::errc()) return std::nullopt;
  m.remove_prefix(static_cast<std::size_t>(p - m.data()));
  if (m.starts_with(": ")) m.remove_prefix(2);
  s.Message = std::string(m);
  return s;
}

// Bytes outside printable ASCII and the percent sign itself become % and two hex digits: a line
// feed becomes %0A and % becomes %25.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E || b == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A cut or malformed escape returns the whole input unchanged rather than a half-decoded text:
    // in "50%" i is 2, and 4 is past the size of 3.
    if (i + 2 >= s.size()) return std::string(s);
    const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<GrpcStatus> StatusFrom(const Headers& h) {
  std::string_view v = HeaderValue(h, "grpc-status");
  if (v.empty()) return std::nullopt;
  v = trimSpace(v);
  GrpcStatus s;
  int code = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
  // A status that is present but not a whole number, such as "0x", counts as Unknown and so cannot
  // pass for success.
  s.Code = (ec != std::errc() || p != v.data() + v.size() || v.empty()) ? Unknown : code;
  s.Message = PercentDecode(HeaderValue(h, "grpc-message"));
  return s;
}

std::string Frame(std::string_view message) {
  std::string out;
  out.resize(5 + message.size());
  // The length field has 32 bits, so a message must stay below 4 GiB. A 300-byte message gets the
  // prefix 0 0 0 1 44.
  const auto n = static_cast<std::uint32_t>(message.size());
  out[0] = 0;
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  if (!message.empty()) std::memcpy(out.data() + 5, message.data(), message.size());
  return out;
}

Result<std::string> Gunzip(std::string_view in, std::int64_t max) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header instead of its own.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  // One byte above the limit may enter out: with max 10, ten bytes pass and an eleventh proves the
  // excess without unpacking the rest.
  const std::size_t cap = static_cast<std::size_t>(max) + 1;
  int rv = Z_OK;
  while (rv != Z_STREAM_END) {
    if (out.size() >= cap) break;
    const std::size_t old = out.size();
    out.resize(std::min(cap, old + kChunk));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(out.size() - old);
    rv = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rv == Z_STREAM_END) break;
    if (rv != Z_OK) {
      inflateEnd(&z);
      // The input was given as a whole, so no progress means that it ended before the gzip stream
      // did.
      if (rv == Z_BUF_ERROR) return Fail("gzip: unexpected EOF");
      return Failf("gzip: {}", z.msg ? z.msg : "invalid data");
    }
  }
  inflateEnd(&z);
  if (out.size() > static_cast<std::size_t>(max)) return Fail(ErrTooLarge);
  return out;
}

net::awaitable<Result<std::string>> ReadMessage(const Source& src, std::int64_t max,
                                                std::string_view encoding) {
  std::array<char, 5> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = co_await src(std::span<char>(head.data() + got, head.size() - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return Fail(got == 0 ? ErrEnd : ErrUnexpectedEnd);
    got += *n;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(head.data());
  const std::uint32_t len = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                            (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
  if (static_cast<std::int64_t>(len) > max) co_return Fail(ErrTooLarge);
  std::string body;
  // Steps are 64 KiB or the size so far, whichever is greater: a 200 KiB message whose reads fill
  // the buffer grows to 64, 128 and then 200 KiB. A short read is trimmed back afterwards.
  while (body.size() < len) {
    const std::size_t old = body.size();
    // Grown as bytes come, never to the announced length up front.
    body.resize(old + std::min<std::size_t>(len - old, std::max(old, kChunk)));
    auto n = co_await src(std::span<char>(body.data() + old, body.size() - old));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return Fail(ErrUnexpectedEnd);
    body.resize(old + *n);
  }
  if (p[0] == 0) co_return body;
  if (!server::EqualFoldASCII(encoding, "gzip"))
    co_return Failf("compressed grpc message with unsupported encoding \"{}\"", encoding);
  co_return Gunzip(body, max);
}

namespace {

// Whether bytes begin with a whole frame (prefix and message).
bool wholeFrame(std::string_view bytes) {
  if (bytes.size() < 5) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t len = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
                            (std::uint64_t{p[3]} << 8) | std::uint64_t{p[4]};
  return bytes.size() - 5 >= len;
}

}  // namespace

bool IsGRPC(const H2Call& c) {
  return HeaderValue(c.headers(), "content-type").starts_with("application/grpc");
}

// ---- server stream

ServerStream::ServerStream(std::shared_ptr<H2Call> c, std::int64_t max)
    : c_(std::move(c)), max_(max), encoding_(HeaderValue(c_->headers(), "grpc-encoding")) {
  // The callback keeps a bare pointer, which stays valid because c_ in the same object owns the
  // call.
  src_ = [c = c_.get()](std::span<char> b) { return c->Read(b); };
}

net::awaitable<Result<std::string>> ServerStream::Recv() {
  co_return co_await ReadMessage(src_, max_, encoding_);
}

bool ServerStream::Buffered() const {
  return wholeFrame(c_->buffered());
}

Status ServerStream::start() {
  if (c_->started()) return Ok();
  return c_->Respond(200,
                     {{"content-type", "application/grpc+proto"}, {"trailer", "Grpc-Status, Grpc-Message"}});
}

net::awaitable<Status> ServerStream::Send(std::string_view message) {
  if (finished_) co_return Fail("grpcx: call already finished");
  // Write refuses a call whose response has not started, so the headers go first.
  if (auto st = start(); !st) co_return st;
  co_return co_await c_->Write(Frame(message));
}

net::awaitable<void> ServerStream::Finish(const Status& st) {
  if (finished_) co_return;
  // Set before the wait below, so a Send that comes while the trailers are pending is refused.
  finished_ = true;
  GrpcStatus s;
  if (!st) {
    if (auto g = StatusOf(st.error())) {
      s = std::move(*g);
    } else {
      s.Code = Unknown;
      s.Message = st.error().message();
    }
  }
  Headers h;
  // Nothing was sent yet, so headers and status go out as one header block that also ends the
  // stream.
  if (!c_->started()) {
    h.push_back({"content-type", "application/grpc+proto"});
    h.push_back({"grpc-status", std::to_string(s.Code)});
    if (!s.Message.empty()) h.push_back({"grpc-message", PercentEncode(s.Message)});
    (void)c_->Respond(200, h, true);
    co_return;
  }
  // The headers are out already; the status follows as trailers once a message still being sent
  // has drained.
  h.push_back({"grpc-status", std::to_string(s.Code)});
  if (!s.Message.empty()) h.push_back({"grpc-message", PercentEncode(s.Message)});
  (void)co_await c_->End(std::move(h));
}

// ---- client stream

Result<std::unique_ptr<ClientStream>> ClientStream::Open(std::shared_ptr<H2Client> h,
                                                         std::string_view authority, std::string_view path,
                                                         const Headers& extra, std::int64_t max) {
  Headers hs{{"content-type", "application/grpc+proto"},
             {"te", "trailers"},
             {"grpc-accept-encoding", "gzip"},
             {"user-agent", "grpc-go-kelb-tak/1.0"}};
  for (const Header& x : extra) SetHeader(hs, x.name, x.value);
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  auto c = h->Request("POST", "https", authority, p, hs);
  if (!c) return std::unexpected(c.error());
  std::unique_ptr<ClientStream> s(new ClientStream());
  s->h_ = std::move(h);
  s->c_ = std::move(*c);
  s->max_ = max;
  s->src_ = [c = s->c_.get()](std::span<char> b) { return c->Read(b); };
  return s;
}

ClientStream::~ClientStream() {
  Close();
}

net::awaitable<Status> ClientStream::Send(std::string_view message) {
  if (closeSend_) co_return Fail("grpcx: send side closed");
  auto st = co_await c_->Write(Frame(message));
  // When a receive has already recorded why the call failed, that reason is returned instead of
  // the write's own error.
  if (!st && err_) co_return Fail(*err_);
  co_return st;
}

net::awaitable<Status> ClientStream::CloseSend() {
  // The result is kept, so a later call reports the same outcome without ending the stream again.
  if (!closeSend_) closeSend_ = co_await c_->End({});
  co_return *closeSend_;
}

// Waits for the response headers once and keeps the verdict, so later receives repeat the same
// error. A call passes with HTTP 200 and no non-zero grpc-status in its headers.
net::awaitable<Status> ClientStream::answered() {
  if (checked_) {
    if (err_) co_return Fail(*err_);
    co_return Ok();
  }
  auto st = co_await h_->Response(c_);
  checked_ = true;
  if (!st) {
    err_ = st.error();
  } else if (c_->status() != 200) {
    err_ = Error(fmt::format("grpc call answered with HTTP {}", c_->status()));
  } else if (auto s = StatusFrom(c_->headers()); s && s->Code != OK) {
    err_ = StatusError(s->Code, s->Message);
  } else {
    encoding_ = std::string(HeaderValue(c_->headers(), "grpc-encoding"));
  }
  if (err_) {
    // Stops a server that is still sending; on a closed call Reset does nothing.
    c_->Reset(0);
    co_return Fail(*err_);
  }
  co_return Ok();
}

net::awaitable<Result<std::string>> ClientStream::Recv() {
  if (auto st = co_await answered(); !st) co_return std::unexpected(st.error());
  auto m = co_await ReadMessage(src_, max_, encoding_);
  // Only the clean end of the body leads on to the status; messages and read errors are returned
  // as they are.
  if (m || !m.error().Is(ErrEnd)) co_return m;
  if (auto s = StatusFrom(c_->trailers()); s && s->Code != OK)
    co_return std::unexpected(StatusError(s->Code, s->Message));
  if (auto s = StatusFrom(c_->headers()); s && s->Code != OK)
    co_return std::unexpected(StatusError(s->Code, s->Message));
  co_return m;
}

bool ClientStream::Buffered() const {
  // Before the answer's headers were checked Recv may wait for them.
  return checked_ && c_ && wholeFrame(c_->buffered());
}

void ClientStream::Close() {
  if (c_ && !c_->closed()) c_->Reset(0);
}

net::awaitable<Result<std::string>> Unary(std::shared_ptr<H2Client> h, std::string_view authority,
                                          std::string_view path, const Headers& extra, std::int64_t max,
                                          std::string_view request, std::chrono::milliseconds limit) {
  auto s = ClientStream::Open(h, authority, path, extra, max);
  if (!s) co_return std::unexpected(s.error());
  auto& cs = **s;
  struct Deadline {
    net::steady_timer t;
    bool expired = false;
    explicit Deadline(const net::any_io_executor& ex) : t(ex) {}
  };
  std::shared_ptr<Deadline> dl;
  if (limit.count() > 0) {
    dl = std::make_shared<Deadline>(h->executor());
    dl->t.expires_after(limit);
    // The handler shares ownership of the deadline but holds the call weakly, so a pending timer
    // does not keep the call alive. The reset makes whatever the coroutine is waiting for fail.
    dl->t.async_wait([dl, c = std::weak_ptr<H2Call>(cs.callPtr())](boost::system::error_code ec) {
      if (ec) return;
      dl->expired = true;
      if (auto call = c.lock()) call->Reset(8);  // CANCEL
    });
  }
  // Cancels the timer when the coroutine ends, which also lets the pending handler drop its
  // reference to the deadline.
  struct Disarm {
    std::shared_ptr<Deadline>& dl;
    ~Disarm() {
      if (dl) dl->t.cancel();
    }
  } disarm{dl};
  auto timedOut = [&]() -> Result<std::string> { return Fail("grpc call timed out"); };
  if (auto st = co_await cs.Send(request); !st) {
    if (dl && dl->expired) co_return timedOut();
    // A write can fail because the server has already answered and closed the stream; its status
    // says more than the write error, so it is asked for first.
    auto r = co_await cs.Recv();
    if (dl && dl->expired) co_return timedOut();
    if (!r && !r.error().Is(ErrEnd)) co_return std::unexpected(r.error());
    co_return std::unexpected(st.error());
  }
  (void)co_await cs.CloseSend();
  auto resp = co_await cs.Recv();
  // The flag is read before the result, since a reset by the timer shows up as an ordinary stream
  // error.
  if (dl && dl->expired) co_return timedOut();
  if (!resp) {
    if (resp.error().Is(ErrEnd)) co_return Fail("grpc call ended without a response");
    co_return resp;
  }
  // The final status comes after the message, so reading goes on to the end, and a non-zero status
  // replaces the response. Further messages are read and dropped.
  for (;;) {
    auto more = co_await cs.Recv();
    if (dl && dl->expired) co_return timedOut();
    if (more) continue;
    if (more.error().Is(ErrEnd)) co_return resp;
    co_return std::unexpected(more.error());
  }
}

}  // namespace kelb::grpcx
