// AWS Signature Version 4 ("AWS4-HMAC-SHA256") in its header form: the
// signature travels in the Authorization header.
//
//   aws::Request r{.method = "POST", .url = url, .body = body};
//   r.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
//   aws::Sign(r, r.body, "eu-west-1", "monitoring", creds, now);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.hpp"
#include "aws/http.hpp"

namespace kelb::aws {

// Sets X-Amz-Date, X-Amz-Security-Token (with a session token) and
// Authorization; body is exactly what will be sent.
void Sign(Request& r, std::string_view body, std::string_view region, std::string_view service,
          const Credentials& c, Time t);

// signedNames: the sorted lower-case names of the headers to sign.
std::string CanonicalRequest(const Request& r, std::string_view payloadHash,
                             const std::vector<std::string>& signedNames);
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

std::string hmacSHA256(std::string_view key, std::string_view data);
std::string sha256Hex(std::string_view data);
// Every byte but A-Z a-z 0-9 - _ . ~ (and / with keepSlash) as %XX.
std::string uriEncode(std::string_view s, bool keepSlash);
// The canonical query of a raw query text (without the "?").
std::string canonicalQuery(std::string_view rawQuery);

}  // namespace kelb::aws
