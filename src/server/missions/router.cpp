// The one entry of every path under /Marti/api/missions: the path is split
// into segments and the handler picked by them and the method.
#include "server/http/routes.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

void MissionAPI::routes(const std::shared_ptr<MissionAPI>& api, RouteTable& t) {
  Handler h = [api](Request& r, Response& w) { api->missionRouter(r, w); };
  // Mission writes sync the store and password checks derive keys: off
  // the network threads.
  RouteOptions opts{.name = "missionRouter", .blocking = true};
  t.handle("/Marti/api/missions", h, opts);
  t.handle("/Marti/api/missions/", h, opts);
  for (std::string_view p :
       {"GET /Marti/api/missions", "GET /Marti/api/missions/{name}", "PUT /Marti/api/missions/{name}",
        "POST /Marti/api/missions/{name}", "DELETE /Marti/api/missions/{name}",
        "GET /Marti/api/missions/guid/{guid}", "DELETE /Marti/api/missions/guid/{guid}",
        "GET /Marti/api/missions/{name}/token", "GET /Marti/api/missions/guid/{guid}/token",
        "GET /Marti/api/missions/{name}/layers", "PUT /Marti/api/missions/{name}/layers",
        "DELETE /Marti/api/missions/{name}/layers", "GET /Marti/api/missions/{name}/layers/{uid}",
        "PUT /Marti/api/missions/{name}/layers/parent", "PUT /Marti/api/missions/{name}/layers/{uid}/name",
        "PUT /Marti/api/missions/{name}/layers/{uid}/position"})
    t.document(Access::Client, p);
}

void MissionAPI::missionRouter(Request& r, Response& w) const {
  if (!d_.guard(r, w)) return;
  std::vector<std::string> seg = pathSegments(r, "/Marti/api/missions");
  const std::string method(r.method_string());
  const size_t n = seg.size();
  if (n == 0) {
    if (method == "GET") return missionList(r, w);
    return d_.unknown(w, r);
  }
  // The fixed first segments of the collection-wide endpoints are not
  // mission names; they are answered as unknown until they are built.
  if ((n == 1 && seg[0] == "invitations" && method == "GET") ||
      (n == 3 && seg[0] == "all" && seg[1] == "subscriptions" && seg[2] == "guid") ||
      (n == 2 && seg[0] == "all") || (n >= 2 && seg[0] == "logs" && seg[1] == "entries") ||
      (n == 1 && (seg[0] == "exchecktemplates" || seg[0] == "ExCheckTemplates")))
    return d_.unknown(w, r);
  size_t rest = 1;
  if (seg[0] == "guid") {
    if (n < 2) return d_.unknown(w, r);
    r.params.emplace_back("guid", seg[1]);
    if (MissionPtr m = d_.store->FindGUID(seg[1])) r.params.emplace_back("name", m->Name);
    rest = 2;
  } else {
    r.params.emplace_back("name", seg[0]);
  }
  if (n > rest) {
    if (seg[rest] == "token" && n == rest + 1) return missionAccessToken(r, w);
    if (seg[rest] == "layers")
      return missionLayers(r, w, std::span<const std::string>(seg).subspan(rest + 1));
    return d_.unknown(w, r);
  }
  if (method == "GET") return missionGet(r, w);
  if (method == "DELETE") return missionDelete(r, w);
  if ((method == "PUT" || method == "POST") && r.pathValue("guid").empty()) return missionCreate(r, w);
  d_.unknown(w, r);
}

}  // namespace kelb::server
