// What a person needs to connect a TAK client: the server's addresses and
// connection strings, enrollment codes with their links and QR codes, QR
// images of any text, connection packages, one-time download links to
// them, and the CA certificate and truststore.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "qr/qr.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"
#include "server/http/auth.hpp"
#include "server/http/content.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

// Counted in bytes, not characters, so 1000 two-byte UTF-8 characters already fill it. It stays
// under the 2331 bytes that the largest QR symbol holds at level M.
constexpr std::size_t kMaxQRData = 2000;
// The most devices one enrollment code may enroll.
constexpr std::int64_t kMaxEnrollUses = 1000;
// Sent for a malformed, unknown, expired or used-up token alike, so the answer does not tell which
// of them it was.
constexpr std::string_view kLinkGone = "this download link has expired or was already used";
// NewSecret(24): 32 characters of unpadded base64url.
constexpr std::size_t kLinkTokenLength = 32;

// Zero and empty mean "not given": apiEnrollToken then takes the caller's name, the configured
// address, 24 hours and one use.
struct EnrollBody {
  std::string user, host;
  std::int64_t hours = 0, uses = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("user", &EnrollBody::user), json::field("host", &EnrollBody::host),
                      json::field<SaturatingInt>("hours", &EnrollBody::hours),
                      json::field<SaturatingInt>("uses", &EnrollBody::uses)};
  }
};

// Empty and zero fields fall back as well: type to "cert" and user to the caller in
// apiPackageLink, host to the configured address and minutes to 30 in packageLink. The plain flag
// has an effect only for a "tcp" package.
struct LinkBody {
  std::string type, user, host;
  std::int64_t minutes = 0;
  bool plain = false;
  static constexpr auto fields() {
    return std::tuple{json::field("type", &LinkBody::type), json::field("user", &LinkBody::user),
                      json::field("host", &LinkBody::host),
                      json::field<SaturatingInt>("minutes", &LinkBody::minutes),
                      json::field("plain", &LinkBody::plain)};
  }
};

// True only when the whole string parses as an IPv6 or dotted IPv4 address. A bracketed form such
// as "[::1]" does not parse and counts as a name. apiConnect uses this to withhold enrollTrusted
// from bare addresses.
bool isIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 || inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// The closed list of package types. apiPackage and packageLink both check it before a type gets as
// far as buildPackage, so a new type has to be added here, and to carriesKey if it holds a private
// key.
bool knownKind(std::string_view kind) {
  return kind == "cert" || kind == "enroll" || kind == "tcp";
}

std::string unknownKind(std::string_view kind) {
  return fmt::format("unknown package type {}", quoteText(kind));
}

// The caller may act for user: signed in, and the user or an administrator.
bool actsFor(const IdentityPtr& id, std::string_view user) {
  return id && !id->Anon && (id->Admin || asciiLower(id->Name) == asciiLower(user));
}

// The plain TCP port as text, empty when there is none. The alternate port counts only when the
// main one is exactly zero: tcp 0 with tcpAlt 8088 gives "8088". Callers read an empty result as
// "plain TCP is off".
std::string streamPort(const Ports& p) {
  const std::int64_t port = p.tcp != 0 ? p.tcp : p.tcpAlt;
  return port > 0 ? std::to_string(port) : std::string();
}

// A failure of the package builder that the caller's input caused.
bool callerFault(const Error& e) {
  return e.Is(ErrBadHost) || e.Is(ErrTCPOff) || e.Is(ErrTLSOff) || e.Is(ErrUserRequired) ||
         e.Is(ErrNoPackageHost) || e.Is(ErrNoSuchUser);
}

// A package with a certificate carries its private key and the package
// password: it never crosses the network in clear.
constexpr std::string_view kHTTPSOnly = "connection packages with a certificate are only served over HTTPS";

bool carriesKey(std::string_view kind) {
  return kind == "cert";
}

// Whether the request came over a listener without TLS: not one served in
// process, and not one a trusted TLS proxy passed on.
bool inClear(const Request& r) {
  if (r.tls || r.listener.empty()) return false;
  return !forwardedHTTPS(r);
}

