// The dashboard's view of the stored files: the list a caller may see, the
// upload with its metadata in the query, the metadata edit, and the share
// of a file to TAK clients as a file-transfer request ("b-f-t-r").
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/frame/config_net.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/files/files.hpp"
#include "server/files/resources.hpp"
#include "server/http/body.hpp"
#include "server/identity/directory.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Serves the stored files to the dashboard. Each handler first takes the file area through an
// optional hook and the caller's identity, then answers from the resource store; without a store
// the list is empty and an upload gets 503. Changes go through the store's Update with a function
// that edits the record, and input is checked before that call. Sharing looks up a record the
// caller may see, builds its content URL and publishes an event through the hub. Lookup failures
// share one text, so a hidden file and an absent one read alike.
constexpr std::string_view kFileNotFound = "file not found";

// The body of a metadata edit. Each member is optional so that a field left out keeps its stored
// value, while one that is present replaces it, even with false or an empty list.
struct FileEdit {
  std::optional<std::string> name;
  std::optional<std::string> tool;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::vector<std::string>> groups;
  std::optional<bool> enrollment;
  std::optional<bool> connection;
  std::optional<std::int64_t> expiration;
  static constexpr auto fields() {
    using T = FileEdit;
    return std::tuple{json::field("name", &T::name),
                      json::field("tool", &T::tool),
                      json::field("keywords", &T::keywords),
                      json::field("groups", &T::groups),
                      json::field("enrollment", &T::enrollment),
                      json::field("connection", &T::connection),
                      json::field("expiration", &T::expiration)};
  }
};

// The body of a share. Both members may stay empty: no receivers leaves the event without a
// destination list, and no host means the configured address.
struct ShareBody {
  std::vector<std::string> to;
  std::string host;
  static constexpr auto fields() {
    return std::tuple{json::field("to", &ShareBody::to), json::field("host", &ShareBody::host)};
  }
};

bool endsWithZip(std::string_view name) {
  // The length test comes first because size() - 4 would wrap around for a shorter name and make
  // substr throw. "a.ZIP" and ".zip" match, "zip" does not.
  return name.size() >= 4 && ascii::IEquals(name.substr(name.size() - 4), ".zip");
}

}  // namespace

// Writes the array by hand straight into the response body, one visible record at a time, so no
// second copy of the list is built.
void Dashboard::apiFiles(Request& r, Response& w) {
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  const IdentityPtr id = identityOf(r);
  detail::beginJSON(w, 200);
  std::string& out = w.body();
  // Written into a body of about the last reply's size at once rather than
  // one that grows by copies.
  const size_t hint = filesReplyBytes_.load(std::memory_order_relaxed);
  out.reserve(hint + hint / 8);
  out.push_back('[');
  bool first = true;
  if (fd.res) {
    for (const ResourcePtr& rec : fd.res->Newest()) {
      if (!resourceVisible(fd, id.get(), *rec)) continue;
      if (!first) out.push_back(',');
      // Cleared only for a record that is written, so skipped ones leave no stray comma.
      first = false;
      (void)json::EncodeTo(out, *rec);
    }
  }
  out.push_back(']');
  detail::finishJSON(w, 0);
  filesReplyBytes_.store(out.size(), std::memory_order_relaxed);
}

