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
#include "server/frame/places.hpp"
#include "server/frame/reply.hpp"
#include "store/catalog.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

// The time is given in UTC to the second with no colons or spaces, so the result can go straight
// into a file name; one second past the epoch gives 1970-01-01_00-00-01.
std::string stamp(cot::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t.ToSys());
  return fmt::format("{:%Y-%m-%d_%H-%M-%S}", fmt::gmtime(secs));
}

// The first signature opens an archive with at least one member; the second is the end record,
// which comes first when a zip has no members at all.
bool looksLikeZip(std::string_view b) {
  return b.starts_with(std::string_view("PK\x03\x04", 4)) || b.starts_with(std::string_view("PK\x05\x06", 4));
}

// The last element of a zip member's name.
std::string memberBase(std::string_view name) {
  // An empty name becomes "." so that a member never gets an empty key. Otherwise trailing slashes
  // go first and the part after the last slash stays: "logs/a.txt" gives "a.txt" and "a/b/" gives
  // "b".
  if (name.empty()) return ".";
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (name == "/") return "/";
  size_t cut = name.rfind('/');
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The size of the one buffer each reading loop uses, so memory stays the same however large the
// upload is.
constexpr size_t kLogChunk = 64 * 1024;
using LogChunkSink = std::function<Status(std::string_view)>;

// Hands [from, to) of f to sink in pieces of kLogChunk.
Status eachLogChunk(const ContentFile& f, int64_t from, int64_t to, const LogChunkSink& sink) {
  // The buffer is used again for each piece, so a sink must copy whatever it wants to keep after
  // it returns.
  std::string buf(kLogChunk, '\0');
  for (int64_t at = from; at < to;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kLogChunk, to - at));
    auto n = f.ReadAt(buf.data(), want, at);
    if (!n) return std::unexpected(n.error());
    // A read of nothing before the end of the range would leave the position unchanged and loop
    // forever, so it counts as an error.
    if (*n == 0) return Fail("client logs: the upload ended early");
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) return st;
    // The position moves by what was read, not by what was asked for, so a short read only makes a
    // smaller piece.
    at += static_cast<int64_t>(*n);
  }
  return Ok();
}

// The part of f between the white space at its ends (as utf8::TrimSpace
// takes it), found by reading the ends only.
Result<std::pair<int64_t, int64_t>> trimmedLogRange(const ContentFile& f) {
  std::string buf(kLogChunk, '\0');
  int64_t from = 0, to = f.size();
  // A piece of nothing but white space is skipped whole, and the first piece with anything else
  // fixes the start. For three spaces, "abc" and a newline (7 bytes), from becomes 3 here and the
  // loop below brings to down to 6.
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kLogChunk, to - from));
    auto n = f.ReadAt(buf.data(), want, from);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("client logs: the upload ended early");
    const std::string_view s(buf.data(), *n);
    const std::string_view t = utf8::TrimSpace(s);
    if (t.empty()) {
      from += static_cast<int64_t>(*n);
      continue;
    }
    from += t.data() - s.data();
    break;
  }
  // If the first loop found only white space, from has already reached to; this loop does not run
  // and the range is empty.
  while (to > from) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kLogChunk, to - from));
    const int64_t at = to - static_cast<int64_t>(want);
    auto n = f.ReadAt(buf.data(), want, at);
    if (!n) return std::unexpected(n.error());
    // Unlike the forward loop, this one needs the full count: the end of the buffer must fall
    // exactly on to, or the white space counted back from it would be taken off at the wrong
    // place.
    if (*n != want) return Fail("client logs: the upload ended early");
    const std::string_view s(buf.data(), want);
    const std::string_view t = utf8::TrimSpace(s);
    if (t.empty()) {
      to = at;
      continue;
    }
    to -= (s.data() + s.size()) - (t.data() + t.size());
    break;
  }
  return std::pair{from, to};
}

