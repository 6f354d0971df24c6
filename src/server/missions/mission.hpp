// The stored mission (TAK Data Sync) with every record nested in it, the
// mission role table and the small texts rules that go with them.
//
//   Mission m;  m.Name = "alpha";
//   MissionChange c;  c.Type = "CREATE_MISSION";
//   m.addChange(c);         // c.Seq == m.NextSeq == 1, c.Time set to now
//   normalizeRole(" read_only ")  // "MISSION_READONLY_SUBSCRIBER"
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/files/resources.hpp"
#include "server/identity/records.hpp"
#include "server/missions/maplayer.hpp"

namespace kelb::server {

struct MissionContent {
  std::string UID;
  std::string Hash;
  std::string CreatorUID;
  cot::Time Added;
  std::vector<std::string> Keywords;
  static constexpr auto fields() {
    using T = MissionContent;
    return std::tuple{json::field("uid", &T::UID), json::field("hash", &T::Hash),
                      json::field("creatorUid", &T::CreatorUID), json::field<RecordTime>("added", &T::Added),
                      json::field("keywords", &T::Keywords, json::omitempty)};
  }
};

struct MissionItem {
  std::string UID;
  std::string CreatorUID;
  cot::Time Added;
  std::string Type;
  std::string Callsign;
  std::string IconsetPath;
  std::string Color;
  double Lat = 0;
  double Lon = 0;
  std::vector<std::string> Keywords;
  static constexpr auto fields() {
    using T = MissionItem;
    return std::tuple{json::field("uid", &T::UID),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field<RecordTime>("added", &T::Added),
                      json::field("type", &T::Type),
                      json::field("callsign", &T::Callsign),
                      json::field("iconsetPath", &T::IconsetPath),
                      json::field("color", &T::Color),
                      json::field("lat", &T::Lat),
                      json::field("lon", &T::Lon),
                      json::field("keywords", &T::Keywords, json::omitempty)};
  }
};

struct MissionSub {
  std::string ClientUID;
  std::string Username;
  std::string Role;
  cot::Time Created;
  static constexpr auto fields() {
    using T = MissionSub;
    return std::tuple{json::field("clientUid", &T::ClientUID), json::field("username", &T::Username),
                      json::field("role", &T::Role), json::field<RecordTime>("created", &T::Created)};
  }
};

struct MissionInvite {
  std::string Type;
  std::string Invitee;
  std::string Role;
  std::string CreatorUID;
  cot::Time Created;
  static constexpr auto fields() {
    using T = MissionInvite;
    return std::tuple{json::field("type", &T::Type), json::field("invitee", &T::Invitee),
                      json::field("role", &T::Role), json::field("creatorUid", &T::CreatorUID),
                      json::field<RecordTime>("created", &T::Created)};
  }
};

struct MissionLog {
  std::string ID;
  std::string Content;
  std::string CreatorUID;
  cot::Time ServerTime;
  cot::Time DTG;
  cot::Time Created;
  std::vector<std::string> ContentHashes;
  std::vector<std::string> Keywords;
  static constexpr auto fields() {
    using T = MissionLog;
    return std::tuple{json::field("id", &T::ID),
                      json::field("content", &T::Content),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field<RecordTime>("servertime", &T::ServerTime),
                      json::field<RecordTime>("dtg", &T::DTG),
                      json::field<RecordTime>("created", &T::Created),
                      json::field("contentHashes", &T::ContentHashes),
                      json::field("keywords", &T::Keywords)};
  }
};

struct MissionFeed {
  std::string UID;
  std::string DataFeedUID;
  std::string FilterPolygon;
  std::vector<std::string> FilterCotTypes;
  std::string FilterCallsign;
  static constexpr auto fields() {
    using json::omitempty;
    using T = MissionFeed;
    return std::tuple{json::field("uid", &T::UID), json::field("dataFeedUid", &T::DataFeedUID),
                      json::field("filterPolygon", &T::FilterPolygon, omitempty),
                      json::field("filterCotTypes", &T::FilterCotTypes, omitempty),
                      json::field("filterCallsign", &T::FilterCallsign, omitempty)};
  }
};

struct MissionLayerRec {
  std::string UID;
  std::string Name;
  std::string Type;
  std::string Parent;
  std::string CreatorUID;
  cot::Time Created;
  static constexpr auto fields() {
    using json::omitempty;
    using T = MissionLayerRec;
    return std::tuple{json::field("uid", &T::UID),
                      json::field("name", &T::Name),
                      json::field("type", &T::Type),
                      json::field("parent", &T::Parent, omitempty),
                      json::field("creatorUid", &T::CreatorUID, omitempty),
                      json::field<RecordTime>("created", &T::Created)};
  }
};

// The change types the server writes.
inline constexpr std::string_view kCreateMission = "CREATE_MISSION";
inline constexpr std::string_view kAddContent = "ADD_CONTENT";
inline constexpr std::string_view kRemoveContent = "REMOVE_CONTENT";
inline constexpr std::string_view kChange = "CHANGE";
inline constexpr std::string_view kCreateDataFeed = "CREATE_DATA_FEED";
inline constexpr std::string_view kDeleteDataFeed = "DELETE_DATA_FEED";

struct MissionChange {
  int64_t Seq = 0;
  std::string Type;
  cot::Time Time;
  std::string CreatorUID;
  std::string ContentUID;
  // At most one of the four is set.
  std::optional<::kelb::server::Resource> Resource;
  std::optional<MissionItem> Item;
  std::optional<MissionFeed> Feed;
  std::optional<::kelb::server::MapLayer> MapLayer;
  static constexpr auto fields() {
    using json::omitempty;
    using T = MissionChange;
    return std::tuple{json::field("seq", &T::Seq),
                      json::field("type", &T::Type),
                      json::field<RecordTime>("timestamp", &T::Time),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field("contentUid", &T::ContentUID, omitempty),
                      json::field("resource", &T::Resource, omitempty),
                      json::field("item", &T::Item, omitempty),
                      json::field("feed", &T::Feed, omitempty),
                      json::field("mapLayer", &T::MapLayer, omitempty)};
  }
};

// The change log keeps this many of the newest changes.
inline constexpr size_t kMaxChanges = 5000;

struct Mission {
  std::string Name;
  std::string GUID;
  std::string Description;
  std::string ChatRoom;
  std::string BaseLayer;
  std::string BBox;
  std::string Path;
  std::string Classification;
  std::string Tool;
  std::vector<std::string> Keywords;
  std::string CreatorUID;
  std::string CreatorUser;
  cot::Time Created;
  std::vector<std::string> Groups;
  std::string DefaultRole;
  bool InviteOnly = false;
  int64_t Expiration = 0;
  std::string PasswordHash;
  std::vector<MissionContent> Contents;
  std::vector<MissionItem> Items;
  std::vector<MissionSub> Subs;
  std::vector<MissionInvite> Invites;
  std::vector<MissionLog> Logs;
  std::vector<MissionChange> Changes;
  std::vector<json::Raw> ExternalData;
  std::string Parent;
  std::string Origin;
  std::vector<MissionFeed> Feeds;
  std::vector<MapLayer> MapLayers;
  std::vector<MissionLayerRec> Layers;
  std::map<std::string, std::string> Properties;
  int64_t NextSeq = 0;

