// Revocation checking of verified certificate chains against configured CRL files
// and OCSP responders (`certificates.revocation`).
//
// Check and RevocationErr block: they may ask OCSP responders over HTTP (libcurl) for
// up to their deadline. Run them on the server's blocking pool, never on a network
// thread. Apply may read files and belongs there too.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pki/cert.hpp"
#include "pki/log.hpp"

namespace kelb::revocation {

// `certificates.revocation`.
struct Settings {
  std::vector<std::string> crlFiles;  // PEM or DER; relative paths are inside the data directory
  bool ocsp = false;
  std::string ocspResponder;  // asked instead of the certificate's own responder
  bool strict = false;        // refuse certificates whose status cannot be determined
  bool operator==(const Settings&) const = default;
};

// One configured CRL file as last loaded.
struct CRLInfo {
  std::string file;  // as configured
  std::string issuer;
  std::optional<std::chrono::system_clock::time_point> thisUpdate;
  std::optional<std::chrono::system_clock::time_point> nextUpdate;
  size_t revoked = 0;  // listed serials
  bool loaded = false;
};

// A verified chain, leaf first, ending at the trusted authority.
using Chain = std::vector<pki::Certificate>;

inline constexpr auto kCheckDeadline = std::chrono::seconds(10);

class Checker {
 public:
  Checker(std::filesystem::path dataDir, pki::Logger log = {});
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Reconfigures from s unless s equals what the last call applied; CRL files that
  // cannot be loaded are logged and reported as not loaded.
  void Apply(const Settings& s);
  Settings Current() const;
  // Checking is on when there is a CRL file or OCSP is asked.
  bool Enabled() const;

  // Checks every certificate of every chain that has an issuer in its chain: a listed
  // serial in a CRL of that issuer, else (with ocsp) the responder's answer. Returns
  // the refusal of a revoked certificate, and with strict also of one whose status
  // could not be learnt before deadline. CRL files changed on disk are read again.
  Status Check(const std::vector<Chain>& chains, std::chrono::steady_clock::time_point deadline);

  // Check with a 10-second deadline; nothing when checking is off. A refusal is
  // logged as "certificate rejected by revocation check".
  Status RevocationErr(const std::vector<Chain>& chains);

  std::vector<CRLInfo> CRLs() const;

  struct State;  // the loaded configuration, replaced whole

 private:
  std::shared_ptr<const State> snapshot() const;

  const std::filesystem::path dataDir_;
  const pki::Logger log_;
  mutable std::mutex mu_;
  std::optional<Settings> applied_;
  std::shared_ptr<const State> state_;
};

// The settings' own errors: "the OCSP responder must be an http or https URL",
// "certificate revocation list %s could not be read: %v",
// "certificate revocation list %s could not be parsed: %v".
Status ValidRevocation(const Settings& s, const std::filesystem::path& dataDir);

// What GET /api/certs/revocation answers.
struct Report {
  std::vector<std::string> crlFiles;
  bool ocsp = false;
  std::string ocspResponder;
  bool strict = false;
  std::vector<CRLInfo> crls;  // empty when no checker runs
};

Report ReportFor(const Settings& configured, const Checker* checker);

}  // namespace kelb::revocation
