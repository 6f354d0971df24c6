// The tasks of the receiver feeds: the dial loop of the TCP-client kinds,
// the AIS datagram task, the OsmAnd HTTP server and the poll loop.
#include "server/feeds/receivers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "json/codec.hpp"
#include "safe/guard.hpp"
#include "server/feeds/aircraft.hpp"
#include "server/feeds/ais.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/trackers.hpp"
#include "server/frame/admission.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"
#include "server/identity/http_client.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/listen.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using boost::system::error_code;
using Deps = std::shared_ptr<const ReceiverDeps>;

namespace {

// Counted without the newline but with a "\r" before it. A line of exactly 4096 bytes still
// passes; one more byte ends the connection, so a peer that never sends a newline cannot grow the
// buffer without end.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxPollBody = 32 << 20;
// The largest exponent of the poll back-off: the interval grows at most 2^5 = 32 times, before
// kMaxPollWait cuts it.
constexpr int kPollBackoffCap = 5;
constexpr auto kMaxPollWait = std::chrono::seconds(300);

int64_t defaultPort(std::string_view proto) {
  return feedDefaultPort(proto);
}

using LineFn = FeedLineFn;
using LineFactory = FeedLineFactory;

// A wait as log lines and errors show it: whole seconds when it is that.
std::string waitText(std::chrono::milliseconds d) {
  // 5000 ms gives "5 seconds", 1000 ms gives "1 second" and 1500 ms gives "1500 ms".
  if (d.count() % 1000 == 0) {
    const auto s = d.count() / 1000;
    return fmt::format("{} second{}", s, s == 1 ? "" : "s");
  }
  return fmt::format("{} ms", d.count());
}

// The port is kept as text because the resolver takes it so. text() parses it back with
// std::stoll, which throws on anything but a number, so a Target must be filled from an integer,
// as dialTarget and feedDialLoop do.
struct Target {
  std::string host, port;
  std::string text() const { return listenAddress(host, std::stoll(port)); }
};

// A feed task's hub client leaves the hub on every way out of the task.
struct FeedTaskEnd {
  // A raw pointer: the task must hold the ReceiverDeps for as long as this guard lives. The loops
  // declare the guard as a local, so it goes before their parameters do.
  DataFeeds* feeds;
  ClientPtr client;
  ~FeedTaskEnd() {
    feeds->deps().hub->Remove(client);
    client->Close();
  }
};

// Withdraws a stop callback when the task's frame goes.
struct Unregister {
  // A reference, so the task's own shared pointer to the signal has to outlive this object.
  StopSignal& s;
  StopSignal::Id id;
  ~Unregister() { s.Remove(id); }
};

// ---------------------------------------------------------------- dial loop

// One connection's socket and its watchdog, on the task's strand.
struct DialConn : std::enable_shared_from_this<DialConn> {
  // Must be made by make_shared, since arm() calls shared_from_this(). All members share one
  // executor, so the handlers and the coroutine never touch them at the same time.
  explicit DialConn(const net::any_io_executor& ex) : resolver(ex), sock(ex), dog(ex), wait(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  net::steady_timer dog;   // connect and idle limits
  net::steady_timer wait;  // between attempts
  bool stopped = false, expired = false;
  // Ends whatever the task is waiting for, be it the lookup, the connect, the read or the pause
  // between attempts. The caller sets stopped first, so the resumed coroutine can tell a stop from
  // a network error.
  void abort() {
    error_code ec;
    resolver.cancel();
    sock.close(ec);
    dog.cancel();
    wait.cancel();
  }
  // Starts the limit anew. Setting the expiry cancels a wait still pending, whose handler then
  // gets an error and returns, so a replaced limit does no harm. On a real expiry the socket is
  // closed, which makes the pending operation fail, and expired tells the reader why.
  void arm(std::chrono::milliseconds d) {
    expired = false;
    dog.expires_after(d);
    dog.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->expired = true;
      error_code cec;
      self->resolver.cancel();
      self->sock.close(cec);
    });
  }
};

