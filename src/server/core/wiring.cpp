// The fixed order in which the server opens its stores, starts its services
// and closes them again, and the hub hooks that connect routing to them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "pki/pki.hpp"
#include "safe/atomic_file.hpp"
#include "safe/guard.hpp"
#include "server/frame/config.hpp"
#include "server/core/jobs.hpp"
#include "server/core/server.hpp"
#include "server/core/subsystems.hpp"
#include "server/hub/hooks.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

// Lays out the server's start and stop as tables and walks through them. initSubsystems loads the
// token key, opens the stores in table order and installs the hub hooks; startSubsystems then
// registers the jobs and runs the start steps; closeSubsystems closes what was opened. They share
// subs_, whose opened flags record how far the opening got, so initSubsystems must come first. A
// store that fails ends the start, while a service that fails does so only under the Returned
// policy. minuteTasks and housekeeping run job bodies held in the same tables.
Subsystems MakeSubsystems() {
  Subsystems s;
  // Each store's area fills in its open and close; until then the entry
  // only holds the place in the order.
  s.stores = {
      {"devices", "db/devices.jsonl", [](Server& s) { return s.openHubStore("devices"); },
       [](Server& s) { s.closeHubStore("devices"); }},
      {"res", "db/resources.jsonl, files", [](Server& s) { return s.openResources(); },
       [](Server& s) { s.closeResources(); }},
      {"history", "history", [](Server& s) { return s.openHubStore("history"); },
       [](Server& s) { s.closeHubStore("history"); }},
      {"missions", "db/missions.jsonl, db/mission-cot.jsonl", [](Server& s) { return s.openMissions(); },
       [](Server& s) { s.closeMissions(); }},
      {"videos", "db/video.jsonl", [](Server& s) { return s.openVideos(); },
       [](Server& s) { s.closeVideos(); }},
      {"profiles", "db/profiles.jsonl, db/plugins.jsonl", [](Server& s) { return s.openProfiles(); },
       [](Server& s) { s.closeProfiles(); }},
      {"devProfiles", "db/device-profiles.jsonl, db/device-profile-files.jsonl, profile-files",
       [](Server& s) { return s.openDeviceProfiles(); }, [](Server& s) { s.closeDeviceProfiles(); }},
      {"clientLogs", "db/client-logs.jsonl, client-logs", [](Server& s) { return s.openClientLogs(); },
       [](Server& s) { s.closeClientLogs(); }},
      {"oidc", "db/oauth-tokens.jsonl, db/oauth-revoked.jsonl", [](Server& s) { return s.openOIDC(); },
       [](Server& s) { s.closeOIDC(); }},
      {"predFeeds", "db/predicate-feeds.jsonl", [](Server& s) { return s.openPredFeeds(); },
       [](Server& s) { s.closePredFeeds(); }},
      {"archive", "db/mission-archive.jsonl", [](Server& s) { return s.openArchive(); },
       [](Server& s) { s.closeArchive(); }},
      {"fedSeen", "db/federates-seen.jsonl", [](Server& s) { return s.openFedSeen(); },
       [](Server& s) { s.closeFedSeen(); }},
      {"icons", "db/iconsets.jsonl, iconsets", [](Server& s) { return s.openIconsets(); },
       [](Server& s) { s.closeIconsets(); }},
      {"signal", "db/signal-prekeys.jsonl", [](Server& s) { return s.openSignal(); },
       [](Server& s) { s.closeSignal(); }},
      {"xmpp", "db/xmpp-transfers.jsonl, xmpp-transfers", [](Server& s) { return s.openXMPP(); },
       [](Server& s) { s.closeXMPP(); }},
      {"props", "db/properties.jsonl", [](Server& s) { return s.openProps(); },
       [](Server& s) { s.closeProps(); }},
      {"chats", "db/pending-chat.jsonl", [](Server& s) { return s.openHubStore("chats"); },
       [](Server& s) { s.closeHubStore("chats"); }},
      {"repeated", "db/repeated.jsonl", [](Server& s) { return s.openHubStore("repeated"); },
       [](Server& s) { s.closeHubStore("repeated"); }},
      {"mapLayers", "db/maplayers.jsonl", [](Server& s) { return s.openMapLayers(); },
       [](Server& s) { s.closeMapLayers(); }},
      {"injectors", "db/injectors.jsonl", [](Server& s) { return s.openInjectors(); },
       [](Server& s) { s.closeInjectors(); }},
      {"acct", "db/auth-tokens.jsonl", [](Server& s) { return s.openAccountSecurity(); },
       [](Server& s) { s.closeAccountSecurity(); }},
      {"fedFeeds", "db/federated-feeds.jsonl", [](Server& s) { return s.openFedFeeds(); },
       [](Server& s) { s.closeFedFeeds(); }},
      {"reports", "db/citrap.jsonl", [](Server& s) { return s.openReports(); },
       [](Server& s) { s.closeReports(); }},
      {"cluster", "db/cluster-versions.jsonl", [](Server& s) { return s.openCluster(); },
       [](Server& s) { s.closeCluster(); }},
  };
  // One flag per store under the same index. A store that failed to open, or was never reached,
  // stays false and is not closed.
  s.opened.assign(s.stores.size(), false);
  // Run from top to bottom. A failing Returned step keeps everything below it from starting: if
  // http fails, voice and telegram are never tried, while a failing mesh costs one warning.
  s.starts = {
      {"udp", StartPolicy::Returned, [](Server& s) { return s.startUDP(); }},
      {"mesh", StartPolicy::Warned, [](Server& s) { return s.startMesh(); }, "mesh bridge unavailable"},
      {"http", StartPolicy::Returned, [](Server& s) { return s.startHTTP(); }},
      {"websocket", StartPolicy::Returned, [](Server& s) { return s.serveWebSocketPort(); }},
      {"federation", StartPolicy::Returned, [](Server& s) { return s.startFederation(); }},
      {"federationV2", StartPolicy::Returned, [](Server& s) { return s.startFederationV2(); }},
      {"federationToken", StartPolicy::Returned, [](Server& s) { return s.startFederationToken(); }},
      {"federationHTTPS", StartPolicy::Returned, [](Server& s) { return s.startFederationHTTPS(); }},
      // The mission feed index is built first and the inputs follow.
      {"feeds and inputs", StartPolicy::Own,
       [](Server& s) {
         s.rebuildFeedIndex();
         // The status is kept and not acted on yet, so the inputs are started even when the feeds
         // fail.
         Status st = s.startFeeds();
         (void)s.startInputs();
         return st;
       }},
      {"live video", StartPolicy::Returned, [](Server& s) { return s.startLiveVideo(); }},
      {"voice", StartPolicy::Own, [](Server& s) { return s.startVoice(); }},
      {"calls", StartPolicy::Own, [](Server& s) { return s.startCalls(); }},
      {"cluster", StartPolicy::Own, [](Server& s) { return s.startCluster(); }},
      {"acme", StartPolicy::Own, [](Server& s) { return s.startACME(); }},
      {"built-in feeds", StartPolicy::Own, [](Server& s) { return s.startBuiltinFeeds(); }},
      {"meshtastic", StartPolicy::Own,
       [](Server& s) {
         s.startMeshtastic();
         return Ok();
       }},
      {"telegram", StartPolicy::Own,
       [](Server& s) {
         // startTelegram returns void and logs its own failure, so the Ok below only fits the
         // step's signature.
         s.startTelegram();
         return Ok();
       }},
      {"cloudwatch", StartPolicy::Own, [](Server& s) { return s.startCloudWatch(); }},
      {"history writer", StartPolicy::Own, [](Server& s) { return s.startHistoryWriter(); }},
      {"peers", StartPolicy::Own, [](Server& s) { return s.startPeers(); }},
  };
  // The voice channels follow the groups first; the areas add their own
  // minute steps behind it.
  s.minute = {[](Server& s) { s.refreshVoiceChannels(); }};
  return s;
}

