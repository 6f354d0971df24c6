/*
 * Runs LDAP operations over one non-blocking socket, in plain text or through TLS. dial connects,
 * performs any handshake and returns a conn; bind and search encode an operation, send wraps it in
 * an envelope with a fresh message ID, and read waits for the answer with that ID. Transport sits
 * below them and turns poll plus a deadline into blocking calls, so a deadline is set before each
 * step. Operations run one after another: send resets the byte count that read adds to, and each
 * read overwrites the buffer that the previous element views.
 */
#include "ldap/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "ldap/filter.hpp"

namespace kelb::ldap {

namespace {

constexpr std::string_view kStartTLSOID = "1.3.6.1.4.1.1466.20037";
constexpr size_t kReadBuffer = 4096;

// Empties OpenSSL's per-thread error queue into one line, oldest first. A second call in a row
// therefore yields "unknown error".
std::string sslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

int msLeft(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return 0;
  // The cast truncates, so 1 is added: with 0.4 ms left the result would otherwise be 0, which
  // waitFor takes as expired.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  // A deadline of time_point::max() would not fit an int. The cap is about 12 days, and waitFor
  // simply polls again if it runs out.
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits until fd is ready for events; false when the deadline passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = msLeft(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    // A result of 0 or an EINTR goes round again with the time left computed afresh, so
    // interruptions do not extend the wait.
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

const kelb::Error& timedOut() {
  static const kelb::Error e("ldap: i/o timeout");
  return e;
}

}  // namespace

// A TCP connection, with TLS once it is started; non-blocking underneath so
// that every call keeps to its deadline.
class Transport final : public ByteSource {
 public:
  // Takes ownership of fd; the destructor closes it.
  explicit Transport(int fd) : fd_(fd) {}
  ~Transport() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  void setDeadline(Clock::time_point d) { deadline_ = d; }
  size_t buffered() const { return end_ - pos_; }
  // Whether the peer sent anything that has not been read (at once, no wait).
  bool pendingInput() const {
    if (buffered() > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // End of stream also raises POLLIN, so a peer that has closed counts as having pending input.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Performs the client handshake within the deadline set beforehand. Once ssl_ is set, writeAll
  // and fill go through TLS. On failure ctx_ and ssl_ stay in place for the destructor to free, so
  // the Transport is then only good for destruction.
  Status startTLS(const std::string& host, bool insecure, const std::optional<CertPool>& roots) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Failf("ldap: TLS: {}", sslErrors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (insecure) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      if (roots) {
        // The set1 call takes its own reference, so the pool keeps its store and can serve further
        // connections.
        SSL_CTX_set1_cert_store(ctx_, roots->store());
      } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
        return Failf("ldap: TLS: {}", sslErrors());
      }
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return Failf("ldap: TLS: {}", sslErrors());
    in6_addr a6;
    in_addr a4;
    // Address literals need separate treatment: the server name extension carries host names only,
    // and a certificate is matched against an address by a different call than against a name.
    bool ip = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (!ip) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (!insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl_, host.c_str());
      if (ok != 1) return Failf("ldap: TLS: {}", sslErrors());
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // make it misjudge this call. The same clearing precedes SSL_read and SSL_write.
    ERR_clear_error();
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // The direction to wait for comes from OpenSSL, since a handshake step may need to read or
        // to write.
        if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) return Fail(timedOut());
        continue;
      }
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        return Failf("ldap: TLS handshake: certificate verify failed: {}", X509_verify_cert_error_string(vr));
      }
      return Failf("ldap: TLS handshake: {}", err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                                  ? std::string("connection closed by the server")
                                                  : sslErrors());
    }
    // Forgets any bytes buffered before the handshake, so that readFull serves only decrypted data
    // from here on.
    pos_ = end_ = 0;
    return Ok();
  }

