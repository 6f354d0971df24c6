/*
 * Keeps each user's issued certificates in the user record and revoked serials in both a stored
 * collection and an in-memory set. Revoking writes the serial to the collection, adds it to the
 * set and then notifies listeners; the flag on the user's own certificate record is a separate
 * update. IsRevoked reads the set alone, so a serial is refused even if its user record is gone.
 * Serials are folded to lower case before they are compared or put in the set.
 */
#include "server/identity/directory.hpp"

#include <algorithm>

#include "pki/cert.hpp"

namespace kelb::server {

namespace {

constexpr size_t kTrimCertsPast = 50;
constexpr auto kKeepRevokedFor = std::chrono::hours(365 * 24);

}  // namespace

CertRecord newCertRecord(const pki::Certificate& cert, std::string_view clientUid, std::string_view source,
                         cot::Time now) {
  CertRecord r;
  r.serial = pki::SerialHex(cert);
  r.created = now;
  r.expires = cot::Time::FromSys(cert.NotAfter());
  r.clientUid = std::string(clientUid);
  r.source = std::string(source);
  r.hash = pki::HashHex(cert);
  r.subject = cert.Subject();
  r.issuer = cert.Issuer();
  // Held in a local so that both iterators below come from the same string.
  std::string der = cert.DER();
  r.der.assign(der.begin(), der.end());
  return r;
}

Status Directory::RecordCert(std::string_view user, const CertRecord& record) {
  cot::Time n = now();
  auto r = users_->Update(user, [&](server::User& rec, bool exists) -> Result<bool> {
    if (!exists) return Fail(ErrNoSuchUser);
    rec.certs.push_back(record);
    // Every package download issues a certificate, so a long record is
    // trimmed of what can no longer matter: old revocations, and
    // certificates past their end, which no handshake accepts any more.
    // Valid ones stay for revocation and the enrolled-UID check.
    if (rec.certs.size() > kTrimCertsPast) {
      std::erase_if(rec.certs, [&](const CertRecord& c) {
        bool expired = c.expires != cot::Time() && c.expires < n;
        // Age counts from creation: a revoked certificate created 365 days ago goes, one created
        // 364 days ago stays until it expires. A zero expiry counts as no expiry.
        return expired || (c.revoked && n - c.created >= kKeepRevokedFor);
      });
    }
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status Directory::revoke(std::string_view serial, std::string_view user) {
  std::string s = asciiLower(serial);
  Revoked rec{s, std::string(user), now()};
  Status st = revoked_->Put(s, rec);
  // Refused from now on even when the record could not be stored.
  {
    std::unique_lock lock(mu_);
    revSet_.insert(s);
  }
  // Called after mu_ is released, since a listener that asks IsRevoked would block on the same
  // mutex.
  notifyRevoked(s);
  return st;
}

void Directory::noteRevoked(std::string_view serial) {
  std::string s = asciiLower(serial);
  bool added = false;
  {
    std::unique_lock lock(mu_);
    added = revSet_.insert(s).second;
  }
  // A serial already in the set is not announced again, so repeated notes of one revocation stay
  // silent.
  if (added) notifyRevoked(s);
}

Status Directory::RevokeCert(std::string_view serial) {
  std::string s = asciiLower(serial);
  std::string owner;
  for (const auto& u : Users()) {
    for (const auto& c : u.certs) {
      if (asciiLower(c.serial) == s) owner = u.name;
    }
  }
  Status out = Ok();
  if (!owner.empty()) {
    cot::Time n = now();
    auto r = UpdateUser(owner, [&](server::User& rec) {
      for (auto& c : rec.certs) {
        // A certificate that is already revoked keeps its first revokedAt.
        if (!c.revoked && asciiLower(c.serial) == s) {
          c.revoked = true;
          c.revokedAt = n;
        }
      }
      return Ok();
    });
    if (!r) joinError(out, std::unexpected(r.error()));
  }
  // Runs even when no user owns the serial, with an empty owner, and also after a failed record
  // update; both errors end up in the result.
  joinError(out, revoke(s, owner));
  return out;
}

Counted Directory::RevokeAll(std::string_view user) {
  Counted out;
  auto u = users_->Get(user);
  if (!u) return out;
  for (const auto& c : u->certs) {
    if (c.revoked) continue;
    joinError(out.status, revoke(c.serial, user));
    ++out.count;
  }
  cot::Time n = now();
  auto r = UpdateUser(user, [&](server::User& rec) {
    for (auto& c : rec.certs) {
      if (!c.revoked) {
        c.revoked = true;
        c.revokedAt = n;
      }
    }
    return Ok();
  });
  if (!r) joinError(out.status, std::unexpected(r.error()));
  return out;
}

// A revoked serial stays known after RecordCert has trimmed its record, because the set is asked
// first. Otherwise every user's certificates are scanned.
bool Directory::KnowsCert(std::string_view serial) const {
  if (IsRevoked(serial)) return true;
  const std::string s = asciiLower(serial);
  for (const auto& u : Users()) {
    for (const auto& c : u.certs) {
      if (asciiLower(c.serial) == s) return true;
    }
  }
  return false;
}

bool Directory::IsRevoked(std::string_view serial) const {
  std::string s = asciiLower(serial);
  std::shared_lock lock(mu_);
  return revSet_.count(s) > 0;
}

}  // namespace kelb::server