namespace {

// The key that signs mission tokens, OAuth tokens and the sign-in state
// cookie: the first 32 bytes of certs/mission-token.key, made anew only
// when the file is missing. A file that is there but cannot be read, or
// holds less than a key (emptied or cut by a full disk or a bad copy),
// ends the start: a new key would silently void every token issued and
// sign everyone out.
Status loadTokenKey(const std::string& dataDir, std::array<unsigned char, 32>& key) {
  fs::path p = fs::path(dataDir) / "certs" / "mission-token.key";
  // Joins what went wrong, how to mend it and what deleting the key would cost, so each refusal
  // names both ways out.
  auto refuse = [&](std::string what, std::string_view mend) {
    return Fail(fmt::format(
        "{}. {}, or delete it to make a new key, which signs everyone out and voids every mission "
        "token and OAuth token.",
        what, mend));
  };
  // The plain system call leaves its reason in errno. ENOENT alone leads on to a new key; any
  // other failure is refused.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return refuse(
        fmt::format("cannot read the token key {}: {}", p.string(), ErrnoText(err)),
        err == EACCES || err == EPERM ? "Let the server's user read it" : "Restore it from a backup");
  }
  if (fd >= 0) {
    std::string data;
    char buf[256];
    // Reads until the file ends or a whole key is in hand, and tries again when a signal
    // interrupts. A file of 20 bytes gives 20, then 0, and is refused below. One of 300 bytes
    // gives 256, then 44, and those last bytes are dropped because the key is already complete.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        return refuse(fmt::format("cannot read the token key {}: {}", p.string(), ErrnoText(err)),
                      "Restore it from a backup");
      }
      if (n == 0 || data.size() >= key.size()) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Extra bytes do no harm: a file of 33 bytes, say a key with a newline behind it, still gives
    // its first 32.
    if (data.size() >= key.size()) {
      std::copy_n(data.begin(), key.size(), key.begin());
      return Ok();
    }
    return refuse(data.empty() ? fmt::format("the token key {} is empty", p.string())
                               : fmt::format("the token key {} holds {} bytes of the {} it needs", p.string(),
                                             data.size(), key.size()),
                  "Restore it from a backup");
  }
  // Reached only when the file does not exist; each other path has returned by now.
  randomBytes(key.data(), key.size());
  // If the write fails, its error ends the start. Otherwise tokens would be signed with a key that
  // the next start could not find. Mode 0600 keeps the file to its owner.
  return safe::WriteFileAtomic(p.string(),
                               std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
}

}  // namespace

