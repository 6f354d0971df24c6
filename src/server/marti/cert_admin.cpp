// The client certificates the server issued, in TAK's certificate form:
// lists, single certificates, PEM and zip downloads, revocation and removal
// of records, for administrators only. The certificates are the records
// kept in their owners' accounts; revocation goes through the directory so
// that every later handshake refuses them.
#include <algorithm>
#include <charconv>
#include <map>

#include <boost/beast/http/field.hpp>

#include "json/writer.hpp"
#include "server/hub/text.hpp"
#include "server/identity/crypto.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/admin.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/frame/reply.hpp"
#include "zip/zip.hpp"

namespace kelb::server {

using marti::JsonText;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kCertType = "com.bbn.marti.remote.groups.Certificate";

// The empty string is not decimal. There is no limit on length, because findCerts compares decimal
// ids as text and never converts them to a number.
bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "AB:CD:..." as TAK client libraries send a fingerprint, as bare hex.
std::string withoutColons(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ':') out += c;
  }
  return out;
}

// The PEM block as a JSON string, written in place: base64 and the block
// lines need no escaping but their line feeds.
void appendPEMString(std::string& out, const std::vector<uint8_t>& der) {
  // The doubled backslash puts the two characters backslash and n into the output, which a JSON
  // reader turns back into a line feed. A real line feed inside the string would make the JSON
  // invalid.
  out += "\"-----BEGIN CERTIFICATE-----\\n";
  const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
  // Since 48 is a multiple of 3, base64 padding can occur only on the last line: 100 bytes go out
  // as pieces of 48, 48 and 4, giving lines of 64, 64 and 8 characters.
  for (size_t i = 0; i < bytes.size(); i += 48) {
    json::AppendBase64(out, bytes.substr(i, 48));
    out += "\\n";
  }
  out += "-----END CERTIFICATE-----\\n\"";
}

void certJSON(JsonText& j, const CertEntry& e, std::string_view serverName) {
  const CertRecord& c = *e.rec;
  j.beginObject().key("certificate");
  if (c.der.empty()) {
    j.str("");
  } else {
    // The buffer keeps its capacity between calls on the same thread, so a long list does not
    // allocate for each row. It must be cleared first, as it still holds the previous certificate.
    thread_local std::string pem;
    pem.clear();
    appendPEMString(pem, c.der);
    // The text already carries its quotes and escapes, so it goes in raw; str would escape it a
    // second time.
    j.raw(pem);
  }
  j.key("clientUid").str(c.clientUid);
  // A record without an issuer gets one made from the server name: "alpha" becomes "CN=alpha CA".
  j.key("creatorDn").str(c.issuer.empty() ? fmt::format("CN={} CA", serverName) : c.issuer);
  j.key("effectiveDate").time(c.created).key("expirationDate").time(c.expires);
  // The id has at most 48 bits, so the cast to a signed number cannot turn it negative.
  j.key("hash").str(c.hash).key("id").num(static_cast<int64_t>(certID(c.serial)));
  j.key("issuanceDate").time(c.created);
  // The key is present only for revoked records. One without a revocation time reports its
  // creation time instead.
  if (c.revoked) j.key("revocationDate").time(c.revokedAt.IsZero() ? c.created : c.revokedAt);
  j.key("serialNumber").str(c.serial);
  j.key("subjectDn").str(c.subject.empty() ? "CN=" + *e.user : c.subject);
  j.key("token").str("").key("userDn").str(*e.user).endObject();
}

}  // namespace

uint64_t certID(std::string_view serial) {
  const std::string digest = sha256Raw(asciiLower(serial));
  uint64_t id = 0;
  // The first byte ends up highest: bytes 1 and 2 give 1 * 256 + 2 = 258 after two rounds. The
  // cast to unsigned char matters where char is signed, since a byte of 128 or more would
  // otherwise be sign-extended and overwrite the bits already gathered.
  for (size_t i = 0; i < 6; ++i) id = (id << 8) | static_cast<unsigned char>(digest[i]);
  return id;
}

