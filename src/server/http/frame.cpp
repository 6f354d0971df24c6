#include "server/http/frame.hpp"
#include "pki/cert.hpp"
#include "pki/tls.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json/array.hpp>

#include "base/ascii.hpp"
#include "base/version.hpp"
#include "json/value.hpp"
#include "safe/guard.hpp"
#include "server/frame/admission.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/http/auth.hpp"
#include "server/http/body.hpp"
#include "server/http/content.hpp"
#include "server/http/no_space_http.hpp"
#include "server/http/openapi.hpp"
#include "server/http/stream.hpp"
#include "server/http/weblog.hpp"
#include "server/hub/queue.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

boost::json::value envelope(std::string_view nodeId, std::string_view type, boost::json::value data) {
  // Inserted in the order writeJSON gives a table's keys.
  boost::json::object o;
  o["data"] = std::move(data);
  o["messages"] = boost::json::array();
  o["nodeId"] = nodeId;
  o["type"] = type;
  o["version"] = "3";
  return o;
}

namespace {

const Config& defaultConfig() {
  static const Config c;
  return c;
}

const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(now));
  }
  return text;
}

bool isParseError(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// OpenSSL's name of a cipher suite given by its standard name or its own.
std::optional<std::string> cipherName(std::string_view name) {
  std::string n(name);
  const char* std = OPENSSL_cipher_name(n.c_str());
  if (std && std::string_view(std) != "(NONE)") return std::string(std);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return std::nullopt;
  bool ok = SSL_CTX_set_cipher_list(ctx, n.c_str()) == 1 && n.find_first_of(":,! +-@") == std::string::npos;
  SSL_CTX_free(ctx);
  if (ok) return n;
  return std::nullopt;
}

bool isTls13Suite(std::string_view n) {
  return n == "TLS_AES_128_GCM_SHA256" || n == "TLS_AES_256_GCM_SHA384" ||
         n == "TLS_CHACHA20_POLY1305_SHA256" || n == "TLS_AES_128_CCM_SHA256" ||
         n == "TLS_AES_128_CCM_8_SHA256";
}

std::string normalizedVersion(std::string_view v) {
  std::string s(ascii::TrimBlanks(v));
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.starts_with("TLSV")) s.erase(0, 4);
  return s;
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof(kHttp11) && std::equal(in + i + 1, in + i + 1 + len, kHttp11)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The body of a streamed route: written to an anonymous file as it arrives,
// so that no body of a large upload is ever held in memory.
struct SpoolBody {
  struct value_type {
    int fd = -1;
    uint64_t size = 0;
    bool failed = false;
    value_type() = default;
    value_type(value_type&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size), failed(o.failed) {}
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
        size = o.size;
        failed = o.failed;
      }
      return *this;
    }
    ~value_type() {
      if (fd >= 0) ::close(fd);
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : b_(b) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t total = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b(*it);
        const char* p = static_cast<const char*>(b.data());
        size_t n = b.size();
        while (n > 0) {
          const ssize_t k = ::write(b_.fd, p, n);
          if (k < 0) {
            if (errno == EINTR) continue;
            b_.failed = true;
            ec = error_code(errno, boost::system::system_category());
            return total;
          }
          p += k;
          n -= static_cast<size_t>(k);
          total += static_cast<size_t>(k);
        }
      }
      b_.size += total;
      return total;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};

}  // namespace

// web.maxHttpHeaderKb in bytes; 64 KiB when 0 or less. TAK clients send
// headers of a few hundred bytes and browsers a few KiB: a larger default
// only lets a connection that never finishes its header hold more.
size_t headerLimit(const WebConfig& w) {
  if (w.maxHttpHeaderKb <= 0) return size_t{64} << 10;
  return static_cast<size_t>(w.maxHttpHeaderKb) * 1024;
}

namespace {

enum class BodyFraming { Sound, Faulty, Unsupported };

// How the Transfer-Encoding of a request frames its body. Only "chunked",
// once and last, marks where the body ends; any other final coding leaves
// the end unknown, and a reader that guessed it differently from a proxy in
// front would take the rest of the body as another request. A coding before
// "chunked" is one this server does not decode.
BodyFraming transferFraming(const http::request_header<>& h) {
  std::vector<std::string_view> codings;
  auto [first, last] = h.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view one = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (size_t semi = one.find(';'); semi != std::string_view::npos) one = one.substr(0, semi);
      one = ascii::TrimBlanks(one);
      if (!one.empty()) codings.push_back(one);
    }
  }
  if (codings.empty()) return first == last ? BodyFraming::Sound : BodyFraming::Faulty;
  // An HTTP/1.0 message has no transfer codings: its framing cannot be trusted.
  if (h.version() < 11) return BodyFraming::Faulty;
  if (!ascii::IEquals(codings.back(), "chunked")) return BodyFraming::Faulty;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (ascii::IEquals(codings[i], "chunked")) return BodyFraming::Faulty;
  }
  return codings.size() == 1 ? BodyFraming::Sound : BodyFraming::Unsupported;
}

}  // namespace

// ---------------------------------------------------------------------------

// Local to this file: the transport area has a Listener of its own in the
// same namespace, and two definitions of one name break the program.
namespace {

struct Listener {
  std::string name;
  TlsMode tls = TlsMode::None;
  std::shared_ptr<const RouteTable> routes;
  net::strand<net::io_context::executor_type> strand;
  net::ip::tcp::acceptor acceptor;
  SSL_CTX* ctx = nullptr;
  int port = 0;

  explicit Listener(net::io_context& io) : strand(net::make_strand(io)), acceptor(strand) {}
  ~Listener() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

struct Conn {
  explicit Conn(net::any_io_executor ex) : timer(ex) {}
  std::unique_ptr<Stream> stream;
  net::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool idle = false;
  bool closed = false;
  // The serial of the client certificate the handshake verified; empty
  // without one. Touched only on the connection's executor.
  std::string certSerial;
  // Counts the connection among the unfinished TLS handshakes until its own ends.
  PendingGate::Ticket unfinished;

  void setDeadline(Clock::duration d) {
    deadline = Clock::now() + d;
    if (deadline < timer.expiry()) timer.cancel();
  }
  void clearDeadline() { deadline = Clock::time_point::max(); }
  void close() {
    closed = true;
    if (stream) stream->close();
    timer.cancel();
  }
};

}  // namespace

struct HttpFrame::Impl : std::enable_shared_from_this<HttpFrame::Impl> {
  HttpFrameDeps deps;
  Authenticator auth;
  std::shared_ptr<const RouteTable> routes;
  // Replaceable while connections are served: each request takes a
  // snapshot.
  AtomicShared<const RouteTable> fts;
  AtomicShared<const StaticFiles> statics;
  AtomicShared<const ImageSources> images;
  WebLogs logs;
  NoSpaceLog noSpaceLog;  // refusals for want of room, rate-limited

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  // Before conns: a connection's ticket leaves the gate when it goes.
  PendingGate handshakes;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::atomic<int64_t> floodLogged{0};
  // Lingering closes under way, done, and turned into a short drain for
  // want of room (lingerStats).
  std::atomic<int64_t> lingering{0};
  std::atomic<uint64_t> lingered{0}, lingerFull{0};
  // The peers whose X-Forwarded-For was ignored and already warned of.
  std::mutex forwardedMu;
  std::unordered_set<std::string> forwardedWarned;

