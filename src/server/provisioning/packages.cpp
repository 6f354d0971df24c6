/*
 * Builds the zip packages, device profiles and link texts that set up TAK clients for this server.
 * BuildPackage and buildProfile follow the same path: they collect preference entries and files,
 * turn the preferences into XML, list each entry but the manifest in the manifest and zip the
 * result. The link functions only format text from the host and the configuration. A client
 * certificate is issued and recorded while its package is built, so failures after that revoke it.
 * The one record kept from build to build is LeftOutFiles, which has its own lock and remembers
 * the profile files that did not fit.
 */
#include "server/provisioning/packages.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::server {

namespace {

// Where ATAK keeps the files of an imported package on the device.
constexpr std::string_view kDeviceCertDir = "/storage/emulated/0/atak/cert/";
constexpr std::string_view kCotStreams = "cot_streams";
// The enrollment link names the port only when the configured one differs from this.
constexpr int64_t kDefaultTLSPort = 8089;

// Appends without looking for an earlier entry of the same key, so order and duplicates reach the
// file as added.
void add(std::vector<prefEntry>& set, std::string_view key, std::string_view cls, std::string_view value) {
  set.push_back({std::string(key), std::string(cls), std::string(value)});
}

std::string blanksTo(std::string_view text, char from, char to) {
  std::string s(text);
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Uses the root locale so that the result does not depend on the machine: under Turkish rules "I"
// would become a dotless letter, and the same server would get other file names. Lowering can
// change the byte length, hence the separate output string.
std::string lowerUnicode(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// The entries are names inside the zip. Both callers leave out the manifest itself and pass the
// other names exactly as stored, since the manifest refers to files by them.
std::string manifestXML(std::string_view uid, std::string_view name, bool onReceiveDelete,
                        std::span<const std::string> entries) {
  std::string m = "<MissionPackageManifest version=\"2\"><Configuration>";
  m += "<Parameter name=\"uid\" value=\"" + xmlEscapeASCII(uid) + "\"/>";
  m += "<Parameter name=\"name\" value=\"" + xmlEscapeASCII(name) + "\"/>";
  if (onReceiveDelete) m += "<Parameter name=\"onReceiveDelete\" value=\"true\"/>";
  m += "</Configuration><Contents>";
  for (const auto& e : entries) m += "<Content ignore=\"false\" zipEntry=\"" + xmlEscapeASCII(e) + "\"/>";
  m += "</Contents></MissionPackageManifest>";
  return m;
}

// The list of names decides which blocks are written and in what order. A name without a set gives
// an empty block; a set that is not named is left out.
std::string prefsXML(const PrefSets& sets, std::span<const std::string> names) {
  std::string out = "<?xml version='1.0' encoding='ASCII' standalone='yes'?>\n<preferences>\n";
  for (const auto& name : names) {
    auto it = sets.find(name);
    // Room for about 96 bytes per entry, 480 for five. It only saves reallocations; longer entries
    // still fit.
    if (it != sets.end()) out.reserve(out.size() + it->second.size() * 96);
    out += "<preference version=\"1\" name=\"";
    out += name;
    out += "\">\n";
    if (it != sets.end()) {
      for (const auto& e : it->second) {
        out += "<entry key=\"";
        appendXMLEscapeASCII(out, e.Key);
        out += "\" class=\"";
        out += e.Class;
        out += "\">";
        appendXMLEscapeASCII(out, e.Value);
        out += "</entry>\n";
      }
    }
    out += "</preference>\n";
  }
  out += "</preferences>\n";
  return out;
}

// An empty host (none given and no configured address) still makes the
// text, with an empty host field; anything else must be a host.
static Status linkHost(std::string_view host) {
  return host.empty() ? Ok() : CheckHost(host);
}

Result<std::string> ATAKEnrollLink(std::string_view host, std::string_view user, std::string_view token,
                                   const Config& cfg) {
  if (auto st = linkHost(host); !st) return std::unexpected(st.error());
  std::string h(host);
  // With port 8090 the host field becomes the host, a colon and 8090 before escaping. With 8089,
  // or with TLS off, the host stands alone.
  if (cfg.ports.tls > 0 && cfg.ports.tls != kDefaultTLSPort)
    h = fmt::format("{}:{}", HostForURL(host), cfg.ports.tls);
  return fmt::format("tak://com.atakmap.app/enroll?host={}&token={}&username={}", queryEscape(h),
                     queryEscape(token), queryEscape(user));
}

Result<std::string> ITAKConnectString(std::string_view host, bool tcp, const Config& cfg) {
  if (auto st = linkHost(host); !st) return std::unexpected(st.error());
  // The text is split at commas, so one inside the name would shift the fields after it:
  // "Camp,North" is written as "Camp North".
  std::string name = blanksTo(cfg.name, ',', ' ');
  if (tcp) {
    // The alternative port stands in when the main TCP port is 0, the same choice that
    // BuildPackage makes.
    int64_t port = cfg.ports.tcp != 0 ? cfg.ports.tcp : cfg.ports.tcpAlt;
    return fmt::format("{},{},{},TCP", name, host, port);
  }
  return fmt::format("{},{},{},SSL", name, host, cfg.ports.tls);
}

// Takes blanks at both ends and one leading sign: " +42 " gives 42. Empty text, a number outside
// 64 bits and trailing characters as in "12x" give ErrBadInteger with the quoted input.
Result<int64_t> parseInt64(std::string_view text) {
  std::string_view t = utf8::TrimSpace(text);
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  // from_chars takes a leading "-" itself; a "+" was taken above, and a
  // second sign after it is refused by from_chars.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The last test is for "+-5": with the plus removed, from_chars would read -5. The two data
  // pointers differ only when a plus was taken off, so a plain "-5" still passes.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.data() != t.data() && digits.starts_with('-')))
    return Fail(Error(ErrBadInteger).Wrap(quoteText(text)));
  return v;
}

std::string nodeTag(const Config& cfg) {
  std::string_view id = cfg.nodeId;
  size_t at = 0;
  // Counts characters, not bytes, so the cut cannot fall inside a multi-byte one. "3f9ab27c" is
  // cut to "3f9ab2"; a shorter id is used whole.
  for (int n = 0; n < 6 && at < id.size(); ++n) {
    size_t len = 1;
    utf8::Decode(id, at, len);
    at += len;
  }
  return safeFileName(id.substr(0, at));
}

// "Base Camp" becomes "base-camp" before safeFileName sees it.
std::string serverFileTag(const Config& cfg) {
  return safeFileName(lowerUnicode(blanksTo(cfg.name, ' ', '-')));
}

// Updates the record under the lock and gathers what is to be logged, then logs with the lock
// released, so a slow log does not hold up other builds.
void LeftOutFiles::note(std::string_view package, std::span<const LeftOutFile> leftOut,
                        std::span<const zipEntry> carried, const Logger& log, Clock::time_point now) {
  std::vector<LeftOutFile> toLog;
  {
    std::lock_guard lk(mu_);
    // The common case: nothing is left out now and nothing is remembered, so there is nothing to
    // update.
    if (m_.empty() && leftOut.empty()) return;
    for (const auto& f : carried) {
      // Only files already on record are marked as fitting again; one that was never left out
      // needs no entry. The package is part of the key, so the same file is tracked apart for
      // enrollment and connection.
      if (auto it = m_.find(std::pair(std::string(package), f.Name)); it != m_.end()) it->second.fits = now;
    }
    for (const auto& f : leftOut) {
      auto key = std::pair(std::string(package), f.name);
      auto it = m_.find(key);
      if (it == m_.end()) {
        // Only a new key can make the map grow, so room is made here and nowhere else.
        if (m_.size() >= kMaxEntries) {
          // The file left out longest ago makes room.
          auto oldest = std::min_element(m_.begin(), m_.end(), [](const auto& a, const auto& b) {
            return a.second.e.last < b.second.e.last;
          });
          m_.erase(oldest);
        }
        state st;
        st.e.package = key.first;
        st.e.name = f.name;
        st.e.first = now;
        it = m_.emplace(std::move(key), std::move(st)).first;
      }
      state& st = it->second;
      // True when the file has fitted since it was last left out, or when that was longer than
      // kKept ago. The present spell then counts as a new one and its start is reset. This has to
      // be worked out before last is overwritten below.
      const bool again = st.fits > st.e.last || now - st.e.last > kKept;
      if (again) st.e.first = now;
      // A file that fits one client's package and not another's is named
      // once an hour, not at every build.
      if (st.logged == Clock::time_point{} || now - st.logged >= kRelog || st.e.reason != f.reason) {
        st.logged = now;
        toLog.push_back(f);
      }
      // Written after the tests above, which compare the new reason with the previous one.
      st.e.size = f.size;
      st.e.reason = f.reason;
      st.e.last = now;
    }
  }
  for (const auto& f : toLog) {
    log.Warn("profile file left out of a package",
             {{"package", package}, {"file", f.name}, {"size", f.size}, {"reason", f.reason}});
  }
}

std::vector<LeftOutFiles::Entry> LeftOutFiles::current(Clock::time_point now) const {
  std::vector<Entry> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, st] : m_) {
      // Skips files that have fitted since and those last left out too long ago. They stay in the
      // map, where a later note can take them up again or push them out.
      if (st.fits > st.e.last || now - st.e.last > kKept) continue;
      out.push_back(st.e);
    }
  }
  // Newest first; entries of the same moment go by package and name, so the list does not jump
  // about between calls.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.last != b.last ? a.last > b.last : std::tie(a.package, a.name) < std::tie(b.package, b.name);
  });
  return out;
}

