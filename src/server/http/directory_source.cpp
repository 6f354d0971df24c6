/*
 * Passes each identity question on to the Directory or to a hook, and gives a hook that is not set
 * a fixed answer: a failure, false, an empty value or null.
 */
#include "server/http/directory_source.hpp"

#include "server/identity/directory.hpp"

namespace kelb::server {

Result<IdentityPtr> DirectorySource::certIdentity(x509_st* cert) {
  if (!hooks_.certIdentity) return Fail("client certificates are not accepted here");
  return hooks_.certIdentity(cert);
}

// False without the hook; needsPool in the frame then keeps a request with a verified certificate
// off the blocking pool, unless its route is marked blocking.
bool DirectorySource::certWrites(x509_st* cert) {
  return hooks_.certWrites && hooks_.certWrites(cert);
}

Result<IdentityPtr> DirectorySource::checkPassword(std::string_view address, std::string_view user,
                                                   std::string_view password) {
  return dir_.CheckPassword(address, user, password, PasswordUse::SignIn);
}

Result<IdentityPtr> DirectorySource::checkToken(std::string_view address, std::string_view secret) {
  return dir_.CheckToken(address, secret);
}

std::optional<Session> DirectorySource::sessionFor(std::string_view id) {
  return dir_.SessionFor(id);
}

Result<IdentityPtr> DirectorySource::identityFor(std::string_view user, std::string_view via) {
  return dir_.Identity(user, via);
}

IdentityPtr DirectorySource::anonymous() {
  return dir_.Anonymous();
}

std::string DirectorySource::controlToken() {
  return hooks_.controlToken ? hooks_.controlToken() : std::string();
}

// Null without the hook, so the result needs a check before use.
IdentityPtr DirectorySource::controlIdentity() {
  return hooks_.controlIdentity ? hooks_.controlIdentity() : nullptr;
}

std::vector<std::string> DirectorySource::localIPs() {
  return hooks_.localIPs ? hooks_.localIPs() : std::vector<std::string>{};
}

// The hook is tested first because calling an empty std::function throws std::bad_function_call.
bool DirectorySource::isMissionToken(std::string_view token) {
  return hooks_.isMissionToken && hooks_.isMissionToken(token);
}

Result<IdentityPtr> DirectorySource::oauthIdentity(std::string_view token) {
  if (!hooks_.oauthIdentity) return Fail("not an oauth token");
  return hooks_.oauthIdentity(token);
}

bool DirectorySource::oidcUsable() {
  return hooks_.oidcUsable && hooks_.oidcUsable();
}

// Tests only its own hook and does not consult oidcUsable, whose answer may differ; asking that is
// left to the caller.
Result<IdentityPtr> DirectorySource::oidcIdentity(std::string_view token) {
  if (!hooks_.oidcIdentity) return Fail("outside sign-in is off");
  return hooks_.oidcIdentity(token);
}

}  // namespace kelb::server
