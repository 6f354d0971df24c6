// The user content folder: operators publish pages and files by placing
// them in a folder (web.contentDir, "webcontent" under the data directory
// by default), served at every HTTP path that no route claims; access
// rules (web.contentAccess) keep sub-folders to signed-in users or groups.
//
//   table.handle("/", webContent(deps), {.name = "webContent", .blocking = true});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/http/auth.hpp"
#include "server/http/request.hpp"

namespace kelb::server {

// The content folder of a configuration: web.contentDir, else
// "webcontent"; a relative one below the data directory.
std::string webContentDir(const Config& c, const std::string& dataDir);

// "/" and the folder trimmed of white space and then of slashes at both ends.
std::string normalizedRuleFolder(std::string_view folder);

// The rule that governs a cleaned path: the longest normalized folder that
// equals the path or is a leading part of it ending at a "/", the earlier
// rule on a tie; letter case is ignored always (a folder on a file system
// that ignores case must not be reachable around its rule). A rule for "/"
// governs nothing.
std::optional<ContentAccessRule> contentRule(std::span<const ContentAccessRule> rules, std::string_view path);

// "/" + path with repeated slashes folded, "." dropped and ".." resolved
// without climbing above the root; a trailing slash is not kept.
std::string cleanRootedPath(std::string_view path);

struct WebContentDeps {
  std::function<std::shared_ptr<const Config>()> config;
  std::string dataDir;
  std::function<Result<ResolvedIdentity>(const Request&)> resolveIdentity;
  std::function<std::vector<std::string>(const IdentityPtr&)> identityGroups;
  // A redirect to a path of this site.
  std::function<void(Response&, const Request&, std::string_view target, int status)> redirect;
  // The answers of the TAK and dashboard API trees to paths they do not
  // know, so that the catch-all takes nothing from them.
  std::function<void(Response&, const Request&)> martiUnknown;
};

Handler webContent(WebContentDeps d);

}  // namespace kelb::server
