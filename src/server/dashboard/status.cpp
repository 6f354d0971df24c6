// GET /api/status: one summary of the running server, polled by every open
// dashboard. Everything is read afresh: the file store keeps its own count
// and bytes up to date with every upload and delete.
#include <openssl/evp.h>

#include <filesystem>
#include <map>

#include "json/value.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/devices/chats.hpp"
#include "server/devices/devices.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/reply.hpp"
#include "server/history/history.hpp"
#include "server/hub/client.hpp"
#include "server/identity/directory.hpp"
#include "server/metrics/osstats.hpp"

namespace kelb::server {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Entries of the history folder (one per UTC day) and their bytes; nothing
// when it cannot be read.
std::pair<std::int64_t, std::int64_t> historyUsage(const History* h) {
  std::pair<std::int64_t, std::int64_t> out{0, 0};
  if (!h) return out;
  // The error code overloads keep the walk from throwing. If opening or advancing fails, the loop
  // ends and whatever was counted until then is returned, so a failure halfway gives a partial
  // sum.
  std::error_code ec;
  for (fs::directory_iterator it(h->dir(), ec), end; !ec && it != end; it.increment(ec)) {
    // Every entry counts as a day, but only regular files add bytes: two files of 100 bytes and a
    // subfolder give 3 and 200.
    out.first++;
    // A separate code for the entry: a file that vanishes between listing and sizing adds no
    // bytes, but does not stop the walk as an error in ec would.
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      auto size = it->file_size(fe);
      // On failure file_size returns the largest unsigned value, which would spoil the sum, hence
      // the check first.
      if (!fe) out.second += static_cast<std::int64_t>(size);
    }
  }
  return out;
}

bj::value recordValue(const auto& rec) {
  auto v = json::ToValue(rec);
  // A record that cannot be converted becomes an empty object, so one bad section does not cost
  // the caller the whole status.
  return v ? std::move(*v) : bj::value(bj::object());
}

// The built-in online feeds before they ever ran.
bj::array feedsOff(const Config& cfg) {
  bj::array a;
  // Only the first pair spells out its type; the list's element type is deduced from it.
  for (const auto& [name, enabled] :
       {std::pair<const char*, bool>{"adsb", cfg.feeds.adsb.enabled}, {"ais", cfg.feeds.ais.enabled}}) {
    a.push_back(bj::object{{"name", name},
                           {"enabled", enabled},
                           {"lastRun", RFC3339Time({})},
                           {"lastOk", RFC3339Time({})},
                           {"items", 0}});
  }
  return a;
}

// The Meshtastic bridge while none runs.
bj::object meshtasticOff(const Config& cfg) {
  // The enabled flag comes from the configuration, so a bridge that is switched on but not running
  // shows as true beside zero counters.
  return bj::object{{"enabled", cfg.meshtastic.enabled},
                    {"gatewayId", ""},
                    {"brokerPort", 0},
                    {"brokerClients", 0},
                    {"packetsIn", 0},
                    {"packetsOut", 0},
                    {"undecryptable", 0},
                    {"nodes", bj::array()}};
}

}  // namespace

std::pair<std::int64_t, std::int64_t> Dashboard::fileUsage() {
  // The count comes first, then the bytes; apiStatus unpacks the pair in that order.
  return d_.fileStoreUsage ? d_.fileStoreUsage() : std::pair<std::int64_t, std::int64_t>{0, 0};
}

// The link manager's rows; an empty list while it does not run.
void Dashboard::apiPeers(Request&, Response& w) {
  writeJSON(w, 200, bj::value(d_.peers ? d_.peers() : bj::array()));
}

