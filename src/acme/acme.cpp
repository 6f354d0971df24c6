/*
 * Obtains a certificate from an ACME server in one blocking run. Obtain builds a Session and calls
 * loadKey, directory, account and order in that sequence, since each leaves in the session what
 * the next ones need: the key and its JWK, the endpoint URLs, the account URL. Signed requests go
 * through post, which wraps the payload in a JWS and spends one nonce per send; request, beneath
 * it, checks for cancellation and the deadline and stores the next nonce. authorize and waitOrder
 * poll, with pause between their requests. Failures travel back as Result or Status values, and
 * Obtain withdraws the offered tokens whether the order succeeded or not.
 */
#include "acme/acme.hpp"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "pki/cert.hpp"
#include "pki/ossl.hpp"

namespace kelb::acme {

namespace {

namespace bj = boost::json;
using namespace pki::ossl;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJOSE = "application/jose+json";
// A problem's detail is kept to this many bytes in an error text.
constexpr size_t kDetailMax = 300;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Applied to text the server sent before it enters an error, so that a long reply cannot swell the
// message.
std::string cut(std::string_view s) {
  return std::string(s.substr(0, utf8::CutBoundary(s, kDetailMax)));
}

// Gives nothing for a body that is not JSON and for JSON of another kind, such as an array. The
// error_code overload keeps a parse failure from throwing.
std::optional<bj::object> objectOf(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A missing member and one that is not a string both come back empty, so one check by the caller
// rejects both.
std::string text(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

bool isURL(std::string_view s) {
  return s.starts_with("https://") || s.starts_with("http://");
}

// Seconds of a Retry-After field: a number, or an HTTP date.
std::chrono::seconds retryAfterOf(const Reply& r) {
  std::string v = r.header("retry-after");
  if (v.empty()) return std::chrono::seconds(0);
  // Up to eight digits are taken as a number, which keeps stoll far from overflow. A longer run of
  // digits goes on to the date parser, fails there and yields 0.
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }) && v.size() < 9)
    return std::chrono::seconds(std::stoll(v));
  std::tm tm{};
  // The format ends before the zone, so a trailing GMT stays unread, and timegm takes the fields
  // as UTC rather than local time. A date already past gives 0, not a negative wait.
  if (::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) {
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(at - std::chrono::system_clock::now());
    return std::max(left, std::chrono::seconds(0));
  }
  return std::chrono::seconds(0);
}

// The error text of a refused request: the problem document's detail and
// type when it has them.
Error problem(const Reply& r, std::string_view what) {
  if (auto o = objectOf(r.body)) {
    // For the order, detail "too many" with type urn:ietf:params:acme:error:rateLimited gives
    // "acme: the order: too many (rateLimited)". With the type alone it gives "acme: the order:
    // rateLimited". The prefix dropped is 27 characters long.
    std::string detail = text(*o, "detail"), type = text(*o, "type");
    if (!detail.empty() || !type.empty()) {
      if (type.starts_with("urn:ietf:params:acme:error:")) type = type.substr(27);
      return Error(fmt::format("acme: {}: {}{}", what, cut(detail.empty() ? type : detail),
                               detail.empty() || type.empty() ? "" : " (" + cut(type) + ")"));
    }
  }
  return Error(fmt::format("acme: {}: the server answered {}", what, r.status));
}

// The JWK of a P-256 key, members in the order RFC 7638 hashes them.
Result<std::string> jwkOf(EVP_PKEY* key) {
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group) != "prime256v1")
    return Fail("acme: the account key must be an EC P-256 key");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Both numbers get an owner before ok is looked at, so that x is freed even when reading y
  // fails.
  BnPtr bx(x), by(y);
  if (!ok) return Failure("acme: read the account key");
  // Each coordinate is padded on the left to 32 bytes. Without that, one with a leading zero byte
  // would encode shorter and change both the JWK and its thumbprint. 32 bytes give 43 base64url
  // characters.
  unsigned char xb[32], yb[32];
  if (BN_bn2binpad(bx.get(), xb, 32) != 32 || BN_bn2binpad(by.get(), yb, 32) != 32)
    return Fail("acme: the account key is malformed");
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     Base64URL(std::string_view(reinterpret_cast<char*>(xb), 32)),
                     Base64URL(std::string_view(reinterpret_cast<char*>(yb), 32)));
}

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// ES256: the raw r and s of an ECDSA signature over SHA-256.
Result<std::string> signES256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return Failure("acme: sign");
  // The call with a null buffer gave the largest possible length; the next one sets len to the
  // real one. A DER signature varies in size, so the decoder below gets len and not der.size().
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Failure("acme: sign");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Failure("acme: sign");
  // JWS wants r and s as fixed halves of 32 bytes each, while the DER integers drop leading zeros,
  // hence the padding.
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    return Fail("acme: the signature is malformed");
  return std::string(reinterpret_cast<char*>(raw), 64);
}

