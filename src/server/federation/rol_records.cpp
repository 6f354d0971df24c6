/*
 * Turns missions, files, log entries, map layers and data feeds into the messages sent to
 * federated servers. Each builder copies the fields of a local object into a JSON record, and
 * rolMessage wraps that record with a verb and a noun as the program text. Only resourceROL can
 * attach a payload. The functions keep no state, and they leave groups, provenance and hop counts
 * to the code that makes each peer's copy.
 */
#include "server/federation/rol_records.hpp"

#include "server/feeds/catalog.hpp"

namespace kelb::server {

std::string rolTime(cot::Time t) {
  if (t.IsZero()) return {};
  return cot::FormatTime(t);
}

// Unreadable text gives the same zero time as no text, so callers need only test IsZero;
// rolResource then puts in the current time.
cot::Time parseROLTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = cot::ParseTime(text);
  return t ? *t : cot::Time{};
}

takproto::ROL rolMessage(std::string_view verb, std::string_view noun, std::string body) {
  takproto::ROL r;
  // The 3 covers the space, the newline and the closing semicolon.
  r.Program.reserve(verb.size() + noun.size() + body.size() + 3);
  r.Program.append(verb);
  r.Program.push_back(' ');
  r.Program.append(noun);
  r.Program.push_back('\n');
  r.Program.append(body);
  r.Program.push_back(';');
  return r;
}

int64_t defaultRoleId(std::string_view role) {
  if (role == kRoleOwner) return 1;
  if (role == kRoleSubscriber) return 2;
  if (role == kRoleReadOnly) return 3;
  return 0;
}

// Not an exact inverse of defaultRoleId: an unset role is sent as 0 and comes back as the
// subscriber role, like 2 and any unknown number.
std::string_view roleOfId(int64_t id) {
  switch (id) {
    case 1:
      return kRoleOwner;
    case 3:
      return kRoleReadOnly;
    default:
      return kRoleSubscriber;
  }
}

namespace {

// An empty tool is sent as "public", in line with missionFederates, which treats the two alike.
std::string toolOf(std::string_view tool) {
  return tool.empty() ? std::string("public") : std::string(tool);
}

}  // namespace

RolMissionMeta missionMetaOf(const Mission& m) {
  RolMissionMeta r;
  r.name = m.Name;
  r.creatorUid = m.CreatorUID;
  r.description = m.Description;
  r.chatRoom = m.ChatRoom;
  r.tool = toolOf(m.Tool);
  r.bbox = m.BBox;
  r.path = m.Path;
  r.classification = m.Classification;
  r.baseLayer = m.BaseLayer;
  r.defaultRoleId = defaultRoleId(m.DefaultRole);
  r.expiration = m.Expiration;
  r.inviteOnly = m.InviteOnly;
  r.guid = m.GUID;
  return r;
}

RolMissionMeta deletedMissionMeta(const Mission& m, std::string_view creatorUid) {
  RolMissionMeta r;
  r.name = m.Name;
  r.creatorUid = std::string(creatorUid);
  r.tool = toolOf(m.Tool);
  return r;
}

// Keeps 65536 bytes of the message free for everything besides the content. With a limit of
// 1048576, files up to 983040 bytes fit; with a limit below 65536 none do, not even an empty one.
bool payloadFits(int64_t size, int64_t maxMessageBytes) {
  return size >= 0 && size <= maxMessageBytes - 65536;
}

RolResource resourceRecord(const Resource& f) {
  RolResource r;
  r.filename = f.Name;
  if (f.Keywords) r.keywords = *f.Keywords;
  r.mimeType = f.MIMEType;
  r.name = f.Name;
  r.submissionTime = rolTime(f.Submitted);
  r.submitter = f.Submitter;
  r.uid = f.UID;
  r.creatorUid = f.CreatorUID;
  r.hash = f.Hash;
  r.size = f.Size;
  r.tool = f.Tool;
  r.expiration = f.Expiration;
  // Latitude and longitude both 0 count as no position, and all three fields stay unset. A file at
  // 0, 10 still sends its position, as one coordinate is enough.
  if (f.Lat != 0 || f.Lon != 0) {
    r.latitude = f.Lat;
    r.longitude = f.Lon;
    r.altitude = f.Alt;
  }
  return r;
}

