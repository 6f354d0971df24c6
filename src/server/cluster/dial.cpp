// The dial loops: one per URL of cluster.dial, connecting to the node's
// enrollment port with the cluster's own authority as the only trust and
// the secret as credential, running the link while it stands and retrying
// with waits of 1, 2, 4 ... 30 seconds (1 second after a link ended).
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
#include "server/config.hpp"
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

void Cluster::clusterDialAll() {
  if (!clusterOn()) return;
  auto cfg = d_.config();
  for (const auto& u : cfg->cluster.dial) clusterDial(u);
}

void Cluster::clusterDial(const std::string& url) {
  if (!d_.rt || d_.rt->stop().Fired()) return;
  {
    std::lock_guard lock(mu_);
    if (dialErr_.contains(url)) return;
    dialErr_[url] = "connecting";
  }
  auto& loop = d_.rt->Loop(d_.rt->NextLoop());
  Spawn(*d_.rt, loop.get_executor(), "cluster dial", d_.log, shared_from_this()->dialLoop(url));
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

net::awaitable<void> Cluster::dialLoop(std::string url) {
  auto self = shared_from_this();
  Runtime& rt = *d_.rt;
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  auto hook = rt.stop().OnStop([timer, ex] { net::post(ex, [timer] { timer->cancel(); }); });
  auto backoff = backoff_;
  std::optional<std::chrono::steady_clock::time_point> failingSince;
  bool longDownTold = false;
  while (!rt.stop().Fired()) {
    auto cfg = d_.config();
    const auto& dial = cfg->cluster.dial;
    if (!cfg->cluster.enabled || std::find(dial.begin(), dial.end(), url) == dial.end()) break;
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
    if (rt.stop().Fired()) break;
    timer->expires_after(backoff);
    co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    backoff = std::min(backoff * 2, maxBackoff_);
  }
  rt.stop().Remove(hook);
  std::lock_guard lock(mu_);
  dialErr_.erase(url);
}

Status Cluster::startCluster() {
  if (!clusterOn()) return Ok();
  if (auto st = rep_->stamp(); !st) d_.log.Warn("cluster versions not stamped", {{"err", st.error()}});
  clusterDialAll();
  return Ok();
}

}  // namespace kelb::server
