// The whole configuration over the API: read with its secrets masked, and
// merged from a document in the same form, masks standing for the stored
// secrets. The answer says whether the change waits for a restart.
#include <algorithm>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"

#include "json/strict.hpp"
#include "json/value.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/dashboard/settings.hpp"
#include "server/filter/checks.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/reply.hpp"
#include "server/http/request.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kMask = "********";

void mask(std::string& s) {
  if (!s.empty()) s = std::string(kMask);
}

// Query parameters of a URL whose values are secrets.
bool secretParam(std::string_view key) {
  for (std::string_view k : {"token", "password", "access_token", "key", "secret", "apikey"}) {
    if (ascii::IEquals(key, k)) return true;
  }
  return false;
}

// The URL with the password of its user part and its secret query values
// masked; the user name stays. Text that is no URL stays as it is.
std::string maskedURL(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return text;
  boost::urls::url v(*u);
  if (v.has_password() && !v.password().empty()) v.set_password(kMask);
  if (v.has_query()) {
    for (auto it = v.params().begin(); it != v.params().end(); ++it) {
      const auto p = *it;
      if (p.has_value && !p.value.empty() && secretParam(p.key)) it = v.params().set(it, kMask);
    }
  }
  return std::string(v.buffer());
}

// Where a URL sends its secrets: scheme, user, host and port.
std::string urlAddress(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return text;
  return ascii::Lower(u->scheme()) + "://" + std::string(u->user()) + "@" + ascii::Lower(u->host()) + ":" +
         std::string(u->port());
}

bool holdsMask(const std::string& text) {
  return text.find(kMask) != std::string::npos;
}

// A URL sent back with masks in it takes the secrets of the stored one,
// which must have them and send them to the same address.
Status restoreURL(std::string& now, const std::string* stored, std::string_view what) {
  if (!holdsMask(now)) return Ok();
  const Error again(fmt::format("{}: enter its password again", what));
  auto u = boost::urls::parse_uri(now);
  if (!u) return Fail(again);
  if (!stored || urlAddress(now) != urlAddress(*stored)) return Fail(again);
  auto old = boost::urls::parse_uri(*stored);
  if (!old) return Fail(again);
  boost::urls::url v(*u);
  if (v.has_password() && v.password() == kMask) {
    if (!old->has_password() || old->password().empty()) return Fail(again);
    v.set_password(old->password());
  }
  for (auto it = v.params().begin(); it != v.params().end(); ++it) {
    const auto p = *it;
    if (!p.has_value || p.value != kMask) continue;
    auto was = old->params().find(p.key);
    if (was == old->params().end() || !(*was).has_value || (*was).value.empty()) return Fail(again);
    it = v.params().set(it, (*was).value);
  }
  if (holdsMask(std::string(v.buffer()))) return Fail(again);
  now = std::string(v.buffer());
  return Ok();
}

// A single secret and what says where it goes: a mask sent back stands for
// the stored secret only while that address is unchanged.
struct secretPlace {
  std::string* secret;
  std::vector<const std::string*> address;
  const char* what;
};

std::vector<secretPlace> secretPlaces(Config& c) {
  auto& cw = c.metrics.cloudwatch;
  auto& o = c.oauth;
  auto& x = c.certificates.external;
  std::vector<secretPlace> out{
      {&c.ldap.bindPassword, {&c.ldap.url, &c.ldap.bindDn}, "the directory's service account"},
      {&c.email.password, {&c.email.host, &c.email.username}, "the e-mail server"},
      {&c.feeds.adsb.apiKey, {&c.feeds.adsb.url}, "the ADS-B service"},
      {&c.telegram.token, {&c.telegram.apiUrl}, "the Telegram bot"},
      {&c.metrics.token, {}, "the metrics token"},
      {&x.password, {&x.url, &x.username}, "the outside certificate authority"},
      {&o.clientSecret, {&o.issuer, &o.discoveryUrl, &o.tokenEndpoint}, "the sign-in provider"},
      {&cw.secretAccessKey, {&cw.endpoint, &cw.region, &cw.accessKeyId}, "CloudWatch"},
      {&c.cluster.secret, {}, "the cluster"},
      {&c.certificates.password, {}, "the connection packages' certificate password"}};
  return out;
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
  std::vector<std::string*> out;
  for (const secretPlace& p : secretPlaces(c)) out.push_back(p.secret);
  return out;
}

