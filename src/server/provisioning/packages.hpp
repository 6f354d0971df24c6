// Data packages that connect a TAK client (plain TCP, TLS with a client
// certificate issued for the user, TLS with enrollment by user name and
// password), the enrollment and connection profile packages, the ATAK
// enrollment link and the iTAK connection string; and the manifest and
// preference-file writers that every other package of the server uses.
//
// The server builds one Provisioning from what it owns (core's
// provisioning wiring); downloads, links, the console banner and the
// commands call it:
//
//   auto pkg = s.Provisioning().BuildPackage("cert", "alice", "");
//   if (pkg) send(pkg->data, "application/zip", pkg->fileName);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/http/request.hpp"
#include "server/identity/records.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

using zip::zipEntry;

// One line of an ATAK preference file.
struct prefEntry {
  std::string Key;
  std::string Class;  // the class literal the client parses the value with
  std::string Value;
};

// The preference set of ATAK's own settings.
inline constexpr std::string_view kAppPrefs = "com.atakmap.app_preferences";

inline constexpr std::string_view kClassString = "class java.lang.String";
inline constexpr std::string_view kClassBoolean = "class java.lang.Boolean";
inline constexpr std::string_view kClassInteger = "class java.lang.Integer";

// Preference sets by name; which of them a file holds, and in which order,
// is given separately to prefsXML.
using PrefSets = std::map<std::string, std::vector<prefEntry>, std::less<>>;

inline constexpr std::string_view kManifestEntry = "MANIFEST/manifest.xml";

inline constexpr ErrorId ErrTCPOff{"plain TCP is turned off on this server"};
inline constexpr ErrorId ErrTLSOff{"TLS streaming is turned off on this server"};
inline constexpr ErrorId ErrUserRequired{"a user name is required"};
inline constexpr ErrorId ErrNoPackageHost{"no host for the package: give a host or set the server's address"};
inline constexpr ErrorId ErrBadInteger{"not a decimal 64-bit integer"};

// The mission-package manifest: one line, no declaration, pure ASCII; the
// manifest never lists itself.
std::string manifestXML(std::string_view uid, std::string_view name, bool onReceiveDelete,
                        std::span<const std::string> entries);
// The ATAK preference file of the named sets, in that order (a set missing
// from sets is written empty).
std::string prefsXML(const PrefSets& sets, std::span<const std::string> names);

// "tak://com.atakmap.app/enroll?host=...&token=...&username=...", the TLS
// port added to the host unless it is 8089 or off. ErrBadHost for a host
// that is not a DNS name or an IP address; an empty host stays empty.
Result<std::string> ATAKEnrollLink(std::string_view host, std::string_view user, std::string_view token,
                                   const Config& cfg);
// "name,host,port,SSL" (or TCP with the plain port); commas of the name
// become spaces. ErrBadHost as above.
Result<std::string> ITAKConnectString(std::string_view host, bool tcp, const Config& cfg);
// A signed decimal with white space around it; no base prefix, no
// separators. Out of range or malformed: ErrBadInteger, wrapped with the text.
Result<int64_t> parseInt64(std::string_view text);

// The first six characters of the node id, made safe for file names.
std::string nodeTag(const Config& cfg);
// The server name with blanks as "-", lower-cased, made safe for file names.
std::string serverFileTag(const Config& cfg);

struct Package {
  std::string data;      // the zip archive
  std::string fileName;  // the suggested download name
};

// A file a profile package goes without: it does not fit what is left of
// the upload limit.
struct LeftOutFile {
  std::string name;  // the entry name it would have had
  int64_t size = 0;
  std::string reason;  // a sentence for the operator
};

// What the profile-entry collector adds to a profile package.
struct ProfileContent {
  std::vector<prefEntry> prefs;
  std::vector<zipEntry> files;
  std::vector<LeftOutFile> leftOut;
};

// The files the enrollment and connection packages went without lately,
// for the operator's log and dashboard: one entry per package and file,
// gone a day after it was last left out, or once a package carries it
// again. Bounded; thread-safe.
class LeftOutFiles {
 public:
  using Clock = std::chrono::system_clock;
  struct Entry {
    std::string package, name, reason;
    int64_t size = 0;
    Clock::time_point first, last;  // left out first and last
  };
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::chrono::hours kKept{24};
  // Logged again for a file left out still an hour after its last line.
  static constexpr std::chrono::hours kRelog{1};

