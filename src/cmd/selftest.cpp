// The selftest command and its checks: a ping over TLS and TCP, the CA from
// the web and enrollment ports, the TAK REST API, the WebSocket port (the
// cross-check when it can be), the FreeTAKServer-compatible API and the
// federation port.
#include "cmd/selftest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "cot/event.hpp"
#include "server/frame/config.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace selftest_detail {

// Lowers the first letter so the text reads on after a prefix: "Connection refused" becomes
// "connection refused" in "connect to host:port: connection refused".
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The last OpenSSL error in words, or what fallback says.
std::string sslText(std::string_view fallback) {
  // ERR_get_error removes the oldest entry on each call, so the loop keeps overwriting out until
  // the newest is left. It also empties the thread's queue, so a later report does not pick up
  // these errors again.
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
    e = ERR_get_error();
  }
  return out.empty() ? std::string(fallback) : out;
}

// Gives poll its timeout: -1 (wait without end) when no deadline is set, 0 once it has passed,
// otherwise the milliseconds left. The cap of 1 << 30 keeps a far deadline within an int.
int msLeft(CheckConn::Clock::time_point deadline) {
  if (deadline == CheckConn::Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CheckConn::Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits until fd is ready for the events or the deadline passes.
Status waitFd(int fd, short events, CheckConn::Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    // Error and hang-up conditions also count as ready here. The caller's next socket or TLS call
    // then finds out what happened.
    if (r > 0) return Ok();
    if (r == 0) return Fail(ErrStreamTimeout);
    // A signal only restarts the wait. msLeft is worked out anew on each pass, so interruptions do
    // not extend the deadline.
    if (errno != EINTR) return Fail(errnoText(errno));
  }
}

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Failf("open {}: {}", p.string(), errnoText(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The certificates of a PEM text.
std::vector<X509*> pemCerts(const std::string& pem) {
  // The caller owns each certificate returned and must release it with X509_free. Text without a
  // certificate gives an empty vector, not an error.
  std::vector<X509*> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.push_back(x);
  // The loop ends when PEM_read_bio_X509 finds nothing more, which itself leaves an error in the
  // queue. Without this, sslText could later report it as the cause of some other failure.
  ERR_clear_error();
  BIO_free(b);
  return out;
}

// Tells addresses from DNS names for the certificate check in Open. inet_pton takes no brackets,
// so "::1" is a literal and "[::1]" is not.
bool isIPLiteral(const std::string& h) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace selftest_detail

using namespace selftest_detail;

CheckConn::~CheckConn() {
  Close();
}

// Can be called repeatedly, since both handles are reset; the destructor relies on this after an
// explicit Close. SSL_free leaves the descriptor open because SSL_set_fd does not hand it over, so
// it is closed separately.
void CheckConn::Close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::unique_ptr<CheckConn>> CheckConn::Open(const std::string& host, int port, ssl_ctx_st* tls,
                                                   const std::string& serverName,
                                                   std::chrono::milliseconds limit) {
  // One deadline covers all the addresses and the handshake, so time spent on a first address that
  // hangs is gone for the next one. It is not stored in the connection: the caller must use
  // SetDeadline before Write or Read, or they wait without end.
  auto deadline = Clock::now() + limit;
  std::string addr = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    return Failf("connect to {}: {}", addr, ::gai_strerror(rc));
  }
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket is non-blocking from the start, so connect, the handshake and all later reads and
    // writes return at once and waitFd can hold them to a deadline.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      why = errnoText(errno);
      continue;
    }
    // Leaving the loop by break keeps fd open as the result. Each failed attempt closes it and
    // puts it back to -1, so a negative fd after the loop means that no address worked, and why
    // holds the last reason.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      auto w = waitFd(fd, POLLOUT, deadline);
      int soErr = 0;
      socklen_t len = sizeof soErr;
      // A socket also becomes writable when the connection attempt fails. SO_ERROR tells the two
      // apart: 0 means connected, while ECONNREFUSED ends up in why as "connection refused".
      if (w && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) break;
      why = !w ? (w.error().Is(ErrStreamTimeout) ? std::string("i/o timeout") : w.error().message())
               : errnoText(soErr);
    } else {
      why = errnoText(errno);
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Failf("connect to {}: {}", addr, why);
  // From here the CheckConn owns the socket and, once set, the TLS session, so the early returns
  // below release both.
  auto c = std::make_unique<CheckConn>(fd, nullptr);
  if (!tls) return c;
  c->ssl_ = SSL_new(tls);
  std::string name = serverName.empty() ? host : serverName;
  // An address is matched against the certificate's IP entries and a name against its DNS names.
  // Server name indication carries DNS names only, so none is sent for an address.
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), name.c_str());
  } else {
    SSL_set_tlsext_host_name(c->ssl_, name.c_str());
    SSL_set1_host(c->ssl_, name.c_str());
  }
  // Makes SSL_connect fail when the chain does not lead to a root in the context or the name set
  // above does not match.
  SSL_set_verify(c->ssl_, SSL_VERIFY_PEER, nullptr);
  SSL_set_fd(c->ssl_, fd);
  for (;;) {
    // SSL_get_error looks at the error queue as well as the return value. A stale entry would turn
    // a plain "want read" into a fatal error, so the queue is cleared before each TLS call, here
    // and in Write and Read.
    ERR_clear_error();
    int r = SSL_connect(c->ssl_);
    if (r == 1) break;
    int e = SSL_get_error(c->ssl_, r);
    Status w = Ok();
    if (e == SSL_ERROR_WANT_READ) {
      w = waitFd(fd, POLLIN, deadline);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      w = waitFd(fd, POLLOUT, deadline);
    } else {
      // The verification result names the precise cause, such as an expired certificate, so it is
      // preferred to the general handshake error from the queue.
      long v = SSL_get_verify_result(c->ssl_);
      if (v != X509_V_OK) return Failf("tls handshake with {}: {}", addr, X509_verify_cert_error_string(v));
      return Failf("tls handshake with {}: {}", addr, sslText("the connection was closed"));
    }
    if (!w) {
      return Failf("tls handshake with {}: {}", addr,
                   w.error().Is(ErrStreamTimeout) ? std::string("i/o timeout") : w.error().message());
    }
  }
  return c;
}

