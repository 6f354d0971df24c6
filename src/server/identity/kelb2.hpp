// The upgrade of a data directory of the program's version 2: a flat
// config.json, the accounts of users.json and the shared files of "files",
// moved once into the current stores before anything else reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

inline constexpr std::string_view kKelb2Backup = "backup-2.x";

bool isKelb2Config(std::string_view content);
// The converted configuration, filled; nullopt when the text is not a
// version-2 configuration. Also the LegacyConfigReader of LoadConfig.
std::optional<Config> kelb2Config(std::string_view content);

// "pbkdf2-sha256$210000$<salt>$<hash>" from the old standard-base64 texts.
std::optional<std::string> kelb2Hash(std::string_view salt, std::string_view hash);

Status copyIfExists(const std::string& source, const std::string& destination);
Result<std::string> fileSHA256(const std::string& path);
// The MIME type registered for the extension of a file name.
std::string mimeTypeOf(std::string_view name);

// One shared file as the resource store records it.
struct Kelb2File {
  std::string uid;
  std::string hash;
  std::string name;
  std::string mimeType;
  int64_t size = 0;
  cot::Time submitted;
  std::string submitter;
  std::vector<std::string> groups;
  int64_t expiration = -1;
  bool package = false;
};

// What the upgrade needs of the resource store (the missions area owns it).
class Kelb2Resources {
 public:
  virtual ~Kelb2Resources() = default;
  // Where the blob of a content hash lives.
  virtual std::string blobPath(std::string_view hash) = 0;
  // A resource with that uid exists (for 64 hex digits also one with that hash).
  virtual bool has(std::string_view uid) = 0;
  virtual Status put(const Kelb2File& f) = 0;
  virtual void close() = 0;
};
using Kelb2ResourcesOpener =
    std::function<Result<std::unique_ptr<Kelb2Resources>>(const std::string& dataDir)>;

// The resource store over db/resources.jsonl and the blob folder "files",
// writing the members uid, hash, name, mimeType, size, submitted, submitter,
// groups, expiration, package and primaryKey.
Result<std::unique_ptr<Kelb2Resources>> OpenKelb2Resources(const std::string& dataDir);

struct Kelb2Options {
  Logger log;
  Kelb2ResourcesOpener resources;               // OpenKelb2Resources when empty
  std::function<std::string()> primaryAddress;  // PrimaryIP when empty
};

Status migrateKelb2Users(const std::string& dataDir, std::string_view anonGroup, const Kelb2Options& opts);
Status migrateKelb2Files(const std::string& dataDir, std::string_view anonGroup, const Kelb2Options& opts);
// True when the directory held version-2 data and was upgraded.
Result<bool> MigrateKelb2(const std::string& dataDir, const Kelb2Options& opts = {});

}  // namespace kelb::server
