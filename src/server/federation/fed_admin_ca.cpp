// The federation administration API's CA policy routes, the trusted CA
// certificates, the federation configuration view and edit, and the small
// status and utility routes.
#include <algorithm>
#include <unordered_set>

#include "pki/cert.hpp"
#include "server/federation/fed_admin_impl.hpp"
#include "server/federation/fed_policy.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/federation.hpp"
#include "server/http/multipart.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server::fedadmin {

namespace bj = boost::json;

namespace {

constexpr std::string_view kConfigType = "com.bbn.marti.remote.FederationConfigInfo";

// The caId in each row is the id the caller asked with, not the fingerprint stored in the policy.
// A group listed for both directions gives two rows, the inbound one first, and a CA without a
// policy gives an empty array rather than an error.
bj::array caAssociations(const FederateCAConfig* ca, std::string_view id) {
  bj::array a;
  if (!ca) return a;
  for (const std::string& g : ca->inboundGroups)
    a.emplace_back(bj::object{{"caId", id}, {"group", g}, {"direction", "INBOUND"}});
  for (const std::string& g : ca->outboundGroups)
    a.emplace_back(bj::object{{"caId", id}, {"group", g}, {"direction", "OUTBOUND"}});
  return a;
}

// Every certificate of the PEM texts among the entries, in order.
std::vector<pki::Certificate> trustedFederationCAs(const Strings& trusted) {
  // One entry may hold several certificates, and an entry that does not parse is passed over
  // without an error. The result can therefore be longer or shorter than the list of entries, so
  // an index into one must not be used on the other.
  std::vector<pki::Certificate> out;
  for (const std::string& text : trusted) {
    if (auto certs = pki::ParseCertPEM(text)) out.insert(out.end(), certs->begin(), certs->end());
  }
  return out;
}

// A serial number from lower-case hexadecimal to decimal.
std::string decimalSerial(std::string_view hex) {
  // Serial numbers can be longer than a 64-bit integer holds, so the number is built digit by
  // digit. For "1f", the 1 leaves {1}; the f then makes 1 * 16 + 15 = 31, which stores 1 and
  // carries 3, giving {1, 3}, read backwards as "31".
  std::vector<int> digits{0};  // decimal, least significant first
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Text that is not hexadecimal is handed back as it came, so the caller still has something to
    // show.
    if (v < 0) return std::string(hex);
    int carry = v;
    // Multiplies the number so far by 16 and adds the new digit in one pass. The carry must run
    // from the least significant digit upwards, and what is left of it after the last digit
    // becomes new leading digits. Leading zeros add none, so "00ff" gives "255".
    for (int& d : digits) {
      int x = d * 16 + carry;
      d = x % 10;
      carry = x / 10;
    }
    while (carry > 0) {
      digits.push_back(carry % 10);
      carry /= 10;
    }
  }
  std::string out;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(static_cast<char>('0' + *it));
  return out;
}

// Empty text counts as blank, which strictPEM needs for blocks that follow each other directly and
// for data that ends right after the last block.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Whether the data is PEM text with nothing but white space around and
// between its blocks (none: it holds no block at all).
std::optional<bool> strictPEM(std::string_view data) {
  // `at` is the end of the last complete block. Each round checks the gap before the next BEGIN
  // line, then moves past the dashes that close the matching END line; when no BEGIN is left, the
  // tail must be blank too. The labels and the content of the blocks are not looked at here, that
  // is left to the parser.
  size_t at = 0;
  bool any = false;
  for (;;) {
    size_t begin = data.find("-----BEGIN ", at);
    if (begin == std::string_view::npos) {
      if (!any) return std::nullopt;
      return blank(data.substr(at));
    }
    if (!blank(data.substr(at, begin - at))) return false;
    // The search for END starts at this BEGIN, so an END line standing earlier in the data cannot
    // close the block. A block that is cut off makes the whole text fail.
    size_t end = data.find("-----END ", begin);
    if (end == std::string_view::npos) return false;
    size_t close = data.find("-----", end + 9);
    if (close == std::string_view::npos) return false;
    at = close + 5;
    any = true;
  }
}