Provisioning::Provisioning(ProvisioningDeps deps) : d_(std::move(deps)) {}

Result<std::string> Provisioning::zip(std::span<const zipEntry> entries) const {
  // A builder given in the dependencies takes precedence. The namespace zip is still found
  // although this method has the same name, because lookup before "::" passes over functions.
  return d_.buildZip ? d_.buildZip(entries) : zip::buildZip(entries);
}

// Makes one package of kind "tcp", "cert" or "enroll". What can be checked cheaply, such as ports,
// host and user, is checked first, so that no certificate is issued for a request that would fail
// on it.
Result<Package> Provisioning::BuildPackage(std::string_view kind, std::string_view user,
                                           std::string_view host) const {
  const auto cfgPtr = d_.config();
  // A reference into what cfgPtr points to, so cfgPtr must stay in scope for the whole build.
  const Config& cfg = *cfgPtr;
  const std::string N = nodeTag(cfg), T = serverFileTag(cfg);
  const std::string trustName = "truststore-" + T + "-" + N + ".p12";
  const std::string prefName = "kelb-tak-" + N + ".pref";
  const std::string safeUser = safeFileName(user);
  const std::string clientName = safeUser + "-" + N + ".p12";

  const bool tcp = kind == "tcp", cert = kind == "cert", enroll = kind == "enroll";
  if (!tcp && !cert && !enroll) return Failf("unknown package type {}", quoteText(kind));
  int64_t port = 0;
  if (tcp) {
    // With tcp 0 and tcpAlt 8088 the port is 8088; only when both are 0 does TCP count as off.
    port = cfg.ports.tcp != 0 ? cfg.ports.tcp : cfg.ports.tcpAlt;
    if (port == 0) return Fail(ErrTCPOff);
  } else {
    port = cfg.ports.tls;
    if (port == 0) return Fail(ErrTLSOff);
  }
  // The host from the call wins over the configured address; having neither is an error here,
  // unlike in the link texts.
  std::string h(host.empty() ? std::string_view(cfg.address) : host);
  if (h.empty()) return Fail(ErrNoPackageHost);
  if (auto st = CheckHost(h); !st) return std::unexpected(st.error());
  std::optional<User> account;
  // An unknown user is refused only for "cert", further down. The other kinds go on without the
  // callsign, team and role.
  if (!user.empty()) account = d_.user(user);
  if (cert) {
    if (user.empty()) return Fail(ErrUserRequired);
    if (!account) return Fail(ErrNoSuchUser);
  }

  PrefSets sets;
  auto& streams = sets[std::string(kCotStreams)];
  auto& app = sets[std::string(kAppPrefs)];
  // One connection is described; the keys ending in 0 belong to it. Its connect string has the
  // form host:8089:ssl.
  add(streams, "count", kClassInteger, "1");
  add(streams, "description0", kClassString, cfg.name);
  add(streams, "enabled0", kClassBoolean, "true");
  add(streams, "connectString0", kClassString, fmt::format("{}:{}:{}", h, port, tcp ? "tcp" : "ssl"));
  add(app, "displayServerConnectionWidget", kClassBoolean, "true");

  std::vector<zipEntry> files;
  std::string issuedSerial;
  // A plain TCP package carries no trust store and no certificate, only the preferences.
  if (cert || enroll) {
    auto trust = d_.trustStore();
    if (!trust) return std::unexpected(trust.error());
    // The preferences name the folder "cert/" while the zip entry lies under "certs/". The two
    // paths are separate, so a change to one must not be copied blindly to the other.
    const std::string caLocation = "cert/" + trustName;
    add(streams, "caLocation0", kClassString, caLocation);
    add(streams, "caPassword0", kClassString, cfg.certificates.password);
    add(app, "caLocation", kClassString, caLocation);
    add(app, "caPassword", kClassString, cfg.certificates.password);
    files.push_back({"certs/" + trustName, std::move(*trust)});
    // An enrollment package holds no client certificate: it tells the client to request one
    // itself, with the user name filled in when there is one.
    if (enroll) {
      add(streams, "enrollForCertificateWithTrust0", kClassBoolean, "true");
      add(streams, "useAuth0", kClassBoolean, "true");
      add(streams, "cacheCreds0", kClassString, "Cache credentials");
      if (!user.empty()) add(streams, "username0", kClassString, user);
    } else {
      auto p12 = d_.newClientP12(user, static_cast<int>(cfg.certificates.clientDays));
      if (!p12) return std::unexpected(p12.error());
      CertRecord rec = newCertRecord(p12->cert, "", "package", d_.now ? d_.now() : cot::Now());
      // Set only once a certificate exists. A failed zip step later looks at it to decide whether
      // there is something to revoke.
      issuedSerial = rec.serial;
      if (auto st = d_.recordCert(user, rec); !st) {
        // Issued but nobody will receive it: it must not stay usable.
        (void)d_.revokeCert(issuedSerial);
        return std::unexpected(st.error());
      }
      d_.log.Info("client certificate issued for a package", {{"user", user}, {"serial", issuedSerial}});
      const std::string certLocation = "cert/" + clientName;
      add(streams, "certificateLocation0", kClassString, certLocation);
      add(streams, "clientPassword0", kClassString, cfg.certificates.password);
      add(app, "certificateLocation", kClassString, certLocation);
      add(app, "clientPassword", kClassString, cfg.certificates.password);
      files.push_back({"certs/" + clientName, std::move(p12->p12)});
    }
  }
  if (account) {
    if (!account->callsign.empty()) add(app, "locationCallsign", kClassString, account->callsign);
    if (!account->team.empty()) add(app, "locationTeam", kClassString, account->team);
    if (!account->teamRole.empty()) add(app, "atakRoleType", kClassString, account->teamRole);
  }

  const std::string names[] = {std::string(kCotStreams), std::string(kAppPrefs)};
  std::vector<zipEntry> entries;
  entries.reserve(files.size() + 2);
  // The manifest goes first but lists the other entries, so its place is taken now and its data
  // filled in once their names are known.
  entries.push_back({std::string(kManifestEntry), {}});
  entries.push_back({"certs/" + prefName, prefsXML(sets, names)});
  for (auto& f : files) entries.push_back(std::move(f));
  std::vector<std::string> contents;
  // Starts at 1 to keep the manifest out of its own list.
  for (size_t i = 1; i < entries.size(); ++i) contents.push_back(entries[i].Name);
  std::string packageName = user.empty() ? cfg.name : cfg.name + " - " + std::string(user);
  entries[0].Data = manifestXML(cot::NewUID(), packageName, true, contents);

  auto archive = zip(entries);
  if (!archive) {
    // The archive never reached anyone, so the certificate inside it is revoked. If that fails
    // too, the serial is logged and the caller still gets the zip error.
    if (!issuedSerial.empty()) {
      if (auto st = d_.revokeCert(issuedSerial); !st)
        d_.log.Warn("cannot revoke the certificate of a failed package",
                    {{"user", user}, {"serial", issuedSerial}, {"err", st.error()}});
    }
    return std::unexpected(archive.error());
  }
  // Keeps upper case, unlike serverFileTag. An enrollment package of "Base Camp" for user ann is
  // named "Base-Camp-ann-enroll.zip" when safeFileName changes nothing.
  std::string fileName = safeFileName(blanksTo(cfg.name, ' ', '-'));
  if (!user.empty()) fileName += "-" + safeUser;
  if (tcp) fileName += "-tcp";
  if (enroll) fileName += "-enroll";
  fileName += ".zip";
  return Package{std::move(*archive), std::move(fileName)};
}