// Checks UTF-8 in pieces: a character cut at the end of one piece is
// checked with the next.
class Utf8Pieces {
 public:
  void add(std::string_view piece) {
    // One bad piece settles the answer, so later pieces are neither kept nor checked.
    if (!ok_) return;
    carry_.append(piece);
    std::string_view s = carry_;
    // A lead byte among the last three whose character is not complete yet.
    size_t keep = 0;
    // Three bytes back are enough, as the longest character has four and an incomplete one at most
    // three. For a piece ending in E2 82 the loop passes the continuation byte 82, finds E2 with a
    // length of 3 at back 2, and keeps both bytes until the next piece brings the third.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > back) keep = back;
      break;
    }
    ok_ = utf8::Valid(s.substr(0, s.size() - keep));
    // Only the incomplete tail stays, so after a good piece the carry holds at most three bytes.
    carry_.erase(0, s.size() - keep);
  }
  // Whatever is still carried at the end is a character that never got its last bytes, so text
  // that stops in mid-character is not valid.
  bool valid() const { return ok_ && (carry_.empty() || utf8::Valid(carry_)); }

 private:
  std::string carry_;
  bool ok_ = true;
};

// The decoded form of [from, to) when it is base64 (standard or URL-safe)
// that decodes to a zip or to UTF-8 text, in a file of its own; none when
// it is not, and a plain log that happens to be valid base64 stays as sent.
Result<std::shared_ptr<const ContentFile>> base64LogFile(const ContentFile& f, int64_t from, int64_t to,
                                                         const std::string& spoolDir) {
  // A null result means "not base64, use the bytes as sent"; an error is returned only when
  // reading or spooling fails. Callers must keep the two apart.
  if (from >= to) return nullptr;
  auto out = SpooledBody::Open(spoolDir);
  if (!out) return std::unexpected(out.error());
  json::Base64Decoder dec;
  Utf8Pieces text;
  std::string head, piece, mapped;
  int64_t size = 0;
  // The sink can stop the loop only by failing, so this flag tells input that is not base64 from a
  // real read or write error.
  bool base64 = true;
  auto st = eachLogChunk(f, from, to, [&](std::string_view in) -> Status {
    // The piece is copied because the sink gets a read-only view, and the URL-safe letters must be
    // turned into the standard ones before decoding.
    mapped.assign(in);
    for (char& c : mapped) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
    }
    piece.clear();
    if (!dec.Feed(mapped, piece)) {
      base64 = false;
      return Fail("not base64");
    }
    // The first four decoded bytes are gathered over as many pieces as it takes, since the zip
    // signature is looked for only after everything is decoded.
    if (head.size() < 4) head.append(piece.substr(0, 4 - head.size()));
    text.add(piece);
    size += static_cast<int64_t>(piece.size());
    return out->Append(piece);
  });
  // This must be tested before st, which also holds a failure when the text is simply not base64;
  // the other order would refuse every plain log.
  if (!base64) return nullptr;
  if (!st) return std::unexpected(st.error());
  piece.clear();
  // Finishing may yield last bytes, so the head, the text check and the size are brought up to
  // date once more below.
  if (!dec.Finish(piece)) return nullptr;
  if (head.size() < 4) head.append(piece.substr(0, 4 - head.size()));
  text.add(piece);
  size += static_cast<int64_t>(piece.size());
  if (auto a = out->Append(piece); !a) return std::unexpected(a.error());
  // This is what keeps a plain log that could pass for base64. "abcd" decodes to the bytes 69 B7
  // 1D, which are neither a zip nor UTF-8, so the upload stays as it was sent.
  if (size == 0 || !(looksLikeZip(head) || text.valid())) return nullptr;
  return out->Finish();
}

// A copy of [from, to) of f in a file of its own.
Result<std::shared_ptr<const ContentFile>> copyLogRange(const ContentFile& f, int64_t from, int64_t to,
                                                        const std::string& spoolDir) {
  auto out = SpooledBody::Open(spoolDir);
  if (!out) return std::unexpected(out.error());
  if (auto st = eachLogChunk(f, from, to, [&](std::string_view b) { return out->Append(b); }); !st)
    return std::unexpected(st.error());
  return out->Finish();
}

// The first n bytes of f.
std::string logPrefix(const ContentFile& f, size_t n) {
  // The buffer is never larger than the file, and a failed read gives an empty string rather than
  // an error. A caller then sees no zip signature, or mails an empty text.
  std::string out(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), f.size())), '\0');
  auto got = f.ReadAt(out.data(), out.size(), 0);
  out.resize(got ? *got : 0);
  return out;
}

}  // namespace

