// The fan-out of mission changes to the federation version 2 peers: who
// may get a message, each peer's copy (groups, provenance, hops), and the
// senders the mission area calls.
#include <limits>

#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/federation/rol_fed.hpp"
#include "server/feeds/catalog.hpp"
#include "server/files/resources.hpp"
#include "server/identity/directory.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

// What the policy check needs of a message, worked out once per message.
struct Offer {
  ROLCommand cmd;
  std::string mission;
  bool refused = false;  // the same for every peer (data feed switch, file filter)
};

// Does the work that is equal for all peers, so that a broadcast parses the message and runs the
// file filter once. A mission given by the caller takes precedence over the one read from the
// program text.
Offer makeOffer(const takproto::ROL& m, std::string_view mission, const Config& cfg, const Logger& log) {
  Offer o;
  o.cmd = parseROL(m.Program);
  o.mission = mission.empty() ? rolMissionOf(m.Program) : std::string(mission);
  if (o.cmd.noun == "data_feed" && cfg.federation.disableDataFeedFederation) {
    o.refused = true;
    // Returns early, as the file filter below has nothing to check in a data feed message.
    return o;
  }
  if ((o.cmd.noun == "resource" || o.cmd.noun == "package") && cfg.federation.fileFilter.enabled) {
    std::string name;
    // If the record cannot be read the name stays empty, and the filter still runs on the first
    // payload's bytes.
    if (auto r = readROL<RolResource>(o.cmd.body)) name = !r->name.empty() ? r->name : r->filename;
    std::string_view bytes = m.Payload.empty() ? std::string_view() : m.Payload[0].bytes();
    if (fileBlocked(cfg.federation.fileFilter, name, bytes)) {
      log.Info("federated file blocked by the file filter", {{"name", name}});
      o.refused = true;
    }
  }
  return o;
}

// A message tied to no mission passes, and so does any message to a peer without a policy;
// otherwise the peer's policy decides by mission name.
bool offerPermitted(const Client& c, const Offer& o) {
  if (o.refused) return false;
  if (o.mission.empty()) return true;
  auto p = c.fedPol();
  return !p || p->missionAllowed(o.mission);
}

// A peer copy's hop counts: false when the message may go no further.
bool countHop(takproto::ROL& copy, const Client& c, const Config& cfg) {
  int64_t max = copy.MaxHops;
  if (max <= 0) {
    max = cfg.federation.maxHops;
    if (auto p = c.fedPol()) max = p->maxHops;
    if (max < 1) max = 1;
  }
  const int64_t cur = copy.CurrentHops < 0 ? 0 : copy.CurrentHops;
  if (cur >= max) return false;  // also keeps cur + 1 from overflowing
  copy.MaxHops = max;
  copy.CurrentHops = cur + 1;
  return true;
}

}  // namespace

// Gates both directions: the senders below ask it before building a message, and the receiving
// methods ask it before changing a mission. A mission with a tool other than "public" stays on
// this server.
bool MissionFed::missionFederates(const Mission& m, const Config& cfg) const {
  return cfg.federation.enabled && !cfg.federation.disableMissionFederation &&
         (m.Tool.empty() || m.Tool == "public");
}

std::vector<RolTarget> MissionFed::rolTargets() const {
  return d_.targets ? d_.targets() : std::vector<RolTarget>{};
}

bool MissionFed::rolPermitted(const Client& c, const takproto::ROL& m, std::string_view mission,
                              const Config& cfg) const {
  return offerPermitted(c, makeOffer(m, mission, cfg, d_.log));
}

namespace {

// Decides whether one peer gets the message and builds its own copy, leaving m untouched for the
// next peer. Nothing means the peer is passed over: no connection, no shared group, already
// visited, refused by policy, or out of hops.
std::optional<takproto::ROL> peerCopy(const RolTarget& t, const std::vector<std::string>& groups,
                                      const takproto::ROL& m, const Offer& o, const Config& cfg,
                                      const Directory& dir) {
  if (!t.c) return std::nullopt;
  // An empty group list skips this check, so such a message is open to peers of any group. With
  // groups, a client without an identity gets nothing.
  if (!groups.empty()) {
    IdentityPtr id = t.c->Identity();
    if (!id || !dir.Mask(groups).Intersects(id->Out)) return std::nullopt;
  }
  // Provenance lists the servers a message has passed through. Skipping a peer found there stops
  // messages from circling between servers that are linked in a ring.
  if (!t.node.empty())
    for (const auto& p : m.Provenance)
      if (p.ServerID == t.node) return std::nullopt;
  // A provenance longer than any hop limit is no path a server made.
  if (m.Provenance.size() >= static_cast<size_t>(kMaxFedHops)) return std::nullopt;
  if (!offerPermitted(*t.c, o)) return std::nullopt;
  takproto::ROL copy;
  copy.Program = m.Program;
  copy.MaxHops = m.MaxHops;
  copy.CurrentHops = m.CurrentHops;
  if (!countHop(copy, *t.c, cfg)) return std::nullopt;
  // The copy names only groups this peer is allowed: a message for A and B to a peer allowed B and
  // C carries B alone. The break keeps a group listed twice in allowed from being added twice.
  for (const auto& g : groups)
    for (const auto& a : t.allowed)
      if (a == g) {
        copy.Groups.push_back(g);
        break;
      }
  copy.Provenance.reserve(m.Provenance.size() + 1);
  copy.Provenance = m.Provenance;
  // This server adds itself last, so that servers further on will not send the message back here.
  copy.Provenance.push_back({cfg.nodeId, cfg.name});
  copy.Payload = m.Payload;
  return copy;
}

}  // namespace

