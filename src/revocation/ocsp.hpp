// One OCSP question over HTTP (internal to the checker).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pki/cert.hpp"

namespace kelb::revocation {

enum class Verdict { Good, Revoked, Unknown };

struct Answer {
  Verdict verdict = Verdict::Unknown;
  std::string reason;  // why the status is unknown
};

// Asks url about cert (issued by issuer); chain supplies the trust anchor and
// intermediates for verifying the response. Blocks until an answer or deadline.
Answer AskOCSP(const std::string& url, const pki::Certificate& cert, const pki::Certificate& issuer,
               const std::vector<pki::Certificate>& chain, std::chrono::steady_clock::time_point deadline);

// The OCSP responder URLs named in the certificate's authority information access.
std::vector<std::string> ResponderURLs(const pki::Certificate& cert);

}  // namespace kelb::revocation