  explicit Impl(HttpFrameDeps d) : deps(std::move(d)), auth(deps.identities, deps.config, deps.log) {}

  std::shared_ptr<const Config> settings() const {
    if (deps.config) {
      if (auto s = deps.config()) return s;
    }
    return std::shared_ptr<const Config>(std::shared_ptr<const Config>(), &defaultConfig());
  }

  // ----- pipeline -----

  // "/" or a path under /assets/, in whatever escaping the router would
  // still take for it ("/%61ssets/kt.js").
  static bool dashboardPath(std::string_view p) {
    if (p == "/" || p.starts_with("/assets/")) return true;
    if (p.find('%') == std::string_view::npos) return false;
    size_t end = p.find('/', 1);
    if (end == std::string_view::npos) return false;
    auto first = unescapePath(p.substr(1, end - 1));
    return first && *first == "assets";
  }

  bool policy(const WebConfig& s, Request& r, Response& w) {
    for (const auto& line : s.customHeaders) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view name = ascii::TrimBlanks(std::string_view(line).substr(0, colon));
      if (name.empty()) continue;
      w.insert(name, ascii::TrimBlanks(std::string_view(line).substr(colon + 1)));
    }
    if (s.hsts && r.tls) w.set(http::field::strict_transport_security, "max-age=31536000");
    std::string_view origin = r.header("Origin");
    if (!origin.empty() && !s.corsOrigins.empty()) {
      bool listed = false, any = false;
      for (const auto& o : s.corsOrigins) {
        std::string_view t = ascii::TrimBlanks(o);
        if (t == "*")
          any = true;
        else if (ascii::IEquals(t, origin))
          listed = true;
      }
      if (listed || any) {
        if (listed) {
          // Only an origin named in the settings may see answers made with
          // the browser's cookies or credentials.
          w.set(http::field::access_control_allow_origin, origin);
          w.insert(http::field::vary, "Origin");
          if (s.corsCredentials) w.set(http::field::access_control_allow_credentials, "true");
        } else {
          w.set(http::field::access_control_allow_origin, "*");
        }
        if (r.method() == http::verb::options && !r.header("Access-Control-Request-Method").empty()) {
          w.set(http::field::access_control_allow_methods, "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
          std::string_view asked = ascii::TrimBlanks(r.header("Access-Control-Request-Headers"));
          w.set(http::field::access_control_allow_headers,
                asked.empty()
                    ? std::string_view("Authorization, Content-Type, X-CSRF-Token, X-Requested-With")
                    : asked);
          w.set(http::field::access_control_max_age, "600");
          w.result(http::status::no_content);
          return true;
        }
      }
    }
    // The API port and the WebSocket CoT port serve "/" themselves.
    if (s.disableDashboard && r.listener != "api" && r.listener != "websocket" && dashboardPath(r.path())) {
      writeText(w, 404, "404 page not found");
      return true;
    }
    return false;
  }

  // signedIn: the guard already passed on the request's header, before its
  // body was read, and stored the identity in r.
  void dispatch(Request& r, Response& w, Match<Route>& m, bool signedIn) {
    if (r.target() == "*") {
      if (r.method() == http::verb::options) {
        w.result(http::status::ok);
      } else {
        writeText(w, 400, "bad request");
      }
      return;
    }
    if (auto clean = m.value && m.value->options.keepPath ? std::nullopt : cleanPath(r.path())) {
      std::string loc = *clean;
      if (!r.rawQuery().empty()) loc += "?" + std::string(r.rawQuery());
      w.set(http::field::location, loc);
      writeText(w, 301, "moved permanently");
      return;
    }
    if (!m.value) {
      if (m.methodMismatch) {
        std::string allow;
        for (const auto& a : m.allowed) {
          if (allow.find(a) != std::string::npos) continue;
          if (!allow.empty()) allow += ", ";
          allow += a;
        }
        w.set(http::field::allow, allow);
        writeText(w, 405, "method not allowed");
      } else if (r.path().starts_with("/Marti/")) {
        martiUnknown(w, r);
      } else {
        writeText(w, 404, "404 page not found");
      }
      return;
    }
    r.pattern = m.pattern->text();
    r.params = std::move(m.params);
    const Route& route = *m.value;
    if (route.guarded && !signedIn && !auth.guard(route.level, r, w, &route.options.password)) return;
    if (route.options.beforeBody && !signedIn && !route.options.beforeBody(r, w)) return;
    route.handler(r, w);
  }

  // A handler or guard that threw: logged, and answered 500 in place of
  // whatever it had begun.
  void answerPanic(const Request& r, Response& w) {
    safe::Panic p = safe::Describe(std::current_exception());
    deps.log.Error("http handler panic", {{"path", r.path()}, {"err", p.err}, {"stack", p.stack}});
    w = Response();
    w.set("X-Content-Type-Options", "nosniff");
    writeText(w, 500, "internal error");
  }

  // The proxies whose forwarded headers count for r (requestIP), as the
  // settings in force name them.
  void trustProxies(Request& r, const std::shared_ptr<const Config>& s) {
    if (!s->web.trustedProxies.empty())
      r.trustedProxies = std::shared_ptr<const std::vector<std::string>>(s, &s->web.trustedProxies);
    if (!r.remote.empty() && !r.header("X-Forwarded-For").empty() && !fromTrustedProxy(r))
      untrustedForwarding(r);
  }

  // A proxy in front that is not named in web.trustedProxies makes all its
  // clients one address to the sign-in limits and the logs, which nothing
  // else would tell the operator: said once for each such peer (a bounded
  // number of them, since any client can send the header).
  static constexpr size_t kForwardedWarnings = 16;
  void untrustedForwarding(const Request& r) {
    std::string peer(hostPart(r.remote));
    {
      std::lock_guard lk(forwardedMu);
      if (forwardedWarned.size() >= kForwardedWarnings || !forwardedWarned.insert(peer).second) return;
    }
    const std::string hint =
        "if it is your reverse proxy, add its address to web.trustedProxies (in config.json: "
        "\"web\": {\"trustedProxies\": [\"" +
        peer + "\"]})";
    deps.log.Warn(
        "X-Forwarded-For ignored: the peer is not in web.trustedProxies, so every client of that proxy "
        "counts as its address in the sign-in limits and the logs",
        {{"peer", peer}, {"listener", r.listener}, {"hint", hint}});
  }