// Turns one upload into named log files: the white space at its ends is cut, base64 is undone, and
// a zip is unpacked into its members, while anything else becomes a single text log. A maxTotal of
// zero or less sets no bound on the total. An empty map means there was nothing to keep, and it is
// for the caller to refuse that.
Result<LogFiles> unpackClientLogFile(std::shared_ptr<const ContentFile> body, int64_t maxTotal,
                                     const std::string& spoolDir, cot::Time now) {
  auto range = trimmedLogRange(*body);
  if (!range) return std::unexpected(range.error());
  const auto [from, to] = *range;
  auto decoded = base64LogFile(*body, from, to, spoolDir);
  if (!decoded) return std::unexpected(decoded.error());
  std::shared_ptr<const ContentFile> data = *decoded;
  // With nothing decoded and nothing trimmed, the upload's own file serves as the log and no
  // second copy is written. The body is moved from only here, and data is then set, so the copy
  // below never reads a body that is gone.
  if (!data && from == 0 && to == body->size()) data = std::move(body);
  if (!data) {
    auto copy = copyLogRange(*body, from, to, spoolDir);
    if (!copy) return std::unexpected(copy.error());
    data = *copy;
  }
  LogFiles files;
  // The bound is applied to the decoded data, before any member is unpacked.
  if (maxTotal > 0 && data->size() > maxTotal) return Fail(ErrTooMuchLogData);
  if (looksLikeZip(logPrefix(*data, 4))) {
    if (auto zr = zip::Reader::FromFd(data->fd())) {
      int64_t total = 0;
      size_t taken = 0;
      for (size_t i = 0; i < zr->Count(); ++i) {
        auto st = zr->Stat(i);
        if (!st) continue;
        const std::string& name = st->name;
        if ((!name.empty() && name.back() == '/') || name.starts_with("MANIFEST/")) continue;
        // The size the archive states is a cheap first test; the limit passed to ReadTo below
        // holds for the bytes that really come out.
        if (st->size > static_cast<uint64_t>(kMaxLogFileBytes)) continue;
        // What the upload may still use. With a maxTotal of 100 and 70 already kept, 30 are left;
        // if that is below the bound of one file, a member of 40 bytes makes the whole upload fail
        // instead of being left out.
        const int64_t left = maxTotal > 0 ? maxTotal - total : kMaxLogFileBytes;
        const int64_t limit = std::min(kMaxLogFileBytes, left);
        auto out = SpooledBody::Open(spoolDir);
        if (!out) return std::unexpected(out.error());
        // The lower bound of zero keeps a negative limit from turning into a huge unsigned one.
        Status read = zr->ReadTo(i, static_cast<uint64_t>(std::max<int64_t>(limit, 0)),
                                 [&](std::string_view b) { return out->Append(b); });
        if (!read) {
          // Past the upload's own budget the upload is refused whole; past
          // the bound of one file only that file is left out.
          if (read.error().Is(zip::ErrTooLarge) && limit < kMaxLogFileBytes) return Fail(ErrTooMuchLogData);
          continue;
        }
        auto content = out->Finish();
        if (!content) return std::unexpected(content.error());
        // Each unpacked member counts, even one that replaces an earlier member of the same name,
        // so repeated names cannot get round the bound on files.
        if (++taken > kMaxLogFiles) return Fail(ErrTooMuchLogData);
        total += (*content)->size();
        std::string key = memberBase(name);
        auto it = files.find(key);
        // Folders are dropped from names, so "a/x.log" and "b/x.log" share one key and the later
        // one wins. The size of the replaced file comes off the total, which thus covers only what
        // is kept.
        if (it != files.end()) total -= it->second->size();
        files[std::move(key)] = std::move(*content);
      }
      // An archive that cannot be opened, or from which no member was taken, falls through and is
      // kept whole as one log.
      if (!files.empty()) return files;
    }
  }
  if (data->size() > 0) files["log-" + stamp(now) + ".txt"] = std::move(data);
  return files;
}