  // Serves from buf_ and refills it only when it is empty, so bytes received beyond n wait for the
  // next call. After an error part of n may already be consumed, and the stream is no longer at a
  // message boundary.
  Status readFull(char* out, size_t n) override {
    while (n > 0) {
      if (pos_ == end_) {
        auto got = fill();
        if (!got) return got;
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, buf_ + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return Ok();
  }

  Status writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        ERR_clear_error();
        // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
            return Fail(timedOut());
          // data is unchanged here, so the retry passes the same pointer and length, as OpenSSL
          // requires after a WANT result.
          continue;
        }
        return Failf("ldap: write: {}", sslErrors());
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!waitFor(fd_, POLLOUT, deadline_)) return Fail(timedOut());
        continue;
      }
      return Failf("ldap: write: {}", std::strerror(errno));
    }
    return Ok();
  }

 private:
  // Call only when buf_ is used up, because the positions are reset first. Success means at least
  // one new byte, not a full buffer.
  Status fill() {
    pos_ = end_ = 0;
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buf_, sizeof buf_);
        if (r > 0) {
          end_ = static_cast<size_t>(r);
          return Ok();
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (!waitFor(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
            return Fail(timedOut());
          continue;
        }
        // A TLS close notice and a bare disconnect both become ErrClosed, the same as a zero recv
        // on a plain socket.
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
          return Fail(ErrClosed);
        return Failf("ldap: read: {}", sslErrors());
      }
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r > 0) {
        end_ = static_cast<size_t>(r);
        return Ok();
      }
      if (r == 0) return Fail(ErrClosed);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!waitFor(fd_, POLLIN, deadline_)) return Fail(timedOut());
        continue;
      }
      return Failf("ldap: read: {}", std::strerror(errno));
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buf_[kReadBuffer];
  // The unread bytes are buf_[pos_] up to, but not including, buf_[end_].
  size_t pos_ = 0, end_ = 0;
};

namespace {

// Tries the resolved addresses in order until one connects; the caller then owns the descriptor.
// All attempts share one deadline, so a timeout ends the whole search, while a refused address
// only moves on to the next.
Result<int> connectTCP(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("ldap: cannot resolve {}: {}", host, gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        ::freeaddrinfo(res);
        return Failf("ldap: connect to {}:{}: i/o timeout", host, port);
      }
      // Writability only says that the attempt has finished; SO_ERROR says whether it succeeded.
      // Its value is put into errno so that the failure path below reports it.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      return fd;
    }
    // Saved before the close, which may change errno.
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Failf("ldap: connect to {}:{}: {}", host, port, last);
}

// The envelope of a received message: its ID and protocol operation.
Result<std::pair<int64_t, element>> envelope(const element& m) {
  if (m.tag != TagSequence) return Fail(ErrMalformed);
  auto kids = m.children();
  if (kids.size() < 2 || kids[0].tag != TagInteger) return Fail(ErrMalformed);
  // Further children, such as controls, are ignored. The operation still views the buffer m came
  // from.
  return std::pair{kids[0].Int(), kids[1]};
}

}  // namespace

std::chrono::milliseconds stepLimit(const Config& c) {
  return c.Timeout.count() > 0 ? c.Timeout : std::chrono::milliseconds(10000);
}

Result<CertPool> CertPool::FromPEM(std::string_view pem, std::string_view where) {
  CertPool p;
  // The deleter is X509_STORE_free, so copies of a CertPool share one store and the last one frees
  // it.
  p.store_.reset(X509_STORE_new(), X509_STORE_free);
  if (!p.store_) return Failf("ldap: TLS: {}", sslErrors());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Failf("ldap: TLS: {}", sslErrors());
  // The loop also ends at the end of the text, which OpenSSL records as an error; the queue is
  // cleared afterwards for that reason.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Only certificates the store accepts are counted. The store holds its own reference, so x is
    // freed either way.
    if (X509_STORE_add_cert(p.store_.get(), x) == 1) ++p.count_;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (p.count_ == 0) return Failf("no certificates in {}", where);
  return p;
}

// AsError parses this text back, so the two must change together.
std::string Error::text() const {
  return Message.empty() ? fmt::format("ldap: result {}", Code)
                         : fmt::format("ldap: result {}: {}", Code, Message);
}

std::optional<Error> AsError(const kelb::Error& e) {
  if (!e.Is(ErrResult)) return std::nullopt;
  const std::string& m = e.message();
  constexpr std::string_view kPrefix = "ldap: result ";
  // Searching instead of comparing at the start lets a wrapped error match too. From "ldap: result
  // 4: too many" the code becomes 4 and the message "too many"; without ": " after the digits the
  // message stays empty.
  size_t at = m.find(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kPrefix.size();
  bool neg = i < m.size() && m[i] == '-';
  if (neg) ++i;
  int64_t code = 0;
  while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i]))) code = code * 10 + (m[i++] - '0');
  Error r{neg ? -code : code, {}};
  if (m.compare(i, 2, ": ") == 0) r.Message = m.substr(i + 2);
  return r;
}

