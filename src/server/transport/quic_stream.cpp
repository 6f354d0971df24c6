/*
 * Serves QUIC streams through the same StreamConn that serves TCP and TLS. AcceptQuic starts
 * acceptTask on the listener's executor; it wraps an accepted stream in a QuicByteStream and hands
 * the connection to the service. QuicTLSConfig supplies the callbacks for the handshake, which is
 * over before a stream gets here, with CertSource caching the server certificate between
 * handshakes. The service and its directory are held by plain pointer and must outlive the task
 * and the callbacks.
 */
#include "server/transport/quic_stream.hpp"

#include <mutex>

#include <boost/asio/error.hpp>

#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "pki/tls.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/byte_stream.hpp"
#include "server/transport/stream_conn.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// A QUIC stream as the stream connection sees it: its handshake was made
// before the listener handed it over; the library copies what is written,
// so the writer hands over whole batches.
class QuicByteStream final : public ByteStream {
 public:
  QuicByteStream(std::shared_ptr<quic::Stream> s, std::shared_ptr<const pki::PKI> p)
      : s_(std::move(s)), pki_(std::move(p)) {}
  // StreamConn::closeNow has usually closed the stream already, so Close must bear a second call.
  // Closing here also ends a stream whose connection was dropped early, even if something else
  // still shares it.
  ~QuicByteStream() override { s_->Close(); }

  // StreamConn asks for peerChain only when this is true; with false, a client certificate would
  // never become an identity.
  bool tls() const override { return true; }
  // False sends StreamConn's writer down its gathered path, without first copying messages into 16
  // KiB records.
  bool packsRecords() const override { return false; }
  net::awaitable<error_code> handshake() override { co_return error_code{}; }

  // Empty means no certificate identity: the connection goes on to anonymous admission or sign-in
  // instead of being closed. One certificate that does not parse empties the whole result.
  std::vector<pki::Certificate> peerChain() const override {
    std::vector<pki::Certificate> sent;
    for (const std::string& der : s_->PeerCertificates()) {
      auto c = pki::ParseCertDER(der);
      if (!c) return {};
      sent.push_back(std::move(*c));
    }
    if (sent.empty() || !pki_) return {};
    return pki::VerifyClientChain(*pki_, sent);
  }

  IoResult readSome(net::mutable_buffer b) override { return s_->readSome(b); }
  net::awaitable<error_code> waitReadable() override { return s_->waitReadable(); }
  net::awaitable<IoResult> write(std::string_view bytes) override {
    const net::const_buffer one(bytes.data(), bytes.size());
    return s_->write(std::span<const net::const_buffer>(&one, 1));
  }
  IoResult tryWrite(std::string_view bytes) override { return s_->tryWrite(bytes); }
  net::awaitable<IoResult> writeGathered(std::span<const net::const_buffer> bufs) override {
    return s_->write(bufs);
  }
  void close() override { s_->Close(); }

 private:
  std::shared_ptr<quic::Stream> s_;
  std::shared_ptr<const pki::PKI> pki_;
};

// The server certificate in the form the QUIC side loads, made once per
// installed certificate.
class CertSource {
 public:
  explicit CertSource(std::shared_ptr<const pki::PKI> p) : pki_(std::move(p)) {}
  std::shared_ptr<const quic::Certificate> get() {
    std::shared_ptr<const pki::TLSCert> sc = pki_->ServerCert();
    if (!sc || sc->chain.empty() || !sc->key) return nullptr;
    std::lock_guard lk(mu_);
    // Comparing pointers is enough because from_ keeps the old certificate alive, so a new one
    // cannot turn up at the same address.
    if (sc == from_ && made_) return made_;
    auto key = pki::KeyPEM(sc->key);
    // Returns before from_ and made_ change, so the next call tries again.
    if (!key) return nullptr;
    auto c = std::make_shared<quic::Certificate>();
    for (const pki::Certificate& x : sc->chain) c->chainPEM += x.PEM();
    c->keyPEM = std::move(*key);
    from_ = std::move(sc);
    made_ = std::move(c);
    return made_;
  }

 private:
  std::shared_ptr<const pki::PKI> pki_;
  std::mutex mu_;
  std::shared_ptr<const pki::TLSCert> from_;
  std::shared_ptr<const quic::Certificate> made_;
};

net::awaitable<void> acceptTask(StreamService* s, std::shared_ptr<quic::Listener> l, std::string kind,
                                std::shared_ptr<const StreamInput> in) {
  Runtime& rt = *s->deps().rt;
  // Closing the listener is what ends the loop below: Accept then gives null. The callback holds
  // its own reference to the listener until it is removed.
  const auto stopId = rt.stop().OnStop([l] { l->Close(); });
  const int loop = rt.CurrentLoop();
  // Without a loop index no connection could be woken, since StreamConn::wake hands itself to a
  // loop by number. The accept loop is then skipped, but the stop callback is still removed.
  if (loop < 0) {
    s->deps().log.Error("QUIC listener not on a network loop", {{"kind", kind}});
    l->Close();
  }
  while (loop >= 0) {
    std::shared_ptr<quic::Stream> st = co_await l->Accept();
    if (!st) break;
    // Address and executor are read before st is moved into the byte stream.
    std::string remote = st->Remote();
    auto ex = st->executor();
    auto bs = std::make_unique<QuicByteStream>(std::move(st), s->deps().pki);
    s->serveConn(std::make_shared<StreamConn>(*s, std::move(bs), std::move(ex),
                                              static_cast<std::size_t>(loop), std::move(remote), kind, in));
  }
  rt.stop().Remove(stopId);
}

}  // namespace

Result<quic::TLSConfig> QuicTLSConfig(const StreamService& s, bool requireClientCert) {
  std::shared_ptr<const pki::PKI> p = s.deps().pki;
  if (!p) return Fail("quic: no PKI");
  Directory* dir = s.deps().dir;
  quic::TLSConfig t;
  t.requireClientCert = requireClientCert;
  // Shared by pointer, so copies of the callback use one cache.
  auto src = std::make_shared<CertSource>(p);
  t.certificate = [src] { return src->get(); };
  // Unlike peerChain, a certificate that does not parse refuses the client here.
  t.verifyClient = [p, dir](const std::vector<std::string>& der) {
    std::vector<pki::Certificate> sent;
    for (const std::string& d : der) {
      auto c = pki::ParseCertDER(d);
      if (!c) return false;
      sent.push_back(std::move(*c));
    }
    std::vector<pki::Certificate> chain = pki::VerifyClientChain(*p, sent);
    if (chain.empty()) return false;
    // The whole verified chain is checked, so a revoked issuer in it refuses the client just as a
    // revoked client certificate does. Without a directory this check is skipped.
    for (const pki::Certificate& c : chain) {
      if (dir && dir->IsRevoked(pki::SerialHex(c))) return false;
    }
    return true;
  };
  return t;
}

void AcceptQuic(StreamService& s, std::shared_ptr<quic::Listener> l, std::string kind,
                std::shared_ptr<const StreamInput> in) {
  // Taken before l is moved into the task. Running on the listener's own executor is what lets
  // acceptTask find its loop.
  auto ex = l->executor();
  Spawn(*s.deps().rt, ex, "accept " + kind, s.deps().log,
        acceptTask(&s, std::move(l), std::move(kind), std::move(in)));
}

}  // namespace kelb::server