// The same unpacking for an upload held in memory: it is spooled to a file, unpacked there, and
// each log is read back into a string, so the whole result is in memory at once.
Result<std::map<std::string, std::string>> unpackClientLogs(std::string_view body, int64_t maxTotal,
                                                            cot::Time now) {
  const std::string dir = spoolDirectory("");
  auto in = SpooledBody::Open(dir);
  if (!in) return std::unexpected(in.error());
  if (auto st = in->Append(body); !st) return std::unexpected(st.error());
  auto file = in->Finish();
  if (!file) return std::unexpected(file.error());
  auto files = unpackClientLogFile(std::move(*file), maxTotal, dir, now);
  if (!files) return std::unexpected(files.error());
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : *files) {
    // The entry is made before anything is read, so a log with no content still appears in the
    // result.
    std::string& text = out[name];
    if (auto st = eachLogChunk(*content, 0, content->size(),
                               [&](std::string_view b) {
                                 text.append(b);
                                 return Ok();
                               });
        !st)
      return std::unexpected(st.error());
  }
  return out;
}

// ----- the store

Result<std::unique_ptr<ClientLogStore>> ClientLogStore::openClientLogs(const std::string& dataDir,
                                                                       ClientLogLimits limits) {
  auto logs =
      store::Collection<ClientLog>::Open(store::CatalogPath(dataDir, store::catalog::kClientLogs), true);
  if (!logs) return std::unexpected(logs.error());
  auto blobs = store::Blobs::Open(dataDir + "/" + std::string(store::catalog::kClientLogs.blobs));
  // The collection is already open at this point and is closed again, so a failed start leaves
  // nothing held.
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
  // Records are stored under their ID as text, where "10" sorts before "9"; comparing the numbers
  // puts the highest ID first.
  std::sort(out.begin(), out.end(), [](const ClientLog& a, const ClientLog& b) { return a.ID > b.ID; });
  return out;
}

Result<ClientLog> ClientLogStore::add(ClientLog rec, std::string_view content) {
  // The lock covers the blob, the new ID and the record together. Two adds cannot pick the same
  // ID, and no removal can delete the blob as unused before the record that names it is written.
  std::lock_guard lk(mu_);
  auto hash = blobs_->PutBytes(content);
  if (!hash) return std::unexpected(hash.error());
  rec.ID = store::NextID(logs_);
  rec.Hash = std::move(*hash);
  rec.Size = static_cast<int64_t>(content.size());
  if (auto st = logs_.Put(std::to_string(rec.ID), rec); !st) return std::unexpected(st.error());
  return rec;
}

Result<ClientLog> ClientLogStore::add(ClientLog rec, const ContentFile& content) {
  int64_t at = 0;
  // Written and hashed before the lock: only placing it waits for others.
  auto staged = blobs_->Stage(
      [&](char* buf, size_t n) -> Result<size_t> {
        // The callback is asked again and again, so it keeps its own position in at; a read of
        // zero bytes marks the end.
        auto got = content.ReadAt(buf, n, at);
        if (got) at += static_cast<int64_t>(*got);
        return got;
      },
      0);
  if (!staged) return std::unexpected(staged.error());
  std::lock_guard lk(mu_);
  // Placing the blob belongs under the lock. If it were done before, removing the last other
  // record with the same hash could delete the content just before this record refers to it.
  auto stored = blobs_->Commit(*staged);
  if (!stored) return std::unexpected(stored.error());
  rec.ID = store::NextID(logs_);
  rec.Hash = std::move(stored->hash);
  rec.Size = stored->size;
  if (auto st = logs_.Put(std::to_string(rec.ID), rec); !st) return std::unexpected(st.error());
  return rec;
}

// The caller must hold mu_ and must have worked out blobShared under that same lock. The record
// goes first: if that fails the blob is kept, so no remaining record loses its content.
Status ClientLogStore::removeLocked(const ClientLog& rec, bool blobShared) {
  if (auto st = logs_.Delete(std::to_string(rec.ID)); !st) return st;
  if (!blobShared) (void)blobs_->Delete(rec.Hash);
  return Ok();
}

Status ClientLogStore::remove(const ClientLog& rec) {
  std::lock_guard lk(mu_);
  bool shared = false;
  // Blobs are stored by the hash of their content, so equal logs share one. It may go only when no
  // record with another ID still names it.
  for (const ClientLog& other : logs_.All()) {
    if (other.ID != rec.ID && other.Hash == rec.Hash) {
      shared = true;
      break;
    }
  }
  return removeLocked(rec, shared);
}