// The uploaded certificates; none when the data is neither.
std::optional<std::vector<pki::Certificate>> readUpload(std::string_view data) {
  // Data with at least one PEM block is judged as PEM only: stray text around the blocks or a
  // failed parse refuses the upload, with no second try as DER. DER is tried just when no BEGIN
  // marker was found, and yields one certificate.
  if (auto strict = strictPEM(data)) {
    if (!*strict) return std::nullopt;
    auto certs = pki::ParseCertPEM(data);
    if (certs && !certs->empty()) return std::move(*certs);
    return std::nullopt;
  }
  if (auto one = pki::ParseCertDER(data)) return std::vector<pki::Certificate>{std::move(*one)};
  return std::nullopt;
}

// The content of the form file "file", when the request is a form that
// carries one.
Result<std::optional<std::string>> formFile(const Request& r) {
  // An empty result is not an error: it means the request is no multipart form, or a form without
  // a "file" part, and certificateAdd then reads the raw body instead. Errors are kept for a form
  // that cannot be read or is too large. The first part named "file" wins and later ones are not
  // read.
  std::string_view type = r.header("Content-Type");
  auto media = parseMediaType(type);
  if (!media || !media->type.starts_with("multipart/")) return std::optional<std::string>();
  auto mp = MultipartReader::Open(type, bodySource(r, static_cast<int64_t>(kLargeBody)));
  if (!mp) return std::unexpected(mp.error());
  for (;;) {
    auto part = (*mp)->Next();
    if (!part) return std::unexpected(part.error());
    if (!*part) return std::optional<std::string>();
    if ((*part)->formName != "file") continue;
    std::string out;
    char buf[16384];
    for (;;) {
      auto n = (*mp)->Read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
      // Checked after each piece, so the buffer can pass the limit by at most one read of 16384
      // bytes before the upload is refused.
      if (out.size() > kLargeBody) return Fail("upload too large");
    }
    return std::optional<std::string>(std::move(out));
  }
}

bj::object configJSON(const Config& c) {
  const FederationConfig& f = c.federation;
  bj::array intervals;
  for (const auto& [name, n] : f.disruptionTolerance.missions)
    intervals.emplace_back(bj::object{{"name", name}, {"interval", n}});
  bj::array ext;
  for (const std::string& e : f.fileFilter.extensions) ext.emplace_back(e);
  // The view shows working defaults where the configuration has none: "pref" for an empty
  // extension list, and below it 9002 for a token port that is not positive. The stored
  // configuration is not changed by this.
  if (ext.empty()) ext.emplace_back("pref");
  const std::int64_t tokenPort = f.tokenAuth.port > 0 ? f.tokenAuth.port : 9002;
  return bj::object{
      {"enabled", f.enabled},
      {"serverPortEnabled", c.ports.federation > 0},
      {"serverPortv1", c.ports.federation},
      {"serverPortEnabledv2", c.ports.federationV2 > 0},
      {"serverPortv2", c.ports.federationV2},
      {"tlsVersion", "TLSv1.2"},
      {"webBaseURL", ""},
      {"allowMissionFederation", !f.disableMissionFederation},
      {"allowDataFeedFederation", !f.disableDataFeedFederation},
      {"allowFederatedDelete", f.allowFederatedDelete},
      {"enableMissionFederationDisruptionTolerance", f.disruptionTolerance.enabled},
      {"missionFederationDisruptionToleranceRecencySeconds", f.disruptionTolerance.recencySeconds},
      {"missionInterval", std::move(intervals)},
      {"coreVersion", 2},
      {"enableDataPackageAndMissionFileFilter", f.fileFilter.enabled},
      {"fileExtension", std::move(ext)},
      {"maxHops", f.maxHops},
      {"caDownloadEnabled", f.caDownload},
      {"federationTokenAuthentication",
       bj::array{bj::object{{"enabled", f.tokenAuth.enabled}, {"port", tokenPort}}}}};
}

