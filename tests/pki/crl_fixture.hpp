// Certificate revocation lists for tests: a CRL of an authority that lists
// the given certificates.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include "pki/ca.hpp"
#include "pki/cert.hpp"

namespace kelb::testing {

// A CRL of the server's authority that lists serials, as PEM.
inline std::string crlOf(const pki::CA& ca, const std::vector<const pki::Certificate*>& revoked) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.Cert.native()));
  ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr) - 60);
  ASN1_TIME* next = ASN1_TIME_set(nullptr, std::time(nullptr) + 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const pki::Certificate* c : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(c->native()));
    X509_REVOKED_set_revocationDate(r, now);
    X509_CRL_add0_revoked(crl, r);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, ca.Key.native(), EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(b, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return pem;
}

}  // namespace kelb::testing
