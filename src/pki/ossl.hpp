// OpenSSL helpers for the implementation files of pki and revocation: owning pointers
// for every handle type used, error text from OpenSSL's queue, time conversion.
// Includes OpenSSL's headers, so public headers must not include this one.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::pki::ossl {

template <auto F>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};

inline void freeX509Stack(STACK_OF(X509) * s) {
  sk_X509_pop_free(s, X509_free);
}
inline void freeBagStack(STACK_OF(PKCS12_SAFEBAG) * s) {
  sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}
inline void freePkcs7Stack(STACK_OF(PKCS7) * s) {
  sk_PKCS7_pop_free(s, PKCS7_free);
}
inline void freeNameStack(STACK_OF(X509_NAME) * s) {
  sk_X509_NAME_pop_free(s, X509_NAME_free);
}
inline void freeCrlStack(STACK_OF(X509_CRL) * s) {
  sk_X509_CRL_pop_free(s, X509_CRL_free);
}
inline void freeOpenSSL(void* p) {
  OPENSSL_free(p);
}

using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using GenNamePtr = std::unique_ptr<GENERAL_NAME, Free<GENERAL_NAME_free>>;
using X509Stack = std::unique_ptr<STACK_OF(X509), Free<freeX509Stack>>;
using BagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Free<freeBagStack>>;
using Pkcs7Stack = std::unique_ptr<STACK_OF(PKCS7), Free<freePkcs7Stack>>;
using NameStack = std::unique_ptr<STACK_OF(X509_NAME), Free<freeNameStack>>;
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), Free<freeCrlStack>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using P12Ptr = std::unique_ptr<::PKCS12, Free<PKCS12_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER_free>>;
using Asn1ObjPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT_free>>;
using Asn1StrPtr = std::unique_ptr<ASN1_STRING, Free<ASN1_STRING_free>>;
using OcspReqPtr = std::unique_ptr<OCSP_REQUEST, Free<OCSP_REQUEST_free>>;
using OcspRespPtr = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP_free>>;
using OcspIdPtr = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;
using OsslStr = std::unique_ptr<char, Free<freeOpenSSL>>;

// The reason of the most recent OpenSSL error, emptying the thread's queue;
// "unknown error" when the queue was empty.
std::string LastError();

// "pki: <context>: <OpenSSL reason>".
std::unexpected<Error> Failure(std::string_view context);

// A read-only memory BIO over data, which must outlive it.
Bio MemoryIn(std::string_view data);
Bio MemoryOut();
std::string Drain(BIO* b);

std::chrono::system_clock::time_point ToTime(const ASN1_TIME* t);

// A distinguished name in the RFC 2253 text form, UTF-8 left as it is.
std::string NameText(const X509_NAME* name);

}  // namespace kelb::pki::ossl
