// Data packages over ROL for version 2 federates: the "announce package"
// message built from an outgoing announcement, and the receiving side that
// stores the file and announces it afresh to the local clients. Also the
// port rules of the federation configuration.
#include "server/federation/fed_packages.hpp"
#include "base/utf8.hpp"
#include "server/hub/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/json.hpp>

#include "cot/event.hpp"
#include "cot/uid.hpp"
#include "server/federation/federation.hpp"
#include "server/federation/federation2.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/identity.hpp"
#include "server/frame/reply.hpp"
#include "store/blobs.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// The result refers to one of the arguments, so copy it before a temporary passed in goes away.
const std::string& firstOf(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// A missing key and a value of another type both come back empty, so callers have one case to
// handle.
std::string jsonText(const bjson::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

std::int64_t jsonInt(const bjson::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().get_int64();
  // When parsing text, Boost.JSON uses the unsigned kind for integers above INT64_MAX; they are
  // capped there, so 9223372036854775808 becomes 9223372036854775807.
  if (it->value().is_uint64())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->value().get_uint64(), INT64_MAX));
  if (it->value().is_double()) return static_cast<std::int64_t>(it->value().get_double());
  return 0;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The destination lists that travel inside "senderUid", at most max in all.
struct Dests {
  std::vector<std::string> callsigns, uids;
};

// Reads the JSON text that packageAnnounceROL writes into "senderUid". Both lists share one limit
// and uids are taken first: with max 3, two uids and four callsigns give both uids and one
// callsign. Text that does not parse gives empty lists.
Dests readDests(std::string_view text, std::size_t max) {
  Dests d;
  boost::system::error_code ec;
  bjson::value v = bjson::parse(text, ec);
  if (ec || !v.is_object()) return d;
  std::size_t taken = 0;
  auto take = [&](std::string_view key, std::vector<std::string>& out) {
    auto it = v.get_object().find(key);
    if (it == v.get_object().end() || !it->value().is_array()) return;
    for (const bjson::value& e : it->value().get_array()) {
      if (taken >= max) return;
      if (!e.is_string() || e.get_string().empty()) continue;
      out.emplace_back(e.get_string());
      ++taken;
    }
  };
  take("uids", d.uids);
  take("callsigns", d.callsigns);
  return d;
}

}  // namespace

// A positive setting wins even with federation off, and a negative one turns the port off. Zero
// picks 8444, provided federation is enabled and has a port.
std::int64_t FederationHTTPSPort(const Config& c) {
  const std::int64_t p = c.federation.httpsPort;
  if (p > 0) return p;
  if (p < 0) return 0;
  return c.federation.enabled && c.ports.federation > 0 ? 8444 : 0;
}

// 0 means no token port. Once federation and token sign-in are both on, a setting that is not
// positive falls back to 9002.
std::int64_t FederationTokenPort(const Config& c) {
  if (!c.federation.enabled || !c.federation.tokenAuth.enabled) return 0;
  return c.federation.tokenAuth.port > 0 ? c.federation.tokenAuth.port : 9002;
}

bool isPackageAnnouncement(const Message& m) {
  return !m.FedReady && m.Event.Type == "b-f-t-r" && m.Event.D("fileshare") != nullptr;
}

FedPackages::FedPackages(FedPackagesDeps d, FedPushLimits lim) : d_(std::move(d)), lim_(lim) {}

FedPackages::~FedPackages() {
  Stop();
}

FedPackages::Counts FedPackages::counts() const {
  // The counters are loaded one after another, so together they are not a snapshot of a single
  // moment.
  return {uploads_.load(), queries_.load(), joined_.load(), dropped_.load(), rolDropped_.load()};
}

// ---- building the ROL