std::string certPEM(const std::vector<uint8_t>& der) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  std::string out;
  // Room for base64, one line feed per 48 bytes, and 8 more for padding and a short last line. For
  // 100 bytes that is 133 + 2 + 8 = 143, and 136 + 3 = 139 are used.
  out.reserve(begin.size() + end.size() + der.size() * 4 / 3 + der.size() / 48 + 8);
  out += begin;
  const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
  // 48 bytes make one line of 64 characters.
  for (size_t i = 0; i < bytes.size(); i += 48) {
    json::AppendBase64(out, bytes.substr(i, 48));
    out += '\n';
  }
  out += end;
  return out;
}

// Works on bytes, so a letter of two UTF-8 bytes is a single run: "Jörg K" becomes "J_rg_K".
// Quotes and line breaks are replaced too, which keeps the name from ending the quoted file name
// in the Content-Disposition header.
std::string certFileName(std::string_view user) {
  std::string out;
  bool run = false;
  for (char c : user) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  return out.empty() ? std::string("certificate") : out;
}

// The entries point into users, so the vector must outlive them and must not be changed while they
// are in use.
std::vector<CertEntry> allCerts(const std::vector<User>& users) {
  std::vector<const User*> sorted;
  sorted.reserve(users.size());
  size_t total = 0;
  for (const User& u : users) {
    sorted.push_back(&u);
    total += u.certs.size();
  }
  // Pointers are sorted rather than the users, which leaves the caller's snapshot as it is and
  // avoids copying accounts.
  std::sort(sorted.begin(), sorted.end(), [](const User* a, const User* b) { return a->name < b->name; });
  std::vector<CertEntry> out;
  out.reserve(total);
  for (const User* u : sorted) {
    for (const CertRecord& c : u->certs) out.push_back({&u->name, &c});
  }
  // The sort has to be stable: certificates created at the same time keep the order by name and
  // then by storage built above.
  std::stable_sort(out.begin(), out.end(),
                   [](const CertEntry& a, const CertEntry& b) { return b.rec->created < a.rec->created; });
  return out;
}

// Walking the certificates on the outside and the ids on the inside is what gives list order and
// lets a certificate named by two ids appear once.
std::vector<CertEntry> findCerts(const std::vector<CertEntry>& all, const std::vector<std::string>& ids) {
  std::vector<std::string> texts, decimals;
  for (const std::string& raw : ids) {
    const std::string id(utf8::TrimSpace(raw));
    if (id.empty()) continue;
    // An id of digits alone goes into both lists, because a serial or hash may also consist of
    // digits only.
    if (isDecimal(id)) decimals.push_back(id);
    texts.push_back(id.find(':') != std::string::npos ? withoutColons(id) : id);
  }
  std::vector<CertEntry> out;
  for (const CertEntry& e : all) {
    bool match = false;
    for (const std::string& t : texts) {
      if (EqualFoldASCII(t, e.rec->hash) || EqualFoldASCII(t, e.rec->serial)) {
        match = true;
        break;
      }
    }
    // The decimal id costs a SHA-256 per record, so it is computed only when the text comparison
    // failed and some id was decimal. The comparison is by text: "0123" does not find id 123.
    if (!match && !decimals.empty()) {
      const std::string id = std::to_string(certID(e.rec->serial));
      match = std::find(decimals.begin(), decimals.end(), id) != decimals.end();
    }
    if (match) out.push_back(e);
  }
  return out;
}

