// The extra TAK listeners of the running server: started in the step
// "feeds and inputs" after the data feeds, reconciled after every change of
// `inputs`, and the TAK input API.
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/http/routes.hpp"
#include "server/inputs/inputs.hpp"
#include "server/inputs/routes.hpp"
#include "server/runtime/runtime.hpp"
#include "server/frame/config_validate.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/quic_stream.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

// Builds the input set on the first call, whichever of the start step, a configuration change or
// the route setup makes it, and hands back that same object afterwards. The raw pointers are read
// once, here, so the runtime, hub, directory and stream service must exist before the first call.
Inputs& Server::InputSet() {
  std::call_once(inputsOnce_, [this] {
    InputDeps d;
    d.rt = rt_.get();
    d.log = log_;
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.streams = streams_.get();
    d.config = [this] { return Config(); };
    d.dataFeeds = [this] { return Feeds().allDataFeeds(); };
    d.quic.start = [this](const QuicInputStart& q) -> Status {
      const std::size_t loop = rt_->NextLoop();
      auto sock = OpenUDP(rt_->Loop(loop).get_executor(), Config()->bind, q.in->entry->port);
      if (!sock) return std::unexpected(sock.error());
      // Only the exact auth value "x509" passes true here; every other value passes false.
      auto tls = QuicTLSConfig(*streams_, auth(*q.in->entry) == "x509");
      if (!tls) return std::unexpected(tls.error());
      auto l = quic::Listen(std::move(*sock), std::move(*tls), q.idle);
      if (!l) return std::unexpected(l.error());
      std::shared_ptr<quic::Listener> keep = *l;
      // The limit is set before AcceptQuic, so it already holds for the first connection. The stop
      // callback owns a reference too, which keeps the listener alive until it can be closed.
      keep->MaxConns = q.maxConns;
      q.ctx->OnStop([keep] { keep->Close(); });
      AcceptQuic(*streams_, keep, "quic", q.in);
      return Ok();
    };
    inputs_ = std::make_unique<Inputs>(std::move(d));
  });
  return *inputs_;
}

void Server::syncInputs() {
  InputSet().syncInputs();
}

Status Server::startInputs() {
  Inputs& in = InputSet();
  // Marked before the sync, so that this first pass already sees the set as started.
  in.setStarted();
  in.syncInputs();
  // A sync reports nothing back here, so an input that cannot start does not fail the start step.
  return Ok();
}

void Server::inputRoutes(RouteTable& t) {
  InputRoutes(t.adders(),
              InputRouteDeps{.inputs = &InputSet(),
                             .config = [this] { return Config(); },
                             .updateConfig =
                                 [this](const std::function<Status(kelb::server::Config&)>& edit) {
                                   return UpdateConfig(edit);
                                 }});
}

}  // namespace kelb::server