// Returns Ok only once all the data has been handed over; after an error, part of it may already
// have been sent.
Status CheckConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (r == 1) {
        data.remove_prefix(n);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // TLS may have to read before it can go on writing, so the wait follows what the session
        // asks for. The retry passes the same unchanged data, as OpenSSL requires.
        if (auto w = waitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_); !w) return w;
        continue;
      }
      return Failf("write: {}", sslText("the connection was closed"));
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the process by default.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFd(fd_, POLLOUT, deadline_); !w) return w;
      continue;
    }
    if (errno != EINTR) return Failf("write: {}", errnoText(errno));
  }
  return Ok();
}

Status CheckConn::Read(std::string& out, size_t most) {
  // The buffer is grown by most first and then cut to what arrived: with 100 bytes held, most
  // 16384 and 50 read, it ends at 150. The error returns cut it back to its old length, so earlier
  // bytes survive. One successful read is enough to return. most must be above zero, because recv
  // with no room returns 0, which is taken as the end of the stream.
  size_t at = out.size();
  out.resize(at + most);
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, out.data() + at, most, &n);
      if (r == 1) {
        out.resize(at + n);
        return Ok();
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto w = waitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_); !w) {
          out.resize(at);
          return w;
        }
        continue;
      }
      out.resize(at);
      // A peer that closes without a close_notify still ended the stream.
      if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ||
          (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // Here an abrupt end is treated as a normal one, so its entry must not linger in the
        // queue.
        ERR_clear_error();
        return Fail(ErrStreamEnd);
      }
      return Failf("read: {}", sslText("the connection failed"));
    }
    ssize_t n = ::recv(fd_, out.data() + at, most, 0);
    if (n > 0) {
      out.resize(at + static_cast<size_t>(n));
      return Ok();
    }
    if (n == 0) {
      out.resize(at);
      return Fail(ErrStreamEnd);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = waitFd(fd_, POLLIN, deadline_); !w) {
        out.resize(at);
        return w;
      }
      continue;
    }
    if (errno != EINTR) {
      out.resize(at);
      return Failf("read: {}", errnoText(errno));
    }
  }
}