// Stores the file with metadata from the query, then marks a zip as a data package in a second
// step. Every refusal based on the query comes before storeUpload, so a bad keyword or group
// leaves nothing stored.
void Dashboard::apiFileUpload(Request& r, Response& w) {
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  const IdentityPtr id = identityOf(r);
  if (!id) return apiError(w, 403, "sign in first");
  if (!fd.res) return apiError(w, 503, "the file store is not open");
  // A request without any body is no upload (an empty file in a part is one).
  if (r.body().empty() && (!r.bodyFile || r.bodyFile->size() == 0)) return apiError(w, 400, ErrNoFile.text);
  Resource tmpl;
  tmpl.UID = cot::NewUID();
  tmpl.Name = r.query("name").value_or("");
  tmpl.Keywords = splitList(r.query("keywords").value_or(""));
  if (auto st = checkKeywords(*tmpl.Keywords); !st) return apiError(w, 400, st.error());
  tmpl.Tool = firstNonEmpty(r.query("tool").value_or(""), std::string("public"));
  tmpl.CreatorUID = d_.serverUID ? d_.serverUID() : std::string();
  tmpl.Submitter = id->Name;
  std::vector<std::string> groups = splitList(r.query("groups").value_or(""));
  // Only groups the caller named are checked. An empty list is then filled with the caller's own
  // groups, which keeps the file from silently becoming one without groups, since shareFile sends
  // those to everyone.
  if (auto bad = checkGroups(id, groups)) return apiError(w, bad->status, bad->message);
  if (groups.empty()) groups = d_.dir->identityGroups(id);
  tmpl.Groups = std::move(groups);
  tmpl.Enrollment = boolParam(r, "enrollment");
  tmpl.Connection = boolParam(r, "connection");

  UploadResult up = storeUpload(fd, r, std::move(tmpl));
  // The member err is a status that is true on success, so the negation here means the upload
  // failed.
  if (!up.err) return apiError(w, up.status, up.err.error());
  Resource rec = std::move(up.record);
  if (endsWithZip(ascii::Lower(rec.Name))) {
    // A data package; a failure here leaves the file as first stored.
    auto edited = fd.res->Update(rec.UID, [](Resource& x) -> Status {
      x.Package = true;
      if (!x.Keywords) x.Keywords.emplace();
      // The keyword is added only if absent, so a caller who already sent it does not get it
      // twice.
      if (std::find(x.Keywords->begin(), x.Keywords->end(), "missionpackage") == x.Keywords->end())
        x.Keywords->push_back("missionpackage");
      // Only the generic type is replaced; a more specific one stays.
      if (x.MIMEType == "application/octet-stream") x.MIMEType = "application/x-zip-compressed";
      return Ok();
    });
    if (edited) {
      // The local record predates the edit, so it is read again for the reply to show the new
      // keyword and type.
      if (auto back = fd.res->Get(rec.UID); back && back->UID == rec.UID) rec = std::move(*back);
    } else {
      d_.log.Warn("uploaded data package not marked as one", {{"name", rec.Name}, {"err", edited.error()}});
    }
  }
  d_.log.Info("file uploaded from dashboard", {{"name", rec.Name}, {"by", id->Name}});
  writeJSON(w, 200, rec);
}

void Dashboard::apiFileUpdate(Request& r, Response& w) {
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  const IdentityPtr id = identityOf(r);
  ResourcePtr rec = lookupFor(fd, id.get(), r.pathValue("uid"));
  // Seeing a file is not enough to edit it. A caller who is not its owner gets the same 404 as for
  // an unknown UID.
  if (!rec || !resourceOwner(id.get(), *rec)) return apiError(w, 404, kFileNotFound);
  FileEdit edit;
  if (auto st = decodeBody(r, edit); !st) return apiError(w, 400, st.error());
  if (edit.groups) {
    if (auto bad = checkGroups(id, *edit.groups)) return apiError(w, bad->status, bad->message);
  }
  if (edit.keywords) {
    if (auto st = checkKeywords(*edit.keywords); !st) return apiError(w, 400, st.error());
  }
  auto stored = fd.res->Update(rec->UID, [&](Resource& x) -> Status {
    // A blank name is ignored rather than stored, and any other passes through safeFileName first.
    if (edit.name && !utf8::TrimSpace(*edit.name).empty()) x.Name = safeFileName(*edit.name);
    if (edit.tool) x.Tool = *edit.tool;
    if (edit.keywords) x.Keywords = *edit.keywords;
    if (edit.groups) x.Groups = *edit.groups;
    if (edit.enrollment) x.Enrollment = *edit.enrollment;
    if (edit.connection) x.Connection = *edit.connection;
    // Zero or a negative number selects the default expiration; a field left out changes nothing.
    if (edit.expiration) x.Expiration = *edit.expiration > 0 ? *edit.expiration : kUploadExpiration;
    return Ok();
  });
  if (!stored) {
    // The file can be deleted between the lookup above and this update, which is still a 404 and
    // not a server error.
    if (stored.error().Is(store::ErrNotFound)) return apiError(w, 404, kFileNotFound);
    return apiError(w, 500, stored.error());
  }
  writeJSON(w, 200, *stored);
}

