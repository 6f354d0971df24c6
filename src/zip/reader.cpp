/*
 * Reads zip archives in two independent ways. CentralNames parses the end records and central
 * directory of an in-memory archive by hand and accepts only one exact layout, while Reader hands
 * the archive to libzip. The From functions each fill an Impl with an open libzip handle, and the
 * const methods then query that handle under its mutex, because even lookups go through shared
 * libzip state. Entries are addressed by index, so a caller with a name goes through Find first,
 * then Stat, Read or ReadTo.
 */
#include <zip.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "zip/zip.hpp"

namespace kelb::zip {

namespace {

std::string errorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return "zip: " + text;
}

std::string errorText(zip_t* za) {
  return std::string("zip: ") + zip_error_strerror(zip_get_error(za));
}

// Assembles a little-endian number from its highest byte down: the bytes 50 4b 05 06 give
// 0x06054b50. There is no range check here, so callers first make sure that at + bytes lies within
// b.
uint64_t le(std::string_view b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// Returns the raw names in directory order, duplicates included, or nullopt as soon as any field
// disagrees with the layout.
std::optional<std::vector<std::string>> CentralNames(std::string_view a, std::size_t most) {
  constexpr std::size_t kEnd = 22, kLocator = 20, kEnd64 = 56, kEntry = 46;
  if (a.size() < kEnd) return std::nullopt;
  // The end record: the last signature whose comment reaches the end.
  std::size_t end = std::string_view::npos;
  // The comment length is a 16-bit field, so the end record can start at most 22 + 65535 bytes
  // before the end: in 100000 bytes the search stops at 34443. The loop compares before it
  // decrements, so lowest itself is still tried and at cannot wrap below zero.
  const std::size_t lowest = a.size() > kEnd + 65535 ? a.size() - kEnd - 65535 : 0;
  for (std::size_t at = a.size() - kEnd + 1; at-- > lowest;) {
    if (le(a, at, 4) == 0x06054b50 && at + kEnd + le(a, at + 20, 2) == a.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  uint64_t disk = le(a, end + 4, 2), cdDisk = le(a, end + 6, 2), onDisk = le(a, end + 8, 2);
  uint64_t count = le(a, end + 10, 2), size = le(a, end + 12, 4), offset = le(a, end + 16, 4);
  std::size_t cdEnd = end;
  // A field at its maximum means that the real value is in the zip64 end record, which is found
  // through the locator directly before the ordinary end record.
  if (count == 0xffff || onDisk == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
    if (end < kLocator || le(a, end - kLocator, 4) != 0x07064b50) return std::nullopt;
    const uint64_t at = le(a, end - kLocator + 8, 8);
    // at is a 64-bit number taken from the input. The first test keeps the subtraction in the
    // second from wrapping, and both together keep the reads below in bounds.
    if (at > end - kLocator || end - kLocator - at < kEnd64 || le(a, at, 4) != 0x06064b50)
      return std::nullopt;
    disk = le(a, at + 16, 4);
    cdDisk = le(a, at + 20, 4);
    onDisk = le(a, at + 24, 8);
    count = le(a, at + 32, 8);
    size = le(a, at + 40, 8);
    offset = le(a, at + 48, 8);
    cdEnd = at;
  }
  // Only single-disk archives pass. The bound on count must come before the reserve, which would
  // otherwise allocate whatever the input claims.
  if (disk != 0 || cdDisk != 0 || onDisk != count || count > most) return std::nullopt;
  // The directory ends where the end records begin: nothing before the
  // archive, nothing between.
  if (offset > cdEnd || cdEnd - offset != size) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  std::size_t at = static_cast<std::size_t>(offset);
  for (uint64_t i = 0; i < count; ++i) {
    // at never passes cdEnd, since each step forward is checked first, so cdEnd - at cannot wrap.
    if (cdEnd - at < kEntry || le(a, at, 4) != 0x02014b50) return std::nullopt;
    const std::size_t name = le(a, at + 28, 2), extra = le(a, at + 30, 2), comment = le(a, at + 32, 2);
    if (cdEnd - at - kEntry < name + extra + comment) return std::nullopt;
    names.emplace_back(a.substr(at + kEntry, name));
    at += kEntry + name + extra + comment;
  }
  // Bytes left over after the last counted entry also reject the archive.
  if (at != cdEnd) return std::nullopt;
  return names;
}

struct Reader::Impl {
  std::string data;  // the archive when read from memory; libzip reads it in place
  zip_t* za = nullptr;
  // libzip's archive handle is not safe for concurrent use.
  mutable std::mutex mu;
  ~Impl() {
    // Runs before the members are destroyed, so data is still there while libzip closes the
    // handle.
    if (za) zip_discard(za);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::FromMemory(std::string data) {
  auto impl = std::make_unique<Impl>();
  impl->data = std::move(data);
  // The view points into the heap-allocated Impl, so moving the unique_ptr leaves it valid even
  // for a short string stored inline.
  const std::string_view held = impl->data;  // stays where it is when impl moves
  return open(std::move(impl), held);
}

// Nothing is copied: the caller's bytes must outlive the Reader.
Result<Reader> Reader::FromBytes(std::string_view data) {
  return open(std::make_unique<Impl>(), data);
}

Result<Reader> Reader::open(std::unique_ptr<Impl> impl, std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    std::string text = std::string("zip: ") + zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!impl->za) {
    // libzip takes over the source only when the open succeeds; until then it has to be freed
    // here.
    zip_source_free(src);
    std::string text = std::string("zip: ") + zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  zip_error_fini(&err);
  return Reader(std::move(impl));
}

Result<Reader> Reader::FromFile(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  int code = 0;
  impl->za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!impl->za) return Fail(errorText(code));
  return Reader(std::move(impl));
}

Result<Reader> Reader::FromFd(int fd) {
  // On success libzip owns the descriptor it is given and closes it with the archive, so it gets a
  // duplicate and the caller keeps fd. On failure the duplicate is still ours to close.
  const int own = ::dup(fd);
  if (own < 0) return Fail(std::string("zip: ") + std::strerror(errno));
  auto impl = std::make_unique<Impl>();
  int code = 0;
  impl->za = zip_fdopen(own, ZIP_RDONLY, &code);
  if (!impl->za) {
    ::close(own);
    return Fail(errorText(code));
  }
  return Reader(std::move(impl));
}

size_t Reader::Count() const {
  std::lock_guard lk(impl_->mu);
  zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

Result<EntryInfo> Reader::Stat(size_t index) const {
  std::lock_guard lk(impl_->mu);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, ZIP_FL_ENC_RAW, &st) != 0) return Fail(errorText(impl_->za));
  EntryInfo e;
  // Fields that libzip does not mark valid keep their EntryInfo defaults.
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  if (st.valid & ZIP_STAT_MTIME) e.modified = std::chrono::system_clock::from_time_t(st.mtime);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Unix hosts store the file mode in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644, a
  // regular file with rw-r--r--.
  if (zip_file_get_external_attributes(impl_->za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
    e.mode = attributes >> 16;
  return e;
}

Result<std::vector<std::string>> Reader::Names() const {
  std::lock_guard lk(impl_->mu);
  // Asks libzip directly, as Count would lock the non-recursive mutex a second time.
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  std::vector<std::string> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* got = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!got) return Fail(errorText(impl_->za));
    out.emplace_back(got);
  }
  return out;
}

// A linear scan over the raw name bytes; of duplicate names the lowest index wins.
std::optional<size_t> Reader::Find(std::string_view name) const {
  std::lock_guard lk(impl_->mu);
  zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* got = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (got && name == got) return static_cast<size_t>(i);
  }
  return std::nullopt;
}

// The sink runs with the mutex held, so it must not call back into this Reader. It may already
// have received chunks when an error is returned.
Status Reader::ReadTo(size_t index, uint64_t limit,
                      const std::function<Status(std::string_view)>& sink) const {
  std::lock_guard lk(impl_->mu);
  zip_file_t* f = zip_fopen_index(impl_->za, index, 0);
  if (!f) return Fail(errorText(impl_->za));
  uint64_t total = 0;
  char buf[64 * 1024];
  Status out = Ok();
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      out = Fail(std::string("zip: ") + zip_error_strerror(zip_file_get_error(f)));
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Checked before the sink is called, so it never gets more than limit bytes in total; exactly
    // limit bytes are still accepted.
    if (total > limit) {
      out = Fail(ErrTooLarge);
      break;
    }
    if (auto st = sink(std::string_view(buf, static_cast<size_t>(n))); !st) {
      out = st;
      break;
    }
  }
  zip_fclose(f);
  return out;
}

Result<std::string> Reader::Read(size_t index, uint64_t limit) const {
  std::string out;
  auto st = ReadTo(index, limit, [&out](std::string_view b) {
    out.append(b);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace kelb::zip
