// The server's collections: for each file in the folder "db" of the data
// directory, the record type it holds, whether every change is synced, its
// key, its owner, the name under which the cluster replicates it and the
// blob folder that goes with it. The record types belong to their owners;
// an owner opens its collection with OpenCataloged<ItsType>(dataDir, entry).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/collection.hpp"

namespace kelb::store {

struct CatalogEntry {
  std::string_view name;          // the collection: "users"
  std::string_view file;          // below the data directory: "db/users.jsonl"
  std::string_view recordType;    // "User"
  bool durable;                   // every change synced before it returns
  std::string_view key;           // what the key is
  std::string_view owner;         // who opens and holds it
  std::string_view replicatedAs;  // the cluster's name for it; empty when not replicated
  std::string_view blobs;         // the blob folder of its content; empty when none
  bool numericKeys;               // new keys come from NextID
};

namespace catalog {
// clang-format off
inline constexpr CatalogEntry kUsers{"users", "db/users.jsonl", "User", true, "the user name, matched exactly", "Directory", "users", "", false};
inline constexpr CatalogEntry kGroups{"groups", "db/groups.jsonl", "Group", true, "the group name", "Directory", "groups", "", false};
inline constexpr CatalogEntry kTokens{"tokens", "db/tokens.jsonl", "Token", true, "the token id (12 random characters)", "Directory", "tokens", "", false};
inline constexpr CatalogEntry kRevoked{"revoked", "db/revoked.jsonl", "Revoked", true, "the certificate serial number in lower-case hexadecimal", "Directory", "revoked", "", false};
inline constexpr CatalogEntry kDevices{"devices", "db/devices.jsonl", "Device", false, "the uid the client reports for itself", "Devices", "devices", "", false};
inline constexpr CatalogEntry kResources{"resources", "db/resources.jsonl", "Resource", true, "the resource uid, else the SHA-256 of its content", "Resources", "resources", "files", false};
inline constexpr CatalogEntry kMissions{"missions", "db/missions.jsonl", "Mission", true, "the mission name", "Missions", "missions", "", false};
inline constexpr CatalogEntry kMissionChanges{"mission-changes", "db/mission-changes.jsonl", "MissionChange", true, "the mission name, NUL and the change's sequence number in 20 decimal digits", "Missions", "mission-changes", "", false};
inline constexpr CatalogEntry kMissionCot{"mission-cot", "db/mission-cot.jsonl", "string", false, "the mission name, NUL and the item uid", "Missions", "mission-cot", "", false};
inline constexpr CatalogEntry kVideo{"video", "db/video.jsonl", "VideoFeed", true, "the feed uid", "Videos", "video", "", false};
inline constexpr CatalogEntry kProfiles{"profiles", "db/profiles.jsonl", "ProfileItem", true, "the item id", "Profiles", "profiles", "", false};
inline constexpr CatalogEntry kPlugins{"plugins", "db/plugins.jsonl", "Plugin", true, "the plugin id", "Profiles", "profile-plugins", "", false};
inline constexpr CatalogEntry kDeviceProfiles{"device-profiles", "db/device-profiles.jsonl", "DeviceProfile", true, "the profile id in decimal", "deviceProfileStore", "", "", true};
inline constexpr CatalogEntry kDeviceProfileFiles{"device-profile-files", "db/device-profile-files.jsonl", "DeviceProfileFile", true, "the file id in decimal", "deviceProfileStore", "", "profile-files", true};
inline constexpr CatalogEntry kClientLogs{"client-logs", "db/client-logs.jsonl", "ClientLog", true, "the log id in decimal", "clientLogStore", "", "client-logs", true};
inline constexpr CatalogEntry kOAuthTokens{"oauth-tokens", "db/oauth-tokens.jsonl", "issuedToken", true, "the token's jti", "oidcState", "", "", false};
inline constexpr CatalogEntry kOAuthRevoked{"oauth-revoked", "db/oauth-revoked.jsonl", "issuedToken", true, "the token's jti", "oidcState", "", "", false};
inline constexpr CatalogEntry kPredicateFeeds{"predicate-feeds", "db/predicate-feeds.jsonl", "PredicateFeed", true, "the feed's uuid", "Server (predFeeds)", "", "", false};
inline constexpr CatalogEntry kMissionArchive{"mission-archive", "db/mission-archive.jsonl", "ArchivedMission", true, "the entry id in decimal", "missionArchive", "", "", true};
inline constexpr CatalogEntry kFederatesSeen{"federates-seen", "db/federates-seen.jsonl", "seenFederate", true, "the federate's certificate fingerprint, else \"link:\" and its name", "Server (fedSeen)", "", "", false};
inline constexpr CatalogEntry kIconsets{"iconsets", "db/iconsets.jsonl", "Iconset", true, "the icon set's uid", "iconStore", "", "iconsets", false};
inline constexpr CatalogEntry kSignalPrekeys{"signal-prekeys", "db/signal-prekeys.jsonl", "SignalBundle", true, "the client uid, NUL and the device id in decimal", "signalStore", "", "", false};
inline constexpr CatalogEntry kXmppTransfers{"xmpp-transfers", "db/xmpp-transfers.jsonl", "xmppTransfer", true, "the uid of the path, \"/\" and the safe file name", "xmppStore", "", "xmpp-transfers", false};
inline constexpr CatalogEntry kProperties{"properties", "db/properties.jsonl", "uidProps", true, "the client uid", "Server (props)", "properties", "", false};
inline constexpr CatalogEntry kPendingChat{"pending-chat", "db/pending-chat.jsonl", "StoredChat", true, "a new random UUID", "Chats", "pending-chat", "", false};
inline constexpr CatalogEntry kRepeated{"repeated", "db/repeated.jsonl", "RepeatedMessage", true, "the uid of the repeated event", "Repeated", "repeated", "", false};
inline constexpr CatalogEntry kMapLayers{"maplayers", "db/maplayers.jsonl", "MapLayer", true, "the layer's uid", "MapLayers", "maplayers", "", false};
inline constexpr CatalogEntry kInjectors{"injectors", "db/injectors.jsonl", "Injector", true, "24 hex digits of SHA-256(uid, NUL, injected text)", "Injectors", "injectors", "", false};
inline constexpr CatalogEntry kAuthTokens{"auth-tokens", "db/auth-tokens.jsonl", "authToken", true, "the SHA-256 of the one-time secret in lower-case hexadecimal", "accountSecurity", "auth-tokens", "", false};
inline constexpr CatalogEntry kFederatedFeeds{"federated-feeds", "db/federated-feeds.jsonl", "dataFeedView", true, "the data feed's uid as the federate announced it", "Server (fedFeeds)", "", "", false};
inline constexpr CatalogEntry kCITrap{"citrap", "db/citrap.jsonl", "CITrapReport", true, "the report id", "Reports", "citrap", "", false};
inline constexpr CatalogEntry kClusterVersions{"cluster-versions", "db/cluster-versions.jsonl", "clusterVersion", false, "the replicated collection's name, NUL and the record's key", "clusterState", "", "", false};
// clang-format on

// Every collection, in the order in which the server opens them.
inline constexpr std::array<CatalogEntry, 32> kAll{kUsers,
                                                   kGroups,
                                                   kTokens,
                                                   kRevoked,
                                                   kDevices,
                                                   kResources,
                                                   kMissions,
                                                   kMissionChanges,
                                                   kMissionCot,
                                                   kVideo,
                                                   kProfiles,
                                                   kPlugins,
                                                   kDeviceProfiles,
                                                   kDeviceProfileFiles,
                                                   kClientLogs,
                                                   kOAuthTokens,
                                                   kOAuthRevoked,
                                                   kPredicateFeeds,
                                                   kMissionArchive,
                                                   kFederatesSeen,
                                                   kIconsets,
                                                   kSignalPrekeys,
                                                   kXmppTransfers,
                                                   kProperties,
                                                   kPendingChat,
                                                   kRepeated,
                                                   kMapLayers,
                                                   kInjectors,
                                                   kAuthTokens,
                                                   kFederatedFeeds,
                                                   kCITrap,
                                                   kClusterVersions};
}  // namespace catalog

// The entry of a collection by its name; null when there is none.
const CatalogEntry* FindCatalogEntry(std::string_view name);

// dataDir joined with the entry's file.
std::string CatalogPath(const std::string& dataDir, const CatalogEntry& e);

// Creates the entry's blob folder (0755) when it has one.
Status MakeCatalogBlobs(const std::string& dataDir, const CatalogEntry& e);

// Opens the entry's collection with its durability, then makes its blob
// folder.
template <class T>
Result<Collection<T>> OpenCataloged(const std::string& dataDir, const CatalogEntry& e, Options opts = {}) {
  auto c = Collection<T>::Open(CatalogPath(dataDir, e), e.durable, std::move(opts));
  if (!c) return c;
  if (auto st = MakeCatalogBlobs(dataDir, e); !st) return std::unexpected(st.error());
  return c;
}

// The largest key that reads as a decimal integer, plus 1; 1 when none does.
int64_t NextID(const std::vector<std::string>& keys);
template <class T>
int64_t NextID(const Collection<T>& c) {
  return NextID(c.Keys());
}

}  // namespace kelb::store
