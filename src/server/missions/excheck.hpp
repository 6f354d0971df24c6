// ExCheck checklists: templates uploaded as XML or CSV, running checklists
// held in missions of their own, single task updates and the links from a
// checklist to other missions. Every template, checklist and task is an XML
// document kept as a stored file (tool "ExCheck") and listed as a content
// entry of a mission: templates in the system mission "exchecktemplates",
// a checklist's documents in the mission named by its uid.
//
//   auto ex = std::make_shared<ExCheck>(ExCheckDeps{.store = missions, .api = api, ...});
//   ex->ensureExCheckTemplates();
//   excheckRoutes(ex, table.adder(Access::Client));
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "server/files/files.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"
#include "server/missions/mission.hpp"
#include "server/missions/missions.hpp"
#include "xmltree/node.hpp"

namespace kelb::server {

class MissionAPI;

inline constexpr std::string_view kExCheckTool = "ExCheck";
inline constexpr std::string_view kTemplatesMission = "exchecktemplates";

// Bodies read whole: templates and checklists, single tasks.
inline constexpr size_t kMaxTemplateBytes = size_t{16} << 20;
inline constexpr size_t kMaxTaskBytes = size_t{1} << 20;
// What one document may hold: every column, cell and element is a tree
// node, so a small body could otherwise take far more memory than it has.
inline constexpr size_t kMaxCSVColumns = 500;
inline constexpr size_t kMaxCSVTasks = 10000;
inline constexpr size_t kMaxDocElements = 200000;

inline constexpr ErrorId ErrTooManyColumns{"too many columns"};
inline constexpr ErrorId ErrTooManyRows{"too many rows"};
inline constexpr ErrorId ErrTooManyElements{"too many elements"};
inline constexpr ErrorId ErrFewRows{
    "a checklist template needs a header row, a format row and at least one task"};
inline constexpr ErrorId ErrFileTaken{"a file with this uid already exists"};
inline constexpr ErrorId ErrChecklistContent{"checklist content missing"};

// ---- documents

// The trimmed text of the first direct child of that name; empty when the
// element or the child is missing.
std::string childText(const xmltree::Node* el, std::string_view name);
// The first direct child of that name gets the text and loses its
// children; without one a child with the text is appended.
void setChildText(xmltree::Node& el, std::string_view name, std::string_view text);
// The first direct child of that name, appended when missing.
xmltree::Node& childOrAdd(xmltree::Node& el, std::string_view name);
// A document as stored and sent: the declaration, then the element.
std::string excheckDocument(const xmltree::Node& el);
// Parses a document of at most kMaxDocElements elements (counted before
// the tree is built).
Result<xmltree::Node> parseExCheckXML(std::string_view bytes);
// The checklist element of a CSV template.
Result<xmltree::Node> parseCSVTemplate(std::string_view bytes);

// ---- the area

struct ExCheckDeps {
  Missions* store = nullptr;
  std::shared_ptr<MissionAPI> api;
  // The file area: the stored files, their visibility and the upload intake.
  std::function<FilesDeps()> files;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // The callsign the device register holds for a client uid; empty when none.
  std::function<std::string(std::string_view uid)> callsign;
  // "http(s)://host" of a request.
  std::function<std::string(const Request&)> baseURL;
  Logger log;
};

// Locks held by key, each entry dropped when no one holds or waits for it.
class KeyedLocks {
 public:
  class Hold {
   public:
    Hold(KeyedLocks* owner, std::string key);
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    KeyedLocks* owner_;
    std::string key_;
  };
  Hold lock(std::string key) { return Hold(this, std::move(key)); }
  size_t size() const;

 private:
  struct Entry {
    bool held = false;
    size_t waiting = 0;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

class ExCheck {
 public:
  explicit ExCheck(ExCheckDeps deps);

