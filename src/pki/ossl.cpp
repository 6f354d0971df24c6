/*
 * Backs the shared handles with OpenSSL's own reference counts, and turns its error queue, memory
 * BIOs, times and names into standard C++ values. The free calls in refDrop give up one reference;
 * the object itself goes with the last.
 */
#include "pki/ossl.hpp"

#include <ctime>

#include "pki/handles.hpp"

namespace kelb::pki {

namespace detail {
void refAdd(X509* p) {
  X509_up_ref(p);
}
void refDrop(X509* p) {
  X509_free(p);
}
void refAdd(EVP_PKEY* p) {
  EVP_PKEY_up_ref(p);
}
void refDrop(EVP_PKEY* p) {
  EVP_PKEY_free(p);
}
void refAdd(X509_STORE* p) {
  X509_STORE_up_ref(p);
}
void refDrop(X509_STORE* p) {
  X509_STORE_free(p);
}
void refDrop(SSL_CTX* p) {
  SSL_CTX_free(p);
}
}  // namespace detail

namespace ossl {

std::string LastError() {
  // ERR_get_error removes the oldest entry first, so the loop ends with the newest in last.
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

std::unexpected<Error> Failure(std::string_view context) {
  return Failf("pki: {}: {}", context, LastError());
}

Bio MemoryIn(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

Bio MemoryOut() {
  return Bio(BIO_new(BIO_s_mem()));
}

std::string Drain(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  if (n <= 0 || !p) return {};
  // The bytes belong to the BIO, so they are copied out before it is freed.
  return std::string(p, static_cast<size_t>(n));
}

std::chrono::system_clock::time_point ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable time becomes the clock's epoch.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm takes the fields as UTC; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string NameText(const X509_NAME* name) {
  Bio out = MemoryOut();
  if (!out || !name) return {};
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return Drain(out.get());
}

}  // namespace ossl
}  // namespace kelb::pki
