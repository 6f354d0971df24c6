// The server's datagram inputs, its multicast mesh and its WebSocket CoT
// port: each opened from the configuration in force at start, closed first
// when the server stops.
#include <mutex>

#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/transport/mesh.hpp"
#include "server/transport/stream_service.hpp"
#include "server/transport/udp.hpp"
#include "server/transport/websocket_port.hpp"

namespace kelb::server {

Status Server::startUDP() {
  auto cfg = Config();
  if (cfg->ports.udp <= 0) return Ok();
  auto u = UDPInput::Open(*streams_, *cfg);
  if (!u) return std::unexpected(u.error());
  std::shared_ptr<UDPInput> keep = *u;
  track([keep] { keep->Close(); });
  keep->Start();
  std::lock_guard lk(lmu_);
  udp_ = std::move(keep);
  return Ok();
}

Status Server::startMesh() {
  auto cfg = Config();
  if (!cfg->mesh.enabled) return Ok();
  // Once per server: a second call must not join every group twice.
  if (MeshBridge()) return Ok();
  auto m = Mesh::Start(*streams_, cfg->mesh);
  if (!m) return std::unexpected(m.error());
  std::shared_ptr<Mesh> keep = *m;
  track([keep] { keep->Close(); });
  std::lock_guard lk(lmu_);
  mesh_ = std::move(keep);
  return Ok();
}

Status Server::serveWebSocketPort() {
  auto p = WebSocketPort::Start(*streams_, *http_);
  if (!p) return std::unexpected(p.error());
  if (!*p) return Ok();
  std::shared_ptr<WebSocketPort> keep = *p;
  track([keep] { keep->Stop(); });
  std::lock_guard lk(lmu_);
  wsPort_ = std::move(keep);
  return Ok();
}

int Server::udpPort() const {
  std::lock_guard lk(lmu_);
  return udp_ ? udp_->port() : 0;
}

int Server::webSocketPort() const {
  std::lock_guard lk(lmu_);
  return wsPort_ ? wsPort_->port() : 0;
}

std::shared_ptr<Mesh> Server::MeshBridge() const {
  std::lock_guard lk(lmu_);
  return mesh_;
}

ClientPtr Server::relayClient(std::string kind, std::string name, std::string remote,
                              const std::vector<std::string>& groups) {
  return streams_->relayClient(std::move(kind), std::move(name), std::move(remote), groups);
}

void Server::ingestRelay(const ClientPtr& c, cot::Event ev, std::string_view remote) {
  streams_->ingestRelay(c, std::move(ev), remote);
}

}  // namespace kelb::server
