/*
 * Serves certificate enrollment: settings, signing of certificate requests, profiles, and key
 * stores made for users by administrators. The route table ties each client route to
 * checkCredentials, which on the settings and profile routes also takes a code that was spent
 * moments ago. Both signing routes go through sign and signFromRequest and differ in how they
 * encode the result. A code passes through reserve, then consume or release, and a consumed one is
 * remembered in spent_, which mu_ guards. A certificate is handed out only after it has been
 * recorded on its user.
 */
#include "server/certs/enrollment.hpp"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "pki/csr.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

std::string b64(std::string_view bytes) {
  std::string out;
  json::AppendBase64(out, bytes);
  return out;
}

// The password half of Basic credentials; empty when there are none.
std::string basicPassword(const Request& r) {
  std::string_view a = r.header("Authorization");
  if (a.size() < 6) return {};
  // The six characters include the space, so "BASIC " and "basic " match while "Basicx" does not.
  std::string scheme(a.substr(0, 6));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "basic ") return {};
  std::string_view v = a.substr(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  // Padding was stripped above, so "dTpwdw==" and "dTpwdw" are decoded alike, both to "u:pw".
  auto raw = unbase64Std(v);
  if (!raw) return {};
  size_t colon = raw->find(':');
  // Splits at the first colon, so "u:p:w" gives the password "p:w".
  return colon == std::string::npos ? std::string() : raw->substr(colon + 1);
}

bool wantsXML(const Request& r) {
  std::string_view accept = r.header("Accept");
  return accept.find("application/xml") != std::string_view::npos ||
         accept.find("text/xml") != std::string_view::npos;
}

