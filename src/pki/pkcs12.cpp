/*
 * Writes and reads PKCS#12 files. Both encoders collect certificates as bags through addCertBag,
 * pack the bags into safes and give those to finish, which adds the MAC and returns the DER.
 * DecodePKCS12 checks the MAC before it opens the contents, then orders the certificates so that
 * the one matching the key comes first. Passwords and names are copied into strings because
 * OpenSSL is given null-terminated text.
 */
#include "pki/pkcs12.hpp"

#include "pki/ossl.hpp"

namespace kelb::pki {

using namespace ossl;

namespace {

constexpr int kPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
constexpr int kIterations = PKCS12_DEFAULT_ITER;
// The JDK's trusted-key-usage bag attribute; its value names the usages the
// certificate is trusted for.
constexpr const char* kJDKTrustedKeyUsage = "2.16.840.1.113894.746875.1.1";

// The new bag belongs to the list, so no error path here frees it. A null keyId leaves out the
// local key id, as for CA certificates, which have no key in the file.
Status addCertBag(STACK_OF(PKCS12_SAFEBAG) * *bags, const Certificate& cert, const std::string& name,
                  const unsigned char* keyId, int keyIdLen, bool jdkTrusted) {
  PKCS12_SAFEBAG* bag = PKCS12_add_cert(bags, cert.native());
  if (!bag) return Failure("pkcs12 certificate");
  if (PKCS12_add_friendlyname_asc(bag, name.c_str(), -1) != 1) return Failure("pkcs12 friendly name");
  if (keyId && PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(keyId), keyIdLen) != 1)
    return Failure("pkcs12 key id");
  if (jdkTrusted) {
    const ASN1_OBJECT* anyEKU = OBJ_nid2obj(NID_anyExtendedKeyUsage);
    // With a length of -1 OpenSSL takes the pointer as the object itself rather than as its bytes,
    // hence the cast.
    if (PKCS12_add1_attr_by_txt(bag, kJDKTrustedKeyUsage, V_ASN1_OBJECT,
                                reinterpret_cast<const unsigned char*>(anyEKU), -1) != 1)
      return Failure("pkcs12 trusted key usage");
  }
  return Ok();
}

// The safes are encoded into the new structure, so the caller still owns the list and frees it.
Result<std::string> finish(STACK_OF(PKCS7) * safes, const std::string& pass) {
  P12Ptr p12(PKCS12_add_safes(safes, 0));
  if (!p12) return Failure("pkcs12");
  // No salt is given, so OpenSSL draws a random one; encoding the same input twice therefore gives
  // different bytes.
  if (PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 0, kIterations, EVP_sha1()) != 1)
    return Failure("pkcs12 mac");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself, and it has to go back through
  // OPENSSL_free.
  int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return Failure("encode pkcs12");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<std::string> EncodePKCS12(const PrivateKey& key, const Certificate& cert,
                                 std::span<const Certificate> cas, std::string_view password,
                                 std::string_view friendlyName) {
  if (!key || !cert) return Fail("pki: pkcs12 needs a key and its certificate");
  std::string pass(password), name(friendlyName), caName(kCAFriendlyName);
  unsigned char keyId[EVP_MAX_MD_SIZE];
  unsigned int keyIdLen = 0;
  // The certificate's SHA-1 digest serves as the local key id. It goes on both the certificate's
  // bag and the key's, which is how a reader pairs the two.
  if (X509_digest(cert.native(), EVP_sha1(), keyId, &keyIdLen) != 1) return Failure("pkcs12 key id");
  int idLen = static_cast<int>(keyIdLen);

  BagStack certBags(sk_PKCS12_SAFEBAG_new_null());
  if (!certBags) return Failure("pkcs12");
  STACK_OF(PKCS12_SAFEBAG)* cb = certBags.get();
  if (auto s = addCertBag(&cb, cert, name, keyId, idLen, false); !s) return std::unexpected(s.error());
  for (const Certificate& ca : cas)
    if (auto s = addCertBag(&cb, ca, caName, nullptr, 0, false); !s) return std::unexpected(s.error());

  BagStack keyBags(sk_PKCS12_SAFEBAG_new_null());
  if (!keyBags) return Failure("pkcs12");
  STACK_OF(PKCS12_SAFEBAG)* kb = keyBags.get();
  // Encrypts the key inside its own bag, under the password.
  PKCS12_SAFEBAG* bag = PKCS12_add_key(&kb, key.native(), 0, kIterations, kPBE, pass.c_str());
  if (!bag || PKCS12_add_friendlyname_asc(bag, name.c_str(), -1) != 1 ||
      PKCS12_add_localkeyid(bag, keyId, idLen) != 1)
    return Failure("pkcs12 key");

  Pkcs7Stack safes(sk_PKCS7_new_null());
  if (!safes) return Failure("pkcs12");
  STACK_OF(PKCS7)* sp = safes.get();
  // The certificates' safe is encrypted as a whole. The key's safe gets -1, meaning no encryption
  // of its own, since the bag within it is already encrypted.
  if (!PKCS12_add_safe(&sp, cb, kPBE, kIterations, pass.c_str()) || !PKCS12_add_safe(&sp, kb, -1, 0, nullptr))
    return Failure("pkcs12 safe");
  return finish(sp, pass);
}

Result<std::string> EncodeTrustStore(std::span<const Certificate> certs, std::string_view password,
                                     std::string_view friendlyName) {
  if (certs.empty()) return Fail("pki: trust store needs a certificate");
  std::string pass(password);
  BagStack bags(sk_PKCS12_SAFEBAG_new_null());
  if (!bags) return Failure("pkcs12");
  STACK_OF(PKCS12_SAFEBAG)* b = bags.get();
  for (size_t i = 0; i < certs.size(); ++i) {
    std::string name(friendlyName);
    // Index 0 keeps the plain name and index 1 gets "-2", so the friendly names within a file
    // differ.
    if (i) name += fmt::format("-{}", i + 1);
    if (auto s = addCertBag(&b, certs[i], name, nullptr, 0, true); !s) return std::unexpected(s.error());
  }
  Pkcs7Stack safes(sk_PKCS7_new_null());
  if (!safes) return Failure("pkcs12");
  STACK_OF(PKCS7)* sp = safes.get();
  if (!PKCS12_add_safe(&sp, b, kPBE, kIterations, pass.c_str())) return Failure("pkcs12 safe");
  return finish(sp, pass);
}

Result<PKCS12> DecodePKCS12(std::string_view der, std::string_view password) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) {
    // The error is replaced by our own, so OpenSSL's entries are dropped lest a later Failure
    // report them.
    ERR_clear_error();
    return Fail(ErrMalformedDER);
  }
  std::string pass(password);
  if (!PKCS12_mac_present(p12.get())) return Fail("pki: pkcs12 file has no integrity check (MAC)");
  // An empty password can be encoded as an empty string or as no password at all, and the two give
  // different MACs, so both are tried.
  bool macOk = PKCS12_verify_mac(p12.get(), pass.c_str(), -1) == 1 ||
               (pass.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1);
  if (!macOk) {
    ERR_clear_error();
    return Fail("pki: pkcs12 integrity check failed (wrong password?)");
  }
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), pass.c_str(), &pkey, &cert, &ca) != 1) return Failure("read pkcs12");
  // The list and its references are ours after the parse: caHold frees them on return, while key
  // and certificate are adopted below.
  X509Stack caHold(ca);
  PKCS12 out;
  out.Key = PrivateKey(Ref<EVP_PKEY>::Adopt(pkey));
  Certificate leaf(Ref<X509>::Adopt(cert));
  std::vector<Certificate> others;
  // Share takes a reference of its own, because caHold will drop the list's.
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) others.emplace_back(Ref<X509>::Share(sk_X509_value(ca, i)));
  // Without matching local key ids the certificate is found by its public key.
  if (out.Key && !(leaf && out.Key.Matches(leaf))) {
    // A certificate that does not match the key goes back among the others, so that it stays in
    // Certs and the search covers them all.
    if (leaf) others.insert(others.begin(), leaf);
    leaf = {};
    for (auto it = others.begin(); it != others.end(); ++it) {
      if (out.Key.Matches(*it)) {
        leaf = *it;
        others.erase(it);
        break;
      }
    }
  }
  // When nothing matches, or the file has no key and no leaf, Cert stays empty and Certs still
  // lists what was found.
  if (leaf) {
    out.Cert = leaf;
    out.Certs.push_back(leaf);
  }
  out.Certs.insert(out.Certs.end(), others.begin(), others.end());
  ERR_clear_error();
  return out;
}

}  // namespace kelb::pki