  void pipeline(Request& r, Response& w, Match<Route>& m, const Listener* l, bool signedIn = false) {
    auto start = Clock::now();
    auto s = settings();
    trustProxies(r, s);
    w.set("X-Content-Type-Options", "nosniff");
    const auto noSpace = watchNoSpace(noSpaceLog, r, deps.log);
    try {
      if (!policy(s->web, r, w)) {
        dispatch(r, w, m, signedIn);
      }
    } catch (...) {
      answerPanic(r, w);
    }
    mendNoSpaceAnswer(w);
    logAnswer(*s, r, w, Clock::now() - start);
  }

  void martiUnknown(Response& w, const Request& r) const {
    // The query may hold a password or a token: logged masked, as in the
    // access log.
    std::string query = maskedTarget(r);
    query.erase(0, std::min(query.size(), r.path().size() + 1));
    deps.log.Debug("unhandled Marti request", {{"method", std::string_view(r.method_string())},
                                               {"path", r.path()},
                                               {"query", query},
                                               {"userAgent", r.header("User-Agent")}});
    std::string text = fmt::format("not implemented: {} {}", std::string_view(r.method_string()), r.path());
    writeJSON(w, 404, kelb::server::envelope(settings()->nodeId, "error", boost::json::value(text)));
  }

  // ----- connections -----

  std::string spoolDir() const { return spoolDirectory(deps.dataDir); }

  Match<Route> lookup(const RouteTable* t, std::string_view method, std::string_view path) const {
    if (!t) return {};
    Match<Route> m = t->find(method, path);
    // A catch-all of the whole tree (the user content folder) takes only
    // paths that no route serves for any method: a path that a route serves
    // for other methods keeps its 405.
    if (m.pattern && m.pattern->method.empty() && m.pattern->segments.empty() &&
        m.pattern->end == Pattern::End::Subtree) {
      Match<Route> other;
      for (std::string_view v : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        if (v == method) continue;
        auto o = t->find(v, path);
        if (o.pattern && o.pattern != m.pattern) {
          other.allowed.emplace_back(v);
          if (v == "GET") other.allowed.emplace_back("HEAD");
        }
      }
      if (!other.allowed.empty()) {
        other.methodMismatch = true;
        return other;
      }
    }
    return m;
  }

  // Whether resolving the request's credentials may wait: a password check
  // may run the key derivation, an outside token may need the provider's
  // keys, an API token with a limited number of uses is written down when
  // used, and a certificate user seen for the first time is added to the
  // directory. Those run on the blocking pool, never on a network thread.
  bool needsPool(const Match<Route>& m, const Request& r) const {
    if (!m.value) return false;
    if (m.value->options.blocking) return true;
    if (!m.value->guarded) return false;
    // A verified certificate is all the guard looks at when there is one.
    if (r.tls && r.peerCert) return deps.identities && deps.identities->certWrites(r.peerCert.get());
    std::string_view a = r.header("Authorization");
    if (a.size() > 6 && ascii::IEquals(a.substr(0, 6), "basic ")) return true;
    if (a.size() > 7 && ascii::IEquals(a.substr(0, 7), "bearer ")) return true;
    if (!a.empty()) return false;
    if (!r.path().starts_with("/api/")) return false;
    auto token = r.query("token");
    return token && !token->empty();
  }

  // The guard of a route run on the header alone, so that a request without
  // the right to the route is refused before its body is read or spooled.
  // Refused when w holds the refusal; Skipped when the request is answered
  // before the guard (a preflight, a redirect), which then waits for the body.
  enum class EarlyGuard { Passed, Refused, Skipped };
  EarlyGuard guardBeforeBody(Request& r, Response& w, const Match<Route>& m, const Listener* l) {
    if (!m.value || !(m.value->guarded || m.value->options.beforeBody)) return EarlyGuard::Skipped;
    if (r.target() == "*" || (!m.value->options.keepPath && cleanPath(r.path()))) return EarlyGuard::Skipped;
    auto s = settings();
    trustProxies(r, s);
    w.set("X-Content-Type-Options", "nosniff");
    if (policy(s->web, r, w)) return EarlyGuard::Skipped;
    try {
      if (m.value->guarded) {
        if (auth.guard(m.value->level, r, w, &m.value->options.password)) return EarlyGuard::Passed;
      } else {
        r.pattern = m.pattern->text();
        r.params = m.params;
        if (m.value->options.beforeBody(r, w)) return EarlyGuard::Passed;
      }
    } catch (...) {
      answerPanic(r, w);
    }
    deps.log.Info("http request refused before its body", {{"remote", requestIP(r, r.remote)},
                                                           {"user", basicUserName(r.header("Authorization"))},
                                                           {"method", std::string_view(r.method_string())},
                                                           {"path", r.path()},
                                                           {"status", static_cast<int64_t>(w.result_int())}});
    logAnswer(*s, r, w, Clock::duration::zero());
    return EarlyGuard::Refused;
  }

  void finish(Response& w, const Request& r, bool keep) {
    w.version(r.version() == 10 ? 10 : 11);
    if (w.find(http::field::date) == w.end()) w.set(http::field::date, httpDate());
    // A connection that is handed over keeps the headers its new owner set.
    if (w.takeover) return;
    w.keep_alive(keep);
    if (w.file) {
      w.set(http::field::content_length, std::to_string(w.file->total));
      return;
    }
    w.prepare_payload();
  }

  // The status line and header as one text: Beast's serializer walks nested
  // buffer sequences that cost more than the whole request otherwise.
  static void headerText(const Response& w, std::string& out) {
    out.reserve(256);
    out += w.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    unsigned code = w.result_int();
    char digits[3] = {char('0' + code / 100 % 10), char('0' + code / 10 % 10), char('0' + code % 10)};
    out.append(digits, 3);
    out.push_back(' ');
    std::string_view reason = w.reason();
    out.append(reason.empty() ? std::string_view("Unknown") : reason);
    out += "\r\n";
    for (const auto& f : w.base()) {
      out.append(f.name_string());
      out += ": ";
      out.append(f.value());
      out += "\r\n";
    }
    out += "\r\n";
  }

  static net::awaitable<error_code> writeAll(Stream& s, Stream::Buffers bufs) {
    while (bufs.n > 0) {
      auto [ec, n] = co_await s.write(bufs);
      if (ec) co_return ec;
      // Drop what went out; a short write leaves the rest for the next round.
      size_t i = 0;
      while (i < bufs.n && n >= bufs.b[i].size()) n -= bufs.b[i++].size();
      if (i < bufs.n) bufs.b[i] += n;
      std::copy(bufs.b.begin() + static_cast<std::ptrdiff_t>(i),
                bufs.b.begin() + static_cast<std::ptrdiff_t>(bufs.n), bufs.b.begin());
      bufs.n -= i;
    }
    co_return error_code{};
  }