// The body has to be in place before prepare_payload, which works out Content-Length from it.
// Without a disposition the header is left out, as for the QR images, which browsers can then show
// in place.
void sendBytes(Response& w, std::string_view type, std::string body, std::string_view disposition = {}) {
  w.result(http::status::ok);
  w.set(http::field::content_type, type);
  if (!disposition.empty()) w.set(http::field::content_disposition, disposition);
  w.body() = std::move(body);
  w.prepare_payload();
}

}  // namespace

// Text that cannot be encoded gives an empty string instead of an error, so the JSON replies built
// from it still go out, with an empty picture field.
std::string qrSVG(std::string_view text) {
  auto code = qr::EncodeBytes(text, qr::LevelM);
  return code ? code->SVG(6, 4) : std::string();
}

Status SaturatingInt::Encode(std::string& out, const std::int64_t& v) {
  out += std::to_string(v);
  return Ok();
}

// Reads a whole number and pins one that is too large to the nearest limit, so that the callers'
// range checks deal with it and the request is not refused. For example 99999999999999999999
// becomes INT64_MAX, which apiEnrollToken turns into 1000 uses or the default 24 hours.
Status SaturatingInt::Decode(json::Reader& r, std::int64_t& v) {
  const json::Kind k = r.Peek();
  // A null leaves v as it was, so a body field keeps its initial zero and counts as not given.
  if (k == json::Kind::kNull) return r.ReadNull();
  if (k != json::Kind::kNumber) return Fail(r.TypeError(json::KindName(k), "int64"));
  std::string_view lit;
  if (auto st = r.ReadNumber(lit); !st) return st;
  std::int64_t tmp = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), tmp);
  // from_chars reports overflow but still moves p past all the digits. Only a literal that is
  // digits to its end may saturate; "1.5" or "1e3" stops after the 1, leaves p short of the end
  // and fails as a type error below.
  if (ec == std::errc::result_out_of_range && p == lit.data() + lit.size()) {
    tmp = lit.starts_with('-') ? INT64_MIN : INT64_MAX;
  } else if (ec != std::errc() || p != lit.data() + lit.size()) {
    return Fail(r.TypeError(fmt::format("number {}", lit), "int64"));
  }
  v = tmp;
  return Ok();
}

// Candidates come in order of preference: configured address, ACME domain, extra names, then the
// machine's own addresses. The first spelling of a name wins, so "TAK.example.org" followed by
// "tak.example.org" yields just the former.
std::vector<std::string> Dashboard::connectHosts(const Config& cfg) const {
  std::vector<std::string> in;
  in.push_back(cfg.address);
  in.push_back(cfg.acmeDomain);
  in.insert(in.end(), cfg.extraNames.begin(), cfg.extraNames.end());
  std::vector<std::string> own = d_.localIPs ? d_.localIPs() : LocalIPs();
  in.insert(in.end(), own.begin(), own.end());
  std::vector<std::string> out, seen;
  for (const std::string& h : in) {
    std::string t(utf8::TrimSpace(h));
    if (t.empty()) continue;
    std::string lower = asciiLower(t);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(std::move(t));
  }
  return out;
}

