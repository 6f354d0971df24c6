// File expiry, the first step of the clean-up job: a file goes when its own
// expiration has passed, or, under a retention period, when it is older
// than that and nothing needs it (a live or an archived mission, the
// enrollment or connection flag, an exempt keyword).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cot/time.hpp"
#include "server/frame/config.hpp"
#include "server/files/resources.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

using HashSet = std::unordered_set<std::string>;
using HashViews = std::unordered_set<std::string_view>;

struct ExpiryDeps {
  Resources* res = nullptr;
  // Fills the set with the hashes live missions list, once per pass; the
  // handle returned keeps alive the records the views point into.
  std::function<std::shared_ptr<const void>(HashViews&)> missionHashes;
  // The hashes listed by archived missions, built when the first old file needs them.
  std::function<HashSet()> archivedHashes;
  Logger log;
};

// The number of records removed.
int expireResources(const ExpiryDeps& d, const RetentionConfig& cfg, cot::Time now = cot::Now());

}  // namespace kelb::server
