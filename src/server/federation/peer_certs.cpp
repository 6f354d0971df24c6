/*
 * Turns the certificate files named in a peer entry into an OpenSSL client context. tlsConfig
 * reads the client certificate through loadCertFile and the trust store through loadTrust; both
 * take their bytes from readSmallFile and pick PEM or PKCS#12 by content, not by file name.
 * Failures come back as Result errors, and tlsConfig adds which of the two files was at fault.
 */
#include "server/federation/peer_certs.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "pki/pkcs12.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

// The read itself is bounded too, in case the file grows meanwhile.
Result<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return Failf("cannot read {}: {}", path, ec.message());
  if (fs::is_directory(st)) return Failf("{} is a directory", path);
  if (!fs::is_regular_file(st)) return Failf("{} is not a regular file", path);
  auto size = fs::file_size(path, ec);
  if (ec) return Failf("cannot read {}: {}", path, ec.message());
  if (size > kMaxCertFileBytes) return Failf("{} is larger than {} MiB", path, kMaxCertFileBytes >> 20);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot open {}", path);
  // One byte more than the limit is asked for: a file that grew after the size check reads as
  // 4194305 bytes and is refused, while one of exactly 4194304 passes.
  std::string data(kMaxCertFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > kMaxCertFileBytes)
    return Failf("{} is larger than {} MiB", path, kMaxCertFileBytes >> 20);
  return data;
}

namespace {

bool isPEM(std::string_view data) {
  // Searched for anywhere, since PEM files may carry plain text ahead of the first block.
  return data.find("-----BEGIN") != std::string_view::npos;
}

std::string errText(const Error& e) {
  return e.message();
}

}  // namespace

Result<LoadedCertFile> loadCertFile(const std::string& path, std::string_view password) {
  auto data = readSmallFile(path);
  if (!data) return std::unexpected(data.error());
  LoadedCertFile out;
  if (isPEM(*data)) {
    auto certs = pki::ParseCertPEM(*data);
    if (!certs) return std::unexpected(certs.error());
    if (certs->empty()) return Fail(pki::ErrNoCertificate);
    auto key = pki::ParseKeyPEM(*data, password);
    if (!key) {
      if (key.error().Is(pki::ErrNoPrivateKey))
        return Fail("PEM file must contain the certificate and its private key");
      return std::unexpected(key.error());
    }
    TLSCertificate tc;
    tc.key = std::move(*key);
    // The first certificate in the file is taken as the leaf. The list is copied, not moved,
    // because the next line reads it again; begin() + 1 is valid since an empty list has already
    // returned. Leaf, A, B gives that chain and A, B as others.
    tc.chain = *certs;
    out.others.assign(certs->begin() + 1, certs->end());
    out.cert = std::move(tc);
    return out;
  }
  auto p12 = pki::DecodePKCS12(*data, password);
  if (!p12) return std::unexpected(p12.error());
  // Not a failure: cert stays unset, so tlsConfig presents no client certificate but can still
  // trust the others.
  if (!p12->Key || !p12->Cert) {
    out.others = p12->Certs;
    return out;
  }
  TLSCertificate tc;
  tc.key = p12->Key;
  tc.chain.push_back(p12->Cert);
  for (const auto& c : p12->Certs) {
    // If Certs lists the leaf too, this keeps it from appearing twice in the chain and out of
    // others.
    if (c == p12->Cert) continue;
    tc.chain.push_back(c);
    out.others.push_back(c);
  }
  out.cert = std::move(tc);
  return out;
}

Result<std::vector<pki::Certificate>> loadTrust(const std::string& path, std::string_view password) {
  auto data = readSmallFile(path);
  if (!data) return std::unexpected(data.error());
  std::vector<pki::Certificate> certs;
  if (isPEM(*data)) {
    auto c = pki::ParseCertPEM(*data);
    if (!c) return std::unexpected(c.error());
    certs = std::move(*c);
  } else {
    auto p12 = pki::DecodePKCS12(*data, password);
    if (!p12) return std::unexpected(p12.error());
    certs = std::move(p12->Certs);
  }
  // An empty list must not pass as success: tlsConfig would take it for "no roots named" and use
  // the system's.
  if (certs.empty()) return Fail("the file holds no certificate");
  return certs;
}

Result<std::shared_ptr<ssl_ctx_st>> tlsConfig(const PeerConfig& p, std::string_view defaultPassword) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  const std::string_view password =
      p.certPassword.empty() ? defaultPassword : std::string_view(p.certPassword);
  std::vector<pki::Certificate> roots;
  if (!p.certFile.empty()) {
    auto f = loadCertFile(p.certFile, password);
    if (!f) return Failf("client certificate {}: {}", p.certFile, errText(f.error()));
    if (f->cert) {
      const TLSCertificate& tc = *f->cert;
      // The certificate goes in before the key, as the check compares the two. chain.front()
      // exists because loadCertFile puts a leaf in each chain it returns.
      if (SSL_CTX_use_certificate(ctx.get(), tc.chain.front().native()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx.get(), tc.key.native()) != 1 ||
          SSL_CTX_check_private_key(ctx.get()) != 1)
        return Failf("client certificate {}: the key does not belong to the certificate", p.certFile);
      // Starts at 1 because the leaf is already set. The add1 call takes its own reference, so tc
      // keeps its certificates.
      for (std::size_t i = 1; i < tc.chain.size(); ++i) {
        SSL_CTX_add1_chain_cert(ctx.get(), tc.chain[i].native());
      }
    }
    if (p.trustFile.empty()) roots = std::move(f->others);
  }
  if (!p.trustFile.empty()) {
    auto t = loadTrust(p.trustFile, password);
    if (!t) return Failf("trust store {}: {}", p.trustFile, errText(t.error()));
    roots = std::move(*t);
  }
  // Named roots replace the system's instead of adding to them. The store takes its own
  // references, so roots may go when the function returns.
  if (roots.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& c : roots) X509_STORE_add_cert(store, c.native());
  }
  SSL_CTX_set_verify(ctx.get(), p.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace kelb::server
