// What a federate's files, data feeds and mission map layers change here.
#include <algorithm>
#include <limits>

#include "server/federation/rol_fed.hpp"
#include "server/feeds/catalog.hpp"
#include "server/files/resources.hpp"
#include "server/hub/text.hpp"
#include "server/identity/crypto.hpp"
#include "server/missions/api.hpp"
#include "server/missions/maplayer.hpp"
#include "server/missions/missions.hpp"
#include "server/frame/reply.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

// Gives lowercase digits, two per byte: 0xAF becomes "af". The loop takes each byte as unsigned
// char, because a signed one above 0x7F would shift to a negative index into kHex.
std::string hexOf(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The limit in bytes: 10 MB gives 10485760. Zero or less gives 0, which refuses every file that is
// not empty. The division tests for overflow before the multiplication, so a huge setting
// saturates instead of wrapping to a negative limit.
int64_t rolUploadLimit(const Config& cfg) {
  const int64_t mb = cfg.limits.maxUploadMB;
  if (mb <= 0) return 0;
  if (mb > std::numeric_limits<int64_t>::max() / 1048576) return std::numeric_limits<int64_t>::max();
  return mb * 1048576;
}

// Two layers alike but for the times the server stamps on them.
bool sameLayer(MapLayer a, MapLayer b) {
  // Both layers are copies, so blanking the times here leaves the caller's layers as they were.
  a.CreateTime = b.CreateTime = "";
  a.ModifiedTime = b.ModifiedTime = "";
  return a == b;
}

}  // namespace

// Takes a file message from a peer. "create" stores the bytes of the first payload and then their
// record; "update" changes the details of a file already here, found by hash. Other verbs return
// false, as does each refusal on the way.
bool MissionFed::rolResource(const Client& c, std::string_view verb, std::string_view body,
                             const std::vector<takproto::Blob>& payload,
                             const std::vector<std::string>& groups, const Config& cfg) {
  auto rec = readROL<RolResource>(body);
  if (!rec) return false;
  Resources* files = d_.files ? d_.files() : nullptr;
  if (!files) return false;
  // Lowered because hexOf writes lowercase and the comparison below is exact; a peer that sends
  // uppercase digits still matches.
  const std::string announced = LowerASCII(rec->hash);
  if (verb == "create") {
    if (payload.empty()) return false;
    const std::string_view data = payload.front().bytes();
    if (static_cast<int64_t>(data.size()) > rolUploadLimit(cfg)) return false;
    // The bytes are checked before anything is stored: a mismatch leaves
    // nothing behind to clean up (and never takes another peer's bytes).
    const std::string hash = hexOf(sha256Raw(data));
    // A record without a hash is accepted. The file is then filed under the hash computed here,
    // which is the one stored in either case.
    if (!announced.empty() && announced != hash) {
      d_.log.Warn("federated file does not match its hash, ignoring it",
                  {{"from", c.Name}, {"name", rec->name}});
      return false;
    }
    // Content that a file here already uses is not taken again, so a repeated create adds no
    // second record and does not alter the first.
    if (files->HashInUse(hash)) return false;
    const std::string uid = !rec->uid.empty() ? rec->uid : hash;
    // A peer may not replace another file by reusing its UID with different content. The match
    // counts only when the found file's UID is exactly this one.
    if (ResourcePtr other = files->Find(uid); other && other->UID == uid && other->Hash != hash) {
      d_.log.Warn("federated file uid already used by another file", {{"from", c.Name}, {"name", rec->name}});
      return false;
    }
    // Bytes go in before the record, so that no record is added for content that could not be
    // stored.
    if (auto st = files->Blobs().PutBytes(data); !st) return false;
    Resource f;
    f.UID = uid;
    f.Hash = hash;
    // The first name that is not empty wins: name, then filename, then the hash. Whichever it is
    // goes through safeFileName, since it came from a peer.
    f.Name = safeFileName(!rec->name.empty() ? rec->name : !rec->filename.empty() ? rec->filename : hash);
    f.MIMEType = !rec->mimeType.empty() ? rec->mimeType : "application/octet-stream";
    f.Size = static_cast<int64_t>(data.size());
    f.Keywords = rec->keywords;
    f.Tool = rec->tool;
    f.CreatorUID = rec->creatorUid;
    f.Submitter = rec->submitter;
    f.Submitted = parseROLTime(rec->submissionTime);
    if (f.Submitted.IsZero()) f.Submitted = cot::Now();
    f.Groups = groups;
    // Missing and 0 both become -1. In an update the same two values leave the stored expiration
    // alone.
    f.Expiration = rec->expiration && *rec->expiration != 0 ? *rec->expiration : -1;
    // A position needs both coordinates; a latitude alone is dropped, and so is an altitude
    // without them.
    if (rec->latitude && rec->longitude) {
      f.Lat = *rec->latitude;
      f.Lon = *rec->longitude;
      if (rec->altitude) f.Alt = *rec->altitude;
    }
    if (auto st = files->Put(f); !st) return false;
    d_.log.Info("federated file received", {{"name", f.Name}, {"size", f.Size}, {"from", c.Name}});
    return true;
  }
  if (verb == "update") {
    auto h = rolHash(announced);
    if (!h) return false;
    auto stored = files->WithHash(*h);
    if (stored.empty()) return false;
    // Several files may share a hash; only the first is checked and updated.
    const Resource& f = *stored.front();
    // A file with groups can be changed only by a peer sharing one of them. A file without groups
    // has no such limit.
    if (f.Groups && !f.Groups->empty() && !groupsOverlap(*f.Groups, groups)) return false;
    std::optional<int64_t> exp;
    if (rec->expiration && *rec->expiration != 0) {
      exp = *rec->expiration;
      // A past expiration would have the expiry job delete a file here,
      // which only a peer allowed to delete may do.
      if (*exp > 0 && *exp <= cot::Now().UnixSeconds() && !cfg.federation.allowFederatedDelete) exp.reset();
    }
    // Empty fields mean "unchanged", so a peer can replace a name or keywords but cannot clear
    // them.
    auto r = files->Update(f.UID, [&](Resource& x) -> Status {
      if (exp) x.Expiration = *exp;
      if (!rec->keywords.empty()) x.Keywords = rec->keywords;
      if (!rec->name.empty()) x.Name = safeFileName(rec->name);
      if (!rec->mimeType.empty()) x.MIMEType = rec->mimeType;
      if (!rec->tool.empty()) x.Tool = rec->tool;
      return Ok();
    });
    return r.has_value();
  }
  return false;
}

