/*
 * Turns a revocation Report into the JSON object sent to clients, copying the settings and then
 * one object per CRL file, with times formatted by rfc3339.
 */
#include "revocation/report_json.hpp"

#include <boost/json/array.hpp>
#include <ctime>

namespace kelb::revocation {

namespace {

// Formats in UTC with whole seconds. tm counts years from 1900 and months from 0, so 123 and 10
// become 2023-11.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

boost::json::object ToJSON(const Report& r) {
  boost::json::object o;
  boost::json::array files;
  for (const auto& f : r.crlFiles) files.emplace_back(f);
  o["crlFiles"] = std::move(files);
  o["ocsp"] = r.ocsp;
  o["ocspResponder"] = r.ocspResponder;
  o["strict"] = r.strict;
  boost::json::array crls;
  for (const auto& c : r.crls) {
    boost::json::object e;
    e["file"] = c.file;
    // Left out rather than sent empty, as happens for a file that was not loaded.
    if (!c.issuer.empty()) e["issuer"] = c.issuer;
    if (c.thisUpdate) e["thisUpdate"] = rfc3339(*c.thisUpdate);
    if (c.nextUpdate) e["nextUpdate"] = rfc3339(*c.nextUpdate);
    e["revoked"] = c.revoked;
    e["loaded"] = c.loaded;
    crls.emplace_back(std::move(e));
  }
  o["crls"] = std::move(crls);
  return o;
}

}  // namespace kelb::revocation