PackageROL FedPackages::packageAnnounceROL(const Client& c, const Message& m) {
  // There are three outcomes: a ROL to send in place of the event, no ROL with passThrough left as
  // it was so that the plain announcement goes on, or no ROL with passThrough false so that
  // nothing goes.
  PackageROL out;
  const xmltree::Node* fs = m.Event.D("fileshare");
  Resources* res = d_.files.res;
  if (!fs || !res) return out;
  const std::string hash = LowerASCII(fs->Attr("sha256"));
  std::optional<Resource> rec = hash.empty() ? std::nullopt : res->Get(hash);
  if (!rec) return out;
  // The file travels only when its announcer may read it and the federate
  // may receive it; otherwise the announcement goes on by itself.
  const Identity* announcer = m.Source ? m.Source->Identity().get() : nullptr;
  if (m.Source && !resourceVisible(d_.files, announcer, *rec)) return out;
  auto pol = c.fedPol();
  // A file with groups needs at least one in common with the federate's outbound groups. Without a
  // policy for the link that cannot be shown, so the content stays here.
  if (rec->Groups && !rec->Groups->empty()) {
    if (!pol || !d_.files.mask || !d_.files.mask(*rec->Groups).Intersects(d_.files.mask(pol->out)))
      return out;
  }
  auto cfg = d_.config();
  const std::string path = res->Blobs().Path(rec->Hash);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return out;
  // Keeps 64 KiB of the message limit free besides the file: a limit of 1,000,000 bytes leaves
  // room for 934,464. Checking the size on disk first avoids reading a file that is too large.
  const std::int64_t room = cfg->limits.maxMessageBytes - 65536;
  if (st.st_size > room) return out;
  // Unlike the returns above, a blocked file also holds back the plain announcement.
  if (fileBlockedPath(cfg->federation.fileFilter, rec->Name, path)) {
    d_.log.Info("data package not federated: blocked by the file filter", {{"name", rec->Name}});
    out.passThrough = false;
    return out;
  }
  auto [groups, sent] = outboundGroups(pol.get(), m, 1, *d_.dir);
  if (!sent) {
    out.passThrough = false;
    return out;
  }
  // A file this federate got in a ROL lately goes no second time: a
  // repeated announcement costs no copy of the content in the queue.
  bool repeat = false;
  {
    std::lock_guard lk(carriedMu_);
    repeat = std::find(carried_.begin(), carried_.end(), std::make_pair(c.ID, rec->Hash)) != carried_.end();
  }
  // The content is read once, into the blob it travels in.
  Result<std::string> data = repeat ? Result<std::string>(std::string()) : res->Blobs().Read(rec->Hash);
  // The size is tested again because the file may have changed since stat. For a repeat the data
  // is an empty string and passes.
  if (!data || static_cast<std::int64_t>(data->size()) > room) return out;

  bjson::array callsigns, uids;
  // The UID wins when a destination has both; one with neither is left out.
  for (const cot::Dest& dst : m.Event.Dests()) {
    if (!dst.UID.empty()) {
      uids.emplace_back(dst.UID);
    } else if (!dst.Callsign.empty()) {
      callsigns.emplace_back(dst.Callsign);
    }
  }
  bjson::object dests;
  dests["callsigns"] = std::move(callsigns);
  dests["uids"] = std::move(uids);
  std::int64_t size = 0;
  // Text that is no number yields 0, and the real size is used instead. A repeat has no data to
  // measure, so the record's size serves.
  if (const std::string& s = fs->Attr("sizeInBytes"); !s.empty()) {
    char* end = nullptr;
    size = std::strtoll(s.c_str(), &end, 10);
  }
  if (size == 0) size = repeat ? rec->Size : static_cast<std::int64_t>(data->size());
  bjson::object a;
  a["sha256"] = rec->Hash;
  // The destinations go in as serialized JSON inside a string, which readDests parses again on the
  // receiving side.
  a["senderUid"] = bjson::serialize(dests);
  a["name"] = firstOf(fs->Attr("name"), rec->Name);
  a["filename"] = firstOf(fs->Attr("filename"), rec->Name);
  a["senderUrl"] = "";
  a["tsStored"] = nowMillis();
  a["size"] = size;
  a["senderCallsign"] = fs->Attr("senderCallsign");
  a["localPath"] = "";

  takproto::ROL rol;
  rol.Program = "announce package\n" + bjson::serialize(a) + ";";
  if (!repeat) {
    takproto::Blob& b = rol.Payload.emplace_back();
    // This empties data, so the size must have been worked out before.
    b.Data = std::move(*data);
    b.Filename = rec->Name;
  }
  rol.Groups = std::move(groups);
  rol.Provenance.push_back({cfg->nodeId, cfg->name});
  rol.MaxHops = pol ? pol->maxHops : cfg->federation.maxHops;
  rol.CurrentHops = 1;
  out.rol = std::move(rol);
  out.passThrough = false;
  return out;
}

