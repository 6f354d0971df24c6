/*
 * Merges the client pool and the configured trust entries into one certificate list and an OpenSSL
 * store in which each of them is an anchor. FedTrust::Get compares a key made from the inputs with
 * that of the last build, and builds again under mu_ when they differ. Callers get a shared
 * pointer to a const pool, so a handshake under way keeps its pool while a newer one takes its
 * place. fedTrustChain verifies a leaf against such a pool.
 */
#include "server/federation/fed_trust.hpp"

#include <openssl/x509.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "pki/pkcs12.hpp"
#include "server/federation/peer_certs.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

bool isPEMText(std::string_view s) {
  return s.find("-----BEGIN") != std::string_view::npos;
}

// What decides whether the pool is still good: the entries as written, the
// size and time of each listed file, the password and the client pool.
std::string trustKey(const std::vector<pki::Certificate>& clientPool,
                     const std::vector<std::string>& trustedCAs, const std::string& password) {
  std::string k = password;
  k.push_back('\0');
  // Keyed by address, not contents: equal certificates held in other objects cause a rebuild.
  for (const pki::Certificate& c : clientPool) k += fmt::format("{}|", static_cast<const void*>(c.native()));
  for (const std::string& e : trustedCAs) {
    k.push_back('\0');
    k += e;
    if (isPEMText(e)) continue;
    std::error_code ec;
    const fs::path p(std::string(utf8::TrimSpace(e)));
    auto size = fs::file_size(p, ec);
    // A missing file gets a fixed size and time, so the key changes when it appears, while a file
    // that stays missing does not cause a rebuild per connection.
    if (ec) size = static_cast<std::uintmax_t>(-1);
    auto t = fs::last_write_time(p, ec);
    k += fmt::format("|{}|{}", size, ec ? 0 : t.time_since_epoch().count());
  }
  return k;
}

void addEntry(std::vector<pki::Certificate>& out, const std::string& entry, const std::string& password,
              const Logger& log) {
  std::string content;
  if (isPEMText(entry)) {
    content = entry;
  } else {
    const std::string path(utf8::TrimSpace(entry));
    auto data = readSmallFile(path);
    if (!data) {
      log.Warn("federation trust file unreadable", {{"file", path}, {"err", data.error()}});
      return;
    }
    content = std::move(*data);
  }
  // PEM is tried first; PKCS#12, which needs the password, comes second.
  if (auto certs = pki::ParseCertPEM(content); certs && !certs->empty()) {
    out.insert(out.end(), certs->begin(), certs->end());
    return;
  }
  if (auto p12 = pki::DecodePKCS12(content, password); p12) {
    out.insert(out.end(), p12->Certs.begin(), p12->Certs.end());
  }
}

}  // namespace

std::shared_ptr<const FedTrustPool> buildFedTrust(const std::vector<pki::Certificate>& clientPool,
                                                  const std::vector<std::string>& trustedCAs,
                                                  const std::string& password, const Logger& log) {
  auto pool = std::make_shared<FedTrustPool>();
  pool->certs = clientPool;
  for (const std::string& e : trustedCAs) addEntry(pool->certs, e, password, log);
  X509_STORE* st = X509_STORE_new();
  if (st) {
    for (const pki::Certificate& c : pool->certs) X509_STORE_add_cert(st, c.native());
    // A certificate listed here is trusted as it is, even when it is not a
    // self-signed root: partners often hand out their intermediate or leaf.
    X509_STORE_set_flags(st, X509_V_FLAG_PARTIAL_CHAIN);
    pool->store = pki::StoreRef::Adopt(st);
  }
  return pool;
}

std::shared_ptr<const FedTrustPool> FedTrust::Get(const std::vector<pki::Certificate>& clientPool,
                                                  const std::vector<std::string>& trustedCAs,
                                                  const std::string& password) {
  // Taken before the files are read: a file changed in between leaves an outdated key here, and
  // the next call rebuilds.
  std::string key = trustKey(clientPool, trustedCAs, password);
  // Held during the build too, so callers arriving together wait for one build instead of each
  // doing their own.
  std::lock_guard lk(mu_);
  if (pool_ && key == key_) return pool_;
  pool_ = buildFedTrust(clientPool, trustedCAs, password, log_);
  key_ = std::move(key);
  ++builds_;
  return pool_;
}

std::uint64_t FedTrust::builds() const {
  std::lock_guard lk(mu_);
  return builds_;
}

std::vector<pki::Certificate> fedTrustChain(const FedTrustPool& trust, X509* leaf, STACK_OF(X509) * untrusted) {
  std::vector<pki::Certificate> out;
  if (!trust.store || !leaf) return out;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx && X509_STORE_CTX_init(ctx, trust.store.native(), leaf, untrusted) == 1 &&
      X509_verify_cert(ctx) == 1) {
    // The chain still belongs to ctx, so each certificate is shared into out before ctx is freed.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i)
      out.emplace_back(pki::Ref<X509>::Share(sk_X509_value(chain, i)));
  }
  X509_STORE_CTX_free(ctx);
  // A failed verification leaves entries in the thread's error queue, which a later TLS call could
  // take for its own.
  ERR_clear_error();
  return out;
}

}  // namespace kelb::server
