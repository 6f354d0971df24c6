// The file operations the store needs, behind an interface so that tests can
// make any single step fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelb::store {

// The error identity of a missing file; the message names the operation and
// the path ("open /data/db/users.jsonl: no such file or directory").
inline constexpr ErrorId ErrNotExist{"no such file or directory"};

class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads up to n bytes at offset without moving the file position.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
  // Writes all of data or fails (a failed write may have written a part).
  virtual Status Write(std::string_view data) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  virtual Result<int64_t> Size() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates dir and its missing parents.
  virtual Status MkdirAll(const std::string& dir, unsigned mode) = 0;
  virtual Result<std::unique_ptr<File>> OpenRead(const std::string& path) = 0;
  // Write-only, every write at the end, created with mode when missing.
  virtual Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode) = 0;
  // Write-only in append mode, truncated; with exclusive set it must not exist.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path, unsigned mode, bool exclusive) = 0;
  virtual Status Truncate(const std::string& path, int64_t size) = 0;
  // Replaces to atomically.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // A second name for the same file.
  virtual Status Link(const std::string& from, const std::string& to) = 0;
  // Brings the entries of a folder (renames, new files) to stable storage.
  virtual Status SyncDir(const std::string& dir) = 0;
  virtual bool Exists(const std::string& path) = 0;

  // The real file system.
  static FileSystem& Default();
};

// An error of the platform in the form "op path: reason".
Error SystemError(std::string_view op, std::string_view path, int err);

// The folder part of a path ("." when there is none).
std::string DirName(const std::string& path);

}  // namespace kelb::store
