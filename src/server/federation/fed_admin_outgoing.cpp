// The federation administration API's outgoing connections: the `peers`
// entries of a federation scheme, shown in the shape TAK tools expect,
// created, changed, deleted and switched, each change followed by a reload
// of the peer links. Entries of other schemes are never touched here, even
// when they share a name.
#include <fmt/format.h>

#include "base/text.hpp"
#include "server/federation/fed_admin_impl.hpp"
#include "server/federation/peer_manager.hpp"

namespace kelb::server::fedadmin {

namespace bj = boost::json;

namespace {

constexpr std::string_view kSummaryType = "com.bbn.marti.network.OutgoingConnectionSummary";
constexpr std::string_view kNotFound = "no outgoing connection with that name";

bool isFedEntry(const PeerConfig& p) {
  return fedProtocolVersion(p.url) != 0;
}

// Returns a copy because callers pass *cfg(), whose shared pointer may be released at the end of
// that statement; a pointer into the configuration could then dangle. The scheme test makes an
// entry of another kind with the same name count as not found.
std::optional<PeerConfig> fedOutgoingFind(const Config& c, std::string_view name) {
  for (const PeerConfig& p : c.peers) {
    if (p.name == name && isFedEntry(p)) return p;
  }
  return std::nullopt;
}

// The last status row of a federation link of that name.
std::optional<PeerStatus> rowOf(const std::vector<PeerStatus>& rows, std::string_view name) {
  std::optional<PeerStatus> out;
  for (const PeerStatus& s : rows) {
    if (s.name == name && fedProtocolVersion(s.url) != 0) out = s;
  }
  return out;
}

// The link's own wait before its next attempt, in whole seconds (rounded
// up, so that a wait under a second never reads as none); a link that is not
// running yet starts at one second.
std::int64_t reconnectSeconds(const PeerStatus* row) {
  // The division rounds up: a count of 1500 gives 2499 / 1000 = 2, 1000 gives 1, and 200 also
  // gives 1.
  if (!row || row->wait.count() <= 0) return 1;
  return (row->wait.count() + 999) / 1000;
}

bj::object outgoingJSON(const PeerStatus* row, const PeerConfig& p) {
  const int version = fedProtocolVersion(p.url);
  const std::int64_t defaultPort = version == 1 ? 9000 : version == 2 ? 9001 : 0;
  auto hp = urlHostPort(p.url);
  std::int64_t port = hp && hp->second > 0 ? hp->second : defaultPort;
  bj::object conn{{"displayName", p.name},
                  {"address", hp ? hp->first : std::string()},
                  {"port", port},
                  {"enabled", p.enabled},
                  {"protocolVersion", version},
                  {"reconnectInterval", reconnectSeconds(row)},
                  {"maxRetries", 0},
                  {"unlimitedRetries", true},
                  {"useToken", !p.token.empty()},
                  {"tokenType", p.token == "auto" ? "auto" : ""},
                  {"tls", true}};
  // The configuration gives the first guess and a live row overrides it. Any state other than
  // "connected" or "waiting" keeps the guess, and without a row the message counters are left out
  // instead of being shown as 0.
  std::string status = p.enabled ? "CONNECTING" : "DISABLED";
  bj::object info;
  if (row) {
    if (row->state == "connected") status = "CONNECTED";
    if (row->state == "waiting") status = "RETRY_SCHEDULED";
  }
  info["connectionStatusValue"] = status;
  if (row) {
    // The error text is shown only while the link waits for its next attempt, so a connected link
    // does not display an old failure.
    if (row->state == "waiting") info["lastError"] = row->error;
    info["messagesReceived"] = static_cast<std::int64_t>(row->rx);
    info["messagesSent"] = static_cast<std::int64_t>(row->tx);
  }
  return bj::object{{"outgoingConnection", std::move(conn)}, {"connectionInfoSummary", std::move(info)}};
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// The request body; none when it does not decode.
std::optional<OutgoingBody> outgoingBody(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  Members m(v.as_object());
  // Empty text and 0 stand for members that were not sent, which applyOutgoing takes as "keep what
  // the entry has" or fills with a default. `enabled` and `useToken` stay optional because there
  // false differs from absent.
  OutgoingBody b;
  b.displayName = m.str("displayName").value_or("");
  b.name = m.str("name").value_or("");
  b.address = m.str("address").value_or("");
  b.port = m.integer("port").value_or(0);
  b.enabled = m.boolean("enabled");
  b.protocolVersion = m.integer("protocolVersion").value_or(0);
  b.connectionToken = m.str("connectionToken").value_or("");
  b.useToken = m.boolean("useToken");
  b.tokenType = m.str("tokenType").value_or("");
  if (!m.ok()) return std::nullopt;
  return b;
}

}  // namespace

void FedAdmin::outgoingList(Request&, Response& w) {
  // The rows are fetched once and searched for each entry, so the whole list shows the links at
  // one moment.
  const std::vector<PeerStatus> rows = d_.peerStatus ? d_.peerStatus() : std::vector<PeerStatus>{};
  bj::array a;
  const auto c = cfg();
  for (const PeerConfig& p : c->peers) {
    if (!isFedEntry(p)) continue;
    auto row = rowOf(rows, p.name);
    a.emplace_back(outgoingJSON(row ? &*row : nullptr, p));
  }
  reply(w, kSummaryType, a);
}

void FedAdmin::outgoingGet(Request& r, Response& w) {
  auto p = fedOutgoingFind(*cfg(), r.pathValue("name"));
  if (!p) return error(w, 404, kNotFound);
  auto row = rowOf(d_.peerStatus ? d_.peerStatus() : std::vector<PeerStatus>{}, p->name);
  reply(w, kSummaryType, outgoingJSON(row ? &*row : nullptr, *p));
}

void FedAdmin::outgoingSave(Request& r, Response& w, bool create) {
  auto v = parseBody(r);
  std::optional<OutgoingBody> b = v ? outgoingBody(*v) : std::nullopt;
  if (!b) return error(w, 400, "expected an outgoing connection");
  // The entry is found by the name in the body, for a change as well as for a creation.
  const std::string name = b->linkName();
  if (name.empty()) return error(w, 400, "displayName is required");
  PeerConfig saved;
  auto [next, st] = d_.change([&](Config& c) -> Status {
    for (PeerConfig& p : c.peers) {
      // Names are compared across all schemes: creating refuses a name that any peer link uses
      // already, while changing an entry of another scheme answers as if it did not exist.
      if (p.name != name) continue;
      if (create) return Failf("a link named {} already exists", quoteText(name));
      if (!isFedEntry(p)) return Fail(std::string(kNotFound));
      // The entry is edited in place, and an error is returned to the configuration change as its
      // result. The copy in `saved` is taken only after success and serves for the reply.
      if (auto s = applyOutgoing(*b, p); !s) return s;
      saved = p;
      return Ok();
    }
    if (!create) return Fail(std::string(kNotFound));
    PeerConfig p;
    p.name = name;
    p.enabled = true;
    // Creation sets these before the body is applied, so a request that says nothing about
    // `enabled` gives a link that is switched on.
    p.direction = "both";
    if (auto s = applyOutgoing(*b, p); !s) return s;
    saved = p;
    c.peers.push_back(std::move(p));
    return Ok();
  });
  if (!st) return error(w, 400, st.error().message());
  // The reload follows the successful change, so the links are compared with the new entries; a
  // refused change returns above and leaves the running links alone.
  if (d_.reloadPeers) d_.reloadPeers();
  d_.log.Info(create ? "outgoing federation connection added" : "outgoing federation connection changed",
              {{"name", name}, {"by", by(r)}});
  // No status row is passed, so the reply describes the saved entry alone: "CONNECTING" when it is
  // enabled, "DISABLED" otherwise.
  reply(w, kSummaryType, outgoingJSON(nullptr, saved));
}

void FedAdmin::outgoingDelete(Request& r, Response& w) {
  const std::string name = r.pathValue("name");
  // The lookup is there for the 404 answer; the edit itself matches again by name and scheme on
  // the configuration it is given.
  if (!fedOutgoingFind(*cfg(), name)) return error(w, 404, kNotFound);
  auto [next, st] = d_.change([&](Config& c) -> Status {
    std::erase_if(c.peers, [&](const PeerConfig& p) { return p.name == name && isFedEntry(p); });
    return Ok();
  });
  if (!st) return error(w, 400, st.error().message());
  if (d_.reloadPeers) d_.reloadPeers();
  d_.log.Info("outgoing federation connection deleted", {{"name", name}, {"by", by(r)}});
}

void FedAdmin::outgoingStatus(Request& r, Response& w, bool change) {
  const std::string name = r.pathValue("name");
  if (!fedOutgoingFind(*cfg(), name)) return error(w, 404, kNotFound);
  if (change) {
    std::string want = r.query("newStatus").value_or("");
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any other word, and also a missing newStatus, switches the link off. Case does not matter,
    // so "TRUE" switches it on.
    const bool on = want == "true";
    // The reply shows the state the links are in, whatever this change did.
    (void)d_.change([&](Config& c) -> Status {
      for (PeerConfig& p : c.peers) {
        if (p.name == name && isFedEntry(p)) p.enabled = on;
      }
      return Ok();
    });
    if (d_.reloadPeers) d_.reloadPeers();
  }
  auto row = rowOf(d_.peerStatus ? d_.peerStatus() : std::vector<PeerStatus>{}, name);
  // Here the link's own state name is put in capitals, so a waiting link reads "WAITING" where
  // outgoingJSON says "RETRY_SCHEDULED". A link without a status row reads "DISABLED", even if its
  // entry is enabled.
  std::string text = !row ? "DISABLED" : row->state.empty() ? "CONNECTING" : upper(row->state);
  reply(w, "java.lang.String", bj::value(text));
}

}  // namespace kelb::server::fedadmin
