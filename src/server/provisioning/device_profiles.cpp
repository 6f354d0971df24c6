/*
 * Keeps device profiles and their file records in two collections, with uploaded content in a blob
 * store keyed by hash, and turns them into the entries of a zip. A request runs from
 * selectProfileFiles, which filters the profiles and gathers uploaded and folder files as
 * references, through keepLastByName to readProfileFiles, where content is first loaded. Writers
 * of profiles serialise on profileMu_ and writers of file records on fileMu_; remove lets go of
 * the first before it needs the second. A change hook keeps the folded names that byName searches,
 * and create relies on byName to refuse a taken name.
 */
#include "server/provisioning/device_profiles.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "server/files/resources.hpp"
#include "server/frame/reply.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

// Splits into parts and keeps them as a stack that ".." pops; on an empty stack ".." does nothing.
// "a\..\..\b/./c" becomes "b/c", and "/x" becomes "x" because the empty part before the slash is
// skipped. The parts are views into s, so s must stay unchanged until out is built.
std::optional<std::string> cleanRelPath(std::string_view text) {
  std::vector<std::string_view> parts;
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // The last part has no slash after it, so the whole rest goes and the loop ends.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  // A part that merely begins with two dots is not popped above, so "..a/b" gets this far and is
  // refused here.
  if (out.empty() || out == "." || out.starts_with("..")) return std::nullopt;
  return out;
}

// A client without groups gets only the profiles whose group list is empty, since the inner loop
// then has nothing to match.
bool profileApplies(std::span<const std::string> groups, const DeviceProfile& p) {
  if (!p.Active) return false;
  if (p.Groups.empty()) return true;
  for (const auto& g : p.Groups) {
    const std::string fg = foldCase(g);
    for (const auto& c : groups)
      if (foldCase(c) == fg) return true;
  }
  return false;
}

