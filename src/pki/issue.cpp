/*
 * Builds an X.509 version 3 certificate from a template and signs it. IssueCert checks its input,
 * then sets serial, names, validity, key and extensions, partly through the helpers above it. It
 * signs last, because the signature covers everything set before. The helpers report failure as a
 * Status, the first failure ends the work, and the owning pointers free what was built up to then.
 */
#include "pki/issue.hpp"

#include <openssl/rand.h>

#include "pki/ossl.hpp"

namespace kelb::pki {

using namespace ossl;

namespace {

// An empty value adds nothing and succeeds, which is how organization and unit are left out. The
// -1 and 0 append the entry as a new component at the end, so the order of calls is the order
// within the name.
Status addEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return Ok();
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    return Failure(fmt::format("certificate name {}={}", field, value));
  return Ok();
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so ext still frees its own.
Status addConfExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Failure("certificate extension");
  return Ok();
}

// Puts the DNS names and then the addresses into one extension. With neither in the template no
// extension is added.
Status addAltNames(X509* x, const CertTemplate& t) {
  if (t.dnsNames.empty() && t.ipAddresses.empty()) return Ok();
  GenNamesPtr names(GENERAL_NAMES_new());
  if (!names) return Failure("subject alternative names");
  for (const std::string& dns : t.dnsNames) {
    GenNamePtr g(GENERAL_NAME_new());
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!g || !s || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return Failure("subject alternative names");
    }
    // From here g owns s, so freeing g frees both; before this line s has to be freed by hand.
    GENERAL_NAME_set0_value(g.get(), GEN_DNS, s);
    if (sk_GENERAL_NAME_push(names.get(), g.get()) <= 0) return Failure("subject alternative names");
    // The list owns the entry after a successful push; without the release it would be freed
    // twice.
    g.release();
  }
  for (const std::string& ip : t.ipAddresses) {
    // Gives 4 bytes for IPv4 text and 16 for IPv6, the binary form the extension needs, or null
    // for other text.
    ASN1_OCTET_STRING* s = a2i_IPADDRESS(ip.c_str());
    if (!s) return Failf("pki: not an IP address: {}", ip);
    GenNamePtr g(GENERAL_NAME_new());
    if (!g) {
      ASN1_OCTET_STRING_free(s);
      return Failure("subject alternative names");
    }
    GENERAL_NAME_set0_value(g.get(), GEN_IPADD, s);
    if (sk_GENERAL_NAME_push(names.get(), g.get()) <= 0) return Failure("subject alternative names");
    g.release();
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return Failure("subject alternative names");
  return Ok();
}

Status setSerial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Failure("random serial");
  // With the next line, a random first byte of 0xff becomes 0x7f and 0x00 becomes 0x40.
  bytes[0] &= 0x7f;  // positive
  bytes[0] |= 0x40;  // and always the full 127 bits, so serials are never short
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes into the certificate's own serial field, so there is no result to free.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return Failure("random serial");
  return Ok();
}

}  // namespace

Result<Certificate> IssueCert(const CertTemplate& t, const PrivateKey& subjectKey, const Certificate& issuer,
                              const PrivateKey& issuerKey) {
  if (!subjectKey || !issuerKey) return Fail("pki: issue certificate: missing key");
  if (t.commonName.empty()) return Fail("pki: issue certificate: empty common name");
  if (t.days <= 0) return Fail("pki: issue certificate: validity must be at least one day");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return Failure("issue certificate");
  if (auto s = setSerial(x.get()); !s) return std::unexpected(s.error());

  X509_NAME* subject = X509_get_subject_name(x.get());
  if (auto s = addEntry(subject, "CN", t.commonName); !s) return std::unexpected(s.error());
  if (auto s = addEntry(subject, "O", t.organization); !s) return std::unexpected(s.error());
  if (auto s = addEntry(subject, "OU", t.unit); !s) return std::unexpected(s.error());
  // Without an issuer the name is copied from the subject, so all subject entries must be in place
  // by now.
  X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer.native()) : subject;
  if (X509_set_issuer_name(x.get(), issuerName) != 1) return Failure("issue certificate");

  // Both times count from now: with days = 1 the certificate is valid for 25 hours, one of them
  // already past.
  if (!X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), t.days, 0, nullptr))
    return Failure("certificate validity");
  if (X509_set_pubkey(x.get(), subjectKey.native()) != 1) return Failure("issue certificate");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Lets "hash" below find the subject's public key and "keyid" the issuer's identifier, so the
  // public key must be set before the extensions are made.
  X509V3_set_ctx(&ctx, issuer ? issuer.native() : x.get(), x.get(), nullptr, nullptr, 0);
  // Carries the first failure through the steps below, each of which runs only while s is good.
  Status s;
  if (t.isCA) {
    s = addConfExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    if (s) s = addConfExt(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    s = addConfExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    if (s) s = addConfExt(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // With neither role asked for this stays null and the extension is left out. A CA template
    // never gets here, so its role flags have no effect.
    const char* eku = t.serverAuth && t.clientAuth ? "serverAuth,clientAuth"
                      : t.serverAuth               ? "serverAuth"
                      : t.clientAuth               ? "clientAuth"
                                                   : nullptr;
    if (s && eku) s = addConfExt(x.get(), &ctx, NID_ext_key_usage, eku);
  }
  if (s) s = addConfExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  // "always" makes this step fail when the issuer's certificate has no subject key identifier to
  // copy. A self-signed certificate goes without the extension.
  if (s && issuer) s = addConfExt(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (s) s = addAltNames(x.get(), t);
  if (!s) return std::unexpected(s.error());

  // Returns the size of the signature, not 1, on success.
  if (X509_sign(x.get(), issuerKey.native(), EVP_sha256()) <= 0) return Failure("sign certificate");
  return Certificate(Ref<X509>::Adopt(x.release()));
}

}  // namespace kelb::pki
