// The administrator's view of the app repository: profile items (values and
// files pushed to devices) and ATAK plugin packages, whose upload reads the
// APK's own manifest. Their contents lie in the file store beside the
// stored files; what no record names any more is removed.
#include <algorithm>
#include <mutex>

#include <boost/json/array.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/frame/reply.hpp"
#include "server/http/body.hpp"
#include "server/profiles/apk.hpp"
#include "server/profiles/profiles.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace {

// The text after the last "/" or "\".
std::string_view profileLastElement(std::string_view name) {
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return name;
}

bool pluginFieldHasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The query's text fields of a package upload.
constexpr std::string_view kPluginFields[] = {"file",       "platform",  "type",       "package",
                                              "name",       "version",   "revision",   "description",
                                              "osRequired", "takPrereq", "atakVersion"};

}  // namespace

void Dashboard::apiProfiles(Request&, Response& w) {
  Profiles* p = d_.profileStore ? d_.profileStore() : nullptr;
  writeJSON(w, 200, p ? p->Items() : std::vector<ProfileItem>{});
}

void Dashboard::apiProfileCreate(Request& r, Response& w) {
  Profiles* p = d_.profileStore ? d_.profileStore() : nullptr;
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  if (!p || !fd.res) return apiError(w, 503, "the app repository is not open");
  ProfileItem it;
  if (auto st = decodeBody(r, it); !st) return apiError(w, 400, st.error());
  if (!it.Kind.empty() && it.Kind != kItemPref && it.Kind != kItemFile)
    return apiError(w, 400, "kind must be pref or file");
  if (it.Kind != kItemFile) {
    if (utf8::TrimSpace(it.Key).empty()) return apiError(w, 400, "a preference key is required");
    auto [stored, st] = p->PutItem(std::move(it));
    if (!st) return apiError(w, 500, st.error());
    return writeJSON(w, 200, stored);
  }
  // The name becomes a file name inside the packages devices unpack.
  if (!it.Name.empty()) it.Name = safeFileName(profileLastElement(it.Name));
  it.Hash = ascii::Lower(it.Hash);
  // Checked and stored under the content's lock: a file deleted meanwhile
  // then either finds the item naming the content, or the item finds no
  // content.
  std::unique_lock lk(fd.res->lockFor(it.Hash));
  if (!store::ValidHash(it.Hash) || !fd.res->Blobs().Exists(it.Hash))
    return apiError(w, 400, "upload the file first and pass its hash");
  auto [stored, st] = p->PutItem(std::move(it));
  if (!st) return apiError(w, 500, st.error());
  lk.unlock();
  writeJSON(w, 200, stored);
}

