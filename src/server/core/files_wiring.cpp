// The stored files of the running server: the store in its place of the
// store table, the TAK sync and dashboard file routes, and the links of the
// message filter's images.
#include <fmt/format.h>

#include "server/core/routes.hpp"
#include "server/core/server.hpp"
#include "server/files/files.hpp"
#include "server/frame/config.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"

namespace kelb::server {

// Gathers what the file handlers need from the server into one value, opens and closes the store
// behind them, and adds their routes. The store, directory and frame are passed as plain pointers,
// so the server must outlive every copy of the value. The configuration is fetched through a
// callback instead, which lets a handler see the current one on each call. Since the store pointer
// is read when the value is built, openResources has to succeed before fileRoutes, which adds
// nothing without a store.
FilesDeps Server::filesDeps() {
  FilesDeps d;
  d.res = res_.get();
  d.config = [this] { return Config(); };
  d.log = log_;
  kelb::server::Directory* dir = dir_.get();
  d.mask = [dir](const std::vector<std::string>& names) { return dir->Mask(names); };
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  HttpFrame* frame = http_.get();
  d.baseURL = [frame](const Request& r) { return frame->baseURL(r); };
  d.envelope = [frame](std::string_view type, boost::json::value data) {
    return frame->envelope(type, std::move(data));
  };
  return d;
}

Status Server::openResources() {
  auto r = Resources::OpenResources(dataDir_, {.log = [this](std::string_view m) {
                                      log_.Warn("file store notice", {{"err", m}});
                                    }});
  if (!r) return std::unexpected(r.error());
  res_ = std::move(*r);
  store::Blobs& blobs = res_->Blobs();
  // Set after the move into res_, so that the check holds the address of the blob store the server
  // keeps and not of a temporary.
  blobs.SetRoomCheck(uploadRoom(
      blobs.dir(), [this] { return Config(); }, &blobs));
  return Ok();
}

void Server::closeResources() {
  if (!res_) return;
  // A failed close is only logged, as a stopping server has nobody to return it to. The pointer
  // res_ is not reset here.
  if (auto st = res_->Close(); !st) log_.Warn("store close failed", {{"store", "res"}, {"err", st.error()}});
}

void Server::fileRoutes(RouteTable& t) {
  if (!res_) return;
  FilesDeps d = filesDeps();
  FileRoutes(t.adders(), d);
  kelb::server::fileRoutes(t.adder(Access::User), fileDeleteHandler(d), fileDownloadHandler(d));
}

std::string Server::clientContentURL(std::string_view uid) const {
  auto c = Config();
  return syncContentURL(c->ports, c->address, uid);
}

}  // namespace kelb::server
