// ExCheck tasks of running checklists (read, replace or add, remove, each a
// document of its own) and the links from a checklist to other missions.
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "json/value.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

// Serves single tasks of a checklist and the links between a checklist and other missions. Reading
// a task takes no lock; changes hold the lock named after the checklist mission until the reply is
// made. A task change stores the document, then the content entry, then updates the linked
// missions. A link is kept at both ends, in the checklist document's missions list and in the
// target's ExternalData: notifyChecklistReferences follows the first to find missions and rewrites
// the notes in the second.
constexpr std::string_view kTaskNotFound = "task not found";

// Late counts as done too, so a task going from Pending to Late is announced as completed.
bool doneStatus(std::string_view status) {
  const std::string s = simpleFold(status);
  return s == "complete" || s == "late";
}

}  // namespace

void ExCheck::excheckTask(Request& r, Response& w) const {
  auto m = checklistMission(r, w);
  if (!m) return;
  const std::string method(r.method_string());
  const std::string taskUid = r.pathValue("task");
  const std::string clientUid = r.query("clientUid").value_or("");
  if (method != "GET" && !d_.api->requirePermission(w, r, kPermWrite, *m)) return;
  if (method == "GET") {
    auto doc = loadXMLResource(taskUid);
    // A hidden task gets the same answer as a missing one, so the reply does not reveal that it
    // exists.
    if (!doc || !visible(r, doc->second)) return writeText(w, 404, kTaskNotFound);
    return writeXML(w, 200, excheckDocument(doc->first));
  }
  auto hold = lockFor(m->Name);
  if (method == "DELETE") {
    auto dropped = missionDropContent(m->Name, taskUid, clientUid);
    if (!dropped) {
      if (dropped.error().Is(ErrMissionNotFound)) return writeText(w, 404, kTaskNotFound);
      return writeTextError(w, 500, dropped.error());
    }
    if (Resources* files = res()) {
      // A task document goes; a file a member attached only by its owner.
      ResourcePtr file = files->Find(taskUid);
      if (file && file->UID == taskUid && (file->Tool == kExCheckTool || resourceOwner(r.identity.get(), *file)))
        (void)files->Delete(taskUid);
    }
    return emptyReply(w);
  }

  auto bytes = readBody(r, w, kMaxTaskBytes, "task larger than 1 MiB");
  if (!bytes) return;
  auto task = parseExCheckXML(*bytes);
  // The document is stored under the uid from the path, so a body naming another uid would leave
  // the two in disagreement.
  if (!task || task->Name != "checklistTask" || childText(&*task, "uid") != taskUid)
    return writeText(w, 400, "body must be a <checklistTask> with a matching uid");
  bool known = false;
  for (const auto& c : m->Contents)
    if (c.UID == taskUid) known = true;
  // The earlier document has to be loaded before the store below replaces it under the same uid;
  // afterwards its status could no longer be compared.
  std::optional<xmltree::Node> earlier;
  if (known)
    if (auto doc = loadXMLResource(taskUid)) earlier = std::move(doc->first);
  auto file = storeXMLResource(taskUid, excheckDocument(*task), {"Task"}, userOf(r), m->Groups,
                               ofChecklist(m->Name));
  if (!file) {
    if (file.error().Is(ErrFileTaken)) return writeText(w, 409, ErrFileTaken.text);
    return writeTextError(w, 500, file.error());
  }
  auto attached = missionPutContent(m->Name, clientUid, *file);
  if (!attached) return writeTextError(w, 500, attached.error());
  std::string_view kind = "updated";
  // Pending to complete gives "completed", complete to complete stays "updated", and no readable
  // earlier document gives "added". The reply code follows the content entry instead: 200 if it
  // was listed, 201 if not.
  if (!earlier) kind = "added";
  else if (simpleFold(childText(&*earlier, "status")) == "pending" && doneStatus(childText(&*task, "status")))
    kind = "completed";
  notifyChecklistReferences(*task, kind, clientUid, *attached);
  w.result(known ? 200 : 201);
  w.body().clear();
}

