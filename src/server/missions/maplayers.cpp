// Map layers in their two homes: the server-wide store with its TAK routes,
// and the layer list of each mission, changed through the mission
// dispatcher with a change record, a notice to the subscribers and a
// message to federates.
#include "server/missions/maplayers.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>

#include "cot/uid.hpp"
#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "server/missions/api.hpp"
#include "store/blobs.hpp"
#include "store/catalog.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

std::string nowText() {
  return isoTime(std::chrono::system_clock::now());
}

// Encoding can fail; the reply then carries JSON null in place of the layer.
bjson::value layerValue(const MapLayer& l) {
  auto v = kelb::json::ToValue(l);
  return v ? std::move(*v) : bjson::value(nullptr);
}

// Serves the routes of the server-wide store. One instance is shared by the bound routes and the
// request methods are const, so requests leave no state here; what they change lives in the store.
struct Handlers {
  MapLayerDeps d;

  void envelope(Response& w, int status, std::string_view type, bjson::value data) const {
    writeJSON(w, status, d.envelope(type, std::move(data)));
  }
  // Answers 403 itself when it returns false, so the caller must return without writing again. A
  // request with no identity is refused like one whose identity is not an administrator.
  static bool admin(Response& w, const Request& r) {
    if (r.identity && r.identity->Admin) return true;
    apiError(w, 403, "only administrators can change map layers");
    return false;
  }

  void all(Request&, Response& w) const {
    bjson::array list;
    for (const auto& l : d.store->All()) list.push_back(layerValue(l));
    envelope(w, 200, "com.bbn.marti.maplayer.model.MapLayer", std::move(list));
  }

  void get(Request& r, Response& w) const {
    auto l = d.store->Get(r.pathValue("uid"));
    if (!l) return envelope(w, 404, "MapLayer", nullptr);
    envelope(w, 200, "MapLayer", layerValue(*l));
  }

  // POST creates and PUT replaces, after the same checks and with a modified time that overrides
  // the client's. Both branches fill stored, which the default flag, the log line and the reply
  // are taken from.
  void save(Request& r, Response& w) const {
    if (!admin(w, r)) return;
    MapLayer layer;
    if (!readMapLayer(r, layer)) return apiError(w, 400, "expected a MapLayer in JSON");
    if (std::string msg = validMapLayer(layer); !msg.empty()) return apiError(w, 400, msg);
    const std::string now = nowText();
    layer.ModifiedTime = now;
    MapLayer stored;
    if (r.method() == boost::beast::http::verb::put) {
      if (layer.UID.empty()) return apiError(w, 404, ErrMapLayerNotFound.text);
      // The store runs this within the replacement, so the creation time comes from the very
      // record being replaced. A client's own creation time is overwritten, while its creator is
      // kept unless empty.
      auto put = d.store->Replace(std::move(layer), [](MapLayer& next, const MapLayer& old) {
        next.CreateTime = old.CreateTime;
        if (next.CreatorUID.empty()) next.CreatorUID = old.CreatorUID;
      });
      if (!put) {
        if (put.error().Is(ErrMapLayerNotFound)) return apiError(w, 404, put.error().message());
        return apiError(w, 500, put.error());
      }
      stored = std::move(*put);
    } else {
      if (layer.UID.empty()) layer.UID = cot::NewUID();
      layer.CreateTime = now;
      if (auto st = d.store->Create(layer); !st) {
        if (st.error().Is(ErrMapLayerExists)) return apiError(w, 409, st.error().message());
        return apiError(w, 500, st.error());
      }
      stored = std::move(layer);
    }
    // Only once this layer is stored do the others give up the flag, so a
    // failed save leaves them as they were.
    if (stored.DefaultLayer) {
      // A failure here is only logged: the layer is already stored, so the request still succeeds,
      // though another layer may keep its flag.
      if (auto st = d.store->ClearDefaultsExcept(stored.UID); !st)
        d.log.Warn("map layer default flag not cleared", {{"err", st.error()}});
    }
    d.log.Info("map layer saved", {{"name", stored.Name}, {"by", r.identity ? r.identity->Name : ""}});
    envelope(w, 200, "MapLayer", layerValue(stored));
  }

