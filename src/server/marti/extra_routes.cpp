// The routes TAK tools call beside the main API: properties and sync
// sequences, UID search, counts, COP views, the VBM settings and the live
// server links.
#include "server/marti/marti.hpp"
#include "server/marti/route_opts.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

void Marti::takExtraRoutes(const std::shared_ptr<Marti>& m, const RouteAdder& client,
                           const RouteAdder& admin) {
  auto bind = [&m](marti::Method fn) { return marti::bound(m, fn); };
  using marti::options;
  // Property changes sync the store before they answer.
  client("GET /Marti/api/properties/uids", bind(&Marti::propsUIDs), options("propsUIDs"));
  client("GET /Marti/api/properties/{uid}/{key}", bind(&Marti::propsGet), options("propsGet"));
  client("PUT /Marti/api/properties/{uid}", bind(&Marti::propsPut),
         options("propsPut", kJSONBodyLimit, true));
  client("DELETE /Marti/api/properties/{uid}/{key}", bind(&Marti::propsDelete),
         options("propsDelete", 0, true));
  client("GET /Marti/api/uidsearch", bind(&Marti::uidSearch), options("uidSearch"));
  client("GET /Marti/api/cot/matchUid", bind(&Marti::cotMatchUID), options("cotMatchUID"));
  admin("GET /Marti/api/database/cotCount", bind(&Marti::cotCount), options("cotCount"));
  client("GET /Marti/api/missioncount", bind(&Marti::missionCount), options("missionCount"));
  client("GET /Marti/api/sync/sequence/{key}", bind(&Marti::syncSequence), options("syncSequence"));
  client("GET /Marti/api/cops", bind(&Marti::copList), options("copList"));
  client("GET /Marti/api/cops/hierarchy", bind(&Marti::copHierarchy), options("copHierarchy"));
  // The settings change writes config.json.
  const VBMHandlers& vbm = m->d_.vbm;
  if (vbm.get) client("GET /Marti/vbm/api/config", vbm.get, options("vbmGet"));
  if (vbm.set) admin("POST /Marti/vbm/api/config", vbm.set, options("vbmSet", kJSONBodyLimit, true));
  if (vbm.classification)
    client("GET /Marti/vbm/api/classification", vbm.classification, options("vbmClassification"));
  admin("GET /Marti/api/activeconnections", bind(&Marti::activeConnections), options("activeConnections"));
}

}  // namespace kelb::server
