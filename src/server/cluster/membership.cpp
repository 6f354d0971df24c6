// Membership: the join code, invitation, join, leave and the status of the
// links, with the administrator routes that expose them and the node socket.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "pki/ca.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "safe/atomic_file.hpp"
#include "server/cluster/blobs.hpp"
#include "server/cluster/link.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

// Turns the cluster on before building the code, so a failure in a later step leaves it enabled
// with its secret stored; calling again simply carries on from there.
Result<std::string> Cluster::ClusterInvite() {
  if (auto st = d_.updateConfig([](Config& c) -> Status {
        // An existing secret is kept: a second invite hands out the same one, and nodes that
        // already use it stay authorized.
        if (c.cluster.secret.empty()) c.cluster.secret = NewSecret(32);
        c.cluster.enabled = true;
        return Ok();
      });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = rep_->stamp(); !st) return std::unexpected(st.error());
  if (!d_.pki) return Fail("cluster: no certificate authority");
  auto key = pki::KeyPEM(d_.pki->CA().Key);
  if (!key) return std::unexpected(key.error());
  // Read only after the update above, since the secret may have been created there.
  auto cfg = d_.config();
  clusterCode code;
  code.url = nodeURL();
  code.secret = cfg->cluster.secret;
  code.ca = d_.pki->CA().CertPEM;
  // The code now holds the authority's private key beside the cluster secret, so its text must be
  // kept out of logs and status replies.
  code.caKey = std::move(*key);
  code.name = cfg->name;
  return encodeClusterCode(code);
}

namespace {

// The current time in UTC without colons, fit for a file name: 2 January 2025, 03:04:05 becomes
// 20250102T030405Z, 16 characters in the buffer of 32.
std::string utcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps the authority a join replaces: a code pasted on the wrong server
// must not destroy the only key that certificates issued here chain to.
Status keepOldAuthority(const fs::path& certs, const std::string& stamp) {
  for (auto [from, ext] : {std::pair{pki::kCACertFile, ".pem"}, std::pair{pki::kCAKeyFile, ".key"}}) {
    fs::path src = certs / from;
    std::error_code ec;
    // A server that lacks one or both files has nothing to keep; that is no error.
    if (!fs::exists(src, ec)) continue;
    // With the stamp 20250102T030405Z the pair becomes ca-before-join-20250102T030405Z.pem and
    // .key, in the same directory, so the rename never crosses file systems.
    fs::path dst = certs / fmt::format("ca-before-join-{}{}", stamp, ext);
    fs::rename(src, dst, ec);
    if (ec) return Failf("cannot keep {}: {}", src.string(), ec.message());
    ::chmod(dst.c_str(), 0600);
  }
  return Ok();
}

}  // namespace

// Works in the order check, files, records, configuration, restart. Whatever can refuse the code
// itself comes before the first file is touched, and the cluster settings change only once files
// and records are done, so an early error leaves those settings as they were.
Status Cluster::ClusterJoin(std::string text) {
  auto code = decodeClusterCode(text);
  if (!code) return std::unexpected(code.error());
  if (code->url == nodeURL()) {
    return Fail("this code was created on this server; use it on the server that should join");
  }
  // Parses the certificate and key while the current authority is still in place; a damaged code
  // ends here with nothing replaced.
  auto ca = pki::LoadCA(code->ca, code->caKey);
  if (!ca) return Failf("the cluster code's certificate authority is not valid: {}", ca.error().message());

  const fs::path certs = fs::path(d_.dataDir) / pki::kCertsDir;
  // Compares the PEM text byte for byte. Joining again with the same authority skips the renaming
  // and the warning; without a loaded authority the code's counts as different.
  const bool sameCA = d_.pki && d_.pki->CA().CertPEM == code->ca;
  if (!sameCA) {
    const std::string stamp = utcStamp();
    if (auto st = keepOldAuthority(certs, stamp); !st) return st;
    const int64_t orphaned = d_.issuedClientCerts ? d_.issuedClientCerts() : 0;
    d_.log.Warn(
        "the certificate authority replaced by the join is kept; certificates it issued no longer chain "
        "to the cluster's authority",
        {{"kept", fmt::format("ca-before-join-{}", stamp)}, {"certificates", orphaned}});
  }
  // The key is readable by its owner only, the certificate by everyone.
  if (auto st = safe::WriteFileAtomic((certs / pki::kCAKeyFile).string(), code->caKey, 0600); !st) return st;
  if (auto st = safe::WriteFileAtomic((certs / pki::kCACertFile).string(), code->ca, 0644); !st) return st;
  // These files go even when the authority is unchanged. The error code is ignored, so one that
  // does not exist does not stop the join.
  for (auto name : {pki::kServerCertFile, pki::kServerKeyFile, pki::kSelfTestCertFile, pki::kSelfTestKeyFile,
                    pki::kTrustStoreFile}) {
    std::error_code ec;
    fs::remove(certs / name, ec);
  }
  // This node's records take version 1: the cluster's copies of the same
  // keys win (its admin account, its template mission), and what only this
  // node holds still spreads.
  if (auto st = rep_->clear(); !st) return st;
  if (auto st = rep_->stamp(true); !st) return st;
  const std::string via = code->url, secret = code->secret;
  if (auto st = d_.updateConfig([&](Config& c) -> Status {
        c.cluster.enabled = true;
        c.cluster.secret = secret;
        // The inviting node becomes the only one to dial, and members of an earlier cluster are
        // dropped: a dial list of A and B turns into just the code's URL. Other nodes' URLs come
        // with the "members" message once the link is up.
        c.cluster.dial = {via};
        c.cluster.members = {};
        return Ok();
      });
      !st) {
    return st;
  }
  d_.log.Info("joined cluster; restarting with the cluster certificate authority",
              {{"via", via}, {"versions", "this node's records at version 1, the cluster's copies win"}});
  // Comes last, when files, records and configuration are all in place; d_.pki is not reloaded
  // here, so this process goes on with the authority it started with.
  if (d_.requestRestart) d_.requestRestart();
  return Ok();
}

