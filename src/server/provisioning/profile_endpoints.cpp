// What TAK clients fetch of their profiles: the connection profile, the
// profile of one tool and the files of a tool's device profiles.
#include <set>

#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "server/files/files.hpp"
#include "server/frame/reply.hpp"
#include "server/provisioning/device_profile_api.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

void writeZip(Response& w, std::string data, bool download) {
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/zip");
  if (download) w.set(http::field::content_disposition, "attachment; filename=\"profile.zip\"");
  w.body() = std::move(data);
  w.prepare_payload();
}

void writeNothing(Response& w) {
  w.result(http::status::no_content);
  w.body().clear();
}

int64_t secondsAgo(const Request& r) {
  auto v = r.query("syncSecago");
  if (!v || v->empty()) return 0;
  auto n = parseInt64(*v);
  return n && *n > 0 ? *n : 0;
}

}  // namespace

cot::Time syncSince(const Request& r, cot::Time now) {
  const int64_t n = secondsAgo(r);
  if (n <= 0) return cot::Time();
  // Further back than the calendar reaches means no limit at all.
  const int64_t nowSec = now.UnixSeconds();
  if (n > nowSec + cot::Time::kUnixToInternal - 1) return cot::Time();
  return cot::Time::FromUnix(nowSec - n, now.UnixNanos() - nowSec * 1'000'000'000);
}

void DeviceProfileAPI::martiConnectionProfile(Request& r, Response& w) {
  const int64_t secs = secondsAgo(r);
  const std::string uid = r.query("clientUid").value_or("");
  // What does not fit the upload limit is left out of the package (and
  // named to the operator); the rest is sent.
  builds_.acquire();
  auto pkg = d_.buildProfile(r, false, uid, secs);
  builds_.release();
  if (!pkg) return writeText(w, 500, "could not build connection profile");
  if (!*pkg) return writeNothing(w);
  writeZip(w, std::move(**pkg), false);
}

void DeviceProfileAPI::martiToolProfile(Request& r, Response& w) {
  const std::string tool(utf8::TrimSpace(r.pathValue("tool")));
  const std::string uid = r.query("clientUid").value_or("");
  ProfileScope scope = d_.clientGroups(r.identity, uid);
  const cot::Time since = syncSince(r, cot::Time::Now());
  // The tool's own items first: its preference file, then its files; the
  // files of its device profiles follow.
  ProfileContent items;
  if (d_.toolItems && !tool.empty()) items = d_.toolItems(tool, scope, since);
  std::vector<zip::zipEntry> first;
  if (!items.prefs.empty()) {
    PrefSets sets;
    sets[std::string(kAppPrefs)] = std::move(items.prefs);
    const std::string names[] = {std::string(kAppPrefs)};
    first.push_back({"preference.pref", prefsXML(sets, names)});
  }
  for (auto& f : items.files) first.push_back(std::move(f));
  auto refs = tool.empty() ? std::vector<ProfileFileRef>{}
                           : d_.store->selectProfileFiles(false, tool, scope.groups, since);
  const auto cfg = d_.config();
  auto zip = packFiles(refs, cfg->name + " " + tool + " profile", "profile-" + safeFileName(tool) + "/",
                       std::move(first));
  if (!zip) {
    if (zip.error().Is(ErrProfileNoFiles)) return writeNothing(w);
    if (refusedTooLarge(w, zip.error(), tool)) return;
    return writeText(w, 500, "could not build the profile");
  }
  writeZip(w, std::move(*zip), true);
}

void DeviceProfileAPI::martiToolProfileFile(Request& r, Response& w) {
  const std::string tool(utf8::TrimSpace(r.pathValue("tool")));
  const std::string uid = r.query("clientUid").value_or("");
  ProfileScope scope = d_.clientGroups(r.identity, uid);
  const cot::Time since = syncSince(r, cot::Time::Now());
  // The wanted names are bounded by the query itself, and looked up in a
  // set, so a long list costs no more than reading it.
  std::set<std::string, std::less<>> wanted;
  for (const auto& [k, v] : r.queryValues()) {
    if (k != "relativePath") continue;
    for (const auto& item : splitList(v))
      if (auto clean = cleanRelPath(item)) wanted.insert(std::move(*clean));
  }
  auto listed = [&](std::string_view name) { return wanted.empty() || wanted.contains(name); };
  const std::string wantTool = foldCase(tool);
  std::vector<ProfileFileRef> refs;
  const auto files = d_.store->filesByProfile();
  for (const auto& p : d_.store->All()) {
    if (p.Type != "Tool" || foldCase(p.Tool) != wantTool || !profileApplies(scope.groups, p)) continue;
    std::vector<ProfileFileRef> mine;
    d_.store->folderRefs(p, since, mine);
    if (auto it = files.find(p.ID); it != files.end())
      d_.store->uploadedRefs(p, it->second, since, false, mine);
    for (auto& f : mine)
      if (listed(f.name)) refs.push_back(std::move(f));
  }
  keepLastByName(refs);
  const auto cfg = d_.config();
  auto zip = packFiles(refs, cfg->name + " " + tool + " files", "");
  if (!zip) {
    if (zip.error().Is(ErrProfileNoFiles)) return writeNothing(w);
    if (refusedTooLarge(w, zip.error(), tool)) return;
    return writeText(w, 500, "could not build the package");
  }
  writeZip(w, std::move(*zip), true);
}

}  // namespace kelb::server
