/*
 * Makes and redeems link codes, the texts by which one server hands another an account, a client
 * certificate and its CA. An invite checks the settings, finds or makes the account, issues and
 * records a certificate, then packs it all into a code. A join unpacks the code, opens the
 * certificate and adds a peer with two files in the links folder, inside one config change.
 * Encoder and parser must agree on keys and version. The handlers keep no state of their own
 * between calls: what lasts is in the directory, the config and that folder.
 */
#include "server/certs/links.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "pki/pkcs12.hpp"
#include "pki/pki.hpp"
#include "safe/atomic_file.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace bj = boost::json;

namespace {

// A value of another type counts as missing. The pointer goes into the object, so it is good only
// while that object lives unchanged.
const bj::string* text(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().as_string() : nullptr;
}

// Null or a non-array gives an empty list, and entries that are not strings or are empty are
// dropped: ["ops", "", 5] becomes ["ops"].
std::vector<std::string> stringList(const bj::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& g : v->as_array()) {
    if (g.is_string() && !g.as_string().empty()) out.emplace_back(g.as_string());
  }
  return out;
}

// The body as one JSON object, or the reply already written.
std::optional<bj::object> bodyObject(const Request& r, Response& w) {
  // The error code overload turns malformed JSON into the 400 below instead of an exception.
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body(), ec);
  if (ec || !v.is_object()) {
    apiError(w, 400, "send the request as a JSON object");
    return std::nullopt;
  }
  return std::move(v.as_object());
}

bool validTLSURL(std::string_view url) {
  if (!url.starts_with("tls://")) return false;
  std::string_view rest = url.substr(6);
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= rest.size()) return false;
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.find_first_of("/?#@ ") != std::string_view::npos) return false;
  // Five digits at most keep n at 99999 or below, so the sum cannot overflow; 0 and 70000 get
  // through the loop and fail the range check at its end.
  if (port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

// The keys must stay those ParseLinkCode looks up. Changing what they mean calls for a new "v", as
// the parser takes 1 alone.
std::string EncodeLinkCode(const LinkCode& c) {
  bj::object o;
  o["v"] = 1;
  o["server"] = c.server;
  o["url"] = c.url;
  o["user"] = c.user;
  o["p12"] = c.p12;
  o["password"] = c.password;
  o["ca"] = c.ca;
  o["expires"] = RFC3339Time(c.expires.ToSys());
  return std::string(kLinkCodePrefix) + base64Url(bj::serialize(o));
}

// Steps run from the outside in: prefix, base64url, JSON, version, then fields, so the error names
// the first layer that failed. Whitespace around a pasted code is dropped first.
Result<LinkCode> ParseLinkCode(std::string_view textIn) {
  std::string_view t = textIn;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.starts_with(kLinkCodePrefix)) return Fail("this is not a server link code");
  t.remove_prefix(kLinkCodePrefix.size());
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // Padding was stripped above, so a code that picked up trailing '=' signs still reads.
  auto raw = unbase64Url(t);
  if (!raw) return Fail("the link code is damaged (not base64url)");
  boost::system::error_code ec;
  bj::value v = bj::parse(*raw, ec);
  if (ec || !v.is_object()) return Fail("the link code is damaged (not a JSON object)");
  const bj::object& o = v.as_object();
  auto ver = o.find("v");
  if (ver == o.end() || !ver->value().is_int64()) return Fail("the link code has no version");
  // Checked before the other fields, so a code of a later format is reported as such and not as
  // one with a field missing.
  if (ver->value().as_int64() != 1) return Fail("the link code is of an unknown version");
  LinkCode c;
  // Each row ties a JSON key to the member of c it fills; the pointers are good because c outlives
  // the loop.
  struct Need {
    const char* key;
    std::string* into;
  } needs[] = {{"server", &c.server}, {"url", &c.url},           {"user", &c.user},
               {"p12", &c.p12},       {"password", &c.password}, {"ca", &c.ca}};
  for (const auto& n : needs) {
    const bj::string* s = text(o, n.key);
    if (!s) return Failf("the link code has no {}", n.key);
    *n.into = std::string(*s);
  }
  // The loop lets empty strings through, so the two values a link cannot do without are tested
  // here.
  if (c.user.empty() || c.p12.empty()) return Fail("the link code has no certificate");
  if (!validTLSURL(c.url)) return Fail("the link code's URL is not tls://host:port");
  const bj::string* exp = text(o, "expires");
  if (!exp) return Fail("the link code has no end of validity");
  auto when = cot::ParseTime(*exp);
  if (!when) return Fail("the link code's end of validity is not a time");
  c.expires = *when;
  return c;
}