// For a single peer. It works out the offer on each call, file filter included, so a message for
// many peers belongs in broadcastROL.
std::optional<takproto::ROL> MissionFed::rolFor(const RolTarget& t, const std::vector<std::string>& groups,
                                                const takproto::ROL& m, std::string_view mission,
                                                const Config& cfg) const {
  return peerCopy(t, groups, m, makeOffer(m, mission, cfg, d_.log), cfg, *d_.dir);
}

// Queues a copy for each connected peer that may have it. A skip of null leaves out no connected
// peer; the senders below pass null because their changes begin on this server.
void MissionFed::broadcastROL(const std::vector<std::string>& groups, const Client* skip,
                              const takproto::ROL& m, std::string_view mission) {
  std::vector<RolTarget> targets = rolTargets();
  if (targets.empty()) return;
  auto cfg = d_.config();
  const Offer o = makeOffer(m, mission, *cfg, d_.log);
  if (o.refused) return;
  for (const RolTarget& t : targets) {
    if (!t.out || t.c.get() == skip) continue;
    auto copy = peerCopy(t, groups, m, o, *cfg, *d_.dir);
    if (!copy) continue;
    // TryPut does not wait, so a slow peer loses this change instead of holding up the others. A
    // closed queue is a peer that is leaving and earns no warning.
    if (!t.out->TryPut(std::move(*copy)) && !t.out->closed())
      d_.log.Warn("federation v2 mission queue full, dropping change", {{"federate", t.c->Name}});
  }
}

// ---- senders

void MissionFed::rolMissionCreated(const Mission& m) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, rolMessage("create", "mission", rolJSON(missionMetaOf(m))), m.Name);
}

// Needs the mission as it was before deletion, since its groups, name and tool decide who is told.
void MissionFed::rolMissionDeleted(std::string_view creatorUid, const Mission& m) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, rolMessage("delete", "mission", rolJSON(deletedMissionMeta(m, creatorUid))),
               m.Name);
}

void MissionFed::rolMissionChanged(std::string_view changeType, std::string_view creatorUid,
                                   const Resource* file, const MissionItem* item, const Mission& m) {
  if (changeType != kAddContent && changeType != kRemoveContent) return;
  auto cfg = d_.config();
  // Checking for peers here avoids reading a file from the store when there is nobody to send it
  // to.
  if (!missionFederates(m, *cfg) || rolTargets().empty()) return;
  if (file && changeType == kAddContent) {
    // Read once for every peer: the copies share the one buffer.
    std::shared_ptr<const std::string> content;
    Resources* files = d_.files ? d_.files() : nullptr;
    // When the file is too large or cannot be read, content stays null and the message carries
    // only the record.
    if (files && payloadFits(file->Size, cfg->limits.maxMessageBytes))
      if (auto b = files->Blobs().Read(file->Hash))
        content = std::make_shared<const std::string>(std::move(*b));
    // Sent before the mission update, so that each peer's queue holds the file ahead of the change
    // that refers to its hash.
    broadcastROL(m.Groups, nullptr, resourceROL(*file, std::move(content)), m.Name);
  }
  std::vector<std::string> hashes, uids;
  if (file) hashes.push_back(file->Hash);
  if (item) uids.push_back(item->UID);
  broadcastROL(m.Groups, nullptr,
               missionUpdateROL(changeType, creatorUid, std::move(hashes), m, std::move(uids)), m.Name);
}

// Deletions send the full entry too; only the type text differs.
void MissionFed::rolMissionLog(bool deleted, const Mission& m, const MissionLog& l) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, logEntryROL(deleted ? kDeleteLogEntry : kAddUpdateLogEntry, m, l), m.Name);
}

void MissionFed::rolMissionParent(const Mission& m) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, hierarchyROL(m), m.Name);
}

void MissionFed::rolMissionExpiration(const Mission& m) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, expirationROL(m), m.Name);
}

// feed may be null, in which case only the mission's own link and filters are sent.
void MissionFed::rolMissionFeed(std::string_view verb, const Mission& m, const MissionFeed& mf,
                                const DataFeedView* feed) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, dataFeedROL(verb, m, mf, feed), m.Name);
}

void MissionFed::rolMissionMapLayer(std::string_view creatorUid, std::string_view changeType,
                                    const Mission& m, const MapLayer& layer) {
  if (!missionFederates(m, *d_.config())) return;
  broadcastROL(m.Groups, nullptr, mapLayerROL(creatorUid, changeType, m, layer), m.Name);
}

}  // namespace kelb::server
