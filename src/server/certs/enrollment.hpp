// TAK certificate enrollment: the routes under /Marti/api/tls/ through which
// ATAK, iTAK and TAK tools fetch their enrollment settings, have a
// certificate request signed (with a password, a one-time enrollment code
// or, to renew, the certificate they hold), fetch their enrollment profile,
// and through which administrators make key stores for users.
//
// An enrollment code counts as a password only here. Its use is held while a
// certificate is signed, counted once the certificate is recorded and given
// back on any failure, so a one-use code signs exactly once however many
// requests race. A code spent by a signing is still accepted for five
// minutes by the settings and profile routes of the same user (and client
// UID), because ATAK fetches its profile right after signing with the same
// credentials; it never signs again.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "pki/cert.hpp"
#include "server/http/auth.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"

namespace kelb::pki {
class PKI;
}

namespace kelb::server {

class Directory;

struct EnrollmentDeps {
  ConfigFn config;
  std::shared_ptr<pki::PKI> pki;
  Directory* dir = nullptr;
  Logger log;
  // The enrollment profile for the caller of r and a client UID; none when
  // there is nothing to hand out.
  std::function<Result<std::optional<std::string>>(const Request& r, std::string_view clientUid)> profile;
  std::function<cot::Time()> now;  // the wall clock when empty
  // Time of the spent-code grace; a test clock when set.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
};

// A refused signing: the HTTP status and the text for the client.
struct Refusal {
  int status = 0;
  std::string message;
};

struct Issued {
  pki::Certificate cert;
  std::vector<pki::Certificate> chain;  // what it chains up to, issuer first
};

class Enrollment {
 public:
  static constexpr auto kSpentGrace = std::chrono::minutes(5);
  static constexpr size_t kMaxRequestBytes = 64 << 10;

  explicit Enrollment(EnrollmentDeps d);

  void Routes(const RouteAdders& add);

  // Signs the request in body for the signed-in identity: the certificate
  // names the identity's user, whatever the request's subject says, and is
  // recorded on the user with the client UID and the source "enroll". secret
  // is the enrollment code when the identity signed in with one.
  std::expected<Issued, Refusal> signFromRequest(const IdentityPtr& id, std::string_view body,
                                                 std::string_view clientUid, std::string_view secret);

  // Basic credentials of the enrollment routes: a password or an enrollment
  // code; with grace, a code that a signing spent a moment ago as well.
  Result<IdentityPtr> checkCredentials(const Request& r, std::string_view address, std::string_view user,
                                       std::string_view password, bool grace);

 private:
  struct Spent {
    std::string hash;  // of the code
    std::string user;
    std::string clientUid;
    std::chrono::steady_clock::time_point until;
  };
  static constexpr size_t kMaxSpent = 4096;

  void tlsConfig(Request& r, Response& w);
  void signClientV2(Request& r, Response& w);
  void signClient(Request& r, Response& w);
  void enrollmentProfile(Request& r, Response& w);
  void makeClientKeyStore(Request& r, Response& w);
  // Reads clientUid and signs; false when w holds the refusal.
  std::optional<Issued> sign(Request& r, Response& w);
  void rememberSpent(std::string hash, std::string user, std::string clientUid);
  std::optional<std::string> graceUser(std::string_view hash, std::string_view user, const Request& r);
  cot::Time now() const;
  std::chrono::steady_clock::time_point steadyNow() const;

  EnrollmentDeps d_;
  std::mutex mu_;
  std::vector<Spent> spent_;
};

// A clientUid a client may send: at most 256 bytes of valid UTF-8 without
// control characters (empty too).
bool validClientUid(std::string_view uid);

}  // namespace kelb::server
