// A mission as a TAK mission package: the archive download, the package
// sent to contacts as a data package, and the copy of a mission under a
// new name. The package is written into a spool file with every file read
// from the blob store in pieces, so memory stays bounded whatever the
// mission holds.
#include <algorithm>
#include <unordered_map>

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/frame/reply.hpp"
#include "server/http/content.hpp"
#include "server/identity/password.hpp"
#include "server/missions/api.hpp"
#include "server/provisioning/packages.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace bjson = boost::json;
namespace http = boost::beast::http;

namespace {

constexpr ErrorId ErrCopyExists{"a mission with that name already exists"};
// Contacts one send may name: each gets the announcement as one dest.
constexpr size_t kMaxSendContacts = 1000;
constexpr size_t kCopyChunk = size_t{1} << 16;

// The entry names of one package. A name is kept for the first thing
// written under it; the same thing again is not written twice, anything
// else gets "-2", "-3" ... before its extension.
class EntryNames {
 public:
  // The name to write under, or none when this content is there already.
  std::optional<std::string> place(const std::string& name, const std::string& identity) {
    auto [it, fresh] = used_.try_emplace(name, identity);
    if (fresh) return name;
    if (it->second == identity) return std::nullopt;
    const size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
      dot = name.size();
    for (size_t n = 2;; ++n) {
      std::string next = name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
      auto [at, added] = used_.try_emplace(next, identity);
      if (added) return next;
      if (at->second == identity) return std::nullopt;
    }
  }

 private:
  std::unordered_map<std::string, std::string> used_;
};

struct PlannedEntry {
  std::string name;
  std::string hash;  // a file's blob; empty for an item
  int64_t size = 0;
  std::string cot;  // an item's stored event
};

// The mission JSON in a "Mission" envelope's list, with what the caller
// adds to it.
bjson::array oneMission(bjson::object view) {
  bjson::array list;
  list.push_back(std::move(view));
  return list;
}

}  // namespace

Result<std::shared_ptr<const ContentFile>> MissionAPI::missionArchiveFile(const Mission& m) const {
  Resources* res = d_.files ? d_.files() : nullptr;
  // What goes in is decided first: the manifest leads the archive.
  std::vector<PlannedEntry> plan;
  EntryNames names;
  if (res) {
    for (const MissionContent& c : m.Contents) {
      ResourcePtr f = res->Find(c.UID);
      if (!f) continue;
      const int64_t size = res->Blobs().Size(f->Hash);
      if (size < 0) continue;
      auto name = names.place(f->Hash.substr(0, 16) + "/" + safeFileName(f->Name), f->Hash);
      if (!name) continue;
      plan.push_back(PlannedEntry{std::move(*name), f->Hash, size, {}});
    }
  }
  for (const MissionItem& item : m.Items) {
    auto xml = d_.store->CoT(m.Name, item.UID);
    if (!xml) continue;
    auto name = names.place("cot/" + safeFileName(item.UID) + ".cot", "\n" + item.UID);
    if (!name) continue;
    plan.push_back(PlannedEntry{std::move(*name), {}, static_cast<int64_t>(xml->size()), std::move(*xml)});
  }
  std::vector<std::string> listed;
  listed.reserve(plan.size());
  for (const auto& e : plan) listed.push_back(e.name);

  auto spool = SpooledBody::Open(d_.spoolDir);
  if (!spool) return std::unexpected(spool.error());
  zip::Writer zw([&](std::string_view bytes) { return spool->Append(bytes); });
  if (auto st = zw.Add(kManifestEntry, manifestXML(m.GUID, m.Name, false, listed)); !st)
    return std::unexpected(st.error());
  std::string buf;
  for (const PlannedEntry& e : plan) {
    if (e.hash.empty()) {
      if (auto st = zw.Add(e.name, e.cot); !st) return std::unexpected(st.error());
      continue;
    }
    auto blob = res->Blobs().OpenBlob(e.hash);
    // The manifest names it already: a file removed meanwhile fails the
    // package rather than leave the manifest naming what is not there.
    if (!blob)
      return std::unexpected(Error("the file " + e.name + " was removed while the package was built"));
    if (auto st = zw.Begin(e.name, static_cast<uint64_t>(blob->Size())); !st)
      return std::unexpected(st.error());
    buf.resize(kCopyChunk);
    for (;;) {
      auto n = blob->Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto st = zw.Write(std::string_view(buf.data(), *n)); !st) return std::unexpected(st.error());
    }
    if (auto st = zw.End(); !st) return std::unexpected(st.error());
  }
  if (auto st = zw.Finish(); !st) return std::unexpected(st.error());
  return spool->Finish();
}

