// The one intake of uploaded files, the visibility and owner rules, and the
// download of a stored file.
#include <algorithm>
#include <map>

#include <boost/beast/http/field.hpp>

#include <fmt/format.h>

#include "cot/uid.hpp"
#include "server/files/files.hpp"
#include "server/frame/config_net.hpp"
#include "server/frame/no_space.hpp"
#include "server/frame/reply.hpp"
#include "server/http/content.hpp"
#include "server/http/mime.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/identity.hpp"
#include "store/collection.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

namespace {

// Typed as int64_t so that the megabyte products below are computed in 64 bits.
constexpr int64_t kMiB = 1 << 20;

// The last path element, "/" and "\" both separating.
std::string lastElement(std::string_view name) {
  // With no separator the whole name is kept: "C:\maps\a.zip" gives "a.zip", while a name that
  // ends in a separator gives an empty string.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

// A header that does not parse gives an empty string, which readUpload then treats like any other
// non-form type: the body itself is the file.
std::string mediaTypeOf(std::string_view header) {
  auto mt = parseMediaType(header);
  return mt ? mt->type : std::string();
}

}  // namespace

// The order decides the result: no identity sees nothing, not even a record without groups, while
// such a record is open to every identity, anonymous ones included. If d.mask is not set, a record
// with groups is visible just to admins and its submitter.
bool resourceVisible(const FilesDeps& d, const Identity* id, const Resource& r) {
  if (!id) return false;
  if (id->Admin) return true;
  if (!r.Groups || r.Groups->empty()) return true;
  if (!id->Anon && !id->Name.empty() && id->Name == r.Submitter) return true;
  // The server's one rule for stored content: a read or a write group in
  // common, as missions, contacts and history have it.
  return d.mask && visibleTo(id, d.mask(*r.Groups));
}

// An anonymous caller owns exactly the records with an empty submitter. The test for a non-empty
// name keeps a nameless but not anonymous identity from matching those same records.
bool resourceOwner(const Identity* id, const Resource& r) {
  if (!id) return false;
  if (id->Admin) return true;
  if (id->Anon) return r.Submitter.empty();
  return !id->Name.empty() && id->Name == r.Submitter;
}

// Tries the key as a UID, then as a content hash in lower case. A UID hit that the caller may not
// see does not end the search, and since several records can share one hash, the first visible one
// is returned.
ResourcePtr lookupFor(const FilesDeps& d, const Identity* id, std::string_view key) {
  if (!d.res || key.empty()) return nullptr;
  ResourcePtr exact = d.res->Find(key);
  if (exact && exact->UID == key && resourceVisible(d, id, *exact)) return exact;
  std::string h = asciiLower(key);
  if (!store::ValidHash(h)) return nullptr;
  for (const ResourcePtr& r : d.res->WithHash(h)) {
    if (resourceVisible(d, id, *r)) return r;
  }
  return nullptr;
}

// Prefers https when both ports are set and returns an empty string when neither is. The uid
// travels in the "hash" parameter; lookupFor accepts a UID or a hash as its key.
std::string syncContentURL(const Ports& p, std::string_view host, std::string_view uid) {
  const bool tls = p.https > 0;
  if (!tls && p.http <= 0) return {};
  return fmt::format("{}://{}:{}/Marti/sync/content?hash={}", tls ? "https" : "http", HostForURL(host),
                     tls ? p.https : p.http, escapeQuery(uid));
}

// The limit for the file's own bytes. Zero or negative settings mean 1024 MB, a setting of 5 gives
// 5242880, and a product that would overflow is held at INT64_MAX.
int64_t uploadLimit(const Config& c) {
  int64_t mb = c.limits.maxUploadMB > 0 ? c.limits.maxUploadMB : 1024;
  return mb > INT64_MAX / kMiB ? INT64_MAX : mb * kMiB;
}

// One MiB above uploadLimit, which leaves room for multipart boundaries and part headers around a
// file of full size: the default gives 1025 * 1048576 = 1074790400 bytes.
size_t uploadBodyCap(const Config& c) {
  int64_t mb = c.limits.maxUploadMB > 0 ? c.limits.maxUploadMB : 1024;
  if (mb + 1 > INT64_MAX / kMiB) return SIZE_MAX;
  return static_cast<size_t>((mb + 1) * kMiB);
}

// Reads and discards what is left in the reader that also feeds the file content, until it reports
// the end or an error. A raw body has no multipart reader, so nothing is drained for it.
void Upload::finish() {
  if (!multipart) return;
  char sink[16384];
  for (;;) {
    auto n = multipart->Read(sink, sizeof sink);
    if (!n || *n == 0) return;
  }
}

// Finds where the file starts but does not read its content; the caller pulls that through
// up.reader. Multipart bodies are searched for a file part, URL-encoded forms are refused, and any
// other type, or none, makes the whole body the file.
Result<Upload> readUpload(const FilesDeps& d, const Request& r) {
  auto cfg = d.config ? d.config() : nullptr;
  const int64_t cap = cfg ? static_cast<int64_t>(uploadBodyCap(*cfg)) : 0;
  BodySource body = bodySource(r, cap);
  std::string_view ct = r.header("Content-Type");
  const std::string media = mediaTypeOf(ct);
  Upload up;
  if (media.starts_with("multipart/")) {
    auto mp = MultipartReader::Open(ct, std::move(body), {.maxBytes = cap});
    if (!mp) return std::unexpected(mp.error());
    for (;;) {
      auto part = (*mp)->Next();
      if (!part) {
        // A body beyond the cap stays what it is; any other damage means
        // the parts cannot be read.
        if (part.error().Is(ErrBodyTooLarge)) return std::unexpected(part.error());
        return Fail(ErrNoFile);
      }
      if (!*part) return Fail(ErrNoFile);
      const PartHeader& h = **part;
      // A form-data part called "assetfile" or "resource" counts even without a file name; other
      // parts need a non-empty one. The first match wins and later parts are not looked at.
      const bool named =
          h.disposition == "form-data" && (h.formName == "assetfile" || h.formName == "resource");
      const bool hasFile = h.fileName && !h.fileName->empty();
      if (!named && !hasFile) continue;
      std::string fileName = h.fileName.value_or("");
      up.name = fileName.empty() ? std::string(".") : lastElement(fileName);
      up.contentType = h.contentType;
      // The pointer is taken before ownership moves into up.multipart. The reader object itself
      // stays where it is, so the callback works for as long as the Upload holds it.
      MultipartReader* reader = mp->get();
      up.reader = [reader](char* buf, size_t n) { return reader->Read(buf, n); };
      up.multipart = std::move(*mp);
      return up;
    }
  }
  if (media == "application/x-www-form-urlencoded") return Fail(ErrNoFile);
  up.reader = std::move(body);
  up.contentType = media;
  return up;
}

// Stages the content first, because hash, size and default UID come from it, then fills the empty
// fields of tmpl and lets the callback decide about existing records. Values the caller put into
// tmpl for name, MIME type, UID, submission time and expiration win over derived ones.
UploadResult storeUpload(const FilesDeps& d, const Request& r, Resource tmpl, OnExisting existing,
                         const UploadCheck& check) {
  UploadResult out;
  auto fail = [&](int status, Error e) {
    // Callers put the text into their reply: a full disk's text names a
    // file of the server, so it goes to the log and the reply says 507.
    if (isNoSpace(e)) {
      noteNoSpace(e);
      status = 507;
      e = publicNoSpace();
    }
    out.status = status;
    out.err = std::unexpected(std::move(e));
    // out belongs to the enclosing function and is captured by reference, so it would be copied
    // without the explicit move. Callers return the result at once and must not use out
    // afterwards.
    return std::move(out);
  };
  if (!d.res) return fail(500, Error("files: the file store is not open"));
  auto up = readUpload(d, r);
  if (!up) return fail(up.error().Is(ErrBodyTooLarge) ? 413 : 400, up.error());
  auto cfg = d.config ? d.config() : std::make_shared<const Config>();
  // This limit is on the file alone and is tighter than the body cap that readUpload set for the
  // whole request.
  auto staged = d.res->Blobs().Stage(up->reader, uploadLimit(*cfg));
  if (!staged) {
    // From here on, each way out drains the multipart reader before it returns.
    up->finish();
    return fail(uploadFailureStatus(staged.error(), 400), staged.error());
  }
  const store::Stored content = staged->stored();
  // A hash the caller set is a claim about the content: bytes with another
  // hash must never be served under it.
  if (!tmpl.Hash.empty() && tmpl.Hash != content.hash) {
    up->finish();
    return fail(400, Error("the content does not match the hash parameter"));
  }
  if (tmpl.Name.empty()) tmpl.Name = up->name;
  // Without any name, the first 12 characters of the content hash serve as one.
  tmpl.Name = safeFileName(firstNonEmpty(tmpl.Name, content.hash.substr(0, 12)));
  tmpl.Hash = content.hash;
  tmpl.Size = content.size;
  // Order of preference: the caller's type, the one sent with the upload, the one for the file
  // extension, then octet-stream. The extension keeps its dot and is lower case, so "Map.ZIP"
  // looks up ".zip".
  if (tmpl.MIMEType.empty()) {
    std::string ext;
    std::string_view last = tmpl.Name;
    if (size_t cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);
    if (size_t dot = last.rfind('.'); dot != std::string_view::npos) ext = asciiLower(last.substr(dot));
    tmpl.MIMEType = firstNonEmpty(up->contentType, ext.empty() ? std::string() : typeByExtension(ext),
                                  std::string("application/octet-stream"));
  }
  // Identical bytes sent without a UID therefore meet under one UID, and the existing policy
  // settles what happens.
  if (tmpl.UID.empty()) tmpl.UID = content.hash;
  if (tmpl.Submitted.IsZero()) tmpl.Submitted = cot::Time::Now();
  if (tmpl.Expiration == 0) tmpl.Expiration = kUploadExpiration;
  const Identity* caller = r.identity.get();
  // A marker rather than a real failure: it lets the callback stop the store while held carries
  // the found record out.
  static constexpr ErrorId kHeld{"files: the content is held already"};
  ResourcePtr held;
  auto stored = d.res->StoreStaged(*staged, [&](const store::Stored& placed) -> Result<Resource> {
    if (existing == OnExisting::KeepHeld) {
      auto same = d.res->WithHash(placed.hash);
      if (!same.empty()) {
        held = same.front();
        return Fail(kHeld);
      }
    }
    if (check) {
      if (auto st = check(tmpl, d.res->Blobs().Path(placed.hash)); !st) return std::unexpected(st.error());
    }
    Resource rec = tmpl;
    ResourcePtr old = d.res->Find(rec.UID);
    // Find's answer counts as the existing record only if its UID is exactly the same.
    if (old && old->UID != rec.UID) old.reset();
    // Replace overwrites whoever owns the record, and owners overwrite their own under every
    // policy. For others OwnerOnly ends in a 403, and the remaining policies keep both records.
    if (old && existing != OnExisting::Replace && !resourceOwner(caller, *old)) {
      if (existing == OnExisting::OwnerOnly) return Fail(ErrNotOwner);
      // Another user's copy under the same name: the caller's goes under
      // a uid of its own, and the reply names that one.
      rec.UID = cot::NewUID();
      old.reset();
    }
    // The Key carries over from the record being taken over; after a fresh UID old is null and
    // nothing is inherited.
    if (old) rec.Key = old->Key;
    return rec;
  });
  up->finish();
  if (!stored && held && stored.error().Is(kHeld)) {
    out.record = *held;
    return out;
  }
  if (!stored) return fail(stored.error().Is(ErrNotOwner) ? 403 : 500, stored.error());
  out.record = std::move(*stored);
  return out;
}

// A record the caller may not see gets the same 404 as one that does not exist, so the reply does
// not reveal it.
void serveResource(const FilesDeps& d, const Request& r, Response& w, std::string_view key) {
  ResourcePtr rec = lookupFor(d, r.identity.get(), key);
  if (!rec) {
    writeText(w, 404, "File not found");
    return;
  }
  serveRecord(d, r, w, *rec);
}

// Makes no visibility test of its own; serveResource has done that through lookupFor, and any
// other caller must do it first.
void serveRecord(const FilesDeps& d, const Request& r, Response& w, const Resource& res) {
  const Resource* rec = &res;
  auto f = openContentFile(d.res->Blobs().Path(rec->Hash));
  if (!f) {
    writeText(w, 404, "File content missing");
    return;
  }
  // A type recorded by some other writer never puts a control character
  // into the header.
  const bool usable = !rec->MIMEType.empty() &&
                      std::none_of(rec->MIMEType.begin(), rec->MIMEType.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  w.set(http::field::content_type, usable ? rec->MIMEType : std::string("application/octet-stream"));
  w.set(http::field::content_disposition, attachmentDisposition(rec->Name));
  // Should a browser render the file despite the attachment header, the sandbox stops its scripts
  // and the policy blocks whatever it tries to load.
  w.set("Content-Security-Policy", "sandbox; default-src 'none'");
  // The hash changes with the bytes, which makes it a fitting validator; HTTP requires the quotes.
  w.set(http::field::etag, "\"" + rec->Hash + "\"");
  serveContent(r, w, std::move(*f));
}

}  // namespace kelb::server
