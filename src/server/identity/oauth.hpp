// The server's own OAuth tokens: compact HS256 JSON Web Tokens signed with the
// OAuth purpose key, the stores of issued and revoked tokens, and the grants of
// the token endpoint (password and refresh) as plain functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/frame/log.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/errors.hpp"
#include "store/collection.hpp"

namespace kelb::server {

class Directory;

inline constexpr std::chrono::seconds kAccessLifetime{28800};
inline constexpr std::chrono::seconds kRefreshLifetime{604800};
inline constexpr std::string_view kTokenAudience = "kelb-tak";
inline constexpr std::string_view kEndpointClient = "TAK Server";
inline constexpr std::string_view kAccessClient = "access";
// The issued records one account holds at most: past it, the oldest are
// revoked and go.
inline constexpr size_t kMaxTokensPerAccount = 1000;
// Expired records are removed at most this often.
inline constexpr std::chrono::seconds kTokenPruneEvery{60};

inline constexpr ErrorId ErrNotOAuthToken{"not an oauth token"};
inline constexpr ErrorId ErrBadTokenSignature{"bad token signature"};
inline constexpr ErrorId ErrTokenNotValid{"token expired or not valid here"};
inline constexpr ErrorId ErrTokenRevoked{"token revoked"};
inline constexpr ErrorId ErrRefreshNotAccess{"a refresh token is not an access token"};

// The claims, written in exactly this member order.
struct OAuthClaims {
  std::string sub;
  std::string aud;
  int64_t nbf = 0;
  int64_t exp = 0;
  int64_t iat = 0;
  std::string jti;
  std::string typ;  // "refresh" or empty

  static constexpr auto fields() {
    return std::tuple{json::field("sub", &OAuthClaims::sub),
                      json::field("aud", &OAuthClaims::aud),
                      json::field("nbf", &OAuthClaims::nbf),
                      json::field("exp", &OAuthClaims::exp),
                      json::field("iat", &OAuthClaims::iat),
                      json::field("jti", &OAuthClaims::jti),
                      json::field("typ", &OAuthClaims::typ, json::omitempty)};
  }
};

// RFC 3339 in UTC, whole seconds.
struct SecondsTime {
  static Status Encode(std::string& out, const cot::Time& t);
  static Status Decode(json::Reader& r, cot::Time& t);
};

// One issued token, kept under its jti.
struct IssuedToken {
  std::string jti;
  std::string user;
  std::string clientId;
  bool refresh = false;
  cot::Time issued;
  cot::Time expires;

  static constexpr auto fields() {
    return std::tuple{json::field("jti", &IssuedToken::jti),
                      json::field("user", &IssuedToken::user),
                      json::field("clientId", &IssuedToken::clientId),
                      json::field("refresh", &IssuedToken::refresh, json::omitempty),
                      json::field<SecondsTime>("issued", &IssuedToken::issued),
                      json::field<SecondsTime>("expires", &IssuedToken::expires)};
  }
};

struct SignedToken {
  std::string text;
  OAuthClaims claims;
};

// The base64url of {"alg":"HS256","typ":"JWT"}, shared by every HS256 token of
// the server.
std::string_view jwtHeaderSegment();
// header.payload.signature with the claims padded by spaces before the final
// "}" to a multiple of 3 bytes.
std::string signJWT(const Key32& key, std::string_view claimsJSON);
// Pads compact claims JSON as signJWT does.
std::string padClaims(std::string claimsJSON);

struct OAuthOptions {
  Logger log;
  std::function<cot::Time()> now;  // the wall clock when empty
  store::Options store;
  size_t maxTokensPerAccount = kMaxTokensPerAccount;
};

// The issued and revoked token stores and the token format (the OAuth part of
// the server's oidcState).
class OAuthIssuer {
 public:
  // Opens db/oauth-tokens.jsonl, then db/oauth-revoked.jsonl, both durable;
  // expired revoked records are deleted. key is the OAuth purpose key.
  static Result<std::unique_ptr<OAuthIssuer>> openOIDC(const std::string& dataDir, const Key32& key,
                                                       OAuthOptions opts = {});
  void Close();

  Result<SignedToken> signOAuthTokenOf(std::string_view user, std::string_view typ,
                                       std::chrono::seconds lifetime) const;
  Result<OAuthClaims> parseOAuthToken(std::string_view token) const;
  // As parseOAuthToken, then refuses refresh tokens. read receives the claims as
  // far as they were read, even on failure.
  Result<OAuthClaims> parseOAuthAccess(std::string_view token, OAuthClaims* read = nullptr) const;

  // Stores the issued token. Unlike a silent failure, the error is returned so
  // that nothing is handed out that could not be recorded (and so never revoked).
  // An account over its bound loses (and has revoked) its oldest records;
  // expired records go at most once per kTokenPruneEvery.
  Status record(std::string_view clientId, bool refresh, const OAuthClaims& claims);
  // Removes the expired issued and revoked records, in the order they expire.
  void prune();
  bool isRevoked(std::string_view jti) const;
  // False when no issued record has the jti; an error when the revocation
  // could not be stored (the token is then refused until the restart all the
  // same, since the in-memory set holds it).
  Result<bool> revoke(std::string_view jti);
  // Revokes every issued token of the user; the count and the first error.
  Counted revokeUser(std::string_view user);
  std::vector<IssuedToken> issuedTokens() const;
  std::optional<IssuedToken> issuedToken(std::string_view jti) const;

  // A signed access and refresh token pair for the user, both recorded.
  struct Pair {
    SignedToken access;
    SignedToken refresh;
  };
  Result<Pair> issuePair(std::string_view user);

  cot::Time now() const { return now_ ? now_() : cot::Time::Now(); }
  const Logger& log() const { return log_; }

 private:
  OAuthIssuer(const Key32& key, OAuthOptions opts);
  Result<OAuthClaims> check(std::string_view token, OAuthClaims* read) const;

  // Unix seconds and jti.
  using Stamp = std::pair<int64_t, std::string>;
  void indexIssued(const IssuedToken& rec);
  void unindexIssued(const IssuedToken& rec);
  void indexRevoked(const IssuedToken& rec);
  // The oldest issued records of user past the bound, except keep.
  std::vector<std::string> overBound(const std::string& user, const std::string& keep);

  Key32 key_;
  Logger log_;
  std::function<cot::Time()> now_;
  size_t maxPerAccount_;
  std::optional<store::Collection<IssuedToken>> issued_;
  std::optional<store::Collection<IssuedToken>> revoked_;
  mutable std::shared_mutex revokedMu_;
  std::unordered_set<std::string> revSet_;
  // The records in the order they expire, and each account's issued records
  // in the order they were issued, so that neither pruning nor the bound
  // walks the stores.
  mutable std::mutex indexMu_;
  std::set<Stamp> issuedByExpiry_;
  std::set<Stamp> revokedByExpiry_;
  std::map<std::string, std::set<Stamp>, std::less<>> byUser_;
  int64_t lastPrune_ = 0;
};

// The reply of the token endpoint: a status and the JSON body.
struct OAuthReply {
  int status = 200;
  boost::json::object body;
};

// The grant of POST /oauth/token, from the fields of the form body (each its
// first value). address is the client address for the sign-in limiter.
OAuthReply oauthGrant(OAuthIssuer& issuer, Directory& dir, const std::map<std::string, std::string>& fields,
                      std::string_view address);

// The OAuth error body.
OAuthReply oauthError(int status, std::string_view error, std::string_view description);

// The jti inside a token-shaped text, else the text itself (jtiOf).
std::string jtiOf(std::string_view text);

}  // namespace kelb::server
