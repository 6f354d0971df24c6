// The client log store and its routes: the TAK upload and the
// administrators' listing, download and deletion.
#include "server/provisioning/client_logs.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/files/files.hpp"
#include "server/http/content.hpp"
#include "server/identity/errors.hpp"
#include "server/reply.hpp"
#include "store/catalog.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

std::string stamp(cot::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t.ToSys());
  return fmt::format("{:%Y-%m-%d_%H-%M-%S}", fmt::gmtime(secs));
}

bool looksLikeZip(std::string_view b) {
  return b.starts_with(std::string_view("PK\x03\x04", 4)) || b.starts_with(std::string_view("PK\x05\x06", 4));
}

// The decoded form of a base64 body, when it is what a client would have
// encoded: a zip or UTF-8 text. A plain log that happens to be valid base64
// stays as it was sent.
std::optional<std::string> base64Reading(std::string_view body) {
  std::string out;
  if (!json::DecodeBase64(body, out) || out.empty()) {
    std::string std(body);
    for (char& c : std) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
    }
    out.clear();
    if (!json::DecodeBase64(std, out) || out.empty()) return std::nullopt;
  }
  if (looksLikeZip(out) || utf8::Valid(out)) return out;
  return std::nullopt;
}

// The last element of a zip member's name.
std::string memberBase(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (name == "/") return "/";
  size_t cut = name.rfind('/');
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

Result<std::map<std::string, std::string>> unpackClientLogs(std::string_view body, int64_t maxTotal,
                                                            cot::Time now) {
  std::map<std::string, std::string> files;
  std::string_view trimmed = utf8::TrimSpace(body);
  std::optional<std::string> decoded = base64Reading(trimmed);
  std::string_view data = decoded ? std::string_view(*decoded) : trimmed;
  if (maxTotal > 0 && static_cast<int64_t>(data.size()) > maxTotal) return Fail(ErrTooMuchLogData);

  if (looksLikeZip(data)) {
    if (auto zr = zip::Reader::FromMemory(std::string(data))) {
      int64_t total = 0;
      size_t taken = 0;
      for (size_t i = 0; i < zr->Count(); ++i) {
        auto st = zr->Stat(i);
        if (!st) continue;
        const std::string& name = st->name;
        if ((!name.empty() && name.back() == '/') || name.starts_with("MANIFEST/")) continue;
        if (st->size > static_cast<uint64_t>(kMaxLogFileBytes)) continue;
        const int64_t left = maxTotal > 0 ? maxTotal - total : kMaxLogFileBytes;
        const int64_t limit = std::min(kMaxLogFileBytes, left);
        auto content = zr->Read(i, static_cast<uint64_t>(std::max<int64_t>(limit, 0)));
        if (!content) {
          // Past the upload's own budget the upload is refused whole; past
          // the bound of one file only that file is left out.
          if (content.error().Is(zip::ErrTooLarge) && limit < kMaxLogFileBytes)
            return Fail(ErrTooMuchLogData);
          continue;
        }
        if (++taken > kMaxLogFiles) return Fail(ErrTooMuchLogData);
        total += static_cast<int64_t>(content->size());
        std::string key = memberBase(name);
        auto it = files.find(key);
        if (it != files.end()) total -= static_cast<int64_t>(it->second.size());
        files[std::move(key)] = std::move(*content);
      }
      if (!files.empty()) return files;
    }
  }
  if (!data.empty()) files["log-" + stamp(now) + ".txt"] = std::string(data);
  return files;
}

// ----- the store

Result<std::unique_ptr<ClientLogStore>> ClientLogStore::openClientLogs(const std::string& dataDir,
                                                                       ClientLogLimits limits) {
  auto logs =
      store::Collection<ClientLog>::Open(store::CatalogPath(dataDir, store::catalog::kClientLogs), true);
  if (!logs) return std::unexpected(logs.error());
  auto blobs = store::Blobs::Open(dataDir + "/" + std::string(store::catalog::kClientLogs.blobs));
  if (!blobs) {
    (void)logs->Close();
    return std::unexpected(blobs.error());
  }
  return std::unique_ptr<ClientLogStore>(new ClientLogStore(std::move(*logs), std::move(*blobs), limits));
}

void ClientLogStore::Close() {
  (void)logs_.Close();
}

std::vector<ClientLog> ClientLogStore::all() const {
  auto out = logs_.All();
  std::sort(out.begin(), out.end(), [](const ClientLog& a, const ClientLog& b) { return a.ID > b.ID; });
  return out;
}

Result<ClientLog> ClientLogStore::add(ClientLog rec, std::string_view content) {
  std::lock_guard lk(mu_);
  auto hash = blobs_->PutBytes(content);
  if (!hash) return std::unexpected(hash.error());
  rec.ID = store::NextID(logs_);
  rec.Hash = std::move(*hash);
  rec.Size = static_cast<int64_t>(content.size());
  if (auto st = logs_.Put(std::to_string(rec.ID), rec); !st) return std::unexpected(st.error());
  return rec;
}

Status ClientLogStore::removeLocked(const ClientLog& rec, bool blobShared) {
  if (auto st = logs_.Delete(std::to_string(rec.ID)); !st) return st;
  if (!blobShared) (void)blobs_->Delete(rec.Hash);
  return Ok();
}

Status ClientLogStore::remove(const ClientLog& rec) {
  std::lock_guard lk(mu_);
  bool shared = false;
  for (const ClientLog& other : logs_.All()) {
    if (other.ID != rec.ID && other.Hash == rec.Hash) {
      shared = true;
      break;
    }
  }
  return removeLocked(rec, shared);
}

size_t ClientLogStore::trim(const Logger& log) {
  std::lock_guard lk(mu_);
  auto recs = logs_.All();
  std::sort(recs.begin(), recs.end(), [](const ClientLog& a, const ClientLog& b) { return a.ID < b.ID; });
  std::unordered_map<std::string, int> refs;
  int64_t bytes = 0;
  for (const ClientLog& r : recs) {
    if (refs[r.Hash]++ == 0) bytes += r.Size;
  }
  size_t left = recs.size(), removed = 0;
  for (const ClientLog& r : recs) {
    if (left <= limits_.maxRecords && bytes <= limits_.maxBytes) break;
    const bool last = --refs[r.Hash] == 0;
    if (auto st = removeLocked(r, !last); !st) {
      log.Warn("client log not removed", {{"id", r.ID}, {"err", st.error().message()}});
      ++refs[r.Hash];
      continue;
    }
    if (last) bytes -= r.Size;
    --left;
    ++removed;
  }
  return removed;
}

// ----- alerts

std::vector<LogMail> logAlertMails(const EmailConfig& e, std::string_view serverName,
                                   const std::vector<std::pair<ClientLog, std::string>>& files) {
  std::vector<LogMail> out;
  if (!e.enabled || !e.logAlertsEnabled || e.logAlertsTo.empty()) return out;
  std::vector<const std::pair<ClientLog, std::string>*> alerted;
  for (const auto& f : files) {
    bool wanted = e.logAlertsExtensions.empty();
    const std::string name = asciiLower(f.first.Filename);
    for (std::string_view ext : e.logAlertsExtensions) {
      if (ext.starts_with('.')) ext.remove_prefix(1);
      if (name.ends_with("." + asciiLower(ext))) wanted = true;
    }
    if (wanted) alerted.push_back(&f);
  }
  const size_t mailed = std::min(alerted.size(), kMaxMailedFiles);
  for (size_t i = 0; i < mailed; ++i) {
    const ClientLog& rec = alerted[i]->first;
    std::string_view content = alerted[i]->second;
    const bool cut = content.size() > kMaxMailedLog;
    if (cut) content = content.substr(0, kMaxMailedLog);
    std::string text = utf8::RepairBytes(content);
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
      if (c == '\0') {
        clean += utf8::kReplacementUTF8;
      } else {
        clean.push_back(c);
      }
    }
    LogMail m;
    m.subject = !e.logAlertsSubject.empty() ? e.logAlertsSubject
                                            : fmt::format("{}: log from {}", serverName,
                                                          rec.Callsign.empty() ? rec.UID : rec.Callsign);
    m.body = fmt::format("Device: {} ({})\nPlatform: {} {} {}\nFile: {}\n\n{}", rec.Callsign, rec.UID,
                         rec.Platform, rec.MajorVersion, rec.MinorVersion, rec.Filename, clean);
    if (cut) m.body += "\n...";
    if (i + 1 == mailed && alerted.size() > mailed)
      m.body += fmt::format("\n\n{} more files of this upload were not mailed.", alerted.size() - mailed);
    out.push_back(std::move(m));
  }
  return out;
}