// Decides whose groups a profile is built for. A client UID counts only when the caller is an
// administrator or the device can be tied to the caller; otherwise it is dropped and the caller's
// own groups apply.
ProfileScope Provisioning::clientGroups(const IdentityPtr& caller, std::string_view clientUid) const {
  ProfileScope own;
  if (caller && d_.identityGroups) own.groups = d_.identityGroups(caller);
  if (clientUid.empty() || !caller) return own;
  std::optional<ConnectedClient> device = d_.connected ? d_.connected(clientUid) : std::nullopt;
  bool mine = caller->Admin;
  if (!mine && !caller->Name.empty()) {
    // A live connection under the caller's name is enough; failing that, one of the caller's
    // certificates must have been recorded with this UID.
    if (device && device->user == caller->Name) {
      mine = true;
    } else if (auto u = d_.user(caller->Name)) {
      mine = std::any_of(u->certs.begin(), u->certs.end(), [&](const CertRecord& c) {
        return !c.clientUid.empty() && c.clientUid == clientUid;
      });
    }
  }
  if (!mine) return own;
  ProfileScope scope;
  scope.clientUid = std::string(clientUid);
  // A connected device gets the groups of its connection, or none when that has no identity. The
  // caller's groups stand in only while the device is not connected.
  if (device) {
    if (device->hasIdentity) scope.groups = device->groups;
  } else {
    scope.groups = std::move(own.groups);
  }
  return scope;
}

