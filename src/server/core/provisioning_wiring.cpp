// Data packages on a running server: the provisioning area reaches the
// configuration, the directory, the PKI, the hub and the HTTP frame
// through the callbacks made here.
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "server/files/files.hpp"
#include "server/http/auth.hpp"
#include "server/http/body.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/profiles/entries.hpp"
#include "server/provisioning/client_logs.hpp"
#include "server/provisioning/device_profile_api.hpp"
#include "server/provisioning/device_profiles.hpp"
#include "server/provisioning/iconsets.hpp"
#include "server/provisioning/packages.hpp"
#include "server/provisioning/web_content.hpp"

namespace kelb::server {

// Fills the dependency structs of the provisioning area, device profiles, icon sets, client logs
// and web content with callbacks into the server's parts, and opens and closes the stores behind
// them. The provisioning area is built once on first use, and the device profile routes and
// ITAKString reach it through the same accessor. An open method that fails hands its error up and
// leaves its member as it was. The route methods take raw pointers from the members when they run,
// so directory, frame, hub and stores must be in place first; a missing store leaves its routes
// out.
kelb::server::Provisioning& Server::Provisioning() {
  // Concurrent first callers wait until one of them has built the area. Should the building throw,
  // the flag stays unset and the next call tries again.
  std::call_once(provisioningOnce_, [this] {
    ProvisioningDeps d;
    // Config() is asked at each call, so the area keeps no snapshot and sees later configuration
    // changes.
    d.config = [this] { return Config(); };
    d.user = [this](std::string_view name) { return dir_->User(name); };
    d.recordCert = [this](std::string_view user, const CertRecord& rec) {
      return dir_->RecordCert(user, rec);
    };
    d.revokeCert = [this](std::string_view serial) { return dir_->RevokeCert(serial); };
    d.trustStore = [this] { return pki_->TrustStore(); };
    d.newClientP12 = [this](std::string_view cn, int days) { return pki_->NewClientP12(cn, days); };
    d.hostOf = [this](const Request& r) { return http_->hostOf(r); };
    // Empty when no client with this uid is connected. A connected client without an identity is
    // still returned with its user name, but hasIdentity and groups stay at their defaults, so the
    // caller can tell it from an absent one.
    d.connected = [this](std::string_view uid) -> std::optional<ConnectedClient> {
      ClientPtr c = hub_->ByUID(uid);
      if (!c) return std::nullopt;
      ConnectedClient out;
      out.user = c->User();
      if (IdentityPtr id = c->Identity()) {
        out.hasIdentity = true;
        out.groups = dir_->Names(id->Out);
      }
      return out;
    };
    d.identityGroups = [this](const IdentityPtr& id) { return dir_->identityGroups(id); };
    // changedWithin counts seconds back from the directory's clock: 3600 asked at 12:00 gives a
    // since of 11:00. Zero or less leaves since default constructed.
    d.profileEntries = [this](bool enrollment, const ProfileScope& scope, int64_t changedWithin) {
      cot::Time since;
      if (changedWithin > 0) since = dir_->now() - std::chrono::seconds(changedWithin);
      return kelb::server::profileEntries(profileSources(), enrollment, scope, since);
    };
    // Devices are sent to the update server while the app repository
    // serves /api/packages (its store opened at start).
    d.updateServer = [this] { return profiles_ != nullptr; };
    d.now = [this] { return dir_->now(); };
    d.log = log_;
    // The namespace is needed: inside the class the plain name means this accessor, not the type.
    provisioning_ = std::make_unique<kelb::server::Provisioning>(std::move(d));
  });
  return *provisioning_;
}

Status Server::openDeviceProfiles() {
  auto st = DeviceProfiles::openDeviceProfiles(dataDir_, {.log = [this](std::string_view m) {
                                                 log_.Warn("device profile store notice", {{"err", m}});
                                               }});
  if (!st) return std::unexpected(st.error());
  // Reached only on success. After a failed first open the member stays null, which
  // closeDeviceProfiles and deviceProfileRoutes both test for.
  devProfiles_ = std::move(*st);
  return Ok();
}

void Server::closeDeviceProfiles() {
  // The store is closed but not freed here, as the handlers made by deviceProfileRoutes hold its
  // raw pointer.
  if (devProfiles_) devProfiles_->Close();
}

void Server::deviceProfileRoutes(RouteTable& t) {
  if (!devProfiles_) return;
  DeviceProfileDeps d;
  d.store = devProfiles_.get();
  d.res = res_.get();
  d.config = [this] { return Config(); };
  d.log = log_;
  // The callbacks below copy the plain pointers dir, frame and hub, so they stay bound to the
  // objects present now. Replacing dir_, http_ or hub_ after this call would leave them dangling.
  kelb::server::Directory* dir = dir_.get();
  d.mask = [dir](const std::vector<std::string>& names) { return dir->Mask(names); };
  d.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  HttpFrame* frame = http_.get();
  d.envelope = [frame](std::string_view type, boost::json::value data) {
    return frame->envelope(type, std::move(data));
  };
  d.martiUnknown = [frame](Response& w, const Request& r) { frame->martiUnknown(w, r); };
  d.guard = [frame](Access level, Request& r, Response& w) { return frame->guard(level, r, w); };
  d.baseURL = [frame](const Request& r) { return frame->baseURL(r); };
  // The accessor is called inside the callback, so the provisioning area is built when a request
  // first needs it, unless something else has built it before.
  d.clientGroups = [this](const IdentityPtr& caller, std::string_view uid) {
    return Provisioning().clientGroups(caller, uid);
  };
  d.toolItems = [this](std::string_view tool, const ProfileScope& scope, cot::Time since) {
    // The sources are gathered anew for each call, so the upload limit in them follows the current
    // configuration.
    return toolEntries(profileSources(), tool, scope, since);
  };
  d.buildProfile = [this](const Request& r, bool enrollment, std::string_view uid, int64_t secs) {
    return Provisioning().buildProfile(r, enrollment, uid, secs);
  };
  kelb::server::Hub* hub = hub_.get();
  d.hasUID = [hub](std::string_view uid) { return hub->ByUID(uid) != nullptr; };
  d.hasCallsign = [hub](std::string_view cs) { return hub->ByCallsign(cs) != nullptr; };
  // Delivered to the named clients whatever their groups, and never
  // replayed to clients that connect later.
  d.publish = [hub](cot::Event ev) {
    MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
    m->Everyone = true;
    m->NoReplay = true;
    hub->Publish(m);
  };
  DeviceProfileAPI::Routes(std::make_shared<DeviceProfileAPI>(std::move(d)), t);
}

Result<std::string> Server::ITAKString(std::string_view host, bool tcp) {
  return Provisioning().ITAKString(host, tcp);
}

}  // namespace kelb::server