  // A file reply goes out in chunks of 256 KiB, each renewing the
  // connection's deadline: a long download is limited by progress, not by
  // its length.
  net::awaitable<error_code> writeResponse(Conn& c, const Response& w, bool withBody) {
    std::string head;
    headerText(w, head);
    Stream::Buffers bufs;
    bufs.b[bufs.n++] = net::buffer(head);
    const bool file = withBody && w.file;
    if (withBody && !file && !w.body().empty()) bufs.b[bufs.n++] = net::buffer(w.body());
    if (!file) co_return co_await writeAll(*c.stream, bufs);
    // The header, a piece's text and the first chunk of its bytes leave in
    // one write, so a small file is one write.
    int64_t longest = 0;
    for (const auto& piece : w.file->pieces) longest = std::max(longest, piece.length);
    const size_t kChunk = static_cast<size_t>(std::min<int64_t>(256 * 1024, std::max<int64_t>(longest, 1)));
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    bool headerSent = false;
    for (const auto& piece : w.file->pieces) {
      if (!piece.text.empty()) bufs.b[bufs.n++] = net::buffer(piece.text);
      for (int64_t done = 0; done < piece.length;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, piece.length - done));
        auto n = w.file->file->ReadAt(chunk.get(), want, piece.offset + done);
        // The header promised the length: a file that shrank or fails ends
        // the connection rather than a reply of the wrong length.
        if (!n || *n == 0) co_return error_code(net::error::eof);
        bufs.b[bufs.n++] = net::buffer(chunk.get(), *n);
        c.setDeadline(deps.ioTimeout);
        if (auto ec = co_await writeAll(*c.stream, bufs)) co_return ec;
        bufs.n = 0;
        headerSent = true;
        done += static_cast<int64_t>(*n);
      }
    }
    if (bufs.n > 0 || !headerSent) {
      c.setDeadline(deps.ioTimeout);
      if (auto ec = co_await writeAll(*c.stream, bufs)) co_return ec;
    }
    co_return error_code{};
  }

  // The access line (and the audit line of a change) of an answer, whatever
  // answered it: a route, its guard before the body, or the request loop
  // itself before any route (a request whose header could not be read has
  // no method).
  void logAnswer(const Config& s, const Request& r, const Response& w, Clock::duration took) {
    if (s.web.accessLog) logs.access(r, w, took);
    if (s.web.auditLog && !r.method_string().empty() && changesState(r.method())) logs.audit(r, w);
  }

  // A plain-text answer of the request loop that ends the connection.
  net::awaitable<void> writeSimple(std::shared_ptr<Conn> c, const Request& about, unsigned status,
                                   std::string_view text, Clock::time_point since) {
    Response w;
    w.set("X-Content-Type-Options", "nosniff");
    writeText(w, static_cast<int>(status), text);
    w.set(http::field::date, httpDate());
    w.keep_alive(false);
    w.prepare_payload();
    logAnswer(*settings(), about, w, Clock::now() - since);
    co_await writeRefusal(std::move(c), w);
  }

  // Sends a final answer and ends the connection, whatever the client still
  // had to send.
  net::awaitable<void> writeRefusal(std::shared_ptr<Conn> c, const Response& w) {
    c->setDeadline(std::chrono::seconds(5));
    const error_code ec = co_await writeResponse(*c, w, true);
    if (ec) co_return;
    c->stream->shutdownSend();
    co_await linger(*c);
  }

  // Reads and drops what the client still sends after its answer, until it
  // closes. Closing with its bytes unread would make the kernel reset the
  // connection, and a client that sends its whole body before it reads
  // (most HTTP libraries do) would lose the answer that is already on its
  // way. The time is bounded, not the bytes: a body of any size arrives in
  // time from a client that is still sending.
  net::awaitable<void> linger(Conn& c) {
    if (c.closed || stopping) co_return;
    const bool room = lingering.fetch_add(1, std::memory_order_relaxed) < deps.lingerLimit;
    if (room) {
      lingered.fetch_add(1, std::memory_order_relaxed);
    } else {
      lingering.fetch_sub(1, std::memory_order_relaxed);
      lingerFull.fetch_add(1, std::memory_order_relaxed);
    }
    // Beyond the bound, only a moment: enough for a client that stops
    // sending on the answer.
    const Clock::duration total = room ? Clock::duration(deps.lingerTotal) : std::chrono::seconds(1);
    const Clock::duration quiet = room ? Clock::duration(deps.lingerIdle) : std::chrono::seconds(1);
    const size_t most = room ? SIZE_MAX : size_t{1} << 20;
    // Stop closes it at once, as it does an idle connection.
    c.idle = true;
    const Clock::time_point end = Clock::now() + total;
    std::unique_ptr<char[]> sink(new char[kLingerChunk]);
    size_t drained = 0;
    while (!c.closed && drained < most) {
      const Clock::time_point now = Clock::now();
      if (now >= end) break;
      c.setDeadline(std::min(quiet, end - now));
      auto [ec, n] = co_await c.stream->read(net::buffer(sink.get(), kLingerChunk));
      if (ec) break;
      drained += n;
    }
    if (room) lingering.fetch_sub(1, std::memory_order_relaxed);
  }
  static constexpr size_t kLingerChunk = 64 * 1024;

  // What the access log can say of a request whose header could not be
  // read: the method and target of its request line (taken by the parser,
  // else the first line of what came) when they are plain printable text,
  // the target cut short; else nothing.
  static Request unreadRequest(const http::request_header<>& parsed, const beast::flat_buffer& buf) {
    std::string_view method = parsed.method_string(), target = parsed.target();
    if (target.empty()) {
      std::string_view bytes(static_cast<const char*>(buf.data().data()), buf.size());
      std::string_view line = bytes.substr(0, std::min(bytes.find_first_of("\r\n"), size_t{4096}));
      const size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return Request();
      method = line.substr(0, sp);
      target = line.substr(sp + 1);
      target = target.substr(0, target.find(' '));
    }
    target = target.substr(0, 2048);
    const bool plainMethod =
        !method.empty() && method.size() <= 32 && std::all_of(method.begin(), method.end(), [](char ch) {
          return std::isalpha(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        });
    const bool plainTarget = !target.empty() && std::all_of(target.begin(), target.end(),
                                                            [](char ch) { return ch > ' ' && ch < 127; });
    Request r;
    if (!plainMethod || !plainTarget) return r;
    r.method_string(method);
    r.target(target);
    return r;
  }

  // Reads into buf and hands the bytes to the parser until it has the header
  // (or, with body, the whole message). Beast's own read operations wrap each
  // read in several composed layers that cost more than the parsing.
  template <class Parser>
  net::awaitable<error_code> feed(Conn& c, beast::flat_buffer& buf, Parser& p, bool body) {
    auto done = [&] { return body ? p.is_done() : p.is_header_done(); };
    for (;;) {
      if (buf.size() > 0) {
        error_code ec;
        size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (done()) co_return error_code{};
        if (!ec && used > 0 && buf.size() > 0) continue;  // the parser takes a body in pieces
      } else if (done()) {
        co_return error_code{};
      }
      if (buf.size() >= buf.max_size()) co_return http::error::buffer_overflow;
      if (body) c.setDeadline(deps.ioTimeout);
      auto [ec, n] = co_await c.stream->read(buf.prepare(beast::read_size(buf, 65536)));
      if (ec == net::error::eof) {
        if (!p.got_some()) co_return error_code(http::error::end_of_stream);
        error_code e;
        p.put_eof(e);
        if (e) co_return e;
        co_return done() ? error_code{} : error_code(http::error::end_of_stream);
      }
      if (ec) co_return ec;
      buf.commit(n);
    }
  }

  net::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
    while (!c->closed) {
      c->timer.expires_at(c->deadline);
      co_await c->timer.async_wait(net::as_tuple(net::use_awaitable));
      if (c->closed) co_return;
      if (Clock::now() >= c->deadline) {
        c->close();
        co_return;
      }
    }
  }

  net::awaitable<void> session(std::shared_ptr<Conn> c, std::shared_ptr<Listener> l) {
    try {
      co_await serveConn(c, l);
    } catch (...) {
      safe::Recover(&deps.log, "http connection");
    }
    if (!c->closed) c->close();
    {
      std::lock_guard lk(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }

  static void describe(Request& r, Conn& c, const Listener& l, const std::shared_ptr<x509_st>& cert) {
    r.remote = c.stream->remote();
    r.listener = l.name;
    r.tls = l.tls != TlsMode::None;
    r.peerCert = cert;
    r.upgradable = true;
  }

  // Why the client certificate chain may no longer sign a request; Ok while
  // it may. serials are those of the chain, leaf first.
  net::awaitable<Status> certRefusal(const std::vector<pki::Certificate>& chain,
                                     const std::vector<std::string>& serials) {
    if (deps.revokedSerial) {
      for (const std::string& s : serials) {
        if (deps.revokedSerial(s)) co_return Fail("the client certificate has been revoked");
      }
    }
    if (!deps.revocationCheck || !deps.revocationOn || !deps.revocationOn()) co_return Ok();
    Status st = Ok();
    if (deps.blocking) {
      co_await net::co_spawn(
          deps.blocking->get_executor(),
          [&]() -> net::awaitable<void> {
            st = deps.revocationCheck(chain);
            co_return;
          },
          net::use_awaitable);
    } else {
      st = deps.revocationCheck(chain);
    }
    if (!st) co_return Fail("the client certificate did not pass the revocation check");
    co_return Ok();
  }

  net::awaitable<void> serveConn(std::shared_ptr<Conn> c, std::shared_ptr<Listener> l) {
    std::shared_ptr<x509_st> cert;
    std::vector<pki::Certificate> chain;
    std::vector<std::string> serials;
    if (l->tls != TlsMode::None) {
      c->setDeadline(deps.headerTimeout);
      auto* ts = static_cast<TlsStream*>(c->stream.get());
      auto [ec, n] = co_await ts->async_handshake(net::as_tuple(net::use_awaitable));
      c->unfinished.release();
      if (ec) co_return;
      SSL* ssl = ts->ssl();
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        if (SSL_get_verify_result(ssl) == X509_V_OK) {
          cert = std::shared_ptr<x509_st>(peer, X509_free);
        } else {
          X509_free(peer);
        }
      }
      if (cert) {
        chain = pki::VerifiedChain(ssl);
        if (chain.empty()) chain.emplace_back(pki::Ref<X509>::Share(cert.get()));
        for (const pki::Certificate& x : chain) serials.push_back(pki::SerialHex(x));
        c->certSerial = serials.front();
      }
    }
    std::shared_ptr<const RouteTable> table = l->routes ? l->routes : routes;
    std::shared_ptr<const RouteTable> apiFirst = l->name == "api" ? fts.load() : nullptr;
    size_t limit = headerLimit(settings()->web);
    beast::flat_buffer buf(limit + 65536);
    for (;;) {
      if (stopping) co_return;
      c->idle = buf.size() == 0;
      c->setDeadline(deps.headerTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
      parser.body_limit(boost::none);
      auto ec = co_await feed(*c, buf, parser, false);
      c->idle = false;
      if (ec) {
        const bool tooLong = ec == http::error::header_limit || ec == http::error::buffer_overflow;
        if (tooLong || isParseError(ec)) {
          Request about = unreadRequest(parser.get(), buf);
          describe(about, *c, *l, cert);
          if (tooLong)
            co_await writeSimple(c, about, 431, "request header too large", Clock::now());
          else
            co_await writeSimple(c, about, 400, "bad request", Clock::now());
        }
        co_return;
      }
      auto& head = parser.get();
      const Clock::time_point begun = Clock::now();
      // The request as far as it is known, for the access line of an answer
      // given before the route's pipeline.
      auto early = [&](const http::request_header<>& h) {
        Request r{BeastRequest(http::request_header<>(h))};
        describe(r, *c, *l, cert);
        trustProxies(r, settings());
        return r;
      };
      if (auto framing = transferFraming(head); framing != BodyFraming::Sound) {
        Request about = early(head);
        if (framing == BodyFraming::Faulty)
          co_await writeSimple(c, about, 400, "bad request: a Transfer-Encoding must end in chunked", begun);
        else
          co_await writeSimple(c, about, 501, "transfer coding not supported", begun);
        co_return;
      }
      if (!chain.empty()) {
        Status ok = co_await certRefusal(chain, serials);
        if (c->closed) co_return;
        if (!ok) {
          deps.log.Warn("client certificate refused", {{"listener", l->name},
                                                       {"remote", c->stream->remote()},
                                                       {"serial", serials.front()},
                                                       {"err", ok.error()}});
          Request about = early(head);
          co_await writeSimple(c, about, 403, ok.error().message(), begun);
          co_return;
        }
      }
      // The API port's own table first: its routes bring their own body
      // limits, spooling, thread and guard.
      Match<Route> m;
      if (apiFirst) m = apiFirst->find(head.method_string(), targetPath(head.target()));
      if (!m.value) m = lookup(table.get(), head.method_string(), targetPath(head.target()));
      // Whoever may not use the route is refused before the server takes a
      // byte of the body (an upload may be a GiB).
      IdentityPtr earlyId;
      std::shared_ptr<const Session> earlySession;
      bool signedIn = false;
      if (!parser.is_done() && m.value && (m.value->guarded || m.value->options.beforeBody)) {
        Request pre{BeastRequest(http::request_header<>(head))};
        describe(pre, *c, *l, cert);
        Response refusal;
        EarlyGuard verdict = EarlyGuard::Skipped;
        if (deps.blocking && needsPool(m, pre)) {
          co_await net::co_spawn(
              deps.blocking->get_executor(),
              [&]() -> net::awaitable<void> {
                verdict = guardBeforeBody(pre, refusal, m, l.get());
                co_return;
              },
              net::use_awaitable);
        } else {
          verdict = guardBeforeBody(pre, refusal, m, l.get());
        }
        if (verdict == EarlyGuard::Refused) {
          finish(refusal, pre, false);
          co_await writeRefusal(c, refusal);
          co_return;
        }
        if (verdict == EarlyGuard::Passed) {
          signedIn = true;
          earlyId = std::move(pre.identity);
          earlySession = std::move(pre.session);
        }
      }
      size_t bodyMax = kDefaultBodyLimit;
      const std::string_view tooLarge = m.value && !m.value->options.tooLarge.empty()
                                            ? std::string_view(m.value->options.tooLarge)
                                            : std::string_view("request body too large");
      if (m.value) {
        if (m.value->options.bodyLimit)
          bodyMax = m.value->options.bodyLimit();
        else if (m.value->options.maxBody > 0)
          bodyMax = m.value->options.maxBody;
      }
      // A refusal after the guard passed names the user it signed in.
      auto signedEarly = [&](const http::request_header<>& h) {
        Request r = early(h);
        r.identity = earlyId;
        return r;
      };
      if (parser.content_length() && *parser.content_length() > bodyMax) {
        Request about = signedEarly(head);
        co_await writeSimple(c, about, 413, tooLarge, begun);
        co_return;
      }
      parser.body_limit(bodyMax);
      const bool spool = m.value && m.value->options.streamBody;
      std::optional<http::request_parser<SpoolBody>> spooled;
      if (!parser.is_done()) {
        auto expect = head.find(http::field::expect);
        if (expect != head.end() && ascii::IEquals(expect->value(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c->setDeadline(deps.ioTimeout);
          auto [wec, wn] = co_await net::async_write(
              *c->stream, net::buffer(kContinue.data(), kContinue.size()), net::as_tuple(net::use_awaitable));
          if (wec) co_return;
        }
        error_code rec;
        if (spool) {
          auto fd = openSpoolFile(spoolDir());
          if (!fd) {
            const auto no = spoolRefusal(noSpaceLog, deps.log,
                                         routeOf(head.method_string(), m.pattern, head.target()), fd.error());
            Request about = signedEarly(head);
            co_await writeSimple(c, about, no.status, no.text, begun);
            co_return;
          }
          spooled.emplace(std::move(parser));
          spooled->get().body().fd = *fd;
          spooled->body_limit(bodyMax);
          spooled->eager(true);
          rec = co_await feed(*c, buf, *spooled, true);
        } else {
          parser.eager(true);
          rec = co_await feed(*c, buf, parser, true);
        }
        if (rec) {
          if (rec == http::error::body_limit || (spooled && spooled->get().body().failed) ||
              isParseError(rec)) {
            Request about = signedEarly(spooled ? static_cast<const http::request_header<>&>(spooled->get())
                                                : static_cast<const http::request_header<>&>(parser.get()));
            if (rec == http::error::body_limit)
              co_await writeSimple(c, about, 413, tooLarge, begun);
            else if (spooled && spooled->get().body().failed) {
              const auto no = spoolWriteRefusal(
                  noSpaceLog, deps.log, routeOf(head.method_string(), m.pattern, head.target()), rec.value());
              co_await writeSimple(c, about, no.status, no.text, begun);
            } else
              co_await writeSimple(c, about, 400, "bad request", begun);
          }
          co_return;
        }
      }
      c->clearDeadline();

      Request req;
      if (spooled) {
        auto msg = spooled->release();
        req = Request(BeastRequest(std::move(static_cast<http::request_header<>&>(msg))));
        req.bodyFile = std::make_shared<const ContentFile>(std::exchange(msg.body().fd, -1),
                                                           static_cast<int64_t>(msg.body().size));
      } else {
        req = Request(parser.release());
      }
      describe(req, *c, *l, cert);
      if (signedIn) {
        req.identity = std::move(earlyId);
        req.session = std::move(earlySession);
      }
      Response res;
      if (deps.blocking && (signedIn ? m.value->options.blocking : needsPool(m, req))) {
        co_await net::co_spawn(
            deps.blocking->get_executor(),
            [&]() -> net::awaitable<void> {
              pipeline(req, res, m, l.get(), signedIn);
              co_return;
            },
            net::use_awaitable);
      } else {
        pipeline(req, res, m, l.get(), signedIn);
      }
      // A spooled body gives its room back before the answer leaves: a
      // client that acts on the answer finds the disk as the request left it.
      req.bodyFile.reset();
      bool keep = req.keep_alive() && !stopping;
      finish(res, req, keep);
      c->setDeadline(deps.ioTimeout);
      bool withBody = req.method() != http::verb::head && !(res.takeover && res.headerOnly);
      if (!(res.takeover && res.deferred)) {
        if (auto wec = co_await writeResponse(*c, res, withBody)) co_return;
      }
      if (res.takeover) {
        std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
        auto stream = std::move(c->stream);
        c->closed = true;
        c->timer.cancel();
        {
          std::lock_guard lk(mu);
          conns.erase(c);
        }
        cv.notify_all();
        res.takeover(std::move(stream), std::move(leftover));
        co_return;
      }
      if (!keep) {
        c->stream->shutdownSend();
        co_return;
      }
    }
  }

  // Logs a connection closed under a flood, once in ten seconds.
  void refusedFlood(const Listener& l, std::string_view what, std::string_view host) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    int64_t last = floodLogged.load();
    if ((last != 0 && now - last < 10000) || !floodLogged.compare_exchange_strong(last, now)) return;
    deps.log.Warn(what, {{"listener", l.name},
                         {"remote", host},
                         {"fromAddress", static_cast<int64_t>(handshakes.from(host))},
                         {"unfinished", static_cast<int64_t>(handshakes.total())},
                         {"openFileLimit", static_cast<int64_t>(OpenFileSoftLimit())}});
  }

  net::awaitable<void> acceptLoop(std::shared_ptr<Listener> l) {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      auto [ec, sock] =
          co_await l->acceptor.async_accept(net::make_strand(*deps.io), net::as_tuple(net::use_awaitable));
      if (ec) {
        if (stopping || !l->acceptor.is_open() || ec == net::error::operation_aborted) co_return;
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        net::steady_timer t(l->strand, backoff);
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      error_code ignored;
      // What is left of the descriptors is kept for files and the store:
      // a connection taking it would make the next accept fail.
      if (InDescriptorReserve(sock.native_handle(), HttpListenerUse(l->name))) {
        refusedFlood(*l, "connection refused: open files near the limit", "");
        sock.close(ignored);
        continue;
      }
      PendingGate::Ticket unfinished;
      if (l->tls != TlsMode::None) {
        auto ep = sock.remote_endpoint(ignored);
        std::string host = ignored ? std::string() : ep.address().to_string();
        unfinished = handshakes.enter(host, PendingPerAddress(settings()->limits.maxPerIP), PendingTotal());
        if (!unfinished) {
          refusedFlood(*l, "connection refused: too many unfinished TLS handshakes", host);
          sock.close(ignored);
          continue;
        }
      }
      sock.set_option(net::ip::tcp::no_delay(true), ignored);
      auto ex = sock.get_executor();
      auto c = std::make_shared<Conn>(ex);
      c->unfinished = std::move(unfinished);
      if (l->tls != TlsMode::None) {
        c->stream = makeTlsStream(std::move(sock), l->ctx);
      } else {
        c->stream = makeTcpStream(std::move(sock));
      }
      {
        std::lock_guard lk(mu);
        if (stopping) {
          c->stream->close();
          continue;
        }
        conns.insert(c);
      }
      auto self = shared_from_this();
      net::co_spawn(
          ex, [self, c] { return self->watchdog(c); }, net::detached);
      net::co_spawn(
          ex, [self, c, l] { return self->session(c, l); }, net::detached);
    }
  }

  Result<SSL_CTX*> tlsContext(TlsMode mode, const TlsSetup& own) {
    const TlsSetup& setup = own ? own : deps.tls;
    if (!setup) return Fail("http: no TLS setup for a TLS listener");
    auto s = settings();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return Fail("http: cannot make a TLS context");
    auto fail = [ctx](Error e) {
      SSL_CTX_free(ctx);
      return std::unexpected(std::move(e));
    };
    // The server's setup first (certificate, trust), then the web settings
    // over whatever defaults it chose.
    if (auto st = setup(ctx, mode); !st) return fail(st.error());
    std::string v = normalizedVersion(s->web.tlsMinVersion);
    SSL_CTX_set_min_proto_version(ctx, v == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    std::string list;
    for (const auto& c : s->web.tlsCiphers) {
      auto n = cipherName(ascii::TrimBlanks(c));
      if (!n) return fail(Error("unknown TLS cipher suite " + c));
      if (isTls13Suite(*n)) continue;  // the list names TLS 1.2 suites; 1.3 keeps its own
      if (!list.empty()) list.push_back(':');
      list += *n;
    }
    if (!list.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
      return fail(Error("http: no usable TLS cipher suite"));
    static const unsigned char kSid[] = "kelb-http";
    SSL_CTX_set_session_id_context(ctx, kSid, sizeof(kSid) - 1);
    SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
    auto cb = SSL_CTX_get_verify_callback(ctx);
    switch (mode) {
      case TlsMode::None:
      case TlsMode::ServerOnly:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        break;
      case TlsMode::ClientOptional:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, cb);
        break;
      case TlsMode::ClientRequired:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, cb);
        break;
    }
    return ctx;
  }

  Result<int> listen(const ListenerSpec& spec) {
    logs.open(deps.dataDir);
    auto l = std::make_shared<Listener>(*deps.io);
    l->name = spec.name;
    l->tls = spec.tls;
    l->routes = spec.routes;
    if (spec.tls != TlsMode::None) {
      auto ctx = tlsContext(spec.tls, spec.tlsSetup);
      if (!ctx) return std::unexpected(ctx.error());
      l->ctx = *ctx;
    }
    error_code ec;
    net::ip::address addr;
    if (spec.host.empty()) {
      addr = net::ip::address_v6::any();
    } else {
      addr = net::ip::make_address(spec.host, ec);
      if (ec) return Failf("http: {} listener: bad bind address {}", spec.name, spec.host);
    }
    net::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(spec.port));
    auto fail = [&](const error_code& e) {
      return Failf("http: {} listener on port {}: {}", spec.name, spec.port, e.message());
    };
    l->acceptor.open(ep.protocol(), ec);
    if (ec && spec.host.empty()) {
      ep = net::ip::tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(spec.port));
      ec.clear();
      l->acceptor.open(ep.protocol(), ec);
    }
    if (ec) return fail(ec);
    l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == net::ip::tcp::v6() && spec.host.empty())
      l->acceptor.set_option(net::ip::v6_only(false), ec);
    l->acceptor.bind(ep, ec);
    if (ec) return fail(ec);
    l->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    l->port = l->acceptor.local_endpoint(ec).port();
    {
      std::lock_guard lk(mu);
      listeners.push_back(l);
    }
    net::co_spawn(
        l->strand, [self = shared_from_this(), l] { return self->acceptLoop(l); }, net::detached);
    return l->port;
  }

  void closeListener(std::string_view name) {
    std::vector<std::shared_ptr<Listener>> gone;
    {
      std::lock_guard lk(mu);
      for (auto it = listeners.begin(); it != listeners.end();) {
        if ((*it)->name == name) {
          gone.push_back(*it);
          it = listeners.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& l : gone) {
      net::post(l->strand, [l] {
        error_code ec;
        l->acceptor.close(ec);
      });
    }
  }

  void stop() {
    stopping = true;
    std::vector<std::shared_ptr<Listener>> ls;
    std::vector<std::shared_ptr<Conn>> cs;
    {
      std::lock_guard lk(mu);
      ls = listeners;
      cs.assign(conns.begin(), conns.end());
    }
    for (auto& l : ls) {
      net::post(l->strand, [l] {
        error_code ec;
        l->acceptor.close(ec);
      });
    }
    for (auto& c : cs) {
      net::post(c->timer.get_executor(), [c] {
        if (c->idle && !c->closed) c->close();
      });
    }
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, HttpFrame::kShutdownLimit, [&] { return conns.empty(); })) {
      cs.assign(conns.begin(), conns.end());
      lk.unlock();
      for (auto& c : cs) {
        net::post(c->timer.get_executor(), [c] {
          if (!c->closed) c->close();
        });
      }
      lk.lock();
      cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return conns.empty(); });
    }
    lk.unlock();
    logs.close();
  }
};