// Removes the oldest logs until both the number of records and the bytes stored are within their
// limits, and returns how many went. Bytes are counted per blob, not per record. Take logs 1 and 3
// sharing a blob of 10 bytes and log 2 with 5: the sum is 15. Under a limit of 10 bytes, removing
// log 1 frees nothing, removing log 2 brings the sum to 10, and log 3 stays.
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
      // The record is still there, so its reference is given back; otherwise a later record with
      // the same hash would look like the last one and its removal would delete a blob still in
      // use.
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
    // An empty list of extensions means that every file raises an alert.
    bool wanted = e.logAlertsExtensions.empty();
    const std::string name = asciiLower(f.first.Filename);
    for (std::string_view ext : e.logAlertsExtensions) {
      // The dot is optional in the settings, so ".txt" and "txt" mean the same, and the comparison
      // ignores ASCII case. The dot added below keeps "txt" from matching a name such as "mytxt".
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
    // The repair comes after the cut, because the cut may fall in the middle of a character.
    std::string text = utf8::RepairBytes(content);
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
      // NUL is valid UTF-8, so it needs a step of its own to be kept out of the mail.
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
    // Only the last mail carries the note. If two more files were wanted than may be mailed, it
    // says that 2 were not.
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
  // An empty id in the query counts as none, so the path still decides.
  if (auto q = r.query("id"); q && !q->empty()) return *q;
  return r.pathValue("id");
}

