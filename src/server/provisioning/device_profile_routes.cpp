// The dispatcher of /Marti/api/device/profile and the administrator's
// handlers: profiles, their uploaded files and their folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/files/files.hpp"
#include "server/frame/reply.hpp"
#include "server/http/body.hpp"
#include "server/http/content.hpp"
#include "server/provisioning/device_profile_api.hpp"

namespace kelb::server {

namespace http = boost::beast::http;
namespace bj = boost::json;

namespace {

constexpr std::string_view kPrefix = "/Marti/api/device/profile";
constexpr std::string_view kProfileType = "com.bbn.marti.device.profile.model.Profile";
constexpr std::string_view kFileType = "com.bbn.marti.device.profile.model.ProfileFile";
constexpr std::string_view kStringType = "java.lang.String";
constexpr std::string_view kInvalidName = "invalid profile name";

// HEAD counts as a read, so a route tested with this helper answers HEAD through the same handler
// as GET.
bool isRead(const Request& r) {
  return r.method() == http::verb::get || r.method() == http::verb::head;
}

// Appends to the request's path parameters, so the handlers can read what profileRequest found
// through pathValue, just as if the route pattern had named it.
void setValue(Request& r, std::string_view name, std::string value) {
  r.params.emplace_back(std::string(name), std::move(value));
}

bj::array texts(std::span<const std::string> list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

bj::object fileJSON(const DeviceProfileFile& f) {
  return {{"id", f.ID}, {"profileId", f.ProfileID}, {"name", f.Name}, {"size", f.Size}};
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes above 127 on many platforms.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A member matched as record fields are: the exact key, else one that
// differs in case only; null counts as absent.
const bj::value* member(const bj::object& o, std::string_view key) {
  // The exact key decides even when its value is null: {"name": null, "Name": "x"} yields null
  // here, the search by case is skipped, and the member counts as absent. Without an exact key,
  // the first match in the object's order wins.
  const bj::value* v = o.if_contains(key);
  if (!v) {
    for (const auto& kv : o)
      if (equalFoldASCII(kv.key(), key)) {
        v = &kv.value();
        break;
      }
  }
  return v && !v->is_null() ? v : nullptr;
}

// All or nothing: one element that is not a string rejects the whole list. An empty array gives an
// empty list, which differs from nullopt, and devProfileUpdate relies on that to let a caller
// clear the groups.
std::optional<std::vector<std::string>> textList(const bj::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

void writeEmpty(Response& w) {
  w.result(http::status::ok);
  w.body().clear();
  // Must follow the clearing of the body, since it sets the length header from the body as it
  // stands at this point.
  w.prepare_payload();
}

}  // namespace

DeviceProfileAPI::DeviceProfileAPI(DeviceProfileDeps d) : d_(std::move(d)) {}

int64_t DeviceProfileAPI::limit() const {
  // The configuration is fetched anew on each call, so no limit is cached in the object. The
  // returned pointer lives until the end of the full expression, which keeps the reference valid
  // while uploadLimit runs.
  return uploadLimit(*d_.config());
}

void DeviceProfileAPI::writeEnvelope(Response& w, int status, std::string_view type, bj::value data) const {
  writeJSON(w, status, d_.envelope(type, std::move(data)));
}

// Errors travel in the same envelope as results, with the type "error" and the message as the
// data, so a client parses one shape and tells them apart by status and type.
void DeviceProfileAPI::writeError(Response& w, int status, std::string_view message) const {
  writeEnvelope(w, status, "error", bj::string(message));
}

namespace {

// The operations under the prefix, told apart by method and path alone, so
// that the level an operation needs is known from the request's header.
enum class ProfileOp {
  Unknown,
  List,
  Connection,
  ValidDirectories,
  Tool,
  ToolFile,
  Get,
  Update,
  Create,
  Delete,
  Files,
  AddFile,
  GetFile,
  DeleteFile,
  Directories,
  SetDirectories,
  Send,
  MissionPackage,
};

// The names are views of string literals and need no owner. The values are owned copies, because
// the segments they come from are local to profileRequest.
struct ProfileRequest {
  ProfileOp op = ProfileOp::Unknown;
  std::vector<std::pair<std::string_view, std::string>> values;  // path values it names
};

// Classifies by the number of segments under the prefix, then by fixed words, then by method. It
// depends on the request's header alone and changes nothing, so the header check and dispatch can
// both call it and reach the same operation.
ProfileRequest profileRequest(const Request& r) {
  const std::vector<std::string> seg = pathSegments(r, kPrefix);
  const auto m = r.method();
  const size_t n = seg.size();
  ProfileRequest q;
  auto is = [&](ProfileOp op) {
    q.op = op;
    return q;
  };
  if (n == 0 && isRead(r)) return is(ProfileOp::List);
  // The fixed words are tested before profile names, so a read of "connection" or "directories"
  // never means a profile of that name. Other methods fall through: PUT .../directories is Update
  // with the name "directories".
  if (n == 1 && seg[0] == "connection" && isRead(r)) return is(ProfileOp::Connection);
  if (n == 1 && seg[0] == "directories" && isRead(r)) return is(ProfileOp::ValidDirectories);
  // With "tool" first, two segments give Tool and three give ToolFile, the third having to be
  // "file". GET .../tool/files is therefore Tool with the tool "files", not the file list of a
  // profile named "tool". GET .../tool/file/7 does not match here and ends as GetFile for the
  // profile "tool" and id "7".
  if (n >= 2 && n <= 3 && seg[0] == "tool" && isRead(r) && (n == 2 || seg[2] == "file")) {
    q.values.emplace_back("tool", seg[1]);
    return is(n == 2 ? ProfileOp::Tool : ProfileOp::ToolFile);
  }
  // From here on the first segment is taken as a profile name. It is recorded before the operation
  // is known, so an Unknown result may carry a value too.
  if (n >= 1) q.values.emplace_back("name", seg[0]);
  if (n == 1) {
    if (m == http::verb::get) return is(ProfileOp::Get);
    if (m == http::verb::put) return is(ProfileOp::Update);
    if (m == http::verb::post) return is(ProfileOp::Create);
    if (m == http::verb::delete_) return is(ProfileOp::Delete);
  }
  if (n == 2 && seg[1] == "files" && isRead(r)) return is(ProfileOp::Files);
  if (n == 2 && seg[1] == "file" && m == http::verb::put) return is(ProfileOp::AddFile);
  if (n == 3 && seg[1] == "file" && (isRead(r) || m == http::verb::delete_)) {
    q.values.emplace_back("id", seg[2]);
    return is(isRead(r) ? ProfileOp::GetFile : ProfileOp::DeleteFile);
  }
  if (n == 2 && seg[1] == "directories" && (isRead(r) || m == http::verb::delete_))
    return is(ProfileOp::Directories);
  // The whole list of folders is one path segment; devProfileDirectories splits it with splitList.
  if (n == 3 && seg[1] == "directories" && m == http::verb::put) {
    q.values.emplace_back("dirs", seg[2]);
    return is(ProfileOp::SetDirectories);
  }
  if (n == 2 && seg[1] == "send" && m == http::verb::post) return is(ProfileOp::Send);
  if (n == 2 && seg[1] == "missionpackage" && isRead(r)) return is(ProfileOp::MissionPackage);
  return is(ProfileOp::Unknown);
}

// The profiles a client fetches for itself are for any client; managing
// profiles is an administrator's. A path that names no operation is
// answered as unknown to any client.
Access levelOf(ProfileOp op) {
  // The client operations are listed and the rest fall to the default, so an operation added to
  // ProfileOp without a line here needs an administrator until someone decides otherwise.
  switch (op) {
    case ProfileOp::Unknown:
    case ProfileOp::Connection:
    case ProfileOp::Tool:
    case ProfileOp::ToolFile:
    case ProfileOp::MissionPackage:
      return Access::Client;
    default:
      return Access::Admin;
  }
}

}  // namespace

void DeviceProfileAPI::Routes(const std::shared_ptr<DeviceProfileAPI>& api, RouteTable& t) {
  // A copy of the config function, which bodyLimit calls per use, so the cap follows the current
  // configuration. The other callbacks capture the shared pointer and so keep the API object alive
  // as long as the route table holds them.
  auto cfg = api->d_.config;
  // The guard of each operation's own level runs on the header, before a
  // byte of an upload is read: a plain user gets no 100 Continue and no
  // spooled body for an administrator's operation, and a path that names
  // none is answered unknown with its body unread as well.
  RouteOptions opts{.name = "deviceProfileRouter",
                    .bodyLimit = [cfg] { return uploadBodyCap(*cfg()); },
                    .blocking = true,
                    .streamBody = true,
                    .beforeBody =
                        [api](Request& r, Response& w) {
                          // Runs the guard first, even for an unknown path, which levelOf puts at
                          // client level; a caller who fails the guard thus never gets the
                          // unknown-route answer. Returning false means that the response has been
                          // written already and the handler must not run.
                          const ProfileOp op = profileRequest(r).op;
                          if (!api->d_.guard(levelOf(op), r, w)) return false;
                          if (op != ProfileOp::Unknown) return true;
                          api->d_.martiUnknown(w, r);
                          return false;
                        }};
  Handler h = [api](Request& r, Response& w) { api->dispatch(r, w); };
  // Registered bare and with a trailing slash, so that the list at the prefix itself and the
  // longer paths below it reach the same handler with the same options.
  t.handle(kPrefix, h, opts);
  t.handle(std::string(kPrefix) + "/", h, opts);
  // One handler serves the prefix; the table states the levels its guard
  // takes from levelOf.
  static constexpr std::string_view kClientDocs[] = {
      "GET /Marti/api/device/profile/connection",
      "GET /Marti/api/device/profile/tool/{toolName}",
      "GET /Marti/api/device/profile/tool/{toolName}/file",
      "GET /Marti/api/device/profile/{name}/missionpackage",
      "HEAD /Marti/api/device/profile/{name}/missionpackage",
  };
  // These lists are written by hand and not derived from ProfileOp. A new operation needs a case
  // in profileRequest, levelOf and dispatch, and a line in the list that matches its level.
  static constexpr std::string_view kAdminDocs[] = {
      "GET /Marti/api/device/profile",
      "GET /Marti/api/device/profile/directories",
      "GET /Marti/api/device/profile/{name}",
      "PUT /Marti/api/device/profile/{name}",
      "POST /Marti/api/device/profile/{name}",
      "DELETE /Marti/api/device/profile/{name}",
      "GET /Marti/api/device/profile/{name}/files",
      "PUT /Marti/api/device/profile/{name}/file",
      "GET /Marti/api/device/profile/{name}/file/{id}",
      "DELETE /Marti/api/device/profile/{name}/file/{id}",
      "GET /Marti/api/device/profile/{name}/directories",
      "PUT /Marti/api/device/profile/{name}/directories/{directories}",
      "DELETE /Marti/api/device/profile/{name}/directories",
      "POST /Marti/api/device/profile/{name}/send",
  };
  for (auto doc : kClientDocs) t.document(Access::Client, doc, "deviceProfileRouter");
  for (auto doc : kAdminDocs) t.document(Access::Admin, doc, "deviceProfileRouter");
  // These two routes lie outside the prefix, so neither beforeBody nor profileRequest sees them;
  // their level comes from the adder. The second pattern names its value "tool", the same name
  // that profileRequest uses, so one handler can serve both paths.
  auto client = t.adder(Access::Client);
  client(
      "GET /api/connection", [api](Request& r, Response& w) { api->martiConnectionProfile(r, w); },
      {.name = "martiConnectionProfile", .summary = "The connection profile of a client", .blocking = true});
  client("GET /Marti/api/tls/profile/tool/{tool}/file",
         [api](Request& r, Response& w) { api->martiToolProfileFile(r, w); },
         {.name = "martiToolProfileFile", .summary = "The device profile files of a tool", .blocking = true});
}

// Runs only after the route's header check (beforeBody), which signed the
// caller in at the operation's level: the frame calls it before the body,
// or before the handler when it did not run then.
void DeviceProfileAPI::dispatch(Request& r, Response& w) {
  // Parsed again instead of being handed over from the header check. The values must be in the
  // request before the switch, because the handlers look them up by name. The switch has no
  // default, which lets a compiler warn about an operation without a case.
  ProfileRequest q = profileRequest(r);
  for (auto& [name, value] : q.values) setValue(r, name, std::move(value));
  switch (q.op) {
    case ProfileOp::Unknown:
      return d_.martiUnknown(w, r);
    case ProfileOp::List:
      return devProfileList(r, w);
    case ProfileOp::Connection:
      return martiConnectionProfile(r, w);
    case ProfileOp::ValidDirectories:
      return devProfileValidDirectories(r, w);
    case ProfileOp::Tool:
      return martiToolProfile(r, w);
    case ProfileOp::ToolFile:
      return martiToolProfileFile(r, w);
    case ProfileOp::Get:
      return devProfileGet(r, w);
    case ProfileOp::Update:
      return devProfileUpdate(r, w);
    case ProfileOp::Create:
      return devProfileCreate(r, w);
    case ProfileOp::Delete:
      return devProfileDelete(r, w);
    case ProfileOp::Files:
      return devProfileFiles(r, w);
    case ProfileOp::AddFile:
      return devProfileAddFile(r, w);
    case ProfileOp::GetFile:
      return devProfileGetFile(r, w);
    case ProfileOp::DeleteFile:
      return devProfileDeleteFile(r, w);
    case ProfileOp::Directories:
    case ProfileOp::SetDirectories:
      return devProfileDirectories(r, w);
    case ProfileOp::Send:
      return devProfileSend(r, w);
    case ProfileOp::MissionPackage:
      return devProfileMissionPackage(r, w);
  }
}

// The mask function is optional: without it groupVector is built from an empty mask, while
// groupNames still lists the stored names. A profile whose update time is zero gets an empty
// string instead of a date.
boost::json::object DeviceProfileAPI::profileJSON(const DeviceProfile& p) const {
  GroupMask mask = d_.mask ? d_.mask(p.Groups) : GroupMask{};
  return {{"id", p.ID},
          {"name", p.Name},
          {"active", p.Active},
          {"applyOnEnrollment", p.ApplyOnEnrollment},
          {"applyOnConnect", p.ApplyOnConnect},
          {"type", p.Type},
          {"updated", p.Updated.IsZero() ? std::string() : isoTime(p.Updated.ToSys())},
          {"tool", p.Tool},
          {"groupNames", texts(p.Groups)},
          {"groupVector", groupVectorOf(mask.Words())}};
}

// On an empty result the 404 has been written, so the caller only returns. The profile is a copy
// taken at lookup; edits go through the store's change with its id, and another request may alter
// or delete the profile in the meantime.
std::optional<DeviceProfile> DeviceProfileAPI::loadDeviceProfile(Response& w, const Request& r) {
  const std::string name = r.pathValue("name");
  auto p = d_.store->byName(name);
  if (!p) writeError(w, 404, "no profile named " + name);
  return p;
}

void DeviceProfileAPI::devProfileList(Request&, Response& w) {
  auto all = d_.store->All();
  // Sorted by id so that the order of the answer does not depend on how the store returns its
  // profiles.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  bj::array list;
  for (const auto& p : all) list.push_back(profileJSON(p));
  writeEnvelope(w, 200, kProfileType, std::move(list));
}

void DeviceProfileAPI::devProfileGet(Request& r, Response& w) {
  if (auto p = loadDeviceProfile(w, r)) writeEnvelope(w, 200, kProfileType, profileJSON(*p));
}

// Everything comes from the path and the query; the body is not read. "group" may be given several
// times and each value may itself be a list, so all of them are gathered into one.
void DeviceProfileAPI::devProfileCreate(Request& r, Response& w) {
  const std::string raw = r.pathValue("name");
  const std::string name(utf8::TrimSpace(raw));
  if (!validProfileName(name)) return writeError(w, 400, kInvalidName);
  DeviceProfile p;
  p.Name = name;
  p.Active = true;
  for (const auto& [k, v] : r.queryValues()) {
    if (k != "group") continue;
    for (auto& g : splitList(v)) p.Groups.push_back(std::move(g));
  }
  p.Type = r.query("type").value_or("");
  if (p.Type.empty()) p.Type = "Connection";
  p.Tool = r.query("tool").value_or("");
  // The type sets the two flags at creation, compared case-sensitively. No type becomes
  // "Connection" and applies on connect; "Enrollment" applies on enrollment only; any other type
  // sets neither flag.
  p.ApplyOnEnrollment = p.Type == "Enrollment";
  p.ApplyOnConnect = p.Type == "Connection";
  auto made = d_.store->create(std::move(p));
  if (!made) {
    // A name already taken is reported by create itself, so no lookup is made beforehand, and it
    // becomes a 409 rather than a 500.
    if (made.error().Is(ErrProfileExists)) return writeError(w, 409, made.error().message());
    return writeError(w, 500, made.error().message());
  }
  writeEnvelope(w, 200, kProfileType, profileJSON(*made));
}

// A partial update: a member that is absent or null leaves its field as it is. The members are
// first read into optionals, any wrong type ending in a 400, and then applied together inside one
// change.
void DeviceProfileAPI::devProfileUpdate(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  auto body = bodyText(r, kJSONBodyLimit);
  boost::system::error_code ec;
  // Parsing reports through the error code instead of throwing. An unreadable body leaves a null
  // value, so the next line answers a missing body, bad JSON and a non-object alike.
  bj::value v = body ? bj::parse(*body, ec) : bj::value();
  if (!body || ec || !v.is_object()) return writeError(w, 400, "expected a JSON profile");
  const bj::object& o = v.as_object();
  // Every member is checked before anything changes.
  std::optional<std::string> rename;
  if (const bj::value* n = member(o, "name")) {
    if (!n->is_string()) return writeError(w, 400, "expected a JSON profile");
    std::string t(utf8::TrimSpace(std::string_view(n->as_string())));
    // A blank name means no rename, not an error.
    if (!t.empty()) {
      if (!validProfileName(t)) return writeError(w, 400, kInvalidName);
      rename = std::move(t);
    }
  }
  std::optional<bool> flags[3];
  // The order of the keys is tied to the indexes 0, 1 and 2 used when the flags are applied below;
  // change both together.
  const char* flagKeys[3] = {"active", "applyOnEnrollment", "applyOnConnect"};
  for (int i = 0; i < 3; ++i) {
    if (const bj::value* b = member(o, flagKeys[i])) {
      if (!b->is_bool()) return writeError(w, 400, "expected a JSON profile");
      flags[i] = b->as_bool();
    }
  }
  std::optional<std::string> type, tool;
  for (auto [key, out] : {std::pair{"type", &type}, std::pair{"tool", &tool}}) {
    if (const bj::value* s = member(o, key)) {
      if (!s->is_string()) return writeError(w, 400, "expected a JSON profile");
      *out = std::string(s->as_string());
    }
  }
  std::optional<std::vector<std::string>> groups;
  const bj::value* g = member(o, "groupNames");
  // "groups" is consulted only when "groupNames" is absent or null. An empty list in either one
  // clears the profile's groups.
  if (!g) g = member(o, "groups");
  if (g) {
    groups = textList(*g);
    if (!groups) return writeError(w, 400, "expected a JSON profile");
  }
  if (rename) {
    // Comparing ids lets a profile keep its own name. This early check answers the common conflict
    // before a change is started; the one inside the change is what decides.
    auto other = d_.store->byName(*rename);
    if (other && other->ID != p->ID) return writeError(w, 409, Error(ErrProfileExists).message());
  }
  auto saved = d_.store->change(p->ID, [&](DeviceProfile& x) -> Status {
    if (rename) {
      // Checked again under the writers' lock: a creation may have come in between.
      auto other = d_.store->byName(*rename);
      if (other && other->ID != x.ID) return Fail(ErrProfileExists);
      x.Name = *rename;
    }
    if (flags[0]) x.Active = *flags[0];
    if (flags[1]) x.ApplyOnEnrollment = *flags[1];
    if (flags[2]) x.ApplyOnConnect = *flags[2];
    // An empty type is ignored, whereas an empty tool is stored and so clears the field. Unlike
    // creation, a new type does not touch the apply flags; a caller who wants them changed has to
    // send them.
    if (type && !type->empty()) x.Type = *type;
    if (tool) x.Tool = *tool;
    if (groups) x.Groups = *groups;
    return Ok();
  });
  if (!saved) {
    if (saved.error().Is(ErrProfileExists)) return writeError(w, 409, saved.error().message());
    // Reached when the profile was deleted after it was loaded above. The message uses the name
    // from the path, as loadDeviceProfile does.
    if (saved.error().Is(ErrNoSuchProfile))
      return writeError(w, 404, "no profile named " + r.pathValue("name"));
    return writeError(w, 500, saved.error().message());
  }
  writeEnvelope(w, 200, kProfileType, profileJSON(*saved));
}

void DeviceProfileAPI::devProfileDelete(Request& r, Response& w) {
  const std::string key = r.pathValue("name");
  // The name first: a profile named "3" is not the profile whose id is 3.
  auto p = d_.store->byName(key);
  // Falls back to the store's key lookup, so deletion also accepts an id. The other handlers here
  // that go through loadDeviceProfile take names only.
  if (!p) p = d_.store->byKey(key);
  if (!p) return writeError(w, 404, Error(ErrNoSuchProfile).message());
  if (auto st = d_.store->remove(*p); !st) return writeError(w, 500, st.error().message());
  writeEmpty(w);
}

void DeviceProfileAPI::devProfileFiles(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  bj::array list;
  for (const auto& f : d_.store->filesOf(p->ID)) list.push_back(fileJSON(f));
  writeEnvelope(w, 200, kFileType, std::move(list));
}

void DeviceProfileAPI::devProfileAddFile(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  const std::string given = r.query("filename").value_or("");
  // Checked before the body is staged, so a request without a file name stores nothing.
  if (given.empty()) return writeError(w, 400, "filename is required");
  // One snapshot of the configuration supplies both the cap on the body and the limit on the
  // staged content, so a reload in between cannot mix old and new values.
  const auto cfg = d_.config();
  auto staged =
      d_.store->Blobs().Stage(bodySource(r, static_cast<int64_t>(uploadBodyCap(*cfg))), uploadLimit(*cfg));
  if (!staged) return writeError(w, 400, staged.error().message());
  auto f = d_.store->addFile(p->ID, safeFileName(given), *staged);
  if (!f) return writeError(w, 500, f.error().message());
  // Clients that synchronise by time receive the profile's files again.
  (void)d_.store->change(p->ID, [](DeviceProfile&) { return Ok(); });
  writeEnvelope(w, 200, kFileType, fileJSON(*f));
}

void DeviceProfileAPI::devProfileGetFile(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  auto f = d_.store->fileByKey(r.pathValue("id"));
  // The file is looked up among the files of all profiles, so its owner has to be compared with
  // the profile in the path. Otherwise an id from one profile would work under another's name.
  if (!f || f->ProfileID != p->ID) return writeError(w, 404, "no such file in this profile");
  const std::string path = d_.store->Blobs().Path(f->Hash);
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sb;
  // The order matters: fstat runs only on an open descriptor, and sb is read only once fstat has
  // filled it. Something other than a regular file, such as a folder, counts as missing data.
  if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    // On this path no ContentFile has taken the descriptor yet, so it must be closed by hand or it
    // would leak.
    if (fd >= 0) ::close(fd);
    return writeError(w, 404, "file data missing");
  }
  // Conditional requests compare with the upload time, not the blob's:
  // one blob may serve files uploaded at different times.
  auto file =
      std::make_shared<const ContentFile>(fd, static_cast<int64_t>(sb.st_size), f->Updated.UnixSeconds());
  // A neutral type together with an attachment disposition makes a browser save the file rather
  // than display it, whatever was uploaded.
  w.set(http::field::content_type, "application/octet-stream");
  w.set(http::field::content_disposition, attachmentDisposition(safeFileName(f->Name)));
  serveContent(r, w, std::move(file));
}

void DeviceProfileAPI::devProfileDeleteFile(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  auto f = d_.store->fileByKey(r.pathValue("id"));
  if (!f || f->ProfileID != p->ID) return writeError(w, 404, "no such file in this profile");
  // The empty change after a successful deletion serves the same purpose as the one after an
  // upload: clients that synchronise by time see the profile as changed.
  if (auto st = d_.store->deleteFile(*f); !st) return writeError(w, 500, st.error().message());
  (void)d_.store->change(p->ID, [](DeviceProfile&) { return Ok(); });
  writeEmpty(w);
}

void DeviceProfileAPI::devProfileValidDirectories(Request&, Response& w) {
  auto dirs = d_.store->validProfileDirectories();
  // No folders on disk is answered with null, not an empty array. A profile without chosen
  // folders, by contrast, gets an empty array from devProfileDirectories.
  writeEnvelope(w, 200, kStringType, dirs.empty() ? bj::value(nullptr) : bj::value(texts(dirs)));
}

// Serves two operations, Directories and SetDirectories, and tells them apart by method: DELETE
// clears the selection, PUT replaces it, and a read returns it.
void DeviceProfileAPI::devProfileDirectories(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  if (r.method() == http::verb::delete_) {
    (void)d_.store->change(p->ID, [](DeviceProfile& x) {
      x.Directories.clear();
      return Ok();
    });
    return writeEmpty(w);
  }
  if (r.method() != http::verb::put) return writeEnvelope(w, 200, kStringType, texts(p->Directories));
  // The binary search below needs this list in ascending string order; an unsorted list would make
  // it reject folders that exist.
  const auto onDisk = d_.store->validProfileDirectories();
  std::vector<std::string> dirs;
  for (const auto& item : splitList(r.pathValue("dirs"))) {
    // Each item is normalised before the comparison, and the normalised form is what gets stored,
    // while the error quotes the item as sent. One bad item refuses the request before anything is
    // saved.
    auto clean = cleanRelPath(item);
    if (!clean || !std::binary_search(onDisk.begin(), onDisk.end(), *clean))
      return writeError(w, 400, "not a profile directory: " + item);
    dirs.push_back(std::move(*clean));
  }
  auto saved = d_.store->change(p->ID, [&](DeviceProfile& x) {
    // Copied, not moved, because the same list is written into the answer afterwards.
    x.Directories = dirs;
    return Ok();
  });
  if (!saved) return writeError(w, 500, saved.error().message());
  writeEnvelope(w, 200, kStringType, texts(dirs));
}

}  // namespace kelb::server
