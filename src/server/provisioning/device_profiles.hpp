// Device profiles: named sets of files that the server hands to TAK
// clients on enrollment, on connection or for one tool, to every client or
// to some groups. The files are uploaded ones (db/device-profile-files.jsonl,
// content in the blob folder profile-files) and files kept by the operator in
// folders under profiles, read at request time.
//
//   auto st = DeviceProfiles::openDeviceProfiles(dataDir);
//   auto refs = (*st)->selectProfileFiles(false, "", {"Blue"}, since);
//   auto entries = (*st)->readProfileFiles(refs, limit);  // the zip entries
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/records.hpp"
#include "store/blobs.hpp"
#include "store/collection.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

struct DeviceProfile {
  int64_t ID = 0;
  std::string Name;
  bool Active = false;
  bool ApplyOnEnrollment = false;
  bool ApplyOnConnect = false;
  std::string Type;  // only exactly "Tool" changes selection
  cot::Time Updated;
  std::string Tool;
  std::vector<std::string> Groups;       // empty: every client
  std::vector<std::string> Directories;  // cleaned paths below profiles

  static constexpr auto fields() {
    return std::tuple{json::field("id", &DeviceProfile::ID),
                      json::field("name", &DeviceProfile::Name),
                      json::field("active", &DeviceProfile::Active),
                      json::field("applyOnEnrollment", &DeviceProfile::ApplyOnEnrollment),
                      json::field("applyOnConnect", &DeviceProfile::ApplyOnConnect),
                      json::field("type", &DeviceProfile::Type),
                      json::field<RecordTime>("updated", &DeviceProfile::Updated),
                      json::field("tool", &DeviceProfile::Tool, json::omitempty),
                      json::field("groupNames", &DeviceProfile::Groups),
                      json::field("directories", &DeviceProfile::Directories, json::omitempty)};
  }
};

struct DeviceProfileFile {
  int64_t ID = 0;
  int64_t ProfileID = 0;
  std::string Name;  // already through safeFileName
  std::string Hash;
  int64_t Size = 0;
  cot::Time Updated;

  static constexpr auto fields() {
    return std::tuple{json::field("id", &DeviceProfileFile::ID),
                      json::field("profileId", &DeviceProfileFile::ProfileID),
                      json::field("name", &DeviceProfileFile::Name),
                      json::field("hash", &DeviceProfileFile::Hash),
                      json::field("size", &DeviceProfileFile::Size),
                      json::field<RecordTime>("updated", &DeviceProfileFile::Updated)};
  }
};

// One file found in a profile folder.
struct profileDirFile {
  std::string rel;   // below profiles, "/" as separator, the profile folder first
  std::string full;  // on disk
  cot::Time modTime;
};

// A file chosen for a package before it is read: an uploaded one (hash) or
// a folder file (path).
struct ProfileFileRef {
  std::string name;  // the entry name
  std::string hash;
  std::string path;
  int64_t size = 0;
};

inline constexpr ErrorId ErrProfileTooLarge{"the profile is too large to send"};
inline constexpr ErrorId ErrProfileExists{"a profile with that name already exists"};
inline constexpr ErrorId ErrNoSuchProfile{"no such profile"};

// A relative path with "\" as "/", "." and ".." resolved without climbing
// above its start; none when nothing is left or it starts with "..".
std::optional<std::string> cleanRelPath(std::string_view text);
// Whether a profile applies to a client of these groups: active, and no
// groups or one shared without regard to case.
bool profileApplies(std::span<const std::string> groups, const DeviceProfile& p);
// A name a profile may take: 1 to 128 bytes of valid UTF-8 without control
// characters, after trimming.
bool validProfileName(std::string_view trimmed);

class DeviceProfiles {
 public:
  static Result<std::unique_ptr<DeviceProfiles>> openDeviceProfiles(const std::string& dataDir,
                                                                    store::Options opts = {});
  void Close();

  // Profiles in key order (ascending key text).
  std::vector<DeviceProfile> All() const;
  // The first profile of that name without regard to case.
  std::optional<DeviceProfile> byName(std::string_view name) const;
  std::optional<DeviceProfile> byKey(std::string_view key) const;
  // Copies of a profile's file records, ID ascending.
  std::vector<DeviceProfileFile> filesOf(int64_t profileID) const;
  std::optional<DeviceProfileFile> fileByKey(std::string_view key) const;