takproto::ROL resourceROL(const Resource& f, std::shared_ptr<const std::string> content) {
  takproto::ROL r = rolMessage("create", "resource", rolJSON(resourceRecord(f)));
  // Null content is a normal case: the record goes out alone. Otherwise the blob takes over the
  // shared pointer and the bytes are not copied.
  if (content) {
    takproto::Blob b;
    b.Type = 1;
    b.Shared = std::move(content);
    b.Filename = f.Name;
    b.Timestamp = rolMillis(f.Submitted);
    r.Payload.push_back(std::move(b));
  }
  return r;
}

takproto::ROL missionUpdateROL(std::string_view changeType, std::string_view creatorUid,
                               std::vector<std::string> hashes, const Mission& m,
                               std::vector<std::string> uids) {
  RolMissionUpdate u;
  u.content.hashes = std::move(hashes);
  u.content.uids = std::move(uids);
  u.creatorUid = std::string(creatorUid);
  u.changeType = std::string(changeType);
  u.missionName = m.Name;
  u.missionCreatorUid = m.CreatorUID;
  u.missionChatRoom = m.ChatRoom;
  u.missionTool = toolOf(m.Tool);
  u.missionDescription = m.Description;
  // The time of sending, not a time taken from the mission.
  u.date = rolMillis(cot::Now());
  return rolMessage("update", "mission", rolJSON(u));
}

// The entry's ID and creation time appear both at the top level and inside the entry; the time is
// milliseconds outside and text inside.
takproto::ROL logEntryROL(std::string_view type, const Mission& m, const MissionLog& l) {
  RolLogUpdate u;
  u.id = l.ID;
  u.logEntry.id = l.ID;
  u.logEntry.content = l.Content;
  u.logEntry.creatorUid = l.CreatorUID;
  u.logEntry.missionNames = {m.Name};
  u.logEntry.servertime = rolTime(l.ServerTime);
  u.logEntry.dtg = rolTime(l.DTG);
  u.logEntry.created = rolTime(l.Created);
  u.logEntry.contentHashes = l.ContentHashes;
  u.logEntry.keywords = l.Keywords;
  u.created = rolMillis(l.Created);
  u.missionUpdateDetailsForLogEntryType = std::string(type);
  return rolMessage("update", "mission", rolJSON(u));
}

takproto::ROL hierarchyROL(const Mission& m) {
  // The fields are filled by position and both are strings, so swapping them would compile and
  // reverse parent and child. The verb and noun equal those of expirationROL; only the JSON keys
  // tell the two apart.
  return rolMessage("assign", "mission", rolJSON(RolHierarchy{m.Name, m.Parent}));
}

takproto::ROL expirationROL(const Mission& m) {
  return rolMessage("assign", "mission", rolJSON(RolExpiration{m.Name, m.Expiration}));
}

// changeType should be one of the three map layer constants, since rolMapLayer on the receiving
// side acts on no other.
takproto::ROL mapLayerROL(std::string_view creatorUid, std::string_view changeType, const Mission& m,
                          const MapLayer& layer) {
  RolMapLayerUpdate u;
  u.missionName = m.Name;
  u.creatorUid = std::string(creatorUid);
  u.mission = RolMissionName{m.Name};
  u.mapLayer = layer;
  u.type = std::string(changeType);
  return rolMessage("update", "mission", rolJSON(u));
}

takproto::ROL dataFeedROL(std::string_view verb, const Mission& m, const MissionFeed& mf,
                          const DataFeedView* feed) {
  RolDataFeed d;
  d.missionName = m.Name;
  d.missionFeedUid = mf.UID;
  d.dataFeedUid = mf.DataFeedUID;
  d.filterPolygon = mf.FilterPolygon;
  d.filterCotTypes = mf.FilterCotTypes;
  d.filterCallsign = mf.FilterCallsign;
  // Without a catalogue row the record keeps its defaults. A receiver running rolDataFeed then
  // names the feed by its UID and sets its authentication to "ANONYMOUS".
  if (feed) {
    d.archive = feed->archive;
    d.sync = feed->sync;
    d.feedName = feed->name;
    d.authType = feed->auth;
    d.syncCacheRetentionSeconds = feed->syncCacheRetentionSeconds;
    d.tags = feed->tags;
  }
  return rolMessage(verb, "data_feed", rolJSON(d));
}

}  // namespace kelb::server
