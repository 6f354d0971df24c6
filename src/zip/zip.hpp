// Zip archives: one streaming writer (deflate, sizes in data descriptors,
// ZIP64 once an entry, an offset or the entry count passes the classic
// limits) into memory or a file, and one reader over libzip.
//
//   auto bytes = zip::buildZip({{"MANIFEST/manifest.xml", manifest}, {"a.pref", pref}});
//
//   auto file = zip::FileSink::Create(path);           // large archives
//   zip::Writer w(file->sink());
//   w.Begin("backup/db.jsonl", zip::kUnknownSize);  // then Write as often as needed
//   ... w.Write(chunk) ... w.End(); w.Finish(); file->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelb::zip {

inline constexpr ErrorId ErrTooLarge{"zip: entry larger than the limit"};

// One file of an archive: its path inside the archive ("/" separators,
// written as given) and its bytes.
struct zipEntry {
  std::string Name;
  std::string Data;
};

// The deflate level of every entry: the fastest of zlib's levels compresses
// text nearly as well as the default and random bytes several times faster.
inline constexpr int kDefaultLevel = 1;
// Begin's size for an entry whose length is not known in advance.
inline constexpr std::optional<uint64_t> kUnknownSize = std::nullopt;

class Writer {
 public:
  // Receives the archive's bytes in order; an error ends the archive.
  using Sink = std::function<Status(std::string_view)>;

  explicit Writer(Sink sink, int level = kDefaultLevel);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry (ends none: call End first). size, when known, lets a
  // small entry keep the classic 32-bit sizes; an unknown or very large one
  // carries ZIP64 sizes. Names are 1 to 65535 bytes. modified is the
  // entry's time in Unix seconds (now when absent).
  Status Begin(std::string_view name, std::optional<uint64_t> size,
               std::optional<std::int64_t> modified = std::nullopt);
  Status Write(std::string_view data);
  // Flushes the compressor and writes the data descriptor.
  Status End();
  // Begin, Write and End of a whole entry.
  Status Add(std::string_view name, std::string_view data);
  // The central directory and the end records; no archive comment. No
  // entry may be open.
  Status Finish();

  // Bytes handed to the sink so far.
  uint64_t Offset() const { return offset_; }

 private:
  struct Central;
  struct Deflater;
  Status emit(std::string_view bytes);
  // Runs deflate over the pending input with flush, handing out what it makes.
  Status deflateOut(int flush);
  Status setLevel(int level);
  Status fail(Error e);

  Sink sink_;
  int level_;
  uint64_t offset_ = 0;
  bool open_ = false;
  bool finished_ = false;
  std::optional<Error> failed_;
  std::unique_ptr<Deflater> z_;
  std::vector<Central> entries_;
};

// The archive of the entries in the given order, each deflated with the
// moment it was written as its time; duplicate names are kept.
Result<std::string> buildZip(std::span<const zipEntry> entries);
Result<std::string> buildZip(std::initializer_list<zipEntry> entries);

// Appends to a file made for the archive (0600, truncated when present).
// Close syncs and closes it; a sink used after Close fails, and a sink must
// not outlive its FileSink.
class FileSink {
 public:
  static Result<std::shared_ptr<FileSink>> Create(const std::string& path);
  ~FileSink();
  Writer::Sink sink();
  Status Close();

 private:
  explicit FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status write(std::string_view data);
  int fd_;
  std::string path_;
};

// One entry as the central directory describes it.
struct EntryInfo {
  std::string name;
  uint64_t size = 0;            // uncompressed
  uint64_t compressedSize = 0;  // stored
  int method = 0;               // 0 stored, 8 deflate
  std::chrono::system_clock::time_point modified;
  // The Unix mode (type and permission bits) of an entry made on a Unix
  // system, from its external attributes; 0 for any other maker.
  uint32_t mode = 0;
  bool isLink() const { return (mode & 0170000) == 0120000; }
  bool isDir() const { return !name.empty() && name.back() == '/'; }
};

// The entry names of an archive in memory, read straight from its central
// directory (names as stored, in order) when the end records and the
// directory are whole and plain: one disk, no data before the archive, at
// most `most` entries. None otherwise; a Reader then decides. It costs a
// fraction of opening the archive, which converts every entry's time.
std::optional<std::vector<std::string>> CentralNames(std::string_view archive, std::size_t most);

// Reads an archive held in memory or in a file. Names are given as stored:
// a caller that writes entries to disk confines them itself. Contents are read
// with a byte limit checked against what is actually inflated, so a
// central directory that understates a size cannot make a read grow past it.
class Reader {
 public:
  static Result<Reader> FromMemory(std::string data);
  // Reads bytes the caller holds, without a copy: they must outlive the
  // Reader.
  static Result<Reader> FromBytes(std::string_view data);
  static Result<Reader> FromFile(const std::string& path);
  // An archive in an open file (an anonymous spool file); the Reader reads
  // a duplicate of fd, so the caller keeps its own.
  static Result<Reader> FromFd(int fd);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  size_t Count() const;
  Result<EntryInfo> Stat(size_t index) const;
  // Every entry's name as stored, in archive order, without the rest of
  // Stat (whose time conversion costs far more than the name).
  Result<std::vector<std::string>> Names() const;
  // The index of the first entry of that exact name.
  std::optional<size_t> Find(std::string_view name) const;
  // The whole content; ErrTooLarge past limit bytes.
  Result<std::string> Read(size_t index, uint64_t limit) const;
  // The content in pieces to sink (a file, a hash); ErrTooLarge past limit.
  Status ReadTo(size_t index, uint64_t limit, const std::function<Status(std::string_view)>& sink) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  static Result<Reader> open(std::unique_ptr<Impl> impl, std::string_view data);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelb::zip