Config maskedConfig(
    const Config& in, bool control,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& secrets) {
  Config c = in;
  for (PeerConfig& p : c.peers) {
    mask(p.password);
    mask(p.certPassword);
    mask(p.token);
    p.url = maskedURL(p.url);
  }
  for (DataFeedConfig& f : c.dataFeeds) {
    mask(f.password);
    f.url = maskedURL(f.url);
  }
  c.meshtastic.upstream = maskedURL(c.meshtastic.upstream);
  for (MeshtasticChannel& ch : c.meshtastic.channels) mask(ch.key);
  for (VideoSource& v : c.videoServer.sources) v.url = maskedURL(v.url);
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
  if (auto st = json::DecodeStrict(body, cfg); !st) {
    // A value of the wrong kind is named by its path, as in config.json.
    Config scratch = before;
    std::optional<json::TypeMismatch> mismatch;
    if (!json::Decode(body, scratch, mismatch) && mismatch)
      return Fail(ConfigTypeMessage(body, *mismatch, ""));
    return st;
  }
  for (const PeerConfig& p : cfg.peers) {
    if (auto a = parseArea(p.area); !a) return Fail(fmt::format("link {}: {}", p.name, a.error().message()));
  }
  // Plugins have routes of their own; a settings document never changes them.
  cfg.plugins = before.plugins;
  Config prior = before;
  // A mask stands for the stored secret only where that secret would go to
  // the same place: sent back for a changed address it would hand the
  // secret to whoever the new address names.
  auto now = secretPlaces(cfg);
  auto old = secretPlaces(prior);
  for (size_t i = 0; i < now.size(); ++i) {
    if (*now[i].secret != kMask) continue;
    for (size_t k = 0; k < now[i].address.size(); ++k) {
      if (*now[i].address[k] != *old[i].address[k])
        return Fail(fmt::format("{}: enter its password again", now[i].what));
    }
    *now[i].secret = *old[i].secret;
  }
  // Entries of lists are matched by their stable key, never by position. A
  // mask that stands for no stored secret (a new or renamed entry) would be
  // stored as the secret itself, or silently emptied: refused instead.
  for (DataFeedConfig& f : cfg.dataFeeds) {
    auto it = std::find_if(before.dataFeeds.begin(), before.dataFeeds.end(),
                           [&](const DataFeedConfig& o) { return o.uuid == f.uuid; });
    const DataFeedConfig* was = it == before.dataFeeds.end() ? nullptr : &*it;
    const std::string what = fmt::format("data feed {}", f.name.empty() ? f.uuid : f.name);
    if (auto st = restoreURL(f.url, was ? &was->url : nullptr, what); !st) return st;
    if (f.password == kMask) {
      if (!was || was->password.empty() || urlAddress(was->url) != urlAddress(f.url) ||
          was->address != f.address)
        return Fail(what + ": enter its password again");
      f.password = was->password;
    }
  }
  for (PeerConfig& p : cfg.peers) {
    auto it = std::find_if(before.peers.begin(), before.peers.end(),
                           [&](const PeerConfig& o) { return o.name == p.name; });
    const PeerConfig* was = it == before.peers.end() ? nullptr : &*it;
    const std::string what = "link " + p.name;
    if (auto st = restoreURL(p.url, was ? &was->url : nullptr, what); !st) return st;
    for (std::string PeerConfig::*m :
         {&PeerConfig::password, &PeerConfig::certPassword, &PeerConfig::token}) {
      if (p.*m != kMask) continue;
      // The certificate's password opens a file here; the others go to the peer.
      const bool moved = m != &PeerConfig::certPassword && was && urlAddress(was->url) != urlAddress(p.url);
      if (!was || (was->*m).empty() || moved) return Fail(what + ": enter its password again");
      p.*m = was->*m;
    }
  }
  if (auto st = restoreURL(cfg.meshtastic.upstream, &before.meshtastic.upstream, "the upstream MQTT broker");
      !st)
    return st;
  for (MeshtasticChannel& ch : cfg.meshtastic.channels) {
    if (ch.key != kMask) continue;
    auto it = std::find_if(before.meshtastic.channels.begin(), before.meshtastic.channels.end(),
                           [&](const MeshtasticChannel& o) { return o.name == ch.name; });
    if (it == before.meshtastic.channels.end() || it->key.empty())
      return Fail(fmt::format("Meshtastic channel {}: enter its key again", ch.name));
    ch.key = it->key;
  }
  for (VideoSource& v : cfg.videoServer.sources) {
    auto it = std::find_if(before.videoServer.sources.begin(), before.videoServer.sources.end(),
                           [&](const VideoSource& o) { return o.name == v.name; });
    const std::string* was = it == before.videoServer.sources.end() ? nullptr : &it->url;
    if (auto st = restoreURL(v.url, was, "video source " + v.name); !st) return st;
  }
  return Ok();
}

bool restartRequired(const Config& a, const Config& b) {
  const auto& fa = a.federation;
  const auto& fb = b.federation;
  return a.ports != b.ports || a.bind != b.bind || a.websocketBind != b.websocketBind ||
         a.networkThreads != b.networkThreads || a.mesh.enabled != b.mesh.enabled ||
         a.mesh.send != b.mesh.send || joined(a.mesh.groups) != joined(b.mesh.groups) ||
         encoded(a.meshtastic) != encoded(b.meshtastic) || fa.enabled != fb.enabled ||
         fa.tokenAuth.enabled != fb.tokenAuth.enabled || fa.tokenAuth.port != fb.tokenAuth.port ||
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
  if (!done.second) {
    if (!edited) {
      const IdentityPtr by = identityOf(r);
      d_.log.Warn("settings change refused", {{"remote", requestIP(r, r.remote)},
                                              {"by", by ? by->Name : std::string()},
                                              {"err", done.second.error()}});
    }
    return apiError(w, edited ? 500 : 400, done.second.error());
  }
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