// Reports what a client needs for one host, either the one asked for in the query or the
// configured address. A service whose port is off gets an empty string instead of a missing key,
// so each key is present in every successful reply.
void Dashboard::apiConnect(Request& r, Response& w) {
  auto cfg = config();
  const Ports& p = cfg->ports;
  const std::string asked = r.query("host").value_or("");
  if (!asked.empty() && !CheckHost(asked)) return apiError(w, 400, ErrBadHost.text);
  const std::string host = asked.empty() ? cfg->address : asked;
  // The URL form goes into the links only. The "host:port:ssl" and "host:port:tcp" strings further
  // down take the plain host.
  const std::string urlHost = HostForURL(host);
  // Yields an empty string when the wanted port is off, no builder is set or the builder fails.
  // The port test differs by kind: TCP goes through streamPort and so accepts the alternate port,
  // while TLS looks at p.tls alone.
  auto itak = [&](bool tcp) -> std::string {
    if ((tcp ? streamPort(p).empty() : p.tls <= 0) || !d_.itakString) return {};
    auto s = d_.itakString(host, tcp);
    return s ? *s : std::string();
  };
  std::string websocket;
  if (p.websocket > 0) {
    if (asked.empty() && forwardedHTTPS(r)) {
      // Behind a TLS proxy the browser reaches the server under the name it asked for.
      std::string own = d_.hostOf ? d_.hostOf(r) : cfg->address;
      // The name taken from the request may be malformed, so it has to pass CheckHost before it is
      // put into a URL; otherwise the configured address stands in.
      if (!CheckHost(own)) own = cfg->address;
      websocket = "wss://" + HostForURL(own) + "/";
    } else {
      websocket = fmt::format("ws://{}:{}/", urlHost, p.websocket);
    }
  }
  std::shared_ptr<pki::PKI> ca = d_.pki ? d_.pki() : nullptr;
  auto [trusted, source] = d_.enrollTrust ? d_.enrollTrust() : std::pair<bool, std::string>{false, ""};
  std::vector<std::string> hosts = connectHosts(*cfg);

  bj::object o;
  o["name"] = cfg->name;
  o["host"] = host;
  o["hosts"] = bj::array(hosts.begin(), hosts.end());
  auto ports = json::ToValue(p);
  o["ports"] = ports ? std::move(*ports) : bj::value(bj::object());
  o["itak"] = itak(false);
  o["itakTcp"] = itak(true);
  o["tlsConnect"] = p.tls > 0 ? fmt::format("{}:{}:ssl", host, p.tls) : std::string();
  o["tcpConnect"] = streamPort(p).empty() ? std::string() : fmt::format("{}:{}:tcp", host, streamPort(p));
  o["enrollUrl"] = p.enroll > 0 ? fmt::format("https://{}:{}", urlHost, p.enroll) : std::string();
  o["dashboardUrl"] = p.enroll > 0 ? fmt::format("https://{}:{}/", urlHost, p.enroll) : std::string();
  o["websocketUrl"] = websocket;
  o["caFingerprint"] = ca ? pki::Fingerprint(ca->CA().Cert) : std::string();
  o["truststorePassword"] = cfg->certificates.password;
  o["allowAnonymous"] = cfg->allowAnonymous;
  // Needs both a trusted enrollment certificate and a host that is a name. With a bare IP address
  // as host this is false whatever enrollTrust reports.
  o["enrollTrusted"] = trusted && !isIPLiteral(host);
  o["enrollTrustSource"] = source;
  writeJSON(w, 200, bj::value(std::move(o)));
}

