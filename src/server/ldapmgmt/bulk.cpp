// The CSV import of directory users: the whole file is checked first, and
// users are created only from a file without a problem.
#include <map>
#include <optional>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "csv/csv.hpp"
#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "server/http/body.hpp"
#include "server/http/multipart.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kNotValid = "CSV is not valid";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// No header of a user file needs more columns than this.
constexpr size_t kMaxColumns = 1024;

// The file part of an upload, read whole (it is bounded by the body limit);
// none when there is no such part or the body cannot be read.
std::optional<std::string> csvFile(const Request& r) {
  auto mp = MultipartReader::Open(r.header("Content-Type"), bodySource(r, kMaxImportBody),
                                  {.maxBytes = static_cast<int64_t>(kMaxImportBody)});
  if (!mp) return std::nullopt;
  for (;;) {
    auto part = (*mp)->Next();
    if (!part || !*part) return std::nullopt;
    if ((*part)->formName != "file") continue;
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = (*mp)->Read(buf, sizeof buf);
      if (!n) return std::nullopt;
      if (*n == 0) break;
      data.append(buf, *n);
    }
    // The rest of the body must be readable too: a body over the limit is
    // refused whole, wherever its file part ends.
    for (;;) {
      auto next = (*mp)->Next();
      if (!next) return std::nullopt;
      if (!*next) return data;
    }
  }
}

// The record (the header is 1) that holds the byte at offset at. Read
// forgivingly: the delimiters are ASCII, so foreign bytes do not move them,
// and a quote problem later in the file does not hide the row.
size_t recordOf(std::string_view data, size_t at) {
  csv::Reader in(data, {.strict = false});
  size_t n = 0;
  for (;;) {
    auto rec = in.Next();
    if (!rec || !*rec) return n + 1;
    ++n;
    if (in.offset() > at) return n;
  }
}

// What an operator with a spreadsheet saved in another encoding needs to hear.
std::string notUTF8(size_t line) {
  return fmt::format(
      "The file is not UTF-8 text: line {} (counting the header as line 1) holds characters in another "
      "encoding, such as Latin-1 or Windows-1252. Save it as \"CSV UTF-8\" and upload it again.",
      line);
}

std::string trimmed(std::string_view s) {
  return std::string(utf8::TrimSpace(s));
}

boost::json::value textList(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  return boost::json::array(texts.begin(), texts.end());
}

}  // namespace

LDAPUserCSV parseLDAPUserCSV(std::string_view data) {
  LDAPUserCSV out;
  auto invalid = [&](std::string_view problem) {
    out.users.clear();
    out.problems.assign(1, std::string(problem));
    return out;
  };
  // Spreadsheets save "CSV UTF-8" with a byte-order mark before the first
  // header name.
  if (data.starts_with(kBOM)) data.remove_prefix(kBOM.size());
  if (const size_t bad = utf8::InvalidAt(data); bad != std::string_view::npos)
    return invalid(notUTF8(recordOf(data, bad)));
  csv::Reader in(data, {.strict = true, .maxFields = kMaxColumns});
  auto header = in.Next();
  if (!header || !*header) return invalid(kNotValid);
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < (*header)->size(); ++i) column[asciiLower(trimmed((**header)[i]))] = i;

  std::vector<csv::Record> rows;
  for (;;) {
    auto rec = in.Next();
    if (!rec) return invalid(kNotValid);
    if (!*rec) break;
    if (rows.size() == kMaxImportUsers)
      return invalid(fmt::format("CSV has more than {} users", kMaxImportUsers));
    rows.push_back(std::move(**rec));
  }
  if (rows.empty()) return invalid(kNotValid);

  for (size_t r = 0; r < rows.size(); ++r) {
    const csv::Record& row = rows[r];
    auto cell = [&](std::initializer_list<std::string_view> names) {
      for (std::string_view name : names) {
        auto it = column.find(asciiLower(name));
        if (it != column.end() && it->second < row.size()) return trimmed(row[it->second]);
      }
      return std::string();
    };
    takLdapUser u;
    u.UID = cell({"uid", "username"});
    u.GivenName = cell({"givenName", "firstName"});
    u.Surname = cell({"surname", "sn", "lastName"});
    u.Email = cell({"email", "mail"});
    u.Password = cell({"password"});
    u.CallSign = cell({"callsign", "callSign"});
    u.Color = cell({"color"});
    u.Role = cell({"role"});
    u.CommonName = cell({"commonName", "cn"});
    u.Description = cell({"description"});
    std::vector<std::string> groups;
    bool emptyGroup = false;
    const std::string cellGroups = cell({"groups"});
    size_t from = 0;
    while (from <= cellGroups.size()) {
      size_t at = cellGroups.find_first_of(";|", from);
      if (at == std::string::npos) at = cellGroups.size();
      if (at > from) {
        groups.push_back(trimmed(std::string_view(cellGroups).substr(from, at - from)));
        if (groups.back().empty()) emptyGroup = true;
      }
      from = at + 1;
    }
    u.Groups = std::move(groups);

    const size_t line = r + 2;
    if (!ValidUserName(u.UID)) {
      out.problems.push_back(fmt::format("line {}: invalid uid {}", line, quoteText(u.UID)));
    } else if (u.Password.empty()) {
      out.problems.push_back(fmt::format("line {}: password missing for {}", line, u.UID));
    } else if (emptyGroup) {
      // The import would create the user and then fail its membership.
      out.problems.push_back(fmt::format("line {}: empty group name", line));
    } else {
      out.users.push_back(std::move(u));
    }
  }
  return out;
}

Handler LDAPMgmt::ldapBulk(bool validateOnly) {
  return [this, validateOnly](Request& r, Response& w) {
    if (!d_.config()->ldap.bulkImport) return apiError(w, 403, "Bulk Import is not enabled.");
    auto file = csvFile(r);
    if (!file) return apiError(w, 400, "upload a CSV file as file");
    LDAPUserCSV parsed = parseLDAPUserCSV(*file);
    file.reset();
    if (validateOnly || !parsed.problems.empty()) {
      const bool valid = parsed.problems.empty();
      boost::json::object reply{{"valid", valid},
                                {"users", static_cast<int64_t>(parsed.users.size())},
                                {"errors", textList(parsed.problems)}};
      return writeJSON(w, valid ? 200 : 400, boost::json::value(std::move(reply)));
    }
    auto m = ldapAdmin(w);
    if (!m) return;
    int64_t created = 0;
    std::vector<std::string> errors;
    for (const takLdapUser& u : parsed.users) {
      if (auto dn = ldapCreateUser(m->admin, m->cfg, u); dn) {
        ++created;
      } else {
        errors.push_back(u.UID + ": " + dn.error().message());
      }
    }
    boost::json::object reply{{"created", created}, {"errors", textList(errors)}};
    writeJSON(w, 200, boost::json::value(std::move(reply)));
  };
}

}  // namespace kelb::server
