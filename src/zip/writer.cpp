/*
 * Streams a zip archive through a Sink: Begin sends a local header, Write deflates the data in
 * pieces, End sends a descriptor with the CRC and sizes, and Finish sends a directory built from
 * the entries kept in memory. Sent bytes are never revisited, so offset_, the count the sink has
 * accepted, supplies the header and directory positions. A failure stored in failed_ is returned
 * by each later Begin, Write, End or Finish. buildZip runs this writer into a string, while
 * FileSink carries its output to a file descriptor.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/utf8.hpp"
#include "zip/zip.hpp"

namespace kelb::zip {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;

constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionClassic = 20;
constexpr uint16_t kVersionZip64 = 45;
// The high byte 3 names Unix as the maker, so readers take the upper half of the external
// attributes as a file mode; Finish ORs the version into the low byte.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kRegularFile = 0100644u << 16;

// All ones in a classic field also mean "look in the ZIP64 record", so Finish compares with >= and
// never stores this as a plain value.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
// An entry announced at least this long carries ZIP64 sizes, leaving room
// for the few bytes deflate adds to data it cannot shrink.
constexpr uint64_t kZip64From = 0xFF000000u;
constexpr size_t kOutChunk = 64 * 1024;
// Input is deflated in pieces of this size, each judged by how well it shrank.
constexpr size_t kPiece = 64 * 1024;
// Counted in pieces, not bytes: 16 full pieces make 1 MiB, while a caller writing small chunks
// reaches the retry after less data.
constexpr int kProbeEvery = 16;

// Shifting gives little-endian output on any host: put32 of 0x04034b50 yields the bytes 50 4b 03
// 04.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v & kMax32));
  put32(b, static_cast<uint32_t>(v >> 32));
}

struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// The server's local time, as zip readers show DOS times.
DosTime dosTime(std::time_t t) {
  std::tm tm{};
  // tm_year counts from 1900 and DOS years from 1980, so an earlier or unconvertible time falls
  // back to the default date.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {};
  DosTime d;
  // The year has seven bits, ending at 2107; 2108 would be cut by the cast and wrap to 1980.
  if (tm.tm_year > 80 + 127) tm.tm_year = 80 + 127;
  d.date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Seconds are kept in steps of two to fit five bits: 13:45:31 becomes 13<<11 | 45<<5 | 15 =
  // 28079.
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

// The extended-timestamp field (0x5455) with the modification time only.
void putUnixTime(std::string& b, std::time_t t) {
  put16(b, 0x5455);
  // The payload is a flag byte and four bytes of seconds; with the four-byte head the field takes
  // 9 bytes, the 9 added to the extra lengths in Begin and Finish.
  put16(b, 5);
  b += '\x01';
  put32(b, static_cast<uint32_t>(t));
}

// An ASCII name reads the same without the flag. The first higher byte puts the whole name to the
// validity check, and a name that fails it is written unchanged but unflagged.
bool needsUTF8Flag(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return utf8::Valid(name);
  }
  return false;
}

}  // namespace

// What Finish needs to describe an entry again. One stays in memory per entry, so memory grows
// with the number of entries and the length of their names, not with their contents.
struct Writer::Central {
  std::string name;
  uint16_t flags = 0;
  DosTime dos;
  std::time_t unix = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool zip64 = false;  // the local header and descriptor carry 64-bit sizes
};

// One zlib stream serves all entries. ready tells Begin whether to initialise or reset it, and the
// destructor whether there is state to free.
struct Writer::Deflater {
  z_stream z{};
  bool ready = false;
  int level = 0;         // the level in force for the open entry
  int storedPieces = 0;  // pieces written at level 0 since the last try
  std::string out;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

Writer::Writer(Sink sink, int level)
    : sink_(std::move(sink)), level_(level), z_(std::make_unique<Deflater>()) {}

// Defined here because destroying z_ and entries_ needs the complete Deflater and Central. It does
// not call Finish.
Writer::~Writer() = default;

// Keeps the first error and returns that one even when a later one is passed in. Misuse reported
// through Fail is not recorded, so the writer stays usable after it.
Status Writer::fail(Error e) {
  if (!failed_) failed_ = e;
  return std::unexpected(*failed_);
}

Status Writer::emit(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  if (auto st = sink_(bytes); !st) return fail(st.error());
  // Advanced only once the sink has accepted the bytes, since the offsets in the directory are
  // taken from it.
  offset_ += bytes.size();
  return Ok();
}

Status Writer::Begin(std::string_view name, std::optional<uint64_t> size,
                     std::optional<std::int64_t> modified) {
  if (failed_) return std::unexpected(*failed_);
  if (finished_) return Fail("zip: archive already finished");
  if (open_) return Fail("zip: an entry is still open");
  if (name.empty()) return Fail("zip: empty entry name");
  if (name.size() > kMax16) return Fail("zip: entry name longer than 65535 bytes");
  if (!z_->ready) {
    // Negative window bits select raw deflate, without the zlib header and checksum that a zip
    // entry must not contain.
    if (deflateInit2(&z_->z, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail(Error("zip: cannot start the compressor"));
    z_->ready = true;
    z_->level = level_;
  } else {
    if (deflateReset(&z_->z) != Z_OK) return fail(Error("zip: cannot reset the compressor"));
    // Nothing was deflated since the reset, so the change makes no output.
    if (z_->level != level_) {
      if (deflateParams(&z_->z, level_, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(Error("zip: cannot change the compression level"));
      z_->level = level_;
    }
  }
  z_->storedPieces = 0;

  Central e;
  e.name = std::string(name);
  e.flags = kFlagDescriptor | (needsUTF8Flag(name) ? kFlagUTF8 : 0);
  e.unix = modified ? static_cast<std::time_t>(*modified) : std::time(nullptr);
  e.dos = dosTime(e.unix);
  e.offset = offset_;
  // Settled before any data arrives, because the header cannot be corrected later; End must use
  // the same width in the descriptor.
  e.zip64 = !size || *size >= kZip64From;

  std::string h;
  // 30 bytes of fixed header, the name, 20 bytes of ZIP64 field and 9 of timestamp.
  h.reserve(30 + name.size() + 29);
  put32(h, kLocalSig);
  put16(h, e.zip64 ? kVersionZip64 : kVersionClassic);
  put16(h, e.flags);
  put16(h, kMethodDeflate);
  put16(h, e.dos.time);
  put16(h, e.dos.date);
  put32(h, 0);  // CRC and sizes follow in the data descriptor
  put32(h, e.zip64 ? kMax32 : 0);
  put32(h, e.zip64 ? kMax32 : 0);
  put16(h, static_cast<uint16_t>(name.size()));
  put16(h, static_cast<uint16_t>((e.zip64 ? 20 : 0) + 9));
  h += name;
  if (e.zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  putUnixTime(h, e.unix);
  if (auto st = emit(h); !st) return st;
  entries_.push_back(std::move(e));
  open_ = true;
  return Ok();
}

Status Writer::deflateOut(int flush) {
  z_stream& z = z_->z;
  Central& e = entries_.back();
  for (;;) {
    z_->out.resize(kOutChunk);
    z.next_out = reinterpret_cast<Bytef*>(z_->out.data());
    z.avail_out = static_cast<uInt>(z_->out.size());
    int rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only means no progress was possible, as when the previous
    // round filled the buffer exactly.
    if (rc == Z_STREAM_ERROR) return fail(Error("zip: compressor failed"));
    size_t made = z_->out.size() - z.avail_out;
    e.compressed += made;
    if (auto st = emit(std::string_view(z_->out.data(), made)); !st) return st;
    // A full buffer may leave output waiting inside zlib, so the loop goes on until room remains.
    // When finishing, only Z_STREAM_END proves that the final block is out.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return Ok();
  }
}

Status Writer::setLevel(int level) {
  // The data so far keeps the old level: flushed to a block boundary first,
  // so that the change cannot need more output space than it has.
  if (auto st = deflateOut(Z_BLOCK); !st) return st;
  for (;;) {
    z_->out.resize(kOutChunk);
    z_stream& z = z_->z;
    z.next_out = reinterpret_cast<Bytef*>(z_->out.data());
    z.avail_out = static_cast<uInt>(z_->out.size());
    int rc = deflateParams(&z, level, Z_DEFAULT_STRATEGY);
    size_t made = z_->out.size() - z.avail_out;
    entries_.back().compressed += made;
    if (auto st = emit(std::string_view(z_->out.data(), made)); !st) return st;
    // Z_BUF_ERROR means the output space ran out before the change was done, so the call is
    // repeated with an empty buffer.
    if (rc == Z_OK) break;
    if (rc != Z_BUF_ERROR) return fail(Error("zip: cannot change the compression level"));
  }
  z_->level = level;
  z_->storedPieces = 0;
  return Ok();
}

Status Writer::Write(std::string_view data) {
  if (failed_) return std::unexpected(*failed_);
  if (!open_) return Fail("zip: no entry is open");
  Central& e = entries_.back();
  z_stream& z = z_->z;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kPiece);
    e.crc = static_cast<uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), n));
    e.size += n;
    // deflate only reads its input; the cast is needed because next_in is non-const by default.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(n);
    const uint64_t before = e.compressed;
    if (auto st = deflateOut(Z_NO_FLUSH); !st) return st;
    data.remove_prefix(n);
    // Data that deflate cannot shrink (keys, images, archives) goes into
    // stored blocks of the same deflate stream, which cost a copy instead
    // of a search; every megabyte the level is tried again.
    if (level_ == 0) continue;
    if (z_->level == 0) {
      // Counted after the piece is out, so 16 pieces are stored and the 17th is tried at the real
      // level.
      if (++z_->storedPieces >= kProbeEvery) {
        if (auto st = setLevel(level_); !st) return st;
      }
    } else if (n == kPiece && (e.compressed - before) * 100 >= n * 97) {
      if (auto st = setLevel(0); !st) return st;
    }
  }
  // The descriptor of such an entry has 32 bits per size, so a larger count would be cut off
  // there. Exactly 0xFFFFFFFF still fits, and Finish moves it to the ZIP64 field.
  if (!e.zip64 && (e.size > kMax32 || e.compressed > kMax32))
    return fail(Error("zip: entry passed 4 GiB without ZIP64 sizes; give its size to Begin"));
  return Ok();
}

Status Writer::End() {
  if (failed_) return std::unexpected(*failed_);
  if (!open_) return Fail("zip: no entry is open");
  Central& e = entries_.back();
  // The caller's last buffer may be gone by now, so the stream must not keep pointing at it.
  z_->z.next_in = nullptr;
  z_->z.avail_in = 0;
  if (auto st = deflateOut(Z_FINISH); !st) return st;
  // Finishing can release held-back output, so the check in Write is not enough.
  if (!e.zip64 && e.compressed > kMax32)
    return fail(Error("zip: entry passed 4 GiB without ZIP64 sizes; give its size to Begin"));
  std::string d;
  put32(d, kDescriptorSig);
  put32(d, e.crc);
  if (e.zip64) {
    put64(d, e.compressed);
    put64(d, e.size);
  } else {
    put32(d, static_cast<uint32_t>(e.compressed));
    put32(d, static_cast<uint32_t>(e.size));
  }
  if (auto st = emit(d); !st) return st;
  open_ = false;
  return Ok();
}

Status Writer::Add(std::string_view name, std::string_view data) {
  if (auto st = Begin(name, data.size()); !st) return st;
  if (auto st = Write(data); !st) return st;
  return End();
}

Status Writer::Finish() {
  if (failed_) return std::unexpected(*failed_);
  if (finished_) return Fail("zip: archive already finished");
  if (open_) return Fail("zip: an entry is still open");
  const uint64_t cdStart = offset_;
  std::string c;
  for (const Central& e : entries_) {
    c.clear();
    // Each value moves to the ZIP64 field on its own account, except that an entry with 64-bit
    // local sizes keeps both sizes there however small they are.
    const bool bigSize = e.zip64 || e.size >= kMax32;
    const bool bigComp = e.zip64 || e.compressed >= kMax32;
    const bool bigOffset = e.offset >= kMax32;
    const uint16_t extra64 =
        static_cast<uint16_t>((bigSize ? 8 : 0) + (bigComp ? 8 : 0) + (bigOffset ? 8 : 0));
    const bool any64 = extra64 > 0;
    put32(c, kCentralSig);
    put16(c, kMadeByUnix | (any64 ? kVersionZip64 : kVersionClassic));
    put16(c, any64 ? kVersionZip64 : kVersionClassic);
    put16(c, e.flags);
    put16(c, kMethodDeflate);
    put16(c, e.dos.time);
    put16(c, e.dos.date);
    put32(c, e.crc);
    put32(c, bigComp ? kMax32 : static_cast<uint32_t>(e.compressed));
    put32(c, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    put16(c, static_cast<uint16_t>(e.name.size()));
    // With only the offset too large, extra64 is 8 and the length is 4 + 8 + 9 = 21.
    put16(c, static_cast<uint16_t>((any64 ? 4 + extra64 : 0) + 9));
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, kRegularFile);
    put32(c, bigOffset ? kMax32 : static_cast<uint32_t>(e.offset));
    c += e.name;
    if (any64) {
      put16(c, 0x0001);
      put16(c, extra64);
      // The order is fixed, and only values whose classic field holds all ones may appear; a
      // reader finds them by position.
      if (bigSize) put64(c, e.size);
      if (bigComp) put64(c, e.compressed);
      if (bigOffset) put64(c, e.offset);
    }
    putUnixTime(c, e.unix);
    if (auto st = emit(c); !st) return st;
  }
  const uint64_t cdSize = offset_ - cdStart;
  const uint64_t count = entries_.size();
  std::string end;
  if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
    // Taken before anything is added to end, because the locator must point at the start of the
    // ZIP64 record and all the end records go out together.
    const uint64_t end64At = offset_;
    put32(end, kEnd64Sig);
    // The length of the rest of this record, without the signature and this field: 2+2+4+4+8+8+8+8
    // = 44.
    put64(end, 44);
    put16(end, kMadeByUnix | kVersionZip64);
    put16(end, kVersionZip64);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cdSize);
    put64(end, cdStart);
    put32(end, kLocator64Sig);
    put32(end, 0);
    put64(end, end64At);
    put32(end, 1);
  }
  // Written in either case and last, since readers search for it from the end of the archive.
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put32(end, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  put32(end, cdStart >= kMax32 ? kMax32 : static_cast<uint32_t>(cdStart));
  put16(end, 0);  // no archive comment
  if (auto st = emit(end); !st) return st;
  finished_ = true;
  return Ok();
}

Result<std::string> buildZip(std::span<const zipEntry> entries) {
  std::string out;
  size_t total = 0;
  // The name is stored twice, and 128 covers the 110 bytes of a small entry's headers, descriptor
  // and timestamps; 22 is the end record. A low estimate only costs a reallocation.
  for (const auto& e : entries) total += e.Data.size() + e.Name.size() * 2 + 128;
  out.reserve(total + 22);
  Writer w([&out](std::string_view b) {
    out.append(b);
    return Ok();
  });
  for (const auto& e : entries) {
    if (auto st = w.Add(e.Name, e.Data); !st) return std::unexpected(st.error());
  }
  if (auto st = w.Finish(); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> buildZip(std::initializer_list<zipEntry> entries) {
  return buildZip(std::span<const zipEntry>(entries.begin(), entries.size()));
}

Result<std::shared_ptr<FileSink>> FileSink::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("zip: cannot create {}: {}", path, std::strerror(errno));
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<FileSink>(new FileSink(fd, path));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileSink::write(std::string_view data) {
  if (fd_ < 0) return Failf("zip: {} is closed", path_);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("zip: cannot write {}: {}", path_, std::strerror(errno));
    // write may take fewer bytes than asked, so the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Writer::Sink FileSink::sink() {
  return [this](std::string_view b) { return write(b); };
}

Status FileSink::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared first, so that neither a second Close nor the destructor closes a number the system
  // may have reused.
  fd_ = -1;
  bool synced = ::fsync(fd) == 0;
  // Saved because close may overwrite errno; the descriptor is closed even when the sync failed.
  int syncErr = errno;
  if (::close(fd) != 0) return Failf("zip: cannot close {}: {}", path_, std::strerror(errno));
  if (!synced) return Failf("zip: cannot sync {}: {}", path_, std::strerror(syncErr));
  return Ok();
}

}  // namespace kelb::zip
