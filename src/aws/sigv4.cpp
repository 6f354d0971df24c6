/*
 * Signs a request in place by reducing it to one canonical text and authenticating a hash of that
 * text with a key derived from the secret. Sign first writes the date and token headers;
 * CanonicalRequest then reads them back, its SHA-256 goes into the string to sign, and the HMAC of
 * that string under SigningKey ends up in Authorization. The method, URL, host, signed headers and
 * body must therefore stay unchanged after signing. Hashing runs through one OpenSSL context per
 * thread, so digests on a thread must follow one another and not interleave.
 */
#include "aws/sigv4.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>
#include <boost/url/parse.hpp>

namespace kelb::aws {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

std::string hex(const unsigned char* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexLower[p[i] >> 4];
    out[2 * i + 1] = kHexLower[p[i] & 15];
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value: "+" is a blank, %XX a byte; a broken
// escape stays as it is written.
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trimmed, with every inner run of white space as one blank.
void appendCollapsed(std::string& out, std::string_view v) {
  v = TrimSpace(v);
  bool space = false;
  for (char c : v) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    // A run of white space is only remembered until the next visible character, so it yields one
    // blank however long it is: "a \t b" becomes "a b".
    if (space) out += ' ';
    space = false;
    out += c;
  }
}

// SHA-256 fetched once: a fetch per digest costs more than hashing a
// signing string.
const EVP_MD* sha256() {
  // Initialised once even when several threads arrive together, then shared by them for the life
  // of the process, so callers must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {}
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void init() { EVP_DigestInit_ex(ctx_, sha256(), nullptr); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // 32 bytes into out.
  void final(unsigned char* out) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A context for each thread needs no lock. A caller has to go from init to final before anything
// else on the thread takes the digest, because init discards unfinished input.
Digest& threadDigest() {
  thread_local Digest d;
  return d;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  Digest& d = threadDigest();
  d.init();
  d.update(data.data(), data.size());
  d.final(md);
  return hex(md, sizeof md);
}

// HMAC (RFC 2104) over the fetched digest: OpenSSL's one-shot HMAC looks the
// algorithm up again at every call.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {0};
  Digest& d = threadDigest();
  // HMAC needs a key of exactly one block. A longer key is replaced by its 32-byte digest, a
  // shorter one is copied, and the zeros from the initialiser fill the rest.
  if (key.size() > kBlock) {
    d.init();
    d.update(key.data(), key.size());
    d.final(k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[32];
  d.init();
  d.update(pad, kBlock);
  d.update(data.data(), data.size());
  d.final(inner);
  // The outer pass starts from the padded key k again, not from the inner pad, and hashes it with
  // the inner digest. The shared context is free for this since the inner pass has ended.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  std::string out(32, '\0');
  d.init();
  d.update(pad, kBlock);
  d.update(inner, sizeof inner);
  d.final(reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string uriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: 0xC3 gives the table indexes 12 and 3, hence "%C3", where a
  // negative char would index outside the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

// Decoding before encoding gives different spellings of a value one form. "b=2&a=x+y&a" becomes
// "a=&a=x%20y&b=2": the plus turns into %20, the bare name gains an equals sign, and the pairs are
// sorted.
std::string canonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    pairs.emplace_back(formDecode(name), formDecode(value));
  }
  // Names in byte order, and the values of one name in byte order.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += uriEncode(name, false);
    out += '=';
    out += uriEncode(value, false);
  }
  return out;
}

std::string CanonicalRequest(const Request& r, std::string_view payloadHash,
                             const std::vector<std::string>& signedNames) {
  std::string out;
  out.reserve(256 + r.url.size());
  out += r.method;
  out += '\n';
  std::string path, query, urlHost;
  if (auto u = boost::urls::parse_uri_reference(r.url)) {
    path = u->encoded_path();
    if (u->has_query()) query = canonicalQuery(u->encoded_query());
    urlHost = u->encoded_host_and_port();
  }
  out += path.empty() ? "/" : path;
  out += '\n';
  out += query;
  out += '\n';
  for (const auto& name : signedNames) {
    out += name;
    out += ':';
    // The host is taken from the request's host field or the URL, never from the header list, so a
    // Host entry set there has no effect on the signature.
    if (name == "host") {
      appendCollapsed(out, r.host.empty() ? std::string_view(urlHost) : std::string_view(r.host));
    } else {
      appendCollapsed(out, r.header(name));
    }
    out += '\n';
  }
  out += '\n';
  for (size_t i = 0; i < signedNames.size(); ++i) {
    if (i) out += ';';
    out += signedNames[i];
  }
  out += '\n';
  out += payloadHash;
  return out;
}

// Each HMAC result is the key of the next step, so the final key holds for one date, region and
// service only. These must be the same values that Sign puts into the scope.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = hmacSHA256("AWS4" + std::string(secret), date);
  k = hmacSHA256(k, region);
  k = hmacSHA256(k, service);
  return hmacSHA256(k, "aws4_request");
}

void Sign(Request& r, std::string_view body, std::string_view region, std::string_view service,
          const Credentials& c, Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A view into stamp, which must therefore outlive it unchanged. A stamp of 20240305T070809Z
  // gives 20240305, so the scope and the signing key cannot disagree with the day in X-Amz-Date.
  std::string_view date = std::string_view(stamp).substr(0, 8);
  r.setHeader("X-Amz-Date", stamp);
  if (!c.SessionToken.empty()) r.setHeader("X-Amz-Security-Token", c.SessionToken);

  std::string payloadHash = sha256Hex(body);
  // The optional names are added under the same conditions that put a value in the request, so no
  // absent header is signed as empty. Sorting places content-type before host. The one list serves
  // both the canonical request and SignedHeaders, which have to match.
  std::vector<std::string> names{"host", "x-amz-date"};
  if (!r.header("Content-Type").empty()) names.emplace_back("content-type");
  if (!c.SessionToken.empty()) names.emplace_back("x-amz-security-token");
  std::sort(names.begin(), names.end());

  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string toSign = "AWS4-HMAC-SHA256\n";
  toSign += stamp;
  toSign += '\n';
  toSign += scope;
  toSign += '\n';
  toSign += sha256Hex(CanonicalRequest(r, payloadHash, names));
  std::string sig = hmacSHA256(SigningKey(c.SecretAccessKey, date, region, service), toSign);

  std::string auth = "AWS4-HMAC-SHA256 Credential=";
  auth += c.AccessKeyID;
  auth += '/';
  auth += scope;
  auth += ", SignedHeaders=";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) auth += ';';
    auth += names[i];
  }
  auth += ", Signature=";
  // The signature is 32 raw bytes, possibly with zeros among them, so the length is passed along
  // and the text form has 64 digits.
  auth += hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  r.setHeader("Authorization", std::move(auth));
}

}  // namespace kelb::aws
