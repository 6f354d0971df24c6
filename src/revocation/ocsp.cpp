/*
 * Asks one OCSP responder about one certificate and turns the reply into a Verdict. AskOCSP builds
 * the request, sends it through post, and then tests the reply in a fixed order: parsing,
 * responder status, nonce, signature, matching entry, validity period. Good or Revoked comes out
 * only after all of these pass; a failure on the way gives Unknown with a reason, so the caller
 * can try another responder. ResponderURLs supplies the addresses found in a certificate.
 */
#include "revocation/ocsp.hpp"

#include <curl/curl.h>

#include <mutex>

#include "pki/ossl.hpp"

namespace kelb::revocation {

using namespace pki::ossl;

namespace {

constexpr size_t kMaxResponse = 1 << 20;

struct Body {
  std::string data;
  bool tooLarge = false;
};

// libcurl calls this for each piece of the body. Returning less than it was given makes the
// transfer fail, so an oversized reply stops early instead of filling memory. Exactly 1048576
// bytes still fit.
size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->data.size() + len > kMaxResponse) {
    b->tooLarge = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

// libcurl's global set-up is not thread-safe; do it once before any handle.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// timeout must be above zero, because libcurl takes 0 as no limit; AskOCSP returns before calling
// when less than a millisecond is left.
Result<std::string> post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
  curlInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("revocation: ocsp: cannot make an http client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/ocsp-request");
  headers = curl_slist_append(headers, "Accept: application/ocsp-response");
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  Body out;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The responder URL may come from the certificate: plain HTTP(S) only, no redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must outlive the transfer. The size is set explicitly
  // because DER may hold zero bytes, where a string length would stop.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc: an aborted oversized reply also sets rc, but only to a general write error.
  if (out.tooLarge) return Fail("revocation: ocsp: response too large");
  if (rc != CURLE_OK) return Failf("revocation: ocsp: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Failf("revocation: ocsp: responder answered http {}", status);
  return std::move(out.data);
}

Answer unknown(std::string reason) {
  return {Verdict::Unknown, std::move(reason)};
}

}  // namespace

std::vector<std::string> ResponderURLs(const pki::Certificate& cert) {
  std::vector<std::string> out;
  if (!cert) return out;
  // Returns a list the caller owns, or null when the certificate names no responder. The strings
  // are copied before X509_email_free releases it.
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(cert.native());
  for (int i = 0; urls && i < sk_OPENSSL_STRING_num(urls); ++i)
    out.emplace_back(sk_OPENSSL_STRING_value(urls, i));
  X509_email_free(urls);
  return out;
}

Answer AskOCSP(const std::string& url, const pki::Certificate& cert, const pki::Certificate& issuer,
               const std::vector<pki::Certificate>& chain, std::chrono::steady_clock::time_point deadline) {
  // Worked out anew on each call, so several responders asked in turn share one deadline rather
  // than getting the full time each.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return unknown("revocation: ocsp: deadline passed");

  OcspIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert.native(), issuer.native()));
  OcspReqPtr req(OCSP_REQUEST_new());
  if (!id || !req) return unknown("revocation: ocsp: " + LastError());
  // The request takes ownership of the copy once it has been added; if adding fails, it must be
  // freed here. The original id stays behind for finding the matching entry in the reply.
  OCSP_CERTID* idCopy = OCSP_CERTID_dup(id.get());
  if (!idCopy || !OCSP_request_add0_id(req.get(), idCopy)) {
    OCSP_CERTID_free(idCopy);
    return unknown("revocation: ocsp: " + LastError());
  }
  // A null value with length -1 asks OpenSSL for a random nonce, which ties the reply to this
  // request.
  OCSP_request_add1_nonce(req.get(), nullptr, -1);
  unsigned char* der = nullptr;
  int n = i2d_OCSP_REQUEST(req.get(), &der);
  if (n <= 0) return unknown("revocation: ocsp: " + LastError());
  std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  auto raw = post(url, body, left);
  if (!raw) return unknown(raw.error().message());
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  OcspRespPtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(raw->size())));
  if (!resp) {
    ERR_clear_error();
    return unknown("revocation: ocsp: malformed response");
  }
  int rs = OCSP_response_status(resp.get());
  if (rs != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return unknown(fmt::format("revocation: ocsp: responder status {}", OCSP_response_status_str(rs)));
  OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return unknown("revocation: ocsp: no basic response");
  // Only 0 means that two nonces differ. A reply without one gives -1 and is accepted, so its
  // freshness then rests on the validity test below.
  if (OCSP_check_nonce(req.get(), basic.get()) == 0) return unknown("revocation: ocsp: nonce mismatch");

  // The answer must be signed by the issuer or by a responder it delegated to.
  StorePtr store(X509_STORE_new());
  X509Stack certs(sk_X509_new_null());
  if (!store || !certs) return unknown("revocation: ocsp: " + LastError());
  // The pointers are borrowed from chain, with no reference added. The stack is therefore emptied
  // after the verification, so that destroying it cannot release certificates that chain still
  // owns.
  for (const auto& c : chain) sk_X509_push(certs.get(), c.native());
  // The last certificate of the chain is the only trust anchor, so chain must not be empty. The
  // store takes its own reference.
  X509_STORE_add_cert(store.get(), chain.back().native());
  int ok = OCSP_basic_verify(basic.get(), certs.get(), store.get(), 0);
  sk_X509_zero(certs.get());
  if (ok != 1) return unknown("revocation: ocsp: response signature: " + LastError());

  int status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &thisUpdate, &nextUpdate) != 1)
    return unknown("revocation: ocsp: the response does not name the certificate");
  // Allows 300 seconds of clock difference and, with -1, sets no limit on the age of thisUpdate. A
  // reply whose nextUpdate is 12:00:00 is thus accepted until 12:05:00.
  if (OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) != 1) {
    ERR_clear_error();
    return unknown("revocation: ocsp: the response is out of date");
  }
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
      return {Verdict::Good, {}};
    case V_OCSP_CERTSTATUS_REVOKED:
      return {Verdict::Revoked, {}};
    default:
      return unknown("revocation: ocsp: the responder does not know the certificate");
  }
}

}  // namespace kelb::revocation