// Reads lines until the end of the stream (Ok) or an error.
net::awaitable<Status> readLines(const ReceiverDeps& d, DialConn& c, const LineFn& fn) {
  // Holds the start of a line whose end has not come yet. If "MSG,1" arrives and then ",2\r\nMSG",
  // the reader gets "MSG,1,2" and "MSG" stays here for the next chunk. Text without a final
  // newline is dropped when the stream ends.
  std::string buf;
  std::array<char, 16384> chunk;
  for (;;) {
    // Armed again for each read, so the idle limit runs from the last bytes received, not from the
    // last whole line.
    c.arm(d.timings.idle);
    auto [ec, n] = co_await c.sock.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    c.dog.cancel();
    // The flags are asked before the error code: a stop and an expiry both close the socket, and
    // the read would otherwise report just an aborted operation.
    if (c.stopped) co_return Fail("the feed stopped");
    if (c.expired) co_return Failf("no data for {}", waitText(d.timings.idle));
    if (ec == net::error::eof) co_return Ok();
    if (ec) co_return Fail(ec.message());
    std::string_view in(chunk.data(), n);
    while (!in.empty()) {
      std::size_t nl = in.find('\n');
      if (nl == std::string_view::npos) {
        if (buf.size() + in.size() > kMaxLine) co_return Failf("a line is longer than {} bytes", kMaxLine);
        buf.append(in);
        break;
      }
      if (buf.size() + nl > kMaxLine) co_return Failf("a line is longer than {} bytes", kMaxLine);
      buf.append(in.substr(0, nl));
      in.remove_prefix(nl + 1);
      // The view points into buf, which is cleared after the call, so the line function must not
      // keep it.
      std::string_view line = buf;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // An exception from the reader becomes an error of this connection: dialLoop records it and
      // dials again instead of the whole task ending.
      try {
        fn(line);
      } catch (const std::exception& e) {
        co_return Failf("the feed reader failed: {}", e.what());
      } catch (...) {
        co_return Fail("the feed reader failed: unknown failure");
      }
      buf.clear();
    }
  }
}

// Connects, reads until the connection ends, records the reason, waits and starts over until the
// stop signal fires. The parameters are taken by value because the coroutine outlives the call
// that made it.
net::awaitable<void> dialLoop(Deps d, std::shared_ptr<StopSignal> ctx, ClientPtr client, Target t,
                              LineFactory make, DataFeedConfig f) {
  FeedTaskEnd end{d->feeds, client};
  auto ex = co_await net::this_coro::executor;
  auto cp = std::make_shared<DialConn>(ex);
  DialConn& c = *cp;
  std::weak_ptr<DialConn> weak = cp;
  // The callback posts to the strand, as the signal may fire on another thread while the socket is
  // in use. It holds a weak pointer, so a registered callback does not keep a finished connection
  // alive. The guard is declared after cp and therefore withdraws the callback before the
  // connection goes.
  Unregister unregister{*ctx, ctx->OnStop([weak, ex] {
                          net::post(ex, [weak] {
                            if (auto c = weak.lock()) {
                              c->stopped = true;
                              c->abort();
                            }
                          });
                        })};
  const std::string target = t.text();
  auto delay = d->timings.firstDelay;
  while (!c.stopped) {
    Status st = Ok();
    // One limit covers both the lookup and the connect: it is not armed again in between, so a
    // slow lookup leaves less time for connecting.
    c.arm(d->timings.connect);
    auto [rec, results] =
        co_await c.resolver.async_resolve(t.host, t.port, net::as_tuple(net::use_awaitable));
    if (c.stopped) break;
    if (rec) {
      st = Fail(c.expired ? "timed out" : rec.message());
    } else {
      auto [cec, ep] = co_await net::async_connect(c.sock, results, net::as_tuple(net::use_awaitable));
      c.dog.cancel();
      if (c.stopped) break;
      if (cec) {
        st = Fail(c.expired ? "timed out" : cec.message());
      } else {
        // Connected, so the error of earlier attempts is cleared before reading starts, which may
        // go on for days.
        d->feeds->setError(f.uuid, "");
        error_code ig;
        c.sock.set_option(net::socket_base::keep_alive(true), ig);
        // make() runs once per connection and decides what reader state is new and what is carried
        // over from the connection before.
        st = co_await readLines(*d, c, make());
        // A clean end of the stream counts as a failure too, so below this point st always holds
        // an error for the status and the log.
        if (st) st = Fail("the receiver closed the connection");
        // Any successful connect resets the back-off, however short the connection was.
        delay = d->timings.firstDelay;
      }
    }
    error_code ig;
    c.sock.close(ig);
    if (c.stopped) break;
    d->feeds->setError(f.uuid, fmt::format("connecting to {}: {}", target, st.error().message()));
    d->log.Debug("data feed dial failed",
                 {{"feed", f.name}, {"err", st.error()}, {"retryIn", waitText(delay)}});
    c.wait.expires_after(delay);
    co_await c.wait.async_wait(net::as_tuple(net::use_awaitable));
    // Doubled after the wait, so the first pause is firstDelay itself, then twice and four times
    // that, up to maxDelay.
    delay = std::min(delay * 2, d->timings.maxDelay);
  }
}