// The configuration update object; none when it does not decode.
std::optional<FedConfigBody> configBody(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  Members m(v.as_object());
  FedConfigBody b;
  // The fields stay optional, so that applyFedConfig can tell a member that was left out, which
  // keeps its setting, from one sent as false or 0. A wrong type does not stop the reading at
  // once; it marks the reader, and the single m.ok() test at the end refuses the whole body.
  b.enabled = m.boolean("enabled");
  b.serverPortEnabled = m.boolean("serverPortEnabled");
  b.serverPortEnabledv2 = m.boolean("serverPortEnabledv2");
  b.serverPortv1 = m.integer("serverPortv1");
  b.serverPortv2 = m.integer("serverPortv2");
  b.allowMissionFederation = m.boolean("allowMissionFederation");
  b.allowDataFeedFederation = m.boolean("allowDataFeedFederation");
  b.allowFederatedDelete = m.boolean("allowFederatedDelete");
  b.enableMissionFederationDisruptionTolerance = m.boolean("enableMissionFederationDisruptionTolerance");
  b.missionFederationDisruptionToleranceRecencySeconds =
      m.integer("missionFederationDisruptionToleranceRecencySeconds");
  b.enableDataPackageAndMissionFileFilter = m.boolean("enableDataPackageAndMissionFileFilter");
  b.fileExtension = m.strings("fileExtension");
  b.maxHops = m.integer("maxHops");
  b.caDownloadEnabled = m.boolean("caDownloadEnabled");
  if (const bj::value* list = m.get("missionInterval")) {
    if (!list->is_array()) return std::nullopt;
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const bj::value& e : list->as_array()) {
      if (!e.is_object()) return std::nullopt;
      Members em(e.as_object());
      auto name = em.str("name");
      auto n = em.integer("interval");
      // Each element has its own reader, so its type errors must be checked here; m.ok() would not
      // see them. A missing interval counts as 0, a negative one refuses the whole update.
      if (!em.ok() || n.value_or(0) < 0) return std::nullopt;
      out.emplace_back(name.value_or(""), n.value_or(0));
    }
    b.missionInterval = std::move(out);
  }
  if (const bj::value* list = m.get("federationTokenAuthentication")) {
    if (!list->is_array()) return std::nullopt;
    const bj::array& a = list->as_array();
    // The view writes this setting as an array of one object, so the update takes the same shape.
    // Only the first element is read, and an empty array leaves the token settings as they are.
    if (!a.empty()) {
      if (!a[0].is_object()) return std::nullopt;
      Members em(a[0].as_object());
      auto on = em.boolean("enabled");
      auto port = em.integer("port");
      if (!em.ok()) return std::nullopt;
      b.tokenAuth.emplace(on, port);
    }
  }
  if (!m.ok() || b.missionFederationDisruptionToleranceRecencySeconds.value_or(0) < 0) return std::nullopt;
  return b;
}

}  // namespace

// ---- CA policies

void FedAdmin::caGroupsGet(Request& r, Response& w) {
  const std::string id = r.pathValue("caId");
  reply(w, "com.bbn.marti.network.FederateCAGroupAssociation",
        caAssociations(findFederateCA(cfg()->federation, id), id));
}

