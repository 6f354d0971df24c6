// Sign-in through one outside OpenID Connect provider: its HTTP client,
// discovery document and keys (cached), the signature and claim checks of its
// tokens, the claims that make a user of this server, and the bearer-token
// cache.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "server/frame/config.hpp"
#include "server/identity/http_client.hpp"
#include "server/identity/identity.hpp"
#include "server/frame/log.hpp"

struct evp_pkey_st;

namespace kelb::server {

class Directory;
struct ExternalAuth;

using PublicKey = std::shared_ptr<evp_pkey_st>;

// Outside sign-in is usable: enabled, and at least one of issuer, discoveryUrl,
// jwksUrl and publicKeys set.
bool oauthUsable(const OAuthConfig& c);
// The audience that tokens must carry: audience, else the client id.
std::string expectedAudience(const OAuthConfig& c);

struct OidcDiscovery {
  std::string issuer, authorization, token, jwks, endSession;
  std::string raw;  // the document as fetched; empty when none was
};

struct KeySet {
  std::map<std::string, PublicKey> byId;
  std::vector<PublicKey> anon;  // configured keys first
};

// The unsigned big-endian integer of a base64url text (trailing "=" dropped).
Result<std::string> b64n(std::string_view text);
Result<PublicKey> parseJWK(const boost::json::object& jwk);
std::vector<PublicKey> parsePEMPublicKeys(const std::vector<std::string>& entries);
bool verifyJWTSignature(std::string_view alg, evp_pkey_st* key, std::string_view signedText,
                        std::string_view signature);

// The value at a claim path ("realm_access.roles"); null when a step finds no
// object or no member.
boost::json::value claimValue(const boost::json::object& claims, std::string_view path);
// A list's strings, or a text split at commas and spaces.
std::vector<std::string> claimStrings(const boost::json::value& v);

// The user name and what the claims say of the account.
struct ClaimedUser {
  std::string name;
  std::vector<std::string> groups;
  bool admin = false;
  std::string callsign;
};
Result<ClaimedUser> claimsToAuth(const boost::json::object& claims, const OAuthConfig& c,
                                 std::string_view anonGroup);

struct OidcOptions {
  Logger log;
  std::function<cot::Time()> now;
  // Makes the provider's HTTP client; libcurl when empty.
  std::function<Result<std::shared_ptr<HttpClient>>(const HttpClientSettings&)> newClient;
};

class OidcProvider {
 public:
  explicit OidcProvider(OidcOptions opts = {});

  // Logs the start-up warnings of the settings (insecure TLS).
  void checkAtStart(const OAuthConfig& c) const;

  Result<std::shared_ptr<HttpClient>> oidcHTTPClient(const OAuthConfig& c);
  Result<OidcDiscovery> oidcDiscover(const OAuthConfig& c);
  Result<KeySet> oidcKeys(std::string_view kid, bool refresh, const OAuthConfig& c);
  Result<boost::json::object> verifyExternalJWT(std::string_view token, const OAuthConfig& c);
  // The whole chain for one bearer token, cached for 5 minutes (or until the
  // token's own expiry when that is sooner).
  Result<IdentityPtr> oidcIdentity(std::string_view token, const OAuthConfig& c, Directory& dir);
  // The code exchange at the provider's token endpoint.
  Result<boost::json::object> oidcTokenRequest(std::map<std::string, std::string> fields,
                                               const OAuthConfig& c);

  size_t cachedIdentities() const;
  cot::Time now() const { return now_ ? now_() : cot::Time::Now(); }

 private:
  struct Cached {
    IdentityPtr id;
    cot::Time expires;
  };

  Logger log_;
  std::function<cot::Time()> now_;
  std::function<Result<std::shared_ptr<HttpClient>>(const HttpClientSettings&)> newClient_;

  mutable std::mutex mu_;
  std::string cfgKey_;
  std::optional<OidcDiscovery> disc_;
  cot::Time discAt_;
  std::optional<KeySet> keys_;
  cot::Time keysAt_;
  std::unordered_map<std::string, Cached> idCache_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace kelb::server