// Works in two stages: first the feed's own catalogue entry, then its link to a mission when the
// message names one. A refusal in the second stage does not undo the first.
bool MissionFed::rolDataFeed(std::string_view verb, std::string_view body,
                             const std::vector<std::string>& groups, const Config& cfg) {
  auto d = readROL<RolDataFeed>(body);
  if (!d || d->dataFeedUid.empty()) return false;
  const bool create = verb == "create", update = verb == "update", del = verb == "delete";
  std::optional<DataFeedView> entry = d_.findFeed ? d_.findFeed(d->dataFeedUid) : std::nullopt;
  if (create || update) {
    // A create never overwrites an entry that exists, and an update replaces only one of type
    // "Federation", so a peer cannot redefine a feed configured here.
    if (!entry || (update && entry->type == "Federation")) {
      DataFeedView v;
      v.uuid = d->dataFeedUid;
      v.name = !d->feedName.empty() ? d->feedName : d->dataFeedUid;
      v.type = "Federation";
      v.tags = d->tags;
      v.auth = !d->authType.empty() ? d->authType : "ANONYMOUS";
      v.archive = d->archive;
      v.archiveOnly = d->archiveOnly;
      v.sync = d->sync;
      v.filterGroups = groups;
      v.federated = true;
      v.enabled = true;
      if (d_.putFederatedFeed) (void)d_.putFederatedFeed(v);
    }
  }
  // Without a mission part the work ends at the catalogue. A delete then returns false, as deletes
  // only detach a feed from a mission.
  if (d->missionName.empty() || d->missionFeedUid.empty()) return !del;
  if (!create && !update && !del) return false;
  if (!rolNameAcceptable(d->missionName)) return false;
  MissionPtr mp = d_.missions->Find(d->missionName);
  if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) return false;
  if (del) {
    if (!cfg.federation.allowFederatedDelete || !d_.removeMissionFeed) return false;
    return d_.removeMissionFeed(mp->Name, d->missionFeedUid);
  }
  // A local feed kept to some groups goes only into missions of a peer
  // that writes into one of them, as the local endpoint rules.
  if (entry && entry->type != "Federation" && !entry->filterGroups.empty()) {
    bool shared = false;
    for (const auto& g : entry->filterGroups)
      if (std::find(groups.begin(), groups.end(), g) != groups.end()) shared = true;
    if (!shared) return false;
  }
  // Tested before the removal below, so an update is not left half done when feeds cannot be added
  // at all.
  if (!d_.addMissionFeed) return false;
  // An update is a removal followed by an add under the same UID. The result is ignored because
  // the mission may not have had the feed yet.
  if (update && d_.removeMissionFeed) (void)d_.removeMissionFeed(mp->Name, d->missionFeedUid);
  MissionFeed mf;
  mf.UID = d->missionFeedUid;
  mf.DataFeedUID = d->dataFeedUid;
  mf.FilterPolygon = d->filterPolygon;
  mf.FilterCotTypes = d->filterCotTypes;
  mf.FilterCallsign = d->filterCallsign;
  return d_.addMissionFeed(mp->Name, mf);
}

// The mission must exist here, federate and share a group with the peer before its layers are
// touched. Adding and updating take the same path; removal uses only the layer's UID and needs the
// right to delete.
bool MissionFed::rolMapLayer(std::string_view body, const std::vector<std::string>& groups,
                             const Config& cfg) {
  auto u = readROL<RolMapLayerUpdate>(body);
  if (!u || u->missionName.empty() || u->mapLayer.UID.empty() || !d_.api) return false;
  if (!rolNameAcceptable(u->missionName)) return false;
  MissionPtr mp = d_.missions->Find(u->missionName);
  if (!mp || !missionFederates(*mp, cfg) || !groupsOverlap(mp->Groups, groups)) return false;
  if (u->type == kAddMapLayer || u->type == kUpdateMapLayer) {
    MapLayer layer = u->mapLayer;
    // validMapLayer returns the complaint as text; empty means the layer is acceptable.
    if (!validMapLayer(layer).empty()) return false;
    // A layer the mission has already changes nothing: no change record, no
    // notice, no relay (each reconnection's catch-up repeats every layer).
    for (const MapLayer& l : mp->MapLayers)
      if (l.UID == layer.UID && sameLayer(l, layer)) return false;
    auto r = d_.api->putMissionMapLayer(mp->Name, u->creatorUid, false, std::move(layer));
    return r && r->done;
  }
  if (u->type == kRemoveMapLayer) {
    if (!cfg.federation.allowFederatedDelete) return false;
    auto r = d_.api->removeMissionMapLayer(mp->Name, u->mapLayer.UID, u->creatorUid);
    return r && r->done;
  }
  return false;
}

}  // namespace kelb::server
