// A profile's mission package: its download, and its push to chosen
// devices as a stored file announced with a file-share event.
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/files/files.hpp"
#include "server/http/body.hpp"
#include "server/http/content.hpp"
#include "server/provisioning/device_profile_api.hpp"
#include "server/frame/reply.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace http = boost::beast::http;
namespace bj = boost::json;

namespace {

constexpr std::string_view kBadSendList = "expected a JSON list of client UIDs";

// A source over bytes held in memory.
store::Source bytesSource(const std::string& data) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

}  // namespace

// True means the answer has been written and the caller must return; false leaves w untouched, so
// the caller can answer the error in its own way.
bool DeviceProfileAPI::refusedTooLarge(Response& w, const Error& e, std::string_view what) {
  if (!e.Is(ErrProfileTooLarge)) return false;
  d_.log.Warn("profile package refused: its files pass the upload limit", {{"package", what}});
  writeError(w, 500, e.message());
  return true;
}

// Builds the archive as manifest, then first, then the files behind refs, with prefix put before
// each name but the manifest's. Having nothing to pack is ErrProfileNoFiles, checked before a
// build slot is taken and again after the read, since refs may yield no files.
Result<std::string> DeviceProfileAPI::packFiles(std::span<const ProfileFileRef> refs,
                                                const std::string& manifestName, const std::string& prefix,
                                                std::vector<zip::zipEntry> first) {
  if (refs.empty() && first.empty()) return Fail(ErrProfileNoFiles);
  builds_.acquire();
  // Gives the slot back on the early error returns too; a lost slot could leave later builds
  // waiting in acquire. It is held until the zip is built.
  struct Release {
    std::counting_semaphore<4>& s;
    ~Release() { s.release(); }
  } release{builds_};
  auto files = d_.store->readProfileFiles(refs, limit());
  if (!files) return std::unexpected(files.error());
  if (files->empty() && first.empty()) return Fail(ErrProfileNoFiles);
  std::vector<zip::zipEntry> entries;
  entries.reserve(first.size() + files->size() + 1);
  // The manifest goes in first but lists names not known yet, so its place is taken now and its
  // data filled in after the loop.
  entries.push_back({std::string(kManifestEntry), {}});
  std::vector<std::string> names;
  names.reserve(first.size() + files->size());
  for (auto* list : {&first, &*files})
    for (auto& f : *list) {
      names.push_back(prefix + f.Name);
      // The name is copied because the manifest still needs it; the bytes are moved, so large
      // files are not held twice.
      entries.push_back({names.back(), std::move(f.Data)});
    }
  entries[0].Data = manifestXML(cot::NewUID(), manifestName, true, names);
  return zip::buildZip(entries);
}

Result<std::string> DeviceProfileAPI::profilePackage(const DeviceProfile& p) {
  return packFiles(d_.store->packageFiles(p), p.Name, "");
}

void DeviceProfileAPI::devProfileMissionPackage(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  // Below the administrators, a caller gets only a profile meant for it;
  // any other answers as a missing one.
  IdentityPtr id = identityOf(r);
  if (!id || !id->Admin) {
    std::vector<std::string> groups = d_.identityGroups ? d_.identityGroups(id) : std::vector<std::string>{};
    if (!profileApplies(groups, *p)) return writeError(w, 404, "no profile named " + r.pathValue("name"));
  }
  auto zip = profilePackage(*p);
  if (!zip) {
    if (refusedTooLarge(w, zip.error(), p->Name)) return;
    return writeError(w, 404, zip.error().message());
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, "application/zip");
  w.set(http::field::content_disposition, attachmentDisposition(safeFileName(p->Name) + ".zip"));
  // The frame leaves the body out of a HEAD answer and keeps its length.
  w.body() = std::move(*zip);
  w.prepare_payload();
}

