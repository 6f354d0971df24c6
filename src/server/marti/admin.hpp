// The pieces of the TAK administration endpoints that are plain functions:
// the translation between the directory's two group lists of a user and
// TAK's three, and the TAK form of issued certificates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/identity/records.hpp"

namespace kelb::server {

class Directory;

// TAK's three lists: groups in both directions, write only, read only.
struct TAKGroups {
  std::vector<std::string> both, writeOnly, readOnly;
};
// The directory's lists: in (written to) and out (read from).
struct DirGroups {
  std::vector<std::string> in, out;
};

// Names of in that occur in out, of in only and of out only, each in its
// list's order; repeats kept.
TAKGroups splitTAKGroups(const std::vector<std::string>& in, const std::vector<std::string>& out);
// in = both and write-only, out = both and read-only, each sorted without
// repeats.
DirGroups joinTAKGroups(const TAKGroups& g);
// The list with group added (sorted, no repeats) or every occurrence
// removed; unchanged when it already is as wanted.
std::vector<std::string> setMember(const std::vector<std::string>& list, const std::string& group,
                                   bool wanted);
// A file user with its final lists in its one write: the anonymous group in
// both directions when all three lists are empty.
Status umCreate(Directory& dir, std::string_view name, std::string_view password, const TAKGroups& g);

// ---- certificates

// The decimal id of the TAK form: the first 6 bytes of the SHA-256 of the
// lower-case serial, as a number.
uint64_t certID(std::string_view serial);
// The certificate bytes as one PEM block of 64-character lines.
std::string certPEM(const std::vector<uint8_t>& der);
// The owner's name as a download file name: runs of anything other than
// ASCII letters, digits, ".", "_" and "-" become one "_"; "certificate"
// when nothing is left.
std::string certFileName(std::string_view user);

// One issued certificate with its owner, pointing into a snapshot of users.
struct CertEntry {
  const std::string* user = nullptr;
  const CertRecord* rec = nullptr;
};
// Every certificate record of users (ascending names, records in stored
// order), newest first.
std::vector<CertEntry> allCerts(const std::vector<User>& users);
// The entries named by ids (serial or hash in any case, the decimal id, or
// the colon-separated fingerprint), each once, in list order; blank ids are
// ignored.
std::vector<CertEntry> findCerts(const std::vector<CertEntry>& all, const std::vector<std::string>& ids);
// Whether each entry has a later certificate of the same user and client
// UID (parallel to all).
std::vector<bool> replacedSet(const std::vector<CertEntry>& all);

}  // namespace kelb::server
