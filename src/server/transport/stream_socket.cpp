#include "server/transport/stream_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pki/tls.hpp"

namespace kelb::server {

namespace net = boost::asio;
using boost::system::error_code;

// What the connection's BIO knows of its socket: OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE on a reset connection; this one
// sends with MSG_NOSIGNAL and keeps the errno of the last failure.
struct StreamSocket::Bio {
  int fd = -1;
  bool eof = false;
  int err = 0;
  bool read = false;  // a byte came in
  bool more = false;  // send with MSG_MORE: more records follow at once
  bool held = false;  // the last send was one of those
};

namespace {

enum Want { kNone, kRead, kWrite };

// One send or recv, repeated when a signal cut it short: 1 with the count,
// or 0 with a retry flag set (would block) or the error or end kept.
template <class Call>
int bioIo(BIO* b, size_t* done, bool writing, Call call) {
  auto* st = static_cast<StreamSocket::Bio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t r = call(st->fd);
    if (r > 0 || (r == 0 && writing)) {
      *done = static_cast<size_t>(r);
      return 1;
    }
    if (r == 0) {
      st->eof = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (writing) {
        BIO_set_retry_write(b);
      } else {
        BIO_set_retry_read(b);
      }
    } else {
      st->err = errno;
    }
    return 0;
  }
}

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<StreamSocket::Bio*>(BIO_get_data(b));
  const int flags = MSG_NOSIGNAL | (st->more ? MSG_MORE : 0);
  const int r = bioIo(b, written, true, [&](int fd) { return ::send(fd, data, len, flags); });
  if (r == 1 && *written > 0) st->held = st->more;
  return r;
}