void MissionAPI::missionArchive(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  // The package holds every file of the mission: seeing the mission is not
  // enough for an invite-only or protected one.
  if (!m || !requirePermission(w, r, kPermRead, *m)) return;
  auto file = missionArchiveFile(*m);
  if (!file) return apiError(w, 500, file.error());
  w.set(http::field::content_type, "application/zip");
  w.set(http::field::content_disposition, attachmentDisposition(safeFileName(m->Name) + ".zip"));
  writeFileBody(w, 200, std::move(*file));
}

void MissionAPI::missionSend(Request& r, Response& w) const {
  MissionPtr m = loadMission(w, r);
  if (!m || !requirePermission(w, r, kPermRead, *m)) return;
  std::vector<std::string> contacts = queryAll(r, "contacts");
  if (contacts.size() == 1 && contacts[0].find(',') != std::string::npos) contacts = splitList(contacts[0]);
  std::erase_if(contacts, [](const std::string& c) { return utf8::TrimSpace(c).empty(); });
  if (contacts.empty()) return apiError(w, 400, "empty contacts array");
  if (contacts.size() > kMaxSendContacts)
    return apiError(w, 400,
                    "a mission can be sent to at most " + std::to_string(kMaxSendContacts) + " contacts");
  std::optional<FilesDeps> files;
  if (d_.fileArea) files = d_.fileArea();
  if (!files || !files->res) return apiError(w, 500, "files: the store is not open");
  auto cfg = d_.config();

  auto pkg = missionArchiveFile(*m);
  if (!pkg) return apiError(w, 500, pkg.error());
  std::shared_ptr<const ContentFile> file = std::move(*pkg);
  int64_t offset = 0;
  store::Source src = [&](char* buf, size_t n) -> Result<size_t> {
    auto got = file->ReadAt(buf, n, offset);
    if (got) offset += static_cast<int64_t>(*got);
    return got;
  };
  auto staged = files->res->Blobs().Stage(src, uploadLimit(*cfg));
  if (!staged) return apiError(w, uploadFailureStatus(staged.error(), 500), staged.error());

  const std::string caller = callerUID(r);
  const Identity* id = r.identity.get();
  auto stored = files->res->StoreStaged(*staged, [&](const store::Stored& s) -> Result<Resource> {
    Resource rec;
    rec.UID = s.hash;
    rec.Hash = s.hash;
    rec.Name = safeFileName(m->Name) + ".zip";
    rec.MIMEType = "application/zip";
    rec.Size = s.size;
    rec.Keywords = std::vector<std::string>{"missionpackage"};
    rec.Tool = "public";
    rec.CreatorUID = caller;
    rec.Submitter = id ? id->Name : std::string();
    rec.Submitted = cot::Time::Now();
    rec.Groups = m->Groups;
    rec.Expiration = -1;
    rec.Package = true;
    if (ResourcePtr old = files->res->Find(rec.UID); old && old->UID == rec.UID) rec.Key = old->Key;
    return rec;
  });
  if (!stored) return apiError(w, 500, stored.error());
  const Resource& rec = *stored;

  using namespace std::chrono_literals;
  cot::Event ev = cot::New(rec.Hash, "b-f-t-r", "h-e", 600s);
  ev.Point.Lat = 0;
  ev.Point.Lon = 0;
  ev.Point.Hae = 0;
  ev.Point.Ce = 9999999;
  ev.Point.Le = 9999999;
  const std::string base = files->baseURL ? files->baseURL(r) : std::string();
  ev.Detail().AddNew("fileshare", "filename", rec.Name, "senderUrl",
                     base + "/Marti/sync/content?hash=" + rec.Hash, "sizeInBytes", std::to_string(rec.Size),
                     "sha256", rec.Hash, "senderUid", caller.empty() ? "kelb-tak-" + cfg->nodeId : caller,
                     "senderCallsign", id && !id->Name.empty() ? id->Name : cfg->name, "name", m->Name);
  ev.Detail().AddNew("ackrequest", "uid", cot::NewUID(), "ackrequested", "true", "tag", rec.Name);
  std::vector<cot::Dest> dests;
  dests.reserve(contacts.size());
  for (auto& c : contacts) dests.push_back(cot::Dest{std::move(c), {}, {}, {}});
  ev.SetDests(dests);
  MessagePtr msg = NewMessage(std::move(ev), nullptr, GroupMask{});
  msg->Everyone = true;
  msg->NoReplay = true;
  if (d_.publish) d_.publish(msg);
  d_.log.Info("mission sent",
              {{"name", m->Name}, {"by", userOf(id)}, {"contacts", std::to_string(dests.size())}});
  reply(w, 200, oneMission(missionJSON(*m, false, false, {}, {})));
}