// Does not trim: the caller must have done so. The limit counts bytes, so 64 characters of two
// bytes each already fill it.
bool validProfileName(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > 128 || !utf8::Valid(trimmed)) return false;
  // Without the cast, a platform with signed char would see the bytes of multi-byte characters as
  // negative, hence below 0x20, and refuse every non-ASCII name.
  return std::none_of(trimmed.begin(), trimmed.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The word 5 gives "101". The words {0, 1} give 64 zeros and then "1", because zeros are cut only
// at the end. A mask with no bit set gives an empty string.
std::string groupVectorOf(std::span<const uint64_t> words) {
  std::string out;
  out.reserve(words.size() * 64);
  for (uint64_t w : words)
    for (int b = 0; b < 64; ++b) out += ((w >> b) & 1u) ? '1' : '0';
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out;
}

void keepLastByName(std::vector<ProfileFileRef>& refs) {
  std::unordered_map<std::string, size_t> last;
  // Later positions overwrite earlier ones, so each name ends up with its last index. For a, b, a
  // the map holds a=2 and b=1, and the result is b, a.
  for (size_t i = 0; i < refs.size(); ++i) last[refs[i].name] = i;
  if (last.size() == refs.size()) return;
  std::vector<ProfileFileRef> out;
  out.reserve(last.size());
  // The name is compared before its element is moved, and the map owns copies of the names, so
  // moving earlier elements does not disturb later lookups.
  for (size_t i = 0; i < refs.size(); ++i)
    if (last[refs[i].name] == i) out.push_back(std::move(refs[i]));
  refs = std::move(out);
}

DeviceProfiles::DeviceProfiles(store::Collection<DeviceProfile> profiles,
                               store::Collection<DeviceProfileFile> files,
                               std::unique_ptr<store::Blobs> blobs, std::string profilesDir)
    : profiles_(std::move(profiles)),
      files_(std::move(files)),
      blobs_(std::move(blobs)),
      profilesDir_(std::move(profilesDir)) {
  // The hook is set before the snapshot below is walked, so a change that lands between the two
  // still reaches the index. It captures this, which holds because the object is built on the heap
  // and handed out by pointer.
  profiles_.SetOnChange([this](const std::string& key, const store::Text& text, bool deleted) {
    indexName(key, text, deleted);
  });
  for (const auto& [key, text] : profiles_.Snapshot()) indexName(key, text, false);
}

// Brings one entry of the index in line with its record. A deleted, absent or undecodable record
// loses its entry, so byName cannot find it.
void DeviceProfiles::indexName(const std::string& key, const store::Text& text, bool deleted) {
  DeviceProfile p;
  const bool ok = !deleted && text && json::Decode(*text, p);
  // Decoding and folding are done before the lock is taken, so readers wait only for the map
  // update.
  std::string name = ok ? foldCase(p.Name) : std::string();
  std::unique_lock lk(namesMu_);
  if (ok)
    folded_[key] = std::move(name);
  else
    folded_.erase(key);
}

Result<std::unique_ptr<DeviceProfiles>> DeviceProfiles::openDeviceProfiles(const std::string& dataDir,
                                                                           store::Options opts) {
  // The two collections and the blob store are opened in turn, and each failure closes the
  // collections opened before it. The profiles folder is only named here; validProfileDirectories
  // creates it.
  const fs::path root(dataDir);
  auto profiles = store::OpenCataloged<DeviceProfile>(dataDir, store::catalog::kDeviceProfiles, opts);
  if (!profiles) return std::unexpected(profiles.error());
  auto files = store::OpenCataloged<DeviceProfileFile>(dataDir, store::catalog::kDeviceProfileFiles, opts);
  if (!files) {
    (void)profiles->Close();
    return std::unexpected(files.error());
  }
  auto blobs = store::Blobs::Open((root / store::catalog::kDeviceProfileFiles.blobs).string());
  if (!blobs) {
    (void)profiles->Close();
    (void)files->Close();
    return std::unexpected(blobs.error());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DeviceProfiles>(new DeviceProfiles(std::move(*profiles), std::move(*files),
                                                            std::move(*blobs), (root / "profiles").string()));
}

void DeviceProfiles::Close() {
  (void)profiles_.Close();
  (void)files_.Close();
}

std::vector<DeviceProfile> DeviceProfiles::All() const {
  return profiles_.All();
}

// Matching keys are collected under the shared lock and the records fetched after it is released.
// The index is ordered by key text, so if several profiles match, "10" is tried before "9".
std::optional<DeviceProfile> DeviceProfiles::byName(std::string_view name) const {
  const std::string want = foldCase(name);
  std::vector<std::string> keys;
  {
    std::shared_lock lk(namesMu_);
    for (const auto& [key, folded] : folded_)
      if (folded == want) keys.push_back(key);
  }
  // The index may trail a change by a moment: the record itself decides.
  for (const auto& key : keys)
    if (auto p = profiles_.Get(key); p && foldCase(p->Name) == want) return p;
  return std::nullopt;
}

std::optional<DeviceProfile> DeviceProfiles::byKey(std::string_view key) const {
  return profiles_.Get(key);
}

std::vector<DeviceProfileFile> DeviceProfiles::filesOf(int64_t profileID) const {
  std::vector<DeviceProfileFile> out;
  // Goes through the file records of all profiles on each call; code that needs many profiles uses
  // filesByProfile instead.
  for (auto& f : files_.All())
    if (f.ProfileID == profileID) out.push_back(std::move(f));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

std::optional<DeviceProfileFile> DeviceProfiles::fileByKey(std::string_view key) const {
  return files_.Get(key);
}

Result<DeviceProfile> DeviceProfiles::create(DeviceProfile p) {
  // Held from the name check to the Put, so two concurrent calls cannot both find the name free or
  // both take the same id.
  std::lock_guard lk(profileMu_);
  if (byName(p.Name)) return Fail(ErrProfileExists);
  p.ID = store::NextID(profiles_);
  const std::string key = std::to_string(p.ID);
  // Put on an existing key would overwrite that profile, so an id already in use ends the call
  // here.
  if (profiles_.Has(key)) return Fail("store: no free profile id");
  p.Updated = cot::Time::Now();
  if (auto st = profiles_.Put(key, p); !st) return std::unexpected(st.error());
  return p;
}

// The callback edits a loaded copy, so when it refuses, nothing is stored. It runs with profileMu_
// held and must not call create, change or remove on this object, because the mutex is not
// recursive.
Result<DeviceProfile> DeviceProfiles::change(int64_t id, const std::function<Status(DeviceProfile&)>& fn) {
  std::lock_guard lk(profileMu_);
  const std::string key = std::to_string(id);
  auto p = profiles_.Get(key);
  if (!p) return Fail(ErrNoSuchProfile);
  if (auto st = fn(*p); !st) return std::unexpected(st.error());
  p->Updated = cot::Time::Now();
  if (auto st = profiles_.Put(key, *p); !st) return std::unexpected(st.error());
  return std::move(*p);
}

Status DeviceProfiles::remove(const DeviceProfile& p) {
  {
    // Covers the removal of the record only; deleteFile below takes fileMu_ anew for each file.
    std::lock_guard lk(profileMu_);
    if (auto st = profiles_.Delete(std::to_string(p.ID)); !st) return st;
  }
  // The profile is gone: a file record left behind by a failure here is
  // unreachable and harmless, so the answer does not depend on it.
  for (const auto& f : filesOf(p.ID)) (void)deleteFile(f);
  return Ok();
}

// The caller must hold fileMu_ and must already have deleted or replaced its own record; otherwise
// the scan finds that record and keeps the blob. Records with equal content share one blob, so a
// single remaining user in any profile is enough to keep it.
void DeviceProfiles::releaseBlobLocked(const std::string& hash) {
  for (const auto& f : files_.All())
    if (f.Hash == hash) return;
  (void)blobs_->Delete(hash);
}

Result<DeviceProfileFile> DeviceProfiles::addFile(int64_t profileID, std::string name,
                                                  store::Blobs::Staged& staged) {
  // Taken before the commit, because until the Put below no record names the new blob. A
  // concurrent deleteFile of the same content could otherwise find it unused and delete it.
  std::lock_guard lk(fileMu_);
  auto stored = blobs_->Commit(staged);
  if (!stored) return std::unexpected(stored.error());
  DeviceProfileFile f;
  std::string replacedHash;
  for (const auto& old : filesOf(profileID)) {
    if (old.Name == name) {
      // Reusing the id makes the Put below overwrite the old record. An id still 0 after the loop
      // means that the name is new to this profile.
      f.ID = old.ID;
      replacedHash = old.Hash;
      break;
    }
  }
  if (f.ID == 0) f.ID = store::NextID(files_);
  f.ProfileID = profileID;
  f.Name = std::move(name);
  f.Hash = stored->hash;
  f.Size = stored->size;
  f.Updated = cot::Time::Now();
  if (auto st = files_.Put(std::to_string(f.ID), f); !st) {
    // Undoes the commit, unless another record, perhaps the one that was to be replaced, has the
    // same content.
    releaseBlobLocked(f.Hash);
    return std::unexpected(st.error());
  }
  // Uploading identical content again gives the same hash, which the new record still uses, so
  // there is nothing to release.
  if (!replacedHash.empty() && replacedHash != f.Hash) releaseBlobLocked(replacedHash);
  return f;
}

Status DeviceProfiles::deleteFile(const DeviceProfileFile& f) {
  std::lock_guard lk(fileMu_);
  // The record goes first: if that fails, the blob stays and the record remains readable.
  if (auto st = files_.Delete(std::to_string(f.ID)); !st) return st;
  releaseBlobLocked(f.Hash);
  return Ok();
}

namespace {

// The names in a folder, in ascending byte order; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Left in, these two would send the recursive walks back into the same folder or up to its
    // parent.
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool isRealDir(const std::string& path) {
  // lstat describes a link itself and not its target, so a link to a folder is no folder here and
  // the walks do not descend through it.
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The real path of p when it lies beneath root (itself a real path).
std::optional<std::string> beneath(const std::string& root, const std::string& p) {
  char buf[PATH_MAX];
  // Resolves every link and ".." in the path; a missing file or a dangling link fails and gives
  // none.
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  std::string_view real = buf;
  // The slash test keeps out siblings that share the prefix: with root /srv/profiles,
  // /srv/profiles-old/x starts with the root but has "-" where "/" is needed. The root itself is
  // refused too.
  if (!real.starts_with(root) || real.size() <= root.size() || real[root.size()] != '/') return std::nullopt;
  return std::string(real);
}

void walkDirs(const std::string& dir, const std::string& rel, std::vector<std::string>& out, int depth) {
  // Bounds the recursion. The start folder is depth 0, so folders down to 65 levels below it are
  // listed.
  if (depth > 64) return;
  for (const auto& n : namesIn(dir)) {
    const std::string p = dir + "/" + n;
    if (!isRealDir(p)) continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    out.push_back(r);
    walkDirs(p, r, out, depth + 1);
  }
}

void walkFiles(const std::string& root, const std::string& dir, const std::string& rel,
               std::vector<profileDirFile>& out, int depth) {
  if (depth > 64) return;
  for (const auto& n : namesIn(dir)) {
    const std::string p = dir + "/" + n;
    const std::string r = rel + "/" + n;
    if (isRealDir(p)) {
      walkFiles(root, p, r, out, depth + 1);
      continue;
    }
    // A link is followed only to a regular file that stays beneath the
    // profiles folder.
    auto real = beneath(root, p);
    if (!real) continue;
    struct stat sb;
    // Leaves out links to folders, which get past isRealDir above, as well as sockets, pipes and
    // devices.
    if (::stat(real->c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    // The entry keeps the path by which it was found, while the disk path and the time are those
    // of the resolved file.
    out.push_back({r, *real, cot::Time::FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec)});
  }
}

}  // namespace

std::vector<std::string> DeviceProfiles::validProfileDirectories() const {
  std::error_code ec;
  // Only a folder created here gets the mode 0700; an existing one keeps its own. If creation
  // fails, the walk finds nothing and the list is empty.
  if (!fs::exists(profilesDir_, ec)) {
    fs::create_directories(profilesDir_, ec);
    ::chmod(profilesDir_.c_str(), 0700);
  }
  std::vector<std::string> out;
  walkDirs(profilesDir_, "", out, 0);
  // The walk puts children right after their parent, which is not byte order of whole paths: it
  // yields a, a/b, a-b, and sorting gives a, a-b, a/b because "-" comes before "/".
  std::sort(out.begin(), out.end());
  return out;
}

// Overlapping folders such as "a" and "a/b" yield the files of "a/b" twice under the same name;
// selectProfileFiles and packageFiles drop such repeats through keepLastByName.
std::vector<profileDirFile> DeviceProfiles::profileDirectoryFiles(std::span<const std::string> dirs) const {
  std::vector<profileDirFile> out;
  char buf[PATH_MAX];
  if (dirs.empty() || !::realpath(profilesDir_.c_str(), buf)) return out;
  const std::string root = buf;
  for (const auto& d : dirs) {
    auto clean = cleanRelPath(d);
    if (!clean) continue;
    // The profile folder itself must be a real folder beneath the root: a
    // link in its path could lead anywhere.
    auto real = beneath(root, profilesDir_ + "/" + *clean);
    // Comparing with the expected path also refuses links that stay beneath the root: if a/link
    // points to b, the real path ends in b and the folder is skipped.
    if (!real || *real != root + "/" + *clean || !isRealDir(*real)) continue;
    walkFiles(root, *real, *clean, out, 0);
  }
  return out;
}

std::map<int64_t, std::vector<DeviceProfileFile>> DeviceProfiles::filesByProfile() const {
  std::map<int64_t, std::vector<DeviceProfileFile>> out;
  // A profile without files gets no entry, which is why selectProfileFiles looks it up with find.
  for (auto& f : files_.All()) out[f.ProfileID].push_back(std::move(f));
  for (auto& [id, list] : out)
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

void DeviceProfiles::uploadedRefs(const DeviceProfile& p, std::span<const DeviceProfileFile> files,
                                  cot::Time since, bool byProfileTime,
                                  std::vector<ProfileFileRef>& out) const {
  for (const auto& f : files) {
    // With since at 100, a file from 90 in a profile changed at 120 is kept when byProfileTime is
    // true and skipped when it is false. A time equal to since is kept.
    if (!since.IsZero() && f.Updated < since && (!byProfileTime || p.Updated < since)) continue;
    out.push_back({safeFileName(f.Name), f.Hash, "", f.Size});
  }
}

void DeviceProfiles::folderRefs(const DeviceProfile& p, cot::Time since,
                                std::vector<ProfileFileRef>& out) const {
  for (auto& f : profileDirectoryFiles(p.Directories)) {
    // Only the file's own time counts here; a change to the profile does not bring its older
    // folder files back.
    if (!since.IsZero() && f.modTime < since) continue;
    struct stat sb;
    // A file that vanished after the walk counts as 0 bytes; readProfileFiles later adds whatever
    // it really reads.
    const int64_t size = ::stat(f.full.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
    out.push_back({std::move(f.rel), "", std::move(f.full), size});
  }
}

std::vector<ProfileFileRef> DeviceProfiles::selectProfileFiles(bool enrollment, std::string_view tool,
                                                               std::span<const std::string> groups,
                                                               cot::Time since) const {
  std::vector<ProfileFileRef> out;
  const std::string wantTool = tool.empty() ? std::string() : foldCase(tool);
  const auto files = filesByProfile();
  for (const auto& p : profiles_.All()) {
    if (!profileApplies(groups, p)) continue;
    if (!tool.empty()) {
      // For a tool request the enrollment flag and both ApplyOn fields play no part.
      if (p.Type != "Tool" || foldCase(p.Tool) != wantTool) continue;
    } else {
      if (p.Type == "Tool") continue;
      if (enrollment ? !p.ApplyOnEnrollment : !p.ApplyOnConnect) continue;
    }
    // The order decides which file survives a name clash: folder files beat uploaded ones, and
    // later profiles beat earlier ones. Keys sort as text, so profile 9 comes after profile 10 and
    // wins.
    if (auto it = files.find(p.ID); it != files.end()) uploadedRefs(p, it->second, since, true, out);
    folderRefs(p, since, out);
  }
  keepLastByName(out);
  return out;
}

std::vector<ProfileFileRef> DeviceProfiles::packageFiles(const DeviceProfile& p) const {
  std::vector<ProfileFileRef> out;
  // The zero time switches off both age filters. Neither Active nor the groups are checked on this
  // path.
  uploadedRefs(p, filesOf(p.ID), cot::Time(), false, out);
  folderRefs(p, cot::Time(), out);
  keepLastByName(out);
  return out;
}

std::optional<std::string> DeviceProfiles::readProfileFile(const ProfileFileRef& r) const {
  // A non-empty hash marks an uploaded file; only without one is the path used.
  if (!r.hash.empty()) {
    auto got = blobs_->Read(r.hash);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  std::ifstream in(r.path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

Result<std::vector<zip::zipEntry>> DeviceProfiles::readProfileFiles(std::span<const ProfileFileRef> refs,
                                                                    int64_t limit) const {
  // Starts as the sum of the recorded sizes and is corrected upwards during the reads. A limit of
  // 0 or less disables both checks.
  int64_t total = 0;
  for (const auto& r : refs) {
    total += std::max<int64_t>(r.size, 0);
    if (limit > 0 && total > limit) return Fail(ErrProfileTooLarge);
  }
  std::vector<zip::zipEntry> out;
  out.reserve(refs.size());
  for (const auto& r : refs) {
    auto got = readProfileFile(r);
    if (!got) continue;
    // With a limit of 100 and recorded sizes of 40 and 50, total is 90; if the second file now has
    // 65 bytes, total rises to 105 and the call fails. A file that shrank or could not be read
    // does not lower total.
    std::string data = std::move(*got);
    // A file that grew since it was chosen still keeps the package bounded.
    if (limit > 0 && static_cast<int64_t>(data.size()) > r.size &&
        (total += static_cast<int64_t>(data.size()) - r.size) > limit)
      return Fail(ErrProfileTooLarge);
    out.push_back({r.name, std::move(data)});
  }
  return out;
}

Result<std::vector<zip::zipEntry>> DeviceProfiles::namedProfileFiles(bool enrollment, std::string_view tool,
                                                                     std::span<const std::string> groups,
                                                                     cot::Time since, int64_t limit) const {
  // Selection finishes before the first read, so a file deleted in between is simply left out of
  // the result.
  auto refs = selectProfileFiles(enrollment, tool, groups, since);
  return readProfileFiles(refs, limit);
}

}  // namespace kelb::server