int bioRead(BIO* b, char* data, size_t len, size_t* got) {
  const int r = bioIo(b, got, false, [&](int fd) { return ::recv(fd, data, len, 0); });
  if (r == 1) static_cast<StreamSocket::Bio*>(BIO_get_data(b))->read = true;
  return r;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<StreamSocket::Bio*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelb stream socket");
    BIO_meth_set_write_ex(bm, bioWrite);
    BIO_meth_set_read_ex(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

}  // namespace

StreamSocket::StreamSocket(net::ip::tcp::socket sock, ssl_ctx_st* ctx) : sock_(std::move(sock)) {
  error_code ec;
  // Reads and writes are tried first and waited for only when they would block.
  sock_.non_blocking(true, ec);
  sock_.native_non_blocking(true, ec);
  // The writer gathers what is queued itself; waiting for an acknowledgement
  // before sending the next piece only adds latency (and OpenSSL sends each
  // handshake record on its own).
  sock_.set_option(net::ip::tcp::no_delay(true), ec);
  if (!ctx) return;
  bio_ = std::make_unique<Bio>();
  bio_->fd = sock_.native_handle();
  ssl_ = SSL_new(ctx);
  BIO* b = ssl_ ? BIO_new(bioMethod()) : nullptr;
  if (!b) {
    // Out of memory: the handshake fails and the connection closes.
    open_ = false;
    return;
  }
  BIO_set_data(b, bio_.get());
  SSL_set_bio(ssl_, b, b);
  // Record buffers go back to the heap whenever they are empty: an idle
  // connection then holds only its session.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl_);
}

StreamSocket::~StreamSocket() {
  if (ssl_) SSL_free(ssl_);
}

std::vector<pki::Certificate> StreamSocket::peerChain() const {
  return pki::VerifiedChain(ssl_);
}

void StreamSocket::cork(bool on) {
  const int v = on ? 1 : 0;
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void StreamSocket::holdWrites(bool on) {
  if (!bio_) return;
  bio_->more = on;
  if (on || !bio_->held || !open_) return;
  // Uncorking sends the segment that MSG_MORE kept back.
  bio_->held = false;
  cork(false);
}

void StreamSocket::sendHeldWithNext() {
  // A send without MSG_MORE pushes everything queued before it.
  if (bio_) bio_->more = false;
}

void StreamSocket::close() {
  if (!open_) return;
  open_ = false;
  error_code ec;
  sock_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

// The outcome of an SSL call that did not succeed: what it waits for, or
// the error that ends the connection. The thread's error queue is left
// empty for the next connection served on this thread.
error_code StreamSocket::sslError(int ret, int& want) {
  want = kNone;
  const int e = SSL_get_error(ssl_, ret);
  const unsigned long q = ERR_peek_last_error();
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_WANT_READ:
      want = kRead;
      return {};
    case SSL_ERROR_WANT_WRITE:
      want = kWrite;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SYSCALL:
      if (q != 0) return error_code(static_cast<int>(q), net::error::get_ssl_category());
      if (bio_->err != 0) return error_code(bio_->err, boost::system::system_category());
      return net::error::eof;
    default:
      if (ERR_GET_REASON(q) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::error::eof;
      if (q == 0) return net::error::connection_aborted;
      return error_code(static_cast<int>(q), net::error::get_ssl_category());
  }
}

net::awaitable<error_code> StreamSocket::handshake() {
  if (!ssl_) co_return error_code{};
  for (;;) {
    if (!open_) co_return net::error::operation_aborted;
    ERR_clear_error();
    // OpenSSL writes each record of a flight on its own: corked, the flight
    // leaves in one segment and the client needs one read for it.
    cork(true);
    const int r = SSL_do_handshake(ssl_);
    cork(false);
    if (r == 1) co_return error_code{};
    int want = kNone;
    error_code ec = sslError(r, want);
    if (want == kRead) {
      ec = co_await waitReadable();
    } else if (want == kWrite) {
      ec = co_await waitWritable();
    }
    if (ec) co_return ec;
  }
}

bool StreamSocket::closedUnused() const {
  return bio_ && !bio_->read && (bio_->eof || bio_->err == ECONNRESET);
}

StreamSocket::IoResult StreamSocket::readSome(net::mutable_buffer b) {
  if (!open_) return {net::error::operation_aborted, 0};
  readWantsWrite_ = false;
  if (!ssl_) {
    error_code ec;
    std::size_t n = sock_.read_some(b, ec);
    return {ec, n};
  }
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
  if (r == 1) return {error_code{}, n};
  int want = kNone;
  error_code ec = sslError(r, want);
  if (want == kRead) return {net::error::would_block, 0};
  if (want == kWrite) {
    // The session must send before it reads on (a key update answer).
    readWantsWrite_ = true;
    return {net::error::would_block, 0};
  }
  return {ec, 0};
}

net::awaitable<error_code> StreamSocket::waitReadable() {
  return waitFor(readWantsWrite_ ? net::ip::tcp::socket::wait_write : net::ip::tcp::socket::wait_read);
}

net::awaitable<error_code> StreamSocket::waitWritable() {
  return waitFor(net::ip::tcp::socket::wait_write);
}

net::awaitable<error_code> StreamSocket::waitFor(net::ip::tcp::socket::wait_type w) {
  if (!open_) co_return net::error::operation_aborted;
  error_code ec;
  co_await sock_.async_wait(w, net::redirect_error(net::use_awaitable, ec));
  if (!ec && !open_) ec = net::error::operation_aborted;
  co_return ec;
}

net::awaitable<StreamSocket::IoResult> StreamSocket::write(std::string_view bytes) {
  if (!ssl_) {
    const net::const_buffer one(bytes.data(), bytes.size());
    const std::span<const net::const_buffer> list(&one, 1);
    co_return co_await writeGathered(list);
  }
  holdWrites(false);
  for (;;) {
    auto [ec, n] = tryWrite(bytes);
    if (ec != net::error::would_block) co_return IoResult{ec, n};
    ec = co_await waitFor(writeWantsRead_ ? net::ip::tcp::socket::wait_read
                                          : net::ip::tcp::socket::wait_write);
    if (ec) co_return IoResult{ec, 0};
  }
}

StreamSocket::IoResult StreamSocket::tryWrite(std::string_view bytes) {
  if (!open_) return {net::error::operation_aborted, 0};
  ERR_clear_error();
  std::size_t n = 0;
  // Without partial writes one call sends all of bytes (one record when
  // they fit in one); after a would-block it is repeated with the same bytes.
  const int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  if (r == 1) return {error_code{}, n};
  int want = kNone;
  error_code ec = sslError(r, want);
  if (want == kNone) return {ec, 0};
  writeWantsRead_ = want == kRead;
  return {net::error::would_block, 0};
}

StreamSocket::IoResult StreamSocket::tryWriteGathered(std::span<const net::const_buffer> bufs) {
  if (!open_ || ssl_) return {net::error::operation_aborted, 0};
  constexpr std::size_t kMax = 1024;  // IOV_MAX on Linux
  iovec iov[kMax];
  std::size_t total = 0;
  for (std::size_t i = 0; i < bufs.size();) {
    std::size_t cnt = 0, want = 0;
    for (; i < bufs.size() && cnt < kMax; ++i) {
      if (bufs[i].size() == 0) continue;
      iov[cnt].iov_base = const_cast<void*>(bufs[i].data());
      iov[cnt].iov_len = bufs[i].size();
      want += bufs[i].size();
      ++cnt;
    }
    if (cnt == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t r;
    do {
      r = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (total > 0) break;
        return {net::error::would_block, 0};
      }
      return {error_code(errno, boost::system::system_category()), total};
    }
    total += static_cast<std::size_t>(r);
    // A short write: the socket is full.
    if (static_cast<std::size_t>(r) < want) break;
  }
  return {error_code{}, total};
}

net::awaitable<StreamSocket::IoResult> StreamSocket::writeGathered(std::span<const net::const_buffer> bufs) {
  std::size_t total = 0, i = 0, off = 0;  // next byte: bufs[i] at off
  iovec iov[64];
  while (i < bufs.size()) {
    if (!open_) co_return IoResult{net::error::operation_aborted, total};
    int cnt = 0;
    for (std::size_t j = i; j < bufs.size() && cnt < 64; ++j) {
      const std::size_t skip = j == i ? off : 0;
      if (bufs[j].size() == skip) continue;
      iov[cnt].iov_base = const_cast<char*>(static_cast<const char*>(bufs[j].data()) + skip);
      iov[cnt].iov_len = bufs[j].size() - skip;
      ++cnt;
    }
    if (cnt == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    ssize_t r = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return IoResult{error_code(errno, boost::system::system_category()), total};
      error_code ec = co_await waitWritable();
      if (ec) co_return IoResult{ec, total};
      continue;
    }
    auto sent = static_cast<std::size_t>(r);
    total += sent;
    while (i < bufs.size() && sent > 0) {
      const std::size_t left = bufs[i].size() - off;
      if (sent < left) {
        off += sent;
        sent = 0;
      } else {
        sent -= left;
        ++i;
        off = 0;
      }
    }
    while (i < bufs.size() && bufs[i].size() == off) {
      ++i;
      off = 0;
    }
  }
  co_return IoResult{error_code{}, total};
}

}  // namespace kelb::server
