// The whole configuration over the API: read with its secrets masked, and
// merged from a document in the same form, masks standing for the stored
// secrets. The answer says whether the change waits for a restart.
#include <fmt/format.h>

#include "json/strict.hpp"
#include "json/value.hpp"
#include "server/config_json.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/dashboard/settings.hpp"
#include "server/filter/checks.hpp"
#include "server/http/request.hpp"
#include "server/reply.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kMask = "********";

void mask(std::string& s) {
  if (!s.empty()) s = std::string(kMask);
}

template <class T>
std::string encoded(const T& v) {
  auto t = json::Encode(v);
  return t ? *t : std::string();
}

std::string joined(const Strings& l) {
  std::string out;
  for (const std::string& s : l) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

std::vector<std::string*> singleSecrets(Config& c) {
  return {&c.ldap.bindPassword,  &c.email.password,
          &c.feeds.adsb.apiKey,  &c.telegram.token,
          &c.metrics.token,      &c.certificates.external.password,
          &c.oauth.clientSecret, &c.metrics.cloudwatch.secretAccessKey,
          &c.cluster.secret};
}

Config maskedConfig(
    const Config& in, bool control,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& secrets) {
  Config c = in;
  for (PeerConfig& p : c.peers) {
    mask(p.password);
    mask(p.certPassword);
    mask(p.token);
  }
  for (DataFeedConfig& f : c.dataFeeds) mask(f.password);
  for (std::string* s : singleSecrets(c)) mask(*s);
  if (!control) {
    for (PluginConfig& p : c.plugins) {
      if (!p.settings.empty() && secrets) {
        if (auto names = secrets(p.name)) {
          for (const std::string& n : *names) {
            if (auto it = p.settings.find(n); it != p.settings.end()) mask(it->second);
          }
        }
      }
      for (auto& [k, v] : p.env) v = std::string(kMask);
    }
  }
  return c;
}

Status mergeSettings(Config& cfg, std::string_view body) {
  const Config before = cfg;
  if (auto st = json::DecodeStrict(body, cfg); !st) return st;
  for (const PeerConfig& p : cfg.peers) {
    if (auto a = parseArea(p.area); !a) return Fail(fmt::format("link {}: {}", p.name, a.error().message()));
  }
  // Plugins have routes of their own; a settings document never changes them.
  cfg.plugins = before.plugins;
  Config prior = before;
  auto now = singleSecrets(cfg);
  auto old = singleSecrets(prior);
  for (size_t i = 0; i < now.size(); ++i) {
    if (*now[i] == kMask) *now[i] = *old[i];
  }
  // A mask that stands for no stored secret (a new or renamed entry) would be
  // stored as the secret itself, or silently emptied: refused instead.
  for (DataFeedConfig& f : cfg.dataFeeds) {
    if (f.password != kMask) continue;
    auto it = std::find_if(before.dataFeeds.begin(), before.dataFeeds.end(),
                           [&](const DataFeedConfig& o) { return o.uuid == f.uuid; });
    if (it == before.dataFeeds.end() || it->password.empty())
      return Fail(fmt::format("data feed {}: enter its password again", f.name.empty() ? f.uuid : f.name));
    f.password = it->password;
  }
  for (PeerConfig& p : cfg.peers) {
    auto it = std::find_if(before.peers.begin(), before.peers.end(),
                           [&](const PeerConfig& o) { return o.name == p.name; });
    for (std::string PeerConfig::*m :
         {&PeerConfig::password, &PeerConfig::certPassword, &PeerConfig::token}) {
      if (p.*m != kMask) continue;
      if (it == before.peers.end() || ((*it).*m).empty())
        return Fail(fmt::format("link {}: enter its password again", p.name));
      p.*m = (*it).*m;
    }
  }
  return Ok();
}

bool restartRequired(const Config& a, const Config& b) {
  const auto& fa = a.federation;
  const auto& fb = b.federation;
  return a.ports != b.ports || a.bind != b.bind || a.websocketBind != b.websocketBind ||
         a.networkThreads != b.networkThreads ||
         a.mesh.enabled != b.mesh.enabled || a.mesh.send != b.mesh.send ||
         joined(a.mesh.groups) != joined(b.mesh.groups) || encoded(a.meshtastic) != encoded(b.meshtastic) ||
         fa.enabled != fb.enabled || fa.tokenAuth.enabled != fb.tokenAuth.enabled ||
         fa.tokenAuth.port != fb.tokenAuth.port ||
         fa.tokenAuth.allowWithoutTlsCertificate != fb.tokenAuth.allowWithoutTlsCertificate ||
         fa.httpsPort != fb.httpsPort || encoded(a.videoServer) != encoded(b.videoServer) ||
         encoded(a.voice) != encoded(b.voice) || encoded(a.telegram) != encoded(b.telegram);
}

void Dashboard::apiSettings(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  const bool control = id && id->Via == "control";
  writeJSON(w, 200, maskedConfig(*config(), control, d_.pluginSecrets));
}

void Dashboard::apiSettingsUpdate(Request& r, Response& w) {
  if (!d_.updateConfig) return apiError(w, 503, "the configuration cannot be changed now");
  const std::string body = r.body();
  bool edited = false;
  // Taken inside the configuration write lock: of two updates at once, each
  // compares with the configuration it replaces.
  std::shared_ptr<const Config> prior;
  auto done = d_.updateConfig([&](Config& cfg) -> Status {
    prior = std::make_shared<const Config>(cfg);
    if (auto st = mergeSettings(cfg, body); !st) return st;
    if (d_.validateHubPolicy) {
      if (auto st = d_.validateHubPolicy(cfg); !st) return st;
    }
    if (d_.validRevocation &&
        encoded(cfg.certificates.revocation) != encoded(prior->certificates.revocation)) {
      if (auto st = d_.validRevocation(cfg); !st) return st;
    }
    if (auto st = validateConfig(cfg); !st) return st;
    edited = true;
    return Ok();
  });
  // The edit passed but the file could not be written: the server's fault.
  if (!done.second) return apiError(w, edited ? 500 : 400, done.second.error());
  const Config& before = *prior;
  const Config& after = *done.first;
  const bool restart = restartRequired(before, after);
  if (encoded(before.letsEncrypt) != encoded(after.letsEncrypt) && after.letsEncrypt.enabled &&
      d_.wakePublicCert)
    d_.wakePublicCert();
  if ((before.address != after.address || joined(before.extraNames) != joined(after.extraNames)) &&
      d_.ensureServer) {
    if (auto st = d_.ensureServer(false); !st)
      d_.log.Error("server certificate update failed", {{"err", st.error()}});
  }
  if (encoded(before.dataFeeds) != encoded(after.dataFeeds) && d_.syncDataFeeds) d_.syncDataFeeds();
  if (d_.inputSigs && d_.syncInputs && d_.inputSigs(before) != d_.inputSigs(after)) d_.syncInputs();
  if (d_.reloadPeers) d_.reloadPeers();
  const IdentityPtr by = identityOf(r);
  d_.log.Info("settings changed", {{"by", by ? by->Name : ""}, {"restartRequired", restart}});
  writeJSON(w, 200, boost::json::value{{"ok", true}, {"restartRequired", restart}});
}

}  // namespace kelb::server
