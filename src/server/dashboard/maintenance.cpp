// Two maintenance routes: a new server certificate on demand, and a backup
// of the data directory streamed as a zip archive while the server runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>

#include "json/value.hpp"
#include "pki/cert.hpp"
#include "pki/pki.hpp"
#include "server/dashboard/backup.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/http/request.hpp"
#include "server/http/stream.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

// A client that takes nothing for this long has gone.
constexpr auto kWriteDeadline = std::chrono::seconds(60);
// Bytes gathered into one chunk of the response.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kReadBlock = 256 * 1024;

// The response body in HTTP chunks, written from a thread of the blocking
// pool onto the connection's own executor. Only a finished archive gets the
// closing chunk, so a backup that broke off is visibly incomplete.
class ChunkedBody {
 public:
  ChunkedBody(std::shared_ptr<Stream> s, StopSignal* stop) : s_(std::move(s)), stop_(stop) {}
  // A finished body ends with a clean close; any other end cuts it off.
  ~ChunkedBody() {
    auto s = s_;
    net::post(s->get_executor(), [s, whole = finished_] {
      if (whole) {
        s->shutdownSend();
      } else {
        s->close();
      }
    });
  }

  Status write(std::string_view data) {
    buf_.append(data);
    if (buf_.size() >= kChunk) return flush();
    return Ok();
  }
  Status finish() {
    if (auto st = flush(); !st) return st;
    auto st = send("0\r\n\r\n");
    finished_ = static_cast<bool>(st);
    return st;
  }

 private:
  Status flush() {
    if (buf_.empty()) return Ok();
    std::string out = fmt::format("{:x}\r\n", buf_.size());
    out += buf_;
    out += "\r\n";
    buf_.clear();
    return send(std::move(out));
  }
  Status send(std::string bytes) {
    struct Pending {
      std::string bytes;
      std::promise<boost::system::error_code> done;
    };
    auto p = std::make_shared<Pending>();
    p->bytes = std::move(bytes);
    auto fut = p->done.get_future();
    auto s = s_;
    net::post(s->get_executor(), [s, p] {
      net::async_write(*s, net::buffer(p->bytes),
                       [s, p](boost::system::error_code ec, std::size_t) { p->done.set_value(ec); });
    });
    const auto end = std::chrono::steady_clock::now() + kWriteDeadline;
    while (fut.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
      if ((stop_ && stop_->Fired()) || std::chrono::steady_clock::now() >= end) {
        net::post(s->get_executor(), [s] { s->close(); });
        return Fail("backup: the client stopped reading");
      }
    }
    if (auto ec = fut.get()) return Fail("backup: " + ec.message());
    return Ok();
  }

  std::shared_ptr<Stream> s_;
  StopSignal* stop_;
  std::string buf_;
  bool finished_ = false;
};

bool temporaryName(std::string_view name) {
  return name.starts_with(".tmp") || name.starts_with(".upload");
}

struct Walk {
  zip::Writer& z;
  bool files;
  const std::function<bool()>& stopped;

  // Regular files only, never through a symbolic link: a link in the data
  // directory must not export what lies outside it.
  Status folder(const fs::path& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      if (stopped && stopped()) return Fail("backup: the server is stopping");
      const std::string name = e.path().filename().string();
      const std::string path = rel.empty() ? name : rel + "/" + name;
      std::error_code sec;
      const fs::file_status st = e.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (path == "logs" || path == "history" || (path == "files" && !files)) continue;
        if (auto r = folder(e.path(), path); !r) return r;
        continue;
      }
      if (!fs::is_regular_file(st) || temporaryName(name)) continue;
      if (path == "control.token" || path == "kelb-tak.lock") continue;
      if (auto r = file(e.path(), path); !r) return r;
    }
    return Ok();
  }

  Status file(const fs::path& p, const std::string& rel) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Ok();  // vanished or unreadable: left out
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      return Ok();
    }
    Status st = z.Begin(rel, static_cast<uint64_t>(sb.st_size), static_cast<std::int64_t>(sb.st_mtime));
    std::string block(kReadBlock, '\0');
    // A file that grows while it is copied (a collection taking appends)
    // ends at the size it had when its entry began.
    auto left = static_cast<uint64_t>(sb.st_size);
    while (st && left > 0) {
      const ssize_t n = ::read(fd, block.data(), std::min<uint64_t>(block.size(), left));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        st = Fail(fmt::format("backup: cannot read {}: {}", rel, std::strerror(errno)));
        break;
      }
      left -= static_cast<uint64_t>(n);
      st = z.Write(std::string_view(block.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    if (!st) return st;
    return z.End();
  }
};

std::string backupName(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("kelb-tak-backup-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Status writeBackup(const std::string& dataDir, bool files,
                   const std::function<Status(std::string_view)>& sink,
                   const std::function<bool()>& stopped) {
  zip::Writer z(sink);
  Walk walk{z, files, stopped};
  if (auto st = walk.folder(fs::path(dataDir), ""); !st) return st;
  return z.Finish();
}

void Dashboard::apiRenewServerCert(Request&, Response& w) {
  auto p = d_.pki ? d_.pki() : nullptr;
  if (!p || !d_.ensureServer) return apiError(w, 503, "the certificate authority is not open");
  // The old pair stays on disk and in use until the new one has replaced it.
  if (auto st = d_.ensureServer(true); !st) return apiError(w, 500, st.error());
  const pki::Certificate leaf = p->ServerLeaf();
  boost::json::array names;
  for (const std::string& n : leaf.DNSNames()) names.emplace_back(n);
  for (const std::string& n : leaf.IPAddresses()) names.emplace_back(n);
  writeJSON(w, 200,
            boost::json::value{
                {"ok", true}, {"expires", RFC3339Time(leaf.NotAfter())}, {"names", std::move(names)}});
}

void Dashboard::apiBackup(Request& r, Response& w) {
  if (!d_.rt || d_.rt->stop().Fired()) return writeText(w, 503, "shutting down");
  const bool files = boolParam(r, "files");
  const IdentityPtr by = identityOf(r);
  // What the server otherwise writes out once a minute goes to disk first.
  if (d_.flushState) d_.flushState();

  namespace http = boost::beast::http;
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/zip");
  w.set(http::field::content_disposition, fmt::format("attachment; filename=\"{}\"", backupName(now())));
  // The archive holds the CA key and every secret of the configuration.
  w.set(http::field::cache_control, "no-store");
  w.set(http::field::transfer_encoding, "chunked");
  w.set(http::field::connection, "close");
  w.headerOnly = true;
  auto self = shared_from_this();
  const std::string who = by ? by->Name : "";
  w.takeover = [self, files, who](std::unique_ptr<Stream> stream, std::string) {
    std::shared_ptr<Stream> s(std::move(stream));
    Runtime& rt = *self->d_.rt;
    auto token = std::make_shared<TaskGroup::Token>(rt.tasks().Join());
    net::post(rt.blocking(), [self, s, files, who, token] {
      Runtime& rt = *self->d_.rt;
      ChunkedBody body(s, &rt.stop());
      Status st = writeBackup(
          self->d_.dataDir, files, [&body](std::string_view b) { return body.write(b); },
          [&rt] { return rt.stop().Fired(); });
      if (st) st = body.finish();
      if (!st) {
        // No central directory: a cut archive must not pass for a whole one.
        self->d_.log.Error("backup failed", {{"err", st.error()}, {"by", who}});
        return;
      }
      self->d_.log.Info("backup downloaded", {{"by", who}, {"includesFiles", files}});
    });
  };
}

}  // namespace kelb::server