// Checks the receivers and the host, builds the URL, then publishes; a refusal returns a status
// and text for the caller to send, and nothing has been published by then.
std::expected<std::string, Dashboard::LinkError> Dashboard::shareFile(const IdentityPtr& id,
                                                                      const Resource& rec,
                                                                      const std::vector<std::string>& to,
                                                                      std::string_view host,
                                                                      std::string_view requestHost) {
  if (to.size() > kMaxShareReceivers)
    return std::unexpected(LinkError{400, fmt::format("at most {} receivers", kMaxShareReceivers)});
  // One configuration is held for the whole call, so the address, ports and name in the event
  // belong together even if the settings change meanwhile.
  const std::shared_ptr<const Config> cfg = config();
  std::string h(utf8::TrimSpace(host));
  if (h.empty()) {
    h = cfg->address;
  } else {
    if (!CheckHost(h)) return std::unexpected(LinkError{400, ErrBadHost.text});
    // The URL is followed by every receiving client: only an administrator
    // may point it anywhere but at this server.
    if (!id || !id->Admin) {
      const std::vector<std::string> known = connectHosts(*cfg);
      const bool ok =
          ascii::IEquals(h, requestHost) ||
          std::any_of(known.begin(), known.end(), [&](const std::string& k) { return ascii::IEquals(k, h); });
      if (!ok) return std::unexpected(LinkError{400, "unknown host"});
    }
  }
  const std::string url = syncContentURL(cfg->ports, h, rec.UID);
  if (url.empty())
    return std::unexpected(LinkError{409, "the HTTP and HTTPS ports are off; files cannot be shared"});
  if (!d_.hub) return std::unexpected(LinkError{503, "the hub is not running"});

  const std::string self = d_.serverUID ? d_.serverUID() : std::string();
  cot::Event ev = cot::New(cot::NewUID(), "b-f-t-r", "h-e", std::chrono::minutes(10));
  ev.Detail().AddNew("fileshare", "filename", rec.Name, "senderUrl", url, "sizeInBytes",
                     std::to_string(rec.Size), "sha256", rec.Hash, "senderUid", self, "senderCallsign",
                     cfg->name, "name", std::string(nameWithoutExtension(rec.Name)));
  ev.Detail().AddNew("ackrequest", "uid", cot::NewUID(), "ackrequested", "true", "tag", rec.Name);
  std::vector<cot::Dest> dests;
  for (const std::string& t : to) {
    // A receiver that matches a UID in the hub is addressed by it; any other non-empty text is
    // taken as a callsign.
    if (d_.hub->ByUID(t)) {
      dests.push_back({.UID = t});
    } else if (!t.empty()) {
      dests.push_back({.Callsign = t});
    }
  }
  if (!dests.empty()) ev.SetDests(dests);
  const std::vector<std::string> groups = rec.Groups ? *rec.Groups : std::vector<std::string>{};
  MessagePtr m = NewMessage(std::move(ev), nullptr, d_.dir ? d_.dir->Mask(groups) : GroupMask{});
  m->NoReplay = true;
  // A file without groups is meant for everyone, which an empty group list alone would not say.
  // Both flags are set before Publish hands the message over.
  m->Everyone = groups.empty();
  d_.hub->Publish(m);
  return url;
}

void Dashboard::apiFileShare(Request& r, Response& w) {
  const FilesDeps fd = d_.fileArea ? d_.fileArea() : FilesDeps{};
  const IdentityPtr id = identityOf(r);
  ResourcePtr rec = lookupFor(fd, id.get(), r.pathValue("uid"));
  // Visibility is the only condition here: unlike an edit, a share does not require ownership.
  if (!rec) return apiError(w, 404, kFileNotFound);
  ShareBody body;
  // No body shares to the file's groups through the configured address; a
  // body that does not read is refused, since it may have meant to name
  // fewer receivers than that.
  if (!ascii::TrimSpace(r.body()).empty()) {
    if (auto st = decodeBody(r, body); !st) return apiError(w, 400, st.error());
  }
  auto url = shareFile(id, *rec, body.to, body.host, d_.hostOf ? d_.hostOf(r) : std::string());
  if (!url) return apiError(w, url.error().status, url.error().message);
  writeJSON(w, 200, boost::json::value{{"ok", true}, {"url", *url}});
}

}  // namespace kelb::server
