// The small tests of the message filter: CoT type patterns, the area syntax
// of inputs and server links, own position reports and strict validity.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/hub/client.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

inline constexpr std::string_view kAreaShape =
    "area must be south latitude, west longitude, north latitude, east longitude";
inline constexpr std::string_view kAreaNumbers = "area must contain four numbers";
inline constexpr std::string_view kAreaRange = "area corners are out of range or in the wrong order";

// Each pattern trimmed; empty ones skipped; "x*" matches every type that
// begins with "x" ("*" matches all), any other pattern only the same type.
bool typeMatches(std::string_view type, std::span<const std::string> patterns);
bool typeMatches(std::string_view type, std::string_view pattern);

// "south,west,north,east" in decimal degrees: null for an empty text, one box
// otherwise, or the error that says what is wrong. Only finite numbers count.
Result<std::shared_ptr<const GeoFilter>> parseArea(std::string_view text);

// Restricts a link or input client to an area in both directions: what it
// receives (geo) and what it may send (inArea). Call before the client is
// added; an empty text changes nothing. An area that does not parse fails
// closed: it is logged at warn ("server link area is invalid; the link does
// not start") and returned, and the caller must not start the link, since an
// unrestricted link is exactly what the setting was meant to prevent.
Status applyLinkArea(Client& c, std::string_view text, const Logger& log);

// The type begins "a-" and the detail has takv, or a contact with a
// non-empty endpoint together with __group.
bool isOwnSA(const cot::Event& ev);

// The strict validity test of filters.validateXml.
bool validCoT(const cot::Event& ev);

}  // namespace kelb::server
