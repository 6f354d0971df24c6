// /FederationTable: the configured outgoing links (`peers`) and the live
// federations, for administrators. Changes go through the server's
// configuration update and the links are reconciled afterwards.
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "json/value.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_config.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/reply.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"

namespace kelb::server {

namespace {

// Taken when an added link carries no port, one that does not read as a number, or 0.
constexpr int64_t kFtsFedDefaultPort = 9000;

// Host (without brackets) and port of a link URL; the whole text and 0 when
// it does not parse. A user part never reaches the host.
std::pair<std::string, int64_t> ftsPeerHostPort(std::string_view url) {
  auto t = parsePeerURL(url);
  if (!t) return {std::string(url), 0};
  int64_t port = 0;
  // One character that is not a digit drops the whole port to 0 instead of keeping the digits read
  // so far. Testing port before each further digit also keeps a very long run of digits from
  // overflowing the sum.
  for (char c : t->port) {
    if (c < '0' || c > '9' || port > 65535) {
      port = 0;
      break;
    }
    port = port * 10 + (c - '0');
  }
  return {t->host, port};
}

// Note the crossing: tx fills "processedCount" and rx fills "readCount", while the parameters come
// in the order rx, tx.
boost::json::object ftsActiveRow(std::string_view id, std::string_view address, int64_t port,
                                 std::string_view initiator, uint64_t rx, uint64_t tx) {
  boost::json::object o;
  o["address"] = address;
  o["id"] = id;
  o["initiator"] = initiator;
  o["port"] = port;
  o["processedCount"] = tx;
  o["readCount"] = rx;
  return o;
}

// Joins two sources by link name: the configuration gives one row per peer, and the peer manager's
// status adds the last error and the counters. A peer without a status still gets its row, with an
// empty error and no active entry.
void ftsFederationGet(const FtsDeps& d, Response& w) {
  auto cfg = d.config();
  std::unordered_map<std::string, PeerStatus> status;
  if (auto pm = d.peers ? d.peers() : nullptr) {
    // Both arguments travel by reference and the pair builds its key first, so s.name is copied
    // before s is moved away.
    for (PeerStatus& s : pm->Status()) status.emplace(s.name, std::move(s));
  }
  boost::json::array rows, active;
  for (const PeerConfig& p : cfg->peers) {
    auto [host, port] = ftsPeerHostPort(p.url);
    auto it = status.find(p.name);
    boost::json::object o;
    o["address"] = host;
    // This value, "maxRetries" and "reconnectInterval" are constants of the answer; they are not
    // read from the peer's configuration.
    o["fallBack"] = false;
    // The name doubles as the id, which is why the edits below find a link by either key and why
    // names have to stay unique.
    o["id"] = p.name;
    o["lastError"] = it != status.end() ? it->second.error : std::string();
    o["maxRetries"] = 0;
    o["name"] = p.name;
    o["port"] = port;
    o["reconnectInterval"] = 30;
    // This is the configured switch, not the live state; whether the link is up shows only in
    // "activeFederations".
    o["status"] = p.enabled ? "Enabled" : "Disabled";
    // The URL as configured may carry a password in its user part.
    o["url"] = redactURL(p.url);
    rows.emplace_back(std::move(o));
    if (it != status.end() && it->second.state == "connected")
      active.emplace_back(ftsActiveRow(p.name, host, port, "Self", it->second.rx, it->second.tx));
  }
  if (Federation* fed = d.federation ? d.federation() : nullptr) {
    // The links this server dialled are listed above as its own.
    for (const FederateStatus& s : fed->statusRows()) {
      if (s.direction != "outbound") active.emplace_back(ftsActiveRow(s.name, s.remote, 0, "Remote", s.rx, s.tx));
    }
  }
  boost::json::object out;
  out["activeFederations"] = std::move(active);
  out["federations"] = std::move(rows);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

// Compares exactly, letter case included. Adding and renaming both ask here before they give a
// link a name.
bool ftsLinkNamed(const Config& c, std::string_view name) {
  for (const PeerConfig& p : c.peers) {
    if (p.name == name) return true;
  }
  return false;
}

// Works on the copy that updateConfig hands in. When a later entry fails, earlier ones are already
// in c, so the error must be returned for the caller to see the edit as failed.
Status ftsFederationAdd(Config& c, const ftsBody& b) {
  for (const ftsBody& e : ftsObjects(b, "outgoingFederations")) {
    const std::string name = e.first({"name", "id"});
    std::string address = e.str("address");
    if (name.empty() || address.empty()) return Fail("name and address are required");
    // CheckHost gets an IPv6 address without its brackets; HostForURL prepares the host again when
    // the URL is built. The size test leaves a bare "[]" as it is.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    // The address becomes part of a URL: nothing in it may add a user part,
    // a path, a query or another port.
    if (!CheckHost(address)) return Fail("address must be a host name or an IP address");
    // c already holds the links pushed by earlier entries, so a name used twice within one body is
    // refused too.
    if (ftsLinkNamed(c, name)) return Failf("a link named {} already exists", quoteText(name));
    double port = e.num("port").value_or(0);
    if (port == 0) port = kFtsFedDefaultPort;
    // The range is tested before the cast, so the conversion to an integer is always defined.
    // 65535.9 passes and is cut to 65535, while 0.5 is refused.
    if (port < 1 || port >= 65536) return Fail("port must be between 1 and 65535");
    const int64_t whole = static_cast<int64_t>(std::trunc(port));
    // Port 9001 selects the "fed2" scheme even without a protocol; on another port only the exact
    // text "v2" does. An entry without port and protocol thus becomes a "fed" link on port 9000.
    const bool v2 = e.str("protocol") == "v2" || whole == 9001;
    PeerConfig p;
    p.name = name;
    p.url = fmt::format("{}://{}:{}", v2 ? "fed2" : "fed", HostForURL(address), whole);
    // Only "disabled", in any letter case, switches the link off; a missing status leaves a new
    // link enabled.
    p.enabled = !ascii::IEquals(e.str("status"), "disabled");
    p.direction = "both";
    c.peers.push_back(std::move(p));
  }
  return validateConfig(c);
}

// Changes only the switch and the name; an address or port in the entry is not read. The id is
// preferred as key, so id "a" with name "b" renames a to b, and later entries of the same body
// must then say "b".
Status ftsFederationChange(Config& c, const ftsBody& b) {
  for (const ftsBody& e : ftsObjects(b, "federations")) {
    const std::string key = e.first({"id", "name"});
    // Points into c.peers, which stays valid because this function neither adds nor removes links.
    PeerConfig* link = nullptr;
    for (PeerConfig& p : c.peers) {
      if (p.name == key) {
        link = &p;
        break;
      }
    }
    if (key.empty() || !link) return Failf("no federation {}", quoteText(key));
    // Unlike on adding, a missing status keeps the switch as it was.
    if (std::string s = e.str("status"); !s.empty()) link->enabled = !ascii::IEquals(s, "disabled");
    // A client may send a row back with its present name: that is no rename and must not fail as a
    // duplicate.
    if (std::string n = e.str("name"); !n.empty() && n != key) {
      // Two links of one name could not be told apart (a delete would take both).
      if (ftsLinkNamed(c, n)) return Failf("a link named {} already exists", quoteText(n));
      link->name = n;
    }
  }
  return validateConfig(c);
}

// A key that is empty or matches no link is passed over, so repeating a delete succeeds, whereas a
// change of an unknown link is an error.
Status ftsFederationRemove(Config& c, const ftsBody& b) {
  for (const ftsBody& e : ftsObjects(b, "federations")) {
    const std::string key = e.first({"id", "name"});
    if (key.empty()) continue;
    std::erase_if(c.peers, [&](const PeerConfig& p) { return p.name == key; });
  }
  return validateConfig(c);
}

// The common path of the three edits, with change doing the actual work: read the body, run change
// inside updateConfig, then reconcile the links. Any failure returns before reloadPeers, so
// running links are touched only after a successful update.
void ftsFederationEdit(const FtsDeps& d, Request& r, Response& w, Status (*change)(Config&, const ftsBody&)) {
  auto b = ftsRead(r, w);
  if (!b) return;
  if (!d.updateConfig) return writeText(w, 503, "the configuration cannot be changed on this server");
  auto [cfg, st] = d.updateConfig([&](Config& c) { return change(c, *b); });
  if (!st) return writeText(w, 400, st.error().message());
  if (d.reloadPeers) d.reloadPeers();
  const IdentityPtr by = identityOf(r);
  d.log.Info("federations changed through the FreeTAKServer API", {{"by", by ? by->Name : std::string()}});
  writeText(w, 200, "federations updated");
}

}  // namespace

// The handlers hold d as a shared pointer, so the dependencies live as long as the route table
// that keeps the handlers.
void ftsFederationRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.admin("GET /FederationTable", [d](Request&, Response& w) { ftsFederationGet(*d, w); },
            {.name = "ftsFederationTable"});
  // The configuration is saved to disk: the blocking pool.
  add.admin("POST /FederationTable", [d](Request& r, Response& w) { ftsFederationEdit(*d, r, w, ftsFederationAdd); },
            {.name = "ftsFederationTable", .blocking = true});
  add.admin("PUT /FederationTable",
            [d](Request& r, Response& w) { ftsFederationEdit(*d, r, w, ftsFederationChange); },
            {.name = "ftsFederationTable", .blocking = true});
  add.admin("DELETE /FederationTable",
            [d](Request& r, Response& w) { ftsFederationEdit(*d, r, w, ftsFederationRemove); },
            {.name = "ftsFederationTable", .blocking = true});
}

}  // namespace kelb::server
