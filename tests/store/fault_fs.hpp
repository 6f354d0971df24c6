// A file layer over the real one that fails chosen steps on demand.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "store/fs.hpp"

namespace kelb::store::testing {

// Injects failures into file operations so that tests can drive storage code through its error
// paths. FaultFS asks Hit about an operation first, then either returns a made-up system error or
// passes the call to the default file system. Files it opens come back wrapped in FaultFile, whose
// operations go through the same Hit, so path calls and open files share one set of rules and
// counters keyed by Op. A test sets a rule with Fail, runs the code, and can compare Calls from
// before and after. Exists is neither counted nor failed.
enum class Op {
  kMkdir,
  kOpenRead,
  kOpenAppend,
  kCreate,
  kTruncate,
  kRename,
  kRemove,
  kLink,
  kSyncDir,
  kRead,
  kWrite,
  kSync,
  kClose,
  kSize
};

class FaultFS final : public FileSystem {
 public:
  // Fails `times` calls of op (-1: every call) whose path contains match,
  // after letting `skip` such calls pass. A failed write first writes half
  // of its bytes when partial is set.
  void Fail(Op op, int times = 1, int skip = 0, std::string match = "", bool partial = false) {
    std::lock_guard lock(mu_);
    // An op has one rule at a time: a second Fail for it replaces the first, with whatever times
    // and skip were left.
    rules_[op] = Rule{times, skip, std::move(match), partial};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    // The counters stay, so tests should compare differences in Calls.
    rules_.clear();
  }
  int Calls(Op op) {
    std::lock_guard lock(mu_);
    return calls_[op];
  }

  // True when this call of op on path is to fail; sets partial.
  bool Hit(Op op, const std::string& path, bool* partial = nullptr) {
    std::lock_guard lock(mu_);
    // Counted before any rule is looked at, so failed calls count too.
    ++calls_[op];
    auto it = rules_.find(op);
    if (it == rules_.end()) return false;
    Rule& r = it->second;
    // A used-up rule stays in the map with times 0. An empty match is found in any path. Calls on
    // other paths use up neither skip nor times.
    if (r.times == 0 || path.find(r.match) == std::string::npos) return false;
    // With skip 1 and times 2, the first matching call passes, the second and third fail, and the
    // fourth passes.
    if (r.skip > 0) {
      --r.skip;
      return false;
    }
    // A negative times is never counted down, so such a rule lasts until it is replaced or
    // cleared.
    if (r.times > 0) --r.times;
    if (partial) *partial = r.partial;
    return true;
  }

  Status MkdirAll(const std::string& dir, unsigned mode) override {
    // The kelb:: is needed because the member Fail hides the free function of that name.
    if (Hit(Op::kMkdir, dir)) return kelb::Fail(SystemError("mkdir", dir, EACCES));
    return real().MkdirAll(dir, mode);
  }
  Result<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    if (Hit(Op::kOpenRead, path)) return std::unexpected(SystemError("open", path, EACCES));
    return wrap(real().OpenRead(path), path);
  }
  Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode) override {
    if (Hit(Op::kOpenAppend, path)) return std::unexpected(SystemError("open", path, EACCES));
    return wrap(real().OpenAppend(path, mode), path);
  }
  Result<std::unique_ptr<File>> Create(const std::string& path, unsigned mode, bool exclusive) override {
    if (Hit(Op::kCreate, path)) return std::unexpected(SystemError("open", path, ENOSPC));
    return wrap(real().Create(path, mode, exclusive), path);
  }
  Status Truncate(const std::string& path, int64_t size) override {
    if (Hit(Op::kTruncate, path)) return kelb::Fail(SystemError("truncate", path, EROFS));
    return real().Truncate(path, size);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    // Only the source path is matched, so a rule on ".compact" catches the rename of that file
    // over the log.
    if (Hit(Op::kRename, from)) return kelb::Fail(SystemError("rename " + from, to, EXDEV));
    return real().Rename(from, to);
  }
  Status Remove(const std::string& path) override {
    if (Hit(Op::kRemove, path)) return kelb::Fail(SystemError("remove", path, EACCES));
    return real().Remove(path);
  }
  Status Link(const std::string& from, const std::string& to) override {
    if (Hit(Op::kLink, from)) return kelb::Fail(SystemError("link " + from, to, EPERM));
    return real().Link(from, to);
  }
  Status SyncDir(const std::string& dir) override {
    if (Hit(Op::kSyncDir, dir)) return kelb::Fail(SystemError("sync", dir, EIO));
    return real().SyncDir(dir);
  }
  bool Exists(const std::string& path) override { return real().Exists(path); }

 private:
  struct Rule {
    int times;
    int skip;
    std::string match;
    bool partial;
  };

  class FaultFile final : public File {
   public:
    FaultFile(std::unique_ptr<File> inner, FaultFS* fs, std::string path)
        : inner_(std::move(inner)), fs_(fs), path_(std::move(path)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (fs_->Hit(Op::kRead, path_)) return std::unexpected(SystemError("read", path_, EIO));
      return inner_->Read(buf, n);
    }
    Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
      if (fs_->Hit(Op::kRead, path_)) return std::unexpected(SystemError("read", path_, EIO));
      return inner_->ReadAt(buf, n, offset);
    }
    Status Write(std::string_view data) override {
      bool partial = false;
      if (fs_->Hit(Op::kWrite, path_, &partial)) {
        // Half is rounded down: 5 bytes leave 2 in the file, 1 byte leaves none.
        if (partial) (void)inner_->Write(data.substr(0, data.size() / 2));
        return kelb::Fail(SystemError("write", path_, ENOSPC));
      }
      return inner_->Write(data);
    }
    Status Sync() override {
      if (fs_->Hit(Op::kSync, path_)) return kelb::Fail(SystemError("sync", path_, EIO));
      return inner_->Sync();
    }
    Status Close() override {
      // The real file is closed even when an error is reported, so it does not stay open.
      if (fs_->Hit(Op::kClose, path_)) {
        (void)inner_->Close();
        return kelb::Fail(SystemError("close", path_, EIO));
      }
      return inner_->Close();
    }
    Result<int64_t> Size() override {
      if (fs_->Hit(Op::kSize, path_)) return std::unexpected(SystemError("stat", path_, EIO));
      return inner_->Size();
    }

   private:
    std::unique_ptr<File> inner_;
    // Not owned: the FaultFS must outlive the files it hands out.
    FaultFS* fs_;
    // The path given at opening; a later rename does not change what rules match.
    std::string path_;
  };

  static FileSystem& real() { return FileSystem::Default(); }
  Result<std::unique_ptr<File>> wrap(Result<std::unique_ptr<File>> f, const std::string& path) {
    if (!f) return f;
    return std::make_unique<FaultFile>(std::move(*f), this, path);
  }

  // Guards rules_ and calls_. Hit releases it before the real operation runs.
  std::mutex mu_;
  std::map<Op, Rule> rules_;
  std::map<Op, int> calls_;
};

}  // namespace kelb::store::testing
