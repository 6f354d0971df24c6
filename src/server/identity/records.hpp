// The stored records of the directory: users, groups, tokens and revoked serials.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cot/time.hpp"
#include "json/codec.hpp"

namespace kelb::server {

// Times in stored records: RFC 3339 in UTC with the fraction of a second (trailing
// zeros dropped); the zero time is written too and means "none".
struct RecordTime {
  static Status Encode(std::string& out, const cot::Time& t);
  static Status Decode(json::Reader& r, cot::Time& t);
};

// One certificate issued to a user.
struct CertRecord {
  std::string serial;  // lower-case hexadecimal
  cot::Time created;
  cot::Time expires;
  std::string clientUid;
  // "enroll", "keystore", "link", "package" or "kelb-tak 2"
  std::string source;
  bool revoked = false;
  cot::Time revokedAt;
  std::string hash;  // hexadecimal SHA-256 of the DER bytes
  std::string subject;
  std::string issuer;
  std::vector<uint8_t> der;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("serial", &CertRecord::serial),
                      json::field<RecordTime>("created", &CertRecord::created),
                      json::field<RecordTime>("expires", &CertRecord::expires),
                      json::field("clientUid", &CertRecord::clientUid, omitempty),
                      json::field("source", &CertRecord::source),
                      json::field("revoked", &CertRecord::revoked, omitempty),
                      json::field<RecordTime>("revokedAt", &CertRecord::revokedAt),
                      json::field("hash", &CertRecord::hash, omitempty),
                      json::field("subject", &CertRecord::subject, omitempty),
                      json::field("issuer", &CertRecord::issuer, omitempty),
                      json::field("der", &CertRecord::der, omitempty)};
  }
};

// One account, stored in users.jsonl under its name.
struct User {
  std::string name;
  std::string hash;  // password hash; empty: no local password
  bool admin = false;
  bool disabled = false;
  std::vector<std::string> in;   // write groups
  std::vector<std::string> out;  // read groups
  // Groups switched off without being removed: "<group>|IN" or "<group>|OUT".
  std::vector<std::string> inactive;
  std::string callsign;
  std::string team;
  std::string teamRole;
  std::string note;
  cot::Time created;
  cot::Time lastLogin;
  std::vector<CertRecord> certs;
  bool external = false;  // made or maintained by an outside sign-in
  bool link = false;      // made for a server-link invitation
  // Made by the plugin supervisor for a server plugin, in the same write
  // that created it; never set through the user APIs.
  bool plugin = false;
  std::string email;
  std::string twoFactor;
  std::string totp;
  std::vector<std::string> recovery;
  std::string pending;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("name", &User::name),
                      json::field("hash", &User::hash, omitempty),
                      json::field("admin", &User::admin),
                      json::field("disabled", &User::disabled, omitempty),
                      json::field("in", &User::in),
                      json::field("out", &User::out),
                      json::field("inactive", &User::inactive, omitempty),
                      json::field("callsign", &User::callsign, omitempty),
                      json::field("team", &User::team, omitempty),
                      json::field("teamRole", &User::teamRole, omitempty),
                      json::field("note", &User::note, omitempty),
                      json::field<RecordTime>("created", &User::created),
                      json::field<RecordTime>("lastLogin", &User::lastLogin),
                      json::field("certs", &User::certs, omitempty),
                      json::field("external", &User::external, omitempty),
                      json::field("link", &User::link, omitempty),
                      json::field("plugin", &User::plugin, omitempty),
                      json::field("email", &User::email, omitempty),
                      json::field("twoFactor", &User::twoFactor, omitempty),
                      json::field("totp", &User::totp, omitempty),
                      json::field("recovery", &User::recovery, omitempty),
                      json::field("pending", &User::pending, omitempty)};
  }
};

// One group, stored in groups.jsonl under its name.
struct Group {
  std::string name;
  std::string description;
  int64_t bit = 0;  // the group's bit in every GroupMask of this server
  cot::Time created;
  bool system = false;  // cannot be deleted

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("name", &Group::name),
                      json::field("description", &Group::description, omitempty),
                      json::field("bit", &Group::bit), json::field<RecordTime>("created", &Group::created),
                      json::field("system", &Group::system, omitempty)};
  }
};

// An API token or an enrollment code, stored in tokens.jsonl under its id. The
// secret itself is never stored, only its tokenHash.
struct Token {
  std::string id;
  std::string hash;
  std::string user;
  std::string kind;  // "api" or "enroll"
  std::string name;
  cot::Time created;
  cot::Time expires;    // zero: no end
  int64_t maxUses = 0;  // 0: unlimited
  int64_t uses = 0;
  cot::Time lastUsed;
  // The serial of the client certificate that signed the request making
  // it: the token ends when that certificate is revoked. Empty for one made
  // with a password or a session.
  std::string certSerial;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("id", &Token::id),
                      json::field("hash", &Token::hash),
                      json::field("user", &Token::user),
                      json::field("kind", &Token::kind),
                      json::field("name", &Token::name, omitempty),
                      json::field<RecordTime>("created", &Token::created),
                      json::field<RecordTime>("expires", &Token::expires),
                      json::field("maxUses", &Token::maxUses, omitempty),
                      json::field("uses", &Token::uses, omitempty),
                      json::field<RecordTime>("lastUsed", &Token::lastUsed),
                      json::field("certSerial", &Token::certSerial, omitempty)};
  }
};

// A revoked certificate serial, stored in revoked.jsonl under the serial. Never removed.
struct Revoked {
  std::string serial;  // lower case
  std::string user;    // the owner, empty when unknown
  cot::Time time;

  static constexpr auto fields() {
    return std::tuple{json::field("serial", &Revoked::serial), json::field("user", &Revoked::user),
                      json::field<RecordTime>("time", &Revoked::time)};
  }
};

}  // namespace kelb::server
