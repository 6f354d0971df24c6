/*
 * Edits the federation hub section of a configuration and looks up issued tokens in it. Adding and
 * removing go through tokenNode to find the group's node. A replacement first takes over old
 * tokens, is then validated and only after that moved into place.
 */
#include "server/federation/fed_hub_edits.hpp"

#include <algorithm>

#include "server/federation/fed_hub.hpp"

namespace kelb::server {

namespace {

// The first node with the id decides, even when it has another type. The pointer leads into
// h.nodes, so it is good only until that list changes.
HubNode* tokenNode(FederationHubConfig& h, std::string_view id) {
  for (HubNode& n : h.nodes) {
    if (n.id == id) return n.type == "token" ? &n : nullptr;
  }
  return nullptr;
}

}  // namespace

Status hubPolicyReplace(Config& cfg, FederationHubConfig next) {
  for (HubNode& n : next.nodes) {
    // A token list that is not null stands as given and replaces the old one.
    if (!n.tokens.IsNull()) continue;
    for (const HubNode& old : cfg.federationHub.nodes) {
      if (old.id == n.id) {
        n.tokens = old.tokens;
        break;
      }
    }
  }
  if (auto st = validateHubPolicy(next); !st) return st;
  cfg.federationHub = std::move(next);
  return Ok();
}

Status hubTokenAdd(Config& cfg, std::string_view nodeId, HubToken t, HubNode* changed) {
  // The section is a value: the change lands on the private copy of the
  // configuration, never on a list that readers of the old one hold.
  HubNode* n = tokenNode(cfg.federationHub, nodeId);
  if (!n) return Fail(ErrNoTokenGroup);
  n->tokens.push_back(std::move(t));
  if (changed) *changed = *n;
  return Ok();
}

Status hubTokenRemove(Config& cfg, std::string_view nodeId, std::string_view tokenId) {
  HubNode* n = tokenNode(cfg.federationHub, nodeId);
  if (!n) return Fail(ErrNoTokenGroup);
  // Comparing sizes tells whether any token had the id.
  const std::size_t before = n->tokens.size();
  std::erase_if(n->tokens, [&](const HubToken& t) { return t.id == tokenId; });
  if (n->tokens.size() == before) return Fail(ErrNoHubToken);
  return Ok();
}

bool hubTokenListed(const FederationHubConfig& h, std::string_view group, std::string_view tokenId,
                    std::int64_t now) {
  for (const HubNode& n : h.nodes) {
    if (n.id != group) continue;
    if (n.type != "token") return false;
    return std::any_of(n.tokens.begin(), n.tokens.end(),
                       [&](const HubToken& t) { return t.id == tokenId && (t.expires <= 0 || t.expires > now); });
  }
  return false;
}

}  // namespace kelb::server