  void remove(Request& r, Response& w) const {
    if (!admin(w, r)) return;
    if (auto st = d.store->Delete(r.pathValue("uid")); !st) {
      if (st.error().Is(ErrMapLayerNotFound)) return apiError(w, 404, st.error().message());
      return apiError(w, 500, st.error());
    }
    emptyReply(w);
  }
};

// The end of a mission layer update: the mission after it and the notice
// when it changed something; a vanished mission changed nothing.
Result<MissionAPI::MapLayerChange> finishLayerChange(const MissionAPI& api, Result<Mission> stored,
                                                     MissionAPI::MapLayerChange out,
                                                     std::string_view changeType,
                                                     std::string_view creatorUid) {
  // Runs once the mission store's update has returned, so subscribers are told only of changes
  // that were stored.
  if (!stored) {
    // Anything but a vanished mission is the store's failure.
    if (stored.error().Is(ErrMissionNotFound)) return MissionAPI::MapLayerChange{};
    return std::unexpected(stored.error());
  }
  // done is false when the update found nothing to change; the caller turns that into a 404 and
  // nobody is notified.
  if (!out.done) return out;
  out.mission = std::move(*stored);
  api.notifyMapLayerChange(changeType, creatorUid, out.mission, out.layer);
  return out;
}

}  // namespace

// ---- the server-wide store

Result<std::shared_ptr<MapLayers>> MapLayers::OpenMapLayers(const std::string& dataDir, store::Options opts) {
  auto db = store::OpenCataloged<MapLayer>(dataDir, store::catalog::kMapLayers, std::move(opts));
  if (!db) return std::unexpected(db.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MapLayers>(new MapLayers(std::move(*db)));
}

MapLayers::~MapLayers() = default;

Status MapLayers::Close() {
  return db_.Close();
}

// Sorts pairs of folded name and index, so each name is folded once and equal names keep the order
// of the collection. Beta, alpha, ALPHA give (beta,0), (alpha,1), (alpha,2) and come out as alpha,
// ALPHA, Beta. Each index occurs once, so no layer is moved out twice.
std::vector<MapLayer> MapLayers::All() const {
  std::vector<MapLayer> all = db_.All();
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) order.emplace_back(simpleFold(all[i].Name), i);
  std::sort(order.begin(), order.end());
  std::vector<MapLayer> out;
  out.reserve(all.size());
  for (const auto& [name, i] : order) out.push_back(std::move(all[i]));
  return out;
}

std::optional<MapLayer> MapLayers::Get(std::string_view uid) const {
  return db_.Get(uid);
}