Result<Target> dialTarget(const DataFeedConfig& f, int64_t port) {
  Target t;
  t.host = f.address;
  // An IPv6 address may be written in brackets, but the resolver wants it bare: "[::1]" becomes
  // "::1".
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  t.port = fmt::format("{}", port);
  return t;
}

// ---------------------------------------------------------------- AIS

void aisLine(DataFeeds& feeds, const ClientPtr& client, AisDecoder& dec, std::string_view line,
             std::string_view source, const DataFeedConfig& f) {
  // Not each line yields a record, nor each record an event. Such lines are skipped without an
  // error and do not touch the client.
  auto rec = dec.Line(line);
  if (!rec) return;
  auto ev = aisEvent(*rec, kVesselStale);
  if (!ev) return;
  client->touch();
  feeds.ingestFeed(client, std::move(*ev), source, f);
}

net::awaitable<void> aisDatagrams(Deps d, std::shared_ptr<udp::socket> s, ClientPtr client,
                                  std::shared_ptr<AisDecoder> dec, DataFeedConfig f) {
  FeedTaskEnd end{d->feeds, client};
  // The decoder forgets silent vessels by itself, at most once a minute.
  co_await ReadDatagrams(*s, [&](std::string_view data, const udp::endpoint& from) {
    // Taken once per packet, so all its lines are ingested with the same sender as their source.
    const std::string source = endpointText(from);
    safe::Guard(&d->log, "AIS feed packet", [&] {
      std::size_t start = 0;
      for (;;) {
        // A packet may carry several lines: "A\nB" is handed on as "A" and "B". Without a further
        // newline, substr takes the rest and the loop ends; after a final newline that rest is
        // empty.
        std::size_t nl = data.find('\n', start);
        aisLine(*d->feeds, client, *dec, data.substr(start, nl == std::string_view::npos ? nl : nl - start),
                source, f);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
    });
  });
}

// ---------------------------------------------------------------- OsmAnd

struct OsmandServer : std::enable_shared_from_this<OsmandServer> {
  // Shared by the accept loop and its connections, which run on strands of their own and may read
  // it at the same time; the configuration is const for that reason.
  OsmandServer(Deps d, std::shared_ptr<Listener> l, ClientPtr client, DataFeedConfig f)
      : d(std::move(d)), l(std::move(l)), client(std::move(client)), f(std::move(f)) {}
  Deps d;
  std::shared_ptr<Listener> l;
  ClientPtr client;
  const DataFeedConfig f;
};

struct Reply {
  http::status status = http::status::ok;
  std::string body;
};

// Turns one request into a reply and, if the request held a usable position, into an event for the
// hub. The answer's status and text go back whether or not there was an event.
Reply osmandReport(OsmandServer& s, std::string_view method, std::string_view target, std::string_view body,
                   std::string_view remote) {
  OsmandAnswer a = osmandAnswer(method, target, body, s.f.password);
  if (a.event) {
    s.client->touch();
    s.d->feeds->ingestFeed(s.client, std::move(*a.event), remote, s.f);
  }
  return {static_cast<http::status>(a.status), std::move(a.text)};
}

net::awaitable<void> osmandConn(std::shared_ptr<OsmandServer> s, std::shared_ptr<StopSignal> ctx,
                                tcp::socket sock0) {
  auto ex = co_await net::this_coro::executor;
  error_code rec;
  auto ep = sock0.remote_endpoint(rec);
  // Asked before the socket moves into the state. A peer that has already gone gives an error here
  // and an empty source.
  const std::string remote = rec ? std::string() : listenAddress(ep.address().to_string(), ep.port());
  struct ConnState {
    ConnState(tcp::socket s, const net::any_io_executor& ex) : sock(std::move(s)), dog(ex) {}
    tcp::socket sock;
    net::steady_timer dog;
    bool stopped = false;
  };
  auto cs = std::make_shared<ConnState>(std::move(sock0), ex);
  tcp::socket& sock = cs->sock;
  net::steady_timer& dog = cs->dog;
  bool& stopped = cs->stopped;
  std::weak_ptr<ConnState> weak = cs;
  Unregister unregister{*ctx, ctx->OnStop([weak, ex] {
                          net::post(ex, [weak] {
                            if (auto c = weak.lock()) {
                              c->stopped = true;
                              error_code ig;
                              c->sock.close(ig);
                              c->dog.cancel();
                            }
                          });
                        })};
  // Takes a point in time rather than a duration, so the two limits of a request can count from
  // the same start. A new call replaces the limit before it.
  auto arm = [&](std::chrono::steady_clock::time_point at) {
    dog.expires_at(at);
    dog.async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        error_code ig;
        c->sock.close(ig);
      }
    });
  };
  const ReceiverTimings& tm = s->d->timings;
  // Lives across requests: bytes read beyond the end of one request are the start of the next and
  // must not be lost.
  boost::beast::flat_buffer buf;
  std::string body;
  std::array<char, 8192> chunk;
  while (!stopped) {
    // Taken before the header is read, so on a kept connection the quiet time until the next
    // request counts against the header limit.
    const auto begin = std::chrono::steady_clock::now();
    arm(begin + tm.headerRead);
    http::request_parser<http::buffer_body> p;
    // Beast would otherwise fail a request whose body passes its default limit. The loop below
    // does the limiting itself, so the client still gets a reply.
    p.body_limit(boost::none);
    p.header_limit(kOsmandHeaderLimit);
    auto [hec, hn] = co_await http::async_read_header(sock, buf, p, net::as_tuple(net::use_awaitable));
    if (hec || stopped) break;
    // Replaces the header limit. It counts from the same begin, so the time spent on the header is
    // included, and it also covers writing the reply.
    arm(begin + tm.requestRead);
    // At most kMaxOsmandBody bytes of the body are read; a longer one is cut and
    // the connection ends after the reply.
    body.clear();
    bool whole = true;
    while (!p.is_done()) {
      if (body.size() >= kMaxOsmandBody) {
        whole = false;
        break;
      }
      p.get().body().data = chunk.data();
      p.get().body().size = std::min(chunk.size(), kMaxOsmandBody - body.size());
      auto [bec, bn] = co_await http::async_read(sock, buf, p, net::as_tuple(net::use_awaitable));
      // After the read, size holds the space left in the chunk, so the bytes received are the
      // space offered minus that. With 8192 offered and 7892 left, 300 are appended. The offered
      // size is computed again, which works because body has not changed since.
      body.append(chunk.data(), std::min(chunk.size(), kMaxOsmandBody - body.size()) - p.get().body().size);
      // The chunk is full and the body goes on; this is the normal way to ask for another buffer.
      if (bec == http::error::need_buffer) continue;
      if (bec) {
        whole = false;
        break;
      }
    }
    if (stopped) break;
    const auto& req = p.get();
    Reply r;
    safe::Guard(&s->d->log, "OsmAnd report", [&] {
      r = osmandReport(*s, std::string_view(req.method_string()), std::string_view(req.target()), body,
                       remote);
    });
    // After a cut body its remaining bytes are still on the wire and would be read as the next
    // request, so the connection must not be kept.
    const bool keep = whole && req.keep_alive();
    http::response<http::string_body> res{r.status, req.version()};
    if (!r.body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(r.body);
    res.keep_alive(keep);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, net::as_tuple(net::use_awaitable));
    if (wec || !keep) break;
  }
  dog.cancel();
  error_code ig;
  sock.shutdown(tcp::socket::shutdown_both, ig);
  sock.close(ig);
}

