#include "pki/cert.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "pki/ossl.hpp"
#include "pki/spare_keys.hpp"

namespace kelb::pki {

using namespace ossl;

namespace {

template <typename F>
void eachAltName(X509* x, F&& f) {
  GenNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) f(sk_GENERAL_NAME_value(names.get(), i));
}

std::string hexDigest(const Certificate& cert, bool upper, bool colons) {
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.native(), EVP_sha256(), md, &n) != 1) return {};
  static constexpr char lowerDigits[] = "0123456789abcdef";
  static constexpr char upperDigits[] = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lowerDigits;
  std::string s;
  s.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (colons && i) s += ':';
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}

int passwordCallback(char* buf, int size, int, void* u) {
  auto* pw = static_cast<const std::string_view*>(u);
  if (!pw || pw->empty()) return 0;
  int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

std::string Certificate::DER() const {
  if (!native()) return {};
  unsigned char* p = nullptr;
  int n = i2d_X509(native(), &p);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

std::string Certificate::PEM() const {
  Bio out = MemoryOut();
  if (!native() || !out || PEM_write_bio_X509(out.get(), native()) != 1) return {};
  return Drain(out.get());
}

std::string Certificate::Subject() const {
  return native() ? NameText(X509_get_subject_name(native())) : "";
}

std::string Certificate::Issuer() const {
  return native() ? NameText(X509_get_issuer_name(native())) : "";
}

namespace {

// The first entry of nid in a name, as UTF-8; empty when there is none.
std::string nameEntry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

}  // namespace

std::string Certificate::CommonName() const {
  return native() ? nameEntry(X509_get_subject_name(native()), NID_commonName) : "";
}

std::string Certificate::IssuerOrganization() const {
  return native() ? nameEntry(X509_get_issuer_name(native()), NID_organizationName) : "";
}

std::string Certificate::IssuerCommonName() const {
  return native() ? nameEntry(X509_get_issuer_name(native()), NID_commonName) : "";
}

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return native() ? ToTime(X509_get0_notBefore(native())) : std::chrono::system_clock::time_point{};
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return native() ? ToTime(X509_get0_notAfter(native())) : std::chrono::system_clock::time_point{};
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  if (!native()) return out;
  eachAltName(native(), [&](GENERAL_NAME* g) {
    if (g->type != GEN_DNS) return;
    const ASN1_IA5STRING* s = g->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<std::string> Certificate::IPAddresses() const {
  std::vector<std::string> out;
  if (!native()) return out;
  eachAltName(native(), [&](GENERAL_NAME* g) {
    if (g->type != GEN_IPADD) return;
    const ASN1_OCTET_STRING* s = g->d.iPAddress;
    int len = ASN1_STRING_length(s);
    char buf[INET6_ADDRSTRLEN] = {};
    if (len == 4) {
      inet_ntop(AF_INET, ASN1_STRING_get0_data(s), buf, sizeof buf);
    } else if (len == 16) {
      inet_ntop(AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
    } else {
      return;
    }
    out.emplace_back(buf);
  });
  return out;
}

bool Certificate::IsCA() const {
  return native() && (X509_get_extension_flags(native()) & EXFLAG_CA) != 0;
}

bool Certificate::SignedBy(const Certificate& issuer) const {
  if (!native() || !issuer) return false;
  if (X509_check_issued(issuer.native(), native()) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.native());
  bool ok = key && X509_verify(native(), key) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::operator==(const Certificate& o) const {
  if (!native() || !o.native()) return native() == o.native();
  return X509_cmp(native(), o.native()) == 0;
}

bool PrivateKey::Matches(const Certificate& cert) const {
  if (!native() || !cert) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert.native());
  bool ok = pub && EVP_PKEY_eq(native(), pub) == 1;
  ERR_clear_error();
  return ok;
}

int PrivateKey::Bits() const {
  return native() ? EVP_PKEY_get_bits(native()) : 0;
}

Result<Certificate> ParseCertDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Failure("parse certificate");
  return Certificate(Ref<X509>::Adopt(x));
}

Result<std::vector<Certificate>> ParseCertPEM(std::string_view pem) {
  std::vector<Certificate> out;
  Bio in = MemoryIn(pem);
  if (!in) return Failure("parse certificate");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    OsslStr nameHold(name), headerHold(header), dataHold(reinterpret_cast<char*>(data));
    std::string_view type(name);
    if (type != "CERTIFICATE" && type != "TRUSTED CERTIFICATE") continue;
    const unsigned char* p = data;
    X509* x = type == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : d2i_X509_AUX(nullptr, &p, len);
    if (!x) return Failure("parse certificate");
    out.emplace_back(Ref<X509>::Adopt(x));
  }
  ERR_clear_error();
  if (out.empty()) return Fail(ErrNoCertificate);
  return out;
}

Result<PrivateKey> ParseKeyPEM(std::string_view pem, std::string_view password) {
  // Start at the first block whose type names a private key, so that certificates or
  // parameters in front of it are passed over.
  size_t at = 0;
  for (;;) {
    at = pem.find("-----BEGIN ", at);
    if (at == std::string_view::npos) return Fail(ErrNoPrivateKey);
    size_t eol = pem.find("-----", at + 11);
    if (eol == std::string_view::npos) return Fail(ErrNoPrivateKey);
    std::string_view type = pem.substr(at + 11, eol - at - 11);
    if (type.ends_with("PRIVATE KEY")) break;
    at = eol;
  }
  std::string_view block = pem.substr(at);
  size_t end = block.find("-----END ");
  // PKCS#8 says so in its type, PKCS#1 in a header line right after the first line.
  bool encrypted =
      block.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY") ||
      block.substr(0, std::min<size_t>(end, 128)).find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
  if (encrypted && password.empty())
    return Fail("pki: the private key is encrypted and no password was given");
  Bio in = MemoryIn(block);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, passwordCallback, &password);
  if (!key) {
    if (encrypted) {
      ERR_clear_error();
      return Fail("pki: cannot decrypt the private key (wrong password?)");
    }
    return Failure("parse private key");
  }
  return PrivateKey(Ref<EVP_PKEY>::Adopt(key));
}

Result<std::string> KeyPEM(const PrivateKey& key) {
  if (!key) return Fail("pki: no private key");
  Bio out = MemoryOut();
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.native(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failure("encode private key");
  return Drain(out.get());
}

Result<PrivateKey> GenerateRSAKey(int bits) {
  if (bits < 2048) bits = 2048;
  if (bits > 16384) return Failf("pki: key size {} is too large", bits);
  if (bits == 2048)
    if (auto spare = TakeSpareRSAKey()) return std::move(*spare);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<unsigned>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1)
    return Failure("generate RSA key");
  return PrivateKey(Ref<EVP_PKEY>::Adopt(key));
}

Result<PrivateKey> GenerateECKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Failure("generate EC key");
  return PrivateKey(Ref<EVP_PKEY>::Adopt(key));
}

std::string SerialHex(const Certificate& cert) {
  if (!cert) return "<nil>";
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.native());
  if (!serial) return "<nil>";
  BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
  OsslStr hex(BN_bn2hex(bn.get()));
  if (!hex) return "<nil>";
  std::string s(hex.get());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // BN_bn2hex pads to whole bytes; the recorded form has no leading zeros.
  size_t neg = s.starts_with('-') ? 1 : 0;
  size_t first = s.find_first_not_of('0', neg);
  if (first == std::string::npos) return "0";
  return s.substr(0, neg) + s.substr(first);
}

bool SameSerial(std::string_view a, std::string_view b) {
  auto digits = [](std::string_view s) {
    const size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? (s.empty() ? s : s.substr(s.size() - 1)) : s.substr(first);
  };
  a = digits(a);
  b = digits(b);
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Fingerprint(const Certificate& cert) {
  return hexDigest(cert, true, true);
}

std::string HashHex(const Certificate& cert) {
  return hexDigest(cert, false, false);
}

}  // namespace kelb::pki
