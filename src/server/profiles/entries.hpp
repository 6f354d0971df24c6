// What the app repository adds to the profiles a client fetches: the
// preference values and files of the profile items, the device profile
// files, the plugin packages and the stored files flagged for profiles.
//
//   ProfileSources src{profiles, res, devProfiles, uploadLimit(cfg)};
//   ProfileContent c = profileEntries(src, false, scope, since);
#pragma once

#include <cstdint>
#include <string_view>

#include "cot/time.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

class Profiles;
class Resources;
class DeviceProfiles;

struct ProfileSources {
  Profiles* profiles = nullptr;  // null: no items and no packages
  Resources* res = nullptr;      // the file store of items, packages and stored files
  DeviceProfiles* devProfiles = nullptr;
  // The files of one profile together stay within this many bytes (0: no
  // limit); a file that would pass it is left out (and named in leftOut),
  // the files after it go in while they fit.
  int64_t limit = 0;
};

// The entries of an enrollment or connection profile for the scope, only
// what changed at or after since (zero: everything): the preference values
// of the items, and the files of the items, the device profiles, the
// packages and the stored files, in that order. Items of a tool never
// come; unreadable contents are left out.
ProfileContent profileEntries(const ProfileSources& s, bool enrollment, const ProfileScope& scope,
                              cot::Time since);
// The items of the tool profile of that name (any case) for the scope: the
// preference values, then the files of its "file" items.
ProfileContent toolEntries(const ProfileSources& s, std::string_view tool, const ProfileScope& scope,
                           cot::Time since);

}  // namespace kelb::server