// Has three outcomes: an error, a value holding the zip, or a value holding no zip, which means
// there is nothing to send.
Result<std::optional<std::string>> Provisioning::buildProfile(const Request& r, bool enrollment,
                                                              std::string_view clientUid,
                                                              int64_t changedWithin) const {
  const auto cfgPtr = d_.config();
  const Config& cfg = *cfgPtr;
  const std::string host = d_.hostOf(r);
  if (auto st = CheckHost(host); !st) return std::unexpected(st.error());
  auto trust = d_.trustStore();
  if (!trust) return std::unexpected(trust.error());
  const std::string N = nodeTag(cfg);
  const std::string P = "profile-" + N;
  const std::string trustName = "truststore-" + N + ".p12";
  const std::string channels = cfg.channels ? "true" : "false";

  PrefSets sets;
  auto& app = sets[std::string(kAppPrefs)];
  add(app, "prefs_enable_channels", kClassBoolean, channels);
  // The channels setting is written twice: once for the whole app as a boolean and once under a
  // key ending in this host, as a string.
  add(app, "prefs_enable_channels_host-" + host, kClassString, channels);
  add(app, "deviceProfileEnableOnConnect", kClassBoolean, "true");
  // Devices are pointed at the update server only while something serves
  // it: otherwise every enrolled device syncs a repository that is not there.
  if (d_.updateServer && d_.updateServer()) {
    add(app, "repoStartupSync", kClassBoolean, "true");
    add(app, "appMgmtEnableUpdateServer", kClassBoolean, "true");
    add(app, "atakUpdateServerUrl", kClassString,
        fmt::format("https://{}:{}/api/packages", HostForURL(host), cfg.ports.https));
  }
  // The path on the device after import, so its last part has to be the name under which the trust
  // store is put in the zip below.
  add(app, "updateServerCaLocation", kClassString, std::string(kDeviceCertDir) + trustName);
  add(app, "updateServerCaPassword", kClassString, cfg.certificates.password);

  ProfileContent content;
  if (d_.profileEntries)
    content = d_.profileEntries(enrollment, clientGroups(r.identity, clientUid), changedWithin);
  // What did not fit stays out; the operator hears which files and why.
  leftOut_.note(enrollment ? "enrollment" : "connection", content.leftOut, content.files, d_.log);
  // A connection profile with nothing of its own is not sent, although the basic preferences above
  // are ready; an enrollment profile goes out even so. The return comes after the note, so files
  // left out are recorded in either case.
  if (!enrollment && content.prefs.empty() && content.files.empty()) return std::optional<std::string>();
  // Profile preferences follow the built-in ones and do not replace an entry with the same key.
  for (auto& e : content.prefs) app.push_back(std::move(e));

  const std::string names[] = {std::string(kAppPrefs)};
  std::vector<zipEntry> entries;
  entries.reserve(content.files.size() + 3);
  entries.push_back({std::string(kManifestEntry), {}});
  entries.push_back({P + "/preference.pref", prefsXML(sets, names)});
  entries.push_back({P + "/" + trustName, std::move(*trust)});
  // The file names were needed by the note above; only here are the contents moved out, to avoid
  // copying them.
  for (auto& f : content.files) entries.push_back({P + "/" + f.Name, std::move(f.Data)});
  std::vector<std::string> contents;
  for (size_t i = 1; i < entries.size(); ++i) contents.push_back(entries[i].Name);
  entries[0].Data = manifestXML(
      cot::NewUID(), cfg.name + (enrollment ? " Enrollment Profile" : " Connection Profile"), true, contents);
  auto archive = zip(entries);
  if (!archive) return std::unexpected(archive.error());
  return std::optional<std::string>(std::move(*archive));
}

Result<std::string> Provisioning::ATAKEnrollURI(std::string_view host, std::string_view user,
                                                std::string_view token) const {
  // The pointer from config() lives until the call is done, and the result is a string of its own,
  // so nothing refers to the configuration afterwards.
  return ATAKEnrollLink(host, user, token, *d_.config());
}

Result<std::string> Provisioning::ITAKString(std::string_view host, bool tcp) const {
  return ITAKConnectString(host, tcp, *d_.config());
}

}  // namespace kelb::server