// Makes a code for the caller, or for another user if the caller is an administrator. Permission
// and host are settled before CreateToken, since a refusal after it would leave a code behind that
// nobody was given.
void Dashboard::apiEnrollToken(Request& r, Response& w) {
  EnrollBody body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  IdentityPtr id = identityOf(r);
  const std::string user = body.user.empty() ? (id ? id->Name : std::string()) : body.user;
  if (!actsFor(id, user)) return apiError(w, 403, "you can only create enrollment codes for yourself");
  auto cfg = config();
  const std::string host = body.host.empty() ? cfg->address : body.host;
  // Checked before the code exists: a host that breaks the link makes nothing.
  // No host at all (none asked, none configured) leaves the links' host empty.
  if (!host.empty() && !CheckHost(host)) return apiError(w, 400, ErrBadHost.text);
  // Out of range means the default, not the nearest limit: 720 hours (30 days) is kept, but 721
  // and 0 both become 24.
  const std::int64_t hours = body.hours < 1 || body.hours > 720 ? 24 : body.hours;
  // A code enrolls one device unless more are asked for, and never more
  // than kMaxEnrollUses: no code is good for any number of devices.
  const std::int64_t uses = std::clamp<std::int64_t>(body.uses, 1, kMaxEnrollUses);
  auto tok = d_.dir->CreateToken(user, "enroll", "enrollment code", std::chrono::hours(hours), uses);
  // An unknown user is the caller's mistake and gives 400; anything else that goes wrong in the
  // directory gives 500.
  if (!tok) return apiError(w, tok.error().Is(ErrNoSuchUser) ? 400 : 500, tok.error());
  // The links are extras. If a builder is absent or fails, its link and QR code stay empty and the
  // code itself is still returned, because it already exists.
  std::string atak, itak;
  if (d_.atakEnrollURI) {
    if (auto a = d_.atakEnrollURI(host, user, tok->secret)) atak = std::move(*a);
  }
  if (d_.itakString && cfg->ports.tls > 0) {
    if (auto s = d_.itakString(host, false)) itak = std::move(*s);
  }
  bj::object o;
  o["user"] = user;
  o["token"] = tok->secret;
  o["expires"] = RFC3339Time(tok->token.expires.ToSys());
  o["uses"] = uses;
  o["atak"] = atak;
  o["itak"] = itak;
  o["atakQR"] = atak.empty() ? std::string() : qrSVG(atak);
  o["itakQR"] = itak.empty() ? std::string() : qrSVG(itak);
  writeJSON(w, 200, bj::value(std::move(o)));
}

void Dashboard::apiQR(Request& r, Response& w) {
  const std::string data = r.query("data").value_or("");
  if (data.empty() || data.size() > kMaxQRData)
    return apiError(w, 400, "data parameter is required (up to 2000 characters)");
  auto code = qr::EncodeBytes(data, qr::LevelM);
  if (!code) return apiError(w, 400, code.error());
  // Only the exact value "png" selects PNG; any other format, or none, gets SVG.
  if (r.query("format").value_or("") == "png") return sendBytes(w, "image/png", code->PNG(8, 4));
  sendBytes(w, "image/svg+xml", code->SVG(6, 4));
}

void Dashboard::sendPackage(Response& w, const Package& pkg) {
  sendBytes(w, "application/zip", pkg.data, attachmentDisposition(pkg.fileName));
}

// Builds a package and sends it in the same reply. The checks run in a fixed order: who is asking,
// whether the type is known, whether the connection may carry a key, and only then the build, so a
// refused request never reaches the builder.
void Dashboard::apiPackage(Request& r, Response& w) {
  IdentityPtr id = identityOf(r);
  auto cfg = config();
  // The dereference is sound because it is reached only when the query gave a non-empty type.
  const std::string kind = r.query("type").value_or("").empty() ? "cert" : *r.query("type");
  std::string user = r.query("user").value_or("");
  if (user.empty() && id) user = id->Name;
  std::string host = r.query("host").value_or("");
  if (host.empty()) host = cfg->address;
  // A plain TCP package carries no certificate and no secret.
  if (kind != "tcp" && !actsFor(id, user))
    return apiError(w, 403, "you can only download your own connection package");
  if (!knownKind(kind)) return apiError(w, 400, unknownKind(kind));
  if (carriesKey(kind) && inClear(r)) {
    d_.log.Warn("connection package refused over plain HTTP", {{"type", kind},
                                                               {"user", user},
                                                               {"by", id ? id->Name : std::string()},
                                                               {"remote", requestIP(r, r.remote)}});
    return apiError(w, 403, kHTTPSOnly);
  }
  if (!d_.buildPackage) return apiError(w, 503, "connection packages are not available");
  auto pkg = d_.buildPackage(kind, user, host);
  if (!pkg) return apiError(w, callerFault(pkg.error()) ? 400 : 500, pkg.error());
  d_.log.Info("connection package downloaded", {{"type", kind},
                                                {"user", user},
                                                {"by", id ? id->Name : std::string()},
                                                {"remote", requestIP(r, r.remote)}});
  sendPackage(w, *pkg);
}

