// The federation settings as the administration API changes them: finding
// a federate or a CA policy by whatever identifier an administrator writes,
// one edit of one entry inside one configuration change, the group list
// edits, an outgoing connection merged from a request, and the federation
// section's own edit. Every edit runs on the private copy that the change
// hands it and never reads the configuration through the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

class SeenFederates;

// One configuration change: runs the edit on a private copy, saves and
// swaps it in (Server::UpdateConfig).
using ConfigChange = std::function<std::pair<std::shared_ptr<const Config>, Status>(
    const std::function<Status(Config&)>& edit)>;

// A federate by identifier: a configured entry (fingerprint in any form,
// exact id, or name ignoring case), else a seen federate (only id and name
// set); none when neither names it. seen may be null.
std::optional<FederateConfig> federateRecord(const Config& cfg, const SeenFederates* seen,
                                             std::string_view ident);

// The configured federates followed by the seen ones no configured entry
// matches, sorted by name.
std::vector<FederateConfig> allFederates(const Config& cfg, const SeenFederates* seen);

// Applies edit to the entry that ident names, made and appended when there
// is none, inside one change; the entry after the edit, or the error of the
// edit or of the change (nothing saved then).
using FederateEdit = std::function<Status(FederateConfig&)>;
Result<FederateConfig> updateFederate(const ConfigChange& change, const Config& cfg,
                                      const SeenFederates* seen, std::string_view ident,
                                      const FederateEdit& edit);

// The same for the CA policy entry of caId: "caId is required" when its
// comparison form is empty.
using FederateCAEdit = std::function<void(FederateCAConfig&)>;
Status updateFederateCA(const ConfigChange& change, std::string_view caId, const FederateCAEdit& edit);

// A direction word: "IN"/"INBOUND" the inbound list only, "OUT"/"OUTBOUND"
// the outbound list only (any letter case), anything else both.
struct Directions {
  bool in = true, out = true;
};
Directions directionOf(std::string_view word);

// The list with name appended when it is not there yet.
Strings withValue(const Strings& list, const std::string& name);
// A new list without any element equal to name.
Strings removeValue(const Strings& list, std::string_view name);

// Adds or removes a group in the lists that the direction selects.
void addGroup(Strings& in, Strings& out, const std::string& group, Directions d);
void removeGroup(Strings& in, Strings& out, std::string_view group, Directions d);

// ---- outgoing federation connections (the `peers` entries of a
// federation scheme)

// 1 for "fed" and "federation", 2 for "fed2", "fedv2" and "federation2"
// (any letter case), 0 for every other URL.
int fedProtocolVersion(std::string_view url);

// A request body for an outgoing connection; every member optional.
struct OutgoingBody {
  std::string displayName, name, address;
  std::int64_t port = 0;
  std::optional<bool> enabled;
  std::int64_t protocolVersion = 0;
  std::string connectionToken;
  std::optional<bool> useToken;
  std::string tokenType;
  // displayName, else name.
  std::string linkName() const { return displayName.empty() ? name : displayName; }
};

// Merges the body into the entry (name, URL from address, port and
// version, enabled, token, direction); fails with "address is required" or
// a refusal of an address or port that cannot stand in a URL.
Status applyOutgoing(const OutgoingBody& b, PeerConfig& p);

// The host and port of an entry's URL (host without IPv6 brackets); none
// when it does not parse. The port is 0 when missing or not a number.
std::optional<std::pair<std::string, std::int64_t>> urlHostPort(std::string_view url);

// ---- the federation section

struct FedConfigBody {
  std::optional<bool> enabled, serverPortEnabled, serverPortEnabledv2, allowMissionFederation,
      allowDataFeedFederation, allowFederatedDelete, enableMissionFederationDisruptionTolerance,
      enableDataPackageAndMissionFileFilter, caDownloadEnabled;
  std::optional<std::int64_t> serverPortv1, serverPortv2, missionFederationDisruptionToleranceRecencySeconds,
      maxHops;
  std::optional<std::vector<std::pair<std::string, std::int64_t>>> missionInterval;
  std::optional<Strings> fileExtension;
  // The first element of federationTokenAuthentication, when it had one.
  std::optional<std::pair<std::optional<bool>, std::optional<std::int64_t>>> tokenAuth;
};

// Applies the present members to the copy, then checks the whole
// configuration (its first problem refuses the change).
Status applyFedConfig(const FedConfigBody& b, Config& c);

// Whether a change between two configurations needs a restart: the
// federation switch, any listener port, or token authentication.
bool fedRestartRequired(const Config& before, const Config& after);

}  // namespace kelb::server
