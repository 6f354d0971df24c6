// Missions the server makes for its own features (the locate reports, the
// CI-TRAP reports): created on first need, never changed afterwards.
#include "cot/uid.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

Status MissionAPI::ensureSystemMission(std::string_view name, std::string_view description,
                                       const IdentityPtr& id) const {
  if (!d_.store) return Fail("missions: the store is not open");
  auto stored = d_.store->Upsert(name, [&](Mission& m, bool exists) -> Status {
    // An existing mission is someone's: the store writes nothing for it.
    if (exists) return Ok();
    m.Name = std::string(name);
    m.GUID = cot::NewUID();
    m.Description = std::string(description);
    m.Tool = "public";
    m.DefaultRole = kRoleSubscriber;
    m.Expiration = -1;
    m.Created = cot::Now();
    if (id && !id->Anon && !id->Name.empty() && d_.identityGroups) m.Groups = d_.identityGroups(id);
    return Ok();
  });
  if (!stored) return std::unexpected(stored.error());
  return Ok();
}

}  // namespace kelb::server
