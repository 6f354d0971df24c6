// The app repository on a running server: its store among the others, the
// file store keeping the contents its records name, the profile entries
// of clients and the update-server routes.
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/http/routes.hpp"
#include "server/profiles/entries.hpp"
#include "server/profiles/profiles.hpp"
#include "server/profiles/repository.hpp"

namespace kelb::server {

Status Server::openProfiles() {
  auto p = Profiles::OpenProfiles(dataDir_, {.log = [this](std::string_view m) {
                                    log_.Warn("app repository store notice", {{"err", m}});
                                  }});
  if (!p) return std::unexpected(p.error());
  profiles_ = std::move(*p);
  // Items and packages name contents of the file store without a file
  // record: removing or replacing a file with the same content keeps them.
  if (res_) {
    Profiles* store = profiles_.get();
    res_->KeepBlobsFor([store](std::string_view hash) { return store->UsesHash(hash); });
  }
  return Ok();
}

void Server::closeProfiles() {
  if (profiles_) profiles_->Close();
}

ProfileSources Server::profileSources() {
  ProfileSources s;
  s.profiles = profiles_.get();
  s.res = res_.get();
  s.devProfiles = devProfiles_.get();
  s.limit = uploadLimit(*Config());
  return s;
}

void Server::packageRoutes(RouteTable& t) {
  if (!profiles_) return;
  PackageRepositoryDeps d;
  d.profiles = profiles_.get();
  d.res = res_.get();
  d.log = log_;
  PackageRepository::Routes(std::make_shared<PackageRepository>(std::move(d)), t.adder(Access::Public));
}

}  // namespace kelb::server