// A function of one argument to serve as the deleter, since pop_free takes two. It frees the
// extensions together with the stack.
void freeExtStack(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}

// A certificate request for names, signed by key, in DER.
Result<std::string> csrFor(const std::vector<std::string>& names, EVP_PKEY* key) {
  // names must not be empty, as its front is read below; Obtain refuses an empty list before a
  // session exists.
  std::unique_ptr<X509_REQ, Free<X509_REQ_free>> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Failure("acme: certificate request");
  // A common name holds at most 64 characters, so a longer first name is left out of the subject.
  // The alternative names below carry it in either case.
  if (names.front().size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
  }
  GenNamesPtr gens(GENERAL_NAMES_new());
  for (const std::string& n : names) {
    GenNamePtr g(GENERAL_NAME_new());
    Asn1StrPtr ia5(ASN1_IA5STRING_new());
    if (!g || !ia5 || ASN1_STRING_set(ia5.get(), n.data(), static_cast<int>(n.size())) != 1)
      return Failure("acme: certificate request");
    // GENERAL_NAME takes over the string and the stack takes over the name, hence the two
    // releases: an owner left here would free them a second time.
    GENERAL_NAME_set0_value(g.get(), GEN_DNS, ia5.release());
    sk_GENERAL_NAME_push(gens.get(), g.release());
  }
  ExtPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
  std::unique_ptr<STACK_OF(X509_EXTENSION), Free<freeExtStack>> exts(sk_X509_EXTENSION_new_null());
  if (!san || !exts || !sk_X509_EXTENSION_push(exts.get(), san.get()))
    return Failure("acme: certificate request");
  // Released only once the push has succeeded. From then on the stack frees the extension; after a
  // failed push san still has to.
  san.release();
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return Failure("acme: certificate request");
  // With der null, i2d allocates the buffer itself, so it goes back through OPENSSL_free once
  // copied.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return Failure("acme: certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The state of one order. It holds references to the order and the fetch function, so both must
// outlive it, and the deadline starts counting at construction.
class Session {
 public:
  Session(const Order& o, const Fetch& f, Outcome* out)
      : o_(o), fetch_(f), out_(out), end_(Clock::now() + o.deadline) {}

  // Has to run first: post signs with key_, the account request embeds jwk_, and authorize joins
  // thumb_ to the token.
  Status loadKey() {
    auto k = pki::ParseKeyPEM(o_.accountKeyPEM);
    if (!k) return Fail("acme: the account key does not load");
    key_ = std::move(*k);
    auto j = jwkOf(key_.native());
    if (!j) return std::unexpected(j.error());
    jwk_ = std::move(*j);
    thumb_ = Base64URL(sha256(jwk_));
    return Ok();
  }

  // Read with an unsigned GET, as no nonce is known yet. post depends on the newNonce URL found
  // here whenever it has no nonce at hand.
  Status directory() {
    auto r = request("GET", o_.directory, "", "");
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(problem(*r, "the directory"));
    auto d = objectOf(r->body);
    if (!d) return Fail("acme: the directory is not a JSON object");
    newNonce_ = text(*d, "newNonce");
    newAccount_ = text(*d, "newAccount");
    newOrder_ = text(*d, "newOrder");
    if (!isURL(newNonce_) || !isURL(newAccount_) || !isURL(newOrder_))
      return Fail("acme: the directory does not name newNonce, newAccount and newOrder");
    return Ok();
  }

  // Signed with the whole JWK, because there is no account URL to name yet. The reply's Location
  // becomes kid_, which later posts send in its place.
  Status account() {
    bj::object p;
    p["termsOfServiceAgreed"] = true;
    if (!o_.contact.empty()) p["contact"] = bj::array{bj::string("mailto:" + o_.contact)};
    auto r = post(newAccount_, bj::serialize(p), true);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200 && r->status != 201) return std::unexpected(problem(*r, "the account"));
    kid_ = r->header("location");
    if (!isURL(kid_)) return Fail("acme: the account reply names no account URL");
    return Ok();
  }

  // Authorizations are settled one after another, and the first that fails ends the order. The URL
  // from the Location header is the one polled afterwards; of the finalize reply only the status
  // code is used.
  Result<Issued> order() {
    bj::array ids;
    for (const std::string& n : o_.names) ids.push_back(bj::object{{"type", "dns"}, {"value", n}});
    auto r = post(newOrder_, bj::serialize(bj::object{{"identifiers", std::move(ids)}}));
    if (!r) return std::unexpected(r.error());
    if (r->status != 201 && r->status != 200) return std::unexpected(problem(*r, "the order"));
    const std::string orderURL = r->header("location");
    auto ord = objectOf(r->body);
    if (!ord || !isURL(orderURL)) return Fail("acme: the order reply is not an order");
    const std::string finalize = text(*ord, "finalize");
    if (!isURL(finalize)) return Fail("acme: the order names no finalize URL");
    auto az = ord->find("authorizations");
    if (az == ord->end() || !az->value().is_array()) return Fail("acme: the order names no authorizations");
    for (const auto& a : az->value().as_array()) {
      if (!a.is_string() || !isURL(a.as_string())) return Fail("acme: the order names a bad authorization");
      if (auto st = authorize(std::string(a.as_string())); !st) return std::unexpected(st.error());
    }
    // Ready once every authorization is valid; then finalize with a new key.
    auto state = waitOrder(orderURL, {"pending"});
    if (!state) return std::unexpected(state.error());
    auto key = pki::GenerateECKey();
    if (!key) return std::unexpected(key.error());
    std::string status = text(*state, "status");
    if (status == "ready") {
      auto csr = csrFor(o_.names, key->native());
      if (!csr) return std::unexpected(csr.error());
      auto f = post(finalize, bj::serialize(bj::object{{"csr", Base64URL(*csr)}}));
      if (!f) return std::unexpected(f.error());
      if (f->status != 200) return std::unexpected(problem(*f, "the finalization"));
      // ready is waited out here as well, since the order may still show it for a moment after the
      // finalize request was accepted.
      state = waitOrder(orderURL, {"ready", "processing"});
      if (!state) return std::unexpected(state.error());
      status = text(*state, "status");
    }
    if (status != "valid") return Failf("acme: the order is {} instead of valid", cut(status));
    const std::string certURL = text(*state, "certificate");
    if (!isURL(certURL)) return Fail("acme: the valid order names no certificate");
    auto c = post(certURL, std::nullopt);
    if (!c) return std::unexpected(c.error());
    if (c->status != 200) return std::unexpected(problem(*c, "the certificate download"));
    auto chain = pki::ParseCertPEM(c->body);
    if (!chain || chain->empty()) return Fail("acme: the download holds no certificate");
    if (!key->Matches(chain->front())) return Fail("acme: the certificate does not match its key");
    // Both sides are compared in lower case because DNS names ignore it: TAK.example.org matches
    // tak.example.org. Further names in the certificate are accepted.
    auto covered = chain->front().DNSNames();
    for (std::string& n : covered) n = lower(n);
    for (const std::string& n : o_.names) {
      if (std::find(covered.begin(), covered.end(), lower(n)) == covered.end())
        return Failf("acme: the certificate does not name {}", n);
    }
    auto keyPEM = pki::KeyPEM(*key);
    if (!keyPEM) return std::unexpected(keyPEM.error());
    std::string pem;
    for (const auto& cert : *chain) pem += cert.PEM();
    return Issued{std::move(pem), std::move(*keyPEM)};
  }

  // Clears the list afterwards, so a second call withdraws nothing.
  void withdrawAll(const Challenges& ch) {
    if (!ch.withdraw) return;
    for (const std::string& t : offered_) ch.withdraw(t);
    offered_.clear();
  }

  const Challenges* challenges = nullptr;

 private:
  // Without a cancelled function the order cannot be stopped from outside, but the deadline still
  // holds.
  Status live() const {
    if (o_.cancelled && o_.cancelled()) return Fail("acme: stopped");
    if (Clock::now() > end_) return Fail("acme: the order did not finish in time");
    return Ok();
  }

  Result<Reply> request(const std::string& method, const std::string& url, std::string_view type,
                        const std::string& body) {
    if (auto st = live(); !st) return std::unexpected(st.error());
    auto r = fetch_(method, url, std::string(type), body);
    if (!r) return std::unexpected(Error("acme: " + r.error().message()));
    if (r->truncated) return Fail("acme: the server's reply is too large");
    // Taken from refusals too, which lets post try again after badNonce without an extra HEAD. A
    // nonce of 256 bytes or more is ignored.
    if (std::string n = r->header("replay-nonce"); !n.empty() && n.size() < 256) nonce_ = n;
    // A later success does not reset this; it stays until another 429 or 503 overwrites it.
    if ((r->status == 429 || r->status == 503) && out_) out_->retryAfter = retryAfterOf(*r);
    return r;
  }

  // A signed POST; payload nullopt is a POST-as-GET. A refused nonce is
  // tried again with the fresh one.
  Result<Reply> post(const std::string& url, std::optional<std::string> payload, bool withJWK = false) {
    // At most four sends: attempts 0, 1 and 2 may be repeated after badNonce, and the reply to
    // attempt 3 is returned whatever it says. Other refusals go straight back to the caller, who
    // must check the status.
    for (int attempt = 0;; ++attempt) {
      if (nonce_.empty()) {
        auto n = request("HEAD", newNonce_, "", "");
        if (!n) return std::unexpected(n.error());
        if (nonce_.empty()) return Fail("acme: the server gave no nonce");
      }
      std::string prot = withJWK
                             ? fmt::format(R"({{"alg":"ES256","jwk":{},"nonce":{},"url":{}}})", jwk_,
                                           bj::serialize(bj::string(nonce_)), bj::serialize(bj::string(url)))
                             : fmt::format(R"({{"alg":"ES256","kid":{},"nonce":{},"url":{}}})",
                                           bj::serialize(bj::string(kid_)), bj::serialize(bj::string(nonce_)),
                                           bj::serialize(bj::string(url)));
      // A nonce is good for one request. It has to be dropped before the send, because request
      // fills nonce_ from the reply and clearing it later would lose the fresh one.
      nonce_.clear();
      // The signature covers both encoded parts joined by a dot. Without a payload the second part
      // is empty, which differs from an empty JSON object: that one encodes as e30.
      const std::string p64 = Base64URL(prot), b64 = payload ? Base64URL(*payload) : std::string();
      auto sig = signES256(key_.native(), p64 + "." + b64);
      if (!sig) return std::unexpected(sig.error());
      const std::string body =
          fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", p64, b64, Base64URL(*sig));
      auto r = request("POST", url, kJOSE, body);
      if (!r) return r;
      if (r->status == 400 && attempt < 3) {
        if (auto o = objectOf(r->body); o && text(*o, "type") == "urn:ietf:params:acme:error:badNonce")
          continue;
      }
      return r;
    }
  }

  void pause(const Reply& r) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(retryAfterOf(r));
    // With poll at 1000 ms, a reply without Retry-After waits 1 s, a value of 10 waits 10 s and
    // 120 is held to 30 s. The inner max keeps the upper bound from falling below poll, which
    // std::clamp does not allow.
    wait = std::clamp(wait, o_.poll, std::max(o_.poll, std::chrono::milliseconds(30000)));
    const auto until = Clock::now() + wait;
    // Sleeps in slices of at most 50 ms, so that a cancellation or the deadline ends the wait
    // early. No error comes from here; the next request reports it.
    while (Clock::now() < until && live())
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(50)));
  }

  // Brings one authorization to valid. One that the server already counts as valid returns before
  // a token is offered.
  Status authorize(const std::string& url) {
    auto r = post(url, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(problem(*r, "the authorization"));
    auto a = objectOf(r->body);
    if (!a) return Fail("acme: the authorization is not a JSON object");
    std::string name;
    if (auto id = a->find("identifier"); id != a->end() && id->value().is_object())
      name = text(id->value().as_object(), "value");
    std::string status = text(*a, "status");
    if (status == "valid") return Ok();
    if (status != "pending") return Failf("acme: the authorization for {} is {}", cut(name), cut(status));
    std::string chURL, token;
    if (auto cs = a->find("challenges"); cs != a->end() && cs->value().is_array()) {
      for (const auto& c : cs->value().as_array()) {
        if (!c.is_object() || text(c.as_object(), "type") != "http-01") continue;
        chURL = text(c.as_object(), "url");
        token = text(c.as_object(), "token");
        break;
      }
    }
    if (!isURL(chURL)) return Failf("acme: the authorization for {} offers no http-01 challenge", cut(name));
    if (!ValidToken(token)) return Fail("acme: the challenge token is not safe to serve");
    // Offering comes before the POST of an empty object below, which asks the server to validate:
    // it may fetch the key authorization at once. The token is recorded so that withdrawAll finds
    // it.
    if (challenges && challenges->offer) challenges->offer(token, token + "." + thumb_);
    offered_.push_back(token);
    auto c = post(chURL, std::string("{}"));
    if (!c) return std::unexpected(c.error());
    if (c->status != 200) return std::unexpected(problem(*c, "the challenge"));
    for (;;) {
      // The first pause follows the Retry-After of the challenge reply, later ones that of the
      // latest authorization reply.
      pause(*c);
      c = post(url, std::nullopt);
      if (!c) return std::unexpected(c.error());
      if (c->status != 200) return std::unexpected(problem(*c, "the authorization"));
      auto now = objectOf(c->body);
      if (!now) return Fail("acme: the authorization is not a JSON object");
      status = text(*now, "status");
      if (status == "valid") return Ok();
      if (status == "invalid") {
        // If several challenges carry an error, the detail of the last one is reported.
        std::string why;
        if (auto cs = now->find("challenges"); cs != now->end() && cs->value().is_array()) {
          for (const auto& ch : cs->value().as_array()) {
            if (!ch.is_object()) continue;
            if (auto e = ch.as_object().find("error"); e != ch.as_object().end() && e->value().is_object())
              why = text(e->value().as_object(), "detail");
          }
        }
        return Failf("acme: the authorization for {} failed{}{}", cut(name), why.empty() ? "" : ": ",
                     cut(why));
      }
      if (status != "pending" && status != "processing")
        return Failf("acme: the authorization for {} is {}", cut(name), cut(status));
    }
  }

  // Polls the order while its status is one of waiting.
  Result<bj::object> waitOrder(const std::string& url, std::initializer_list<std::string_view> waiting) {
    // Returns at the first known status outside waiting, so the caller still has to check which
    // one it got. invalid and unknown states are errors whatever waiting holds. The loop has no
    // count of its own; the deadline checked in request bounds it.
    for (;;) {
      auto r = post(url, std::nullopt);
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected(problem(*r, "the order"));
      auto o = objectOf(r->body);
      if (!o) return Fail("acme: the order is not a JSON object");
      const std::string st = text(*o, "status");
      if (st == "invalid") return Fail("acme: the order became invalid");
      if (st != "pending" && st != "ready" && st != "processing" && st != "valid")
        return Failf("acme: the order is in an unknown state: {}", cut(st));
      if (std::find(waiting.begin(), waiting.end(), st) == waiting.end()) return std::move(*o);
      pause(*r);
    }
  }

  const Order& o_;
  const Fetch& fetch_;
  Outcome* out_;
  Clock::time_point end_;
  pki::PrivateKey key_;
  // kid_ stays empty until account() has run, and nonce_ is empty whenever the next post must
  // fetch one.
  std::string jwk_, thumb_, kid_, nonce_;
  std::string newNonce_, newAccount_, newOrder_;
  std::vector<std::string> offered_;
};

}  // namespace

