// The federation hub routes under /api/fedhub (read and replace the hub
// policy, issue and revoke hub tokens, the server links and group names the
// policy can name) and the two TAK routes that issue federation tokens.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_json.hpp"
#include "server/core/server.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/fed_hub_edits.hpp"
#include "server/federation/fed_seen.hpp"
#include "server/federation/fed_token.hpp"
#include "server/federation/federation.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/marti/json_text.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

namespace bj = boost::json;

// Serves the federation hub's policy and tokens to administrators. Changes go through UpdateConfig
// with an edit that works on the configuration; a flag set inside the edit tells a refused edit
// from a failure to apply it, which decides between a 4xx answer and 500. Tokens are signed by the
// Federation, and revoking one also closes the links that came in with it. The two TAK routes
// share helpers that read the request and wrap the answer in the Marti envelope.
constexpr std::size_t kTokenBody = 65536;
// This is 4 MiB. The policy route's maxBody is twice that, so a body of 5 MiB can still reach the
// handler and get its own 400 message.
constexpr std::size_t kPolicyBody = 4194304;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only for the log lines; a request without an identity gives an empty name.
std::string byOf(const Request& r) {
  return r.identity ? r.identity->Name : std::string();
}

// The result is a view into the body and lives only as long as it. JSON cut in the middle no
// longer parses, so an overlong token request normally ends as a bad one.
std::string_view cut(std::string_view body, std::size_t limit) {
  return body.size() > limit ? body.substr(0, limit) : body;
}

}  // namespace

