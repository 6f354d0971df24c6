// The configuration edits behind the federation hub routes: replacing the
// policy (issued tokens carried over to nodes that do not list theirs),
// adding a token to a token group and removing one. Each runs inside
// UpdateConfig on the private copy and leaves it unchanged when it fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrNoTokenGroup{"no token group with that id"};
inline constexpr ErrorId ErrNoHubToken{"no token with that id"};

// Nodes of next whose `tokens` is null take the tokens of the current node
// with the same id; next is validated (ids trimmed and filled) and replaces
// cfg's section. A validation problem is returned and cfg left as it was.
Status hubPolicyReplace(Config& cfg, FederationHubConfig next);

// Appends t to the "token" node of that id; changed gets the node as it is
// now. ErrNoTokenGroup for no such node or one of another type.
Status hubTokenAdd(Config& cfg, std::string_view nodeId, HubToken t, HubNode* changed);

// Drops every token of that id from the "token" node; ErrNoTokenGroup, or
// ErrNoHubToken when it held none.
Status hubTokenRemove(Config& cfg, std::string_view nodeId, std::string_view tokenId);

// Whether the "token" node group of h still lists tokenId unexpired at now
// (whether or not the policy is on).
bool hubTokenListed(const FederationHubConfig& h, std::string_view group, std::string_view tokenId,
                    std::int64_t now);

}  // namespace kelb::server