std::string joinHostPort(const std::string& host, int port) {
  // A colon marks an IPv6 address: "::1" with port 8089 gives "[::1]:8089". The host must come
  // without brackets, as targetHost returns it, or it would get a second pair.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string targetHost(std::string_view bind) {
  // A wildcard address says where to listen and is not a host to dial, so loopback stands in for
  // it.
  if (bind.empty() || bind == "::" || bind == "[::]" || bind == "0.0.0.0") return "127.0.0.1";
  while (!bind.empty() && (bind.front() == '[' || bind.front() == ']')) bind.remove_prefix(1);
  while (!bind.empty() && (bind.back() == '[' || bind.back() == ']')) bind.remove_suffix(1);
  // Without its brackets the host suits both getaddrinfo and joinHostPort, which adds them again:
  // "[::1]" becomes "::1".
  return std::string(bind);
}

Status pingStream(std::unique_ptr<CheckConn> c) {
  static constexpr std::string_view kAnswer = "type=\"t-x-c-t-r\"";
  // A single deadline covers the write and all the reads, so a server that keeps sending other
  // events cannot stretch the check past 10 seconds.
  c->SetDeadline(CheckConn::Clock::now() + 10s);
  cot::Event ping = cot::New("kelb-tak-selftest", "t-x-c-t", "h-g-i-g-o", 20s);
  Status st = c->Write(ping.XML());
  if (!st) {
    c->Close();
    return st.error().Is(ErrStreamTimeout) ? Fail("no answer to a ping within 10 seconds") : st;
  }
  std::string window;
  for (;;) {
    // Read appends to the window, so an answer split between two reads is still found. Other
    // events that arrive first are passed over.
    st = c->Read(window, 16 * 1024);
    if (window.find(kAnswer) != std::string::npos) {
      c->Close();
      return Ok();
    }
    // Keeps memory bounded on a busy stream. Only the last 16 bytes, the length of kAnswer, are
    // kept, which is enough for an answer cut off at the end of the window. The window can reach
    // 32768 + 16384 = 49152 bytes before it is trimmed.
    if (window.size() > 32 * 1024) window.erase(0, window.size() - kAnswer.size());
    if (!st) break;
  }
  c->Close();
  if (st.error().Is(ErrStreamEnd)) return Fail("the server closed the connection without answering");
  if (st.error().Is(ErrStreamTimeout)) return Fail("no answer to a ping within 10 seconds");
  return st;
}