// Resets the settings before closing the links. The other way round, a peer could dial back in
// with the secret while it was still valid. Records and certificate files are left alone.
Status Cluster::ClusterLeave() {
  if (auto st = d_.updateConfig([](Config& c) -> Status {
        c.cluster = ClusterConfig{};
        return Ok();
      });
      !st) {
    return st;
  }
  // links() returns its own list, so close() runs without this function holding mu_.
  for (const auto& l : links()) l->close();
  return Ok();
}

// Builds the rows in two passes, first the open links, then the known URLs no link covers, and
// sorts them together at the end.
ClusterStatusReply Cluster::ClusterStatus() const {
  auto cfg = d_.config();
  ClusterStatusReply out;
  out.enabled = cfg->cluster.enabled;
  out.node = cfg->nodeId;
  out.url = nodeURL();
  {
    // Held across both passes, so a link that begins or ends meanwhile cannot show up twice or
    // drop out between them.
    std::lock_guard lock(mu_);
    std::vector<std::string> linked;
    for (const auto& [node, l] : links_) {
      ClusterNodeStatus row;
      row.name = l->name;
      row.node = l->node;
      row.url = l->url;
      row.state = "connected";
      row.since = l->since;
      row.lastLink = l->since;
      row.synced = l->synced.load();
      row.received = l->rx.load();
      row.sent = l->tx.load();
      {
        // Taken while mu_ is held. Code that holds hereMu must therefore not go on to lock mu_, or
        // the two could deadlock.
        std::lock_guard hl(l->hereMu);
        row.devices = static_cast<int64_t>(l->here.size());
      }
      linked.push_back(l->url);
      out.nodes.push_back(std::move(row));
    }
    // Every member, linked or not: those this node dials, those that dial
    // it, and any URL whose loop still runs after it left the lists.
    std::vector<std::string> urls = cfg->cluster.dial;
    for (const auto& u : cfg->cluster.members) {
      // Keeps the order and drops duplicates: dial A, B with members B, C and a loop for D gives
      // A, B, C, D.
      if (std::find(urls.begin(), urls.end(), u) == urls.end()) urls.push_back(u);
    }
    for (const auto& [url, state] : dialErr_) {
      if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
    }
    for (const auto& url : urls) {
      // The URL alone is not enough, since a node may be linked under another address than the one
      // listed. linkedLocked expects mu_ to be held already, as it is here.
      if (std::find(linked.begin(), linked.end(), url) != linked.end() || linkedLocked(url)) continue;
      ClusterNodeStatus row;
      row.name = url;
      row.url = url;
      if (auto seen = seen_.find(url); seen != seen_.end()) {
        row.name = seen->second.name.empty() ? url : seen->second.name;
        row.node = seen->second.node;
        row.lastLink = seen->second.lastLink;
      }
      // An entry means a dial loop is running, even when its error text is empty; the text does
      // not decide the state.
      if (auto loop = dialErr_.find(url); loop != dialErr_.end()) {
        row.state = "connecting";
        row.error = loop->second;
      } else {
        // A member that dials this node, and has not since it started (or
        // since its link ended).
        row.state = "disconnected";
      }
      out.nodes.push_back(std::move(row));
    }
  }
  // Only the local reply is touched from here on, so mu_ is already released. Rows with equal
  // names may come in either order.
  std::sort(out.nodes.begin(), out.nodes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Until the server wires the file copying, the counts stay zero.
  if (blobs) out.files = blobs->FileStatus();
  return out;
}

namespace {

// Empty texts are left out of a row, while lastLink is always present and null when there was no
// link. For a row without a link, since is still the clock's epoch and carries no meaning; state
// and lastLink tell the story.
boost::json::value statusJSON(const ClusterStatusReply& s) {
  boost::json::array nodes;
  for (const auto& n : s.nodes) {
    boost::json::object o;
    o["name"] = n.name;
    if (!n.node.empty()) o["node"] = n.node;
    if (!n.url.empty()) o["url"] = n.url;
    o["state"] = n.state;
    if (!n.error.empty()) o["error"] = n.error;
    o["since"] = RFC3339Time(n.since);
    o["lastLink"] = n.lastLink ? boost::json::value(RFC3339Time(*n.lastLink)) : boost::json::value(nullptr);
    o["synced"] = n.synced;
    o["received"] = n.received;
    o["sent"] = n.sent;
    o["devices"] = n.devices;
    nodes.push_back(std::move(o));
  }
  boost::json::object out;
  out["enabled"] = s.enabled;
  out["node"] = s.node;
  out["url"] = s.url;
  out["nodes"] = std::move(nodes);
  out["files"] = boost::json::object{{"queued", s.files.queued},
                                     {"copied", s.files.copied},
                                     {"failed", s.files.failed},
                                     {"deferred", s.files.deferred},
                                     {"awaitingRoom", s.files.awaitingRoom}};
  return out;
}

struct joinBody {
  std::string code;
  static constexpr auto fields() { return std::tuple{json::field("code", &joinBody::code)}; }
};

}  // namespace

// The handlers hold a weak pointer, so the route table does not keep the cluster alive. The object
// must already be owned by a shared_ptr when this runs: otherwise the pointer is empty and each
// handler returns without doing anything.
void Cluster::routes(const RouteAdders& add) {
  std::weak_ptr<Cluster> weak = weak_from_this();
  // Public because a peer node has no administrator session; it shows the cluster secret instead.
  add.pub(
      "GET /api/cluster/ws",
      [weak](Request& r, Response& w) {
        if (auto c = weak.lock()) c->apiClusterSocket(r, w);
      },
      {.name = "apiClusterSocket", .summary = "The WebSocket link between cluster nodes (cluster secret)"});
  add.admin("GET /api/cluster",
            [weak](Request&, Response& w) {
              if (auto c = weak.lock()) writeJSON(w, 200, statusJSON(c->ClusterStatus()));
            },
            {.name = "apiClusterStatus", .summary = "This node and the state of its cluster links"});
  add.admin("POST /api/cluster/invite",
            [weak](Request&, Response& w) {
              auto c = weak.lock();
              if (!c) return;
              auto code = c->ClusterInvite();
              if (!code) {
                apiError(w, 500, code.error());
                return;
              }
              // The invite may just have turned the cluster on, and no restart follows as it does
              // after a join, so dialing is started here.
              c->clusterDialAll();
              boost::json::object o;
              o["code"] = *code;
              writeJSON(w, 200, boost::json::value(std::move(o)));
            },
            {.name = "apiClusterInvite",
             .summary = "A join code for a new node (turns the cluster on)",
             .blocking = true});
  add.admin("POST /api/cluster/join",
            [weak](Request& r, Response& w) {
              auto c = weak.lock();
              if (!c) return;
              joinBody body;
              if (auto st = readJSON(r, body); !st) {
                apiError(w, 400, st.error());
                return;
              }
              if (auto st = c->ClusterJoin(body.code); !st) {
                apiError(w, 400, st.error());
                return;
              }
              boost::json::object o;
              o["ok"] = true;
              // The restart has already been requested inside ClusterJoin, so this tells the
              // client to expect the connection to go away.
              o["restarting"] = true;
              writeJSON(w, 200, boost::json::value(std::move(o)));
            },
            {.name = "apiClusterJoin",
             .summary = "Joins the cluster of a join code and restarts",
             .blocking = true});
  add.admin("POST /api/cluster/leave",
            [weak](Request&, Response& w) {
              auto c = weak.lock();
              if (!c) return;
              if (auto st = c->ClusterLeave(); !st) {
                apiError(w, 500, st.error());
                return;
              }
              boost::json::object o;
              o["ok"] = true;
              writeJSON(w, 200, boost::json::value(std::move(o)));
            },
            {.name = "apiClusterLeave",
             .summary = "Leaves the cluster: links end, records stay",
             .blocking = true});
}

}  // namespace kelb::server