// Registers a one-use link and returns its URL; the package itself is built later, in
// downloadByLink. It does not look at who is asking: the caller must have settled that user may be
// acted for, as apiPackageLink does with actsFor. Status 400 stands for bad input, 409 for a port
// that is off and 429 for too many open links.
std::expected<MadeLink, Dashboard::LinkError> Dashboard::packageLink(std::string_view kind,
                                                                     std::string_view user,
                                                                     std::string_view host,
                                                                     std::int64_t minutes, bool plain) {
  auto cfg = config();
  const Ports& p = cfg->ports;
  if (!knownKind(kind)) return std::unexpected(LinkError{400, unknownKind(kind)});
  // A link whose package cannot be built is refused now, not at its download.
  if (kind == "tcp" ? streamPort(p).empty() : p.tls <= 0)
    return std::unexpected(LinkError{409, std::string(kind == "tcp" ? ErrTCPOff.text : ErrTLSOff.text)});
  const std::string h(host.empty() ? std::string_view(cfg->address) : host);
  if (h.empty()) return std::unexpected(LinkError{400, ErrNoPackageHost.text});
  if (!CheckHost(h)) return std::unexpected(LinkError{400, ErrBadHost.text});
  // 10080 minutes is seven days. Anything outside 1 to 10080 becomes 30, so 10081 gives half an
  // hour and not a week.
  if (minutes < 1 || minutes > 10080) minutes = 30;
  // Only a plain TCP package may cross the network in clear: the others
  // carry a certificate or the shared package password.
  std::string scheme = "https";
  // The enrollment port is preferred and the HTTPS port is the fallback. If a plain link is asked
  // for but the HTTP port is off, the link quietly stays on https.
  std::int64_t port = p.enroll > 0 ? p.enroll : p.https;
  if (kind == "tcp" && plain && p.http > 0) {
    scheme = "http";
    port = p.http;
  }
  if (port <= 0) return std::unexpected(LinkError{409, "turn on the enrollment or HTTPS port first"});

  const std::string token = NewSecret(24);
  // One reading of the clock serves both the new expiry and the sweep below, so the two agree on
  // what has expired.
  const auto t = now();
  DownloadLink link{std::string(kind), std::string(user), h, t + std::chrono::minutes(minutes), 1};
  {
    // Sweep, count and insert share one hold of linkMu_. Were it released between them, two
    // requests could both see room for one more link and go past kMaxLinksPerUser. Expired links
    // go first so that they do not count against the user.
    std::lock_guard lk(linkMu_);
    std::erase_if(links_, [&](const auto& kv) { return kv.second.expires <= t; });
    const auto mine =
        std::count_if(links_.begin(), links_.end(), [&](const auto& kv) { return kv.second.user == user; });
    if (static_cast<std::size_t>(mine) >= kMaxLinksPerUser)
      return std::unexpected(
          LinkError{429, "too many open download links; wait for some to expire or use them"});
    links_.emplace(token, link);
  }
  return MadeLink{fmt::format("{}://{}:{}/dl/{}", scheme, HostForURL(h), port, token), link.expires};
}

std::size_t Dashboard::linkCount() {
  std::lock_guard lk(linkMu_);
  return links_.size();
}

// Unlike apiPackage, this asks for a signed-in caller who may act for the user for every type,
// "tcp" included.
void Dashboard::apiPackageLink(Request& r, Response& w) {
  LinkBody body;
  if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  IdentityPtr id = identityOf(r);
  const std::string user = body.user.empty() ? (id ? id->Name : std::string()) : body.user;
  if (!actsFor(id, user)) return apiError(w, 403, "you can only create links for yourself");
  const std::string kind = body.type.empty() ? "cert" : body.type;
  auto made = packageLink(kind, user, body.host, body.minutes, body.plain);
  if (!made) return apiError(w, made.error().status, made.error().message);
  // The download URL travels as the value of one query parameter, so it has to be escaped. The QR
  // code holds this import link and not the bare URL, so scanning it leads to the TAK app.
  const std::string import = "tak://com.atakmap.app/import?url=" + escapeQuery(made->url);
  bj::object o;
  o["url"] = made->url;
  o["import"] = import;
  o["qr"] = qrSVG(import);
  o["expires"] = RFC3339Local(made->expires);
  writeJSON(w, 200, bj::value(std::move(o)));
}