void ExCheck::excheckMissionRef(Request& r, Response& w) const {
  auto m = checklistMission(r, w);
  if (!m) return;
  const bool remove = r.method_string() == "DELETE";
  const std::string clientUid = r.query("clientUid").value_or("");
  auto target = d_.store->Get(r.pathValue("mission"));
  if (!target || !d_.api->missionVisible(r.identity.get(), *target))
    return writeText(w, 404, "mission not found");
  // Both missions are changed below, so the caller needs write access to each.
  if (!d_.api->canWriteMission(r, *m) || !d_.api->canWriteMission(r, *target))
    return writeText(w, 403, "your mission role does not allow MISSION_WRITE");
  auto hold = lockFor(m->Name);
  // The checklist as it is now: the lock keeps other edits out from here.
  if (auto now = d_.store->Get(m->Name)) *m = std::move(*now);
  auto doc = assembleChecklist(*m, false);
  if (!doc) return writeText(w, 404, doc.error().message());
  xmltree::Node& details = childOrAdd(*doc, "checklistDetails");
  xmltree::Node& refs = childOrAdd(details, "missions");
  const std::string folded = simpleFold(target->Name);
  bool found = false;
  // The callback does two jobs: it notes a match, and it erases matches only on removal. Linking
  // "Alpha" when " alpha " is listed keeps that element and adds no second one.
  std::erase_if(refs.Children, [&](const xmltree::Node& el) {
    if (el.Name != "mission" || simpleFold(utf8::TrimSpace(el.Text)) != folded) return false;
    found = true;
    return remove;
  });
  if (!remove && !found) refs.Add(xmltree::New("mission")).Text = target->Name;
  // Tasks live in documents of their own, so the assembled ones are taken out again before the
  // checklist document is stored.
  childOrAdd(*doc, "checklistTasks").Children.clear();
  auto file = storeXMLResource(m->Name, excheckDocument(*doc), {"Template"}, userOf(r), m->Groups,
                               ofChecklist(m->Name));
  if (!file) {
    if (file.error().Is(ErrFileTaken)) return writeText(w, 409, ErrFileTaken.text);
    return writeTextError(w, 500, file.error());
  }
  if (auto put = missionPutContent(m->Name, clientUid, *file); !put)
    return writeTextError(w, 500, put.error());

  const std::string name = childText(&details, "name");
  const std::string url = (d_.baseURL ? d_.baseURL(r) : std::string()) + "/Marti/api/excheck/checklist/" + m->Name;
  auto updated = d_.store->Update(target->Name, [&](Mission& t) -> Status {
    // The old entry goes in both cases: removal ends there, and linking again replaces the entry
    // instead of doubling it. Data that is not a JSON object with this id is kept.
    std::erase_if(t.ExternalData, [&](const json::Raw& raw) {
      auto v = json::Parse(raw.bytes);
      if (!v || !v->is_object()) return false;
      const auto* id = v->as_object().if_contains("id");
      return id && id->is_string() && id->as_string() == m->Name;
    });
    if (!remove) {
      boost::json::object e;
      e["id"] = m->Name;
      e["name"] = name;
      e["tool"] = kExCheckTool;
      e["urlData"] = url;
      e["urlView"] = url + "/status";
      e["notes"] = "checklist " + name;
      auto text = json::Serialize(e);
      if (!text) return std::unexpected(text.error());
      t.ExternalData.emplace_back(std::move(*text));
    }
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = clientUid;
    t.addChange(c);
    return Ok();
  });
  if (!updated) return writeTextError(w, 500, updated.error());
  d_.api->sendToSubscribers(MissionAPI::missionEvent("t-x-m-c-e", kChange, clientUid, *updated), "", *updated);
  emptyReply(w);
}

}  // namespace kelb::server
