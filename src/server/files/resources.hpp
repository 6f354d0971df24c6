// The stored files: one Resource record per file the server keeps on
// behalf of its users (db/resources.jsonl, durable, keyed by uid), the
// content once in the blob store under its SHA-256 (files/<2 hex>/<hash>).
//
//   auto res = Resources::OpenResources(dataDir);
//   Resource r = ...;  r.Key = 0 issues the next primary key
//   (*res)->Put(r);
//   auto found = (*res)->Get(hashOrUID);
//   (*res)->Delete(uid);   // the blob goes with the last record naming it
//
// The records are kept decoded in memory, indexed by uid, by hash and by
// time, fed by the collection's change hook: lookups and searches never
// decode JSON. A striped lock per hash keeps the placing of content and
// its record (storeUpload, Put) apart from the removal of a record and its
// blob (Delete), so content that a new record names is never removed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "server/identity/group_mask.hpp"
#include "server/identity/identity.hpp"
#include "server/identity/records.hpp"
#include "store/blobs.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct Resource {
  std::string UID;
  std::string Hash;
  std::string Name;
  std::string MIMEType;
  int64_t Size = 0;
  std::optional<std::vector<std::string>> Keywords;
  std::string Tool;
  std::string CreatorUID;
  std::string Submitter;
  cot::Time Submitted;
  std::optional<std::vector<std::string>> Groups;
  int64_t Expiration = 0;
  double Lat = 0, Lon = 0, Alt = 0;
  int64_t Key = 0;
  bool Package = false;
  bool Enrollment = false;
  bool Connection = false;

  static constexpr auto fields() {
    return std::tuple{json::field("uid", &Resource::UID),
                      json::field("hash", &Resource::Hash),
                      json::field("name", &Resource::Name),
                      json::field("mimeType", &Resource::MIMEType),
                      json::field("size", &Resource::Size),
                      json::field("keywords", &Resource::Keywords),
                      json::field("tool", &Resource::Tool),
                      json::field("creatorUid", &Resource::CreatorUID),
                      json::field("submitter", &Resource::Submitter),
                      json::field<RecordTime>("submitted", &Resource::Submitted),
                      json::field("groups", &Resource::Groups),
                      json::field("expiration", &Resource::Expiration),
                      json::field("lat", &Resource::Lat, json::omitempty),
                      json::field("lon", &Resource::Lon, json::omitempty),
                      json::field("alt", &Resource::Alt, json::omitempty),
                      json::field("primaryKey", &Resource::Key),
                      json::field("package", &Resource::Package),
                      json::field("enrollment", &Resource::Enrollment, json::omitempty),
                      json::field("connection", &Resource::Connection, json::omitempty)};
  }
};

using ResourcePtr = std::shared_ptr<const Resource>;

// The capitalised metadata of the older sync endpoints and the camel-case
// view of the TAK API.
boost::json::object legacyMetadata(const Resource& r);
boost::json::object resourceJSON(const Resource& r);

// Text compared without regard to case: Unicode case folding (ICU).
std::string foldCase(std::string_view text);

class Resources {
 public:
  static Result<std::unique_ptr<Resources>> OpenResources(const std::string& dataDir,
                                                          store::Options opts = {});
  ~Resources();
  Status Close();
  store::Blobs& Blobs() { return *blobs_; }

  // A uid, else a content hash in any letter case: the newest record with
  // that content (the first uid among equal times).
  std::optional<Resource> Get(std::string_view key) const;
  ResourcePtr Find(std::string_view key) const;
  // Every record, newest first.
  std::vector<Resource> All() const;
  // The same without copies: the shared records of the index.
  std::vector<ResourcePtr> Newest() const;
  // The records that name a content hash (lower case), newest first.
  std::vector<ResourcePtr> WithHash(std::string_view hash) const;
  bool HashInUse(std::string_view hash) const;
  // Whether a blob must stay: a record names it, or one of the stores
  // whose records keep contents here without a file record says so.
  bool BlobKept(std::string_view hash) const;
  // Adds such a store's check (asked before any blob is removed).
  void KeepBlobsFor(std::function<bool(std::string_view hash)> uses);
  int64_t Len() const;

  // Stores r under its uid, issuing the next primary key when it has none
  // (r.Key is set to it). A replaced record whose content no other record
  // names leaves no blob behind.
  Status Put(Resource& r);
  // Removes the record under exactly uid and, when no other record names
  // its content, the blob (store: not found when there is none).
  Status Delete(std::string_view uid);
  // The same only while remove is true of the stored record, decided under
  // the hash's lock and inside the record's update; whether it went.
  Result<bool> DeleteIf(std::string_view uid, const std::function<bool(const Resource&)>& remove);
  // Changes the record under exactly uid (store: not found when absent);
  // a failing change stores nothing.
  Result<Resource> Update(std::string_view uid, const std::function<Status(Resource&)>& change);

  // The intake's form of Put: the content is staged, and while the hash's
  // lock is held it is placed and the record made by fill (which sees the
  // stored content and the record under its uid, if any) is stored. A
  // failure keeps no blob that no record names. The content of a record
  // replaced goes when no record names it, unless keepReplaced holds for
  // its hash (a mission still lists that content).
  Result<Resource> StoreStaged(store::Blobs::Staged& staged,
                               const std::function<Result<Resource>(const store::Stored&)>& fill,
                               const std::function<bool(const std::string& hash)>& keepReplaced = {});
  // Removes a blob that no record names any more.
  Status ReleaseBlob(const std::string& hash) { return releaseBlob(hash); }
  // Stores r unless a record has its uid, its blob being in place; the
  // image links of the message filter use it.
  Status Ensure(Resource r);

  // The hash's stripe of the content lock.
  std::mutex& lockFor(std::string_view hash) const;

  // The collection, for replication; a replicated record is indexed with
  // reindex, as the collection's own hook does for local changes.
  store::Collection<Resource>& Records() { return db_; }
  void reindex(const std::string& uid);

 private:
  Resources(store::Collection<Resource> db, std::unique_ptr<store::Blobs> blobs);
  void indexLocked(const std::string& uid, ResourcePtr r);
  Status putLocked(Resource& r);
  // Removes the blob when no record names the hash any more.
  Status releaseBlob(const std::string& hash);

  store::Collection<Resource> db_;
  std::unique_ptr<store::Blobs> blobs_;
  std::atomic<int64_t> next_{0};

  mutable std::shared_mutex imu_;
  std::unordered_map<std::string, ResourcePtr> byUID_;
  std::unordered_map<std::string, std::vector<std::string>> byHash_;
  // Newest first: (negated submission time in nanoseconds, uid).
  std::map<std::pair<int64_t, std::string>, ResourcePtr> byTime_;

  mutable std::array<std::mutex, 64> stripes_;

  mutable std::shared_mutex keepMu_;
  std::vector<std::function<bool(std::string_view)>> keepers_;
};

}  // namespace kelb::server
