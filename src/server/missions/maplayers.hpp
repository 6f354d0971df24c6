// The server-wide map layers: one durable record per layer in
// db/maplayers.jsonl, keyed by uid and shared between cluster nodes as
// "maplayers"; every client reads them through /Marti/api/maplayers, only
// administrators change them.
//
//   auto layers = MapLayers::OpenMapLayers(dataDir);
//   (*layers)->Create(layer);           // ErrMapLayerExists when the uid is taken
//   mapLayerRoutes(table.adders(), MapLayerDeps{.store = layers->get(), ...});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"
#include "server/missions/maplayer.hpp"
#include "store/collection.hpp"

namespace kelb::server {

inline constexpr ErrorId ErrMapLayerExists{"a map layer with that uid already exists"};
inline constexpr ErrorId ErrMapLayerNotFound{"no map layer with that uid"};

class MapLayers {
 public:
  static Result<std::shared_ptr<MapLayers>> OpenMapLayers(const std::string& dataDir,
                                                          store::Options opts = {});
  ~MapLayers();
  Status Close();

  // Every layer, by name compared after case folding.
  std::vector<MapLayer> All() const;
  std::optional<MapLayer> Get(std::string_view uid) const;
  // Stores a layer under a uid not yet taken; the test and the write are
  // one step, so of two creations of one uid the second fails.
  Status Create(const MapLayer& layer);
  // Replaces the stored layer of layer.UID after fill has completed the
  // new one from it, in one step; the layer as stored.
  Result<MapLayer> Replace(MapLayer layer,
                           const std::function<void(MapLayer& next, const MapLayer& old)>& fill);
  Status Delete(std::string_view uid);
  // Turns the default flag off on every other layer that has it; the
  // first failure, after trying them all.
  Status ClearDefaultsExcept(std::string_view uid);

  store::Collection<MapLayer>& Records() { return db_; }

 private:
  explicit MapLayers(store::Collection<MapLayer> db) : db_(std::move(db)) {}
  store::Collection<MapLayer> db_;
};

struct MapLayerDeps {
  MapLayers* store = nullptr;
  // The TAK envelope of a type and its data.
  std::function<boost::json::value(std::string_view type, boost::json::value data)> envelope;
  Logger log;
};

// GET /Marti/api/maplayers/all and /{uid}, POST and PUT /Marti/api/maplayers,
// DELETE /Marti/api/maplayers/{uid}, all at client level.
void mapLayerRoutes(const RouteAdders& add, MapLayerDeps d);

// The body of a map layer request: the first JSON value within 1 MiB.
Status readMapLayer(const Request& r, MapLayer& layer);

}  // namespace kelb::server