std::vector<ClientLog> selectClientLogs(const ClientLogDeps& d, const Request& r) {
  const auto ids = splitList(idText(r));
  // No id selects everything, just as "ALL" does. Callers for whom that would do harm must check
  // for an id first, as the deletion does.
  const bool everything = ids.empty() || std::find(ids.begin(), ids.end(), "ALL") != ids.end();
  const std::string uid = r.query("uid").value_or(""), callsign = r.query("callsign").value_or(""),
                    platform = r.query("platform").value_or("");
  std::vector<ClientLog> out;
  for (ClientLog& rec : d.store->all()) {
    // IDs are compared as text, so "007" does not find log 7. The filters below narrow the choice
    // further: the uid must match exactly, the callsign and platform without regard to ASCII case.
    if (!everything && std::find(ids.begin(), ids.end(), std::to_string(rec.ID)) == ids.end()) continue;
    if (!uid.empty() && rec.UID != uid) continue;
    if (!callsign.empty() && !ascii::IEquals(rec.Callsign, callsign)) continue;
    if (!platform.empty() && !ascii::IEquals(rec.Platform, platform)) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

void clientLogPost(const ClientLogDeps& d, Places& places, Request& r, Response& w) {
  // One copy of the configuration serves the whole request, so the size limit and the mail
  // settings belong together even if the settings change meanwhile.
  auto cfg = d.config();
  const std::string uid = r.query("uid").value_or("");
  if (uid.empty()) {
    writeText(w, 400, "uid is required");
    return;
  }
  // Unpacking writes up to the upload limit to disk: a few at a time.
  Places::Held place(places, kClientLogWait);
  // The place is held until the function returns, so it also covers storing the files and
  // trimming, not just unpacking.
  if (!place.held()) {
    writeText(w, 503, "too many log uploads at once, try again");
    return;
  }
  // A body already streamed to disk is used as it is; one that came in memory is spooled first, so
  // that unpacking only has to deal with files.
  std::shared_ptr<const ContentFile> body = r.bodyFile;
  if (!body) {
    auto spooled = SpooledBody::Open(d.spoolDir);
    if (spooled) {
      if (auto st = spooled->Append(r.body()); st) {
        if (auto f = spooled->Finish()) body = *f;
      }
    }
    if (!body) {
      writeText(w, 500, "the upload could not be spooled");
      return;
    }
  }
  auto files = unpackClientLogFile(body, uploadLimit(*cfg), d.spoolDir);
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
  // The user is recorded only for a request with a known identity that is not anonymous; otherwise
  // the field keeps its default.
  if (id && !id->Anon) tmpl.User = id->Name;

  std::vector<std::pair<ClientLog, std::string>> stored;
  // Called on both ways out of the storing loop, so files stored before a failure are still
  // reported. It looks at stored by reference and therefore sees whatever has been added by then.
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
    // Names inside a zip are chosen by the sender, so they are made fit for use as file names
    // before they are stored.
    rec.Filename = safeFileName(name);
    rec.Time = cot::Time::Now();
    auto added = d.store->add(std::move(rec), *content);
    if (!added) {
      alert();
      writeTextError(w, 500, added.error());
      return;
    }
    // One byte more than a mail may hold is read, which is how logAlertMails can tell that a log
    // was cut without having all of it.
    stored.emplace_back(std::move(*added), logPrefix(*content, kMaxMailedLog + 1));
  }
  alert();
  // Trimming comes after all files are stored, so the store may pass its limits for a moment, and
  // files of this same upload can be removed if they alone exceed them.
  d.store->trim(d.log);
  d.log.Info("client logs received",
             {{"uid", uid}, {"callsign", tmpl.Callsign}, {"files", static_cast<int64_t>(stored.size())}});
  w.result(http::status::ok);
}

// The zip of several logs, built into a spooled file.
void sendZip(const ClientLogDeps& d, Response& w, const std::vector<ClientLog>& recs) {
  // The archive is finished on disk before any of it is sent, so an error at any step can still be
  // answered with a 500 instead of a broken download.
  auto out = SpooledBody::Open(d.spoolDir);
  if (!out) {
    writeTextError(w, 500, out.error());
    return;
  }
  zip::Writer zw([&](std::string_view bytes) { return out->Append(bytes); });
  std::string buf(1 << 16, '\0');
  for (const ClientLog& rec : recs) {
    auto blob = d.store->blobs().OpenBlob(rec.Hash);
    // A log whose content cannot be opened is left out, and the rest are still delivered.
    if (!blob) continue;
    // The ID in front keeps the names apart when several devices send files of the same name, as
    // in "12_ALPHA_log.txt" and "13_ALPHA_log.txt".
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
      writeTextError(w, 500, st.error());
      return;
    }
  }
  // The writer must finish before the spooled file does, since it still appends the archive's
  // directory through the callback.
  if (auto st = zw.Finish(); !st) {
    writeTextError(w, 500, st.error());
    return;
  }
  auto file = out->Finish();
  if (!file) {
    writeTextError(w, 500, file.error());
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
  // Without an id the answer is the list of records as JSON, narrowed by the other filters and
  // possibly empty; the contents are sent only when an id is given.
  if (id.empty()) {
    writeJSON(w, 200, recs);
    return;
  }
  if (recs.empty()) {
    writeText(w, 404, "no such log");
    return;
  }
  // "ALL" gives a zip even when just one log matches, so the kind of answer does not depend on how
  // many there are.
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
  // Without this check a DELETE with no id would select every log, as selectClientLogs takes a
  // missing id to mean all. Deleting everything must be asked for with "ALL".
  if (idText(r).empty()) {
    writeText(w, 400, "id is required");
    return;
  }
  int64_t deleted = 0;
  for (const ClientLog& rec : selectClientLogs(d, r)) {
    if (auto st = d.store->remove(rec); !st) {
      d.log.Warn("client log not removed", {{"id", rec.ID}, {"err", st.error().message()}});
      // A log that cannot be removed does not stop the others, so the count returned may be lower
      // than the number selected.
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
  // Without a store there is nothing to serve, so none of the routes exist.
  if (!d.store) return;
  auto cfg = d.config;
  // Shared by every call of the upload handler, so the bound holds for all uploads together and
  // the places live as long as the handler does.
  auto places = std::make_shared<Places>(kClientLogPlaces);
  add.client("POST /Marti/ErrorLog",
             [d, places](Request& r, Response& w) { clientLogPost(d, *places, r, w); },
             {.name = "clientLogPost",
              .summary = "Upload client log files",
              .bodyLimit = [cfg] { return static_cast<size_t>(uploadLimit(*cfg())); },
              .blocking = true,
              .streamBody = true});
  // Each handler keeps its own copy of d, and the same two serve both sets of paths; idText finds
  // the id whether it comes in the query or in the path.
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
