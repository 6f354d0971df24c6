// Requests served in process (the command line on a data directory whose
// server is not running): the route table is called directly, and an answer
// that a handler streams through a taken-over connection (a backup, a
// recording) reaches the caller's writer through a connection of our own.
#include <charconv>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/http/stream.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::server {

namespace net = boost::asio;

namespace {

// What an in-process request needs to be a request at all: a method made
// of token characters and a path in origin form.
Status validLocalTarget(std::string_view method, std::string_view path) {
  static constexpr std::string_view kTokenChars = "!#$%&'*+-.^_`|~";
  bool methodOK = !method.empty();
  for (char c : method) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenChars.find(c) == std::string_view::npos)
      methodOK = false;
  }
  if (!methodOK) return Failf("invalid method {}", quoteText(method));
  if (!path.starts_with('/') || boost::urls::parse_origin_form(path).has_error())
    return Failf("invalid path {}", quoteText(path));
  return Ok();
}

// A head or a chunk-size line longer than this is no answer of ours.
constexpr std::size_t kMaxLocalHead = 64 * 1024;

// The bytes a taker writes, turned into the answer's body for the caller:
// the HTTP head first when the taker writes the whole answer, then the body
// in chunked framing, by its length or up to the close.
class localAnswer {
 public:
  localAnswer(bool head, std::string_view transferEncoding, std::string_view contentLength,
              std::function<Status(std::string_view)> sink)
      : sink_(std::move(sink)) {
    if (head) {
      state_ = State::Head;
    } else {
      frame(transferEncoding, contentLength);
    }
  }

  Status feed(std::string_view b) {
    while (!b.empty()) {
      switch (state_) {
        case State::Head: {
          line_.append(b);
          b = {};
          const auto end = line_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (line_.size() > kMaxLocalHead) return Fail("local request: the answer's head is too long");
            break;
          }
          std::string rest = line_.substr(end + 4);
          if (auto st = parseHead(std::string_view(line_).substr(0, end)); !st) return st;
          line_.clear();
          if (auto st = feed(rest); !st) return st;
          break;
        }
        case State::Size: {
          const auto nl = b.find('\n');
          line_.append(b.substr(0, nl));
          if (line_.size() > kMaxLocalHead) return Fail("local request: bad chunk");
          if (nl == std::string_view::npos) {
            b = {};
            break;
          }
          b.remove_prefix(nl + 1);
          std::string_view size = ascii::TrimSpace(std::string_view(line_).substr(0, line_.find(';')));
          std::uint64_t n = 0;
          auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
          if (ec != std::errc() || p != size.data() + size.size() || size.empty())
            return Fail("local request: bad chunk");
          line_.clear();
          left_ = n;
          state_ = n == 0 ? State::Trailer : State::Data;
          break;
        }
        case State::Data:
        case State::Length: {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, b.size()));
          if (auto st = sink_(b.substr(0, n)); !st) return st;
          b.remove_prefix(n);
          left_ -= n;
          if (left_ == 0) state_ = state_ == State::Data ? State::DataEnd : State::Done;
          break;
        }
        case State::DataEnd: {
          const auto nl = b.find('\n');
          if (nl == std::string_view::npos) {
            b = {};
            break;
          }
          b.remove_prefix(nl + 1);
          state_ = State::Size;
          break;
        }
        case State::Trailer: {
          const auto nl = b.find('\n');
          line_.append(b.substr(0, nl));
          if (line_.size() > kMaxLocalHead) return Fail("local request: bad chunk trailer");
          if (nl == std::string_view::npos) {
            b = {};
            break;
          }
          b.remove_prefix(nl + 1);
          const bool blank = ascii::TrimSpace(line_).empty();
          line_.clear();
          if (blank) state_ = State::Done;
          break;
        }
        case State::UntilClose:
          if (auto st = sink_(b); !st) return st;
          b = {};
          break;
        case State::Done:
          b = {};
          break;
      }
    }
    return Ok();
  }

  // Whether the body arrived whole: its last chunk, all of its length, or
  // a clean end of a body that runs to the close.
  bool whole(bool cleanEnd) const {
    return state_ == State::Done || (state_ == State::UntilClose && cleanEnd);
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> header;

 private:
  enum class State { Head, Size, Data, DataEnd, Trailer, Length, UntilClose, Done };

  void frame(std::string_view transferEncoding, std::string_view contentLength) {
    if (ascii::IEquals(ascii::TrimSpace(transferEncoding), "chunked")) {
      state_ = State::Size;
      return;
    }
    std::uint64_t n = 0;
    contentLength = ascii::TrimSpace(contentLength);
    auto [p, ec] = std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), n);
    if (!contentLength.empty() && ec == std::errc() && p == contentLength.data() + contentLength.size()) {
      left_ = n;
      state_ = n == 0 ? State::Done : State::Length;
      return;
    }
    state_ = State::UntilClose;
  }

  Status parseHead(std::string_view head) {
    std::string_view te, cl;
    bool first = true;
    while (!head.empty()) {
      auto nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 2);
      if (first) {
        first = false;
        // "HTTP/1.1 200 OK"
        auto sp = line.find(' ');
        std::string_view code = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3);
        auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
        if (!line.starts_with("HTTP/") || ec != std::errc()) return Fail("local request: bad status line");
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = ascii::TrimSpace(line.substr(0, colon));
      std::string_view value = ascii::TrimSpace(line.substr(colon + 1));
      if (ascii::IEquals(name, "transfer-encoding")) {
        te = value;
        continue;
      }
      if (ascii::IEquals(name, "connection")) continue;
      if (ascii::IEquals(name, "content-length")) cl = value;
      header.emplace_back(std::string(name), std::string(value));
    }
    frame(te, cl);
    return Ok();
  }

  std::function<Status(std::string_view)> sink_;
  State state_ = State::UntilClose;
  std::string line_;
  std::uint64_t left_ = 0;
};

