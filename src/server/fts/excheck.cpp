// /ExCheckTable: the ExCheck templates (contents of "exchecktemplates") and
// the running checklists (missions of the tool "ExCheck") as one table; the
// upload and the deletions are the TAK ExCheck handlers', so the author rule
// of templates and the mission role of checklists hold here as there.
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "server/files/files.hpp"
#include "server/frame/reply.hpp"
#include "json/value.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/missions/api.hpp"
#include "server/missions/excheck.hpp"
#include "server/missions/missions.hpp"

namespace kelb::server {

namespace {

boost::json::object ftsTemplateRow(const MissionContent& c, const xmltree::Node& root) {
  const xmltree::Node* details = root.Child("checklistDetails");
  boost::json::object o;
  o["callsign"] = childText(details, "creatorCallsign");
  o["creatorUid"] = c.CreatorUID;
  o["description"] = childText(details, "description");
  o["name"] = childText(details, "name");
  o["timestamp"] = RFC3339Time(c.Added.ToSys());
  o["uid"] = c.UID;
  return o;
}

boost::json::object ftsChecklistRow(const Mission& m) {
  boost::json::object o;
  o["callsign"] = m.CreatorUID;
  o["name"] = m.Description.empty() ? m.Name : m.Description;
  o["template"] = m.Parent;
  o["timestamp"] = RFC3339Time(m.Created.ToSys());
  o["uid"] = m.Name;
  return o;
}

void ftsExCheckGet(const FtsDeps& d, Request& r, Response& w) {
  const IdentityPtr id = identityOf(r);
  std::shared_ptr<ExCheck> ex = d.excheck ? d.excheck() : nullptr;
  Missions* store = d.missions ? d.missions() : nullptr;
  MissionAPI* api = d.missionApi ? d.missionApi() : nullptr;
  const FilesDeps fd = d.files ? d.files() : FilesDeps{};
  boost::json::array templates, checklists;
  if (ex && store) {
    if (auto tm = store->Get(kTemplatesMission)) {
      for (const MissionContent& c : tm->Contents) {
        auto doc = ex->loadXMLResource(c.UID);
        if (!doc || !resourceVisible(fd, id.get(), doc->second)) continue;
        templates.emplace_back(ftsTemplateRow(c, doc->first));
      }
    }
  }
  if (store && api) {
    for (const MissionPtr& m : store->Shared()) {
      if (m->Tool != kExCheckTool || m->Name == kTemplatesMission || !api->missionVisible(id.get(), *m)) continue;
      checklists.emplace_back(ftsChecklistRow(*m));
    }
  }
  boost::json::object inner;
  inner["Checklists"] = std::move(checklists);
  inner["Templates"] = std::move(templates);
  boost::json::object out;
  out["ExCheck"] = std::move(inner);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

// The uids of the objects of a list of the "ExCheck" object.
std::vector<std::string> ftsExCheckUIDs(const ftsBody& b, std::string_view list) {
  std::vector<std::string> out;
  const boost::json::value* v = b.value("ExCheck");
  if (!v || !v->is_object()) return out;
  for (const ftsBody& e : ftsObjects(ftsBody{v->get_object()}, list)) {
    if (std::string uid = e.str("uid"); !uid.empty()) out.push_back(std::move(uid));
  }
  return out;
}

// Runs one of the TAK ExCheck handlers for the path value uid; its answer
// is dropped (entries the caller may not change are skipped quietly).
void ftsRunFor(Request& r, std::string_view uid, const std::function<void(Request&, Response&)>& handler) {
  std::erase_if(r.params, [](const auto& kv) { return kv.first == "uid"; });
  r.params.emplace_back("uid", std::string(uid));
  Response ignored;
  handler(r, ignored);
}

void ftsExCheckDelete(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  std::shared_ptr<ExCheck> ex = d.excheck ? d.excheck() : nullptr;
  if (ex) {
    // A template goes only for its author or an administrator, and leaves
    // "exchecktemplates" with a recorded change.
    for (const std::string& uid : ftsExCheckUIDs(*b, "Templates"))
      ftsRunFor(r, uid, [&](Request& rr, Response& ww) { ex->excheckTemplateDelete(rr, ww); });
    // A checklist goes only when the caller's mission role allows deleting
    // it, with its cached items and its own documents, announced to those
    // who may see it; "exchecktemplates" is no checklist.
    for (const std::string& uid : ftsExCheckUIDs(*b, "Checklists"))
      ftsRunFor(r, uid, [&](Request& rr, Response& ww) { ex->excheckStop(rr, ww); });
  }
  writeText(w, 200, "deleted");
}

}  // namespace

void ftsExCheckRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  // Reading templates means reading stored files: the blocking pool.
  add.user("GET /ExCheckTable", [d](Request& r, Response& w) { ftsExCheckGet(*d, r, w); },
           {.name = "ftsExCheckTable", .blocking = true});
  RouteOptions upload = excheckTemplateUploadOptions(d->excheck);
  upload.name = "ftsExCheckTable";
  add.user("POST /ExCheckTable",
           [d](Request& r, Response& w) {
             std::shared_ptr<ExCheck> ex = d->excheck ? d->excheck() : nullptr;
             if (!ex) return writeText(w, 503, "ExCheck is not available on this server");
             ex->excheckTemplatePost(r, w);
           },
           std::move(upload));
  add.user("DELETE /ExCheckTable", [d](Request& r, Response& w) { ftsExCheckDelete(*d, r, w); },
           {.name = "ftsExCheckTable", .blocking = true});
}

}  // namespace kelb::server