// True means the message is dealt with, be it queued, withheld or dropped; false leaves the event
// to the caller.
bool FedPackages::queuePackageROL(const Client& c, const Message& m, RolQueue& q) {
  if (!isPackageAnnouncement(m)) return false;
  PackageROL r = packageAnnounceROL(c, m);
  if (!r.rol) return !r.passThrough;
  // Read before TryPut, since the ROL is moved into that call.
  const bool carries = !r.rol->Payload.empty();
  std::string name = carries ? r.rol->Payload.front().Filename : std::string();
  const std::string hash = LowerASCII(m.Event.D("fileshare")->Attr("sha256"));
  if (!q.TryPut(std::move(*r.rol))) {
    rolDropped_.fetch_add(1);
    d_.log.Warn("data package announcement dropped: the federate's ROL queue is full",
                {{"federate", c.Name}, {"name", name.empty() ? hash : name}});
    return true;
  }
  // Noted only once the queue has accepted the ROL. If a dropped one were noted, later
  // announcements would go out without a file the federate never got. The oldest entries fall out
  // beyond the limit, and their files travel again.
  if (carries) {
    std::lock_guard lk(carriedMu_);
    carried_.emplace_back(c.ID, hash);
    while (carried_.size() > lim_.carried) carried_.pop_front();
  }
  return true;
}

// Keeps the named groups that are also in "in", once each and in the order named: {B, X, B}
// against {A, B} gives {B}. When none remain, as with {X}, the whole of "in" is used.
std::vector<std::string> rolLocalGroups(const std::vector<std::string>& named,
                                        const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& g : named)
    if (std::find(in.begin(), in.end(), g) != in.end() && std::find(out.begin(), out.end(), g) == out.end())
      out.push_back(g);
  return out.empty() ? in : out;
}

// ---- receiving