// The connection a handler takes over in process. Its executor is an
// io_context that LocalRequest runs on the caller's thread until the taker
// ends the answer (shutdownSend), cuts it (close) or lets go of the stream.
struct localConn {
  explicit localConn(localAnswer a) : answer(std::move(a)) {}
  net::io_context io;
  std::mutex mu;
  localAnswer answer;
  Status failed = Ok();
  bool ended = false, clean = false;
  // The taker let go of the stream: nothing can post to io any more.
  bool released = false;

  // Under mu.
  void end(bool whole) {
    if (ended) return;
    ended = true;
    clean = whole;
  }
  std::size_t take(const Stream::Buffers& b, boost::system::error_code& ec) {
    std::lock_guard lk(mu);
    if (ended || !failed) {
      ec = net::error::broken_pipe;
      return 0;
    }
    std::size_t n = 0;
    for (const auto& buf : b) {
      if (auto st = answer.feed(std::string_view(static_cast<const char*>(buf.data()), buf.size())); !st) {
        failed = st;
        end(false);
        ec = net::error::broken_pipe;
        return n;
      }
      n += buf.size();
    }
    return n;
  }
};

class localStream final : public Stream {
 public:
  explicit localStream(std::shared_ptr<localConn> c) : c_(std::move(c)) { remote_ = "127.0.0.1:1"; }
  ~localStream() override {
    std::lock_guard lk(c_->mu);
    c_->end(false);
    c_->released = true;
  }
  executor_type get_executor() override { return c_->io.get_executor(); }
  void readSome(net::mutable_buffer, IoHandler h) override {
    net::post(c_->io, [h = std::move(h)]() mutable { std::move(h)(net::error::eof, 0); });
  }
  void writeSome(const Buffers& b, IoHandler h) override {
    boost::system::error_code ec;
    const std::size_t n = c_->take(b, ec);
    net::post(c_->io, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  net::awaitable<IoResult> read(net::mutable_buffer) override { co_return IoResult{net::error::eof, 0}; }
  net::awaitable<IoResult> write(const Buffers& b) override {
    boost::system::error_code ec;
    const std::size_t n = c_->take(b, ec);
    co_return IoResult{ec, n};
  }
  void close() override {
    std::lock_guard lk(c_->mu);
    c_->end(false);
  }
  void shutdownSend() override {
    std::lock_guard lk(c_->mu);
    c_->end(true);
  }
  bool keepAlive(int) override { return true; }

 private:
  std::shared_ptr<localConn> c_;
};

}  // namespace

Server::LocalReply Server::LocalRequest(std::string_view method, std::string_view path, std::string_view body,
                                        const std::function<Status(std::string_view)>& sink) {
  std::string tok;
  {
    std::lock_guard lk(controlMu_);
    if (control_.empty()) control_ = NewSecret(32);  // in memory only
    tok = control_;
  }
  LocalReply out;
  auto write = [&](std::string_view b) -> Status {
    if (sink) return sink(b);
    out.body.append(b);
    return Ok();
  };
  auto fail = [&](int status, std::string text) {
    out.status = status;
    if (auto st = write(text); !st) out.cut = true;
    return out;
  };
  if (!http_) return fail(503, R"({"error":"the server has stopped"})");
  Routes();
  if (auto st = validLocalTarget(method, path); !st) return fail(400, st.error().message());
  Request req;
  req.method_string(method);
  req.target(path);
  req.version(11);
  req.set(boost::beast::http::field::host, "127.0.0.1");
  req.set(boost::beast::http::field::authorization, "Bearer " + tok);
  if (!body.empty()) req.set(boost::beast::http::field::content_type, "application/json");
  req.body() = std::string(body);
  req.prepare_payload();
  req.remote = "127.0.0.1:1";
  Response w;
  http_->serve(req, w);
  out.status = w.result_int() == 0 ? 200 : static_cast<int>(w.result_int());
  if (!w.takeover) {
    w.prepare_payload();
    for (const auto& f : w.base())
      out.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto st = write(w.body()); !st) out.cut = true;
    return out;
  }

