/*
 * Decides whether certificates in verified chains are revoked, from configured CRL files first and
 * OCSP second. Apply loads the files into a State and publishes it behind a shared pointer;
 * snapshot hands that pointer out under mu_, so readers work on it without holding the lock. Check
 * walks the chains over one snapshot and first reloads files whose stamp on disk has changed.
 * RevocationErr wraps Check with a deadline and a log entry, while ValidRevocation tests settings
 * with the same path and parsing helpers, without touching a Checker.
 */
#include "revocation/checker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "pki/files.hpp"
#include "pki/ossl.hpp"
#include "revocation/ocsp.hpp"

namespace kelb::revocation {

using namespace pki::ossl;
using pki::LogLevel;

namespace {

struct Stamp {
  // The defaults double as the stamp of a file that cannot be examined. Two such stamps are equal,
  // so a file that stays missing is not loaded again at each check, but one that appears is.
  long long mtimeNs = -1;
  long long size = -1;
  unsigned long long inode = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The inode also
  // catches a file renamed into place with the same size and time.
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino)};
}

using SharedCrl = std::shared_ptr<X509_CRL>;

// Every CRL in data: PEM blocks of type "X509 CRL", else one DER structure.
Result<std::vector<SharedCrl>> parseCRLs(std::string_view data) {
  std::vector<SharedCrl> out;
  if (data.find("-----BEGIN X509 CRL-----") != std::string_view::npos) {
    Bio in = MemoryIn(data);
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr))
      out.emplace_back(crl, X509_CRL_free);
    // The loop ends when no further block can be read, which leaves an error in OpenSSL's
    // thread-wide queue. Clearing it keeps it out of the text of a later, unrelated failure.
    ERR_clear_error();
    if (out.empty()) return Fail("malformed PEM");
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()));
  if (!crl) return Fail(LastError());
  out.emplace_back(crl, X509_CRL_free);
  return out;
}

// With the data directory /data, "a.crl" becomes /data/a.crl, while /etc/a.crl stays as it is.
std::filesystem::path resolve(const std::filesystem::path& dataDir, const std::string& file) {
  std::filesystem::path p(file);
  return p.is_absolute() ? p : dataDir / p;
}

// The file's bytes, or the system's reason in lower case.
Result<std::string> readAll(const std::filesystem::path& path) {
  // Opened only to learn errno for the message; the descriptor is closed at once and pki::ReadFile
  // does the reading.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string why = std::strerror(errno);
    // The cast to unsigned char matters: tolower is undefined for a negative char.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(why);
  }
  ::close(fd);
  return pki::ReadFile(path);
}

std::string describe(const pki::Certificate& c) {
  std::string cn = c.CommonName();
  return cn.empty() ? pki::SerialHex(c) : fmt::format("{} ({})", pki::SerialHex(c), cn);
}

}  // namespace

// Once published in state_, a State is not modified. A change builds a new one and swaps the
// pointer, so a check already running keeps the settings and CRLs it started with.
struct Checker::State {
  struct File {
    std::string configured;
    std::filesystem::path path;
    Stamp stamp;
    // Stays empty when the file could not be read or parsed; Check then finds nothing in it.
    std::vector<SharedCrl> crls;
    CRLInfo info;
  };
  Settings settings;
  std::vector<File> files;
};

