// ExCheck checklists: the lookup and assembly of a checklist from its
// mission, the start from a template, posts, the active list, the read,
// the status page and the stop.
#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// A checklist is kept in pieces, one checklist document and one document per task, all listed in
// its mission. Start and post split it into these pieces, and assembleChecklist joins them again
// for the read handlers. Handlers that name a checklist in the path go through checklistMission
// first, which has already written the reply when it returns none. Post and stop take the lock of
// the same folded name, so they do not change one checklist at the same time.
constexpr std::string_view kChecklistNotFound = "checklist not found";

// The order key of a task: a signed decimal integer, else 0.
int64_t taskNumber(const xmltree::Node& task) {
  const std::string text = childText(&task, "number");
  std::string_view s = text;
  // from_chars accepts a minus but no plus, so a leading plus is removed first: "+7" gives 7.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number: "12a" stops before the end and gives 0, as do empty text and
  // a value beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

// Appends to out and leaves what is already there, so the status page can be built up in one
// string.
void escapeHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return simpleFold(a) == simpleFold(b);
}

}  // namespace

std::optional<Mission> ExCheck::checklistMission(const Request& r, Response& w) const {
  auto m = d_.store->Get(r.pathValue("uid"));
  // The templates mission is excluded by name, so it cannot be read or stopped as if it were a
  // checklist.
  if (!m || m->Tool != kExCheckTool || m->Name == kTemplatesMission) {
    writeText(w, 404, kChecklistNotFound);
    return std::nullopt;
  }
  if (!d_.api->missionVisible(r.identity.get(), *m)) {
    writeText(w, 403, "forbidden");
    return std::nullopt;
  }
  return m;
}

