// The JSON records that ROL messages carry between federated servers, the
// two time forms they use, and the builders that fill them from this
// server's missions, files, log entries, map layers and data feeds.
//
//   takproto::ROL m = rolMessage("create", "mission", rolJSON(missionMetaOf(mission)));
//   // m.Program == "create mission\n{...};"
//
// Records are written compactly, keys in declaration order, '<' '>' '&'
// left as they are; read records ignore unknown keys, and a key of the
// wrong JSON type makes the whole record unreadable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "json/keep_html.hpp"
#include "server/files/resources.hpp"
#include "server/missions/maplayer.hpp"
#include "server/missions/mission.hpp"
#include "takproto/fed.hpp"

namespace kelb::server {

struct DataFeedView;

struct RolMissionMeta {
  std::string type = "MissionMetadata";
  std::string name, creatorUid, description, chatRoom, tool, boundingPolygon, bbox, passwordHash, path,
      classification, baseLayer;
  int64_t parentMissionId = 0;
  int64_t defaultRoleId = 0;
  int64_t expiration = 0;
  bool inviteOnly = false;
  std::string guid;
  static constexpr auto fields() {
    using T = RolMissionMeta;
    return std::tuple{json::field("type", &T::type),
                      json::field("name", &T::name),
                      json::field("creatorUid", &T::creatorUid),
                      json::field("description", &T::description),
                      json::field("chatRoom", &T::chatRoom),
                      json::field("tool", &T::tool),
                      json::field("boundingPolygon", &T::boundingPolygon),
                      json::field("bbox", &T::bbox),
                      json::field("passwordHash", &T::passwordHash),
                      json::field("path", &T::path),
                      json::field("classification", &T::classification),
                      json::field("baseLayer", &T::baseLayer),
                      json::field("parentMissionId", &T::parentMissionId),
                      json::field("defaultRoleId", &T::defaultRoleId),
                      json::field("expiration", &T::expiration),
                      json::field("inviteOnly", &T::inviteOnly),
                      json::field("guid", &T::guid)};
  }
};

struct RolContent {
  std::vector<std::string> hashes, uids;
  static constexpr auto fields() {
    return std::tuple{json::field("hashes", &RolContent::hashes), json::field("uids", &RolContent::uids)};
  }
};

struct RolMissionUpdate {
  RolContent content;
  std::string creatorUid, changeType, missionName, missionCreatorUid, missionChatRoom, missionTool,
      missionDescription;
  std::optional<int64_t> date;
  static constexpr auto fields() {
    using T = RolMissionUpdate;
    return std::tuple{json::field("content", &T::content),
                      json::field("creatorUid", &T::creatorUid),
                      json::field("changeType", &T::changeType),
                      json::field("missionName", &T::missionName),
                      json::field("missionCreatorUid", &T::missionCreatorUid),
                      json::field("missionChatRoom", &T::missionChatRoom),
                      json::field("missionTool", &T::missionTool),
                      json::field("missionDescription", &T::missionDescription),
                      json::field("date", &T::date, json::omitempty)};
  }
};

struct RolLogEntry {
  std::string id, content, creatorUid, entryUid;
  std::vector<std::string> missionNames;
  std::string servertime, dtg, created;  // time texts
  std::vector<std::string> contentHashes, keywords;
  static constexpr auto fields() {
    using json::omitempty;
    using T = RolLogEntry;
    return std::tuple{json::field("id", &T::id),
                      json::field("content", &T::content),
                      json::field("creatorUid", &T::creatorUid),
                      json::field("entryUid", &T::entryUid, omitempty),
                      json::field("missionNames", &T::missionNames),
                      json::field("servertime", &T::servertime, omitempty),
                      json::field("dtg", &T::dtg, omitempty),
                      json::field("created", &T::created, omitempty),
                      json::field("contentHashes", &T::contentHashes),
                      json::field("keywords", &T::keywords)};
  }
};

inline constexpr std::string_view kAddUpdateLogEntry = "ADD_UPDATE_LOG_ENTRY";
inline constexpr std::string_view kDeleteLogEntry = "DELETE_LOG_ENTRY";

struct RolLogUpdate {
  std::string id;
  RolLogEntry logEntry;
  std::optional<int64_t> created;
  std::string missionUpdateDetailsForLogEntryType;
  static constexpr auto fields() {
    using T = RolLogUpdate;
    return std::tuple{
        json::field("id", &T::id), json::field("logEntry", &T::logEntry),
        json::field("created", &T::created, json::omitempty),
        json::field("missionUpdateDetailsForLogEntryType", &T::missionUpdateDetailsForLogEntryType)};
  }
};

struct RolHierarchy {
  std::string missionName, parentMissionName;
  static constexpr auto fields() {
    return std::tuple{json::field("missionName", &RolHierarchy::missionName),
                      json::field("parentMissionName", &RolHierarchy::parentMissionName)};
  }
};

struct RolExpiration {
  std::string missionName;
  int64_t missionExpiration = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("missionName", &RolExpiration::missionName),
                      json::field("missionExpiration", &RolExpiration::missionExpiration)};
  }
};

struct RolMissionName {
  std::string name;
  static constexpr auto fields() { return std::tuple{json::field("name", &RolMissionName::name)}; }
};

inline constexpr std::string_view kAddMapLayer = "ADD_MAPLAYER_TO_MISSION";
inline constexpr std::string_view kUpdateMapLayer = "UPDATE_MAPLAYER";
inline constexpr std::string_view kRemoveMapLayer = "REMOVE_MAPLAYER_FROM_MISSION";