namespace {

// Returns an entry even on failure, with info.loaded false and the stamp set, so the file still
// shows up in reports and is tried again when it changes.
Checker::State::File loadFile(const std::filesystem::path& dataDir, const std::string& configured,
                              const pki::Logger& log) {
  Checker::State::File f;
  f.configured = configured;
  f.path = resolve(dataDir, configured);
  // Taken before the reading. If the file is replaced in between, the stored stamp is the older
  // one and the next check loads the file again; a stamp taken afterwards could hide that change.
  f.stamp = stampOf(f.path);
  f.info.file = configured;
  auto data = readAll(f.path);
  if (!data) {
    pki::Log(log, LogLevel::Warn, "could not read certificate revocation list",
             {{"file", configured}, {"err", data.error().message()}});
    return f;
  }
  auto crls = parseCRLs(*data);
  if (!crls) {
    pki::Log(log, LogLevel::Warn, "could not parse certificate revocation list",
             {{"file", configured}, {"err", crls.error().message()}});
    return f;
  }
  f.crls = std::move(*crls);
  // parseCRLs does not succeed with an empty list, so front() exists. Issuer and dates describe
  // this first CRL only, while the revoked count below adds up the whole file: lists of 3 and 4
  // entries give 7.
  X509_CRL* first = f.crls.front().get();
  f.info.loaded = true;
  f.info.issuer = NameText(X509_CRL_get_issuer(first));
  if (const ASN1_TIME* t = X509_CRL_get0_lastUpdate(first)) f.info.thisUpdate = ToTime(t);
  if (const ASN1_TIME* t = X509_CRL_get0_nextUpdate(first)) f.info.nextUpdate = ToTime(t);
  for (const auto& crl : f.crls) {
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    // A CRL without entries may have no stack at all, which counts as zero.
    f.info.revoked += revoked ? static_cast<size_t>(sk_X509_REVOKED_num(revoked)) : 0;
  }
  pki::Log(log, LogLevel::Info, "loaded certificate revocation list",
           {{"file", configured}, {"issuer", f.info.issuer}, {"revoked", std::to_string(f.info.revoked)}});
  return f;
}

}  // namespace

Checker::Checker(std::filesystem::path dataDir, pki::Logger log)
    : dataDir_(std::move(dataDir)), log_(std::move(log)), state_(std::make_shared<State>()) {}

Checker::~Checker() = default;

// Files are loaded between two short locks, so slow disk access does not hold up checks that need
// a snapshot. applied_ and state_ then change under the same lock.
void Checker::Apply(const Settings& s) {
  {
    std::lock_guard l(mu_);
    if (applied_ && *applied_ == s) return;
  }
  auto st = std::make_shared<State>();
  st->settings = s;
  for (const auto& f : s.crlFiles) st->files.push_back(loadFile(dataDir_, f, log_));
  std::lock_guard l(mu_);
  applied_ = s;
  state_ = std::move(st);
}

Settings Checker::Current() const {
  return snapshot()->settings;
}

bool Checker::Enabled() const {
  auto st = snapshot();
  return !st->settings.crlFiles.empty() || st->settings.ocsp;
}

std::shared_ptr<const Checker::State> Checker::snapshot() const {
  std::lock_guard l(mu_);
  return state_;
}

std::vector<CRLInfo> Checker::CRLs() const {
  std::vector<CRLInfo> out;
  const auto s = snapshot();
  for (const auto& f : s->files) out.push_back(f.info);
  return out;
}