void FedAdmin::caGroupsAdd(Request& r, Response& w) {
  constexpr std::string_view bad = "expected caId, group and direction";
  auto v = parseBody(r);
  if (!v || !v->is_object()) return error(w, 400, bad);
  Members m(v->as_object());
  auto id = m.str("caId"), group = m.str("group"), direction = m.str("direction");
  if (!m.ok() || !group || !validGroupName(*group)) return error(w, 400, bad);
  // The group is created in the directory before the policy refers to it. The outcome is not
  // checked, so the policy is updated either way.
  if (d_.dir) (void)d_.dir->EnsureGroup(*group, "Federation", false);
  // A missing direction reads as an empty word, which directionOf takes as both directions.
  const Directions dirs = directionOf(direction.value_or(""));
  auto st = updateFederateCA(d_.change, id.value_or(""), [&](FederateCAConfig& ca) {
    addGroup(ca.inboundGroups, ca.outboundGroups, *group, dirs);
  });
  if (!st) return error(w, 400, st.error().message());
}

void FedAdmin::caGroupsRemove(Request& r, Response& w) {
  const std::string group = r.query("group").value_or("");
  // As with adding, a request without a direction covers both lists; with "INBOUND" the outbound
  // list keeps the group.
  const Directions dirs = directionOf(r.query("direction").value_or(""));
  auto st = updateFederateCA(d_.change, r.pathValue("caId"), [&](FederateCAConfig& ca) {
    removeGroup(ca.inboundGroups, ca.outboundGroups, group, dirs);
  });
  if (!st) return error(w, 400, st.error().message());
}

void FedAdmin::caHops(Request& r, Response& w) {
  constexpr std::string_view bad = "expected caId and maxHops";
  auto v = parseBody(r);
  if (!v || !v->is_object()) return error(w, 400, bad);
  Members m(v->as_object());
  auto id = m.str("caId");
  auto hops = m.integer("maxHops");
  if (!m.ok()) return error(w, 400, bad);
  // A body without maxHops stores 0, the same value the certificate list shows for a CA that has
  // no policy.
  auto st = updateFederateCA(d_.change, id.value_or(""),
                             [&](FederateCAConfig& ca) { ca.maxHops = hops.value_or(0); });
  if (!st) return error(w, 400, st.error().message());
}

void FedAdmin::caTokenAuth(Request& r, Response& w) {
  auto v = parseBody(r);
  if (!v || !v->is_object()) return error(w, 400, "expected caId and allowTokenAuth");
  // Read without Members on purpose of leniency: a member of another type counts as absent here
  // instead of refusing the body. Token sign-in is thus allowed only by a real JSON true, and a
  // missing caId is refused later by updateFederateCA.
  const bj::object& o = v->as_object();
  const bj::value* id = o.if_contains("caId");
  const bj::value* allow = o.if_contains("allowTokenAuth");
  const bj::value* dur = o.if_contains("tokenAuthDuration");
  const std::string caId = id && id->is_string() ? std::string(id->as_string()) : std::string();
  const bool allowed = allow && allow->is_bool() && allow->as_bool();
  std::int64_t days = 0;
  if (dur && dur->is_number()) {
    // Whatever its size, a positive number ends up as whole days, held to
    // what a time point can still add (about 292 years).
    constexpr double kMaxDays = 106751;
    const double d = dur->to_number<double>();
    if (d > 0) {
      // The duration may come in days or in milliseconds, told apart by size. 30 is taken as 30
      // days; 2592000000 is above 1000000, so it is divided by 86400000 and also gives 30.
      // Fractions are cut, so 1.9 becomes 1.
      const double n = d > 1000000 ? d / 86400000.0 : d;
      days = static_cast<std::int64_t>(std::min(n, kMaxDays));
    }
  }
  auto st = updateFederateCA(d_.change, caId, [&](FederateCAConfig& ca) {
    ca.allowTokenAuth = allowed;
    ca.tokenAuthDays = days;
  });
  if (!st) return error(w, 400, st.error().message());
}

// ---- trusted certificates