// Here the token is the only credential: no identity is looked up. The use is taken under the lock
// before the package is built, and given back if the build fails.
void Dashboard::downloadByLink(Request& r, Response& w) {
  std::string_view token = r.path();
  // Bounded by the token's own length because remove_prefix past the end is undefined; a path
  // shorter than "/dl/" becomes empty and fails the length check.
  token.remove_prefix(std::min(token.size(), std::string_view("/dl/").size()));
  // Only a token as packageLink makes them is looked up at all.
  const bool wellFormed =
      token.size() == kLinkTokenLength && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
      });
  if (!wellFormed) return writeText(w, 404, kLinkGone);
  const std::string key(token);
  DownloadLink link;
  {
    std::lock_guard lk(linkMu_);
    auto it = links_.find(key);
    if (it == links_.end()) return writeText(w, 404, kLinkGone);
    // Expiry is tested here as well, since packageLink sweeps old links only when a new one is
    // made. An entry that has run out is dropped on the way.
    if (it->second.expires <= now() || it->second.uses <= 0) {
      links_.erase(it);
      return writeText(w, 404, kLinkGone);
    }
    // The https link typed with http: refused, and still good over https.
    if (carriesKey(it->second.kind) && inClear(r)) {
      d_.log.Warn("connection package refused over plain HTTP",
                  {{"type", it->second.kind}, {"user", it->second.user}, {"remote", requestIP(r, r.remote)}});
      return writeText(w, 403, kHTTPSOnly);
    }
    // Copied before the count goes down, so the copy still holds the full number of uses. For a
    // one-use link the map entry goes from 1 to 0 and is erased, while the copy keeps 1 for the
    // failure path below.
    link = it->second;
    if (--it->second.uses <= 0) links_.erase(it);
  }
  // Runs without linkMu_, so a slow build does not hold up other links. A second request for the
  // same one-use token already finds it gone by now.
  auto pkg = d_.buildPackage ? d_.buildPackage(link.kind, link.user, link.host)
                             : Result<Package>(Fail("connection packages are not available"));
  if (!pkg) {
    // The server failed, not the person: the link stays usable for a retry.
    std::lock_guard lk(linkMu_);
    auto it = links_.find(key);
    // Give the use back. If the entry survived, its count goes up by one; if it was erased, the
    // copy is put back with its old expiry, unless that has passed meanwhile.
    if (it != links_.end()) {
      it->second.uses++;
    } else if (link.expires > now()) {
      links_.emplace(key, link);
    }
    return writeTextError(w, 500, pkg.error());
  }
  d_.log.Info("connection package downloaded by link",
              {{"user", link.user}, {"remote", requestIP(r, r.remote)}});
  sendPackage(w, *pkg);
}

void Dashboard::apiCA(Request&, Response& w) {
  // The authority is fetched anew for each request, and the shared pointer keeps it alive until
  // the reply is filled.
  std::shared_ptr<pki::PKI> p = d_.pki ? d_.pki() : nullptr;
  if (!p) return apiError(w, 503, "the certificate authority is not open");
  sendBytes(w, "application/x-pem-file", p->CA().Cert.PEM(), "attachment; filename=\"kelb-tak-ca.pem\"");
}

void Dashboard::apiTrustStore(Request&, Response& w) {
  std::shared_ptr<pki::PKI> p = d_.pki ? d_.pki() : nullptr;
  if (!p) return apiError(w, 503, "the certificate authority is not open");
  // Building the store can fail on its own even with the authority open, hence a 500 here next to
  // the 503 above.
  auto ts = p->TrustStore();
  if (!ts) return apiError(w, 500, ts.error());
  sendBytes(w, "application/x-pkcs12", std::move(*ts), "attachment; filename=\"kelb-tak-truststore.p12\"");
}

}  // namespace kelb::server