void Dashboard::apiStatus(Request& r, Response& w) {
  // One configuration snapshot serves the whole answer, so a settings change during the request
  // cannot mix old and new values.
  auto cfg = config();
  IdentityPtr id = identityOf(r);
  // The hub has to be set before this route is served: unlike the optional hooks below, it is
  // dereferenced without a test.
  Hub& hub = *d_.hub;
  // The map sorts the kinds, which keeps their order in the answer the same from poll to poll.
  std::map<std::string, std::int64_t> kinds;
  std::int64_t clients = 0;
  for (const ClientPtr& c : hub.Clients()) {
    // Relays are skipped before both counters, so the numbers in clientsByKind add up to clients.
    if (c->Relay) continue;
    kinds[c->Kind]++;
    clients++;
  }
  bj::object byKind;
  for (const auto& [k, n] : kinds) byKind[k] = n;
  const auto started = d_.started ? d_.started() : std::chrono::system_clock::time_point{};
  const auto up =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started).count();
  const RuntimeStats rt = readRuntimeStats();
  const auto [files, filesBytes] = fileUsage();
  History* hist = history();
  const auto [historyDays, historyBytes] = historyUsage(hist);
  Devices* dev = devices();
  Chats* chats = d_.chats ? d_.chats() : nullptr;
  const std::int64_t tasks = d_.tasks ? d_.tasks() : 1;

  bj::object o;
  o["name"] = cfg->name;
  o["version"] = d_.version;
  o["address"] = cfg->address;
  o["hostname"] = hostName();
  o["os"] = platformOS();
  o["arch"] = platformArch();
  o["compiler"] = toolchainVersion();
  o["cpus"] = logicalCPUs();
  // A null argument asks about OpenSSL's default library context.
  o["fips"] = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  o["started"] = RFC3339Time(started);
  // The wall clock can be set back: 90 seconds back, ten seconds after the start, gives -80, which
  // is reported as 0.
  o["uptimeSeconds"] = up < 0 ? 0 : up;
  o["clients"] = clients;
  o["clientsByKind"] = std::move(byKind);
  o["users"] = d_.dir ? d_.dir->UserCount() : 0;
  o["devices"] = dev ? static_cast<std::int64_t>(dev->Count()) : 0;
  o["missions"] = d_.missions ? d_.missions() : 0;
  o["files"] = files;
  o["filesBytes"] = filesBytes;
  o["videos"] = d_.videos ? d_.videos() : 0;
  o["historyBytes"] = historyBytes;
  o["historyDays"] = historyDays;
  o["historyDropped"] = hist ? hist->Dropped.load() : 0;
  // Held back while the disk is below its reserve; events that could not be written.
  o["historyPaused"] = hist && hist->Paused.load();
  o["historyUnwritten"] = hist ? hist->Unwritten.load() : 0;
  // The counters are loaded one by one while traffic goes on, so they need not describe the same
  // instant.
  o["events"] = hub.Events.load();
  o["delivered"] = hub.Delivered.load();
  o["bytesOut"] = hub.Bytes.load();
  o["rateDropped"] = hub.RateDropped.load();
  o["cached"] = hub.CachedCount();
  o["emergencies"] = hub.Emergencies().size();
  o["pendingChats"] = chats ? static_cast<std::int64_t>(chats->Count()) : 0;
  o["memoryBytes"] = rt.heapInUse;
  o["tasks"] = tasks < 1 ? 1 : tasks;
  // A path of the server's file system is for administrators only.
  o["dataDir"] = id && id->Admin ? d_.dataDir : std::string();
  o["ports"] = recordValue(cfg->ports);
  o["allowAnonymous"] = cfg->allowAnonymous;
  bj::array warnings;
  if (std::string anon = AnonymousWarning(*cfg); !anon.empty()) warnings.push_back(bj::value(anon));
  o["warnings"] = std::move(warnings);
  o["protobuf"] = cfg->protobuf;
  o["mesh"] = recordValue(cfg->mesh);
  // The shared pointer keeps the PKI alive until its certificates have been read, even if the
  // server swaps it meanwhile.
  std::shared_ptr<pki::PKI> p = d_.pki ? d_.pki() : nullptr;
  bj::array names;
  if (p) {
    const pki::Certificate& ca = p->CA().Cert;
    o["caSubject"] = ca.CommonName();
    o["caFingerprint"] = pki::Fingerprint(ca);
    o["caExpires"] = RFC3339Time(ca.NotAfter());
    // Fetched once, so that the expiry and the names below describe the same certificate.
    pki::Certificate leaf = p->ServerLeaf();
    o["serverCertExpires"] = RFC3339Time(leaf ? leaf.NotAfter() : std::chrono::system_clock::time_point{});
    if (leaf) {
      for (const auto& n : leaf.DNSNames()) names.push_back(bj::value(n));
      // Addresses follow the DNS names in the same list; without a leaf the list stays empty.
      for (const auto& n : leaf.IPAddresses()) names.push_back(bj::value(n));
    }
  } else {
    // The keys stay present without a PKI, with empty text and the zero time as their values.
    o["caSubject"] = "";
    o["caFingerprint"] = "";
    o["caExpires"] = RFC3339Time({});
    o["serverCertExpires"] = RFC3339Time({});
  }
  o["serverNames"] = std::move(names);
  o["peers"] = d_.peers ? d_.peers() : bj::array();
  bj::array groups;
  for (const auto& g : cfg->federation.groups) groups.push_back(bj::value(g));
  // Of the trusted authorities only the number is given, not the certificates.
  o["federation"] = bj::object{{"enabled", cfg->federation.enabled},
                               {"port", cfg->ports.federation},
                               {"portV2", cfg->ports.federationV2},
                               {"groups", std::move(groups)},
                               {"trusted", cfg->federation.trustedCAs.size()},
                               {"federates", d_.federates ? d_.federates() : bj::array()}};
  o["feeds"] = d_.feeds ? d_.feeds() : feedsOff(*cfg);
  o["meshtastic"] = d_.meshtastic ? d_.meshtastic() : meshtasticOff(*cfg);
  // Callers who are not administrators get an empty list, the same answer as when the hook is not
  // set.
  o["profileFilesLeftOut"] =
      id && id->Admin && d_.profileFilesLeftOut ? d_.profileFilesLeftOut() : bj::array();
  writeJSON(w, 200, bj::value(std::move(o)));
}

}  // namespace kelb::server