void DeviceProfileAPI::devProfileSend(Request& r, Response& w) {
  auto p = loadDeviceProfile(w, r);
  if (!p) return;
  auto body = bodyText(r, kJSONBodyLimit);
  boost::system::error_code ec;
  bj::value v = body ? bj::parse(*body, ec) : bj::value();
  // The body is tested first: without one, v is a null value and ec was never set. Malformed JSON
  // shows up in ec, as this form of parse does not throw for it.
  if (!body || ec || !v.is_array()) return writeError(w, 400, kBadSendList);
  std::vector<std::string> dests;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return writeError(w, 400, kBadSendList);
    dests.emplace_back(e.as_string());
  }
  // A list of blanks would leave the event without destinations, which the
  // hub delivers to everyone.
  if (std::none_of(dests.begin(), dests.end(), [](const std::string& s) { return utf8::HasNonSpace(s); }))
    return writeError(w, 400, kBadSendList);
  auto zip = profilePackage(*p);
  if (!zip) {
    if (refusedTooLarge(w, zip.error(), p->Name)) return;
    return writeError(w, 400, zip.error().message());
  }
  auto pushed = pushPackage(r, safeFileName(p->Name) + ".zip", p->Name, *zip, p->Groups, dests);
  if (!pushed) return writeError(w, 500, pushed.error().message());
  w.result(http::status::ok);
  w.body().clear();
  w.prepare_payload();
}

// Stages the zip, stores it, then publishes the event that tells the devices where to fetch it.
// The order matters: the event carries the stored hash and size, and a device may follow its link
// at once. The caller has to make sure that dests holds an entry that is not blank.
Result<Resource> DeviceProfileAPI::pushPackage(const Request& r, const std::string& fileName,
                                               const std::string& profileName, const std::string& zip,
                                               const std::vector<std::string>& groups,
                                               std::span<const std::string> dests) {
  if (!d_.res) return Fail(ErrNoFileStore);
  const auto cfg = d_.config();
  auto staged = d_.res->Blobs().Stage(bytesSource(zip), uploadLimit(*cfg));
  if (!staged) return std::unexpected(staged.error());
  IdentityPtr id = identityOf(r);
  const std::string serverUID = "kelb-tak-" + cfg->nodeId;
  Resources* res = d_.res;
  // The record is built from the hash and size of the staged bytes, so the resource's UID is its
  // content hash.
  auto stored = res->StoreStaged(*staged, [&](const store::Stored& s) -> Result<Resource> {
    Resource rec;
    rec.UID = s.hash;
    rec.Hash = s.hash;
    rec.Name = fileName;
    rec.MIMEType = "application/zip";
    rec.Size = s.size;
    rec.Keywords = std::vector<std::string>{"missionpackage"};
    rec.Tool = "public";
    rec.CreatorUID = serverUID;
    rec.Submitter = id && !id->Name.empty() ? id->Name : cfg->name;
    rec.Submitted = cot::Time::Now();
    rec.Groups = groups;
    rec.Expiration = -1;
    // The same bytes may be stored already; the new record then takes over the old one's Key, but
    // only if that one also has the hash as its UID.
    if (auto old = res->Find(s.hash); old && old->UID == s.hash) rec.Key = old->Key;
    rec.Package = true;
    return rec;
  });
  if (!stored) return std::unexpected(stored.error());

  cot::Event ev = cot::New(cot::NewUID(), "b-f-t-r", "h-e", std::chrono::seconds(600));
  ev.Point.Lat = 0;
  ev.Point.Lon = 0;
  ev.Point.Hae = 0;
  ev.Detail().AddNew("fileshare", "filename", fileName, "senderUrl",
                     d_.baseURL(r) + "/Marti/sync/content?hash=" + stored->Hash, "sizeInBytes",
                     std::to_string(stored->Size), "sha256", stored->Hash, "senderUid", serverUID,
                     "senderCallsign", cfg->name, "name", profileName);
  ev.Detail().AddNew("ackrequest", "uid", cot::NewUID(), "ackrequested", "true", "tag", fileName);
  std::vector<cot::Dest> to;
  for (const auto& entry : dests) {
    std::string e(utf8::TrimSpace(entry));
    if (e.empty()) continue;
    cot::Dest dst;
    // A UID match wins over a callsign match, and an entry matching neither is sent as a UID. So
    // "ALPHA" becomes a callsign only if hasUID denies it and hasCallsign confirms it.
    if (!d_.hasUID(e) && d_.hasCallsign(e))
      dst.Callsign = std::move(e);
    else
      dst.UID = std::move(e);
    to.push_back(std::move(dst));
  }
  ev.SetDests(to);
  d_.publish(std::move(ev));
  return stored;
}

}  // namespace kelb::server
