#include "server/federation/fed_seen.hpp"

#include <filesystem>

#include "pki/cert.hpp"
#include "server/federation/fed_policy.hpp"

namespace kelb::server {

std::string seenKey(const FederationPolicy& p) {
  return p.id.empty() ? "link:" + p.name : p.id;
}

Result<std::unique_ptr<SeenFederates>> SeenFederates::Open(const std::string& dataDir) {
  auto path = std::filesystem::path(dataDir) / "db" / "federates-seen.jsonl";
  auto c = store::Collection<SeenFederate>::Open(path.string(), true);
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<SeenFederates>(new SeenFederates(std::move(*c)));
}

Status SeenFederates::Note(const FederationPolicy& p, std::string_view remote, std::string_view version,
                           std::string_view direction, const pki::Certificate* cert, bool connected,
                           cot::Time now) {
  const std::string key = seenKey(p);
  auto r = c_.Update(key, [&](SeenFederate& s, bool) -> Result<bool> {
    s.id = key;
    s.name = p.name;
    s.remote = std::string(remote);
    s.version = std::string(version);
    s.direction = std::string(direction);
    if (!p.caFP.empty()) s.caFingerprint = p.caFP;
    if (cert && *cert) {
      s.subject = cert->Subject();
      s.issuer = cert->Issuer();
    }
    (connected ? s.lastConnected : s.lastDisconnected) = now;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status SeenFederates::NoteRemoteGroups(const FederationPolicy& p, const std::vector<std::string>& groups) {
  const std::string key = seenKey(p);
  if (!c_.Get(key)) return Ok();
  auto r = c_.Update(key, [&](SeenFederate& s, bool exists) -> Result<bool> {
    // Gone since the look-up: stays gone.
    if (!exists) return false;
    s.remoteGroups = groups;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

std::vector<std::pair<std::string, SeenFederate>> SeenFederates::All() const {
  std::vector<std::pair<std::string, SeenFederate>> out;
  c_.Each([&](const std::string& key, SeenFederate& s) {
    out.emplace_back(key, std::move(s));
    return true;
  });
  return out;
}

cot::Time SeenFederates::LastSeen(const FederationPolicy& p) const {
  auto s = c_.Get(seenKey(p));
  return s ? s->lastDisconnected : cot::Time{};
}

}  // namespace kelb::server
