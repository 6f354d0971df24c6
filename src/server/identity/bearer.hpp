// Bearer tokens of either issuer: the server's own access tokens and the
// outside provider's. These are the answers the HTTP frame's IdentitySource
// (oauthIdentity, oidcUsable, oidcIdentity) and the stream sign-in
// (tokenIdentity) delegate to.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/identity/identity.hpp"

namespace kelb::server {

class Directory;
class OAuthIssuer;
class OidcProvider;

class BearerIdentities {
 public:
  using ConfigFn = std::function<std::shared_ptr<const Config>()>;
  BearerIdentities(OAuthIssuer* issuer, OidcProvider* oidc, Directory* dir, ConfigFn config)
      : issuer_(issuer), oidc_(oidc), dir_(dir), config_(std::move(config)) {}

  // The server's own access token: the identity of its "sub" with Via "oauth".
  Result<IdentityPtr> oauthIdentity(std::string_view token) const;
  bool oidcUsable() const;
  Result<IdentityPtr> oidcIdentity(std::string_view token) const;
  // The own access token first; a refresh token of the server is never tried
  // at the provider.
  Result<IdentityPtr> tokenIdentity(std::string_view token) const;

 private:
  OAuthIssuer* issuer_;
  OidcProvider* oidc_;
  Directory* dir_;
  ConfigFn config_;
};

}  // namespace kelb::server
