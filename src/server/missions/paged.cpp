// The paged mission list of TAK administration tools: filters, a sort
// order, a page and the total before paging.
#include <algorithm>
#include <charconv>

#include <boost/json/array.hpp>

#include "json/value.hpp"
#include "server/http/routes.hpp"
#include "server/missions/api.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Answers one GET route by gathering the store's missions into rows, dropping those the caller may
// not see or the filters reject, then sorting them and cutting out one page. The query is read in
// full before the store is touched, and numbers that don't parse fall back to defaults instead of
// giving an error. Counting comes after filtering and before the cut, so the total covers the
// missions that passed. Only the missions on the page are turned into JSON.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text, so "12x" is no number at all instead of 12. A value too
  // large for int64_t shows up in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> allValues(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.queryValues())
    if (k == name) out.push_back(std::move(v));
  return out;
}

// One shared value is enough: wanted {a, b} accepts a mission that has {b, c}. Letter case counts.
bool meets(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return true;
  for (const auto& h : have)
    if (std::find(wanted.begin(), wanted.end(), h) != wanted.end()) return true;
  return false;
}

enum class SortKey { Name, Created, Creator };

struct Row {
  MissionPtr m;
  std::string name;  // lower case, for the name order
};

}  // namespace

void MissionAPI::routes(const std::shared_ptr<MissionAPI>& api, RouteTable& t) {
  t.add(Access::Client, "GET /Marti/api/pagedmissions",
        [api](Request& r, Response& w) { api->martiPagedMissions(r, w); },
        {.name = "martiPagedMissions", .summary = "Page through the missions", .blocking = true});
}

void MissionAPI::martiPagedMissions(Request& r, Response& w) const {
  const bool noPasswords = r.query("passwordProtected") == "false";
  const std::string tool = simpleFold(r.query("tool").value_or(""));
  const std::string nameFilter = simpleFold(r.query("nameFilter").value_or(""));
  const std::string uidFilter = r.query("uidFilter").value_or("");
  const std::vector<std::string> keywords = allValues(r, "keywordFilter");
  const std::vector<std::string> groups = allValues(r, "groupFilter");
  const std::string sort = r.query("sort").value_or("");
  const SortKey by = sort == "created" || sort == "createTime" ? SortKey::Created
                     : sort == "creatorUid"                    ? SortKey::Creator
                                                               : SortKey::Name;
  const bool descending = r.query("ascending") == "false";
  int64_t page = decimal(r.query("page").value_or("")).value_or(0);
  if (page < 0) page = 0;
  // The parameter is picked before it is parsed: with pagesize=abc and limit=20 the result is the
  // default size, not 20.
  int64_t size =
      decimal(firstNonEmpty(r.query("pagesize").value_or(""), r.query("limit").value_or(""))).value_or(0);
  // A size of at least 1 also keeps the division by size below valid.
  if (size < 1) size = kDefaultPageSize;
  size = std::min(size, kMaxPageSize);

  const Identity* id = r.identity.get();
  std::vector<Row> rows;
  for (auto& m : d_.store->Shared()) {
    if (!missionVisible(id, *m)) continue;
    if (noPasswords && !m->PasswordHash.empty()) continue;
    // A mission without a tool is filed under "public", so tool=public finds it too.
    if (!tool.empty() && simpleFold(m->Tool.empty() ? std::string_view("public") : m->Tool) != tool) continue;
    std::string lower = simpleFold(m->Name);
    if (!nameFilter.empty() && lower.find(nameFilter) == std::string::npos) continue;
    if (!uidFilter.empty() && m->GUID != uidFilter && m->CreatorUID != uidFilter) continue;
    if (!meets(m->Keywords, keywords) || !meets(m->Groups, groups)) continue;
    // Both values are moved away here, so this has to stay the last use of m and lower in the
    // loop.
    rows.push_back(Row{std::move(m), std::move(lower)});
  }
  auto less = [by](const Row& a, const Row& b) {
    switch (by) {
      case SortKey::Created:
        return a.m->Created < b.m->Created;
      case SortKey::Creator:
        return a.m->CreatorUID < b.m->CreatorUID;
      case SortKey::Name:
        break;
    }
    return a.name < b.name;
  };
  std::stable_sort(rows.begin(), rows.end(), less);
  // The exact reverse: equal keys come in reverse store order too.
  if (descending) std::reverse(rows.begin(), rows.end());

  const auto total = static_cast<int64_t>(rows.size());
  // Pages count from 0. With 45 rows and size 20 the limit is 45 / 20 + 1 = 3: page 2 covers rows
  // 40 to 44, and page 3 starts at 45 and is empty. Testing the page first keeps page * size from
  // overflowing on a huge page number.
  const int64_t start = page >= total / size + 1 ? total : std::min(page * size, total);
  const int64_t end = std::min(start + size, total);
  bjson::array data;
  data.reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) data.push_back(missionJSON(*rows[i].m, false, false, {}, {}));

  bjson::value env = d_.envelope("Mission", std::move(data));
  bjson::object out;
  for (auto& kv : env.as_object()) {
    // Puts the total ahead of the first envelope key that sorts after it; the check after the loop
    // covers an envelope with no such key.
    if (kv.key() > "total" && !out.contains("total")) out["total"] = total;
    out[kv.key()] = std::move(kv.value());
  }
  if (!out.contains("total")) out["total"] = total;
  writeJSON(w, 200, bjson::value(std::move(out)));
}

}  // namespace kelb::server