// The limit is 64 bytes, not characters, so 32 two-byte letters just fit. Bytes of multi-byte
// characters are 0x80 or higher and pass the control check.
bool validCommonName(std::string_view cn) {
  if (cn.empty() || cn.size() > 64 || !utf8::Valid(cn)) return false;
  return std::none_of(cn.begin(), cn.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

bool validClientUid(std::string_view uid) {
  if (uid.size() > 256 || !utf8::Valid(uid)) return false;
  for (size_t i = 0; i < uid.size();) {
    size_t len = 0;
    // Checks code points, not bytes: U+0085 is a control character, but the byte 0x89 is also the
    // second half of the letter U+00C9, which is allowed.
    char32_t c = utf8::Decode(uid, i, len);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
    // Moves on by at least one byte, so the loop ends even if a decode reports length 0.
    i += len ? len : 1;
  }
  return true;
}

Enrollment::Enrollment(EnrollmentDeps d) : d_(std::move(d)) {}

cot::Time Enrollment::now() const {
  return d_.now ? d_.now() : cot::Now();
}

// The grace period uses a steady clock, so setting the wall clock neither extends nor cuts it.
std::chrono::steady_clock::time_point Enrollment::steadyNow() const {
  return d_.steadyNow ? d_.steadyNow() : std::chrono::steady_clock::now();
}

void Enrollment::Routes(const RouteAdders& add) {
  // The flag decides whether a spent code still signs in: true for the settings and the profile,
  // false for both signing routes, so a spent code cannot obtain a second certificate.
  auto check = [this](bool grace) -> PasswordCheck {
    return [this, grace](const Request& r, std::string_view address, std::string_view user,
                         std::string_view password) {
      return checkCredentials(r, address, user, password, grace);
    };
  };
  add.user("GET /Marti/api/tls/config", [this](Request& r, Response& w) { tlsConfig(r, w); },
           {.name = "martiTLSConfig",
            .summary = "The names that enrolled certificates carry",
            .password = check(true)});
  add.user("POST /Marti/api/tls/signClient/v2", [this](Request& r, Response& w) { signClientV2(r, w); },
           {.name = "martiSignClientV2",
            .summary = "Sign a certificate request; the certificate and its chain as JSON or XML",
            .maxBody = kMaxRequestBytes,
            .blocking = true,
            .password = check(false)});
  add.user("POST /Marti/api/tls/signClient", [this](Request& r, Response& w) { signClient(r, w); },
           {.name = "martiSignClient",
            .summary = "Sign a certificate request; the certificate and its chain as PKCS#12",
            .maxBody = kMaxRequestBytes,
            .blocking = true,
            .password = check(false)});
  add.user("GET /Marti/api/tls/profile/enrollment",
           [this](Request& r, Response& w) { enrollmentProfile(r, w); },
           {.name = "martiEnrollmentProfile",
            .summary = "The enrollment profile of a client",
            .blocking = true,
            .password = check(true)});
  add.admin("GET /Marti/api/tls/makeClientKeyStore",
            [this](Request& r, Response& w) { makeClientKeyStore(r, w); },
            {.name = "martiMakeKeyStore",
             .summary = "A new key and certificate for a user as PKCS#12",
             .blocking = true});
}

Result<IdentityPtr> Enrollment::checkCredentials(const Request& r, std::string_view address,
                                                 std::string_view user, std::string_view password,
                                                 bool grace) {
  if (grace) {
    // Before the directory's check: a code spent a moment ago is proven, and
    // its refusal there would count against the device's address.
    if (auto name = graceUser(tokenHash(password), user, r)) return d_.dir->Identity(*name, "token");
  }
  // Also reached when the code is remembered but the client UID does not fit; the directory then
  // decides as for any other password.
  return d_.dir->CheckPassword(address, user, password, PasswordUse::Enrollment);
}

void Enrollment::rememberSpent(std::string hash, std::string user, std::string clientUid) {
  auto t = steadyNow();
  std::lock_guard lk(mu_);
  // Drops expired entries and an older entry for the same code, so a hash occurs at most once.
  // graceUser relies on this when it stops at the first match.
  std::erase_if(spent_, [&](const Spent& s) { return s.until <= t || s.hash == hash; });
  // Entries are appended with the same grace period, so the front one expires first and is the one
  // to give up when 4096 are held.
  if (spent_.size() >= kMaxSpent) spent_.erase(spent_.begin());
  spent_.push_back({std::move(hash), std::move(user), std::move(clientUid), t + kSpentGrace});
}

std::optional<std::string> Enrollment::graceUser(std::string_view hash, std::string_view user,
                                                 const Request& r) {
  auto t = steadyNow();
  std::lock_guard lk(mu_);
  for (const Spent& s : spent_) {
    // The list holds hashes, so the code itself is not kept. An entry ends exactly at until: spent
    // at 10:00:00, it no longer counts at 10:05:00.
    if (s.until <= t || s.user != user || !constantTimeEqual(s.hash, hash)) continue;
    // The profile names its device; the settings need not, but a device
    // named there must be the one that signed.
    auto uid = r.query("clientUid");
    // Tied to the profile path registered in Routes; a change there must be made here too.
    bool needUid = r.path().ends_with("/profile/enrollment");
    // For a code spent by device "A", the profile route needs clientUid=A, while the settings
    // route accepts A or no UID and refuses "B". If the signing named no UID, any is accepted.
    if (!s.clientUid.empty() && (uid ? *uid != s.clientUid : needUid)) return std::nullopt;
    return s.user;
  }
  return std::nullopt;
}

std::expected<Issued, Refusal> Enrollment::signFromRequest(const IdentityPtr& id, std::string_view body,
                                                           std::string_view clientUid,
                                                           std::string_view secret) {
  // An identity without a user name cannot be the subject of a certificate, so it is refused
  // before any work is done.
  if (!id || id->Anon || id->Name.empty())
    return std::unexpected(Refusal{401, "sign in with your user name and password"});
  // Parsed before the code is reserved, so a malformed request leaves the code untouched.
  auto req = pki::ParseCertRequest(body);
  if (!req) return std::unexpected(Refusal{400, req.error().message()});
  // Sign-ins by password or certificate have no code to count, and the reserve, release and
  // consume steps are skipped for them.
  const bool code = id->Via == "token" && !id->TokenID.empty();
  if (code) {
    // Held before the slow signing starts: of two requests racing with a one-use code, the second
    // is refused here rather than after a certificate exists.
    if (auto st = d_.dir->ReserveToken(id->TokenID); !st)
      return std::unexpected(Refusal{401, "the enrollment code is used up or expired"});
  }
  // Every failure after the reservation must call this, or the held use would stay lost to the
  // user.
  auto giveBack = [&] {
    if (code) d_.dir->ReleaseToken(id->TokenID);
  };
  auto cfg = d_.config();
  // The name comes from the signed-in identity; a subject in the request does not decide whom the
  // certificate names.
  auto cert = d_.pki->IssueClient(req->publicKey, id->Name, static_cast<int>(cfg->certificates.clientDays),
                                  req->PEM());
  if (!cert) {
    giveBack();
    // An outside authority's refusal goes to the client as 502 with its message, since the user
    // may be able to act on it. Other errors are logged in detail and answered with a general 500.
    if (cert.error().Is(pki::ErrOutsideCA)) {
      d_.log.Warn("outside certificate authority refused", {{"user", id->Name}, {"err", cert.error()}});
      return std::unexpected(Refusal{502, cert.error().message()});
    }
    d_.log.Error("could not issue certificate", {{"user", id->Name}, {"err", cert.error()}});
    return std::unexpected(Refusal{500, "could not issue the certificate"});
  }
  CertRecord rec = newCertRecord(*cert, clientUid, "enroll", now());
  if (auto st = d_.dir->RecordCert(id->Name, rec); !st) {
    // A certificate nobody can revoke with its user's must not stay usable.
    (void)d_.dir->RevokeCert(rec.serial);
    giveBack();
    d_.log.Error("could not record issued certificate",
                 {{"user", id->Name}, {"serial", rec.serial}, {"err", st.error()}});
    return std::unexpected(Refusal{500, "could not record the issued certificate"});
  }
  // Consumed only now that the certificate is recorded, so no failure above costs the user a code.
  if (code) {
    (void)d_.dir->ConsumeToken(id->TokenID);
    // Remembered with the UID from this signing, so that the same device can fetch its profile
    // with the code it has just used up.
    if (!secret.empty()) rememberSpent(tokenHash(secret), id->Name, std::string(clientUid));
  }
  d_.log.Info("certificate issued",
              {{"user", id->Name}, {"serial", rec.serial}, {"clientUid", clientUid}, {"source", "enroll"}});
  return Issued{*cert, d_.pki->IssuerChain()};
}

// On nullopt the refusal is already in w, so callers must return without writing to it.
std::optional<Issued> Enrollment::sign(Request& r, Response& w) {
  std::string uid = r.query("clientUid").value_or("");
  if (!validClientUid(uid)) {
    writeText(w, 400, "invalid clientUid");
    return std::nullopt;
  }
  if (auto v = r.query("version"); v && !v->empty()) {
    // The client chooses this text, so at most 64 bytes are logged, cut where no UTF-8 character
    // is split.
    d_.log.Debug("enrollment request",
                 {{"clientUid", uid}, {"version", v->substr(0, utf8::CutBoundary(*v, 64))}});
  }
  IdentityPtr id = identityOf(r);
  // Taken from the header again because the identity carries no code. An ordinary password is not
  // passed on.
  std::string secret = id && id->Via == "token" ? basicPassword(r) : std::string();
  auto issued = signFromRequest(id, r.body(), uid, secret);
  if (!issued) {
    if (issued.error().status == 401) {
      // A 401 goes through the authenticator's own refusal rather than plain text, as it asks for
      // a sign-in.
      Authenticator::deny(w, r, issued.error().message);
    } else {
      writeText(w, issued.error().status, issued.error().message);
    }
    return std::nullopt;
  }
  return std::move(*issued);
}

void Enrollment::tlsConfig(Request&, Response& w) {
  auto cfg = d_.config();
  // TAK clients read the root by its prefixed name and the entries in the
  // default namespace, so both bindings are written as they expect them.
  std::string x = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  x += R"(<ns2:certificateConfig xmlns="http://bbn.com/marti/xml/config" xmlns:ns2="com.bbn.marti.config">)";
  x += "<nameEntries>";
  // Both values are free text from the configuration; unescaped, a quote or an ampersand would
  // break the attribute.
  x += R"(<nameEntry name="O" value=")" + xmlEscapeASCII(cfg->certificates.organization) + R"("/>)";
  x += R"(<nameEntry name="OU" value=")" + xmlEscapeASCII(cfg->certificates.unit) + R"("/>)";
  x += "</nameEntries></ns2:certificateConfig>";
  writeXML(w, 200, x);
}

void Enrollment::signClientV2(Request& r, Response& w) {
  // Once this returns a value the certificate is recorded and a code is spent; the rest only
  // shapes the answer.
  auto issued = sign(r, w);
  if (!issued) return;
  if (wantsXML(r)) {
    std::string x = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><enrollment>)";
    x += "<signedCert>" + b64(issued->cert.DER()) + "</signedCert>";
    // Numbered from the direct issuer upwards: a chain of two gives ca0 for the issuer and ca1 for
    // the one above it. The JSON form below uses the same names.
    for (size_t i = 0; i < issued->chain.size(); ++i)
      x += fmt::format("<ca{}>{}</ca{}>", i, b64(issued->chain[i].DER()), i);
    x += "</enrollment>";
    writeXML(w, 200, x);
    return;
  }
  boost::json::object o;
  o["signedCert"] = b64(issued->cert.DER());
  for (size_t i = 0; i < issued->chain.size(); ++i) o[fmt::format("ca{}", i)] = b64(issued->chain[i].DER());
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void Enrollment::signClient(Request& r, Response& w) {
  auto issued = sign(r, w);
  if (!issued) return;
  // The client's own certificate comes first, then its issuers. No private key is included: the
  // request brought just the public key, and the client holds the other half.
  std::vector<pki::Certificate> certs{issued->cert};
  certs.insert(certs.end(), issued->chain.begin(), issued->chain.end());
  auto p12 = pki::EncodeTrustStore(certs, d_.config()->certificates.password, issued->cert.CommonName());
  if (!p12) {
    d_.log.Error("could not encode the signed certificate", {{"err", p12.error()}});
    writeText(w, 500, "could not encode the signed certificate");
    return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/x-pkcs12");
  // Keeps caches from storing a file made for one client.
  w.set(http::field::cache_control, "no-store");
  w.body() = std::move(*p12);
}

void Enrollment::enrollmentProfile(Request& r, Response& w) {
  std::string uid = r.query("clientUid").value_or("");
  if (!validClientUid(uid)) return writeText(w, 400, "invalid clientUid");
  // With no profile function set, the result is a success without a value and ends in the 204
  // below, not in an error.
  auto zip = d_.profile ? d_.profile(r, uid) : Result<std::optional<std::string>>(std::nullopt);
  if (!zip) {
    d_.log.Error("could not build enrollment profile", {{"err", zip.error()}});
    return writeText(w, 500, "could not build enrollment profile");
  }
  // Two layers: zip itself failing is an error, while an empty optional inside means there is
  // nothing to hand out.
  if (!*zip) {
    w.result(http::status::no_content);
    w.body().clear();
    return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/zip");
  w.body() = std::move(**zip);
}

void Enrollment::makeClientKeyStore(Request& r, Response& w) {
  std::string cn = r.query("cn").value_or("");
  if (!validCommonName(cn)) return writeText(w, 400, "give the user name as cn (at most 64 characters)");
  // The certificate is recorded on this user below, so the user must exist before a key is made.
  if (!d_.dir->User(cn)) return writeText(w, 400, "no such user");
  auto cfg = d_.config();
  // Unlike signing, the key pair is made here and leaves in the PKCS#12 answer. No enrollment code
  // is involved, so nothing has to be reserved or given back.
  auto p12 = d_.pki->NewClientP12(cn, static_cast<int>(cfg->certificates.clientDays));
  if (!p12) {
    if (p12.error().Is(pki::ErrOutsideCA)) return writeText(w, 502, p12.error().message());
    d_.log.Error("could not issue certificate", {{"user", cn}, {"err", p12.error()}});
    return writeText(w, 500, "could not issue the certificate");
  }
  CertRecord rec = newCertRecord(p12->cert, "", "keystore", now());
  // As in signFromRequest, a certificate that cannot be recorded is revoked and not handed out.
  if (auto st = d_.dir->RecordCert(cn, rec); !st) {
    (void)d_.dir->RevokeCert(rec.serial);
    d_.log.Error("could not record issued certificate",
                 {{"user", cn}, {"serial", rec.serial}, {"err", st.error()}});
    return writeText(w, 500, "could not record the issued certificate");
  }
  d_.log.Info("certificate issued",
              {{"user", cn}, {"serial", rec.serial}, {"clientUid", ""}, {"source", "keystore"}});
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/x-pkcs12");
  // validCommonName lets quotes and slashes through, so the name goes through safeFileName before
  // it enters the quoted header value.
  w.set(http::field::content_disposition, "attachment; filename=\"" + safeFileName(cn) + ".p12\"");
  w.set(http::field::cache_control, "no-store");
  w.body() = std::move(p12->p12);
}

}  // namespace kelb::server
