// The certificates that federation links trust: this server's client pool
// (its own CA and an outside CA's chain) plus every `federation.trustedCAs`
// entry (PEM text, a PEM file or a PKCS#12 file). Built once and kept until
// the entries, a listed file's size or modification time, the password or
// the client pool change, so that a connection that has proved nothing yet
// costs no file reads or key derivations.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pki/cert.hpp"
#include "server/frame/log.hpp"

struct x509_st;
struct stack_st_X509;

namespace kelb::server {

struct FedTrustPool {
  std::vector<pki::Certificate> certs;
  pki::StoreRef store;  // every certificate a trust anchor
};

class FedTrust {
 public:
  explicit FedTrust(Logger log) : log_(std::move(log)) {}
  // The pool for the given entries; rebuilt only when something changed.
  std::shared_ptr<const FedTrustPool> Get(const std::vector<pki::Certificate>& clientPool,
                                          const std::vector<std::string>& trustedCAs,
                                          const std::string& password);
  // How often the pool was built (benchmarks and tests).
  std::uint64_t builds() const;

 private:
  Logger log_;
  mutable std::mutex mu_;
  std::string key_;
  std::shared_ptr<const FedTrustPool> pool_;
  std::uint64_t builds_ = 0;
};

// The chain of leaf built against the pool's anchors (untrusted: further
// certificates the peer presented, may be null), leaf first, for any key
// usage and without a host name; empty when it does not verify.
std::vector<pki::Certificate> fedTrustChain(const FedTrustPool& trust, x509_st* leaf,
                                            stack_st_X509* untrusted = nullptr);

// A pool built from the entries at once, without a cache.
std::shared_ptr<const FedTrustPool> buildFedTrust(const std::vector<pki::Certificate>& clientPool,
                                                  const std::vector<std::string>& trustedCAs,
                                                  const std::string& password, const Logger& log);

}  // namespace kelb::server