  // Gives the change the next sequence number (and now as its time when it
  // has none), appends it and keeps the newest kMaxChanges.
  void addChange(MissionChange& c);

  static constexpr auto fields() {
    using json::omitempty;
    using T = Mission;
    return std::tuple{json::field("name", &T::Name),
                      json::field("guid", &T::GUID),
                      json::field("description", &T::Description),
                      json::field("chatRoom", &T::ChatRoom),
                      json::field("baseLayer", &T::BaseLayer),
                      json::field("bbox", &T::BBox),
                      json::field("path", &T::Path),
                      json::field("classification", &T::Classification),
                      json::field("tool", &T::Tool),
                      json::field("keywords", &T::Keywords),
                      json::field("creatorUid", &T::CreatorUID),
                      json::field("creatorUser", &T::CreatorUser),
                      json::field<RecordTime>("created", &T::Created),
                      json::field("groups", &T::Groups),
                      json::field("defaultRole", &T::DefaultRole),
                      json::field("inviteOnly", &T::InviteOnly),
                      json::field("expiration", &T::Expiration),
                      json::field("passwordHash", &T::PasswordHash, omitempty),
                      json::field("contents", &T::Contents),
                      json::field("items", &T::Items),
                      json::field("subs", &T::Subs),
                      json::field("invites", &T::Invites),
                      json::field("logs", &T::Logs),
                      json::field("changes", &T::Changes),
                      json::field("externalData", &T::ExternalData),
                      json::field("parent", &T::Parent, omitempty),
                      json::field("federatedFrom", &T::Origin, omitempty),
                      json::field("feeds", &T::Feeds, omitempty),
                      json::field("mapLayers", &T::MapLayers, omitempty),
                      json::field("layers", &T::Layers, omitempty),
                      json::field("properties", &T::Properties, omitempty),
                      json::field("nextSeq", &T::NextSeq)};
  }
};

// ---- roles
inline constexpr std::string_view kRoleOwner = "MISSION_OWNER";
inline constexpr std::string_view kRoleSubscriber = "MISSION_SUBSCRIBER";
inline constexpr std::string_view kRoleReadOnly = "MISSION_READONLY_SUBSCRIBER";

inline constexpr std::string_view kPermRead = "MISSION_READ";
inline constexpr std::string_view kPermWrite = "MISSION_WRITE";
inline constexpr std::string_view kPermDelete = "MISSION_DELETE";

// The permissions of a role in table order; empty for a name that is no role.
std::span<const std::string_view> missionRolePermissions(std::string_view role);
bool roleAllows(std::string_view role, std::string_view permission);
// The role a text names (trimmed, upper-cased; empty names the subscriber
// role), or "" when it names none.
std::string normalizeRole(std::string_view text);
// {"permissions": [...], "type": role}; a name that is no role shows the
// subscriber role.
boost::json::object roleJSON(std::string_view role);

// Unicode simple case folding of a text (ICU); invalid bytes stay as they are.
std::string simpleFold(std::string_view text);
// Unicode upper-casing (ICU).
std::string upperCase(std::string_view text);

}  // namespace kelb::server