// ---------------------------------------------------------------------------

HttpFrame::HttpFrame(HttpFrameDeps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

HttpFrame::~HttpFrame() {
  if (!impl_->stopping) Stop();
}

void HttpFrame::setRoutes(std::shared_ptr<const RouteTable> t) {
  for (const auto& e : t->errors()) impl_->deps.log.Error("http route rejected", {{"err", e}});
  impl_->routes = std::move(t);
}
const RouteTable* HttpFrame::routes() const {
  return impl_->routes.get();
}
void HttpFrame::setAPIPortRoutes(std::shared_ptr<const RouteTable> fts) {
  impl_->fts.store(std::move(fts));
}
void HttpFrame::setStaticFiles(StaticFiles f) {
  impl_->statics.store(f ? std::make_shared<const StaticFiles>(std::move(f)) : nullptr);
}
void HttpFrame::setImageSources(ImageSources f) {
  impl_->images.store(f ? std::make_shared<const ImageSources>(std::move(f)) : nullptr);
}
const Authenticator& HttpFrame::auth() const {
  return impl_->auth;
}

Status HttpFrame::startHTTP() {
  auto s = impl_->settings();
  struct Want {
    const char* name;
    int64_t port;
    TlsMode tls;
  };
  const Want wants[] = {{"http", s->ports.http, TlsMode::None},
                        {"https", s->ports.https, TlsMode::ClientOptional},
                        {"enroll", s->ports.enroll, TlsMode::ServerOnly},
                        {"api", s->ports.api, TlsMode::None}};
  for (const auto& w : wants) {
    if (w.port <= 0) continue;
    if (w.port > 65535) return Failf("http: {} listener: port {} out of range", w.name, w.port);
    ListenerSpec spec;
    spec.name = w.name;
    spec.host = s->bind;
    spec.port = static_cast<int>(w.port);
    spec.tls = w.tls;
    auto r = impl_->listen(spec);
    if (!r) return std::unexpected(r.error());
    impl_->deps.log.Info("http listening", {{"listener", w.name}, {"port", *r}});
  }
  return Ok();
}

Result<int> HttpFrame::listen(const ListenerSpec& spec) {
  return impl_->listen(spec);
}

void HttpFrame::closeListener(std::string_view name) {
  impl_->closeListener(name);
}

int HttpFrame::port(std::string_view name) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& l : impl_->listeners) {
    if (l->name == name) return l->port;
  }
  return 0;
}