net::awaitable<void> osmandAccept(std::shared_ptr<OsmandServer> s, std::shared_ptr<StopSignal> ctx) {
  FeedTaskEnd end{s->d->feeds, s->client};
  Listener& l = *s->l;
  while (!ctx->Fired() && l.acceptor.is_open()) {
    // A strand for each connection: its reads, timer and stop callback run one after another,
    // while different connections may run in parallel.
    auto strand = net::make_strand(s->d->rt->io());
    auto [ec, sock] = co_await l.acceptor.async_accept(strand, net::as_tuple(net::use_awaitable));
    if (ec) {
      // A closed acceptor or a stop ends the loop; other accept errors concern a single connection
      // and the loop goes on.
      if (ec == net::error::operation_aborted || !l.acceptor.is_open() || ctx->Fired()) break;
      continue;
    }
    if (RefuseNearFileLimit(sock.native_handle(), s->d->log, "osmand")) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Connections end with the feed and are not counted as server tasks.
    net::co_spawn(strand, osmandConn(s, ctx, std::move(sock)), [log = s->d->log](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (...) {
        safe::Recover(&log, "OsmAnd connection");
      }
    });
  }
}

// ---------------------------------------------------------------- polls

// What one poll may use: the feed's client, configuration and a way to
// tell that it must stop.
struct PollCtx {
  // References into the frame of pollLoop, which stays suspended while the poll runs. A poll
  // function must not keep them after it returns.
  const ReceiverDeps& d;
  HttpClient& http;
  const ClientPtr& client;
  const DataFeedConfig& f;
  std::function<bool()> cancelled;
};

