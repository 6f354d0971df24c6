/*
 * Runs the server's certificate authority and what is issued under it: the server, self-test and
 * client certificates and the trust store. OpenPKI loads or creates the authority, then has
 * EnsureServer provide a server certificate before it returns the object. mu_ guards the settings,
 * the outside CA's state and the objects handed out. issueMu_ lets one thread at a time check,
 * issue and save the files. Where both are needed issueMu_ is taken first, and an order the other
 * way round could deadlock.
 */
#include "pki/pki.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "pki/files.hpp"
#include "pki/ossl.hpp"
#include "pki/pkcs12.hpp"
#include "pki/spare_keys.hpp"

namespace kelb::pki {

namespace {

using Clock = std::chrono::system_clock;
constexpr auto kDay = std::chrono::hours(24);
// A certificate with this much life left, or less, is replaced the next time it is checked;
// nothing here runs on a timer.
constexpr auto kServerRenewBefore = 30 * kDay;
constexpr auto kSelfTestRenewBefore = 7 * kDay;
constexpr int kSelfTestDays = 365;
constexpr int kClientKeyBits = 2048;
constexpr std::string_view kSelfTestName = "kelb-tak-selftest";

std::string lower(std::string_view s) {
  std::string out(s);
  // The character functions are undefined for negative values, which a plain char above 127 can
  // be, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The canonical text of an IP address, or empty when s is none.
std::string canonicalIP(std::string_view s) {
  std::string t(s);
  // Takes the brackets off an address written as in a URL, such as "[::1]".
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  // Parsing to bytes and printing again gives one spelling per address, so that "0:0:0:0:0:0:0:1"
  // and "::1" compare equal.
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  return {};
}

// Checks a name label by label: 1 to 63 characters each, 253 in all, letters, digits, hyphens and
// underscores, with no hyphen at either end. A "*" may stand only as the whole first label, so
// "*.example.org" passes and "a.*.org" does not.
bool validDNSName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  bool first = true;
  // The <= matters for a trailing dot: "host." yields a last, empty label and is refused.
  // ServerCertNames takes one such dot off beforehand.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!(first && label == "*")) {
      if (label.front() == '-' || label.back() == '-') return false;
      for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    first = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

struct Loaded {
  Certificate cert;
  PrivateKey key;
};

// Reads a certificate and key pair; an empty result when either file is missing.
Result<std::optional<Loaded>> loadPair(const std::filesystem::path& certPath,
                                       const std::filesystem::path& keyPath) {
  std::error_code ec;
  if (!std::filesystem::exists(certPath, ec) || !std::filesystem::exists(keyPath, ec)) return std::nullopt;
  auto certPem = ReadFile(certPath);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = ReadFile(keyPath);
  if (!keyPem) return std::unexpected(keyPem.error());
  auto certs = ParseCertPEM(*certPem);
  // The path is added because EnsureServer logs this message as its reason for issuing anew.
  if (!certs) return std::unexpected(certs.error().Wrap(certPath.string()));
  auto key = ParseKeyPEM(*keyPem);
  if (!key) return std::unexpected(key.error().Wrap(keyPath.string()));
  // Takes the first certificate of the file. Whether the key belongs to it is left for the caller
  // to check.
  return Loaded{certs->front(), *key};
}

// Each write is atomic but the pair is not. With the key written first, a stop in between leaves a
// new key beside an old certificate or none, which the next check sees as a mismatch or a missing
// file and answers with a new pair. Only the owner can read the key.
Status savePair(const std::filesystem::path& certPath, const std::filesystem::path& keyPath,
                const Certificate& cert, const PrivateKey& key) {
  auto keyPem = KeyPEM(key);
  if (!keyPem) return std::unexpected(keyPem.error());
  if (auto s = WriteFileAtomic(keyPath, *keyPem, 0600); !s) return s;
  return WriteFileAtomic(certPath, cert.PEM(), 0644);
}

std::string joined(const CertNames& n) {
  std::string s;
  for (const auto& v : n.dns) s += (s.empty() ? "" : ",") + v;
  for (const auto& v : n.ips) s += (s.empty() ? "" : ",") + v;
  return s;
}

// Formats in UTC, as the closing Z says: the epoch gives 1970-01-01T00:00:00Z.
std::string isoDate(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Gathers the names the server certificate must carry, each once and in order of preference, since
// EnsureServer may take the first DNS name as common name. Entries that are neither an address nor
// a valid DNS name are dropped without an error. " Example.ORG. " is added as "example.org".
CertNames ServerCertNames(const ServerNames& names) {
  CertNames out;
  auto add = [&](std::string_view raw) {
    std::string s = trim(raw);
    if (s.empty()) return;
    if (std::string ip = canonicalIP(s); !ip.empty()) {
      if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
      return;
    }
    // s is not empty here, so back() is valid. A lone "." becomes empty and validDNSName then
    // refuses it.
    if (s.back() == '.') s.pop_back();
    if (!validDNSName(s)) return;
    s = lower(s);
    if (std::find(out.dns.begin(), out.dns.end(), s) == out.dns.end()) out.dns.push_back(s);
  };
  add(names.address);
  add(names.name);
  for (const auto& n : names.extraNames) add(n);
  add(names.acmeDomain);
  for (const auto& n : names.machineAddresses) add(n);
  // The loopback names are put in whatever the settings, so connections from the same machine can
  // verify the certificate too.
  add("127.0.0.1");
  add("::1");
  add("localhost");
  return out;
}

PKI::PKI(std::filesystem::path dir, pki::CA ca, Options o, Logger log)
    : dir_(std::move(dir)), ca_(std::move(ca)), log_(std::move(log)), opts_(std::move(o)) {
  std::unique_lock lock(mu_);
  rebuildStore();
}

PKI::~PKI() = default;

// The caller holds mu_ exclusively. A new store is built and swapped in, never changed in place,
// so a StoreRef that ClientStore gave out earlier keeps its old set of certificates. If no store
// can be allocated the previous one stays.
void PKI::rebuildStore() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return;
  X509_STORE_add_cert(store, ca_.Cert.native());
  for (const auto& c : externalChain_) X509_STORE_add_cert(store, c.native());
  // Drops whatever the additions queued, so that a later Failure does not report it as its own
  // reason.
  ERR_clear_error();
  store_ = StoreRef::Adopt(store);
}

void PKI::SetOptions(const Options& o) {
  std::unique_lock lock(mu_);
  // The cached trust store is encrypted with the old password. Once it is cleared, the next
  // TrustStore call checks the file against the new one.
  if (o.password != opts_.password) trust_.clear();
  opts_ = o;
}

Options PKI::GetOptions() const {
  std::shared_lock lock(mu_);
  return opts_;
}

// The modes "certsrv" and "command" switch the outside CA on, and any other mode switches it off.
// The chain is parsed before the lock is taken, so readers do not wait for it. A chain that cannot
// be read is logged and left empty, and the outside CA is still installed.
void PKI::SetExternal(const ExternalOptions& o, std::shared_ptr<ExternalSigner> signer) {
  std::vector<Certificate> chain;
  bool install = o.mode == "certsrv" || o.mode == "command";
  if (install && !o.chainPem.empty()) {
    auto parsed = ParseCertPEM(o.chainPem);
    if (parsed) {
      chain = std::move(*parsed);
    } else {
      Log(log_, LogLevel::Warn, "could not read the outside CA chain", {{"err", parsed.error().message()}});
    }
  }
  std::unique_lock lock(mu_);
  if (install) {
    external_ = o;
    // A null signer leaves the present one in place; SetExternalSigner is the way to clear it.
    if (signer) signer_ = std::move(signer);
  } else {
    external_.reset();
    signer_.reset();
  }
  // Replaced in both cases, so switching the outside CA off also takes its chain out of the client
  // store. The rebuild happens under the same lock, which keeps ClientPool and ClientStore in
  // agreement.
  externalChain_ = std::move(chain);
  rebuildStore();
}

void PKI::SetExternalSigner(std::shared_ptr<ExternalSigner> signer) {
  std::unique_lock lock(mu_);
  signer_ = std::move(signer);
}

std::optional<ExternalOptions> PKI::External() const {
  std::shared_lock lock(mu_);
  return external_;
}

// Checks the saved pair and issues a new one when there is a reason to; an empty reason means the
// pair is kept. Names in the certificate that are no longer wanted are not a reason, only wanted
// names that it lacks. Calling this again with the same names is cheap and changes nothing while
// the pair stays good.
Status PKI::EnsureServer(const ServerNames& names) {
  std::lock_guard issue(issueMu_);
  const CertNames want = ServerCertNames(names);
  const auto certPath = file(kServerCertFile), keyPath = file(kServerKeyFile);
  std::string reason;
  // A pair that is there but cannot be used was damaged (emptied by a full
  // disk, cut by a copy): worth a warning, where renewal is routine.
  bool damaged = false;
  auto loaded = loadPair(certPath, keyPath);
  if (!loaded) {
    reason = loaded.error().message();
    damaged = true;
  } else if (!*loaded) {
    reason = "missing";
  } else {
    const Certificate& cert = (*loaded)->cert;
    auto dns = cert.DNSNames();
    // The wanted names are already lower case, and DNS names compare without regard to case.
    for (auto& d : dns) d = lower(d);
    auto ips = cert.IPAddresses();
    if (!cert.SignedBy(ca_.Cert)) {
      reason = "not signed by the certificate authority";
    } else if (cert.NotAfter() - Clock::now() <= kServerRenewBefore) {
      reason = "expires within 30 days";
    } else if (!(*loaded)->key.Matches(cert)) {
      reason = fmt::format("{} does not match {}", keyPath.string(), certPath.string());
      damaged = true;
    } else {
      // One missing name is enough to issue anew; with several, the last one found is the reason
      // logged.
      for (const auto& d : want.dns)
        if (std::find(dns.begin(), dns.end(), d) == dns.end()) reason = "does not name " + d;
      for (const auto& ip : want.ips)
        if (std::find(ips.begin(), ips.end(), ip) == ips.end()) reason = "does not name " + ip;
    }
  }
  Certificate cert;
  PrivateKey key;
  if (reason.empty()) {
    cert = (*loaded)->cert;
    key = (*loaded)->key;
  } else {
    // GetOptions takes mu_ and lets it go again, so the slow key generation below holds up only
    // other issuing, not readers.
    Options o = GetOptions();
    auto newKey = GenerateRSAKey(o.keyBits);
    if (!newKey) return std::unexpected(newKey.error());
    CertTemplate t;
    t.commonName = "kelb-tak";
    std::string primary = trim(names.address);
    // The configured address is preferred as common name. Written as "host.example." it fails here
    // because of its dot, and the first DNS name, the same one cleaned to "host.example", is taken
    // instead.
    if (!canonicalIP(primary).empty() || validDNSName(primary))
      t.commonName = primary;
    else if (!want.dns.empty())
      t.commonName = want.dns.front();
    // X.509 limits a common name to 64 characters and OpenSSL refuses longer ones. The long name
    // is still among the alternative names.
    if (t.commonName.size() > 64) t.commonName = "kelb-tak";
    t.organization = o.organization;
    t.unit = o.unit;
    t.days = o.serverDays > 0 ? o.serverDays : 825;
    t.dnsNames = want.dns;
    t.ipAddresses = want.ips;
    // The server certificate is also what this server presents as a client to
    // federates, peers and cluster nodes.
    t.serverAuth = t.clientAuth = true;
    auto issued = IssueCert(t, *newKey, ca_.Cert, ca_.Key);
    if (!issued) return std::unexpected(issued.error());
    // Saved before it is put to use: if the write fails, server_ keeps the certificate it had and
    // the caller gets the error.
    if (auto s = savePair(certPath, keyPath, *issued, *newKey); !s)
      return std::unexpected(s.error().Wrap("cannot save the server certificate"));
    cert = *issued;
    key = *newKey;
    Log(log_, damaged ? LogLevel::Warn : LogLevel::Info,
        damaged ? "the server certificate could not be used: issued a new one from the certificate authority"
                : "issued server certificate",
        {{"reason", reason},
         {"serial", SerialHex(cert)},
         {"names", joined(want)},
         {"expires", isoDate(cert.NotAfter())}});
  }
  std::unique_lock lock(mu_);
  // An unchanged certificate keeps the same object. A changed one gets a new object instead of an
  // edit, so whoever holds an earlier ServerCert result goes on with a consistent chain and key.
  if (!server_ || !(server_->leaf() == cert)) {
    auto tc = std::make_shared<TLSCert>();
    // The server's own certificate comes first and its issuer after it, the order TLS expects.
    tc->chain = {cert, ca_.Cert};
    tc->key = key;
    server_ = std::move(tc);
  }
  return Ok();
}

std::shared_ptr<const TLSCert> PKI::ServerCert() const {
  std::shared_lock lock(mu_);
  return server_;
}

Certificate PKI::ServerLeaf() const {
  std::shared_lock lock(mu_);
  return server_ ? server_->leaf() : Certificate{};
}

// Returns the saved pair while it is signed by this authority, matches its key and has more than 7
// days left. In every other case, an unreadable file included, a new pair is made and saved over
// it. With 365 days of validity a pair is reused for about 358.
Result<TLSCert> PKI::SelfTestCert() {
  std::lock_guard issue(issueMu_);
  const auto certPath = file(kSelfTestCertFile), keyPath = file(kSelfTestKeyFile);
  auto loaded = loadPair(certPath, keyPath);
  if (loaded && *loaded) {
    const auto& [cert, key] = **loaded;
    if (cert.SignedBy(ca_.Cert) && key.Matches(cert) && cert.NotAfter() - Clock::now() > kSelfTestRenewBefore)
      return TLSCert{{cert, ca_.Cert}, key};
  }
  auto key = GenerateRSAKey(kClientKeyBits);
  if (!key) return std::unexpected(key.error());
  Options o = GetOptions();
  CertTemplate t;
  t.commonName = kSelfTestName;
  t.organization = o.organization;
  t.unit = o.unit;
  t.days = kSelfTestDays;
  t.clientAuth = true;
  auto cert = IssueCert(t, *key, ca_.Cert, ca_.Key);
  if (!cert) return std::unexpected(cert.error());
  if (auto s = savePair(certPath, keyPath, *cert, *key); !s)
    return std::unexpected(s.error().Wrap("cannot save the self-test certificate"));
  Log(log_, LogLevel::Info, "issued self-test certificate",
      {{"serial", SerialHex(*cert)}, {"expires", isoDate(cert->NotAfter())}});
  return TLSCert{{*cert, ca_.Cert}, *key};
}

// Signs with our own authority or, once one is configured, through the outside CA. The settings
// and the signer are copied under the lock and used after it is released, so a slow outside CA
// does not block other threads, and the copied pointer keeps the signer alive should SetExternal
// drop it meanwhile.
Result<Certificate> PKI::IssueClient(const PrivateKey& subjectKey, std::string_view commonName, int days,
                                     std::string_view requestPEM) {
  if (commonName.empty()) return Fail("pki: empty common name");
  Options o;
  std::shared_ptr<ExternalSigner> signer;
  bool outside = false;
  {
    std::shared_lock lock(mu_);
    o = opts_;
    signer = signer_;
    outside = external_.has_value();
  }
  CertTemplate t;
  t.commonName = commonName;
  t.organization = o.organization;
  t.unit = o.unit;
  // The caller's days win, then the configured clientDays, then 730: days = 0 with clientDays = 90
  // gives 90.
  t.days = days > 0 ? days : (o.clientDays > 0 ? o.clientDays : 730);
  t.clientAuth = true;
  if (!outside) return IssueCert(t, subjectKey, ca_.Cert, ca_.Key);
  auto refuse = [](std::string_view reason) {
    // The error carries the ErrOutsideCA id beside the text, so callers can tell this case without
    // reading the message.
    return std::unexpected(Error(fmt::format("{}: {}", ErrOutsideCA.text, reason), ErrOutsideCA));
  };
  // There is no falling back to our own authority: while an outside CA is configured, a missing
  // signer means no certificate.
  if (!signer) return refuse("it is not available");
  auto cert = signer->Sign(subjectKey, t, requestPEM);
  if (!cert) return refuse(cert.error().message());
  // The answer comes from outside, so it is checked against the key we asked for; a certificate
  // for another key would be useless to the client.
  if (!*cert || !subjectKey.Matches(*cert)) return refuse("the certificate is not for the request's key");
  return cert;
}

Result<ClientP12> PKI::NewClientP12(std::string_view commonName, int days) {
  auto key = GenerateRSAKey(kClientKeyBits);
  if (!key) return std::unexpected(key.error());
  auto cert = IssueClient(*key, commonName, days);
  if (!cert) return std::unexpected(cert.error());
  std::vector<Certificate> cas = IssuerChain();
  // An outside CA may have no chain to offer; the file then carries our own CA certificate.
  if (cas.empty()) cas.push_back(ca_.Cert);
  auto p12 = EncodePKCS12(*key, *cert, cas, GetOptions().password, commonName);
  if (!p12) return std::unexpected(p12.error());
  return ClientP12{std::move(*p12), *cert};
}

std::vector<Certificate> PKI::IssuerChain() const {
  std::shared_lock lock(mu_);
  // Chain() runs with mu_ held shared, so a signer must not call back into a method here that
  // takes mu_ exclusively.
  if (external_) return signer_ ? signer_->Chain() : externalChain_;
  return {ca_.Cert};
}

// Looks in three places in turn: the copy in memory, the file on disk, and last a newly encoded
// store, which is saved. Each encoding differs in its random salts, so reusing the file keeps the
// bytes the same across restarts.
Result<std::string> PKI::TrustStore() {
  std::string password;
  {
    std::shared_lock lock(mu_);
    if (!trust_.empty()) return trust_;
    password = opts_.password;
  }
  // mu_ was released above, which keeps the lock order of issueMu_ before mu_.
  std::lock_guard issue(issueMu_);
  const auto path = file(kTrustStoreFile);
  std::string bytes;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (auto old = ReadFile(path)) {
      auto p12 = DecodePKCS12(*old, password);
      // The file is reused only if it opens with the current password and holds exactly our CA
      // certificate and no key. Anything else, such as a file under an earlier password, is
      // written anew.
      if (p12 && !p12->Key && p12->Certs.size() == 1 && p12->Certs.front() == ca_.Cert)
        bytes = std::move(*old);
    }
  }
  if (bytes.empty()) {
    auto made = EncodeTrustStore(std::span<const Certificate>(&ca_.Cert, 1), password, kCAFriendlyName);
    if (!made) return std::unexpected(made.error());
    if (auto s = WriteFileAtomic(path, *made, 0600); !s) return std::unexpected(s.error());
    bytes = std::move(*made);
  }
  std::unique_lock lock(mu_);
  // SetOptions may have changed the password while the file was being made. Caching the bytes then
  // would undo its clearing of trust_, so they go to this caller alone.
  if (opts_.password == password) trust_ = bytes;
  return bytes;
}

// Lists the same certificates that rebuildStore puts into the store, our own CA first; a change to
// one needs the same change in the other.
std::vector<Certificate> PKI::ClientPool() const {
  std::shared_lock lock(mu_);
  std::vector<Certificate> pool{ca_.Cert};
  pool.insert(pool.end(), externalChain_.begin(), externalChain_.end());
  return pool;
}

StoreRef PKI::ClientStore() const {
  std::shared_lock lock(mu_);
  return store_;
}

Result<std::shared_ptr<PKI>> OpenPKI(const std::filesystem::path& dataDir, const Options& options,
                                     const ServerNames& names, Logger log) {
  // The directory must exist before the files below are looked for or written in it.
  if (auto s = MakeCertsDir(dataDir); !s) return std::unexpected(s.error());
  // Spare keys are optional: a failure is logged and opening goes on without them.
  if (auto s = LoadSpareRSAKeys(dataDir / kSpareKeysFile); !s)
    Log(log, LogLevel::Warn, "spare keys not used", {{"err", s.error().message()}});
  const std::filesystem::path dir = dataDir / kCertsDir;
  const auto certPath = dir / kCACertFile, keyPath = dir / kCAKeyFile;
  std::error_code ec;
  bool haveCert = std::filesystem::exists(certPath, ec), haveKey = std::filesystem::exists(keyPath, ec);
  pki::CA ca;
  if (haveCert || haveKey) {
    // Never replace an authority that devices may already trust.
    if (!haveKey) return Failf("pki: {} exists but {} is missing", certPath.string(), keyPath.string());
    if (!haveCert) return Failf("pki: {} exists but {} is missing", keyPath.string(), certPath.string());
    // The operator reads which file is damaged and what to do about it.
    auto refuse = [](std::string_view files, const Error& e) {
      std::string text = fmt::format(
          "cannot load the certificate authority from {}: {}. Restore it from a backup: removing both {} and "
          "{} makes a new authority, which every device must then be enrolled with again.",
          files, e.message(), kCACertFile, kCAKeyFile);
      // Keeps the id of the original error, if it had one, so that callers can still test for it
      // after the text is rewritten.
      return std::unexpected(e.id() ? Error(std::move(text), *e.id()) : Error(std::move(text)));
    };
    auto certPem = ReadFile(certPath);
    if (!certPem) return refuse(certPath.string(), certPem.error());
    auto keyPem = ReadFile(keyPath);
    if (!keyPem) return refuse(keyPath.string(), keyPem.error());
    // Each file is parsed on its own first, just so the message can name the one at fault. What
    // LoadCA then refuses concerns the two together, and its message names both.
    if (auto c = ParseCertPEM(*certPem); !c) return refuse(certPath.string(), c.error());
    if (auto k = ParseKeyPEM(*keyPem); !k) return refuse(keyPath.string(), k.error());
    auto loaded = LoadCA(*certPem, *keyPem);
    if (!loaded) return refuse(fmt::format("{} and {}", certPath.string(), keyPath.string()), loaded.error());
    ca = std::move(*loaded);
  } else {
    auto made = NewCA(options.keyBits, options.organization, options.unit);
    if (!made) return std::unexpected(made.error());
    auto keyPem = KeyPEM(made->Key);
    if (!keyPem) return std::unexpected(keyPem.error());
    // The key is saved before the certificate, so a certificate never lies on disk without the key
    // that signs for it. The authority is used only once both writes have succeeded.
    if (auto s = WriteFileAtomic(keyPath, *keyPem, 0600); !s) return std::unexpected(s.error());
    if (auto s = WriteFileAtomic(certPath, made->CertPEM, 0644); !s) return std::unexpected(s.error());
    ca = std::move(*made);
    Log(log, LogLevel::Info, "created certificate authority",
        {{"subject", ca.Cert.Subject()}, {"fingerprint", Fingerprint(ca.Cert)}});
  }
  std::shared_ptr<PKI> pki(new PKI(dir, std::move(ca), options, std::move(log)));
  // Server certificates are signed by the authority, so this comes after it is in place. A PKI
  // returned from here has a server certificate, and ServerCert does not give null.
  if (auto s = pki->EnsureServer(names); !s) return std::unexpected(s.error());
  return pki;
}

}  // namespace kelb::pki
