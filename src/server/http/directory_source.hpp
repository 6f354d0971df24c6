// The identity source of a running server: the Directory answers for
// passwords, API tokens, sessions and the anonymous identity; the rest
// (client certificates, the control token, mission tokens, OAuth and the
// outside provider) comes from the server object as hooks, each optional.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/auth.hpp"

namespace kelb::server {

class Directory;

class DirectorySource final : public IdentitySource {
 public:
  struct Hooks {
    std::function<Result<IdentityPtr>(x509_st*)> certIdentity;  // identityFromCert
    std::function<bool(x509_st*)> certWrites;                   // its user is not known yet
    std::function<std::string()> controlToken;
    std::function<IdentityPtr()> controlIdentity;
    std::function<std::vector<std::string>()> localIPs;  // LocalIPs
    std::function<bool(std::string_view)> isMissionToken;
    std::function<Result<IdentityPtr>(std::string_view)>
        oauthIdentity;  // parseOAuthAccess + Identity(sub, "oauth")
    std::function<bool()> oidcUsable;
    std::function<Result<IdentityPtr>(std::string_view)> oidcIdentity;
  };

  DirectorySource(Directory& dir, Hooks hooks) : dir_(dir), hooks_(std::move(hooks)) {}

  Result<IdentityPtr> certIdentity(x509_st* cert) override;
  bool certWrites(x509_st* cert) override;
  Result<IdentityPtr> checkPassword(std::string_view address, std::string_view user,
                                    std::string_view password) override;
  Result<IdentityPtr> checkToken(std::string_view address, std::string_view secret) override;
  std::optional<Session> sessionFor(std::string_view id) override;
  Result<IdentityPtr> identityFor(std::string_view user, std::string_view via) override;
  IdentityPtr anonymous() override;
  std::string controlToken() override;
  IdentityPtr controlIdentity() override;
  std::vector<std::string> localIPs() override;
  bool isMissionToken(std::string_view token) override;
  Result<IdentityPtr> oauthIdentity(std::string_view token) override;
  bool oidcUsable() override;
  Result<IdentityPtr> oidcIdentity(std::string_view token) override;

 private:
  Directory& dir_;
  Hooks hooks_;
};

}  // namespace kelb::server