Status MapLayers::Create(const MapLayer& layer) {
  // An error returned here comes back as Update's result; true stores rec.
  auto st = db_.Update(layer.UID, [&](MapLayer& rec, bool exists) -> Result<bool> {
    if (exists) return std::unexpected(Error(ErrMapLayerExists));
    rec = layer;
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return Ok();
}

Result<MapLayer> MapLayers::Replace(MapLayer layer,
                                    const std::function<void(MapLayer& next, const MapLayer& old)>& fill) {
  // Copied because the callback moves layer away while Update still works with the key.
  const std::string uid = layer.UID;
  return db_.Update(uid, [&](MapLayer& rec, bool exists) -> Result<bool> {
    if (!exists) return std::unexpected(Error(ErrMapLayerNotFound));
    // fill must run before the assignment, while rec still holds the old layer.
    fill(layer, rec);
    rec = std::move(layer);
    return true;
  });
}

Status MapLayers::Delete(std::string_view uid) {
  if (uid.empty()) return Fail(ErrMapLayerNotFound);
  auto st = db_.Update(uid, [](MapLayer&, bool exists) -> Result<bool> {
    if (!exists) return std::unexpected(Error(ErrMapLayerNotFound));
    // False tells the collection to keep no record under this uid, which is the deletion.
    return false;
  });
  if (!st) return std::unexpected(st.error());
  return Ok();
}

// Each layer is updated in its own step, so a reader may briefly see two defaults.
Status MapLayers::ClearDefaultsExcept(std::string_view uid) {
  Status first = Ok();
  for (const auto& l : db_.All()) {
    if (l.UID == uid || !l.DefaultLayer) continue;
    auto st = db_.Update(l.UID, [](MapLayer& rec, bool exists) -> Result<bool> {
      // Deleted since it was listed: false keeps it from being created anew.
      if (!exists) return false;
      // Changes the record as it is now, not as it was listed, so that other edits made meanwhile
      // survive.
      rec.DefaultLayer = false;
      return true;
    });
    // Keeps the first error and goes on, so one failing record does not spare the rest.
    if (!st && first) first = std::unexpected(st.error());
  }
  return first;
}

Status readMapLayer(const Request& r, MapLayer& layer) {
  return readJSON(r, layer);
}

void mapLayerRoutes(const RouteAdders& add, MapLayerDeps d) {
  if (!d.store) return;
  auto h = std::make_shared<Handlers>(Handlers{std::move(d)});
  auto bind = [h](void (Handlers::*fn)(Request&, Response&) const) -> Handler {
    return [h, fn](Request& r, Response& w) { ((*h).*fn)(r, w); };
  };
  add.client("GET /Marti/api/maplayers/all", bind(&Handlers::all), {.name = "martiMapLayersAll"});
  add.client("GET /Marti/api/maplayers/{uid}", bind(&Handlers::get), {.name = "martiMapLayerGet"});
  // A body past the 1 MiB that is read still reaches the handler, which
  // answers it as a layer that does not decode.
  const RouteOptions save{.name = "martiMapLayerSave", .blocking = true};
  add.admin("POST /Marti/api/maplayers", bind(&Handlers::save), save);
  add.admin("PUT /Marti/api/maplayers", bind(&Handlers::save), save);
  add.admin("DELETE /Marti/api/maplayers/{uid}", bind(&Handlers::remove),
            {.name = "martiMapLayerDelete", .blocking = true});
}

// ---- the layers of a mission

xmltree::Node MissionAPI::mapLayerXML(const MapLayer& l) {
  xmltree::Node n("mapLayer");
  // Only text fields are carried: zoom range, bounds, opacity, flags, path and after are left out.
  // The pointers refer into l, which outlives this table.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"uid", &l.UID},
      {"creatorUid", &l.CreatorUID},
      {"name", &l.Name},
      {"description", &l.Description},
      {"type", &l.Type},
      {"url", &l.URL},
      {"tileType", &l.TileType},
      {"serverParts", &l.ServerParts},
      {"backgroundColor", &l.BackgroundColor},
      {"tileUpdate", &l.TileUpdate},
      {"additionalParameters", &l.AdditionalParameters},
      {"coordinateSystem", &l.CoordinateSystem},
      {"version", &l.Version},
      {"layers", &l.Layers},
      {"createTime", &l.CreateTime},
      {"modifiedTime", &l.ModifiedTime},
  };
  for (const auto& [name, text] : fields) {
    if (!text->empty()) n.AddNew(std::string(name)).Text = *text;
  }
  return n;
}

void MissionAPI::notifyMapLayerChange(std::string_view changeType, std::string_view creatorUid,
                                      const Mission& m, const MapLayer& layer) const {
  cot::Event ev = missionEvent("t-x-m-c", "CHANGE", creatorUid, m);
  xmltree::Node change = changeXML(changeType, creatorUid, nullptr, nullptr, m);
  change.Add(mapLayerXML(layer));
  change.AddNew("contentUid").Text = layer.UID;
  // The change goes inside MissionChanges in the mission element, which missionEvent must already
  // have made, as it is looked up here and used directly.
  ev.Detail().Child("mission")->AddNew("MissionChanges").Add(std::move(change));
  sendToSubscribers(std::move(ev), "", m);
}

Result<MissionAPI::MapLayerChange> MissionAPI::putMissionMapLayer(std::string_view mission,
                                                                  std::string_view creatorUid, bool update,
                                                                  MapLayer layer) const {
  const std::string now = nowText();
  MapLayerChange out;
  // The callback works on the stored mission and hands its outcome over through out. It returns Ok
  // even if nothing was changed; done tells that case from a store failure.
  auto stored = d_.store->Update(mission, [&](Mission& x) -> Status {
    out.done = putMapLayer(x, layer, creatorUid, update, now);
    if (out.done) {
      auto it = std::find_if(x.MapLayers.begin(), x.MapLayers.end(),
                             [&](const MapLayer& l) { return l.UID == layer.UID; });
      // Reported as the mission now holds it, not as it was sent. This relies on putMapLayer
      // leaving a layer with this uid whenever it returns true.
      out.layer = *it;
    }
    return Ok();
  });
  // An update is announced as ADD_CONTENT too.
  return finishLayerChange(*this, std::move(stored), std::move(out), kAddContent, creatorUid);
}

Result<MissionAPI::MapLayerChange> MissionAPI::removeMissionMapLayer(std::string_view mission,
                                                                     std::string_view uid,
                                                                     std::string_view creatorUid) const {
  MapLayerChange out;
  auto stored = d_.store->Update(mission, [&](Mission& x) -> Status {
    auto gone = removeMapLayer(x, uid, creatorUid);
    out.done = gone.has_value();
    // The layer has left the mission, so this is all the notice and the later callback have to
    // describe it.
    if (gone) out.layer = std::move(*gone);
    return Ok();
  });
  return finishLayerChange(*this, std::move(stored), std::move(out), kRemoveContent, creatorUid);
}

void MissionAPI::missionMapLayerSave(Request& r, Response& w) const {
  // Both checks come before the body is read, and each has answered the request itself when it
  // fails.
  MissionPtr m = loadMissionAny(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  MapLayer layer;
  if (!readMapLayer(r, layer)) return apiError(w, 400, "expected a MapLayer in JSON");
  if (std::string msg = validMapLayer(layer); !msg.empty()) return apiError(w, 400, msg);
  // A creatorUid in the query wins over the caller's own uid. It names the author of this change,
  // while a creator given in the body stays with the layer.
  const std::string creator = firstNonEmpty(r.query("creatorUid").value_or(""), callerUID(r));
  const bool update = r.method() == boost::beast::http::verb::put;
  if (!update && layer.UID.empty()) layer.UID = cot::NewUID();
  if (layer.CreatorUID.empty()) layer.CreatorUID = creator;
  // m served only for the checks; the change is made to the stored mission of that name. If it has
  // vanished meanwhile, done stays false and the answer is 404.
  auto put = putMissionMapLayer(m->Name, creator, update, std::move(layer));
  if (!put) return apiError(w, 500, put.error());
  if (!put->done) return apiError(w, 404, "no map layer with that uid in the mission");
  if (d_.rolMissionMapLayer)
    d_.rolMissionMapLayer(creator, update ? "UPDATE_MAPLAYER" : "ADD_MAPLAYER_TO_MISSION", put->mission,
                          put->layer);
  reply(w, 200, layerValue(put->layer), "MapLayer");
}

void MissionAPI::missionMapLayerDelete(Request& r, Response& w) const {
  MissionPtr m = loadMissionAny(w, r);
  if (!m || !requirePermission(w, r, kPermWrite, *m)) return;
  const std::string creator = firstNonEmpty(r.query("creatorUid").value_or(""), callerUID(r));
  auto gone = removeMissionMapLayer(m->Name, r.pathValue("uid"), creator);
  // A store failure gives 500; a missing layer and a mission deleted since it was loaded both give
  // 404.
  if (!gone) return apiError(w, 500, gone.error());
  if (!gone->done) return apiError(w, 404, "no map layer with that uid in the mission");
  if (d_.rolMissionMapLayer)
    d_.rolMissionMapLayer(creator, "REMOVE_MAPLAYER_FROM_MISSION", gone->mission, gone->layer);
  emptyReply(w);
}

}  // namespace kelb::server
