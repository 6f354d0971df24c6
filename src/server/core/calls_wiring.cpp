// Browser calls on a running server: the hub made with the server object,
// its relay started by the start step "calls" and closed among the stop
// functions, and its two routes.
#include "server/calls/calls.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/server.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

void Server::makeCalls() {
  CallsDeps d;
  d.rt = rt_.get();
  d.log = log_;
  d.config = [this] { return Config(); };
  d.identityGroups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
  d.accountValid = [this](const std::string& user, const std::string& via) {
    return static_cast<bool>(dir_->Identity(user, via));
  };
  d.primaryIP = [] { return PrimaryIP(); };
  d.listenAddress = [this](int64_t port) { return addr(port); };
  d.addStopper = [this](std::function<void()> fn) { addStopper(std::move(fn)); };
  calls_ = std::make_shared<callHub>(std::move(d));
}

Status Server::startCalls() {
  return calls_->startCalls();
}

void Server::callRoutes(RouteTable& t) {
  calls_->routes(t.adder(Access::User));
}

}  // namespace kelb::server
