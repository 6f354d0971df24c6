// Server link codes: one administrator invites another KELB TAK server with
// a code that carries everything the other needs to link in one step.
//
// A link code is "kelb-tak-link:" followed by the unpadded base64url of one
// JSON object:
//   {"v": 1, "server": the inviting server's name, "url": "tls://host:port",
//    "user": the account made for the link, "p12": base64 of a PKCS#12 with
//    the account's key and certificate, "password": its password,
//    "ca": the inviting server's CA in PEM, "expires": the certificate's end
//    of validity (RFC 3339)}.
// The code holds a private key: whoever has it acts as the linked server
// until the certificate ends or the account is deleted. It is only ever
// shown to the administrator who made it, never logged, and refused once
// expired.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "server/http/auth.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"

namespace kelb::pki {
class PKI;
}

namespace kelb::server {

class Directory;
struct Config;

inline constexpr std::string_view kLinkCodePrefix = "kelb-tak-link:";

struct LinkCode {
  std::string server, url, user, p12, password, ca;
  cot::Time expires;
};

// The code's text; the reverse of ParseLinkCode.
std::string EncodeLinkCode(const LinkCode& c);
// A code read back, with a short reason when it is none: another prefix, bad
// base64, JSON of the wrong shape, an unknown version or an URL that is not
// "tls://host:port". Expiry is the caller's check.
Result<LinkCode> ParseLinkCode(std::string_view text);

struct LinksDeps {
  ConfigFn config;
  std::shared_ptr<pki::PKI> pki;
  Directory* dir = nullptr;
  std::string dataDir;
  Logger log;
  // UpdateConfig with validation; the error of a refused change.
  std::function<Status(const std::function<Status(Config&)>&)> updateConfig;
  std::function<cot::Time()> now;
};

class Links {
 public:
  static constexpr size_t kMaxBody = 64 << 10;
  explicit Links(LinksDeps d) : d_(std::move(d)) {}
  void Routes(const RouteAdders& add);

 private:
  void apiLinkInvite(Request& r, Response& w);
  void apiLinkJoin(Request& r, Response& w);
  cot::Time now() const { return d_.now ? d_.now() : cot::Now(); }
  LinksDeps d_;
};

}  // namespace kelb::server