std::vector<bool> replacedSet(const std::vector<CertEntry>& all) {
  // The keys are views of strings in the users snapshot, so nothing is copied and the map must not
  // outlive it.
  std::map<std::pair<std::string_view, std::string_view>, cot::Time> newest;
  for (const CertEntry& e : all) {
    // Certificates without a client UID cannot be assigned to a device; they neither replace
    // others nor count as replaced.
    if (e.rec->clientUid.empty()) continue;
    auto [it, fresh] = newest.try_emplace({*e.user, e.rec->clientUid}, e.rec->created);
    if (!fresh && it->second < e.rec->created) it->second = e.rec->created;
  }
  std::vector<bool> out(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    const CertEntry& e = all[i];
    if (e.rec->clientUid.empty()) continue;
    // Strictly earlier only: of three certificates created at 10, 20 and 20, just the first is
    // replaced. The lookup cannot fail, as the first pass entered every pair that has a client
    // UID.
    out[i] = e.rec->created < newest.at({*e.user, e.rec->clientUid});
  }
  return out;
}

void Marti::martiCertAdmin(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  const std::string a = r.pathValue("a"), b = r.pathValue("b");
  if (r.method() == http::verb::delete_) return certDelete(r, w, a, b);
  certRead(r, w, a, b);
}

void Marti::certRead(Request& r, Response& w, const std::string& a, const std::string& b) const {
  // One snapshot serves the whole request. The entries and the lambdas below refer to it, so it
  // has to stay alive until the reply is written.
  const std::vector<User> users = d_.dir->Users();
  const std::vector<CertEntry> all = allCerts(users);
  const cot::Time now = cot::Now();
  const std::string serverName = cfg()->name;

  // Replies run to megabytes: one buffer, sized once, with the envelope
  // written around the rows in place.
  auto list = [&](auto keep) {
    // keep runs twice for each index, once to measure and once to write, so it must give the same
    // answer both times.
    size_t rows = 0, bytes = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!keep(i)) continue;
      ++rows;
      bytes += all[i].rec->der.size() * 4 / 3 + all[i].rec->subject.size() + all[i].rec->issuer.size();
    }
    JsonText j;
    j.reserve(bytes + rows * 600 + 256);
    j.beginObject().key("data").beginArray();
    for (size_t i = 0; i < all.size(); ++i) {
      if (keep(i)) certJSON(j, all[i], serverName);
    }
    j.endArray().key("messages").raw("[]").key("nodeId").str(cfg()->nodeId);
    j.key("type").str(kCertType).key("version").str("3").endObject();
    marti::writeJSONText(w, 200, std::move(j.text()));
  };
  // A certificate whose expiry is exactly now already counts as expired.
  auto expired = [&](const CertRecord& c) { return !(now < c.expires); };
  auto single = [&](const std::string& id) {
    // Several records may match one id; the first is the newest, since the result keeps the order
    // of allCerts.
    std::vector<CertEntry> found = findCerts(all, {id});
    if (found.empty()) return apiError(w, 404, "certificate not found");
    JsonText j;
    certJSON(j, found.front(), serverName);
    envelopeReply(w, 200, kCertType, j.text());
  };
  auto download = [&](const std::vector<std::string>& ids) {
    std::vector<CertEntry> found = findCerts(all, ids);
    // Records without stored bytes are dropped before counting, so three ids of which one has
    // bytes give a plain PEM file and not an archive.
    std::erase_if(found, [](const CertEntry& e) { return e.rec->der.empty(); });
    if (found.empty())
      return apiError(w, 404, "certificate not found or issued before certificates were kept");
    if (found.size() == 1) {
      w.set(http::field::content_type, "application/x-pem-file");
      w.set(http::field::content_disposition,
            fmt::format("attachment; filename=\"{}.pem\"", certFileName(*found.front().user)));
      w.body() = certPEM(found.front().rec->der);
      return;
    }
    // Small PEM blocks: the archive is made whole before anything is
    // answered, so that a failure is a 500 and never a broken 200.
    std::vector<zip::zipEntry> members;
    for (const CertEntry& e : found) {
      // The serial keeps the files of several certificates of one user apart.
      members.push_back(
          {fmt::format("{}-{}.pem", certFileName(*e.user), e.rec->serial), certPEM(e.rec->der)});
    }
    auto bytes = zip::buildZip(members);
    if (!bytes) return apiError(w, 500, bytes.error());
    w.set(http::field::content_type, "application/zip");
    w.set(http::field::content_disposition, "attachment; filename=\"certificates.zip\"");
    w.body() = std::move(*bytes);
  };

  if (a.empty()) {
    const std::string user = r.query("username").value_or("");
    return list([&](size_t i) { return user.empty() || *all[i].user == user; });
  }
  // The fixed list names are tested before a single segment is taken as an id. Requiring an empty
  // b leaves paths with a second segment to the download routes.
  if (b.empty() && a == "active") {
    const std::vector<bool> replaced = replacedSet(all);
    return list([&](size_t i) { return !all[i].rec->revoked && !expired(*all[i].rec) && !replaced[i]; });
  }
  if (b.empty() && a == "revoked") return list([&](size_t i) { return all[i].rec->revoked; });
  if (b.empty() && a == "expired") return list([&](size_t i) { return expired(*all[i].rec); });
  if (b.empty() && a == "replaced") {
    const std::vector<bool> replaced = replacedSet(all);
    return list([&](size_t i) { return static_cast<bool>(replaced[i]); });
  }
  // Tested before the other download form, so with "download" in both places the second one is
  // taken as the id.
  if (a == "download" && !b.empty()) return download(splitList(b));
  if (b == "download") return download({a});
  if (b.empty()) return single(a);
  unknownRoute(r, w);
}