struct RolMapLayerUpdate {
  std::string missionName, creatorUid;
  std::optional<RolMissionName> mission;
  MapLayer mapLayer;
  std::string type;
  static constexpr auto fields() {
    using T = RolMapLayerUpdate;
    return std::tuple{json::field("missionName", &T::missionName), json::field("creatorUid", &T::creatorUid),
                      json::field("mission", &T::mission, json::omitempty),
                      json::field("mapLayer", &T::mapLayer), json::field("type", &T::type)};
  }
};

struct RolDataFeed {
  std::string type = "DataFeedMetadata";
  std::string missionName, missionFeedUid, dataFeedUid, filterPolygon;
  std::vector<std::string> filterCotTypes;
  std::string filterCallsign;
  bool archive = false, sync = false, enableLatestSA = true, archiveOnly = false;
  std::string feedName, authType;
  int64_t syncCacheRetentionSeconds = 0;
  std::vector<std::string> tags;
  static constexpr auto fields() {
    using T = RolDataFeed;
    return std::tuple{json::field("type", &T::type),
                      json::field("missionName", &T::missionName),
                      json::field("missionFeedUid", &T::missionFeedUid),
                      json::field("dataFeedUid", &T::dataFeedUid),
                      json::field("filterPolygon", &T::filterPolygon),
                      json::field("filterCotTypes", &T::filterCotTypes),
                      json::field("filterCallsign", &T::filterCallsign),
                      json::field("archive", &T::archive),
                      json::field("sync", &T::sync),
                      json::field("enableLatestSA", &T::enableLatestSA),
                      json::field("archiveOnly", &T::archiveOnly),
                      json::field("feedName", &T::feedName),
                      json::field("authType", &T::authType, json::omitempty),
                      json::field("syncCacheRetentionSeconds", &T::syncCacheRetentionSeconds),
                      json::field("tags", &T::tags)};
  }
};

struct RolResource {
  int64_t id = 0;
  std::string filename;
  std::vector<std::string> keywords;
  std::string mimeType, name, submissionTime, submitter, uid, creatorUid, hash;
  int64_t size = 0;
  std::string tool;
  std::optional<int64_t> expiration;
  std::optional<double> latitude, longitude, altitude;
  static constexpr auto fields() {
    using json::omitempty;
    using T = RolResource;
    return std::tuple{json::field("id", &T::id),
                      json::field("filename", &T::filename),
                      json::field("keywords", &T::keywords),
                      json::field("mimeType", &T::mimeType),
                      json::field("name", &T::name),
                      json::field("submissionTime", &T::submissionTime, omitempty),
                      json::field("submitter", &T::submitter),
                      json::field("uid", &T::uid),
                      json::field("creatorUid", &T::creatorUid),
                      json::field("hash", &T::hash),
                      json::field("size", &T::size),
                      json::field("tool", &T::tool, omitempty),
                      json::field("expiration", &T::expiration, omitempty),
                      json::field("latitude", &T::latitude, omitempty),
                      json::field("longitude", &T::longitude, omitempty),
                      json::field("altitude", &T::altitude, omitempty)};
  }
};

// The compact JSON of a record with '<', '>' and '&' unescaped.
template <class T>
std::string rolJSON(const T& rec) {
  json::KeepHTMLChars keep;
  auto s = json::Encode(rec);
  return s ? std::move(*s) : std::string("{}");
}

// A record read from a body; an error for text that is no such record.
template <class T>
Result<T> readROL(std::string_view body) {
  return json::DecodeAs<T>(body);
}

// The time text ("2024-03-05T07:08:09.250Z"), "" for the zero time.
std::string rolTime(cot::Time t);
// The time of a time text; the zero time for "" or unreadable text.
cot::Time parseROLTime(std::string_view text);
// Milliseconds since 1970 (the zero time gives -62135596800000).
inline int64_t rolMillis(cot::Time t) {
  return t.UnixMillis();
}

// "verb noun\n" + body + ";" with no payload, groups or provenance.
takproto::ROL rolMessage(std::string_view verb, std::string_view noun, std::string body);

// The role number of a default role (0 for none of the three), and the role
// of a number (the subscriber role outside 1 to 3).
int64_t defaultRoleId(std::string_view role);
std::string_view roleOfId(int64_t id);

RolMissionMeta missionMetaOf(const Mission& m);
// The reduced record of a deletion made by creatorUid.
RolMissionMeta deletedMissionMeta(const Mission& m, std::string_view creatorUid);

// Whether a file of size bytes travels with its content.
bool payloadFits(int64_t size, int64_t maxMessageBytes);
// The "create resource" message of a file; content holds the bytes when
// they are to travel (else the message goes without payload), shared by
// every copy made of the message.
takproto::ROL resourceROL(const Resource& f, std::shared_ptr<const std::string> content);
RolResource resourceRecord(const Resource& f);

takproto::ROL missionUpdateROL(std::string_view changeType, std::string_view creatorUid,
                               std::vector<std::string> hashes, const Mission& m,
                               std::vector<std::string> uids);
takproto::ROL logEntryROL(std::string_view type, const Mission& m, const MissionLog& l);
takproto::ROL hierarchyROL(const Mission& m);
takproto::ROL expirationROL(const Mission& m);
takproto::ROL mapLayerROL(std::string_view creatorUid, std::string_view changeType, const Mission& m,
                          const MapLayer& layer);
// feed: the catalogue row of the mission feed's data feed, null when none.
takproto::ROL dataFeedROL(std::string_view verb, const Mission& m, const MissionFeed& mf,
                          const DataFeedView* feed);

}  // namespace kelb::server