  // Stores a new profile under the next id, unless its name is taken
  // (ErrProfileExists); the stored record.
  Result<DeviceProfile> create(DeviceProfile p);
  // Load-change-save of one profile, serialised with every other writer of
  // profiles; change may refuse. Updated is set to now. ErrNoSuchProfile
  // when the key has no profile.
  Result<DeviceProfile> change(int64_t id, const std::function<Status(DeviceProfile&)>& change);
  // Removes the profile, then its files (best effort) and unused blobs.
  Status remove(const DeviceProfile& p);

  // Stores staged content as the file name of a profile, replacing the file
  // of that exact name (same id); the blob of a replaced file goes when no
  // record names it any more.
  Result<DeviceProfileFile> addFile(int64_t profileID, std::string name, store::Blobs::Staged& staged);
  // Removes one file record and, when no record names its hash, the blob.
  Status deleteFile(const DeviceProfileFile& f);

  // Every folder below profiles (made 0700 when missing), sorted.
  std::vector<std::string> validProfileDirectories() const;
  // The files of the given folders, depth first in byte order; files that
  // resolve outside profiles (links) are left out.
  std::vector<profileDirFile> profileDirectoryFiles(std::span<const std::string> dirs) const;

  // The files of every applicable profile (namedProfileFiles without the
  // reads): profiles in key order, uploaded files then folder files; a name
  // that comes twice keeps its later file only. since zero: no limit.
  std::vector<ProfileFileRef> selectProfileFiles(bool enrollment, std::string_view tool,
                                                 std::span<const std::string> groups, cot::Time since) const;
  // The files of one profile's mission package (no filter).
  std::vector<ProfileFileRef> packageFiles(const DeviceProfile& p) const;
  // The content of one chosen file; none when it cannot be read.
  std::optional<std::string> readProfileFile(const ProfileFileRef& ref) const;
  // Reads the chosen files; unreadable ones are left out. Files larger than
  // limit in total (limit > 0) give ErrProfileTooLarge before any read.
  Result<std::vector<zip::zipEntry>> readProfileFiles(std::span<const ProfileFileRef> refs,
                                                      int64_t limit) const;
  // selectProfileFiles and readProfileFiles in one.
  Result<std::vector<zip::zipEntry>> namedProfileFiles(bool enrollment, std::string_view tool,
                                                       std::span<const std::string> groups, cot::Time since,
                                                       int64_t limit) const;

  // A profile's uploaded files, left out when older than since (both the
  // file and, with byProfileTime, the profile), and its folder files, left
  // out when modified before since; appended to out.
  void uploadedRefs(const DeviceProfile& p, std::span<const DeviceProfileFile> files, cot::Time since,
                    bool byProfileTime, std::vector<ProfileFileRef>& out) const;
  // Every file record by profile, ID ascending: one pass for many profiles.
  std::map<int64_t, std::vector<DeviceProfileFile>> filesByProfile() const;
  void folderRefs(const DeviceProfile& p, cot::Time since, std::vector<ProfileFileRef>& out) const;

  store::Blobs& Blobs() { return *blobs_; }
  const std::string& profilesDir() const { return profilesDir_; }

 private:
  DeviceProfiles(store::Collection<DeviceProfile> profiles, store::Collection<DeviceProfileFile> files,
                 std::unique_ptr<store::Blobs> blobs, std::string profilesDir);
  void indexName(const std::string& key, const store::Text& text, bool deleted);
  void releaseBlobLocked(const std::string& hash);

  store::Collection<DeviceProfile> profiles_;
  store::Collection<DeviceProfileFile> files_;
  std::unique_ptr<store::Blobs> blobs_;
  std::string profilesDir_;
  // Creation (id and name) and load-change-save of profiles are one step
  // each against all other writers; the file records likewise.
  std::mutex profileMu_;
  std::mutex fileMu_;
  // The folded name of every profile by key, kept by the change hook, so
  // that finding a name decodes one record only.
  mutable std::shared_mutex namesMu_;
  std::map<std::string, std::string> folded_;
};

// Keeps the last of refs that share a name, at its place.
void keepLastByName(std::vector<ProfileFileRef>& refs);
// "1" per set bit of the mask's words, bit 0 first, trailing "0" cut.
std::string groupVectorOf(std::span<const uint64_t> words);

}  // namespace kelb::server
