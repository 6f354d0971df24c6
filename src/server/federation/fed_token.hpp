// Federation tokens: compact HS256 JSON Web Tokens that let a federate sign
// in on the token port without a client certificate. Only this server reads
// them, so they are signed with a key of their own, derived from the server
// token key (TokenKeys::federation).
//
//   FedTokenClaims c;
//   c.Name = "partner";
//   std::string t = signFedToken(key, c, now);     // c.Aud, c.Iat, c.Jti filled
//   auto back = parseFedToken(&key, t, now);       // the texts of the token port
//   if (auto st = fedTokenAllowed(*cfg, *back, now); !st) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/identity/crypto.hpp"

namespace kelb::server {

inline constexpr std::string_view kFedTokenAudience = "kelb-tak-federation";
// The longest lifetime a token is given, whatever a setting or request says.
inline constexpr std::int64_t kMaxFedTokenLifetime = 100LL * 366 * 86400;

struct FedTokenClaims {
  std::string Name;
  std::string Fingerprint;
  std::string CAFingerprint;
  std::string PrincipalDN;
  std::string IssuerDN;
  std::string Aud;
  std::int64_t Iat = 0;
  std::int64_t Exp = 0;
  std::string Jti;
  std::string Group;
  static constexpr auto fields() {
    using T = FedTokenClaims;
    return std::tuple{json::field("name", &T::Name),
                      json::field("fingerprint", &T::Fingerprint, json::omitempty),
                      json::field("caFingerprint", &T::CAFingerprint, json::omitempty),
                      json::field("principalDN", &T::PrincipalDN, json::omitempty),
                      json::field("issuerDN", &T::IssuerDN, json::omitempty),
                      json::field("aud", &T::Aud),
                      json::field("iat", &T::Iat),
                      json::field("exp", &T::Exp, json::omitempty),
                      json::field("jti", &T::Jti),
                      json::field("grp", &T::Group, json::omitempty)};
  }
};

// Sets Aud and Iat (now, Unix seconds) and, when empty, Jti (12 random bytes);
// returns the token text.
std::string signFedToken(const Key32& key, FedTokenClaims& claims, std::int64_t now);

// Checks form, signature, claims and expiry at now; the error's text is the
// one a federate is told (null key: no token of this server exists).
Result<FedTokenClaims> parseFedToken(const Key32* key, std::string_view token, std::int64_t now);

// Whether a valid token may connect under cfg.
Status fedTokenAllowed(const Config& cfg, const FedTokenClaims& c, std::int64_t now);

// The bearer token of an Authorization header value; empty when it holds none.
std::string bearerOf(std::string_view authorization);

// now + seconds, with seconds kept within kMaxFedTokenLifetime (never
// below now for a positive lifetime).
std::int64_t fedTokenExpiry(std::int64_t now, std::int64_t seconds);

// The claims of a REST token request body ({"expiration": N, "attributes":
// {...}}), Exp worked out against now; "expected a token request" when the
// body is not one.
Result<FedTokenClaims> fedTokenRequest(std::string_view body, std::int64_t now);

// The federates entry change of the save route: the entry for the token's
// fingerprint (or name), else the one of its name ignoring case, becomes a
// token federate with the token's expiry; appended when there is none.
void saveTokenFederate(FederationConfig& f, const FedTokenClaims& c);

}  // namespace kelb::server
