#include "server/profiles/entries.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/files/resources.hpp"
#include "server/profiles/profiles.hpp"
#include "server/provisioning/device_profiles.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Reads contents for one profile within the byte budget of its sources.
class EntryReader {
 public:
  explicit EntryReader(const ProfileSources& s) : s_(s) {}

  // The content of hash, or none when it is missing or would pass the budget.
  std::optional<std::string> read(const std::string& hash) {
    if (!s_.res) return std::nullopt;
    const int64_t size = s_.res->Blobs().Size(hash);
    if (size < 0) return std::nullopt;
    if (s_.limit > 0 && size > s_.limit - used_) return std::nullopt;
    auto data = s_.res->Blobs().Read(hash);
    if (!data) return std::nullopt;
    used_ += static_cast<int64_t>(data->size());
    return std::move(*data);
  }
  void add(std::vector<zipEntry>& out, std::string_view name, const std::string& hash) {
    if (auto data = read(hash)) out.push_back({safeFileName(name), std::move(*data)});
  }
  void charge(int64_t bytes) { used_ += bytes; }
  int64_t left() const { return s_.limit > 0 ? std::max<int64_t>(s_.limit - used_, 0) : 0; }

 private:
  const ProfileSources& s_;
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
      rd.add(out.files, it.Name, it.Hash);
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
  EntryReader rd(s);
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
    auto refs = s.devProfiles->selectProfileFiles(enrollment, "", scope.groups, since);
    // Device profile files that do not fit what is left are all left out,
    // as the device profile store refuses them together.
    int64_t total = 0;
    for (const auto& r : refs) total += std::max<int64_t>(r.size, 0);
    if (s.limit <= 0 || total <= rd.left()) {
      if (auto files = s.devProfiles->readProfileFiles(refs, s.limit > 0 ? rd.left() : 0)) {
        for (auto& f : *files) {
          rd.charge(static_cast<int64_t>(f.Data.size()));
          out.files.push_back(std::move(f));
        }
      }
    }
  }
  if (plugins) {
    for (const auto& p : *plugins) {
      if (!applies(p.Enrollment, p.Connection) || !changedSince(p.Updated, since)) continue;
      rd.add(out.files, p.File, p.Hash);
    }
  }
  if (s.res) {
    for (const auto& r : s.res->Newest()) {
      if (!applies(r->Enrollment, r->Connection) || !changedSince(r->Submitted, since)) continue;
      if (!storedFileVisible(*r, scope)) continue;
      rd.add(out.files, r->Name, r->Hash);
    }
  }
  return out;
}

ProfileContent toolEntries(const ProfileSources& s, std::string_view tool, const ProfileScope& scope,
                           cot::Time since) {
  ProfileContent out;
  if (!s.profiles || tool.empty()) return out;
  EntryReader rd(s);
  const ScopeMatch m(scope);
  const std::string want = foldCase(tool);
  itemEntries(
      s.profiles->ItemSnapshot(), m, since,
      [&](const ProfileItem& it) { return !it.Tool.empty() && foldCase(it.Tool) == want; }, rd, out);
  return out;
}

}  // namespace kelb::server