// An absent field and one with an empty value look the same to the caller.
std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return {};
}

// The bytes FB FF come out as "-_8", where plain Base64 has "+/8=".
std::string Base64URL(std::string_view bytes) {
  std::string out;
  json::AppendBase64(out, bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool ValidToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

Result<std::string> NewAccountKey() {
  auto k = pki::GenerateECKey();
  if (!k) return std::unexpected(k.error());
  return pki::KeyPEM(*k);
}

// Yields the same value a Session computes as thumb_ for this key, without contacting a server.
Result<std::string> Thumbprint(std::string_view accountKeyPEM) {
  auto k = pki::ParseKeyPEM(accountKeyPEM);
  if (!k) return Fail("acme: the account key does not load");
  auto j = jwkOf(k->native());
  if (!j) return std::unexpected(j.error());
  return Base64URL(sha256(*j));
}

Result<Issued> Obtain(const Order& o, const Fetch& fetch, const Challenges& ch, Outcome* out) {
  if (o.names.empty()) return Fail("acme: no names to certify");
  if (!isURL(o.directory)) return Fail("acme: the directory must be an http or https URL");
  Session s(o, fetch, out);
  s.challenges = &ch;
  // The lambda gathers the early returns, so that each of them still passes through withdrawAll.
  Result<Issued> r = [&]() -> Result<Issued> {
    if (auto st = s.loadKey(); !st) return std::unexpected(st.error());
    if (auto st = s.directory(); !st) return std::unexpected(st.error());
    if (auto st = s.account(); !st) return std::unexpected(st.error());
    return s.order();
  }();
  s.withdrawAll(ch);
  return r;
}

}  // namespace kelb::acme