void FedAdmin::certificates(Request&, Response& w) {
  auto c = cfg();
  bj::array a;
  for (const pki::Certificate& cert : trustedFederationCAs(c->federation.trustedCAs)) {
    const std::string fp = certFingerprint(&cert);
    // The policy is joined by fingerprint and may be missing, since trusting a certificate does
    // not create one. The row then shows 0 hops, no token sign-in and 0 days.
    const FederateCAConfig* ca = findFederateCA(c->federation, fp);
    a.emplace_back(bj::object{{"fingerprint", colonFingerprint(fp)},
                              {"subjectDn", cert.Subject()},
                              {"issuerDn", cert.Issuer()},
                              {"serialNumber", decimalSerial(pki::SerialHex(cert))},
                              {"notBefore", isoTime(cert.NotBefore())},
                              {"notAfter", isoTime(cert.NotAfter())},
                              {"maxHops", ca ? ca->maxHops : 0},
                              {"allowTokenAuth", ca && ca->allowTokenAuth},
                              {"tokenAuthDuration", ca ? ca->tokenAuthDays : 0}});
  }
  reply(w, "com.bbn.marti.network.FederationApi.CertificateSummary", a);
}

void FedAdmin::certificateAdd(Request& r, Response& w) {
  constexpr std::string_view bad = "upload a PEM or DER certificate";
  auto file = formFile(r);
  if (!file) return error(w, 400, bad);
  auto certs = readUpload(*file ? std::string_view(**file) : std::string_view(r.body()));
  if (!certs) return error(w, 400, bad);
  std::vector<std::string> added;
  auto [next, st] = d_.change([&](Config& c) -> Status {
    // The results are collected outside the edit, so it starts by emptying them: a repeated run
    // would otherwise report certificates twice.
    added.clear();
    std::unordered_set<std::string> known;
    for (const pki::Certificate& t : trustedFederationCAs(c.federation.trustedCAs))
      known.insert(certFingerprint(&t));
    for (const pki::Certificate& cert : *certs) {
      const std::string fp = certFingerprint(&cert);
      // The set starts with the certificates trusted already and grows with each one accepted, so
      // this one test skips both those known before and repeats within the upload. The upload
      // still succeeds when nothing new is left; the reply data is then null instead of a list.
      if (!known.insert(fp).second) continue;
      // Each certificate becomes an entry of its own, even when the upload was a bundle.
      c.federation.trustedCAs.push_back(cert.PEM());
      added.push_back(colonFingerprint(fp));
    }
    return Ok();
  });
  if (!st) return error(w, 500, st.error().message());
  if (!added.empty())
    d_.log.Info("federation CA trusted", {{"count", static_cast<std::int64_t>(added.size())}, {"by", by(r)}});
  bj::value data;
  if (!added.empty()) {
    bj::array a;
    for (std::string& s : added) a.emplace_back(std::move(s));
    data = std::move(a);
  }
  reply(w, "java.lang.String", data);
}

void FedAdmin::certificateDelete(Request& r, Response& w) {
  const std::string fp = normFingerprint(r.pathValue("fingerprint"));
  bool removed = false;
  auto [next, st] = d_.change([&](Config& c) -> Status {
    removed = false;
    Strings kept;
    for (const std::string& text : c.federation.trustedCAs) {
      auto certs = pki::ParseCertPEM(text);
      // An entry that cannot be read is kept as it is, because nothing shows that it holds the
      // certificate to be removed.
      if (!certs) {
        kept.push_back(text);
        continue;
      }
      std::string rest;
      size_t left = 0;
      for (const pki::Certificate& cert : *certs) {
        if (certFingerprint(&cert) == fp) {
          removed = true;
          continue;
        }
        rest += cert.PEM();
        ++left;
      }
      // A text that holds other certificates keeps them: removing the whole
      // bundle would drop them, and keeping it would leave this one trusted.
      if (left == certs->size()) {
        kept.push_back(text);
      } else if (left > 0) {
        kept.push_back(std::move(rest));
      }
    }
    c.federation.trustedCAs = std::move(kept);
    // The CA's policy goes together with its trust, so trusting the same certificate again later
    // starts without the old groups, hop limit and token setting.
    std::erase_if(c.federation.federateCAs,
                  [&](const FederateCAConfig& ca) { return normFingerprint(ca.fingerprint) == fp; });
    return Ok();
  });
  if (!st) return error(w, 500, st.error().message());
  if (!removed) return error(w, 404, "no trusted certificate with that fingerprint");
  d_.log.Info("federation CA removed", {{"fingerprint", colonFingerprint(fp)}, {"by", by(r)}});
  // Trust is checked at the handshake: links that stand on this CA end now.
  for (const FedConn& fc : d_.links ? d_.links() : std::vector<FedConn>{}) {
    // Only inbound links are considered, and of those only the ones whose policy names this CA's
    // fingerprint. This runs after the change has succeeded, so a link that is closed here meets
    // the new trust list when it connects again.
    if (!fc.c || fc.dir != "inbound") continue;
    if (auto p = fc.c->fedPol(); p && !fp.empty() && p->caFP == fp) fc.c->Close();
  }
}

