// The file intake, the download and the TAK sync routes over the stored
// files (resources.hpp).
//
//   FilesDeps d{.res = res, .config = cfg, .log = log, .mask = ..., .identityGroups = ...,
//               .baseURL = ..., .envelope = ...};
//   FileRoutes(table.adders(), d);
//   auto [status, err, record] = storeUpload(d, request, tmpl);  // every other area's intake
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "server/files/resources.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"
#include "server/http/body.hpp"
#include "server/http/multipart.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/identity/identity.hpp"

namespace kelb::server {

struct FilesDeps {
  Resources* res = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  Logger log;
  // The group mask of group names (unknown names add nothing).
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  // The groups a record made by an identity takes.
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // "http(s)://host" of a request.
  std::function<std::string(const Request&)> baseURL;
  // The TAK envelope of a type and its data.
  std::function<boost::json::value(std::string_view type, boost::json::value data)> envelope;
};

// Whether an identity may see a file: administrators always; a file of no
// group everyone; its signed-in submitter; else visibleTo (a read or a write
// group of the identity that is one of the file's groups).
bool resourceVisible(const FilesDeps& d, const Identity* id, const Resource& r);
// Whether it may change or delete one: an administrator, its signed-in
// submitter, or an anonymous caller for a file stored anonymously.
bool resourceOwner(const Identity* id, const Resource& r);
// The file a caller means by a key: the record under exactly that uid when
// the caller may see it, else the newest record with that content hash
// that it may see; null when there is none.
ResourcePtr lookupFor(const FilesDeps& d, const Identity* id, std::string_view key);

// The answer to a failed change of a file record: gone in between is 404
// "File not found", anything else 500 with the store's text.
void writeUpdateError(Response& w, const Error& e);

// The bound of a file's keywords: how many and how long each may be.
Status checkKeywords(const std::vector<std::string>& keywords);

// limits.maxUploadMB in bytes, and the cap of a request body around it.
int64_t uploadLimit(const Config& c);
size_t uploadBodyCap(const Config& c);

// The room check of a blob store under dir that takes uploads: an upload
// stops while the file system holds less than limits.diskReserveMB free,
// and, when quotaOf is given, once that store would pass
// limits.storageQuotaMB. Both refusals carry store::ErrNoRoom.
store::Blobs::RoomCheck uploadRoom(std::string dir, std::function<std::shared_ptr<const Config>()> config,
                                   const store::Blobs* quotaOf = nullptr);
// The status of a failed upload: 507 when there was no room for it, 413
// when it was too large, else otherwise.
int uploadFailureStatus(const Error& e, int otherwise);

// The download URL of a stored file that TAK clients follow, on host (an
// IPv6 literal put in brackets): over HTTPS on its port when that is on,
// else over plain HTTP on its port; "" when both ports are off.
std::string syncContentURL(const Ports& p, std::string_view host, std::string_view uid);

// One file taken out of a request.
struct Upload {
  BodySource reader;
  std::string name;         // as the sender offered it, last path element; may be empty
  std::string contentType;  // as the sender offered it; may be empty
  std::unique_ptr<MultipartReader> multipart;
  // Reads what is left of the file part; run once done with the reader.
  void finish();
};
// "no file found in the upload" when there is none.
inline constexpr ErrorId ErrNoFile{"no file found in the upload"};
Result<Upload> readUpload(const FilesDeps& d, const Request& r);

// What storeUpload does when a record is already stored under the uid.
enum class OnExisting {
  Replace,        // the new record replaces it and keeps its primary key
  OwnerOnly,      // as Replace for its owner; 403 for anyone else
  OwnerOrNewUID,  // as Replace for its owner; anyone else's copy gets a new uid
  // Nothing changes when a record already names the content: the answer is
  // the newest such record (uploads from another server, which must not
  // relabel a file held here).
  KeepHeld,
};
// The expiration of a new upload: never (retention by age still applies).
inline constexpr int64_t kUploadExpiration = -1;
// Refuses content after it was placed and before its record is stored (the
// federation file filter); given the record and the content's file.
using UploadCheck = std::function<Status(const Resource& rec, const std::string& path)>;
inline constexpr ErrorId ErrNotOwner{"only the submitter or an administrator can change this file"};

struct UploadResult {
  int status = 200;
  Status err;
  Resource record;
};
// The one intake of uploaded files: completes the template and stores the
// content and the record; 400, 403, 413 or 500 with the error otherwise.
UploadResult storeUpload(const FilesDeps& d, const Request& r, Resource tmpl,
                         OnExisting existing = OnExisting::Replace, const UploadCheck& check = {});

// Answers with the content of the file the key names, for the caller.
void serveResource(const FilesDeps& d, const Request& r, Response& w, std::string_view key);
// The same for a record the caller already looked up and may see.
void serveRecord(const FilesDeps& d, const Request& r, Response& w, const Resource& rec);

// The TAK sync upload, search, download, metadata and deletion routes.
void FileRoutes(const RouteAdders& add, const FilesDeps& d);
// The handlers the dashboard's file routes continue with: delete by the
// path value "hash", download by the path value "uid".
Handler fileDeleteHandler(const FilesDeps& d);
Handler fileDownloadHandler(const FilesDeps& d);

}  // namespace kelb::server
