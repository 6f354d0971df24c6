// The mission count and the common operating picture (COP) views: the
// missions of the COP tool as a list filtered by path and as a folder tree
// of their paths.
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/missions/mission.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

// The COP tool when vbm.copTool is not set.
constexpr std::string_view kDefaultCopTool = "vbm";

// "//a/b/" becomes "a/b" and "/" becomes empty; slashes inside stay. The result is a view of the
// argument, so the string behind it must be kept alive.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A decimal integer above 0; anything else is no count.
std::optional<size_t> countParam(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Zero, signs, trailing text and overflow all count as absent, so a size of 0 means no limit
  // rather than an empty page.
  if (v->empty() || ec != std::errc() || p != v->data() + v->size() || n <= 0) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

std::vector<std::shared_ptr<const Mission>> Marti::copMissions(const IdentityPtr& id) const {
  std::vector<std::shared_ptr<const Mission>> out;
  // The json callback is not used here, but checking it lets copList call it for every mission it
  // gets from this method.
  if (!d_.missions.all || !d_.missions.visible || !d_.missions.json) return out;
  const std::string configured = cfg()->vbm.copTool;
  const std::string tool = simpleFold(configured.empty() ? kDefaultCopTool : std::string_view(configured));
  for (auto& m : d_.missions.all()) {
    if (simpleFold(m->Tool) != tool || !d_.missions.visible(id.get(), *m)) continue;
    out.push_back(std::move(m));
  }
  // Paging by offset and size in copList needs a fixed order between requests.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return out;
}

void Marti::missionCount(Request& r, Response& w) const {
  // Only the exact text "false" filters; any other value counts missions with and without a
  // password.
  const bool withoutPassword = r.query("passwordProtected").value_or("") == "false";
  const std::string tool = simpleFold(r.query("tool").value_or(""));
  int64_t n = 0;
  if (d_.missions.all) {
    for (const auto& m : d_.missions.all()) {
      if (withoutPassword && !m->PasswordHash.empty()) continue;
      // A mission without a tool is counted under "public".
      if (!tool.empty() && simpleFold(m->Tool.empty() ? std::string_view("public") : m->Tool) != tool)
        continue;
      ++n;
    }
  }
  JsonText j;
  j.num(n);
  envelopeReply(w, 200, "Mission", j.text());
}

void Marti::copList(Request& r, Response& w) const {
  const std::string path = r.query("path").value_or("");
  const std::string_view filter = trimSlashes(path);
  std::vector<std::shared_ptr<const Mission>> kept;
  for (auto& m : copMissions(identityOf(r))) {
    std::string_view p = trimSlashes(m->Path);
    // Matches whole path segments: the filter "ops/a" keeps "ops/a" and "ops/a/x" but not
    // "ops/ab".
    if (!filter.empty() && p != filter &&
        !(p.starts_with(filter) && p.size() > filter.size() && p[filter.size()] == '/'))
      continue;
    kept.push_back(std::move(m));
  }
  size_t from = 0, count = kept.size();
  // An offset past the end is cut to the list size and gives an empty page.
  if (auto offset = countParam(r.query("offset"))) from = std::min(*offset, kept.size());
  count = kept.size() - from;
  // count is already what remains after the offset, so from + count cannot pass the end: with 12
  // missions, offset 5 and size 10 give 7 rows.
  if (auto size = countParam(r.query("size")); size && *size < count) count = *size;
  JsonText j;
  j.beginArray();
  for (size_t i = from; i < from + count; ++i) j.raw(d_.missions.json(*kept[i]));
  j.endArray();
  envelopeReply(w, 200, "Mission", j.text());
}

void Marti::copHierarchy(Request& r, Response& w) const {
  struct Node {
    std::string name;
    std::vector<size_t> children;
  };
  // Nodes refer to each other by index, because pointers would break when the vector grows.
  std::vector<Node> nodes(1);  // the unnamed root
  std::unordered_map<std::string, size_t> byKey;
  for (const auto& m : copMissions(identityOf(r))) {
    std::string_view rest = trimSlashes(m->Path);
    if (rest.empty()) continue;
    std::string key;
    size_t at = 0;
    for (;;) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      // The key is the whole path so far, so "a/x" and "b/x" get separate nodes although both are
      // named "x".
      key.append("/").append(seg);
      // nodes.size() is the index the new node is about to get, so this must come before the
      // push_back below.
      auto [it, fresh] = byKey.try_emplace(key, nodes.size());
      if (fresh) {
        nodes.push_back({std::string(seg), {}});
        // Children stand in the order in which the missions, sorted by name, first mention them.
        // Paths "a/b" and "a/c" give root 0, a 1, b 2 and c 3, with 2 and 3 below 1.
        nodes[at].children.push_back(it->second);
      }
      at = it->second;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  JsonText j;
  // Depth is bounded by the length of one stored path; the walk keeps its
  // own stack rather than recursing into it.
  struct Frame {
    size_t node, next;
  };
  std::vector<Frame> stack{{0, 0}};
  j.beginArray();
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == nodes[f.node].children.size()) {
      stack.pop_back();
      j.endArray();
      // The root writes only its array and no object around it, so there is no object to close
      // once the stack is empty.
      if (!stack.empty()) j.endObject();
      continue;
    }
    // The child index is copied and next advanced before the push, which may move the frames and
    // leave f dangling.
    const size_t child = nodes[f.node].children[f.next++];
    j.beginObject().key("name").str(nodes[child].name).key("children").beginArray();
    stack.push_back({child, 0});
  }
  envelopeReply(w, 200, "CopHierarchyNode", j.text());
}

}  // namespace kelb::server