  // One build of package: the files it left out (a warn line each, unless
  // the file was named within kRelog) and the names it carried.
  void note(std::string_view package, std::span<const LeftOutFile> leftOut, std::span<const zipEntry> carried,
            const Logger& log, Clock::time_point now = Clock::now());
  // The files left out now, the latest first.
  std::vector<Entry> current(Clock::time_point now = Clock::now()) const;

 private:
  struct state {
    Entry e;
    Clock::time_point logged, fits;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, state, std::less<>> m_;
};

// Whose content a profile package may carry: the groups it speaks for and
// the client UID whose client-bound items it may take ("" for none).
struct ProfileScope {
  std::vector<std::string> groups;
  std::string clientUid;
};

// A connected client as the profile rule needs it.
struct ConnectedClient {
  std::string user;                 // the user it signed in as; "" when anonymous
  bool hasIdentity = false;         // false: it gives no groups
  std::vector<std::string> groups;  // names of its identity's read groups
};

struct ProvisioningDeps {
  std::function<std::shared_ptr<const Config>()> config;
  // The directory: a user record, appending an issued certificate to it,
  // and putting a serial on the revoked list.
  std::function<std::optional<User>(std::string_view name)> user;
  std::function<Status(std::string_view user, const CertRecord& rec)> recordCert;
  std::function<Status(std::string_view serial)> revokeCert;
  // The PKI: the cached truststore and a new client key and certificate.
  std::function<Result<std::string>()> trustStore;
  std::function<Result<pki::ClientP12>(std::string_view commonName, int days)> newClientP12;
  // The HTTP frame's host of a request (hostOf).
  std::function<std::string(const Request&)> hostOf;
  // The hub's connected client of a UID, if any.
  std::function<std::optional<ConnectedClient>(std::string_view uid)> connected;
  // The group names a caller speaks for (identityGroups of the directory).
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // The profile-entry collector: empty while the server has no profile
  // store, which adds nothing.
  std::function<ProfileContent(bool enrollment, const ProfileScope& scope, int64_t changedWithin)>
      profileEntries;
  // The app repository: true while it serves /api/packages, which puts the
  // update-server entries (repoStartupSync, appMgmtEnableUpdateServer,
  // atakUpdateServerUrl) into the profiles. Empty until the repository
  // exists: the entries stay out.
  std::function<bool()> updateServer;
  // The zip writer (buildZip when empty).
  std::function<Result<std::string>(std::span<const zipEntry>)> buildZip;
  std::function<cot::Time()> now;
  Logger log;
};

class Provisioning {
 public:
  explicit Provisioning(ProvisioningDeps deps);

  // A connection package of kind "tcp", "cert" or "enroll" for user (may
  // be empty except for cert) and host (the configured address when empty).
  // A cert package issues a certificate and records it on the user; a
  // build that fails after that revokes it again.
  Result<Package> BuildPackage(std::string_view kind, std::string_view user, std::string_view host) const;
  // The enrollment or connection profile for the caller of r (its guard
  // identity) and the client UID it names; changedWithin > 0 keeps only what
  // changed in that many seconds. A connection profile with nothing to
  // apply gives no archive and no error.
  Result<std::optional<std::string>> buildProfile(const Request& r, bool enrollment,
                                                  std::string_view clientUid, int64_t changedWithin) const;
  // The groups and the client UID a caller may ask a profile for: the UID
  // counts only for an administrator or the caller's own device (connected
  // as the caller's user, or named on one of the caller's certificates);
  // then a connected device gives its own read groups. Otherwise the
  // caller's groups, and no client UID.
  ProfileScope clientGroups(const IdentityPtr& caller, std::string_view clientUid) const;

  // ATAKEnrollLink and ITAKConnectString with the configuration in force.
  Result<std::string> ATAKEnrollURI(std::string_view host, std::string_view user,
                                    std::string_view token) const;
  Result<std::string> ITAKString(std::string_view host, bool tcp) const;

  // What the enrollment and connection packages went without lately.
  const LeftOutFiles& LeftOut() const { return leftOut_; }

 private:
  Result<std::string> zip(std::span<const zipEntry> entries) const;
  ProvisioningDeps d_;
  mutable LeftOutFiles leftOut_;
};

}  // namespace kelb::server