Status Server::initSubsystems() {
  subs_ = std::make_unique<Subsystems>(MakeSubsystems());
  // Comes before the stores, so a refused key ends the start with none of them open.
  // deriveTokenKeys follows because it needs the key in place.
  if (auto st = loadTokenKey(dataDir_, tokenKey_); !st) return st;
  deriveTokenKeys();
  for (size_t i = 0; i < subs_->stores.size(); ++i) {
    const StoreStep& step = subs_->stores[i];
    if (!step.open) continue;
    if (auto st = step.open(*this); !st) return st;
    // Set only after success. If the third store fails, flags 0 and 1 are true, and
    // closeSubsystems closes just those two.
    subs_->opened[i] = true;
  }
  // The mission "exchecktemplates" is made sure of here once missions exist.
  if (auto st = openExCheck(); !st) return st;

  // Hub hooks: each part is installed by the area that owns it; the log line
  // of an identified device is the server's own and comes last.
  installHubHooks();
  installFedHooks();
  AddHook(hub_->OnIdentify, [this](const ClientPtr& c) {
    ClientInfo info = c->Info();
    log_.Info("device identified", {{"callsign", info.Callsign},
                                    {"uid", info.UID},
                                    {"platform", info.Platform},
                                    {"version", info.Version},
                                    {"user", c->User()},
                                    {"remote", c->Remote}});
  });
  return Ok();
}

Status Server::startSubsystems() {
  // Done ahead of the loop, so the jobs are registered even if a Returned step ends it early.
  registerJobs();
  for (const StartStep& step : subs_->starts) {
    if (!step.start) continue;
    Status st = step.start(*this);
    if (st) continue;
    // Only failures get here. Returned passes the error to the caller at once and stops none of
    // the services already started; the other two policies go on with the next step.
    switch (step.policy) {
      case StartPolicy::Returned:
        return st;
      case StartPolicy::Warned:
        log_.Warn(step.warning, {{"err", st.error()}});
        break;
      case StartPolicy::Own:
        break;
    }
  }
  return Ok();
}

// Does nothing if the tables were never made. Each flag is cleared along the way, so a second call
// finds no store left to close.
void Server::closeSubsystems() {
  if (!subs_) return;
  // The cluster version log first, then the order of opening.
  const size_t n = subs_->stores.size();
  // The bounds test also covers an empty table: with n at 0, n - 1 wraps round to the largest
  // size_t, which is not below n, so no element is touched.
  auto closeAt = [&](size_t i) {
    if (i < n && subs_->opened[i] && subs_->stores[i].close) {
      // Each close has its own guard, so one store's failure does not keep the next from being
      // closed.
      safe::Guard(&log_, "closing store", [&] { subs_->stores[i].close(*this); });
    }
    if (i < n) subs_->opened[i] = false;
  };
  // Finds the cluster store by its place as the last row, so a store added behind it would take
  // its turn. With the 24 rows above, index 23 closes first and the loop then takes 0 to 22.
  closeAt(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) closeAt(i);
}

// Needs the tables from initSubsystems, as does housekeeping. The bodies run in the order they
// were added.
void Server::minuteTasks() {
  for (auto& fn : subs_->minute) fn(*this);
}

// The order follows the CleanupStep values: a body added for MissionExpiry before one for
// FileExpiry still runs after it. Bodies of the same step run in the order they were added.
void Server::housekeeping() {
  subs_->cleanup.run(*this);
}

}  // namespace kelb::server