void FedPackages::rolPackageAnnounce(const std::shared_ptr<Client>& c, std::string_view verb,
                                     std::string_view text, const std::vector<takproto::Blob>& payload,
                                     const std::vector<std::string>& groups) {
  Resources* res = d_.files.res;
  // Other verbs, and announcements that do not parse or carry no hash, are ignored without a log
  // entry.
  if (verb != "announce" || !res || !c) return;
  boost::system::error_code ec;
  bjson::value v = bjson::parse(text, ec);
  if (ec || !v.is_object()) return;
  const bjson::object& o = v.get_object();
  const std::string hash = LowerASCII(jsonText(o, "sha256"));
  if (hash.empty()) return;
  const std::string annName = jsonText(o, "name");
  std::string name = jsonText(o, "filename");
  if (name.empty()) name = annName;
  if (name.empty()) name = hash + ".zip";
  const std::string from = c->Name;
  auto cfg = d_.config();

  // With the file already stored, the payload is not looked at and only the announcement follows.
  // This is what lets a sender repeat an announcement without the content.
  if (!res->Get(hash)) {
    const std::int64_t limit = uploadLimit(*cfg);
    if (payload.empty() || static_cast<std::int64_t>(payload.front().Data.size()) > limit) {
      d_.log.Warn("federated data package announced without its file", {{"from", from}, {"name", name}});
      return;
    }
    const std::string& data = payload.front().Data;
    std::size_t pos = 0;
    // Hands out the payload in pieces and returns 0 at its end: 10 bytes read 4 at a time come as
    // 4, 4, 2 and 0. It refers to data and pos, so both must outlive the staging.
    store::Source src = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      const std::size_t k = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, k);
      pos += k;
      return k;
    };
    // Staging hashes the content; nothing is stored under a hash it does
    // not have.
    auto staged = res->Blobs().Stage(src, limit);
    if (!staged) return;
    if (staged->stored().hash != hash) {
      d_.log.Warn("federated data package does not match its hash", {{"from", from}, {"name", name}});
      return;
    }
    // This server applies its own filter to what arrives, whatever the sender let through, and
    // does so before the file is stored.
    if (fileBlocked(cfg->federation.fileFilter, name, data)) {
      d_.log.Info("federated data package blocked by the file filter", {{"from", from}, {"name", name}});
      return;
    }
    Resource tmpl;
    tmpl.UID = hash;
    tmpl.Hash = hash;
    tmpl.Name = safeFileName(name);
    tmpl.MIMEType = "application/x-zip-compressed";
    tmpl.Size = static_cast<std::int64_t>(data.size());
    tmpl.Keywords = std::vector<std::string>{"missionpackage"};
    tmpl.Tool = "public";
    tmpl.Submitter = "federate:" + from;
    tmpl.Submitted = cot::Time::Now();
    tmpl.Groups = groups;
    // The expiration of the upload intake, as for files a version 1
    // federate uploads.
    tmpl.Expiration = kUploadExpiration;
    tmpl.Package = true;
    // The callback fails on purpose when the record exists, so a failed result need not mean that
    // the file is missing. The lookup below decides whether to go on.
    auto stored = res->StoreStaged(*staged, [&](const store::Stored&) -> Result<Resource> {
      // Another federate may have stored it in between: that record stays.
      if (ResourcePtr old = res->Find(hash); old && old->UID == hash) return Fail("files: already stored");
      return tmpl;
    });
    (void)stored;
    if (!res->Get(hash)) return;
  }

  Dests dests = readDests(jsonText(o, "senderUid"), lim_.maxDests);
  cot::Event ev = cot::New(cot::NewUID(), "b-f-t-r", "h-e", std::chrono::seconds(100));
  // The size is what the sender claims and is only passed on in the announcement; a negative one
  // becomes 0.
  std::int64_t size = jsonInt(o, "size");
  if (size < 0) size = 0;
  // The link points to this server's copy of the file, as the sender leaves "senderUrl" empty.
  // Without a contentURL function it stays empty here too.
  ev.Detail().AddNew("fileshare", "sha256", hash, "senderUid", "", "name", annName.empty() ? name : annName,
                     "filename", name, "senderUrl", d_.contentURL ? d_.contentURL(hash) : std::string(),
                     "sizeInBytes", std::to_string(size), "senderCallsign", jsonText(o, "senderCallsign"));
  std::vector<cot::Dest> list;
  list.reserve(dests.uids.size() + dests.callsigns.size());
  for (std::string& u : dests.uids) list.push_back(cot::Dest{.UID = std::move(u)});
  for (std::string& cs : dests.callsigns) list.push_back(cot::Dest{.Callsign = std::move(cs)});
  // Without destinations the event is left unaddressed, and the group mask below is what remains
  // to direct it. The list is not moved, since its size is logged at the end.
  if (!list.empty()) ev.SetDests(list);
  // Without group names, the groups the federate's events enter.
  GroupMask mask = d_.dir->Mask(groups);
  // If the link has no identity either, the mask made from the empty group list stays in use.
  if (groups.empty()) {
    if (IdentityPtr id = c->Identity()) mask = id->In;
  }
  MessagePtr msg = NewMessage(std::move(ev), c, mask);
  // Set before Publish, because the hub may hand the message to others from then on.
  msg->NoReplay = true;
  d_.hub->Publish(msg);
  d_.log.Info("federated data package announced",
              {{"from", from}, {"name", name}, {"to", std::to_string(list.size())}});
}

}  // namespace kelb::server