std::string Entry::First(std::string_view name) const {
  // entryOf stores names in lower case, so the lookup lowers its argument as well. An absent
  // attribute and one without values both give "".
  auto it = Attrs.find(ascii::Lower(name));
  return it == Attrs.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> Entry::Get(std::string_view name) const {
  auto it = Attrs.find(ascii::Lower(name));
  return it == Attrs.end() ? std::vector<std::string>{} : it->second;
}

std::string First(const Entry* e, std::string_view name) {
  return e ? e->First(name) : std::string();
}

std::vector<std::string> Get(const Entry* e, std::string_view name) {
  return e ? e->Get(name) : std::vector<std::string>{};
}

// The operation holds the DN and then a list of attributes, each a name followed by its set of
// values. Strings are copied out, so the Entry outlives the receive buffer.
Result<Entry> entryOf(const element& op) {
  auto kids = op.children();
  if (kids.size() < 2) return Fail(ErrMalformed);
  Entry e;
  e.DN = kids[0].Str();
  for (const element& attr : kids[1].children()) {
    auto parts = attr.children();
    // An attribute without a value set is skipped; it does not fail the entry.
    if (parts.size() < 2) continue;
    // An attribute that appears twice gets its values appended under one key, and one with an
    // empty set still gets a key.
    auto& values = e.Attrs[ascii::Lower(parts[0].content)];
    for (const element& v : parts[1].children()) values.push_back(v.Str());
  }
  return e;
}

Status result(const element& resp) {
  auto kids = resp.children();
  // The first three children are the result code, the matched DN and the message; whatever follows
  // is ignored.
  if (kids.size() < 3 || kids[0].tag != TagEnumerated) return Fail(ErrMalformed);
  int64_t code = kids[0].Int();
  if (code == 0) return Ok();
  if (code == 49) return Fail(ErrInvalidCredentials);
  return Fail(Error{code, kids[2].Str()}.err());
}

Result<std::unique_ptr<conn>> dial(const Config& c, Clock::time_point overall) {
  auto u = boost::urls::parse_uri(c.URL);
  if (!u || u->encoded_host().empty()) return Failf("ldap: invalid server URL \"{}\"", c.URL);
  std::string scheme = ascii::Lower(u->scheme());
  std::string host = u->host_address();
  // Brackets around an IPv6 literal belong to URL syntax; getaddrinfo and inet_pton want the bare
  // address.
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = u->port();
  bool tls;
  if (scheme == "ldap") {
    tls = false;
    if (port.empty()) port = "389";
  } else if (scheme == "ldaps") {
    tls = true;
    if (port.empty()) port = "636";
  } else {
    return Failf("ldap: unsupported scheme \"{}\" (use ldap:// or ldaps://)", std::string(u->scheme()));
  }

  // The constructor is private and dial is a friend, so std::make_unique could not be used here.
  std::unique_ptr<conn> cn(new conn());
  cn->timeout_ = stepLimit(c);
  cn->overall_ = overall;
  cn->host_ = host;
  cn->insecure_ = c.Insecure;
  cn->roots_ = c.RootCAs;
  // For ldaps the connect and the handshake share one step limit.
  const Clock::time_point first = cn->deadline();
  auto fd = connectTCP(host, port, first);
  // t_ is still empty, so destroying cn sends nothing.
  if (!fd) return std::unexpected(fd.error());
  cn->t_ = std::make_unique<Transport>(*fd);
  if (tls) {
    cn->t_->setDeadline(first);
    if (auto st = cn->t_->startTLS(host, c.Insecure, c.RootCAs); !st) return std::unexpected(st.error());
  } else if (c.StartTLS) {
    // Here the request, the answer and the handshake each get a step limit of their own.
    if (auto st = cn->startTLS(); !st) {
      cn->closed_ = true;  // no unbind: the plain connection just goes
      return std::unexpected(st.error());
    }
  }
  return cn;
}

conn::~conn() {
  close();
}

Clock::time_point conn::deadline() const {
  // Computed from the current time on each call: a step gets timeout_, or less when overall_ comes
  // sooner.
  return std::min(Clock::now() + timeout_, overall_);
}

// op must be one finished protocol operation. IDs start at 1, since id_ is raised before use, and
// the returned ID is what read expects.
Result<int64_t> conn::send(std::string_view op) {
  if (closed_ || !t_) return Fail(ErrClosed);
  ++id_;
  opBytes_ = 0;
  t_->setDeadline(deadline());
  // The list holds views, and the temporary behind encInt's view lives until the end of this
  // statement, by which time seq has copied it.
  std::string msg = seq(TagSequence, {encInt(TagInteger, id_), op});
  if (auto st = t_->writeAll(msg); !st) return std::unexpected(st.error());
  return id_;
}

Result<element> conn::read(int64_t id) {
  if (closed_ || !t_) return Fail(ErrClosed);
  for (int skipped = 0;; ++skipped) {
    if (skipped > kMaxSkipped) return Fail("ldap: too many messages for other requests");
    // Renewed for each message, so a long answer may take longer than timeout_ in total; only
    // overall_ bounds the sum.
    t_->setDeadline(deadline());
    if (opBytes_ >= kMaxOperationBytes) return Fail(ErrTooLarge);
    // What is left of the operation's budget may be less than one message's limit: after 60 MiB,
    // the next content may be at most 4 MiB.
    size_t max = std::min(kMaxMessage, kMaxOperationBytes - opBytes_);
    auto m = readMessage(*t_, max, buf_);
    if (!m) return std::unexpected(m.error());
    // Counts whole messages, headers and skipped ones included.
    opBytes_ += buf_.size();
    auto env = envelope(*m);
    if (!env) return std::unexpected(env.error());
    if (env->first == id) return env->second;
  }
}

Status conn::startTLS() {
  auto id = send(tlv(TagExtendedRequest, tlv(0x80, kStartTLSOID)));
  if (!id) return std::unexpected(id.error());
  auto resp = read(*id);
  if (!resp) return std::unexpected(resp.error());
  if (resp->tag != TagExtendedResponse) return Fail(ErrMalformed);
  if (auto st = result(*resp); !st) return std::unexpected(st.error().Wrap("ldap: StartTLS refused"));
  // Nothing may come between the answer and the handshake: such bytes would
  // be plain text slipped in ahead of the protected stream.
  if (t_->pendingInput()) return Fail(ErrMalformed);
  // A fresh limit, because reading the answer has used part of the previous one.
  t_->setDeadline(deadline());
  return t_->startTLS(host_, insecure_, roots_);
}

Status conn::bind(std::string_view dn, std::string_view password) {
  // The 3 is the LDAP protocol version, and the last element carries the password for simple
  // authentication.
  auto id = send(seq(TagBindRequest, {encInt(TagInteger, 3), encStr(dn), tlv(0x80, password)}));
  if (!id) return std::unexpected(id.error());
  auto resp = read(*id);
  if (!resp) return std::unexpected(resp.error());
  if (resp->tag != TagBindResponse) return Fail(ErrMalformed);
  return result(*resp);
}

Result<std::vector<Entry>> conn::search(std::string_view base, Scope scope, std::string_view filter,
                                        const std::vector<std::string>& attrs, int64_t sizeLimit) {
  // Compiled before anything is sent, so a bad filter leaves the connection untouched.
  auto f = compileFilter(filter);
  if (!f) return std::unexpected(f.error());
  std::vector<std::string> names;
  for (const auto& a : attrs) {
    if (!a.empty()) names.push_back(encStr(a));
  }
  // Truncated to whole seconds: 1500 ms is sent as 1, and 500 ms as 0, which LDAP takes as no
  // limit. The local deadline applies regardless.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  auto id = send(seq(TagSearchRequest, {encStr(base), encInt(TagEnumerated, scope), encInt(TagEnumerated, 0),
                                        encInt(TagInteger, sizeLimit), encInt(TagInteger, seconds),
                                        encBool(false), *f, seq(TagSequence, names)}));
  if (!id) return std::unexpected(id.error());
  std::vector<Entry> entries;
  for (;;) {
    auto resp = read(*id);
    if (!resp) return std::unexpected(resp.error());
    switch (resp->tag) {
      case TagSearchEntry: {
        // With a limit of 2, the third entry to arrive ends the search and the first two are
        // returned.
        if (sizeLimit > 0 && static_cast<int64_t>(entries.size()) >= sizeLimit) {
          // More than was asked for: the rest of this answer is not read, so
          // the connection cannot carry another request.
          close();
          return entries;
        }
        auto e = entryOf(*resp);
        if (!e) return std::unexpected(e.error());
        entries.push_back(std::move(*e));
        break;
      }
      case TagSearchReference:
        // References to other servers are passed over, not followed.
        break;
      case TagSearchDone: {
        Status st = result(*resp);
        if (st) return entries;
        // Code 4 is sizeLimitExceeded. The entries received before it count as a success; with
        // none, it is returned as an error.
        if (auto e = AsError(st.error()); e && e->Code == 4 && !entries.empty()) return entries;
        return std::unexpected(st.error());
      }
      default:
        return Fail(ErrMalformed);
    }
  }
}

void conn::close() {
  // An empty t_ means the connection was never made or is already closed, which makes repeated
  // calls harmless.
  if (!t_) return;
  if (!closed_) {
    // dial sets this flag itself after a failed StartTLS, which skips the unbind but still
    // releases the transport below.
    closed_ = true;
    ++id_;
    // The unbind has no answer to wait for, so only the write needs a limit: two seconds, or less
    // if overall_ comes sooner.
    t_->setDeadline(std::min(Clock::now() + std::chrono::seconds(2), overall_));
    (void)t_->writeAll(seq(TagSequence, {encInt(TagInteger, id_), std::string_view("\x42\x00", 2)}));
  }
  // Destroying the Transport closes the socket; later calls to send and read then return
  // ErrClosed.
  t_.reset();
}

}  // namespace kelb::ldap