namespace selftest_detail {

// State shared between httpCheck and its write callback. full marks a transfer that collectCapped
// stopped on purpose.
struct HttpSink {
  std::string body;
  bool full = false;
};

size_t collectCapped(char* p, size_t size, size_t n, void* ud) {
  static constexpr size_t kMost = 1 << 20;
  auto* s = static_cast<HttpSink*>(ud);
  size_t len = size * n;
  // The body never grows past 1 MiB, so this cannot wrap. With 1,048,000 bytes held and 1,000
  // arriving, room is 576: those are kept, full is set and the return of 0 makes curl stop with
  // CURLE_WRITE_ERROR, which httpCheck then accepts.
  size_t room = kMost - s->body.size();
  if (len > room) {
    s->body.append(p, room);
    s->full = true;
    return 0;  // the rest is not read
  }
  s->body.append(p, len);
  return len;
}

// Fills a TLS context with trust roots and an optional client certificate. It runs both as curl's
// context callback and directly from loadTrust, which passes a null curl handle, so the first
// parameter must stay unused.
CURLcode prepareContext(CURL*, void* sslctx, void* ud) {
  auto* t = static_cast<const HttpTLS*>(ud);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // Replaces the roots already in the context with an empty store, so that only caPEMs count. The
  // context takes over the new store and releases the old one.
  if (!t->systemRoots) SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& pem : t->caPEMs) {
    for (X509* x : pemCerts(pem)) {
      X509_STORE_add_cert(store, x);
      // The store holds its own reference to an added certificate, so the one from pemCerts still
      // has to be released.
      X509_free(x);
    }
  }
  ERR_clear_error();
  if (!t->certPEM.empty()) {
    auto certs = pemCerts(t->certPEM);
    BIO* kb = BIO_new_mem_buf(t->keyPEM.data(), static_cast<int>(t->keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The first certificate in the text is the client's own; those after it are sent along as its
    // chain.
    bool ok = !certs.empty() && key && SSL_CTX_use_certificate(ctx, certs[0]) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    for (size_t i = 1; ok && i < certs.size(); ++i) {
      // Unlike SSL_CTX_use_certificate, this call takes over the caller's reference. Clearing the
      // slot keeps the loop below from releasing the certificate a second time; X509_free ignores
      // null.
      if (SSL_CTX_add_extra_chain_cert(ctx, certs[i]) == 1) certs[i] = nullptr;
    }
    for (X509* x : certs) X509_free(x);
    EVP_PKEY_free(key);
    if (!ok) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace selftest_detail

// Passes when the answer is a 200 and, if expected is given, the body matches it apart from white
// space at the ends. Without expected, any body will do.
Status httpCheck(const std::string& url, const HttpTLS* tls, const std::optional<std::string>& expected) {
  CURL* h = curl_easy_init();
  if (!h) return Fail("cannot start an HTTP client");
  HttpSink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* connectTo = nullptr;
  std::string target = url;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // This limit covers the whole request, including the up to 5 seconds allowed for connecting.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectCapped);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (tls) {
    // This sets the lowest version accepted, so TLS 1.3 can still be negotiated.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepareContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls);
    if (!tls->serverName.empty()) {
      // The name the certificate is checked for is the URL's host: ask for
      // that name and connect to the host of the given URL.
      CURLU* u = curl_url();
      // The port is asked for without a default, so the URL must state it, as those from selfTest
      // do. If any part cannot be read, the URL is used as given and its own host is the name
      // checked.
      char *host = nullptr, *port = nullptr;
      if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        std::string name = tls->serverName.find(':') != std::string::npos && tls->serverName.front() != '['
                               ? "[" + tls->serverName + "]"
                               : tls->serverName;
        std::string rule = fmt::format("{}:{}:{}:{}", name, port, host, port);
        connectTo = curl_slist_append(nullptr, rule.c_str());
        curl_url_set(u, CURLUPART_HOST, name.c_str(), 0);
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
          target = full;
          curl_free(full);
        }
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
      }
      curl_free(host);
      curl_free(port);
      curl_url_cleanup(u);
    }
  }
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  // curl does not copy the list, so it may be released only after the transfer is over and the
  // handle is gone.
  curl_slist_free_all(connectTo);
  // A transfer cut at the size cap is not a failure in itself: the status code arrived before the
  // body, and the checks below still apply.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    return Failf("GET {}: {}", url, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // Redirects are not followed, so a 302 fails here as "HTTP 302".
  if (code != 200) return Failf("HTTP {}", code);
  if (expected && trimSpace(sink.body) != trimSpace(*expected)) return Fail("unexpected response");
  return Ok();
}

namespace selftest_detail {

// The trust material of the data directory, read once.
struct Trust {
  // Empty exactly when caErr is set. Passed on as the expected body, an empty value reduces the CA
  // download checks to the status code.
  std::optional<std::string> caPEM;
  // keyErr covers a missing certificate or key file as well as a pair that does not load or match.
  std::optional<Error> caErr, keyErr;
  std::string certPEM, keyPEM;
  // The context inside stays null while blocked() returns an error, so callers must ask blocked()
  // before using it.
  SelfTestTLS tls;