// The handlers capture this object, so it must outlive the routes. Both bodies are limited to 64
// << 10 = 65536 bytes, which has to hold a whole code on join.
void Links::Routes(const RouteAdders& add) {
  add.admin("POST /api/links/invite", [this](Request& r, Response& w) { apiLinkInvite(r, w); },
            {.name = "apiLinkInvite",
             .summary = "Invite another server with a link code",
             .maxBody = kMaxBody,
             .blocking = true});
  add.admin("POST /api/links/join", [this](Request& r, Response& w) { apiLinkJoin(r, w); },
            {.name = "apiLinkJoin",
             .summary = "Link to another server with its code",
             .maxBody = kMaxBody,
             .blocking = true});
}

// Settings and name are checked before the directory is touched, so an invite refused for them
// leaves no account behind. Inviting the same name again reuses its link account and issues a
// further certificate.
void Links::apiLinkInvite(Request& r, Response& w) {
  auto body = bodyObject(r, w);
  if (!body) return;
  std::string name;
  if (const bj::string* n = text(*body, "name")) name = std::string(utf8::TrimSpace(*n));
  auto groupsIt = body->find("groups");
  std::vector<std::string> groups = stringList(groupsIt == body->end() ? nullptr : &groupsIt->value());
  auto cfg = d_.config();
  if (name.empty()) return apiError(w, 400, "give the other server a name, for example hq or partner-team");
  if (!ValidUserName(name))
    return apiError(w, 400, "a server name may use letters, digits, '.', '_', '@' and '-' (1-64 characters)");
  if (cfg->ports.tls <= 0)
    return apiError(w, 400, "the TAK SSL port is turned off; turn it on under Settings, Ports first");
  if (cfg->address.empty())
    return apiError(
        w, 400,
        "set the public address of this server under Settings, General first, so the other server can "
        "reach it");
  // Only an account already marked as a link may be reused; otherwise the code would hand another
  // server the identity of an ordinary user.
  if (auto u = d_.dir->User(name)) {
    if (!u->link)
      return apiError(
          w, 400,
          fmt::format("a user named {} already exists and is not a server link; choose another name", name));
    // An empty list leaves the groups of an existing link as they are.
    if (!groups.empty()) {
      if (auto st = d_.dir->SetGroups(name, groups, groups); !st) return apiError(w, 500, st.error());
    }
  } else {
    // The random secret is not kept or answered: the callback clears the hash. It also sets the
    // mark that the reuse check above reads on a later invite.
    auto made = d_.dir->AddUserWith(name, NewSecret(24), false, groups, [](User& u) {
      u.link = true;
      u.hash.clear();  // the link signs in with its certificate only
    });
    if (!made) return apiError(w, 400, made.error());
  }
  auto p12 = d_.pki->NewClientP12(name, static_cast<int>(cfg->certificates.clientDays));
  // A failure of the outside CA is answered with 502, one of this server with 500.
  if (!p12) return apiError(w, p12.error().Is(pki::ErrOutsideCA) ? 502 : 500, p12.error());
  CertRecord rec = newCertRecord(p12->cert, "", "link", now());
  // The code is built only after the certificate is on record under the account, so none is handed
  // out that the directory could not store.
  if (auto st = d_.dir->RecordCert(name, rec); !st) {
    (void)d_.dir->RevokeCert(rec.serial);
    return apiError(w, 500, "could not record the issued certificate");
  }
  LinkCode c;
  c.server = cfg->name;
  c.url = fmt::format("tls://{}:{}", HostForURL(cfg->address), cfg->ports.tls);
  c.user = name;
  std::string b;
  json::AppendBase64(b, p12->p12);
  c.p12 = std::move(b);
  // The PKCS#12 password travels in the code, as the joining side needs it to open the file.
  c.password = cfg->certificates.password;
  c.ca = d_.pki->CA().CertPEM;
  // The code ends with its certificate, so a code that is still accepted does not carry an expired
  // one.
  c.expires = cot::Time::FromSys(p12->cert.NotAfter());
  // Account and serial are enough to find the certificate; the code itself holds a private key and
  // stays out of the log.
  d_.log.Info("server link invited", {{"user", name}, {"serial", rec.serial}});
  bj::object out;
  out["code"] = EncodeLinkCode(c);
  out["user"] = name;
  out["url"] = c.url;
  out["expires"] = RFC3339Time(c.expires.ToSys());
  writeJSON(w, 200, bj::value(std::move(out)));
}