void Server::fedHubRoutes(RouteTable& t) {
  const RouteAdder admin = t.adders().admin;

  admin("GET /api/fedhub/policy",
        [this](Request&, Response& w) { writeJSON(w, 200, Config()->federationHub); },
        {.name = "apiFedHubPolicy", .summary = "The federation hub policy"});

  admin("PUT /api/fedhub/policy",
        [this](Request& r, Response& w) {
          FederationHubConfig next;
          json::Reader reader(cut(r.body(), kPolicyBody));
          // The size is tested as well as the decoding, because the first 4 MiB might decode by
          // themselves and the rest would be dropped unnoticed.
          if (r.body().size() > kPolicyBody || !json::DecodeValue(reader, next))
            return apiError(w, 400, "send the federation hub policy as JSON");
          bool invalid = false;
          // The edit moves next away, so it can supply the policy only once. If hubPolicyReplace
          // refuses, invalid is set and the answer is 400; any other failure of UpdateConfig gives
          // 500.
          auto [cfg, st] = UpdateConfig([&](kelb::server::Config& c) {
            Status s = hubPolicyReplace(c, std::move(next));
            invalid = !s;
            return s;
          });
          if (!st) return apiError(w, invalid ? 400 : 500, st.error());
          log_.Info("federation hub policy updated",
                    {{"by", byOf(r)},
                     {"nodes", static_cast<std::int64_t>(cfg->federationHub.nodes.size())},
                     {"rules", static_cast<std::int64_t>(cfg->federationHub.edges.size())}});
          // The change re-applied the federation settings, which closed the
          // inbound links the new policy refuses (applyFederation).
          writeJSON(w, 200, cfg->federationHub);
        },
        {.name = "apiFedHubPolicyUpdate",
         .summary = "Replace the federation hub policy",
         .maxBody = 2 * kPolicyBody,
         .blocking = true});

  admin("GET /api/fedhub/connections",
        [this](Request&, Response& w) {
          // One snapshot serves all rows, so a policy change during the loop cannot mix two
          // policies in one answer.
          auto cfg = Config();
          struct Row {
            std::string name;
            bj::object o;
          };
          std::vector<Row> rows;
          for (const ClientPtr& c : hub_->Clients()) {
            if (c->Kind != "federation" && c->Kind != "peer") continue;
            // May be null. The node lookup is then given a null policy, and the fingerprints and
            // the direction are left out of the row.
            auto p = c->fedPol();
            bj::object o;
            o["name"] = c->Name;
            o["kind"] = c->Kind;
            o["remote"] = c->Remote;
            bj::array nodes;
            for (const std::string& id : nodesFor(cfg->federationHub, p.get(), c->Name)) nodes.emplace_back(id);
            o["nodes"] = std::move(nodes);
            if (p) {
              o["certificateFingerprint"] = p->id;
              o["caFingerprint"] = p->caFP;
              o["direction"] = p->outbound ? "outbound" : "inbound";
            }
            rows.push_back(Row{c->Name, std::move(o)});
          }
          // The name is kept beside the object for this sort. Links with equal names may come in
          // either order.
          std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
          bj::array out;
          for (Row& x : rows) out.push_back(std::move(x.o));
          writeJSON(w, 200, bj::value(std::move(out)));
        },
        {.name = "apiFedHubConnections", .summary = "The server links the federation hub policy applies to"});

  admin("GET /api/fedhub/groups",
        [this](Request&, Response& w) {
          // The set sorts the names and drops duplicates, so a group known both here and at a
          // federate is listed once.
          std::set<std::string> names;
          for (const Group& g : dir_->Groups()) names.insert(g.name);
          if (SeenFederates* seen = fedSeen_.get()) {
            const auto cfg = Config();
            for (const FederateConfig& e : cfg->federation.federates) {
              // Records are kept under the comparison form of the
              // fingerprint, or "link:" and the name.
              std::optional<SeenFederate> rec;
              // An id that gives no comparison form skips this lookup. The link form is tried
              // after it whenever no record was found, even if the id was a fingerprint.
              if (const std::string fp = normFingerprint(e.id); !fp.empty()) rec = seen->Get(fp);
              if (!rec) rec = seen->Get("link:" + e.id);
              if (rec) names.insert(rec->remoteGroups.begin(), rec->remoteGroups.end());
            }
          }
          bj::array out;
          for (const std::string& n : names) out.emplace_back(n);
          writeJSON(w, 200, bj::value(std::move(out)));
        },
        {.name = "apiFedHubGroups", .summary = "Local and federated group names"});

  admin("POST /api/fedhub/nodes/{id}/tokens",
        [this](Request& r, Response& w) {
          const std::string nodeId = r.pathValue("id");
          std::string name;
          // A lifetime in seconds, not a point in time. A missing, zero or negative value leads to
          // an expires of 0 below.
          std::int64_t expiration = 0;
          {
            boost::system::error_code ec;
            // With an error code the parser does not throw. A body that is not a JSON object
            // leaves the name empty and so ends in the 400 about the name.
            bj::value v = bj::parse(cut(r.body(), kTokenBody), ec);
            if (!ec && v.is_object()) {
              const bj::object& o = v.as_object();
              if (auto* n = o.if_contains("name"); n && n->is_string()) name = std::string(n->as_string());
              if (auto* x = o.if_contains("expiration")) {
                if (x->is_int64()) {
                  expiration = x->as_int64();
                } else if (x->is_uint64()) {
                  // The parser uses the unsigned kind only for numbers too large for int64, so the
                  // value is held at the maximum and refused by the lifetime check.
                  expiration = std::numeric_limits<std::int64_t>::max();
                } else if (x->is_double()) {
                  const double d = x->as_double();
                  // Converting a double outside the int64 range is undefined, so the ends are
                  // handled first: 1e300 becomes the maximum and is refused below, -1e300 becomes
                  // -1 and counts as no lifetime, and 3600.9 is cut to 3600.
                  expiration = !std::isfinite(d) || d > 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                               : d < -9.2e18                   ? -1
                                                               : static_cast<std::int64_t>(d);
                }
              }
            }
          }
          // Trimmed before the test, so a name of blanks alone is refused too.
          name = std::string(utf8::TrimSpace(name));
          if (name.empty()) return apiError(w, 400, "give the token a name");
          // This also guards the addition below: the maximum set above for oversized numbers would
          // overflow once the current time is added.
          if (expiration > kMaxFedTokenLifetime)
            return apiError(w, 400, "the token expiration is more than 100 years away");
          // Cut to whole seconds, so that count() below is in seconds and can be added to the
          // lifetime.
          const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
          HubToken tok;
          tok.id = NewSecret(16);
          tok.name = name;
          tok.created = now;
          // At 1700000000 a lifetime of 3600 gives 1700003600.
          tok.expires = expiration > 0 ? now.time_since_epoch().count() + expiration : 0;
          HubNode node;
          bool lookup = false;
          // The token is entered in the configuration before it is signed, so no signed token goes
          // out without its entry. The edit also fills node, which is needed for the claims.
          auto [cfg, st] = UpdateConfig([&](kelb::server::Config& c) {
            Status s = hubTokenAdd(c, nodeId, tok, &node);
            lookup = !s;
            return s;
          });
          if (!st) return apiError(w, lookup ? 404 : 500, st.error());
          // Used for display only: node "n1" named "North" with a token "truck" gives the claim
          // name "North: truck", while the Group claim stays "n1".
          const std::string group = node.name.empty() ? node.id : node.name;
          FedTokenClaims claims;
          claims.Name = group + ": " + tok.name;
          claims.Exp = tok.expires;
          // The same id stands in the configuration and in the signed token; the delete route
          // finds links by this id and the node id.
          claims.Jti = tok.id;
          claims.Group = node.id;
          // Both branches must have one type, so the failure is wrapped in a Result; without a
          // Federation the answer is 500.
          auto text = fed_ ? fed_->signFedToken(claims) : Result<std::string>(Fail("federation is not available"));
          if (!text) return apiError(w, 500, text.error());
          log_.Info("federation hub token generated", {{"group", group}, {"token", tok.name}, {"by", byOf(r)}});
          bj::object o;
          o["token"] = *text;
          o["id"] = tok.id;
          o["name"] = tok.name;
          o["expires"] = tok.expires;
          writeJSON(w, 200, bj::value(std::move(o)));
        },
        {.name = "apiFedHubTokenCreate",
         .summary = "Issue a federation token for a token group",
         .maxBody = 1 << 20,
         .blocking = true});

  admin("DELETE /api/fedhub/nodes/{id}/tokens/{token}",
        [this](Request& r, Response& w) {
          const std::string nodeId = r.pathValue("id");
          const std::string tokenId = r.pathValue("token");
          bool lookup = false;
          auto [cfg, st] = UpdateConfig([&](kelb::server::Config& c) {
            Status s = hubTokenRemove(c, nodeId, tokenId);
            lookup = !s;
            return s;
          });
          if (!st) return apiError(w, lookup ? 404 : 500, st.error());
          // Taking the entry out of the configuration comes first, so a link closed here meets the
          // changed configuration if it connects again. Group and token must both match, and links
          // without a policy are passed over.
          if (fed_) {
            for (const FedConn& fc : fed_->clients()) {
              auto p = fc.c->fedPol();
              if (p && p->tokenGroup == nodeId && p->tokenID == tokenId) fc.c->Close();
            }
          }
          writeJSON(w, 200, bj::value(bj::object{{"ok", true}}));
        },
        {.name = "apiFedHubTokenDelete", .summary = "Revoke a federation hub token", .blocking = true});

  // The TAK routes that issue federation tokens.
  auto reply = [this](Response& w, int status, std::string_view type, std::string_view message) {
    // The message is serialised as a JSON string before it enters the envelope, so quotes and line
    // breaks in an error text are escaped.
    marti::writeJSONText(w, status,
                         marti::envelopeText(Config()->nodeId, type, bj::serialize(bj::value(bj::string(message)))));
  };
  // On a bad request it has already written the 400 when it returns nothing, so callers must
  // return without writing again.
  auto issue = [this, reply](Request& r, Response& w) -> std::optional<FedTokenClaims> {
    auto c = fedTokenRequest(cut(r.body(), kTokenBody), unixNow());
    if (!c) {
      reply(w, 400, "error", c.error().message());
      return std::nullopt;
    }
    return *c;
  };
  admin("POST /Marti/api/generateFederationJwtToken",
        [this, issue, reply](Request& r, Response& w) {
          auto c = issue(r, w);
          if (!c) return;
          auto text = fed_ ? fed_->signFedToken(*c) : Result<std::string>(Fail("federation is not available"));
          if (!text) return reply(w, 500, "error", text.error().message());
          reply(w, 200, "java.lang.String", *text);
        },
        {.name = "martiGenerateFedToken", .summary = "Issue a federation token", .maxBody = 1 << 20});
  admin("POST /Marti/api/generateAndSaveFederationJwtToken",
        [this, issue, reply](Request& r, Response& w) {
          auto c = issue(r, w);
          if (!c) return;
          // Signed before the configuration is touched, so a token that cannot be signed leaves no
          // federate behind.
          auto text = fed_ ? fed_->signFedToken(*c) : Result<std::string>(Fail("federation is not available"));
          if (!text) return reply(w, 500, "error", text.error().message());
          // The edit itself cannot fail, so an error here comes from UpdateConfig and is answered
          // with 500.
          auto [cfg, st] = UpdateConfig([&](kelb::server::Config& k) {
            saveTokenFederate(k.federation, *c);
            return Ok();
          });
          if (!st) return reply(w, 500, "error", st.error().message());
          reply(w, 200, "java.lang.String", *text);
        },
        {.name = "martiGenerateAndSaveFedToken",
         .summary = "Issue a federation token and admit its federate",
         .maxBody = 1 << 20,
         .blocking = true});
}

}  // namespace kelb::server