  // The error a check that needs the self-test settings fails with.
  std::optional<Error> blocked() const { return caErr ? caErr : keyErr; }
};

// Does not fail as a whole: problems are recorded in the result, so checks that need no client
// certificate can still run.
Trust loadTrust(const std::string& dataDir, const server::Config& cfg) {
  Trust t;
  fs::path certs = fs::path(dataDir) / "certs";
  if (auto ca = readFile(certs / "ca.pem")) {
    t.caPEM = *ca;
  } else {
    t.caErr = ca.error();
  }
  auto cert = readFile(certs / "selftest.pem");
  // The key is read only after the certificate was; otherwise the certificate's error is carried
  // over, so keyErr names the first file that failed.
  auto key = cert ? readFile(certs / "selftest.key") : Result<std::string>(std::unexpected(cert.error()));
  if (!key) {
    t.keyErr = key.error();
  } else {
    t.certPEM = *cert;
    t.keyPEM = *key;
  }
  t.tls.serverName = cfg.address;
  if (t.blocked()) return t;
  HttpTLS ht;
  ht.caPEMs = {*t.caPEM};
  ht.certPEM = t.certPEM;
  ht.keyPEM = t.keyPEM;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Building the context here, through the same function that curl uses, finds a bad key pair once
  // and up front, before any connection is made.
  if (prepareContext(nullptr, ctx, &ht) != CURLE_OK || SSL_CTX_check_private_key(ctx) != 1) {
    t.keyErr = Error(fmt::format("load the self-test key pair: {}", sslText("the certificate and key do not match")));
    SSL_CTX_free(ctx);
    return t;
  }
  // The shared pointer needs SSL_CTX_free as its deleter, because ssl_ctx_st is an opaque type
  // that delete cannot handle.
  t.tls.ctx.reset(ctx, SSL_CTX_free);
  return t;
}

}  // namespace selftest_detail

// Runs the checks one after another and adds one result for each listener checked, in a fixed
// order. A failure does not stop the later checks, and a port of zero or less counts as switched
// off and gives no result.
std::vector<checkResult> selfTest(const std::string& dataDir, const server::Config& cfg) {
  std::vector<checkResult> out;
  Trust trust = loadTrust(dataDir, cfg);
  std::string host = targetHost(cfg.bind);
  const auto& p = cfg.ports;
  auto add = [&](std::string name, Status st) {
    out.push_back({std::move(name), st ? std::nullopt : std::optional<Error>(st.error())});
  };
  auto stream = [&](int port, bool tls) -> Status {
    // With the trust material missing, the check fails with the recorded reason before any
    // connection is tried.
    if (tls && trust.blocked()) return Fail(*trust.blocked());
    auto c = CheckConn::Open(host, port, tls ? trust.tls.ctx.get() : nullptr, trust.tls.serverName, 5s);
    if (!c) return std::unexpected(c.error());
    return pingStream(std::move(*c));
  };
  HttpTLS selfTLS;
  // Guards the dereference of caPEM, which is certain to hold a value only when nothing is
  // blocked.
  if (!trust.blocked()) {
    selfTLS.caPEMs = {*trust.caPEM};
    selfTLS.certPEM = trust.certPEM;
    selfTLS.keyPEM = trust.keyPEM;
  }
  selfTLS.serverName = cfg.address;

  if (p.tls > 0) add(fmt::format("TAK SSL port {}", p.tls), stream(static_cast<int>(p.tls), true));
  // A plain TCP connection presents no certificate, so the ping is tried only where anonymous
  // clients are allowed.
  if (p.tcp > 0 && cfg.allowAnonymous) {
    add(fmt::format("TAK TCP port {}", p.tcp), stream(static_cast<int>(p.tcp), false));
  }
  if (p.http > 0) {
    add(fmt::format("Web port {}", p.http),
        httpCheck("http://" + joinHostPort(host, static_cast<int>(p.http)) + "/api/ca.pem", nullptr, trust.caPEM));
  }
  if (p.enroll > 0) {
    HttpTLS enroll;
    // This port's certificate may come from a public authority or from the server's own CA, so
    // both kinds of root are accepted. No client certificate is offered, and the check runs even
    // if the self-test pair is unusable.
    enroll.systemRoots = true;
    if (trust.caPEM) enroll.caPEMs = {*trust.caPEM};
    enroll.serverName = cfg.address;
    add(fmt::format("Enrollment port {}", p.enroll),
        httpCheck("https://" + joinHostPort(host, static_cast<int>(p.enroll)) + "/api/ca.pem", &enroll,
                  trust.caPEM));
  }
  if (p.https > 0) {
    Status st = trust.blocked() ? Status(Fail(*trust.blocked()))
                                : httpCheck("https://" + joinHostPort(host, static_cast<int>(p.https)) +
                                                "/Marti/api/clientEndPoints",
                                            &selfTLS, std::nullopt);
    add(fmt::format("HTTPS port {}", p.https), std::move(st));
  }
  if (p.websocket > 0) {
    std::string wb = cfg.websocketBind;
    std::string wsHost = (wb.empty() || wb == "::" || wb == "[::]" || wb == "0.0.0.0") ? host : targetHost(wb);
    int ws = static_cast<int>(p.websocket);
    // The cross-check needs a TLS port for its other end and a WebSocket port open to anonymous
    // clients. Where either is lacking, a plain GET of "/" has to do.
    if (p.tls < 1 || !(cfg.websocketAnonymous || cfg.allowAnonymous)) {
      add(fmt::format("WebSocket port {}", ws), httpCheck("http://" + joinHostPort(wsHost, ws) + "/", nullptr,
                                                          std::nullopt));
    } else {
      Status st = trust.blocked() ? Status(Fail(*trust.blocked()))
                                  : crossCheck(host, static_cast<int>(p.tls), trust.tls, wsHost, ws);
      add(fmt::format("WebSocket port {} and SSL both ways", ws), std::move(st));
    }
  }
  if (p.api > 0) {
    add(fmt::format("FTS-compatible API port {}", p.api),
        httpCheck("http://" + joinHostPort(host, static_cast<int>(p.api)) + "/Alive", nullptr, std::nullopt));
  }
  if (cfg.federation.enabled && p.federation > 0) {
    // Only the TCP connection is tested, with no TLS handshake; it is closed when c goes out of
    // scope.
    auto c = CheckConn::Open(host, static_cast<int>(p.federation), nullptr, "", 5s);
    add(fmt::format("Federation port {}", p.federation),
        c ? Ok() : Status(std::unexpected(c.error())));
  }
  return out;
}

Status cmdSelfTest(const Args& a) {
  std::string dir = dataDir(a);
  auto cfg = server::LoadConfig(dir);
  if (!cfg) return std::unexpected(cfg.error());
  // There is no elevation on this platform: a data directory the user may
  // not read is reported, with the frame's hint to run as its owner.
  fs::path key = fs::path(dir) / "certs" / "selftest.key";
  // Checked before any connection is made, so an unreadable key gives one clear message in place
  // of the same failure on several ports.
  if (::access(key.c_str(), R_OK) != 0) {
    return Failf("cannot read the self-test certificate: open {}: {}", key.string(), errnoText(errno));
  }
  auto results = selfTest(dir, *cfg);
  int failed = 0;
  for (const auto& r : results) {
    // Names are padded to 32 columns to line up the outcomes; a longer name is printed in full and
    // pushes its outcome to the right.
    std::string line = r.err ? fmt::format("  {:<32} FAILED: {}\n", r.name, r.err->message())
                             : fmt::format("  {:<32} ok\n", r.name);
    if (r.err) ++failed;
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // Writes out the buffered result lines before the function returns its verdict.
  std::fflush(stdout);
  if (failed == 0) {
    std::fputs("All checks passed.\n", stdout);
    return Ok();
  }
  return Failf("{} check(s) failed; is the server running? ('kelb-tak status')", failed);
}

}  // namespace kelb::cmd