void Dashboard::apiProfileDelete(Request& r, Response& w) {
  Profiles* p = d_.profileStore ? d_.profileStore() : nullptr;
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  if (!p) return apiError(w, 503, "the app repository is not open");
  const std::string id = r.pathValue("id");
  std::string hash;
  const ItemList items = p->ItemSnapshot();
  for (const ProfileItem& it : *items) {
    if (it.ID == id) hash = it.Hash;
  }
  if (auto st = p->DeleteItem(id); !st) return apiError(w, 500, st.error());
  if (fd.res && !hash.empty()) {
    if (auto st = fd.res->ReleaseBlob(ascii::Lower(hash)); !st)
      d_.log.Warn("profile item content not removed", {{"hash", hash}, {"err", st.error()}});
  }
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

void Dashboard::apiPlugins(Request&, Response& w) {
  Profiles* p = d_.profileStore ? d_.profileStore() : nullptr;
  writeJSON(w, 200, p ? p->Plugins() : std::vector<Plugin>{});
}

void Dashboard::apiPluginUpload(Request& r, Response& w) {
  Profiles* p = d_.profileStore ? d_.profileStore() : nullptr;
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  if (!p || !fd.res) return apiError(w, 503, "the app repository is not open");
  // The fields go into the repository index devices read line by line.
  for (std::string_view f : kPluginFields) {
    if (pluginFieldHasControl(r.query(f).value_or("")))
      return apiError(w, 400, "plugin fields cannot contain control characters");
  }
  auto up = readUpload(fd, r);
  if (!up) return apiError(w, up.error().Is(ErrBodyTooLarge) ? 413 : 400, up.error());
  struct Finish {
    Upload& u;
    ~Finish() { u.finish(); }
  } finishing{*up};
  const std::shared_ptr<const Config> cfg = config();
  store::Blobs& blobs = fd.res->Blobs();
  auto staged = blobs.Stage(up->reader, uploadLimit(*cfg));
  if (!staged) return apiError(w, uploadFailureStatus(staged.error(), 400), staged.error());
  const store::Stored content = staged->stored();
  auto q = [&r](std::string_view name) { return r.query(name).value_or(""); };
  const std::string given = up->name == "." ? std::string() : up->name;
  const std::string fileName =
      safeFileName(firstNonEmpty(q("file"), given, content.hash.substr(0, 12) + ".apk"));

  std::string replacedHash, replacedIcon;
  Plugin stored;
  {
    // Placed, read and named by its record under the content's lock, as
    // the file intake does: a release of the same bytes meanwhile then
    // sees the record.
    std::unique_lock lk(fd.res->lockFor(content.hash));
    auto placed = blobs.Commit(*staged);
    if (!placed) return apiError(w, 400, placed.error());
    auto drop = [&] {
      if (!fd.res->BlobKept(content.hash)) (void)blobs.Delete(content.hash);
    };
    const apkDetails apk = apkInfo(blobs.Path(content.hash));
    Plugin pl;
    pl.Platform = firstNonEmpty(q("platform"), std::string("Android"));
    pl.Type = firstNonEmpty(q("type"), std::string("plugin"));
    pl.Package = firstNonEmpty(q("package"), apk.Package);
    pl.Name = firstNonEmpty(q("name"), apk.Label, std::string(nameWithoutExtension(fileName)));
    pl.Version = firstNonEmpty(q("version"), apk.VersionName, std::string("1.0"));
    pl.Revision = firstNonEmpty(q("revision"), apk.VersionCode, std::string("1"));
    pl.File = fileName;
    pl.Hash = content.hash;
    pl.Size = content.size;
    pl.Description = q("description");
    pl.OSRequired = firstNonEmpty(q("osRequired"), apk.MinSDK);
    pl.TAKPrereq = q("takPrereq");
    pl.ATAKVersion = q("atakVersion");
    pl.Enrollment = boolParam(r, "enrollment");
    pl.Connection = boolParam(r, "connection");
    if (pl.Package.empty()) {
      drop();
      return apiError(w, 400, "could not read the package name from the APK; pass ?package=");
    }
    // One package per ATAK version: a newer build takes the older one's id.
    // Found and stored under one lock, so that two uploads at once keep one.
    std::lock_guard plk(pluginMu_);
    const PluginList plugins = p->PluginSnapshot();
    for (const Plugin& old : *plugins) {
      if (old.Package == pl.Package && old.ATAKVersion == pl.ATAKVersion) {
        pl.ID = old.ID;
        replacedHash = old.Hash;
        replacedIcon = old.IconHash;
      }
    }
    auto [out, st] = p->PutPlugin(std::move(pl));
    if (!st) {
      drop();
      return apiError(w, 500, st.error());
    }
    stored = std::move(out);
  }
  for (const std::string& h : {replacedHash, replacedIcon}) {
    if (h.empty() || h == stored.Hash) continue;
    if (auto st = fd.res->ReleaseBlob(ascii::Lower(h)); !st)
      d_.log.Warn("replaced plugin content not removed", {{"hash", h}, {"err", st.error()}});
  }
  d_.log.Info("plugin published to update server",
              {{"package", stored.Package}, {"version", stored.Version}});
  writeJSON(w, 200, stored);
}

void Dashboard::apiPluginDelete(Request& r, Response& w) {
  Profiles* p = d_.profileStore ? d_.profileStore() : nullptr;
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  if (!p) return apiError(w, 503, "the app repository is not open");
  const std::string id = r.pathValue("id");
  std::vector<std::string> hashes;
  const PluginList plugins = p->PluginSnapshot();
  for (const Plugin& pl : *plugins) {
    if (pl.ID == id) hashes = {pl.Hash, pl.IconHash};
  }
  if (auto st = p->DeletePlugin(id); !st) return apiError(w, 500, st.error());
  if (fd.res) {
    for (const std::string& h : hashes) {
      if (h.empty()) continue;
      if (auto st = fd.res->ReleaseBlob(ascii::Lower(h)); !st)
        d_.log.Warn("plugin content not removed", {{"hash", h}, {"err", st.error()}});
    }
  }
  writeJSON(w, 200, boost::json::value{{"ok", true}});
}

}  // namespace kelb::server