// Reduces a URL to what an error may show: user info, path and query are dropped and the port is
// kept if given, as in "radar:8080". A URL that does not parse gives an empty text.
std::string hostPort(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string out(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  return out;
}

template <class T>
Status feedFetch(const PollCtx& p, const std::string& url, T& into) {
  OutgoingRequest r;
  r.url = url;
  r.userAgent = "KELB TAK/" + p.d.version;
  r.headers = {{"Accept", "application/json"}};
  // A user name selects user and password, a password alone is sent as a bearer token, and with
  // neither the request carries no credentials.
  if (!p.f.username.empty()) {
    r.user = p.f.username;
    r.password = p.f.password;
  } else if (!p.f.password.empty()) {
    r.bearer = p.f.password;
  }
  r.maxBody = kMaxPollBody;
  r.cancelled = p.cancelled;
  const std::string where = hostPort(url);
  r.label = where;
  auto res = p.http.send(r);
  if (!res) return std::unexpected(res.error());
  // Any status other than 200 is a failure, other 2xx codes included.
  if (res->status == 200) {
    if (auto st = json::Decode(res->body, into); !st) return st;
    return Ok();
  }
  if (res->status == 401) return Fail("the server refused the user name, password or token");
  return Failf("{} answered HTTP {}", where, res->status);
}

std::string trimSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

Status pollTraccar(const PollCtx& p) {
  const std::string base = trimSlashes(p.f.url);
  std::vector<TraccarDevice> devices;
  if (auto st = feedFetch(p, base + "/api/devices", devices); !st) return st;
  // Both lists are fetched before anything is ingested, so a failure of the second request
  // publishes nothing. The two requests share the poll's one deadline.
  std::vector<TraccarPosition> positions;
  if (auto st = feedFetch(p, base + "/api/positions", positions); !st) return st;
  const auto stale = traccarStale(p.f.intervalSec);
  for (const TrackerFix& fix : traccarFixes(devices, positions)) {
    if (auto ev = trackerEvent(stale, fix)) {
      p.client->touch();
      p.d.feeds->ingestFeed(p.client, std::move(*ev), p.f.url, p.f);
    }
  }
  return Ok();
}

Status pollDump1090(const PollCtx& p) {
  Dump1090File file;
  if (auto st = feedFetch(p, dump1090URL(p.f.url), file); !st) return st;
  for (cot::Event& ev : dump1090Events(file)) {
    p.client->touch();
    p.d.feeds->ingestFeed(p.client, std::move(ev), p.f.url, p.f);
  }
  return Ok();
}

using PollFn = Status (*)(const PollCtx&);

net::awaitable<void> pollLoop(Deps d, std::shared_ptr<StopSignal> ctx, ClientPtr client,
                              std::shared_ptr<HttpClient> httpc, PollFn fn, std::chrono::seconds interval,
                              DataFeedConfig f) {
  FeedTaskEnd end{d->feeds, client};
  auto ex = co_await net::this_coro::executor;
  auto waitp = std::make_shared<net::steady_timer>(ex);
  net::steady_timer& wait = *waitp;
  std::weak_ptr<net::steady_timer> weak = waitp;
  // Posted to the strand, the cancel cannot fall between the check for a stop and the start of the
  // wait: it runs once the coroutine is suspended, when there is a wait to cancel.
  Unregister unregister{*ctx, ctx->OnStop([weak, ex] {
                          net::post(ex, [weak] {
                            if (auto w = weak.lock()) w->cancel();
                          });
                        })};
  int failures = 0;
  while (!ctx->Fired()) {
    // Limits the poll as a whole, on top of the client's limit per request. It works through
    // cancelled, which a poll function passes on with its requests.
    const auto deadline = std::chrono::steady_clock::now() + d->timings.poll;
    Status st = Ok();
    PollCtx pc{*d, *httpc, client, f,
               [&ctx, deadline] { return ctx->Fired() || std::chrono::steady_clock::now() > deadline; }};
    // Captured by reference: a closure of captured values handed to co_spawn
    // is a temporary that GCC 12 may free twice.
    co_await net::co_spawn(
        d->rt->blocking(),
        [&]() -> net::awaitable<void> {
          // The poll blocks on the network, so it runs on the blocking pool and not on an io
          // thread. The loop is suspended meanwhile, so st is written by one side and read by the
          // other afterwards.
          safe::Guard(&d->log, "data feed poll", [&] { st = fn(pc); });
          co_return;
        },
        net::use_awaitable);
    if (ctx->Fired()) break;
    std::chrono::seconds next = interval;
    if (!st) {
      d->feeds->setError(f.uuid, st.error().message());
      ++failures;
      if (pollLogged(failures)) d->log.Warn("data feed poll failed", {{"feed", f.name}, {"err", st.error()}});
      next = pollWait(interval, failures);
    } else {
      if (failures > 0) d->feeds->setError(f.uuid, "");
      failures = 0;
    }
    // Counted from the end of the poll, so a slow server lowers the rate and polls of one feed
    // never overlap.
    wait.expires_after(next);
    co_await wait.async_wait(net::as_tuple(net::use_awaitable));
  }
}

bool httpURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = LowerASCII(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

}  // namespace

// Returns at once; the dialling runs as a task on its own strand, and its failures show up through
// setError and not here.
void feedDialLoop(const Deps& d, const std::shared_ptr<StopSignal>& ctx, ClientPtr client, std::string host,
                  int64_t port, FeedLineFactory make, const DataFeedConfig& f) {
  Target t{std::move(host), fmt::format("{}", port)};
  auto strand = net::make_strand(d->rt->io());
  Spawn(*d->rt, strand, "data feed dial", d->log,
        dialLoop(d, ctx, std::move(client), std::move(t), std::move(make), f));
}

// With an interval of 10 s the waits are 20, 40, 80 and 160 s after one to four failures; the
// fifth would give 320 s and is cut to 300. The exponent is capped first, so a long row of
// failures cannot overflow the shift.
std::chrono::seconds pollWait(std::chrono::seconds interval, int failures) {
  if (failures <= 0) return interval;
  auto w = interval * (int64_t{1} << std::min(failures, kPollBackoffCap));
  return std::min<std::chrono::seconds>(w, kMaxPollWait);
}

// Failures 1, 20, 40 and so on are logged, so a server that stays down does not fill the log.
bool pollLogged(int failures) {
  return failures == 1 || (failures > 0 && failures % 20 == 0);
}

// Returns nullopt for a protocol not handled here, an error if the settings are unusable or a
// socket cannot be opened, and Ok once the task is spawned. Whatever may fail comes before
// feedClient, because the client is removed by the task's FeedTaskEnd and would be left behind
// without a task.
std::optional<Status> startInputFeed(const Deps& d, const std::shared_ptr<StopSignal>& ctx,
                                     const DataFeedConfig& f) {
  const std::string proto = LowerASCII(f.protocol);
  const bool polled = proto == "traccar" || proto == "dump1090";
  if (!polled && proto != "sbs" && proto != "ais" && proto != "osmand") return std::nullopt;
  DataFeeds& feeds = *d->feeds;

  if (polled) {
    if (!httpURL(f.url)) return Failf("{} feeds need an http or https URL", proto);
    HttpClientSettings hs;
    hs.timeout = std::chrono::duration_cast<std::chrono::seconds>(d->timings.request);
    hs.maxBody = kMaxPollBody;
    auto httpc = NewCurlClient(hs);
    if (!httpc) return std::unexpected(httpc.error());
    ClientPtr client = feeds.feedClient(f.url, f);
    const bool traccar = proto == "traccar";
    // An interval below one second means the default: 10 s for traccar, 2 s for dump1090.
    std::chrono::seconds interval(f.intervalSec >= 1 ? f.intervalSec : (traccar ? 10 : 2));
    auto strand = net::make_strand(d->rt->io());
    Spawn(*d->rt, strand, "data feed poll", d->log,
          pollLoop(d, ctx, client, *httpc, traccar ? pollTraccar : pollDump1090, interval, f));
    return Ok();
  }

  const int64_t port = f.port == 0 ? defaultPort(proto) : f.port;
  if (port < 1 || port > 65535) return Failf("port {} is not valid", port);

  // An AIS feed with an address dials out over TCP; without one it falls through to the UDP socket
  // below. SBS has no listening form, so its address is required.
  if (proto == "sbs" || (proto == "ais" && !f.address.empty())) {
    if (f.address.empty()) return Fail("enter the address of the dump1090 or readsb receiver");
    auto t = dialTarget(f, port);
    if (!t) return std::unexpected(t.error());
    ClientPtr client = feeds.feedClient(t->text(), f);
    LineFactory make;
    if (proto == "sbs") {
      make = [d, client, f]() -> LineFn {
        // Made inside the factory, so a new connection starts with an empty state and mixes
        // nothing with lines from before the break.
        auto state = std::make_shared<SbsState>();
        return [d, client, f, state](std::string_view line) {
          auto a = state->line(line, SbsState::Clock::now());
          if (!a) return;
          auto ev = adsbEvent(kAircraftStale, *a);
          if (!ev) return;
          client->touch();
          d->feeds->ingestFeed(client, std::move(*ev), client->Remote, f);
        };
      };
    } else {
      // Made outside the factory, unlike the SBS state, so what the decoder has learnt survives a
      // reconnect.
      auto dec = std::make_shared<AisDecoder>();
      make = [d, client, f, dec]() -> LineFn {
        return [d, client, f, dec](std::string_view line) {
          aisLine(*d->feeds, client, *dec, line, client->Remote, f);
        };
      };
    }
    feedDialLoop(d, ctx, client, t->host, port, std::move(make), f);
    return Ok();
  }

  auto cfg = d->config();
  if (proto == "ais") {
    auto strand = net::make_strand(d->rt->io());
    auto sock = OpenUDP(strand, cfg->bind, port);
    if (!sock) return std::unexpected(sock.error());
    auto s = std::make_shared<udp::socket>(std::move(*sock));
    // Closes on the socket's own strand, where the reads run. The copied pointer keeps the socket
    // alive until then. It may run twice, from track and from the stop signal; closing a closed
    // socket does nothing.
    auto closeSocket = [s] {
      net::post(s->get_executor(), [s] {
        error_code ec;
        s->close(ec);
      });
    };
    d->track(closeSocket);
    ctx->OnStop(closeSocket);
    ClientPtr client = feeds.feedClient(listenAddress(cfg->bind, port), f);
    Spawn(*d->rt, strand, "data feed AIS datagrams", d->log,
          aisDatagrams(d, s, client, std::make_shared<AisDecoder>(), f));
    return Ok();
  }

  // osmand
  auto l = d->listenTCP(port);
  if (!l) return std::unexpected(l.error());
  std::shared_ptr<Listener> keep = *l;
  // Closing the listener ends the pending accept, and with it the accept loop, which would
  // otherwise wait for one more connection before it saw the stop.
  ctx->OnStop([keep] { keep->Close(); });
  ClientPtr client = feeds.feedClient(keep->address, f);
  auto s = std::make_shared<OsmandServer>(d, keep, client, f);
  Spawn(*d->rt, keep->acceptor.get_executor(), "data feed OsmAnd", d->log, osmandAccept(s, ctx));
  return Ok();
}

}  // namespace kelb::server
