// The dashboard API of the running server: its view of the hub, the
// directory, the device register, the history and the log, the relay
// client in whose name it posts, and for sign-in, status and onboarding the
// sign-in area, the PKI, the packages, the file store and the links.
#include <filesystem>

#include <boost/json/parse.hpp>

#include "pki/ca.hpp"
#include "pki/pki.hpp"
#include "revocation/checker.hpp"
#include "server/certs/acme_state.hpp"
#include "server/core/server.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/devices/devices.hpp"
#include "server/federation/fed_hub.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/peer_manager.hpp"
#include "server/feeds/online.hpp"
#include "server/files/resources.hpp"
#include "server/frame/reply.hpp"
#include "server/http/frame.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/web/identity_web.hpp"
#include "server/inputs/inputs.hpp"
#include "server/missions/api.hpp"
#include "server/missions/missions.hpp"
#include "server/plugins/admin_routes.hpp"
#include "server/provisioning/packages.hpp"
#include "server/runtime/runtime.hpp"
#include "server/video/feeds.hpp"

namespace kelb::server {

// Makes the server's one Dashboard on first request and fills its dependencies. The hub,
// directory, log store and runtime go in as bare pointers; nearly everything else goes in as a
// callable that asks the server at each call, so parts made later, replaced or absent are seen as
// they then stand. Many of the callables capture the server itself, which therefore has to outlive
// their use. Absent areas mostly answer with null, zero or an empty array. The helper for forced
// certificate renewal moves files around the PKI's own issuing step.
pki::ServerNames serverNames(const Config& c);

namespace {

// A forced renewal sets the certificate file aside so that EnsureServer
// issues anew, and puts it back when no new one could be issued: the server
// never stays without a certificate on disk.
Status ensureServerCert(pki::PKI& p, const pki::ServerNames& names, bool force) {
  // Unforced, the present file stays where it is and EnsureServer alone decides what to do with
  // it.
  if (!force) return p.EnsureServer(names);
  const std::filesystem::path cert = p.Dir() / pki::kServerCertFile;
  std::filesystem::path aside = cert;
  // The suffix is added to the whole file name, so cert.pem would become cert.pem.renewing in the
  // same directory, and the rename stays within one file system.
  aside += ".renewing";
  std::error_code ec;
  std::filesystem::rename(cert, aside, ec);
  // Kept apart because ec is used again below. It is false when there was no certificate to move,
  // and then nothing is put back or removed.
  const bool moved = !ec;
  Status st = p.EnsureServer(names);
  if (moved) {
    // Both conditions are needed: if issuing failed but a certificate is in place all the same,
    // that file stays and the old one is removed.
    if (!st && !std::filesystem::exists(cert, ec)) {
      std::filesystem::rename(aside, cert, ec);
    } else {
      std::filesystem::remove(aside, ec);
    }
  }
  return st;
}

}  // namespace

// The mutex covers the test as well as the whole construction, so two first calls at the same time
// get the same object.
Dashboard& Server::DashboardAPI() {
  std::lock_guard lk(dashMu_);
  if (!dash_) {
    DashboardDeps d;
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.logs = logs_.get();
    d.rt = rt_.get();
    d.log = log_;
    d.config = [this] { return Config(); };
    d.devices = [this] { return DeviceRegister(); };
    d.history = [this] { return CoTHistory(); };
    d.serverUID = [this] { return UID(); };
    d.relayClient = [this](std::string kind, std::string name, std::string remote) {
      return relayClient(std::move(kind), std::move(name), std::move(remote), {});
    };
    d.version = version_;
    d.dataDir = dataDir_;
    d.started = [this] { return Started(); };
    d.pki = [this] { return PKI(); };
    d.chats = [this] { return StoredChats(); };
    // The data directory is copied into the closure. Only the user's name is passed on, not the
    // password beside it, and an empty string means that no initial password is stored.
    d.initialPasswordUser = [dir = dataDir_] {
      auto pw = ReadInitialPassword(dir);
      return pw ? pw->first : std::string();
    };
    d.forgetInitialPassword = [dir = dataDir_](const std::string& user) { forgetInitialPassword(dir, user); };
    d.startLogin = [this](const Request& r, Response& w, const User& u) {
      return SignInWeb().startLogin(r, w, u);
    };
    d.finishLogin = [this](const Request& r, Response& w, const User& u) {
      SignInWeb().finishLogin(r, w, u);
    };
    d.buildPackage = [this](std::string_view kind, std::string_view user, std::string_view host) {
      return Provisioning().BuildPackage(kind, user, host);
    };
    d.atakEnrollURI = [this](std::string_view host, std::string_view user, std::string_view token) {
      return Provisioning().ATAKEnrollURI(host, user, token);
    };
    d.itakString = [this](std::string_view host, bool tcp) { return Provisioning().ITAKString(host, tcp); };
    d.hostOf = [this](const Request& r) { return http_->hostOf(r); };
    // The pair is the number of files first, then the bytes; without a file store both are zero.
    d.fileStoreUsage = [this] {
      if (!res_) return std::pair<std::int64_t, std::int64_t>{0, 0};
      auto u = res_->Blobs().GetUsage();
      return std::pair<std::int64_t, std::int64_t>{u.files, u.bytes};
    };
    d.tasks = [this] { return static_cast<std::int64_t>(tasks().Running()); };
    d.peers = [this] {
      boost::json::array a;
      if (auto m = Peers()) {
        for (const PeerStatus& row : m->Status()) a.push_back(PeerStatusJSON(row));
      }
      return a;
    };
    // The service is made here, if need be, and its pointer captured; it stays valid because
    // online_ keeps the object.
    OnlineFeeds* online = &OnlineFeedService();
    d.feeds = [this, online] {
      boost::json::array a;
      for (const FeedStatus& st : online->status(*Config())) {
        // Each status goes through its JSON text, since the array takes Boost values; a status
        // that cannot be encoded is left out and the others still appear.
        auto text = json::Encode(st);
        if (text) a.push_back(boost::json::parse(*text));
      }
      return a;
    };
    d.enrollTrust = [this] { return EnrollTrust(); };
    // The names come from the configuration at the time of the call, so a name changed since the
    // start is used by the next renewal.
    d.ensureServer = [this](bool force) { return ensureServerCert(*pki_, serverNames(*Config()), force); };
    // A register that cannot be written is only logged; the caller gets no status back.
    d.flushState = [this] {
      minuteTasks();
      if (auto* reg = DeviceRegister()) {
        if (auto st = reg->Flush(); !st) log_.Warn("device register not written", {{"err", st.error()}});
      }
    };
    d.updateConfig = [this](const std::function<Status(kelb::server::Config&)>& edit) {
      return UpdateConfig(edit);
    };
    d.validateHubPolicy = [](kelb::server::Config& c) { return validateHubPolicy(c.federationHub); };
    // Judges the configuration passed in, not the one in force, so an edit can be tested before it
    // is applied.
    d.validRevocation = [dir = dataDir_](const kelb::server::Config& c) {
      return revocation::ValidRevocation(revocationSettings(c.certificates.revocation), dir);
    };
    d.syncDataFeeds = [this] { syncDataFeeds(); };
    d.reloadPeers = [this] { reloadPeers(); };
    // Does nothing unless the public-certificate task exists and has started.
    d.wakePublicCert = [this] {
      if (acme_ && acme_->Started()) acme_->Kick();
    };
    d.inputSigs = [](const kelb::server::Config& c) { return inputSigs(c.inputs); };
    d.syncInputs = [this] { syncInputs(); };
    d.missions = [this]() -> std::int64_t { return missions_ ? missions_->Records().Len() : 0; };
    d.videos = [this]() -> std::int64_t { return videos_ ? videos_->Records().Len() : 0; };
    d.federates = [this] { return fed_ ? fed_->federatesJSON() : boost::json::array(); };
    d.pluginSecrets = [this](const std::string& plugin) { return Plugins().secretSettings(plugin); };
    d.fileArea = [this] { return filesDeps(); };
    d.missionStore = [this] { return MissionStore(); };
    // A bare pointer, so the dashboard takes no share in the mission API; it is null while there
    // is none.
    d.missionApi = [this]() -> MissionAPI* { return missionApi_.get(); };
    d.videoStore = [this] { return VideoFeeds(); };
    d.profileStore = [this] { return ProfileStore(); };
    // The public-certificate task joins with its area.
    d.meshtastic = [this] { return meshStatus(); };
    d.profileFilesLeftOut = [this] {
      boost::json::array a;
      for (const auto& e : Provisioning().LeftOut().current()) {
        a.push_back(boost::json::object{{"package", e.package},
                                        {"name", e.name},
                                        {"size", e.size},
                                        {"reason", e.reason},
                                        {"since", RFC3339Time(e.first)},
                                        {"last", RFC3339Time(e.last)}});
      }
      return a;
    };
    dash_ = std::make_shared<Dashboard>(std::move(d));
  }
  return *dash_;
}

// Goes through DashboardAPI, so a call from elsewhere builds the dashboard if nothing has asked
// for it yet.
ClientPtr Server::apiClient() {
  return DashboardAPI().apiClient();
}

}  // namespace kelb::server
