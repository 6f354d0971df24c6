#include "server/profiles/entries.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/files/resources.hpp"
#include "server/frame/reply.hpp"
#include "server/profiles/profiles.hpp"
#include "server/provisioning/device_profiles.hpp"

namespace kelb::server {

namespace {

// Reads contents for one profile within the byte budget of its sources: a
// file that does not fit what is left is left out and named, the files
// after it still go in when they fit.
class EntryReader {
 public:
  EntryReader(const ProfileSources& s, ProfileContent& out) : s_(s), out_(out) {}

  bool fits(int64_t size) const { return s_.limit <= 0 || size <= s_.limit - used_; }
  // Puts the content in under name when it fits, and names it as left out
  // otherwise.
  void take(std::string name, std::string data) {
    const auto size = static_cast<int64_t>(data.size());
    if (!fits(size)) return leaveOut(std::move(name), size);
    used_ += size;
    out_.files.push_back({std::move(name), std::move(data)});
  }
  void leaveOut(std::string name, int64_t size) {
    const int64_t mib = s_.limit / 1048576;
    std::string reason =
        size > s_.limit
            ? fmt::format("It is larger than the upload limit of {} MiB (limits.maxUploadMB).", mib)
            : fmt::format(
                  "It does not fit in what the files before it leave of the upload limit of {} MiB "
                  "(limits.maxUploadMB).",
                  mib);
    out_.leftOut.push_back({std::move(name), size, std::move(reason)});
  }
  // A content of the file store; missing content is left out without a word.
  void add(std::string_view name, const std::string& hash) {
    if (!s_.res) return;
    const int64_t size = s_.res->Blobs().Size(hash);
    if (size < 0) return;
    if (!fits(size)) return leaveOut(safeFileName(name), size);
    auto data = s_.res->Blobs().Read(hash);
    if (!data) return;
    take(safeFileName(name), std::move(*data));
  }

 private:
  const ProfileSources& s_;
  ProfileContent& out_;
  int64_t used_ = 0;
};

struct ScopeMatch {
  explicit ScopeMatch(const ProfileScope& scope) : uid(scope.clientUid) {
    folded.reserve(scope.groups.size());
    for (const auto& g : scope.groups) folded.push_back(foldCase(g));
  }
  // An item's client UID and group rule.
  bool item(const ProfileItem& it) const {
    if (!it.ClientUID.empty() && it.ClientUID != uid) return false;
    if (it.Group.empty()) return true;
    const std::string g = foldCase(it.Group);
    return std::find(folded.begin(), folded.end(), g) != folded.end();
  }
  std::string uid;
  std::vector<std::string> folded;
};

bool changedSince(cot::Time t, cot::Time since) {
  return since.IsZero() || t >= since;
}

void itemEntries(const ItemList& items, const ScopeMatch& m, cot::Time since,
                 const std::function<bool(const ProfileItem&)>& wanted, EntryReader& rd,
                 ProfileContent& out) {
  for (const auto& it : *items) {
    if (!wanted(it) || !m.item(it) || !changedSince(it.Updated, since)) continue;
    if (it.Kind == kItemFile) {
      rd.add(it.Name, it.Hash);
    } else {
      out.prefs.push_back({it.Key, javaClass(it.Class), it.Value});
    }
  }
}

// A stored file reaches a profile of the scope only when the scope could
// read it: no groups, or one of them shared.
bool storedFileVisible(const Resource& r, const ProfileScope& scope) {
  if (!r.Groups || r.Groups->empty()) return true;
  for (const auto& g : *r.Groups)
    if (std::find(scope.groups.begin(), scope.groups.end(), g) != scope.groups.end()) return true;
  return false;
}

}  // namespace

ProfileContent profileEntries(const ProfileSources& s, bool enrollment, const ProfileScope& scope,
                              cot::Time since) {
  ProfileContent out;
  EntryReader rd(s, out);
  const ScopeMatch m(scope);
  auto applies = [enrollment](bool e, bool c) { return enrollment ? e : c; };
  PluginList plugins;
  if (s.profiles) {
    itemEntries(
        s.profiles->ItemSnapshot(), m, since,
        [&](const ProfileItem& it) { return it.Tool.empty() && applies(it.Enrollment, it.Connection); }, rd,
        out);
    plugins = s.profiles->PluginSnapshot();
  }
  if (s.devProfiles) {
    // Counted before each is read, so a file too large is never held; one
    // that grew since it was chosen is measured again once read.
    for (const auto& r : s.devProfiles->selectProfileFiles(enrollment, "", scope.groups, since)) {
      const int64_t size = std::max<int64_t>(r.size, 0);
      if (!rd.fits(size)) {
        rd.leaveOut(r.name, size);
        continue;
      }
      if (auto data = s.devProfiles->readProfileFile(r)) rd.take(r.name, std::move(*data));
    }
  }
  if (plugins) {
    for (const auto& p : *plugins) {
      if (!applies(p.Enrollment, p.Connection) || !changedSince(p.Updated, since)) continue;
      rd.add(p.File, p.Hash);
    }
  }
  if (s.res) {
    for (const auto& r : s.res->Newest()) {
      if (!applies(r->Enrollment, r->Connection) || !changedSince(r->Submitted, since)) continue;
      if (!storedFileVisible(*r, scope)) continue;
      rd.add(r->Name, r->Hash);
    }
  }
  return out;
}

ProfileContent toolEntries(const ProfileSources& s, std::string_view tool, const ProfileScope& scope,
                           cot::Time since) {
  ProfileContent out;
  if (!s.profiles || tool.empty()) return out;
  EntryReader rd(s, out);
  const ScopeMatch m(scope);
  const std::string want = foldCase(tool);
  itemEntries(
      s.profiles->ItemSnapshot(), m, since,
      [&](const ProfileItem& it) { return !it.Tool.empty() && foldCase(it.Tool) == want; }, rd, out);
  return out;
}

}  // namespace kelb::server