// Everything that can be checked from the code alone is checked before the config change starts.
// Inside the change the code is tested for earlier use, a free name is picked, the new config is
// validated and the files are written.
void Links::apiLinkJoin(Request& r, Response& w) {
  auto body = bodyObject(r, w);
  if (!body) return;
  const bj::string* codeText = text(*body, "code");
  auto code = ParseLinkCode(codeText ? std::string_view(*codeText) : std::string_view());
  if (!code) return apiError(w, 400, code.error());
  // A code whose end is exactly now is already refused.
  if (code->expires.ToSys() <= now().ToSys())
    return apiError(w, 400, "the link code has expired; ask for a new one");
  // The CA text is compared byte for byte, which stops a server from linking to itself.
  if (code->ca == d_.pki->CA().CertPEM) return apiError(w, 400, "this link code was made by this server");
  std::string der;
  if (!json::DecodeBase64(code->p12, der)) return apiError(w, 400, "the link code is damaged (certificate)");
  auto p12 = pki::DecodePKCS12(der, code->password);
  if (!p12 || !p12->Key || !p12->Cert)
    return apiError(w, 400, "the link code's certificate cannot be opened");
  auto caCerts = pki::ParseCertPEM(code->ca);
  if (!caCerts) return apiError(w, 400, "the link code's certificate authority is not valid");
  auto keyPem = pki::KeyPEM(p12->Key);
  if (!keyPem) return apiError(w, 500, keyPem.error());

  std::string wanted;
  if (const bj::string* n = text(*body, "name")) wanted = std::string(utf8::TrimSpace(*n));
  // Without a name in the request, the link takes the inviting server's own name.
  if (wanted.empty()) wanted = code->server;
  std::string base = safeFileName(wanted);
  auto groupsIt = body->find("groups");
  std::vector<std::string> groups = stringList(groupsIt == body->end() ? nullptr : &groupsIt->value());

  // Declared outside the change because the reply and the clean-up after it need what was chosen
  // inside.
  std::string name, certFile, trustFile, usedBy;
  const std::filesystem::path dir = std::filesystem::path(d_.dataDir) / "links";
  const std::string certPem = p12->Cert.PEM();
  Status st = d_.updateConfig([&](Config& c) -> Status {
    // A code is good for one link: its certificate, once written for a link
    // here, stays in the folder even when that link is removed. Checked
    // inside the change, so two joins of one code at once make one link.
    std::error_code dec;
    // Before the first join the folder may not exist; the error code then ends the loop at once
    // instead of throwing.
    for (std::filesystem::directory_iterator it(dir, dec), end; !dec && it != end; it.increment(dec)) {
      const std::string file = it->path().filename().string();
      // Next to hq.pem, which holds certificate and key, hq-ca.pem holds the other server's CA and
      // is no sign of a used code.
      if (!file.ends_with(".pem") || file.ends_with("-ca.pem")) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string head(certPem.size(), '\0');
      // A link file starts with its certificate, so reading just that many bytes is enough to
      // compare. A shorter file fails the read and does not match.
      if (in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == certPem) {
        // "hq.pem" gives "hq"; a peer that still points at the file replaces this with its current
        // name.
        usedBy = file.substr(0, file.size() - 4);
        for (const auto& p : c.peers) {
          if (p.certFile == it->path().string()) usedBy = p.name;
        }
        // This text does not reach the client: usedBy is set, so the 409 below answers first.
        return Fail("used");
      }
    }
    // A name is taken by a peer or by a leftover file, so the files of a removed link are not
    // overwritten. With hq and hq-2 taken, the loop below settles on hq-3.
    auto taken = [&](const std::string& n) {
      for (const auto& p : c.peers)
        if (p.name == n) return true;
      std::error_code ec;
      return std::filesystem::exists(dir / (n + ".pem"), ec);
    };
    name = base;
    for (int i = 2; taken(name); ++i) name = fmt::format("{}-{}", base, i);
    certFile = (dir / (name + ".pem")).string();
    trustFile = (dir / (name + "-ca.pem")).string();
    PeerConfig p;
    p.name = name;
    p.url = code->url;
    p.enabled = true;
    p.groups.assign(groups.begin(), groups.end());
    p.certFile = certFile;
    p.trustFile = trustFile;
    c.peers.push_back(std::move(p));
    // Runs before any file is written, so a config that fails here has put nothing on disk.
    if (auto v = validateConfig(c); !v) return v;
    // The files are written inside the change, before it is saved, so no
    // saved link points at files that are not there; a refused change
    // removes them again below.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // Certificate first, then key: the search for used codes compares the start of the file. Mode
    // 0600 because the key is in it.
    if (auto s = safe::WriteFileAtomic(certFile, p12->Cert.PEM() + *keyPem, 0600); !s) return s;
    return safe::WriteFileAtomic(trustFile, code->ca, 0600);
  });
  if (!usedBy.empty())
    return apiError(
        w, 409,
        fmt::format("this link code was already used here (link {}); a code makes one link, so ask "
                    "the other server for a new one",
                    usedBy));
  if (!st) {
    std::error_code ec;
    // The paths are empty if the change was refused before a name was picked, and then there is
    // nothing to remove.
    if (!certFile.empty()) std::filesystem::remove(certFile, ec);
    if (!trustFile.empty()) std::filesystem::remove(trustFile, ec);
    return apiError(w, 400, st.error());
  }
  d_.log.Info("server link joined", {{"name", name}, {"url", code->url}});
  bj::object out;
  out["name"] = name;
  out["url"] = code->url;
  writeJSON(w, 200, bj::value(std::move(out)));
}

}  // namespace kelb::server
