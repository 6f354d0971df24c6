// Client log uploads: TAK clients send their log files (plain text, base64
// or a zip of several) to POST /Marti/ErrorLog; each file is kept in the
// blob folder client-logs with a record naming the device, the newest ones
// within a count and a byte budget, optionally mailed to the operators, and
// listed, downloaded and deleted by administrators.
//
//   auto logs = ClientLogStore::openClientLogs(dataDir);
//   clientLogRoutes(table.adders(), {.store = logs->get(), .config = ..., .sendMail = ...});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/frame/config.hpp"
#include "server/http/body.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"
#include "store/blobs.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct ClientLog {
  int64_t ID = 0;
  std::string UID;
  std::string Callsign;
  std::string Platform;
  std::string MajorVersion;
  std::string MinorVersion;
  std::string Filename;  // through safeFileName
  std::string Hash;
  int64_t Size = 0;
  std::string User;  // empty for an anonymous upload
  cot::Time Time;

  static constexpr auto fields() {
    return std::tuple{json::field("id", &ClientLog::ID),
                      json::field("uid", &ClientLog::UID),
                      json::field("callsign", &ClientLog::Callsign),
                      json::field("platform", &ClientLog::Platform),
                      json::field("majorVersion", &ClientLog::MajorVersion),
                      json::field("minorVersion", &ClientLog::MinorVersion),
                      json::field("filename", &ClientLog::Filename),
                      json::field("hash", &ClientLog::Hash),
                      json::field("size", &ClientLog::Size),
                      json::field("user", &ClientLog::User, json::omitempty),
                      json::field<RecordTime>("time", &ClientLog::Time)};
  }
};

struct ClientLogLimits {
  size_t maxRecords = 5000;
  // The stored content of all records (each blob counted once).
  int64_t maxBytes = int64_t{2} << 30;
};

// A file of a zip upload is taken up to this size; the files of one upload
// are bounded in number.
inline constexpr int64_t kMaxLogFileBytes = int64_t{64} << 20;
inline constexpr size_t kMaxLogFiles = 1000;
// A mailed log carries at most this much of the file; one upload mails at
// most this many files.
inline constexpr size_t kMaxMailedLog = 65536;
inline constexpr size_t kMaxMailedFiles = 10;

inline constexpr ErrorId ErrTooMuchLogData{"the upload contained too much data"};

// The files of an upload by name: the body as sent or as base64 (taken only
// when it decodes to a zip or to UTF-8 text), a zip's files by base name
// (MANIFEST/ and folders left out, a later file of the same name winning),
// else the whole data as one "log-<UTC time>.txt". More than kMaxLogFiles
// files or more than maxTotal unpacked bytes fail with ErrTooMuchLogData.
// The body is read from its file and every file is inflated straight into
// an anonymous file under spoolDir: an upload costs disk, not memory.
using LogFiles = std::map<std::string, std::shared_ptr<const ContentFile>>;
Result<LogFiles> unpackClientLogFile(std::shared_ptr<const ContentFile> body, int64_t maxTotal,
                                     const std::string& spoolDir, cot::Time now = cot::Time::Now());
// The same for a body held in memory, with the files read back.
Result<std::map<std::string, std::string>> unpackClientLogs(std::string_view body, int64_t maxTotal,
                                                            cot::Time now = cot::Time::Now());
// Uploads unpacked at once; another waits this long for a place, then 503.
inline constexpr int kClientLogPlaces = 2;
inline constexpr std::chrono::seconds kClientLogWait{30};

class ClientLogStore {
 public:
  static Result<std::unique_ptr<ClientLogStore>> openClientLogs(const std::string& dataDir,
                                                                ClientLogLimits limits = {});
  void Close();

  // Every record, newest (highest id) first.
  std::vector<ClientLog> all() const;
  // Stores the content and a record made from tmpl under the next id.
  Result<ClientLog> add(ClientLog tmpl, std::string_view content);
  // The same with the content read from a file, which is stored before the
  // record is made.
  Result<ClientLog> add(ClientLog tmpl, const ContentFile& content);
  // Deletes the record, then its blob when no other record refers to it.
  Status remove(const ClientLog& rec);
  // Drops the oldest records beyond the count and the byte budget; the
  // number removed.
  size_t trim(const Logger& log);

  store::Blobs& blobs() const { return *blobs_; }

 private:
  ClientLogStore(store::Collection<ClientLog> logs, std::unique_ptr<store::Blobs> blobs,
                 ClientLogLimits limits)
      : logs_(std::move(logs)), blobs_(std::move(blobs)), limits_(limits) {}
  Status removeLocked(const ClientLog& rec, bool blobShared);

  store::Collection<ClientLog> logs_;
  std::unique_ptr<store::Blobs> blobs_;
  ClientLogLimits limits_;
  // Storing a file (blob, then record) and removing one (record, then
  // blob) never interleave, so a blob is never removed under a new record.
  std::mutex mu_;
};

struct ClientLogDeps {
  ClientLogStore* store = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  Logger log;
  std::function<Status(const std::string& to, const std::string& subject, const std::string& body)> sendMail;
  // Runs a task in the background (the blocking pool).
  std::function<void(std::function<void()>)> background;
  // Where downloads of several logs are built.
  std::string spoolDir;
};

// The mails of one stored upload: for each alertable file (at most
// kMaxMailedFiles) its subject and body; the last body names the files
// left out. Empty when alerts are off.
struct LogMail {
  std::string subject, body;
};
std::vector<LogMail> logAlertMails(const EmailConfig& e, std::string_view serverName,
                                   const std::vector<std::pair<ClientLog, std::string>>& files);

void clientLogRoutes(const RouteAdders& add, const ClientLogDeps& d);

}  // namespace kelb::server
