#include "pki/csr.hpp"

#include <openssl/core_names.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "pki/ossl.hpp"

namespace kelb::pki {

using namespace ossl;

namespace {

using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;

// Bodies of text requests: PEM armour, or base64 with or without breaks.
bool looksLikeText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::isspace(u) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
  });
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // The URL-safe alphabet shows up when a client encodes for a query.
    clean += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  size_t pad = 0;
  while (!clean.empty() && clean.back() == '=') {
    clean.pop_back();
    ++pad;
  }
  if (pad > 2) return std::nullopt;
  while (clean.size() % 4) clean += '=';
  if (clean.empty()) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t trailing = std::count(clean.end() - std::min<size_t>(clean.size(), 2), clean.end(), '=');
  out.resize(static_cast<size_t>(n) - trailing);
  return out;
}

// The DER of the request in whichever form it came.
std::optional<std::string> requestDER(std::string_view raw) {
  // Text may come with spaces and line ends around it. DER keeps its end as
  // it came: its last bytes (a signature's) are as likely as any others to
  // be the codes of white space; it begins with 0x30, never white space.
  std::string_view body = raw;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  if (body.empty()) return std::nullopt;
  if (body.starts_with("-----BEGIN ")) {
    size_t end = body.find("-----", 11);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view label = body.substr(11, end - 11);
    if (label != "CERTIFICATE REQUEST" && label != "NEW CERTIFICATE REQUEST") return std::nullopt;
    size_t start = end + 5;
    size_t stop = body.find("-----END ", start);
    if (stop == std::string_view::npos) return std::nullopt;
    return unbase64(body.substr(start, stop - start));
  }
  // DER begins with a SEQUENCE tag (0x30), which is "0" in text as well, so
  // the text test decides.
  if (looksLikeText(body)) return unbase64(body);
  return std::string(raw.substr(static_cast<std::size_t>(body.data() - raw.data())));
}

bool keyAccepted(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_PKEY_get_bits(key) >= 2048;
    case EVP_PKEY_EC: {
      char curve[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1)
        return false;
      std::string_view c(curve, len);
      return c == "prime256v1" || c == "P-256" || c == "secp384r1" || c == "P-384";
    }
    default:
      return false;
  }
}

}  // namespace

std::string CertRequest::PEM() const {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  Bio out = MemoryOut();
  if (!req || !out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return {};
  return Drain(out.get());
}

namespace {

// "invalid certificate request: why", still ErrInvalidRequest to callers.
std::unexpected<Error> invalidRequest(std::string_view why) {
  ERR_clear_error();
  return Fail(Error(fmt::format("{}: {}", ErrInvalidRequest.text, why), ErrInvalidRequest));
}

}  // namespace

Result<CertRequest> ParseCertRequest(std::string_view body) {
  auto der = requestDER(body);
  if (!der) return invalidRequest("not a request in PEM, base64 or DER");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  if (!req) return invalidRequest("the request could not be read");
  // Trailing bytes after the request are as wrong as a truncated one, but
  // for the line end a client may add after DER as it would after text.
  const std::size_t used = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(der->data()));
  if (!std::all_of(der->begin() + static_cast<std::ptrdiff_t>(used), der->end(),
                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }))
    return invalidRequest("bytes follow the request");
  der->resize(used);
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (!key) return invalidRequest("the request's key could not be read");
  if (!keyAccepted(key)) {
    ERR_clear_error();
    return Fail(ErrKeyNotAccepted);
  }
  if (X509_REQ_verify(req.get(), key) != 1) return invalidRequest("its signature does not verify");
  EVP_PKEY_up_ref(key);
  CertRequest out;
  out.der = std::move(*der);
  out.publicKey = PrivateKey(Ref<EVP_PKEY>::Adopt(key));
  return out;
}

Result<CertRequest> MakeCertRequest(const PrivateKey& key, std::string_view commonName) {
  if (!key) return Fail("pki: no key for the request");
  ReqPtr req(X509_REQ_new());
  if (!req) return Failure("certificate request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.native()) != 1 ||
      X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0)
    return Failure("certificate request");
  unsigned char* p = nullptr;
  int n = i2d_X509_REQ(req.get(), &p);
  if (n <= 0) return Failure("certificate request");
  CertRequest out;
  out.der.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  out.publicKey = key;
  return out;
}

}  // namespace kelb::pki
