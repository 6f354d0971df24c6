/*
 * Carries a caller's request to a plugin and brings the answer back. signIn and proxy each call
 * resolve to find the plugin: signIn before the body is read, proxy afterwards, where it writes
 * the request head as text and leaves a takeover function in the response. Once given the
 * connection, that function builds a PluginExchange, which runExchange drives through sending,
 * reading the answer's header and then copying the body or, after a 101, relaying both ways. The
 * coroutines of an exchange run on the caller's executor and share its sockets and one deadline.
 * The steps move that deadline with arm; when it passes, watchdog closes sockets, so the pending
 * operation fails and the exchange unwinds.
 */
#include "server/plugins/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/ascii.hpp"
#include "server/frame/reply.hpp"
#include "server/http/auth.hpp"
#include "server/http/body.hpp"
#include "server/http/stream.hpp"
#include "server/plugins/supervisor.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {

using ProxyClock = std::chrono::steady_clock;
constexpr std::string_view kNoAnswer = "the plugin did not answer";
// Bounds both the parser and the bytes that readHeader holds back while a header is still
// incomplete.
constexpr size_t kProxyHeaderLimit = 64 << 10;
constexpr size_t kProxyChunk = 64 << 10;

// Any non-empty Upgrade on a GET counts. With another method the request goes on as a plain one,
// since Upgrade is dropped as a hop header.
bool isUpgradeRequest(const Request& r) {
  return !r.header("Upgrade").empty() && r.method() == http::verb::get;
}