void HttpFrame::Stop() {
  impl_->stop();
}

HttpFrame::LingerStats HttpFrame::lingerStats() const {
  return {.lingering = impl_->lingering.load(std::memory_order_relaxed),
          .lingered = impl_->lingered.load(std::memory_order_relaxed),
          .full = impl_->lingerFull.load(std::memory_order_relaxed)};
}

void HttpFrame::closeCertConnections(std::string_view serial) {
  if (serial.empty()) return;
  std::vector<std::shared_ptr<Conn>> cs;
  {
    std::lock_guard lk(impl_->mu);
    cs.assign(impl_->conns.begin(), impl_->conns.end());
  }
  // The serial is read where the connection lives; the ones without a
  // certificate pass through at no cost but the hop.
  for (auto& c : cs) {
    net::post(c->timer.get_executor(), [c, want = std::string(serial)] {
      if (!c->closed && pki::SameSerial(c->certSerial, want)) c->close();
    });
  }
}
void HttpFrame::openWebLogs() {
  impl_->logs.open(impl_->deps.dataDir);
}
void HttpFrame::closeWebLogs() {
  impl_->logs.close();
}

void HttpFrame::serve(Request& r, Response& w) {
  auto m = impl_->lookup(impl_->routes.get(), r.method_string(), r.path());
  impl_->pipeline(r, w, m, nullptr);
}

