// An ACME client (RFC 8555) for one job: obtain a certificate for a few DNS
// names, validated over HTTP-01. The account key is EC P-256 and signs every
// request as a JWS (ES256); the certificate gets a new P-256 key of its own.
// HTTP goes through a function the owner hands in, so the module holds no
// connection code and tests can script the server.
//
//   acme::Order o{.directory = url, .contact = "ops@example.org", .names = {"tak.example.org"},
//                 .accountKeyPEM = key};
//   auto issued = acme::Obtain(o, fetch, {.offer = publish, .withdraw = unpublish});
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::acme {

struct Reply {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was cut at the transport's limit
  // Header fields, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a field (any letter case); empty when absent.
  std::string header(std::string_view name) const;
};

// One blocking request. contentType and body are empty for GET and HEAD.
using Fetch = std::function<Result<Reply>(const std::string& method, const std::string& url,
                                          const std::string& contentType, const std::string& body)>;

// Where the key authorizations of HTTP-01 challenges are served: offered
// before the server is told to validate, withdrawn when the order ends.
struct Challenges {
  std::function<void(const std::string& token, const std::string& keyAuthorization)> offer;
  std::function<void(const std::string& token)> withdraw;
};

struct Order {
  std::string directory;
  std::string contact;  // an e-mail address; empty: the account has none
  std::vector<std::string> names;
  std::string accountKeyPEM;  // EC P-256
  std::chrono::milliseconds poll{1000};
  // The whole order, from the directory to the download.
  std::chrono::seconds deadline{300};
  std::function<bool()> cancelled;
};

struct Issued {
  std::string chainPEM;  // the certificate first, then its issuers
  std::string keyPEM;    // the certificate's key (PKCS#8)
};

// What a failure tells about the next try: the server's Retry-After, when
// it gave one with a refusal (429 or 503).
struct Outcome {
  std::chrono::seconds retryAfter{0};
};

// Runs the whole order: directory, nonce, account (found or made), order,
// authorizations, finalize, download. The certificate must match its key
// and name every requested name; otherwise nothing is returned.
Result<Issued> Obtain(const Order& o, const Fetch& fetch, const Challenges& ch, Outcome* out = nullptr);

// A new account key in PEM.
Result<std::string> NewAccountKey();

// The base64url SHA-256 thumbprint of the account key's JWK (RFC 7638).
Result<std::string> Thumbprint(std::string_view accountKeyPEM);

// Whether a challenge token may be served: 1 to 256 characters of the
// base64url alphabet (never "/" or "." in it).
bool ValidToken(std::string_view token);

// Base64url without padding.
std::string Base64URL(std::string_view bytes);

}  // namespace kelb::acme
