// The TLS write path of a stream connection on 127.0.0.1: StreamSocket
// (OpenSSL on the descriptor) against Asio's TLS stream, both writing the
// same bytes, one 16 KiB record per write or one small message per write. A
// thread on the other end decrypts and discards.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/transport/stream_socket.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A server context with a throw-away P-256 certificate.
SSL_CTX* serverContext() {
  // The function-local static runs this lambda once, on the first call. Both benchmarks then share
  // the one context, which stays allocated for the life of the process.
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // The offsets are seconds from now, so the certificate is valid from this moment for 86400 s,
    // one day.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate self-signed. Both must be
    // in place before X509_sign, because the signature covers them.
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    // With no session tickets, the server sends no ticket messages after the handshake, so they
    // don't mix with the measured writes.
    SSL_CTX_set_num_tickets(c, 0);
    // The context holds its own references to certificate and key, so the local ones can go.
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

// The far end: connects, shakes hands and reads until the server closes.
class Sink {
 public:
  explicit Sink(uint16_t port) {
    t_ = std::thread([this, port] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      // A client context does not verify the peer by default, so the self-signed certificate is
      // accepted.
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        static char buf[65536];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    });
  }
  // Blocks until the read loop ends, so the server's side of the connection must be closed before
  // the Sink is destroyed.
  ~Sink() { t_.join(); }

 private:
  std::thread t_;
};

// Port 0 lets the kernel choose. The acceptor already listens when the Sink starts, so its connect
// can wait in the backlog until accept() takes it.
tcp::socket acceptOne(net::io_context& io, std::unique_ptr<Sink>& sink) {
  tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  sink = std::make_unique<Sink>(acc.local_endpoint().port());
  return acc.accept();
}

std::string payload(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Bytes per iteration, the same for both message sizes: 64 writes of 16384 bytes, or 3,496 writes
// of 300.
constexpr std::size_t kPerIteration = 1 << 20;

void BM_StreamSocketWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string msg = payload(size);
  net::io_context io;
  std::unique_ptr<Sink> sink;
  auto conn = std::make_unique<kelb::server::StreamSocket>(acceptOne(io, sink), serverContext());
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { (void)co_await conn->handshake(); }, net::detached);
  io.run();
  for (auto _ : state) {
    // The previous run() ended for lack of work and left the context stopped. Without the restart,
    // the next run() would return at once and nothing would be written.
    io.restart();
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          for (std::size_t done = 0; done < kPerIteration; done += size) (void)co_await conn->write(msg);
        },
        net::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  conn->close();
}
BENCHMARK(BM_StreamSocketWrite)->Arg(300)->Arg(16384)->UseRealTime();

void BM_AsioSslStreamWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string msg = payload(size);
  net::io_context io;
  std::unique_ptr<Sink> sink;
  // The Asio context takes ownership of the handle and frees it when destroyed. The extra
  // reference keeps the shared static context alive for later calls.
  SSL_CTX_up_ref(serverContext());
  net::ssl::context ctx(serverContext());
  net::ssl::stream<tcp::socket> s(acceptOne(io, sink), ctx);
  // This handshake blocks the calling thread; it can finish because the Sink answers from its own
  // thread.
  s.handshake(net::ssl::stream_base::server);
  for (auto _ : state) {
    io.restart();
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          for (std::size_t done = 0; done < kPerIteration; done += size)
            (void)co_await net::async_write(s, net::buffer(msg), net::as_tuple(net::use_awaitable));
        },
        net::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  boost::system::error_code ec;
  // Closes the TCP socket beneath the TLS stream, which ends the Sink's SSL_read loop and lets its
  // destructor join.
  s.next_layer().close(ec);
}
BENCHMARK(BM_AsioSslStreamWrite)->Arg(300)->Arg(16384)->UseRealTime();

}  // namespace