boost::json::value HttpFrame::envelope(std::string_view type, boost::json::value data) const {
  return kelb::server::envelope(impl_->settings()->nodeId, type, std::move(data));
}

void HttpFrame::martiUnknown(Response& w, const Request& r) const {
  impl_->martiUnknown(w, r);
}

std::string HttpFrame::hostOf(const Request& r) const {
  std::string_view h = ascii::TrimBlanks(r.header("Host"));
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    h = end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1);
  } else {
    size_t colon = h.find(':');
    if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
      h = h.substr(0, colon);
  }
  if (h.empty()) return impl_->settings()->address;
  return std::string(h);
}

std::string HttpFrame::baseURL(const Request& r) const {
  std::string scheme = r.tls ? "https" : "http";
  std::string_view host = ascii::TrimBlanks(r.header("Host"));
  if (!host.empty()) return scheme + "://" + std::string(host);
  auto s = impl_->settings();
  std::string addr = s->address;
  if (addr.find(':') != std::string::npos && !addr.starts_with('[')) addr = "[" + addr + "]";
  int64_t port = r.tls ? s->ports.https : s->ports.http;
  return fmt::format("{}://{}:{}", scheme, addr, port);
}

namespace {

constexpr std::string_view kExplorerPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; font-src 'self'; frame-ancestors 'none'";
// Every other dashboard file: nothing loads or runs in one opened as a
// document, and none is ever framed.
constexpr std::string_view kAssetPolicy = "default-src 'none'; frame-ancestors 'none'";

std::string documentPolicy(std::string_view images) {
  std::string p = "default-src 'self'; img-src 'self' data: blob:";
  if (!images.empty()) {
    p += ' ';
    p += images;
  }
  p += "; media-src 'self' blob:; connect-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors "
       "'none'";
  return p;
}

// One of the dashboard's files with its type, ETag and policies; 304
// without a body when If-None-Match names the ETag.
void answerStatic(const Request& r, Response& w, const HttpFrame::StaticFile& f, std::string_view policy) {
  w.set(http::field::content_type, f.type);
  w.set(http::field::cache_control, "no-cache");
  if (!f.etag.empty()) w.set(http::field::etag, f.etag);
  w.set(http::field::x_frame_options, "DENY");
  w.set("Content-Security-Policy", policy);
  if (std::string_view inm = r.header("If-None-Match"); !inm.empty() && noneMatchNames(inm, f.etag)) {
    w.result(http::status::not_modified);
    return;
  }
  w.result(http::status::ok);
  w.body().assign(f.bytes.data(), f.bytes.size());
}

}  // namespace

