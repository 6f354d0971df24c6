// Content-addressed file store: every file named by the lower-case hex
// SHA-256 of its bytes, in a subfolder named by the first two characters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kelb::store {

inline constexpr ErrorId ErrNotFound{"store: not found"};
// An upload the store has no room for (its room check refused it).
inline constexpr ErrorId ErrNoRoom{"store: no room for the upload"};

// Exactly 64 characters "0"-"9" and "a"-"f" (upper case is not accepted).
bool ValidHash(std::string_view hash);

// An open blob for reading, whole or by ranges. Move-only; closes itself.
class BlobReader {
 public:
  BlobReader(int fd, int64_t size) : fd_(fd), size_(size) {}
  BlobReader(BlobReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_), pos_(o.pos_) {}
  BlobReader& operator=(BlobReader&& o) noexcept;
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  ~BlobReader();

  int64_t Size() const { return size_; }
  // Reads from the current position; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  // Reads at offset without moving the position.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);
  Status Seek(int64_t offset);
  // Up to length bytes from offset (fewer at the end of the blob).
  Result<std::string> ReadRange(int64_t offset, int64_t length);

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// Fills buf with up to n bytes and returns how many; 0 at the end.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

struct Stored {
  std::string hash;  // 64 lower-case hex digits
  int64_t size = 0;
};

class Blobs {
 public:
  // Creates the folder (0755) and removes uploads that a crash left behind.
  static Result<std::unique_ptr<Blobs>> Open(std::string dir);

  // The file of a blob; empty when the (lower-cased) hash is not valid.
  std::string Path(std::string_view hash) const;

  // Asked before a staged upload writes and after every chunk, with the
  // bytes written so far; a failure ends the upload, removes what it wrote
  // and is returned (its identity should be ErrNoRoom). Set before the
  // store is shared.
  using RoomCheck = std::function<Status(int64_t written)>;
  void SetRoomCheck(RoomCheck check) { room_ = std::move(check); }

  // Streams src into the store, hashing as it goes. With limit > 0 a source
  // longer than limit bytes fails with "store: file larger than N bytes"
  // after reading at most limit + 1 bytes.
  Result<Stored> Put(const Source& src, int64_t limit);
  Result<std::string> PutBytes(std::string_view data);

  // Put in two steps, for callers that must hold a lock of their own for
  // the hash before the blob appears under it: Stage writes and hashes the
  // content into a temporary file, Commit places it. A staged upload that
  // is never committed is removed when it goes.
  class Staged {
   public:
    Staged() = default;
    Staged(Staged&& o) noexcept : tmp_(std::exchange(o.tmp_, {})), stored_(std::move(o.stored_)) {}
    Staged& operator=(Staged&& o) noexcept;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged();
    const Stored& stored() const { return stored_; }

   private:
    friend class Blobs;
    std::string tmp_;
    Stored stored_;
  };
  Result<Staged> Stage(const Source& src, int64_t limit);
  Result<Stored> Commit(Staged& staged);

  // ErrNotFound when the hash is not valid or the blob is absent.
  Result<BlobReader> OpenBlob(std::string_view hash) const;
  Result<std::string> Read(std::string_view hash) const;
  bool Exists(std::string_view hash) const;
  // -1 when the hash is not valid or nothing is there.
  int64_t Size(std::string_view hash) const;
  // Success when the hash is not valid or the blob is absent.
  Status Delete(std::string_view hash);

  struct Usage {
    int64_t bytes = 0;
    int64_t files = 0;
  };
  // The folder is walked once, on the first call; from then on every Commit
  // and Delete keeps the figure, so it is never behind this store's changes.
  Usage GetUsage() const;

  const std::string& dir() const { return dir_; }

 private:
  explicit Blobs(std::string dir) : dir_(std::move(dir)) {}
  // Placing and removing a blob of one hash never overlap, so a Put never
  // reports a blob that a concurrent Delete has just removed.
  std::mutex& lockFor(std::string_view hash);

  std::string dir_;
  RoomCheck room_;
  std::array<std::mutex, 64> locks_;
  // Shared by the changes that move the figure, exclusive for the walk.
  mutable std::shared_mutex usageMu_;
  mutable bool counted_ = false;  // written under the exclusive lock only
  mutable std::mutex countMu_;    // the figure between changes that share the lock
  mutable Usage usage_;
};

}  // namespace kelb::store