void Marti::certDelete(Request& r, Response& w, const std::string& a, const std::string& b) const {
  Directory& dir = *d_.dir;
  const std::vector<User> users = dir.Users();
  // The entries point into the local copy of the users, so they stay valid while the loop below
  // changes the directory.
  const std::vector<CertEntry> all = allCerts(users);
  std::vector<CertEntry> found;
  // Stays false on both revoking routes. Any other first segment with a second one leaves found
  // empty and ends in the 404.
  bool remove = false;
  if (b.empty()) {
    // TAK tools revoke through this route and then expect the certificate
    // among the revoked ones: revoke only, keep the record.
    found = findCerts(all, {a});
  } else if (a == "revoke") {
    found = findCerts(all, splitList(b));
  } else if (a == "delete") {
    found = findCerts(all, splitList(b));
    remove = true;
  }
  if (found.empty()) return apiError(w, 404, "certificate not found");
  const std::string by = callerName(r);
  std::string errors;
  // Errors are gathered one per line instead of ending the loop, so one failure does not keep the
  // remaining certificates from being handled.
  auto collect = [&](const Error& e) {
    if (!errors.empty()) errors += '\n';
    errors += e.message();
  };
  for (const CertEntry& e : found) {
    const std::string serial = e.rec->serial, owner = *e.user;
    if (auto st = dir.RevokeCert(serial); !st) collect(st.error());
    if (remove) {
      auto st = dir.UpdateUser(owner, [&](User& u) {
        // The record is searched again by serial, because the entry points into the snapshot and
        // not into the account being edited. If it is gone by now, the update still succeeds.
        auto it = std::find_if(u.certs.begin(), u.certs.end(),
                               [&](const CertRecord& c) { return EqualFoldASCII(c.serial, serial); });
        if (it != u.certs.end()) u.certs.erase(it);
        return Ok();
      });
      if (!st) collect(st.error());
    }
    d_.log.Info("certificate revoked through the TAK certificate API",
                {{"serial", serial}, {"user", owner}, {"deleted", remove}, {"by", by}});
  }
  // A 500 does not mean that nothing changed: certificates handled without an error stay revoked
  // or removed.
  if (!errors.empty()) return apiError(w, 500, errors);
  w.result(http::status::ok);
  w.body().clear();
}

}  // namespace kelb::server