  // ---- records
  // Makes sure the mission "exchecktemplates" exists; an existing record
  // stays as stored. The store's error (callers may ignore it).
  Status ensureExCheckTemplates() const;
  // Stores a document under uid. When a file has that uid already, may
  // tells whether this document may take its place; otherwise nothing is
  // stored and the error is "a file with this uid already exists".
  Result<Resource> storeXMLResource(const std::string& uid, const std::string& bytes,
                                    std::vector<std::string> keywords, const std::string& submitter,
                                    std::optional<std::vector<std::string>> groups,
                                    const std::function<bool(const Resource&)>& may) const;
  // The parsed document stored under a uid (or content hash) with its
  // record; none when missing, not an ExCheck document, too large or not
  // parseable.
  std::optional<std::pair<xmltree::Node, Resource>> loadXMLResource(std::string_view uid) const;
  // Lists a stored document in a mission (moving it to the end), records
  // ADD_CONTENT and announces it; the mission as stored.
  Result<Mission> missionPutContent(std::string_view mission, std::string_view clientUid,
                                    const Resource& file) const;
  // Takes a document out of a mission, records REMOVE_CONTENT and
  // announces it; "mission not found" also when it is no content there.
  Result<Mission> missionDropContent(std::string_view mission, std::string_view uid,
                                     std::string_view clientUid) const;

  // ---- checklists
  // The mission the path value uid names, when it is a checklist the caller
  // may see; else the 404 or 403 is written and none returned.
  std::optional<Mission> checklistMission(const Request& r, Response& w) const;
  // The checklist document of a mission with its task documents in number
  // order (or none); "checklist content missing" without one.
  Result<xmltree::Node> assembleChecklist(const Mission& m, bool withTasks) const;
  // Creates the checklist mission of a checklist element (an existing one
  // under that uid stays) and stores its documents; the mission as stored.
  Result<Mission> createChecklistMission(const Request& r, const xmltree::Node& checklist,
                                         std::string_view clientUid, std::string_view role) const;

  // ---- handlers
  void excheckTemplatePost(Request& r, Response& w) const;
  void excheckTemplateGet(Request& r, Response& w) const;
  void excheckTemplateDelete(Request& r, Response& w) const;
  void excheckTemplateTask(Request& r, Response& w) const;
  void excheckTemplateMission(Request& r, Response& w) const;
  void excheckStart(Request& r, Response& w) const;
  void excheckStop(Request& r, Response& w) const;
  void excheckChecklistPost(Request& r, Response& w) const;
  void excheckActive(Request& r, Response& w) const;
  void excheckChecklistGet(Request& r, Response& w) const;
  void excheckStatus(Request& r, Response& w) const;
  void excheckTask(Request& r, Response& w) const;
  void excheckMissionRef(Request& r, Response& w) const;

  // The author rule of templates: an administrator, the signed-in
  // submitter, or an anonymous caller for a template stored anonymously.
  static bool mayChangeTemplate(const Identity* id, const Resource& file);

  KeyedLocks& locks() const { return locks_; }
  // The request body cap of uploads (the configured upload limit and 1 MiB).
  size_t uploadCap() const;

 private:
  Resources* res() const;
  bool visible(const Request& r, const Resource& file) const;
  std::string userOf(const Request& r) const;
  std::vector<std::string> groupsOf(const Request& r) const;
  // May a checklist's document replace the file under its uid: only an
  // ExCheck document that is a content entry of that checklist's mission.
  std::function<bool(const Resource&)> ofChecklist(const std::string& mission) const;
  // The body, at most limit bytes; past it the 413 with the text is
  // written (a read error: 400 with its text) and none returned.
  std::optional<std::string> readBody(const Request& r, Response& w, size_t limit,
                                      std::string_view tooLarge) const;
  // Whether a file is an ExCheck template: an ExCheck document listed in
  // "exchecktemplates".
  bool isTemplate(const Resource& file) const;
  // Sends the linked missions of a checklist the summary of a task update.
  void notifyChecklistReferences(const xmltree::Node& task, std::string_view kind,
                                 std::string_view clientUid, const Mission& checklist) const;

  // Serialises the read, change and store of one template or checklist;
  // keys ignore case as mission names do.
  KeyedLocks::Hold lockFor(std::string_view uid) const { return locks_.lock(simpleFold(uid)); }

  ExCheckDeps d_;
  mutable KeyedLocks locks_;
};

// The 20 ExCheck routes under /Marti/api/excheck, at the adder's level.
void excheckRoutes(const std::shared_ptr<ExCheck>& ex, const RouteAdder& client);
// The options of the template upload route (POST /Marti/api/excheck/template)
// for whatever area ex gives at request time.
RouteOptions excheckTemplateUploadOptions(std::function<std::shared_ptr<ExCheck>()> ex);

}  // namespace kelb::server
