// The dial loops: one per URL of cluster.dial, connecting to the node's
// enrollment port with the cluster's own authority as the only trust and
// the secret as credential, running the link while it stands and retrying
// with waits of 1, 2, 4 ... 30 seconds (1 second after a link ended).
//
// A node that starts dials every member it knows at once: the URLs of
// cluster.dial through their loops, and the members that dial it (those of
// cluster.members) with a single attempt, so that a member whose own loop
// waits out its back-off hears at once that this node is back. A node that
// accepts a link from a member wakes its own loop for that member, which
// then waits, without dialing, until that link ends.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "pki/pki.hpp"
#include "server/cluster/link.hpp"
#include "server/frame/config.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "websocket/dial.hpp"

namespace kelb::server {

namespace net = boost::asio;

// A dial loop that has failed this long may bring deleted records back:
// tombstones older than this are gone on the other nodes.
constexpr std::chrono::hours kClusterLongDown{24 * 30};

std::shared_ptr<ssl_ctx_st> Cluster::clusterTLS() const {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Only the cluster's authority: a publicly trusted certificate for the
  // node's name is no node of this cluster.
  if (d_.pki && d_.pki->CA().Cert.native()) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), d_.pki->CA().Cert.native());
  }
  return ctx;
}

// The wait of one dial loop, which another thread can end early.
struct clusterDialer {
  explicit clusterDialer(net::any_io_executor ex) : ex(ex), timer(std::make_shared<net::steady_timer>(ex)) {}
  net::any_io_executor ex;
  std::shared_ptr<net::steady_timer> timer;
  std::atomic<bool> woken{false};

  void wake() {
    woken.store(true);
    net::post(ex, [t = timer] { t->cancel(); });
  }
  // Waits for d, or until woken; a wake that came before the wait ends it
  // at once.
  net::awaitable<void> wait(std::chrono::steady_clock::duration d) {
    if (woken.exchange(false)) co_return;
    if (d == std::chrono::steady_clock::duration::max()) {
      timer->expires_at(std::chrono::steady_clock::time_point::max());
    } else {
      timer->expires_after(d);
    }
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    woken.store(false);
  }
};

void Cluster::clusterDialAll() {
  if (!clusterOn()) return;
  auto cfg = d_.config();
  for (const auto& u : cfg->cluster.dial) clusterDial(u);
}

void Cluster::clusterDial(const std::string& url, bool once) {
  if (!d_.rt || d_.rt->stop().Fired()) return;
  {
    std::lock_guard lock(mu_);
    if (dialErr_.contains(url)) return;
    dialErr_[url] = "connecting";
  }
  auto& loop = d_.rt->Loop(d_.rt->NextLoop());
  Spawn(*d_.rt, loop.get_executor(), "cluster dial", d_.log, shared_from_this()->dialLoop(url, once));
}

bool Cluster::linkedLocked(const std::string& url) const {
  for (const auto& [node, l] : links_) {
    if (l->url == url) return true;
  }
  auto it = seen_.find(url);
  return it != seen_.end() && !it->second.node.empty() && links_.contains(it->second.node);
}

void Cluster::wakeDialers(const std::string& node, const std::string& url, const std::string& except) {
  std::vector<std::shared_ptr<clusterDialer>> woken;
  {
    std::lock_guard lock(mu_);
    for (const auto& [u, dialer] : dialers_) {
      if (u == except) continue;
      auto seen = seen_.find(u);
      if (u == url || (!node.empty() && seen != seen_.end() && seen->second.node == node))
        woken.push_back(dialer);
    }
  }
  for (const auto& w : woken) w->wake();
}

namespace {

// The socket address of a node URL: without its trailing slashes, wss for
// https, and the link's path.
std::string linkAddress(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string out(url);
  if (auto p = out.find("https://"); p != std::string::npos) out.replace(p, 8, "wss://");
  return out + "/api/cluster/ws";
}

}  // namespace

net::awaitable<void> Cluster::dialLoop(std::string url, bool once) {
  auto self = shared_from_this();
  Runtime& rt = *d_.rt;
  auto ex = co_await net::this_coro::executor;
  auto dialer = std::make_shared<clusterDialer>(ex);
  {
    std::lock_guard lock(mu_);
    dialers_[url] = dialer;
  }
  auto hook = rt.stop().OnStop([dialer] { dialer->wake(); });
  auto backoff = backoff_;
  std::optional<std::chrono::steady_clock::time_point> failingSince;
  bool longDownTold = false;
  while (!rt.stop().Fired()) {
    auto cfg = d_.config();
    auto listed = [&](const Strings& l) { return std::find(l.begin(), l.end(), url) != l.end(); };
    if (!cfg->cluster.enabled || !(listed(cfg->cluster.dial) || (once && listed(cfg->cluster.members))))
      break;
    bool linked = false;
    {
      std::lock_guard lock(mu_);
      linked = linkedLocked(url);
      if (linked) dialErr_[url] = "";
    }
    if (linked) {
      // The member dialed this node (or stands under another address):
      // nothing to dial until that link ends, and then at once.
      if (once) break;
      failingSince.reset();
      backoff = backoff_;
      co_await dialer->wait(std::chrono::steady_clock::duration::max());
      continue;
    }
    std::string err;
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) {
      err = fmt::format("parse {}: {}", url, u.error().message());
    } else {
      websocket::DialOptions o;
      o.tls = clusterTLS();
      o.serverName = u->host_address();
      o.headers = {{"Authorization", "Cluster " + cfg->cluster.secret}};
      o.timeout = kClusterDialTimeout;
      o.maxMessage = kClusterMaxMessage;
      auto c = co_await websocket::Dial(ex, linkAddress(url), std::move(o));
      if (!c) {
        err = c.error().message();
      } else {
        {
          std::lock_guard lock(mu_);
          dialErr_[url] = "";
        }
        failingSince.reset();
        websocket::ConnPtr conn = *c;
        co_await net::co_spawn(conn->executor(), runClusterLink(conn, true, url), net::use_awaitable);
        err = "disconnected";
        backoff = backoff_;
      }
    }
    {
      std::lock_guard lock(mu_);
      dialErr_[url] = err;
    }
    if (err != "disconnected") {
      const auto now = std::chrono::steady_clock::now();
      if (!failingSince) failingSince = now;
      if (!longDownTold && now - *failingSince > kClusterLongDown) {
        longDownTold = true;
        d_.log.Warn("cluster node unreachable for more than 30 days; records deleted meanwhile may come back",
                    {{"url", url}});
      }
    }
    if (once || rt.stop().Fired()) break;
    co_await dialer->wait(backoff);
    backoff = std::min(backoff * 2, maxBackoff_);
  }
  rt.stop().Remove(hook);
  std::lock_guard lock(mu_);
  dialErr_.erase(url);
  if (auto it = dialers_.find(url); it != dialers_.end() && it->second == dialer) dialers_.erase(it);
}

Status Cluster::startCluster() {
  if (!clusterOn()) return Ok();
  if (auto st = rep_->stamp(); !st) d_.log.Warn("cluster versions not stamped", {{"err", st.error()}});
  clusterDialAll();
  auto cfg = d_.config();
  for (const auto& u : cfg->cluster.members) {
    if (std::find(cfg->cluster.dial.begin(), cfg->cluster.dial.end(), u) == cfg->cluster.dial.end())
      clusterDial(u, true);
  }
  return Ok();
}

}  // namespace kelb::server