void MissionAPI::missionCopy(Request& r, Response& w) const {
  MissionPtr src = loadMission(w, r);
  if (!src || !requirePermission(w, r, kPermRead, *src)) return;
  const std::string name(utf8::TrimSpace(r.query("copyName").value_or("")));
  if (!validMissionName(name)) return apiError(w, 400, "copyName is required");
  const IdentityPtr& id = r.identity;
  const bool admin = id && id->Admin;
  auto cfg = d_.config();
  if (!admin && !mayCreateMission(id, cfg->missionPolicy))
    return apiError(w, 403, "you are not in a group allowed to create missions");
  // The caller becomes the copy's owner: it must be a member of every group
  // the copy is in, as it must to create a mission in them.
  if (!admin) {
    const std::vector<std::string> mine = d_.identityGroups(id);
    for (const auto& g : src->Groups)
      if (std::find(mine.begin(), mine.end(), g) == mine.end())
        return apiError(w, 403, "you are not a member of group " + g);
  }
  const std::string caller = callerUID(r);
  const std::string user = userOf(id.get());
  std::string password;
  // Derived before the update: the store's lock is held while it runs.
  if (auto pw = r.query("password"); pw && !pw->empty()) password = HashPassword(*pw);

  auto stored = d_.store->Upsert(name, [&](Mission& x, bool exists) -> Status {
    if (exists) return Fail(ErrCopyExists);
    const cot::Time now = cot::Now();
    x = *src;
    x.Name = name;
    x.GUID = cot::NewUID();
    x.Created = now;
    x.CreatorUID = caller;
    x.CreatorUser = user;
    x.Parent.clear();
    x.Origin.clear();
    x.Subs.clear();
    if (!caller.empty()) x.Subs.push_back(MissionSub{caller, user, std::string(kRoleOwner), now});
    x.Invites.clear();
    x.Logs.clear();
    x.Changes.clear();
    x.NextSeq = 0;
    x.Properties.clear();
    x.PasswordHash = password;
    if (auto p = r.query("copyPath")) x.Path = *p;
    if (auto role = r.query("defaultRole")) {
      if (std::string n = normalizeRole(*role); !n.empty()) x.DefaultRole = n;
    }
    MissionChange c;
    c.Type = kCreateMission;
    c.CreatorUID = caller;
    x.addChange(c);
    return Ok();
  });
  if (!stored) {
    if (stored.error().Is(ErrCopyExists)) return apiError(w, 409, stored.error().message());
    return missionStoreError(w, stored.error());
  }
  const Mission& copy = *stored;
  for (const MissionItem& item : src->Items) {
    if (auto xml = d_.store->CoT(src->Name, item.UID)) d_.store->SetCoT(copy.Name, item.UID, std::move(*xml));
  }
  d_.log.Info("mission copied", {{"from", src->Name}, {"to", copy.Name}, {"by", user}});
  notifyMissionAll("t-x-m-n", "CREATE", caller, copy);
  bjson::object view = missionJSON(copy, false, false, {}, {});
  if (!caller.empty()) {
    MissionClaims c;
    c.Sub = caller;
    c.Mission = copy.Name;
    c.GUID = copy.GUID;
    view["token"] = signToken(c);
    view["ownerRole"] = roleJSON(kRoleOwner);
  }
  reply(w, 200, oneMission(std::move(view)));
}

}  // namespace kelb::server