// Whether the comma-separated list value names token (any case).
bool listNames(std::string_view list, std::string_view token) {
  // "keep-alive, X-Foo" is compared as "keep-alive" and then "X-Foo"; the last item has no comma
  // after it and ends the loop.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = ascii::TrimBlanks(list.substr(0, comma));
    if (ascii::IEquals(one, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Headers that belong to one hop, never passed on in either direction.
bool hopByHop(std::string_view name) {
  // Content-Length is in the list because the proxy states the framing itself: proxy writes the
  // length of the body it holds, and answerHead puts the plugin's length back where it still fits.
  static constexpr std::string_view kHop[] = {"Connection",
                                              "Keep-Alive",
                                              "Proxy-Connection",
                                              "Proxy-Authenticate",
                                              "Proxy-Authorization",
                                              "TE",
                                              "Trailer",
                                              "Transfer-Encoding",
                                              "Upgrade",
                                              "Content-Length"};
  for (std::string_view h : kHop) {
    if (ascii::IEquals(name, h)) return true;
  }
  return false;
}

bool startsWithFolded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::IEquals(s.substr(0, prefix.size()), prefix);
}

// What a caller sends that never reaches a plugin: its credentials, the
// identity and secret headers the proxy sets itself, forwarding headers,
// and the parts of its request the proxy frames anew.
bool droppedRequestHeader(std::string_view name, std::string_view connection) {
  // Host is replaced by the plugin's address. Expect must go because sendRequest sends the body at
  // once, without waiting for an interim answer.
  static constexpr std::string_view kDrop[] = {"Host",   "Cookie",    "Authorization", "X-CSRF-Token",
                                               "Expect", "Forwarded", "X-Real-IP"};
  for (std::string_view h : kDrop) {
    if (ascii::IEquals(name, h)) return true;
  }
  // A header named in the caller's Connection value belongs to that hop as well: "Connection:
  // X-Foo" takes X-Foo out of the request.
  if (hopByHop(name) || listNames(connection, name)) return true;
  return startsWithFolded(name, "X-Forwarded-") || startsWithFolded(name, "X-Kelb-Tak-") ||
         startsWithFolded(name, "X-BriselTAKServer-");
}

void addHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

// A whole answer on a taken-over connection, which closes after it.
std::string answerText(Response& w) {
  // Nothing else frames an answer on a connection that was taken over, so the status line, the
  // headers and the length from prepare_payload are all written out here.
  w.set(http::field::connection, "close");
  w.set("X-Content-Type-Options", "nosniff");
  w.prepare_payload();
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", w.result_int(), std::string_view(http::obsolete_reason(w.result())));
  for (const auto& f : w.base()) addHeader(out, f.name_string(), f.value());
  out += "\r\n";
  out += w.body();
  return out;
}

}  // namespace

Result<PluginPath> splitPluginPath(std::string_view escapedPath, size_t skip) {
  if (!escapedPath.starts_with('/')) return Fail(std::string(kBadPluginPath));
  // The path is cut before it is decoded, so an escaped slash cannot make a new segment; it shows
  // up inside its segment below and is refused.
  std::vector<std::string_view> raw;
  std::string_view p = escapedPath.substr(1);
  for (;;) {
    size_t slash = p.find('/');
    raw.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  // The skipped prefix must be followed by at least the name: with skip 1, "/plugins" has one
  // segment and fails.
  if (raw.size() < skip + 1) return Fail(std::string(kBadPluginPath));
  PluginPath out;
  for (size_t i = skip; i < raw.size(); ++i) {
    auto seg = unescapePath(raw[i]);
    if (!seg) return Fail(std::string(kBadPluginPath));
    const bool last = i + 1 == raw.size();
    // An empty segment is allowed only at the end and after the name. "/plugins/demo/a/" gives the
    // name "demo" and the rest "a", ""; "/plugins//a" and "/plugins/demo//a" fail.
    if (seg->empty() && !(last && i > skip)) return Fail(std::string(kBadPluginPath));
    // The check runs on the decoded text, so "%2e%2e" is caught as "..". The explicit length 3
    // keeps the NUL in the set, which a plain C string would lose.
    if (*seg == "." || *seg == ".." || seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return Fail(std::string(kBadPluginPath));
    if (i == skip) {
      out.name = std::move(*seg);
    } else {
      out.rest.push_back(std::move(*seg));
    }
  }
  return out;
}

// Compares a whole decoded segment, case included: "public/app.js" matches, "publicity" and
// "Public/app.js" do not.
bool publicPluginPath(const PluginPath& p) {
  return !p.rest.empty() && p.rest.front() == "public";
}

// An empty rest and a rest of one "" both give "/"; "a", "" gives "/a/", so a final slash
// survives.
std::string pluginTargetPath(const PluginPath& p) {
  std::string out = "/";
  for (size_t i = 0; i < p.rest.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += escapeSegment(p.rest[i]);
  }
  return out;
}

// Holds copies, because resolve lets go of its configuration snapshot when it returns.
struct PluginWeb::Target {
  PluginConfig entry;
  PluginManifest manifest;
  std::string addr, secret;
  PluginPath path;
  bool isPublic = false;
};

namespace {

// One proxied request from its start to the end of its answer (or of its
// WebSocket relay). Lives on the caller's connection's strand.
struct PluginExchange : std::enable_shared_from_this<PluginExchange> {
  // The socket and the timer use the caller's executor, so all handlers of the exchange run there
  // and its fields need no lock.
  PluginExchange(std::shared_ptr<Stream> c, PluginWebLimits l)
      : caller(std::move(c)), plugin(caller->get_executor()), timer(caller->get_executor()), limits(l) {}

  // Must stay declared before plugin and timer: members are initialized in this order, and both
  // take their executor from caller.
  std::shared_ptr<Stream> caller;
  tcp::socket plugin;
  net::steady_timer timer;
  PluginWebLimits limits;
  // The largest time point means that no limit is set until the first arm.
  ProxyClock::time_point deadline = ProxyClock::time_point::max();
  // Whether a passed deadline ends the caller's connection too: not while
  // the caller can still be told that the plugin did not answer.
  bool callerToo = false;
  bool finished = false;
  // Set by watchdog, so that the log can say "timed out" rather than give the error that closing
  // the socket caused.
  bool expired = false;

  std::string addr;
  std::string head;  // the request to the plugin up to its body
  std::shared_ptr<const ContentFile> bodyFile;
  std::string bodyText;
  std::string leftover;  // bytes of the caller read past its request
  bool headOnly = false;
  bool upgrade = false;
  int callerVersion = 11;
  Logger log;

  // Moves the shared deadline. An earlier one has to wake watchdog, which sleeps until the old
  // time; a later one need not, since watchdog compares the clock with deadline when it wakes and
  // sleeps again.
  void arm(std::chrono::milliseconds d) {
    deadline = ProxyClock::now() + d;
    if (deadline < timer.expiry()) timer.cancel();
  }
  void closePlugin() {
    error_code ec;
    plugin.close(ec);
  }
  void closeAll() {
    closePlugin();
    caller->close();
  }

  // Sleeps until deadline and looks again each time it wakes, because a cancelled timer can mean a
  // nearer deadline or the end of the exchange. It acts by closing sockets, which makes the
  // operation in progress return an error to its coroutine.
  net::awaitable<void> watchdog() {
    auto self = shared_from_this();
    while (!finished) {
      timer.expires_at(deadline);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      if (finished) co_return;
      if (ProxyClock::now() >= deadline) {
        expired = true;
        if (callerToo) {
          closeAll();
        } else {
          closePlugin();
        }
        co_return;
      }
    }
  }

  // Hands over up to three pieces together, so that a chunk's size line, data and line end need
  // not be copied into one buffer. The deadline is renewed before each write, so a slow caller
  // that keeps taking bytes is not cut off. Empty pieces are left out.
  net::awaitable<error_code> toCaller(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    Stream::Buffers bufs;
    for (std::string_view s : {a, b, c}) {
      if (!s.empty()) bufs.b[bufs.n++] = net::buffer(s.data(), s.size());
    }
    while (bufs.n > 0) {
      arm(limits.idle);
      auto [ec, n] = co_await caller->write(bufs);
      if (ec) co_return ec;
      // A write may take only part. With pieces of 6, 100 and 2 bytes and 50 taken, the first is
      // done, the second moves on by 44 and keeps 56, and the two that remain shift to the front.
      size_t i = 0;
      while (i < bufs.n && n >= bufs.b[i].size()) n -= bufs.b[i++].size();
      if (i < bufs.n) bufs.b[i] += n;
      std::copy(bufs.b.begin() + static_cast<std::ptrdiff_t>(i),
                bufs.b.begin() + static_cast<std::ptrdiff_t>(bufs.n), bufs.b.begin());
      bufs.n -= i;
    }
    co_return error_code{};
  }

  // The deadline is set once for the whole of data. sendRequest therefore feeds a file piece by
  // piece, and each piece gets a new idle period.
  net::awaitable<error_code> toPlugin(std::string_view data) {
    arm(limits.idle);
    auto [ec, n] = co_await net::async_write(plugin, net::buffer(data.data(), data.size()),
                                             net::as_tuple(net::use_awaitable));
    co_return ec;
  }

  net::awaitable<void> noAnswer() {
    Response w;
    apiError(w, 502, kNoAnswer);
    callerToo = true;
    std::string text = answerText(w);
    (void)co_await toCaller(text);
    caller->shutdownSend();
  }

  // Connects and sends the complete request before any of the answer is read. An error from here
  // still leads to a 502, as the caller has been sent nothing yet.
  net::awaitable<error_code> sendRequest() {
    arm(limits.connect);
    tcp::endpoint ep;
    {
      // The last colon splits host and port, so "[::1]:8080" gives "[::1]", then "::1" without its
      // brackets, and port 8080. The host must be a numeric address, as make_address looks up no
      // names; without a colon the port is 0 and the address is refused.
      size_t colon = addr.rfind(':');
      error_code ec;
      std::string host = addr.substr(0, colon);
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      auto ip = net::ip::make_address(host, ec);
      int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
      if (ec || port <= 0 || port > 65535) co_return net::error::invalid_argument;
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    }
    auto [cec] = co_await plugin.async_connect(ep, net::as_tuple(net::use_awaitable));
    if (cec) co_return cec;
    error_code ignored;
    plugin.set_option(tcp::no_delay(true), ignored);
    if (auto ec = co_await toPlugin(head)) co_return ec;
    if (bodyFile) {
      std::unique_ptr<char[]> chunk(new char[kProxyChunk]);
      for (int64_t pos = 0; pos < bodyFile->size();) {
        auto n = bodyFile->ReadAt(chunk.get(), kProxyChunk, pos);
        // The head has already promised the file's full length, so a failed or early-ending read
        // must break off the request.
        if (!n || *n == 0) co_return net::error::eof;
        if (auto ec = co_await toPlugin(std::string_view(chunk.get(), *n))) co_return ec;
        pos += static_cast<int64_t>(*n);
      }
    } else if (!bodyText.empty()) {
      if (auto ec = co_await toPlugin(bodyText)) co_return ec;
    }
    co_return error_code{};
  }

  // Reads from the plugin and feeds p until its header is done.
  template <class Parser>
  net::awaitable<error_code> readHeader(beast::flat_buffer& buf, Parser& p) {
    for (;;) {
      if (buf.size() > 0) {
        error_code ec;
        size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        // The parser is not eager yet and stops at the end of the header. Whatever follows stays
        // in buf for the next answer, the body loop or the relay.
        if (p.is_header_done()) co_return error_code{};
        if (ec && ec != http::error::need_more) co_return ec;
      }
      if (buf.size() >= kProxyHeaderLimit) co_return http::error::header_limit;
      auto [ec, n] = co_await plugin.async_read_some(buf.prepare(16384), net::as_tuple(net::use_awaitable));
      if (ec) co_return ec;
      buf.commit(n);
    }
  }

  // The answer's header as the caller gets it.
  std::string answerHead(const http::response_parser<http::buffer_body>& p, bool chunked) const {
    const auto& h = p.get();
    std::string out = fmt::format("HTTP/{} {} {}\r\n", callerVersion == 10 ? "1.0" : "1.1", h.result_int(),
                                  h.reason().empty() ? std::string_view(http::obsolete_reason(h.result()))
                                                     : std::string_view(h.reason()));
    const std::string_view connection = h[http::field::connection];
    const bool switching = h.result() == http::status::switching_protocols;
    bool frame = false, sniff = false;
    for (const auto& f : h) {
      std::string_view name = f.name_string();
      // Plugin pages share the server's host, so a cookie set by a plugin would be stored among
      // the server's own; it is dropped.
      if (ascii::IEquals(name, "Set-Cookie") || hopByHop(name) || listNames(connection, name)) continue;
      if (ascii::IEquals(name, "X-Frame-Options")) frame = true;
      if (ascii::IEquals(name, "X-Content-Type-Options")) sniff = true;
      addHeader(out, name, f.value());
    }
    if (!frame) addHeader(out, "X-Frame-Options", "SAMEORIGIN");
    if (!sniff) addHeader(out, "X-Content-Type-Options", "nosniff");
    // The hop headers were removed above, so a 101 needs them written again. Other handshake
    // headers, such as Sec-WebSocket-Accept, went through in the loop.
    if (switching) {
      addHeader(out, "Connection", "Upgrade");
      addHeader(out, "Upgrade", h[http::field::upgrade]);
    } else {
      // For a HEAD request the length describes a body that does not follow, and it is still
      // passed on. A chunked answer must not carry a length too.
      if (auto len = h.find(http::field::content_length); len != h.end() && (headOnly || !chunked))
        addHeader(out, "Content-Length", len->value());
      if (chunked) addHeader(out, "Transfer-Encoding", "chunked");
      addHeader(out, "Connection", "close");
    }
    out += "\r\n";
    return out;
  }

  // Copies one direction until a read or write fails, then closes both connections, which ends the
  // other pump as well. self keeps the exchange alive, since the pump for the caller's bytes is
  // detached and can outlast run.
  net::awaitable<void> pump(bool fromCaller) {
    auto self = shared_from_this();
    std::unique_ptr<char[]> chunk(new char[kProxyChunk]);
    for (;;) {
      error_code ec;
      size_t n = 0;
      if (fromCaller) {
        std::tie(ec, n) = co_await caller->read(net::buffer(chunk.get(), kProxyChunk));
      } else {
        std::tie(ec, n) = co_await plugin.async_read_some(net::buffer(chunk.get(), kProxyChunk),
                                                          net::as_tuple(net::use_awaitable));
      }
      if (ec) break;
      // Both pumps move the same deadline, so traffic in one direction keeps a silent other
      // direction open.
      arm(limits.relayIdle);
      std::string_view data(chunk.get(), n);
      if (fromCaller) {
        auto [wec, wn] = co_await net::async_write(plugin, net::buffer(data.data(), data.size()),
                                                   net::as_tuple(net::use_awaitable));
        if (wec) break;
      } else {
        Stream::Buffers b;
        b.b[b.n++] = net::buffer(data.data(), data.size());
        bool failed = false;
        while (b.n > 0) {
          auto [wec, wn] = co_await caller->write(b);
          if (wec) {
            failed = true;
            break;
          }
          // Of 1000 bytes with 600 taken, 400 remain for the next write; at 0 the loop ends.
          b.b[0] += wn;
          if (b.b[0].size() == 0) b.n = 0;
        }
        if (failed) break;
      }
      arm(limits.relayIdle);
    }
    closeAll();
  }

  net::awaitable<void> relay(beast::flat_buffer& buf) {
    callerToo = true;
    arm(limits.relayIdle);
    // These bytes came in before any the pumps will read, so they must be sent before the pumps
    // start or the stream would be out of order.
    if (!leftover.empty()) {
      if (co_await toPlugin(leftover)) co_return closeAll();
    }
    // Bytes read along with the 101 header already belong to the new protocol. They are copied out
    // because consume gives up the buffer's hold on them.
    if (buf.size() > 0) {
      std::string early(static_cast<const char*>(buf.data().data()), buf.size());
      buf.consume(buf.size());
      if (co_await toCaller(early)) co_return closeAll();
    }
    // toPlugin and toCaller set the shorter idle limit; the relay's own has to be back in place
    // before the pumps wait for traffic.
    arm(limits.relayIdle);
    auto self = shared_from_this();
    net::co_spawn(
        caller->get_executor(), [self]() { return self->pump(true); }, net::detached);
    co_await pump(false);
  }

  net::awaitable<void> run() {
    auto self = shared_from_this();
    net::co_spawn(
        caller->get_executor(), [self] { return self->watchdog(); }, net::detached);
    co_await exchange();
    // Must be set before the cancel: watchdog wakes from it and would otherwise go back to sleep,
    // keeping the exchange alive.
    finished = true;
    timer.cancel();
    closePlugin();
    caller->close();
  }

  net::awaitable<void> exchange() {
    if (auto ec = co_await sendRequest()) {
      log.Warn("plugin did not answer", {{"plugin", addr}, {"err", expired ? "timed out" : ec.message()}});
      co_return co_await noAnswer();
    }
    // Set once, ahead of the loop, so interim answers do not extend the time allowed for the final
    // header.
    arm(limits.answer);
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::buffer_body>> p;
    for (;;) {
      // A Beast parser reads one message, so each interim answer needs a new one; buf is kept, as
      // it may already hold the start of the next answer.
      p.emplace();
      p->header_limit(static_cast<std::uint32_t>(kProxyHeaderLimit));
      // Beast limits a body's size by default, which would break off large downloads.
      p->body_limit(boost::none);
      // The answer to HEAD may state a length, and without this the parser would wait for a body
      // that never comes.
      if (headOnly) p->skip(true);
      if (auto ec = co_await readHeader(buf, *p)) {
        log.Warn("plugin did not answer", {{"plugin", addr}, {"err", expired ? "timed out" : ec.message()}});
        co_return co_await noAnswer();
      }
      const unsigned code = p->get().result_int();
      // Interim answers (100, 103) are the plugin's business alone.
      if (code >= 100 && code < 200 && code != 101) {
        continue;
      }
      break;
    }
    const bool switching = p->get().result() == http::status::switching_protocols;
    // The caller did not ask to switch protocols and could not use a 101, so it gets the 502
    // instead.
    if (switching && !upgrade) co_return co_await noAnswer();
    // From here on the caller may have part of the plugin's answer and a 502 can no longer be
    // sent, so a passed deadline closes both connections.
    callerToo = true;
    if (switching) {
      std::string h = answerHead(*p, false);
      if (co_await toCaller(h)) co_return;
      co_return co_await relay(buf);
    }
    // Without a length the answer ends with the plugin's connection: an
    // HTTP/1.1 caller gets it in chunks, so that an end cut short shows.
    const bool bodyless = p->is_done();
    // An answer of 500 bytes with a Content-Length keeps its length. A chunked one is decoded by
    // the parser and chunked anew, and an HTTP/1.0 caller gets plain bytes until the connection
    // closes. HEAD and 204 answers are done after the header and never chunked.
    const bool chunked = !bodyless && !p->content_length() && callerVersion >= 11;
    std::string h = answerHead(*p, chunked);
    if (co_await toCaller(h)) co_return;
    std::unique_ptr<char[]> chunk(new char[kProxyChunk]);
    p->eager(true);
    // The first part of the body often arrives with the header; it is parsed before the socket is
    // read again.
    bool needMore = buf.size() == 0;
    while (!p->is_done()) {
      p->get().body().data = chunk.get();
      p->get().body().size = kProxyChunk;
      p->get().body().more = true;
      if (needMore) {
        arm(limits.idle);
        auto [ec, n] =
            co_await plugin.async_read_some(buf.prepare(kProxyChunk), net::as_tuple(net::use_awaitable));
        // put_eof decides what the close means: the proper end of an answer without a length, or
        // an error when a stated length or a chunked body is incomplete.
        if (ec == net::error::eof) {
          error_code e;
          p->put_eof(e);
          if (e) co_return;  // cut short: the caller sees no proper end
          break;
        }
        if (ec) co_return;
        buf.commit(n);
      }
      error_code ec;
      size_t used = p->put(buf.data(), ec);
      buf.consume(used);
      // need_buffer only says that chunk is full: the data goes out and the next turn offers the
      // space again, parsing what buf still holds. Reading waits until buf is empty or the parser
      // cannot go on with what is there.
      needMore = buf.size() == 0 || ec == http::error::need_more;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return;
      // The parser leaves the unused space in size: 65536 offered and 64536 left means 1000
      // decoded bytes, sent as a chunk headed "3e8".
      const size_t got = kProxyChunk - p->get().body().size;
      // A turn may use up only chunk framing and yield no data. Sending it would write a chunk of
      // size 0, which tells the caller that the body is over.
      if (got == 0) continue;
      std::string_view data(chunk.get(), got);
      if (chunked) {
        std::string size = fmt::format("{:x}\r\n", got);
        if (co_await toCaller(size, data, "\r\n")) co_return;
      } else if (co_await toCaller(data)) {
        co_return;
      }
    }
    // Reached only after a proper end. The returns above skip this last chunk, which is how the
    // caller can tell an incomplete body.
    if (chunked && co_await toCaller("0\r\n\r\n")) co_return;
    caller->shutdownSend();
  }
};

net::awaitable<void> runExchange(std::shared_ptr<PluginExchange> x, Runtime* rt) {
  StopSignal::Id stopID = 0;
  if (rt) {
    // The stop handler holds a weak pointer, so the registration does not keep a finished exchange
    // alive. It posts the close to the connection's executor, where the exchange's other code uses
    // the sockets.
    std::weak_ptr<PluginExchange> weak = x;
    auto ex = x->caller->get_executor();
    stopID = rt->stop().OnStop([weak, ex] {
      net::post(ex, [weak] {
        if (auto p = weak.lock()) p->closeAll();
      });
    });
  }
  co_await x->run();
  if (rt) rt->stop().Remove(stopID);
}

}  // namespace

PluginWeb::PluginWeb(PluginWebDeps d) : d_(std::move(d)) {}
PluginWeb::~PluginWeb() = default;

std::optional<PluginWeb::Target> PluginWeb::resolve(Request& r, Response& w, bool marti) const {
  // The skip counts the segments before the name: "plugins", or "Marti", "api", "plugins".
  auto path = splitPluginPath(r.path(), marti ? 3 : 1);
  if (!path) {
    writeText(w, 400, kBadPluginPath);
    return std::nullopt;
  }
  if (marti) {
    const std::string_view p = r.path();
    if (p.size() > 13 && p.ends_with("/submit/result")) {
      path->rest = {"submit", "result"};
    } else {
      path->rest = {"submit"};
    }
  }
  // entry points into this snapshot, so cfg has to be held until the entry is copied into the
  // Target.
  auto cfg = d_.config ? d_.config() : nullptr;
  auto mgr = d_.manager ? d_.manager() : nullptr;
  const PluginConfig* entry = nullptr;
  if (cfg) {
    for (const PluginConfig& e : cfg->plugins) {
      if (e.enabled && ascii::IEquals(e.name, path->name)) entry = &e;
    }
  }
  if (!entry || !mgr) {
    writeText(w, 404, "404 page not found");
    return std::nullopt;
  }
  auto m = pluginManifest(d_.dataDir, *entry);
  if (!m || !m->http) {
    writeText(w, 404, "404 page not found");
    return std::nullopt;
  }
  // An empty address means that the plugin is configured but cannot be reached now, hence 503
  // rather than 404.
  auto [addr, secret] = mgr->httpTarget(entry->name);
  if (addr.empty()) {
    apiError(w, 503, "the plugin is not running");
    return std::nullopt;
  }
  Target t;
  t.entry = *entry;
  t.manifest = std::move(*m);
  t.addr = std::move(addr);
  t.secret = std::move(secret);
  t.path = std::move(*path);
  // Needs both the manifest's consent and a path under "public"; the submit routes always require
  // a sign-in.
  t.isPublic = !marti && t.manifest.isPublic && publicPluginPath(t.path);
  return t;
}

// Runs as the routes' beforeBody step, so a refused caller does not get to upload a body. False
// means that the request ends here.
bool PluginWeb::signIn(Request& r, Response& w, bool marti) {
  auto t = resolve(r, w, marti);
  if (!t) return false;
  if (t->isPublic) {
    // A public path is served without an identity, even to a caller who has a session.
    r.identity = nullptr;
    r.session = nullptr;
    return true;
  }
  if (!d_.guard || !d_.guard(t->manifest.adminOnly ? Access::Admin : Access::User, r, w)) return false;
  // A browser signed in here must not be made to open a plugin's socket
  // from a page of another site.
  if (isUpgradeRequest(r) && refuseCrossOrigin(r, w, d_.log, "cross-site WebSocket refused")) return false;
  return true;
}

void PluginWeb::proxy(Request& r, Response& w, bool marti) {
  auto t = resolve(r, w, marti);
  if (!t) return;
  if (!r.upgradable) {
    // Served in process: there is no connection to relay on.
    apiError(w, 502, kNoAnswer);
    return;
  }
  // Public requests carry no user headers, so the plugin sees them as coming from nobody in
  // particular.
  const IdentityPtr id = t->isPublic ? nullptr : identityOf(r);
  const bool upgrade = isUpgradeRequest(r);
  std::string head;
  head.reserve(1024);
  head += r.method_string();
  head.push_back(' ');
  head += pluginTargetPath(t->path);
  if (!r.rawQuery().empty()) {
    head.push_back('?');
    head += r.rawQuery();
  }
  // The plugin is spoken to in HTTP/1.1 whatever the caller uses; the caller's version matters
  // only for the answer.
  head += " HTTP/1.1\r\n";
  addHeader(head, "Host", t->addr);
  const std::string_view connection = r.header("Connection");
  for (const auto& f : r.base()) {
    std::string_view name = f.name_string();
    if (droppedRequestHeader(name, connection)) continue;
    addHeader(head, name, f.value());
  }
  const std::string base = "/plugins/" + escapeSegment(t->entry.name) + "/";
  std::string groups;
  if (id && !id->Anon && d_.groups) {
    for (const auto& g : d_.groups(id)) {
      if (!groups.empty()) groups.push_back(',');
      groups += g;
    }
  }
  // The same facts go out under both prefixes. droppedRequestHeader removes both from what the
  // caller sent, so a prefix added here must be added there too.
  for (std::string_view prefix : {"X-Kelb-Tak-", "X-BriselTAKServer-"}) {
    std::string p(prefix);
    addHeader(head, p + "Base", base);
    // Anonymous callers get the Base header alone; a missing User header tells the plugin that
    // nobody is signed in.
    if (id && !id->Anon) {
      addHeader(head, p + "User", id->Name);
      addHeader(head, p + "Admin", id->Admin ? "true" : "false");
      addHeader(head, p + "Groups", groups);
    }
  }
  if (!t->secret.empty()) addHeader(head, "X-Kelb-Tak-Proxy-Secret", t->secret);
  addHeader(head, "X-Forwarded-For", hostPart(r.remote));
  if (std::string_view host = r.header("Host"); !host.empty()) addHeader(head, "X-Forwarded-Host", host);
  addHeader(head, "X-Forwarded-Proto", r.tls ? "https" : "http");
  const int64_t size = r.bodyFile ? r.bodyFile->size() : static_cast<int64_t>(r.body().size());
  // A POST, PUT or PATCH without a body still says "Content-Length: 0", while a GET without one
  // sends no length at all.
  const bool sendsBody = size > 0 || r.method() == http::verb::post || r.method() == http::verb::put ||
                         r.method() == http::verb::patch;
  if (sendsBody) addHeader(head, "Content-Length", std::to_string(size));
  if (upgrade) {
    addHeader(head, "Connection", "Upgrade");
    addHeader(head, "Upgrade", r.header("Upgrade"));
  } else {
    addHeader(head, "Connection", "close");
  }
  head += "\r\n";

  struct Parts {
    std::string addr, head;
    std::shared_ptr<const ContentFile> file;
    std::string text;
    bool headOnly, upgrade;
    int version;
  };
  // The takeover function runs after proxy has returned, so it must not refer to r or t.
  // Everything it needs is moved into this shared holder, from which it moves the parts on; it can
  // therefore run only once.
  auto parts = std::make_shared<Parts>(
      Parts{t->addr, std::move(head), r.bodyFile, r.bodyFile ? std::string() : std::move(r.body()),
            r.method() == http::verb::head, upgrade, r.version() == 10 ? 10 : 11});
  Runtime* rt = d_.rt;
  Logger log = d_.log;
  PluginWebLimits lim = limits;
  w.deferred = true;
  w.takeover = [parts, rt, log, lim](std::unique_ptr<Stream> stream, std::string leftover) {
    std::shared_ptr<Stream> sp(std::move(stream));
    auto x = std::make_shared<PluginExchange>(sp, lim);
    x->addr = std::move(parts->addr);
    x->head = std::move(parts->head);
    x->bodyFile = std::move(parts->file);
    x->bodyText = std::move(parts->text);
    x->headOnly = parts->headOnly;
    x->upgrade = parts->upgrade;
    x->callerVersion = parts->version;
    // Only an upgraded connection has a use for further bytes. Otherwise the connection closes
    // after this one answer, and a request sent ahead on it is dropped.
    x->leftover = parts->upgrade ? std::move(leftover) : std::string();
    x->log = log;
    auto ex = sp->get_executor();
    if (rt) {
      Spawn(*rt, ex, "plugin proxy", log, runExchange(x, rt));
    } else {
      net::co_spawn(ex, runExchange(x, nullptr), net::detached);
    }
  };
}

void PluginWeb::routes(RouteTable& t) {
  // The handlers and this function hold the PluginWeb by pointer, so it must outlive the table's
  // use. The limit is asked for anew on each call.
  auto limit = [this]() -> size_t { return d_.bodyLimit ? d_.bodyLimit() : kDefaultBodyLimit; };
  auto options = [&](bool marti) {
    RouteOptions o;
    o.name = marti ? "martiPluginSubmit" : "pluginProxy";
    o.summary = marti ? "A TAK submission to a server plugin" : "A server plugin's own pages and API";
    o.bodyLimit = limit;
    // Only the sign-in may block; the relay runs on the network loop.
    o.blocking = true;
    o.streamBody = true;
    o.keepPath = true;
    o.beforeBody = [this, marti](Request& r, Response& w) { return signIn(r, w, marti); };
    return o;
  };
  t.handle(
      "/plugins/{name}/{rest...}", [this](Request& r, Response& w) { proxy(r, w, false); }, options(false));
  t.handle(
      "/Marti/api/plugins/{name}/submit", [this](Request& r, Response& w) { proxy(r, w, true); },
      options(true));
  t.handle(
      "PUT /Marti/api/plugins/{name}/submit/result", [this](Request& r, Response& w) { proxy(r, w, true); },
      options(true));
  // The relay passes any method on as it came; these are the ones plugin
  // pages and APIs are called with.
  t.document(Access::User, "/plugins/{name}/{rest...}", "pluginProxy",
             {"GET", "POST", "PUT", "PATCH", "DELETE"});
  // The doubled braces are fmt escapes: the first entry becomes "GET
  // /Marti/api/plugins/{name}/submit".
  for (std::string_view m : {"GET", "POST", "PUT", "DELETE"})
    t.document(Access::User, fmt::format("{} /Marti/api/plugins/{{name}}/submit", m), "martiPluginSubmit");
  t.document(Access::User, "PUT /Marti/api/plugins/{name}/submit/result", "martiPluginSubmit");
  t.add(Access::User, "GET /api/plugin-pages", [this](Request& r, Response& w) { apiPages(r, w); },
        {.name = "apiPluginPages", .summary = "The plugin pages the caller may open", .blocking = true});
}

}  // namespace kelb::server