// ----- routes

namespace {

// The id text of a GET or DELETE: the query's, else the path's.
std::string idText(const Request& r) {
  if (auto q = r.query("id"); q && !q->empty()) return *q;
  return r.pathValue("id");
}

std::vector<ClientLog> selectClientLogs(const ClientLogDeps& d, const Request& r) {
  const auto ids = splitList(idText(r));
  const bool everything = ids.empty() || std::find(ids.begin(), ids.end(), "ALL") != ids.end();
  const std::string uid = r.query("uid").value_or(""), callsign = r.query("callsign").value_or(""),
                    platform = r.query("platform").value_or("");
  std::vector<ClientLog> out;
  for (ClientLog& rec : d.store->all()) {
    if (!everything && std::find(ids.begin(), ids.end(), std::to_string(rec.ID)) == ids.end()) continue;
    if (!uid.empty() && rec.UID != uid) continue;
    if (!callsign.empty() && !ascii::IEquals(rec.Callsign, callsign)) continue;
    if (!platform.empty() && !ascii::IEquals(rec.Platform, platform)) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

void clientLogPost(const ClientLogDeps& d, Request& r, Response& w) {
  auto cfg = d.config();
  const std::string uid = r.query("uid").value_or("");
  if (uid.empty()) {
    writeText(w, 400, "uid is required");
    return;
  }
  auto files = unpackClientLogs(r.body(), uploadLimit(*cfg));
  if (!files) {
    writeText(w, 400, files.error().message());
    return;
  }
  if (files->empty()) {
    writeText(w, 400, "the upload contained no logs");
    return;
  }
  IdentityPtr id = identityOf(r);
  ClientLog tmpl;
  tmpl.UID = uid;
  tmpl.Callsign = r.query("callsign").value_or("");
  tmpl.Platform = r.query("platform").value_or("");
  tmpl.MajorVersion = r.query("majorVersion").value_or("");
  tmpl.MinorVersion = r.query("minorVersion").value_or("");
  if (id && !id->Anon) tmpl.User = id->Name;

  std::vector<std::pair<ClientLog, std::string>> stored;
  auto alert = [&] {
    if (!d.sendMail || !d.background) return;
    auto mails = logAlertMails(cfg->email, cfg->name, stored);
    if (mails.empty()) return;
    // One task per upload, holding the addresses of the moment.
    d.background([mails = std::move(mails), to = cfg->email.logAlertsTo, send = d.sendMail, log = d.log] {
      for (const LogMail& m : mails) {
        for (const std::string& addr : to) {
          if (auto st = send(addr, m.subject, m.body); !st)
            log.Warn("log alert email failed", {{"to", addr}, {"err", st.error().message()}});
        }
      }
    });
  };
  for (auto& [name, content] : *files) {
    ClientLog rec = tmpl;
    rec.Filename = safeFileName(name);
    rec.Time = cot::Time::Now();
    auto added = d.store->add(std::move(rec), content);
    if (!added) {
      alert();
      writeText(w, 500, added.error().message());
      return;
    }
    stored.emplace_back(std::move(*added), content.size() > kMaxMailedLog
                                               ? content.substr(0, kMaxMailedLog + 1)
                                               : std::move(content));
  }
  alert();
  d.store->trim(d.log);
  d.log.Info("client logs received",
             {{"uid", uid}, {"callsign", tmpl.Callsign}, {"files", static_cast<int64_t>(stored.size())}});
  w.result(http::status::ok);
}

// The zip of several logs, built into a spooled file.
void sendZip(const ClientLogDeps& d, Response& w, const std::vector<ClientLog>& recs) {
  auto out = SpooledBody::Open(d.spoolDir);
  if (!out) {
    writeText(w, 500, out.error().message());
    return;
  }
  zip::Writer zw([&](std::string_view bytes) { return out->Append(bytes); });
  std::string buf(1 << 16, '\0');
  for (const ClientLog& rec : recs) {
    auto blob = d.store->blobs().OpenBlob(rec.Hash);
    if (!blob) continue;
    const std::string name = fmt::format(
        "{}_{}_{}", rec.ID, safeFileName(rec.Callsign.empty() ? rec.UID : rec.Callsign), rec.Filename);
    Status st = zw.Begin(name, static_cast<uint64_t>(blob->Size()));
    while (st) {
      auto n = blob->Read(buf.data(), buf.size());
      if (!n) {
        st = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      st = zw.Write(std::string_view(buf.data(), *n));
    }
    if (st) st = zw.End();
    if (!st) {
      writeText(w, 500, st.error().message());
      return;
    }
  }
  if (auto st = zw.Finish(); !st) {
    writeText(w, 500, st.error().message());
    return;
  }
  auto file = out->Finish();
  if (!file) {
    writeText(w, 500, file.error().message());
    return;
  }
  w.set(http::field::content_type, "application/zip");
  w.set(http::field::content_disposition,
        "attachment; filename=\"logs_" + stamp(cot::Time::Now()) + ".zip\"");
  writeFileBody(w, 200, *file);
}

void clientLogGet(const ClientLogDeps& d, Request& r, Response& w) {
  const std::string id = idText(r);
  auto recs = selectClientLogs(d, r);
  if (id.empty()) {
    writeJSON(w, 200, recs);
    return;
  }
  if (recs.empty()) {
    writeText(w, 404, "no such log");
    return;
  }
  if (recs.size() > 1 || id == "ALL") {
    sendZip(d, w, recs);
    return;
  }
  auto file = openContentFile(d.store->blobs().Path(recs.front().Hash));
  if (!file) {
    writeText(w, 404, "log content missing");
    return;
  }
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set(http::field::content_disposition, attachmentDisposition(recs.front().Filename));
  writeFileBody(w, 200, *file);
}

void clientLogDelete(const ClientLogDeps& d, Request& r, Response& w) {
  if (idText(r).empty()) {
    writeText(w, 400, "id is required");
    return;
  }
  int64_t deleted = 0;
  for (const ClientLog& rec : selectClientLogs(d, r)) {
    if (auto st = d.store->remove(rec); !st) {
      d.log.Warn("client log not removed", {{"id", rec.ID}, {"err", st.error().message()}});
      continue;
    }
    ++deleted;
  }
  boost::json::object o;
  o["deleted"] = deleted;
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

}  // namespace

void clientLogRoutes(const RouteAdders& add, const ClientLogDeps& d) {
  if (!d.store) return;
  auto cfg = d.config;
  add.client("POST /Marti/ErrorLog", [d](Request& r, Response& w) { clientLogPost(d, r, w); },
             {.name = "clientLogPost",
              .summary = "Upload client log files",
              .bodyLimit = [cfg] { return static_cast<size_t>(uploadLimit(*cfg())); },
              .blocking = true});
  Handler get = [d](Request& r, Response& w) { clientLogGet(d, r, w); };
  Handler del = [d](Request& r, Response& w) { clientLogDelete(d, r, w); };
  add.admin("GET /Marti/ErrorLog", get,
            {.name = "clientLogGet", .summary = "List or download client logs", .blocking = true});
  add.admin("DELETE /Marti/ErrorLog", del,
            {.name = "clientLogDelete", .summary = "Delete client logs", .blocking = true});
  add.admin("GET /api/client-logs", get,
            {.name = "clientLogGet", .summary = "List or download client logs", .blocking = true});
  add.admin("GET /api/client-logs/{id}", get,
            {.name = "clientLogGet", .summary = "Download a client log", .blocking = true});
  add.admin("DELETE /api/client-logs/{id}", del,
            {.name = "clientLogDelete", .summary = "Delete a client log", .blocking = true});
}

}  // namespace kelb::server
