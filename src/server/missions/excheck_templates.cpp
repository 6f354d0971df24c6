// ExCheck templates: the upload (XML, CSV or a multipart CSV file), read,
// delete, the task edits, the view of the template mission, and the table
// of all ExCheck routes.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/http/body.hpp"
#include "server/http/multipart.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kTemplateTooLarge = "template larger than 16 MiB";
constexpr std::string_view kTaskTooLarge = "task larger than 1 MiB";
constexpr std::string_view kNotAuthor = "only the author or an administrator can change this template";
// One text answers three refusals in the task edit: a body that does not parse, a root other than
// checklistTask, and a uid that differs from the path.
constexpr std::string_view kBadTask = "body must be a <checklistTask> with a matching uid";
// Ends in a colon and a space because the parser's message or the root element complaint is
// appended to it.
constexpr std::string_view kInvalid = "invalid checklist template: ";

// Reads a source to its end, at most limit bytes; more is ErrBodyTooLarge.
Result<std::string> readAll(const BodySource& src, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = src(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the source; an error has already been passed on above,
    // so an incomplete text is not returned as a whole one.
    if (*n == 0) return out;
    // Checked before the append, so out never grows past limit. A source of exactly limit bytes
    // still passes, because only a sum above it fails.
    if (out.size() + *n > limit) return Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

// What the two ways of uploading have in common: the raw bytes and which parser they go to. The
// flag stays false for a multipart upload, so a file part is read as CSV.
struct TemplateBody {
  std::string bytes;
  bool xml = false;
};

}  // namespace

// Collects the whole body and, when that fails, writes the refusal itself: 413 with the caller's
// text when the bound is passed, 400 with the error's own message otherwise. A caller that gets
// nullopt must therefore return without writing a second reply.
std::optional<std::string> ExCheck::readBody(const Request& r, Response& w, size_t limit,
                                             std::string_view tooLarge) const {
  auto body = readAll(bodySource(r, static_cast<int64_t>(limit)), limit);
  if (!body) {
    if (body.error().Is(ErrBodyTooLarge)) writeText(w, 413, tooLarge);
    else writeText(w, 400, body.error().message());
    return std::nullopt;
  }
  return std::move(*body);
}

// Yields 0 when there are no file dependencies or no configuration. The upload route takes the
// larger of this and the template bound, so 0 there simply means that the template bound holds.
size_t ExCheck::uploadCap() const {
  if (!d_.files) return 0;
  auto cfg = d_.files().config;
  return cfg ? uploadBodyCap(*cfg()) : 0;
}

// Two conditions must hold: the resource carries the ExCheck tool mark, and the templates mission
// lists its UID. The mark alone is not enough, and while that mission does not exist nothing
// counts as a template.
bool ExCheck::isTemplate(const Resource& file) const {
  if (file.Tool != kExCheckTool) return false;
  MissionPtr m = d_.store->Find(kTemplatesMission);
  if (!m) return false;
  for (const auto& c : m->Contents)
    if (c.UID == file.UID) return true;
  return false;
}

// Turns the upload into one XML tree whichever form it came in, fills in the uid, names and
// creator, stores the tree as a resource and then lists that resource in the templates mission. A
// uid already in use means replacing that template, which needs the right to change it. The reply
// is the plain uid, so a client that sent none learns the one it was given.
void ExCheck::excheckTemplatePost(Request& r, Response& w) const {
  TemplateBody body;
  auto media = parseMediaType(r.header("Content-Type"));
  // A missing or unreadable Content-Type leaves the type empty, which leads to the plain body
  // branch, where the content decides between XML and CSV.
  const std::string type = media ? media->type : std::string();
  if (type.starts_with("multipart/")) {
    FilesDeps fd = d_.files();
    auto up = readUpload(fd, r);
    if (!up) {
      if (up.error().Is(ErrBodyTooLarge)) return writeText(w, 413, kTemplateTooLarge);
      return writeText(w, 400, up.error().message());
    }
    // The request as a whole may be as large as the general upload cap, so the file part is
    // measured here against the smaller template bound.
    auto bytes = readAll(up->reader, kMaxTemplateBytes);
    if (!bytes) {
      if (bytes.error().Is(ErrBodyTooLarge)) return writeText(w, 413, kTemplateTooLarge);
      return writeText(w, 400, bytes.error().message());
    }
    up->finish();
    body.bytes = std::move(*bytes);
  } else {
    auto bytes = readBody(r, w, kMaxTemplateBytes, kTemplateTooLarge);
    if (!bytes) return;
    body.bytes = std::move(*bytes);
    // Either sign is enough. A text/plain body of "  <checklist>" is read as XML because of its
    // first character after trimming, while a body that starts with a column title goes to the CSV
    // parser.
    body.xml = type.find("xml") != std::string::npos || utf8::TrimSpace(body.bytes).starts_with("<");
  }

  xmltree::Node root;
  if (body.xml) {
    auto parsed = parseExCheckXML(body.bytes);
    if (!parsed) return writeText(w, 400, std::string(kInvalid) + parsed.error().message());
    // Only the XML path needs this test, since any well-formed document could arrive there.
    if (parsed->Name != "checklist")
      return writeText(w, 400, std::string(kInvalid) + "root element must be <checklist>");
    root = std::move(*parsed);
  } else {
    auto parsed = parseCSVTemplate(body.bytes);
    if (!parsed) return writeText(w, 400, std::string(kInvalid) + parsed.error().message());
    root = std::move(*parsed);
  }
  body.bytes.clear();

  // This refers into root, so root has to stay where it is until the edits below are done and the
  // document is written out.
  xmltree::Node& details = childOrAdd(root, "checklistDetails");
  std::string uid = childText(&details, "uid");
  // Without a uid the upload becomes a new template; with one it is stored under that uid and may
  // replace an earlier version.
  if (uid.empty()) {
    uid = cot::NewUID();
    setChildText(details, "uid", uid);
  }
  // The uid comes from the client and becomes the key of the lock, the store and the routes, so it
  // is checked before its first use.
  if (!validMissionName(uid)) return writeText(w, 400, "invalid checklist uid");
  // Held to the end of the method, so that looking up the old version, checking the right to
  // change it and storing the new one are not interleaved with another upload, delete or task edit
  // of the same uid.
  auto hold = lockFor(uid);
  Resources* files = res();
  if (!files) return writeText(w, 500, "files: the store is not open");
  const Identity* id = r.identity.get();
  // A hit counts as the earlier version only when its own UID is the one asked for.
  if (ResourcePtr old = files->Find(uid); old && old->UID == uid) {
    if (!mayChangeTemplate(id, *old)) return writeText(w, 403, kNotAuthor);
    // The uid may belong to some other stored resource. That one is not overwritten, even when the
    // caller would be allowed to change it.
    if (!isTemplate(*old)) return writeText(w, 409, ErrFileTaken.text);
  }

  // Picks the first text that is not empty, which sets the precedence below: the query, then the
  // document, then a fixed fallback where there is one. An empty name in the query with "Boat
  // check" in the document gives "Boat check".
  auto first = [](std::initializer_list<std::string> list) {
    for (const auto& s : list)
      if (!s.empty()) return s;
    return std::string();
  };
  const std::string name = first({r.query("name").value_or(""), childText(&details, "name"),
                                  childText(&details, "templateName"), "Checklist"});
  const std::string description =
      first({r.query("description").value_or(""), childText(&details, "description")});
  const std::string callsign =
      first({r.query("callsign").value_or(""), childText(&details, "creatorCallsign")});
  const std::string clientUid = r.query("clientUid").value_or("");
  // The chosen values go back into the document, so that the stored XML agrees with the resource's
  // metadata. Both name fields get the same text, and creatorUid is set from the query alone,
  // whatever the document said.
  setChildText(details, "name", name);
  setChildText(details, "templateName", name);
  setChildText(details, "description", description);
  setChildText(details, "creatorUid", clientUid);
  setChildText(details, "creatorCallsign", callsign);
  // The task routes find a task by its uid, so one without a uid could not be addressed later.
  // Uids that are present stay as they are.
  if (xmltree::Node* tasks = root.Child("checklistTasks"))
    for (auto& t : tasks->Children)
      if (t.Name == "checklistTask" && childText(&t, "uid").empty()) setChildText(t, "uid", cot::NewUID());

  (void)ensureExCheckTemplates();
  // The predicate puts the two conditions from above to the resource that would be replaced. A
  // refusal as ErrFileTaken is answered 409, like the earlier check, and other failures are
  // answered 500.
  auto stored = storeXMLResource(uid, excheckDocument(root), {name, description, callsign}, userOf(r),
                                 std::nullopt, [this, id](const Resource& old) {
                                   return isTemplate(old) && mayChangeTemplate(id, old);
                                 });
  if (!stored) {
    if (stored.error().Is(ErrFileTaken)) return writeText(w, 409, ErrFileTaken.text);
    return writeTextError(w, 500, stored.error());
  }
  (void)missionPutContent(kTemplatesMission, clientUid, *stored);
  d_.log.Info("checklist template saved", {{"name", name}, {"uid", uid}, {"by", userOf(r)}});
  writeText(w, 200, uid);
}

// A template the caller may not see gets the same 404 as one that does not exist, so the reply
// does not reveal that it is there.
void ExCheck::excheckTemplateGet(Request& r, Response& w) const {
  auto doc = loadXMLResource(r.pathValue("uid"));
  if (!doc || !visible(r, doc->second)) return writeText(w, 404, "template not found");
  writeXML(w, 200, excheckDocument(doc->first));
}

// Works under the same lock as upload and task edits. Visibility is tested before the right to
// change, so 403 goes only to a caller who can see the template anyway.
void ExCheck::excheckTemplateDelete(Request& r, Response& w) const {
  const std::string uid = r.pathValue("uid");
  auto hold = lockFor(uid);
  Resources* files = res();
  auto file = files ? files->Get(uid) : std::nullopt;
  if (!file || !visible(r, *file)) return writeText(w, 404, "template not found");
  if (!mayChangeTemplate(r.identity.get(), *file))
    return writeText(w, 403, "only the author or an administrator can delete this template");
  // The mission entry goes first and the file second. When the entry cannot be dropped the request
  // ends here with the file untouched.
  if (!missionDropContent(kTemplatesMission, file->UID, r.query("clientUid").value_or("")))
    return writeText(w, 404, "template not found");
  // A file that is already gone is as good as deleted, so ErrNotFound is not treated as a failure.
  if (auto st = files->Delete(file->UID); !st && !st.error().Is(store::ErrNotFound))
    return writeTextError(w, 500, st.error());
  emptyReply(w);
}

// Serves four methods on one task. The whole template is loaded, the task is found in it, and for
// anything but GET the tree is changed and stored again as a whole. The lock is taken before
// loading; otherwise two edits of different tasks could both start from the same document, and the
// later store would lose the earlier edit.
void ExCheck::excheckTemplateTask(Request& r, Response& w) const {
  const std::string uid = r.pathValue("uid");
  const std::string taskUid = r.pathValue("task");
  const std::string method(r.method_string());
  auto hold = lockFor(uid);
  auto doc = loadXMLResource(uid);
  if (!doc || !visible(r, doc->second)) return writeText(w, 404, "template not found");
  auto& [root, file] = *doc;
  if (method != "GET" && !mayChangeTemplate(r.identity.get(), file)) return writeText(w, 403, kNotAuthor);
  // A template without a task list gets an empty one here, so the first task has somewhere to go.
  // On GET this touches only the loaded tree, which is not stored.
  xmltree::Node& tasks = childOrAdd(root, "checklistTasks");
  xmltree::Node* matched = nullptr;
  // The loop runs to the end, so the last task wins when a uid repeats. The pointer leads into the
  // list and must be used before anything is added to it.
  for (auto& t : tasks.Children)
    if (t.Name == "checklistTask" && childText(&t, "uid") == taskUid) matched = &t;
  if (method == "GET") {
    if (!matched) return writeText(w, 404, "task not found");
    return writeXML(w, 200, excheckDocument(*matched));
  }
  bool added = false;
  if (method == "DELETE") {
    if (!matched) return writeText(w, 404, "task not found");
    tasks.Remove(matched);
  } else {
    auto bytes = readBody(r, w, kMaxTaskBytes, kTaskTooLarge);
    if (!bytes) return;
    auto task = parseExCheckXML(*bytes);
    // The uid in the body has to equal the one in the path. Otherwise a replacement could rename
    // the task or give it the uid of another one.
    if (!task || task->Name != "checklistTask" || childText(&*task, "uid") != taskUid)
      return writeText(w, 400, kBadTask);
    // A known task is replaced in place and keeps its position in the list; an unknown one goes to
    // the end. Only PUT reports the addition with 201, while a POST that adds a task answers 200.
    if (matched) {
      *matched = std::move(*task);
    } else {
      tasks.Add(std::move(*task));
      added = method == "PUT";
    }
  }
  const xmltree::Node* details = root.Child("checklistDetails");
  // The original submitter and groups are passed on, so an edit by an administrator does not make
  // the administrator the author or change who can see the template.
  auto stored = storeXMLResource(file.UID, excheckDocument(root),
                                 {childText(details, "name"), childText(details, "description")},
                                 file.Submitter, file.Groups,
                                 [](const Resource& old) { return old.Tool == kExCheckTool; });
  if (!stored) return writeTextError(w, 500, stored.error());
  (void)missionPutContent(kTemplatesMission, r.query("clientUid").value_or(""), *stored);
  w.result(added ? 201 : 200);
  w.body().clear();
}

// Borrows the ordinary mission view by presenting the request as one for the templates mission,
// which is created first if needed.
void ExCheck::excheckTemplateMission(Request& r, Response& w) const {
  (void)ensureExCheckTemplates();
  // An earlier name parameter is removed first, so that the mission handler finds just the one
  // added below.
  std::erase_if(r.params, [](const auto& kv) { return kv.first == "name"; });
  r.params.emplace_back("name", std::string(kTemplatesMission));
  d_.api->missionGet(r, w);
}

// The body limit is a function, not a number, because it follows the configured upload cap. When
// the ExCheck object is gone or reports 0, the limit is the template bound.
RouteOptions excheckTemplateUploadOptions(std::function<std::shared_ptr<ExCheck>()> ex) {
  RouteOptions o;
  o.name = "excheckTemplatePost";
  o.maxBody = kMaxTemplateBytes;
  o.blocking = true;
  o.streamBody = true;
  o.tooLarge = std::string(kTemplateTooLarge);
  // A multipart upload is read within the upload limit; its file part is
  // what holds to the template bound.
  o.bodyLimit = [ex = std::move(ex)] {
    auto e = ex ? ex() : nullptr;
    return e ? std::max(e->uploadCap(), kMaxTemplateBytes) : kMaxTemplateBytes;
  };
  return o;
}

void excheckRoutes(const std::shared_ptr<ExCheck>& ex, const RouteAdder& client) {
  using Fn = void (ExCheck::*)(Request&, Response&) const;
  // The handler keeps a shared pointer, so the object lives at least as long as a route that calls
  // it.
  auto bind = [ex](Fn fn) -> Handler { return [ex, fn](Request& r, Response& w) { ((*ex).*fn)(r, w); }; };
  // Every handler reads or writes stored files: the blocking pool.
  auto opt = [](std::string name, size_t maxBody = 0, std::string tooLarge = {}) {
    RouteOptions o;
    o.name = std::move(name);
    o.maxBody = maxBody;
    o.blocking = true;
    // A route is set to stream its body only when it declares a bound for one; the default of 0
    // leaves that off.
    o.streamBody = maxBody > 0;
    o.tooLarge = std::move(tooLarge);
    return o;
  };
  const std::string tmpl(kTemplateTooLarge), task(kTaskTooLarge);
  // The limit function holds a weak pointer and looks the object up at each call, so the route
  // options alone do not keep it alive.
  std::weak_ptr<ExCheck> weak = ex;
  RouteOptions upload = excheckTemplateUploadOptions([weak] { return weak.lock(); });
  client("POST /Marti/api/excheck/template", bind(&ExCheck::excheckTemplatePost), upload);
  client("GET /Marti/api/excheck/template/{uid}", bind(&ExCheck::excheckTemplateGet),
         opt("excheckTemplateGet"));
  client("DELETE /Marti/api/excheck/template/{uid}", bind(&ExCheck::excheckTemplateDelete),
         opt("excheckTemplateDelete"));
  // The doubled braces are how fmt writes literal ones: for PUT the pattern becomes "PUT
  // /Marti/api/excheck/template/{uid}/task/{task}".
  for (const char* method : {"GET", "PUT", "POST", "DELETE"})
    client(fmt::format("{} /Marti/api/excheck/template/{{uid}}/task/{{task}}", method),
           bind(&ExCheck::excheckTemplateTask), opt("excheckTemplateTask", kMaxTaskBytes, task));
  client("POST /Marti/api/excheck/{uid}/start", bind(&ExCheck::excheckStart), opt("excheckStart"));
  client("POST /Marti/api/excheck/{uid}/stop", bind(&ExCheck::excheckStop), opt("excheckStop"));
  client("POST /Marti/api/excheck/checklist", bind(&ExCheck::excheckChecklistPost),
         opt("excheckChecklistPost", kMaxTemplateBytes, tmpl));
  client("POST /Marti/api/excheck/checklist/{$}", bind(&ExCheck::excheckChecklistPost),
         opt("excheckChecklistPost", kMaxTemplateBytes, tmpl));
  client("GET /Marti/api/excheck/checklist/active", bind(&ExCheck::excheckActive), opt("excheckActive"));
  client("GET /Marti/api/excheck/checklist/{uid}", bind(&ExCheck::excheckChecklistGet),
         opt("excheckChecklistGet"));
  // Deleting a checklist and stopping it are the same operation, handled by one method under two
  // routes.
  client("DELETE /Marti/api/excheck/checklist/{uid}", bind(&ExCheck::excheckStop), opt("excheckStop"));
  client("GET /Marti/api/excheck/checklist/{uid}/status", bind(&ExCheck::excheckStatus),
         opt("excheckStatus"));
  for (const char* method : {"GET", "PUT", "DELETE"})
    client(fmt::format("{} /Marti/api/excheck/checklist/{{uid}}/task/{{task}}", method),
           bind(&ExCheck::excheckTask), opt("excheckTask", kMaxTaskBytes, task));
  for (const char* method : {"PUT", "DELETE"})
    client(fmt::format("{} /Marti/api/excheck/checklist/{{uid}}/mission/{{mission}}", method),
           bind(&ExCheck::excheckMissionRef), opt("excheckMissionRef"));
}

}  // namespace kelb::server