namespace kelb::server {

Status Server::openIconsets() {
  auto st = IconStore::openIconsets(dataDir_);
  if (!st) return std::unexpected(st.error());
  icons_ = std::move(*st);
  return Ok();
}

void Server::closeIconsets() {
  if (icons_) icons_->Close();
}

Status Server::openClientLogs() {
  auto st = ClientLogStore::openClientLogs(dataDir_);
  if (!st) return std::unexpected(st.error());
  clientLogs_ = std::move(*st);
  return Ok();
}

void Server::closeClientLogs() {
  if (clientLogs_) clientLogs_->Close();
}

std::string Server::webContentDir() const {
  // Without the namespace the name would find this member, which takes no arguments, and hide the
  // free function.
  return kelb::server::webContentDir(*Config(), dataDir_);
}

void Server::provisioningRoutes(RouteTable& t) {
  HttpFrame* frame = http_.get();
  // Icon and client log routes are added only if their store opened; the web content handler on
  // "/" further down is added either way.
  if (icons_) {
    IconDeps d;
    d.store = icons_.get();
    d.log = log_;
    d.envelope = [frame](std::string_view type, boost::json::value data) {
      return frame->envelope(type, std::move(data));
    };
    d.baseURL = [frame](const Request& r) { return frame->baseURL(r); };
    iconRoutes(t.adder(Access::Client), t.adder(Access::Admin), d);
  }
  if (clientLogs_) {
    ClientLogDeps d;
    d.store = clientLogs_.get();
    d.config = [this] { return Config(); };
    d.log = log_;
    d.sendMail = [this](const std::string& to, const std::string& subject, const std::string& body) {
      return sendMail(to, subject, body);
    };
    d.background = [this](std::function<void()> fn) { goBlocking("log alert mail", std::move(fn)); };
    d.spoolDir = spoolDirectory(dataDir_);
    clientLogRoutes(t.adders(), d);
  }
  WebContentDeps w;
  w.config = [this] { return Config(); };
  w.dataDir = dataDir_;
  w.resolveIdentity = [this](const Request& r) { return Auth().resolveIdentity(r); };
  kelb::server::Directory* dir = dir_.get();
  w.identityGroups = [dir](const IdentityPtr& id) { return dir->identityGroups(id); };
  w.redirect = [](Response& resp, const Request& r, std::string_view target, int status) {
    redirectLocal(resp, r, target, status);
  };
  w.martiUnknown = [frame](Response& resp, const Request& r) { frame->martiUnknown(resp, r); };
  // The struct is moved away here, so each of its members must be set before this line.
  t.handle("/", webContent(std::move(w)), {.name = "webContent", .blocking = true});
}

}  // namespace kelb::server