// ---- small routes

void FedAdmin::fedNum(Request&, Response& w) {
  reply(w, "java.lang.Integer", static_cast<std::int64_t>(d_.links ? d_.links().size() : 0));
}

void FedAdmin::clearEvents(Request& r, Response&) {
  if (SeenFederates* store = seen()) {
    // The records stay and only their last disconnection moves back by a century, from 2024 to
    // 1924 for example. Federates with no recorded disconnection are left alone.
    for (auto& [key, s] : store->All()) {
      if (s.lastDisconnected.IsZero()) continue;
      cot::CivilTime t = s.lastDisconnected.ToCivil();
      t.Year -= 100;
      s.lastDisconnected = cot::Time::FromCivil(t);
      (void)store->Put(key, s);
    }
  }
  d_.log.Info("federation events cleared", {{"by", by(r)}});
}

void FedAdmin::caDownloadEnabled(Request&, Response& w) {
  reply(w, "java.lang.Boolean", cfg()->federation.caDownload);
}

void FedAdmin::caDownload(Request&, Response& w) {
  auto c = cfg();
  // The route is meant for the public level, so this setting decides whether the certificate is
  // handed out.
  if (!c->federation.caDownload) return error(w, 403, "CA download is disabled");
  w.result(200);
  w.set("Content-Type", "application/x-pem-file");
  w.set("Content-Disposition", "attachment; filename=\"" + safeFileName(c->name) + "-ca.pem\"");
  w.body() = d_.caPEM ? d_.caPEM() : std::string();
}

// ---- federation configuration

void FedAdmin::configGet(Request&, Response& w) {
  reply(w, kConfigType, configJSON(*cfg()));
}

void FedAdmin::configPut(Request& r, Response& w) {
  auto v = parseBody(r);
  std::optional<FedConfigBody> b = v ? configBody(*v) : std::nullopt;
  if (!b) return error(w, 400, "expected a federation configuration");
  // Must be taken before the change: cfg() asks for the current configuration, so a later call
  // could compare the new settings with themselves and never report a restart.
  auto before = cfg();
  auto [next, st] = d_.change([&](Config& c) { return applyFedConfig(*b, c); });
  if (!st) return error(w, 400, st.error().message());
  bj::object o = configJSON(*next);
  o["restartRequired"] = fedRestartRequired(*before, *next);
  d_.log.Info("federation configuration changed", {{"by", by(r)}});
  reply(w, kConfigType, o);
}

void FedAdmin::configVerify(Request&, Response& w) {
  auto c = cfg();
  // An empty list passes, and so does a list with at least one readable certificate. The answer is
  // false only when there are entries and none of them yields a certificate.
  const bool ok = c->federation.trustedCAs.empty() || !trustedFederationCAs(c->federation.trustedCAs).empty();
  reply(w, "java.lang.Boolean", ok);
}

}  // namespace kelb::server::fedadmin
