// The directory's groups (with member counts) and tokens as the dashboard
// manages them: administrators change groups and see every token, everyone
// else manages their own API tokens.
#include <algorithm>
#include <openssl/x509.h>
#include <unordered_set>

#include "json/value.hpp"
#include "pki/cert.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/http/request.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/refusal.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Lists, creates and deletes groups and API tokens for the dashboard, with the directory holding
// all the state. Handlers decode the body, let the directory do the work and turn its errors into
// 400 for refused input or 500 for the rest. The token handlers also compare the caller with the
// token's owner, and they clear the stored hash before a token record is sent.
struct GroupBody {
  std::string name, description;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &GroupBody::name),
                      json::field("description", &GroupBody::description)};
  }
};

// An empty user means the caller. Days of zero or less mean that no lifetime was asked for.
struct TokenBody {
  std::string name, user;
  std::int64_t days = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &TokenBody::name), json::field("user", &TokenBody::user),
                      json::field<SaturatingInt>("days", &TokenBody::days)};
  }
};

// The answer to a creation: the secret itself beside its record. The token list returns records
// only, so the caller has to keep the secret from here.
struct TokenReply {
  std::string token;
  Token info;
  static constexpr auto fields() {
    return std::tuple{json::field("token", &TokenReply::token), json::field("info", &TokenReply::info)};
  }
};

// A hundred years: longer than any tool will live, short enough that the
// expiry stays inside every time range.
constexpr std::int64_t kMaxTokenDays = 36500;
// A token asked for with nothing but a client certificate: whoever holds a
// copied connection package must not turn it into a credential that outlives
// the package by default. An administrator may give it another lifetime.
constexpr std::int64_t kCertTokenDays = 30;

}  // namespace

void Dashboard::apiGroups(Request&, Response& w) {
  const std::vector<User> users = d_.dir->Users();
  const std::vector<Group> groups = d_.dir->Groups();
  std::string out = "[";
  for (const Group& g : groups) {
    std::int64_t members = 0;
    for (const User& u : users) {
      // A user may be in a group for receiving, sending or both; the single condition counts that
      // user once.
      if (std::find(u.in.begin(), u.in.end(), g.name) != u.in.end() ||
          std::find(u.out.begin(), u.out.end(), g.name) != u.out.end())
        ++members;
    }
    auto rec = json::Encode(g);
    // Skipping comes before the comma is written, so a group that fails to encode leaves the array
    // valid.
    if (!rec || rec->empty() || rec->back() != '}') continue;
    if (out.size() > 1) out += ',';
    // The count is spliced into the finished object: {"name":"a"} loses its brace and becomes
    // {"name":"a","members":3}. This needs the group to encode with at least one field, or the
    // comma would follow the opening brace.
    rec->pop_back();
    out += *rec;
    out += fmt::format(",\"members\":{}}}", members);
  }
  out += ']';
  writeJSON(w, 200, json::Raw(std::move(out)));
}

void Dashboard::apiGroupCreate(Request& r, Response& w) {
  GroupBody b;
  if (auto st = decodeBody(r, b); !st) return apiError(w, 400, st.error());
  auto g = d_.dir->EnsureGroup(b.name, b.description, false);
  // The directory judges the name; refusedInput separates what the caller can correct from a
  // failure to store.
  if (!g) return apiError(w, refusedInput(g.error()) ? 400 : 500, g.error());
  writeJSON(w, 200, *g);
}

void Dashboard::apiGroupDelete(Request& r, Response& w) {
  const std::string name = r.pathValue("name");
  if (auto st = d_.dir->DeleteGroup(name); !st) {
    const std::string& m = st.error().message();
    // The two refusals are recognised by their exact text, so rewording them in the directory
    // would turn these answers into 500.
    const bool refused = m == "no such group" || m == "the default group cannot be deleted";
    return apiError(w, refused ? 400 : 500, st.error());
  }
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

void Dashboard::apiTokens(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  std::vector<Token> out;
  for (Token& t : d_.dir->Tokens()) {
    // Without an identity the list is empty rather than an error.
    if (!id || (!id->Admin && t.user != id->Name)) continue;
    t.hash.clear();
    out.push_back(std::move(t));
  }
  writeJSON(w, 200, out);
}

void Dashboard::apiTokenCreate(Request& r, Response& w) {
  TokenBody b;
  if (auto st = decodeBody(r, b); !st) return apiError(w, 400, st.error());
  const IdentityPtr id = identityOf(r);
  const std::string owner = b.user.empty() ? (id ? id->Name : std::string()) : b.user;
  // An administrator may name any owner, others only themselves in any letter case. An anonymous
  // or nameless caller is refused even for itself.
  if (!id || id->Anon || id->Name.empty() || (!id->Admin && !EqualFoldASCII(owner, id->Name)))
    return apiError(w, 403, "you can only create tokens for yourself");
  // The limit holds for administrators too and keeps the sum below in range: 36500 days are 876000
  // hours, about 3.15e18 nanoseconds, while 64 bits hold about 9.22e18.
  if (b.days > kMaxTokenDays) return apiError(w, 400, fmt::format("days must be at most {}", kMaxTokenDays));
  const bool byCert = id->Via == "cert" && id->Cert;
  std::int64_t days = b.days > 0 ? b.days : 0;
  if (byCert) {
    // With a certificate, 45 days are refused to an ordinary user but granted to an administrator;
    // leaving days out gives both 30.
    if (days > kCertTokenDays && !id->Admin)
      return apiError(
          w, 400,
          fmt::format("a token made with a client certificate lasts at most {} days", kCertTokenDays));
    if (days == 0) days = kCertTokenDays;
  }
  const std::chrono::nanoseconds life =
      days > 0 ? std::chrono::hours(24 * days) : std::chrono::nanoseconds(0);
  // A token made with a client certificate records that certificate's serial number; others pass
  // an empty one.
  auto made = d_.dir->CreateToken(
      owner, "api", b.name.empty() ? "api token" : b.name, life, 0,
      byCert ? pki::SerialHex(pki::Certificate(pki::Ref<X509>::Share(id->Cert.get()))) : std::string());
  if (!made) return apiError(w, made.error().Is(ErrNoSuchUser) ? 400 : 500, made.error());
  TokenReply reply{made->secret, made->token};
  reply.info.hash.clear();
  writeJSON(w, 200, reply);
}

void Dashboard::apiTokenDelete(Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  const std::string want = r.pathValue("id");
  for (const Token& t : d_.dir->Tokens()) {
    if (t.id != want) continue;
    // Someone else's token leaves the loop and ends in the same 404 as an unknown id, so its
    // existence is not revealed.
    if (!id || (!id->Admin && t.user != id->Name)) break;
    if (auto st = d_.dir->DeleteToken(t.id); !st) return apiError(w, 500, st.error());
    return writeJSON(w, 200, boost::json::value{{"ok", true}});
  }
  apiError(w, 404, "no such token");
}

}  // namespace kelb::server
