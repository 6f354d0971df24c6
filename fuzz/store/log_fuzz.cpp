// Any bytes as a collection's log: opening never fails on content, a
// compaction keeps exactly the table, and reopening gives it back.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <boost/json/value.hpp>

#include "json/value.hpp"
#include "store/collection.hpp"

namespace store = kelb::store;

namespace {

// Copies every text out of the snapshot into an ordered map, so the result can be compared with ==
// and stays usable after the collection it came from is gone.
std::map<std::string, std::string> texts(const store::Collection<boost::json::value>& c) {
  std::map<std::string, std::string> out;
  for (const auto& [k, t] : c.Snapshot()) out[k] = *t;
  return out;
}

// The real file system without syncs: durability is not under test here,
// and syncing would slow every run down to a crawl.
class NoSyncFS final : public store::FileSystem {
 public:
  kelb::Status MkdirAll(const std::string& d, unsigned m) override { return real().MkdirAll(d, m); }
  kelb::Result<std::unique_ptr<store::File>> OpenRead(const std::string& p) override {
    return wrap(real().OpenRead(p));
  }
  kelb::Result<std::unique_ptr<store::File>> OpenAppend(const std::string& p, unsigned m) override {
    return wrap(real().OpenAppend(p, m));
  }
  kelb::Result<std::unique_ptr<store::File>> Create(const std::string& p, unsigned m, bool x) override {
    return wrap(real().Create(p, m, x));
  }
  kelb::Status Truncate(const std::string& p, int64_t n) override { return real().Truncate(p, n); }
  kelb::Status Rename(const std::string& a, const std::string& b) override { return real().Rename(a, b); }
  kelb::Status Remove(const std::string& p) override { return real().Remove(p); }
  kelb::Status Link(const std::string& a, const std::string& b) override { return real().Link(a, b); }
  kelb::Status SyncDir(const std::string&) override { return kelb::Ok(); }
  bool Exists(const std::string& p) override { return real().Exists(p); }

 private:
  // Forwards each call to the file it owns except Sync, which reports success without reaching the
  // disk.
  class NoSyncFile final : public store::File {
   public:
    explicit NoSyncFile(std::unique_ptr<store::File> f) : f_(std::move(f)) {}
    kelb::Result<size_t> Read(char* b, size_t n) override { return f_->Read(b, n); }
    kelb::Result<size_t> ReadAt(char* b, size_t n, int64_t o) override { return f_->ReadAt(b, n, o); }
    kelb::Status Write(std::string_view d) override { return f_->Write(d); }
    kelb::Status Sync() override { return kelb::Ok(); }
    kelb::Status Close() override { return f_->Close(); }
    kelb::Result<int64_t> Size() override { return f_->Size(); }

   private:
    std::unique_ptr<store::File> f_;
  };
  static store::FileSystem& real() { return store::FileSystem::Default(); }
  // An open error passes through unchanged; an opened file moves into the wrapper, so all three
  // ways of opening a file lose their syncs here.
  static kelb::Result<std::unique_ptr<store::File>> wrap(kelb::Result<std::unique_ptr<store::File>> f) {
    if (!f) return f;
    return std::make_unique<NoSyncFile>(std::move(*f));
  }
};

// Unlike assert, this still aborts in a build with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelb-log-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the template has to
    // be a writable string.
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// The folder is made on the first call and shared by all runs in the process. It is removed at
// normal exit; an abort skips static destructors and leaves it behind.
const std::string& dir() {
  static const ScratchDir d;
  return d.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dir() + "/x.jsonl";
  std::filesystem::remove(path + ".bad");
  {
    // The inner scope flushes and closes the stream before the collection opens the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  store::Options o;
  o.log = [](std::string_view) {};
  static NoSyncFS fs;
  o.fs = &fs;
  std::map<std::string, std::string> before;
  {
    // This collection lives only in this scope, so it is closed and destroyed before the log is
    // opened again below.
    auto c = store::Collection<boost::json::value>::Open(path, false, o);
    check(c.has_value());
    before = texts(*c);
    for (const auto& [k, t] : before) {
      check(!k.empty());
      check(t.empty() || kelb::json::Valid(t));
      (void)c->Get(k);
    }
    check(c->Compact().has_value());
    check(texts(*c) == before);
    check(c->Close().has_value());
  }
  auto again = store::Collection<boost::json::value>::Open(path, false, o);
  check(again.has_value());
  // Whatever the input held, the compacted log must read back with nothing skipped.
  check(again->Skipped() == 0);
  auto after = texts(*again);
  // Equal sizes, together with finding each old key below, rule out extra keys.
  check(after.size() == before.size());
  for (const auto& [k, t] : before) {
    // A value comes back in its compact form.
    std::string compact;
    if (!t.empty()) check(kelb::json::AppendRaw(compact, t).has_value());
    // The count comes first because operator[] would insert an empty string for a missing key,
    // which would equal the empty text expected for an empty value.
    check(after.count(k) == 1 && after[k] == compact);
  }
  return 0;
}
