/*
 * Resolves a bearer token to an account identity, through the server's own issuer or the outside
 * provider. Either pointer may be null, which turns that path off, and the configuration is
 * fetched on each provider call rather than kept.
 */
#include "server/identity/bearer.hpp"

#include "server/identity/directory.hpp"
#include "server/identity/oauth.hpp"
#include "server/identity/oidc.hpp"

namespace kelb::server {

Result<IdentityPtr> BearerIdentities::oauthIdentity(std::string_view token) const {
  if (!issuer_) return Fail(ErrNotOAuthToken);
  auto c = issuer_->parseOAuthAccess(token);
  if (!c) return std::unexpected(c.error());
  return dir_->Identity(c->sub, "oauth");
}

bool BearerIdentities::oidcUsable() const {
  auto cfg = config_ ? config_() : nullptr;
  return oidc_ && cfg && oauthUsable(cfg->oauth);
}

Result<IdentityPtr> BearerIdentities::oidcIdentity(std::string_view token) const {
  auto cfg = config_ ? config_() : nullptr;
  if (!oidc_ || !cfg) return Fail("external sign-in is off");
  return oidc_->oidcIdentity(token, cfg->oauth, *dir_);
}

Result<IdentityPtr> BearerIdentities::tokenIdentity(std::string_view token) const {
  OAuthClaims read;
  if (issuer_) {
    auto c = issuer_->parseOAuthAccess(token, &read);
    if (c) return dir_->Identity(c->sub, "oauth");
    // The claims come back through read, apart from the result, so the token type can be tested
    // after a failed parse.
    if (read.typ == "refresh") return std::unexpected(c.error());
  }
  return oidcIdentity(token);
}

}  // namespace kelb::server
