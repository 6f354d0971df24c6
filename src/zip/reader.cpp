#include <zip.h>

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

}  // namespace

struct Reader::Impl {
  std::string data;  // the archive when read from memory; libzip reads it in place
  zip_t* za = nullptr;
  // libzip's archive handle is not safe for concurrent use.
  mutable std::mutex mu;
  ~Impl() {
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
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->data.data(), impl->data.size(), 0, &err);
  if (!src) {
    std::string text = std::string("zip: ") + zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(text);
  }
  impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!impl->za) {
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
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  if (st.valid & ZIP_STAT_MTIME) e.modified = std::chrono::system_clock::from_time_t(st.mtime);
  return e;
}

std::optional<size_t> Reader::Find(std::string_view name) const {
  std::lock_guard lk(impl_->mu);
  zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* got = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (got && name == got) return static_cast<size_t>(i);
  }
  return std::nullopt;
}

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