void HttpFrame::addFrameRoutes(RouteTable& t) {
  std::weak_ptr<Impl> weak = impl_;
  const RouteTable* table = &t;
  auto document = [table] { return openAPIDocument(table->docs(), kVersion); };
  t.add(Access::User, "GET /v3/api-docs",
        [document](Request&, Response& w) { writeJSON(w, 200, boost::json::value(document())); },
        {.name = "apiDocs", .summary = "OpenAPI description of the running routes"});
  t.add(Access::User, "GET /v3/api-docs.yaml",
        [document](Request&, Response& w) {
          w.set(http::field::content_type, "application/yaml");
          w.result(http::status::ok);
          w.body() = toYAML(document());
        },
        {.name = "apiDocsYAML", .summary = "OpenAPI description of the running routes as YAML"});
  // The two pages keep their own policies wherever they are asked for, so
  // that neither is ever served without one.
  auto serve = [weak](const Request& r, Response& w, std::string_view path, std::string_view missing) {
    auto impl = weak.lock();
    std::optional<StaticFile> f;
    const auto statics = impl ? impl->statics.load() : nullptr;
    if (statics) f = (*statics)(path);
    if (!f) {
      writeText(w, 404, missing);
      return;
    }
    if (path == "index.html") {
      const auto images = impl->images.load();
      answerStatic(r, w, *f, documentPolicy(images ? (*images)(r) : std::string()));
    } else if (path == "api.html") {
      answerStatic(r, w, *f, kExplorerPolicy);
    } else {
      answerStatic(r, w, *f, kAssetPolicy);
    }
  };
  auto explorer = [serve](Request& r, Response& w) { serve(r, w, "api.html", "API explorer missing"); };
  t.add(Access::User, "GET /swagger-ui.html", explorer, {.name = "apiExplorer"});
  t.add(Access::User, "GET /swagger-ui/index.html", explorer, {.name = "apiExplorer"});
  t.add(Access::Public, "GET /{$}",
        [serve](Request& r, Response& w) { serve(r, w, "index.html", "dashboard missing"); },
        {.name = "dashboard"});
  // Every path below /assets/ is the dashboard's: the content folder never
  // answers one, and a name the program does not hold is simply missing.
  t.add(Access::Public, "GET /assets/{rest...}",
        [serve](Request& r, Response& w) {
          std::string_view path;
          for (const auto& [name, value] : r.params) {
            if (name == "rest") path = value;
          }
          serve(r, w, path, "404 page not found");
        },
        {.name = "dashboardAsset", .summary = "A file of the dashboard"});
}

}  // namespace kelb::server
