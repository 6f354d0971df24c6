// One online map source (tile server, WMS or WMTS): the record of the
// server-wide map layer store and the element of a mission's layer list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace kelb::server {

struct MapLayer {
  std::string UID;
  std::string CreatorUID;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string URL;
  std::string TileType;
  std::string ServerParts;
  std::string BackgroundColor;
  std::string TileUpdate;
  std::string AdditionalParameters;
  std::string CoordinateSystem;
  std::string Version;
  std::string Layers;
  std::string Path;
  std::string After;
  // A number a client gave is kept even when it is 0.
  std::optional<int64_t> MinZoom;
  std::optional<int64_t> MaxZoom;
  std::optional<double> North;
  std::optional<double> South;
  std::optional<double> East;
  std::optional<double> West;
  std::optional<int64_t> Opacity;
  std::string CreateTime;    // isoTime form, set by the server
  std::string ModifiedTime;  // the same
  bool DefaultLayer = false;
  bool Enabled = false;
  bool IgnoreErrors = false;
  bool InvertYCoordinate = false;

  bool operator==(const MapLayer&) const = default;

  static constexpr auto fields() {
    using json::omitempty;
    using T = MapLayer;
    return std::tuple{json::field("uid", &T::UID),
                      json::field("creatorUid", &T::CreatorUID, omitempty),
                      json::field("name", &T::Name),
                      json::field("description", &T::Description, omitempty),
                      json::field("type", &T::Type),
                      json::field("url", &T::URL),
                      json::field("tileType", &T::TileType, omitempty),
                      json::field("serverParts", &T::ServerParts, omitempty),
                      json::field("backgroundColor", &T::BackgroundColor, omitempty),
                      json::field("tileUpdate", &T::TileUpdate, omitempty),
                      json::field("additionalParameters", &T::AdditionalParameters, omitempty),
                      json::field("coordinateSystem", &T::CoordinateSystem, omitempty),
                      json::field("version", &T::Version, omitempty),
                      json::field("layers", &T::Layers, omitempty),
                      json::field("path", &T::Path, omitempty),
                      json::field("after", &T::After, omitempty),
                      json::field("minZoom", &T::MinZoom, omitempty),
                      json::field("maxZoom", &T::MaxZoom, omitempty),
                      json::field("north", &T::North, omitempty),
                      json::field("south", &T::South, omitempty),
                      json::field("east", &T::East, omitempty),
                      json::field("west", &T::West, omitempty),
                      json::field("opacity", &T::Opacity, omitempty),
                      json::field("createTime", &T::CreateTime, omitempty),
                      json::field("modifiedTime", &T::ModifiedTime, omitempty),
                      json::field("defaultLayer", &T::DefaultLayer),
                      json::field("enabled", &T::Enabled),
                      json::field("ignoreErrors", &T::IgnoreErrors),
                      json::field("invertYCoordinate", &T::InvertYCoordinate)};
  }
};

// Trims the name and the URL and gives an empty type "MapTile"; the
// message of the first rule the layer breaks, empty when it may be stored.
std::string validMapLayer(MapLayer& layer);

}  // namespace kelb::server