  // A streamed answer: the header as the handler set it (or as the taker
  // writes it), the body as it comes, without the framing of the wire.
  const bool head = w.deferred;
  auto conn = std::make_shared<localConn>(localAnswer(head, w[boost::beast::http::field::transfer_encoding],
                                                      w[boost::beast::http::field::content_length], write));
  if (!head) {
    for (const auto& f : w.base()) {
      const auto name = f.name();
      if (name == boost::beast::http::field::transfer_encoding ||
          name == boost::beast::http::field::connection)
        continue;
      out.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (!w.headerOnly && !w.body().empty()) {
      std::lock_guard lk(conn->mu);
      if (auto st = conn->answer.feed(w.body()); !st) conn->failed = st;
    }
  }
  auto work = net::make_work_guard(conn->io);
  w.takeover(std::make_unique<localStream>(conn), std::string());
  // Until the answer ends, then until the taker lets go of the stream (its
  // last handlers hold it), for a while: a handler left in the queue would
  // keep the stream and its loop alive for good.
  std::optional<std::chrono::steady_clock::time_point> letGo;
  for (;;) {
    {
      std::lock_guard lk(conn->mu);
      if (conn->released) break;
      if (conn->ended && !letGo) letGo = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    if (letGo && std::chrono::steady_clock::now() >= *letGo) break;
    // The taker stops with the server; a stop leaves a cut answer.
    if (!letGo && rt_->stop().Fired()) break;
    conn->io.run_one_for(std::chrono::milliseconds(100));
  }
  work.reset();
  conn->io.poll();
  std::lock_guard lk(conn->mu);
  // Whatever the taker still writes is refused: the caller's writer is gone.
  const bool clean = conn->ended && conn->clean;
  conn->end(false);
  if (head) {
    out.status = conn->answer.status;
    out.header = conn->answer.header;
  }
  out.cut = !conn->failed || !conn->answer.whole(clean);
  return out;
}

}  // namespace kelb::server