Result<xmltree::Node> ExCheck::assembleChecklist(const Mission& m, bool withTasks) const {
  std::optional<xmltree::Node> checklist;
  // The document stored under the checklist's own uid is its checklist
  // document; the rest of the contents are read only for their tasks.
  for (const auto& c : m.Contents) {
    if (c.UID != m.Name) continue;
    if (auto doc = loadXMLResource(c.UID); doc && doc->first.Name == "checklist")
      checklist = std::move(doc->first);
    break;
  }
  std::vector<xmltree::Node> tasks;
  // This pass also runs without tasks when the first one found no checklist, for example because
  // the document under that uid has another root element. The first checklist document among the
  // contents is then used.
  if (withTasks || !checklist) {
    for (const auto& c : m.Contents) {
      if (checklist && c.UID == m.Name) continue;
      auto doc = loadXMLResource(c.UID);
      if (!doc) continue;
      if (doc->first.Name == "checklist") {
        if (!checklist) checklist = std::move(doc->first);
      } else if (withTasks && doc->first.Name == "checklistTask") {
        tasks.push_back(std::move(doc->first));
      }
    }
  }
  if (!checklist) return Fail(ErrChecklistContent);
  // Index pairs are sorted instead of the trees. Tasks numbered 2, none and 1 give (2,0), (0,1),
  // (1,2) and come out as indexes 1, 2, 0; equal numbers keep the order of the contents.
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) order.emplace_back(taskNumber(tasks[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  xmltree::Node& list = childOrAdd(*checklist, "checklistTasks");
  if (withTasks) {
    // Tasks held inside the checklist document give way to the separately stored ones, which would
    // otherwise appear beside them.
    list.Children.clear();
    list.Children.reserve(tasks.size());
    for (const auto& [n, i] : order) list.Children.push_back(std::move(tasks[i]));
  }
  return std::move(*checklist);
}

void ExCheck::excheckStart(Request& r, Response& w) const {
  auto doc = loadXMLResource(r.pathValue("uid"));
  if (!doc || !visible(r, doc->second)) return writeText(w, 404, "template not found");
  xmltree::Node& root = doc->first;
  if (root.Name != "checklist") return writeText(w, 404, "template not found");
  xmltree::Node& details = childOrAdd(root, "checklistDetails");
  // Each start gets a new uid, so one template can be started many times. It is written into the
  // details before the checklist mission is created from them.
  const std::string uid = cot::NewUID();
  auto q = [&](std::string_view k) { return r.query(k).value_or(""); };
  setChildText(details, "uid", uid);
  if (std::string v = q("name"); !v.empty())
    setChildText(details, "name", v);
  else
    setChildText(details, "name", childText(&details, "name"));
  if (std::string v = q("description"); !v.empty())
    setChildText(details, "description", v);
  else
    setChildText(details, "description", childText(&details, "description"));
  const std::string start = q("startTime");
  setChildText(details, "startTime", start.empty() ? cot::FormatTime(cot::Now()) : start);
  setChildText(details, "creatorUid", q("clientUid"));
  setChildText(details, "creatorCallsign", q("callsign"));
  if (xmltree::Node* tasks = root.Child("checklistTasks")) {
    size_t i = 0;
    for (auto& t : tasks->Children) {
      if (t.Name != "checklistTask") continue;
      setChildText(t, "uid", cot::NewUID());
      // Only checklistTask elements advance the counter, so three tasks get 0, 1 and 2 whatever
      // numbers the template had.
      setChildText(t, "number", std::to_string(i++));
    }
  }
  auto made = createChecklistMission(r, root, q("clientUid"), q("defaultRole"));
  if (!made) return writeTextError(w, 500, made.error());
  // The reply is read back from the stored documents, not taken from the edited template.
  auto assembled = assembleChecklist(*made, true);
  if (!assembled) return writeTextError(w, 500, assembled.error());
  d_.log.Info("checklist started", {{"name", childText(&details, "name")}, {"uid", uid}});
  writeXML(w, 200, excheckDocument(*assembled));
}

void ExCheck::excheckChecklistPost(Request& r, Response& w) const {
  auto bytes = readBody(r, w, kMaxTemplateBytes, "template larger than 16 MiB");
  if (!bytes) return;
  auto parsed = parseExCheckXML(*bytes);
  bytes->clear();
  if (!parsed || parsed->Name != "checklist") return writeText(w, 400, "body must be a <checklist>");
  xmltree::Node& root = *parsed;
  xmltree::Node& details = childOrAdd(root, "checklistDetails");
  std::string uid = childText(&details, "uid");
  if (uid.empty()) {
    uid = cot::NewUID();
    setChildText(details, "uid", uid);
  }
  if (!validMissionName(uid)) return writeText(w, 400, "invalid checklist uid");
  const std::string clientUid = r.query("clientUid").value_or("");
  // The lock is taken before the lookup and held to the end; otherwise two posts of one new uid
  // could both find no mission and both create it.
  auto hold = lockFor(uid);
  auto existing = d_.store->Get(uid);
  if (!existing) {
    auto made = createChecklistMission(r, root, clientUid, r.query("defaultRole").value_or(""));
    if (!made) {
      if (made.error().Is(ErrFileTaken)) return writeText(w, 409, ErrFileTaken.text);
      return writeTextError(w, 500, made.error());
    }
    return writeText(w, 200, uid);
  }
  // A checklist's documents go only into a checklist's mission.
  if (existing->Tool != kExCheckTool || existing->Name == kTemplatesMission)
    return writeText(w, 409, "a mission with this name already exists");
  if (!d_.api->missionVisible(r.identity.get(), *existing)) return writeText(w, 403, "forbidden");
  if (!d_.api->requirePermission(w, r, kPermWrite, *existing)) return;
  const std::string user = userOf(r);
  auto mayReplace = ofChecklist(existing->Name);
  // Stores one document and lists it in the mission. On false the error reply is already written,
  // so the caller must return without writing another.
  auto store = [&](const std::string& docUid, const xmltree::Node& el, const char* keyword) -> bool {
    auto file = storeXMLResource(docUid, excheckDocument(el), {keyword}, user, existing->Groups, mayReplace);
    if (!file) {
      if (file.error().Is(ErrFileTaken))
        writeText(w, 409, ErrFileTaken.text);
      else
        writeTextError(w, 500, file.error());
      return false;
    }
    if (auto put = missionPutContent(existing->Name, clientUid, *file); !put) {
      writeTextError(w, 500, put.error());
      return false;
    }
    return true;
  };
  xmltree::Node doc = root.Clone();
  if (xmltree::Node* tasks = doc.Child("checklistTasks")) {
    for (auto& t : tasks->Children) {
      if (t.Name != "checklistTask") continue;
      // A task without a uid gets one here, because its document is stored under that uid.
      if (childText(&t, "uid").empty()) setChildText(t, "uid", cot::NewUID());
      if (!store(childText(&t, "uid"), t, "Task")) return;
    }
    // The tasks now have documents of their own, so the checklist document is stored without them
    // and assembleChecklist puts them back.
    tasks->Children.clear();
  }
  // The mission's stored name is used, not the posted uid, since the two may differ in case and
  // assembleChecklist looks for an exact match with the name.
  if (!store(existing->Name, doc, "Template")) return;
  writeText(w, 200, uid);
}

void ExCheck::excheckActive(Request& r, Response& w) const {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><checklists>)";
  for (const MissionPtr& m : d_.store->Shared()) {
    if (m->Parent != kTemplatesMission || !d_.api->missionVisible(r.identity.get(), *m)) continue;
    // Asking for no tasks avoids reading the task documents as long as the checklist document is
    // found under its own uid.
    auto doc = assembleChecklist(*m, false);
    if (!doc) continue;
    const xmltree::Node* details = doc->Child("checklistDetails");
    if (!details) continue;
    out += "<checklist>";
    details->AppendXML(out);
    // Columns and tasks are sent as empty elements, so the list carries only the details of each
    // checklist.
    out += "<checklistColumns/><checklistTasks/></checklist>";
  }
  out += "</checklists>";
  writeXML(w, 200, out);
}

void ExCheck::excheckChecklistGet(Request& r, Response& w) const {
  auto m = checklistMission(r, w);
  if (!m) return;
  auto doc = assembleChecklist(*m, true);
  if (!doc) return writeText(w, 404, doc.error().message());
  writeXML(w, 200, excheckDocument(*doc));
}

void ExCheck::excheckStatus(Request& r, Response& w) const {
  auto m = checklistMission(r, w);
  if (!m) return;
  auto doc = assembleChecklist(*m, true);
  if (!doc) return writeText(w, 404, doc.error().message());
  int64_t done = 0, total = 0;
  if (const xmltree::Node* tasks = doc->Child("checklistTasks")) {
    for (const xmltree::Node* t : tasks->All("checklistTask")) {
      // Line breaks are no tasks to complete and count in neither number. Of four entries with one
      // line break, one Complete, one Late and one open, the page shows 2/3.
      if (equalsIgnoreCase(childText(t, "lineBreak"), "true")) continue;
      ++total;
      const std::string status = childText(t, "status");
      if (equalsIgnoreCase(status, "Complete") || equalsIgnoreCase(status, "Late")) ++done;
    }
  }
  std::string page = "<html><body><h2>Checklist : ";
  // The name comes from client data and is escaped before it enters the page.
  escapeHTML(page, childText(doc->Child("checklistDetails"), "name"));
  page +=
      fmt::format(R"(</h2><h3>Progress : {}/{}</h3><progress value="{}" max="{}"></progress></body></html>)",
                  done, total, done, total);
  w.result(200);
  w.set("Content-Type", "text/html; charset=utf-8");
  w.body() = std::move(page);
  w.prepare_payload();
}

void ExCheck::excheckStop(Request& r, Response& w) const {
  auto m = checklistMission(r, w);
  if (!m) return;
  if (!d_.api->requirePermission(w, r, kPermDelete, *m)) return;
  auto hold = lockFor(m->Name);
  // Missions::Delete also drops the mission's cached item events, which a
  // later mission of the same name would otherwise inherit.
  if (auto st = d_.store->Delete(m->Name); !st) return writeTextError(w, 500, st.error());
  if (Resources* files = res()) {
    const Identity* id = r.identity.get();
    for (const auto& c : m->Contents) {
      // A file whose hash is still in use stays stored.
      if (d_.store->UsesHash(c.Hash)) continue;
      ResourcePtr file = files->Find(c.UID);
      // Only a file with exactly the uid of the entry is deleted, not one found some other way.
      if (!file || file->UID != c.UID) continue;
      // The checklist's own documents go with it; what members attached
      // goes only by the rule of a mission's deep delete.
      if (file->Tool != kExCheckTool && !resourceOwner(id, *file)) continue;
      (void)files->Delete(file->UID);
    }
  }
  d_.api->notifyMissionAll("t-x-m-d", "DELETE", r.query("clientUid").value_or(""), *m);
  emptyReply(w);
}

}  // namespace kelb::server