// For each certificate the CRLs are asked first and OCSP only if they leave the verdict Unknown.
// The first refusal ends the whole check; without strict, an Unknown certificate passes.
Status Checker::Check(const std::vector<Chain>& chains, std::chrono::steady_clock::time_point deadline) {
  auto st = snapshot();
  // A CRL file replaced on disk takes effect at the next check.
  bool changed = false;
  for (const auto& f : st->files) changed = changed || stampOf(f.path) != f.stamp;
  if (changed) {
    // Copying the State shares the parsed CRLs by pointer, so only files with a changed stamp are
    // parsed again.
    auto fresh = std::make_shared<State>(*st);
    for (auto& f : fresh->files)
      if (stampOf(f.path) != f.stamp) f = loadFile(dataDir_, f.configured, log_);
    std::lock_guard l(mu_);
    // If Apply has published other settings meanwhile, state_ no longer equals st and must not be
    // overwritten with a refresh of the old ones. This check still goes on with its own fresh
    // copy.
    if (state_ == st) state_ = fresh;
    st = fresh;
  }
  const Settings& s = st->settings;
  const auto now = std::chrono::system_clock::now();

  for (const Chain& chain : chains) {
    // The last certificate has no issuer in the chain and is not checked: of three certificates,
    // those at 0 and 1 are.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      const pki::Certificate& cert = chain[i];
      const pki::Certificate& issuer = chain[i + 1];
      if (!cert || !issuer) continue;
      Verdict verdict = Verdict::Unknown;
      std::string why = "no revocation list of its issuer";
      EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.native());
      for (const auto& f : st->files) {
        for (const auto& crl : f.crls) {
          if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert.native())) != 0)
            continue;
          // A matching name is not enough, since another key could issue under the same name. A
          // list counts only if the issuer's key verifies its signature.
          if (!issuerKey || X509_CRL_verify(crl.get(), issuerKey) != 1) {
            ERR_clear_error();
            continue;
          }
          X509_REVOKED* entry = nullptr;
          // Tested before the date, so an entry in an expired list still revokes.
          if (X509_CRL_get0_by_cert(crl.get(), &entry, cert.native()) == 1) {
            verdict = Verdict::Revoked;
            break;
          }
          const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
          // A list without nextUpdate does not go out of date here. A stale list only changes why,
          // so a Good verdict from an earlier list stands.
          if (!next || ToTime(next) > now)
            verdict = Verdict::Good;
          else
            why = "its revocation list is out of date";
        }
        // The break above leaves only the loop over one file's CRLs; this one leaves the files
        // too, so that no later list can turn Revoked into Good.
        if (verdict == Verdict::Revoked) break;
      }
      if (verdict == Verdict::Unknown && s.ocsp) {
        std::vector<std::string> urls;
        if (!s.ocspResponder.empty())
          urls.push_back(s.ocspResponder);
        else
          urls = ResponderURLs(cert);
        if (urls.empty()) why = "no OCSP responder";
        // Responders are asked in order until one gives a definite answer. All share the one
        // deadline, and if none is definite, why holds the reason of the last one asked.
        for (const auto& url : urls) {
          Answer a = AskOCSP(url, cert, issuer, chain, deadline);
          verdict = a.verdict;
          why = a.reason;
          if (verdict != Verdict::Unknown) break;
        }
      }
      if (verdict == Verdict::Revoked) return Failf("revocation: certificate {} is revoked", describe(cert));
      if (verdict == Verdict::Unknown && s.strict)
        return Failf("revocation: status of certificate {} is unknown: {}", describe(cert), why);
    }
  }
  return Ok();
}

Status Checker::RevocationErr(const std::vector<Chain>& chains) {
  if (!Enabled()) return Ok();
  auto s = Check(chains, std::chrono::steady_clock::now() + kCheckDeadline);
  if (!s) {
    std::string serial, subject;
    // The log entry names the leaf of the first chain. The certificate that was refused may be a
    // different one and is named in err.
    if (!chains.empty() && !chains.front().empty()) {
      serial = pki::SerialHex(chains.front().front());
      subject = chains.front().front().Subject();
    }
    pki::Log(log_, LogLevel::Warn, "certificate rejected by revocation check",
             {{"serial", serial}, {"subject", subject}, {"err", s.error().message()}});
  }
  return s;
}

Status ValidRevocation(const Settings& s, const std::filesystem::path& dataDir) {
  if (!s.ocspResponder.empty()) {
    // A URI's scheme is case-insensitive, so "HTTPS" is lowered before the comparison. An address
    // without a host is refused, and an empty setting skips the test altogether.
    auto u = boost::urls::parse_absolute_uri(s.ocspResponder);
    bool ok = false;
    if (u) {
      std::string scheme(u->scheme());
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ok = (scheme == "http" || scheme == "https") && u->has_authority() && !u->encoded_host().empty();
    }
    if (!ok) return Fail("the OCSP responder must be an http or https URL");
  }
  for (const auto& f : s.crlFiles) {
    auto path = resolve(dataDir, f);
    auto data = readAll(path);
    if (!data)
      return Failf("certificate revocation list {} could not be read: {}", f, data.error().message());
    auto crls = parseCRLs(*data);
    if (!crls)
      return Failf("certificate revocation list {} could not be parsed: {}", f, crls.error().message());
  }
  return Ok();
}

// Settings come from configured but CRL details from the checker's snapshot, so the two can differ
// until configured has been applied.
Report ReportFor(const Settings& configured, const Checker* checker) {
  Report r;
  r.crlFiles = configured.crlFiles;
  r.ocsp = configured.ocsp;
  r.ocspResponder = configured.ocspResponder;
  r.strict = configured.strict;
  if (checker) r.crls = checker->CRLs();
  return r;
}

}  // namespace kelb::revocation
