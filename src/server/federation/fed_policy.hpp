// The policy of one federation link: which local groups a federate's events
// enter, which groups' traffic it receives, how its group names map to ours,
// how far events may travel, and a few switches. Computed whole from the
// configuration when the link opens and after every change, then shared
// read-only (the hub client carries it behind an atomic pointer).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/frame/config.hpp"
#include "server/identity/group_mask.hpp"

namespace kelb::pki {
class Certificate;
}

namespace kelb::server {

class Directory;
class Message;

struct FederationPolicy {
  std::vector<std::string> link;  // groups of the outgoing link's own entry
  std::string id;                 // comparison form of the certificate fingerprint
  std::string name;
  std::string caFP;  // comparison form of the verified chain's root
  std::vector<std::string> in, out;
  std::map<std::string, std::vector<std::string>> groupMap;
  bool autoMap = false;
  bool fallback = false;
  std::int64_t maxHops = 4;
  std::map<std::string, std::int64_t> hopLimits;
  bool noAlerts = false;
  bool noArchive = false;
  std::map<std::string, bool> missions;
  bool missionOn = true;
  bool disabled = false;
  bool outbound = false;
  std::string tokenGroup, tokenID;

  // Whether mission name may travel over the link.
  bool missionAllowed(std::string_view mission) const;
};

// ":", " " and "-" removed, lower case.
std::string normFingerprint(std::string_view fp);
// 64 lower-case hexadecimal digits of SHA-256 over the DER form; empty without one.
std::string certFingerprint(const pki::Certificate* cert);
// The comparison form in upper case, in pairs joined by ":".
std::string colonFingerprint(std::string_view fp);
// A comparison form that is a whole SHA-256 fingerprint.
bool isFingerprint(std::string_view norm);

// Unicode case-insensitive equality (full case folding).
bool equalFoldUnicode(std::string_view a, std::string_view b);

// The federates entry of a link. A link that presents a certificate
// (fingerprint not empty, inbound) is matched to entries whose id is a
// fingerprint by that fingerprint only: its name comes from certificate
// names that anyone holding a trusted certificate picks.
const FederateConfig* findFederate(const FederationConfig& f, std::string_view fingerprint,
                                   std::string_view name, bool outbound);
const FederateCAConfig* findFederateCA(const FederationConfig& f, std::string_view caFingerprint);

// The policy of a link (outbound is set on the result); every group it names
// is made sure of in the directory.
FederationPolicy fedPolicyFor(const Config& cfg, Directory& dir, std::string_view fingerprint,
                              std::string_view name, std::string_view caFingerprint,
                              const std::vector<std::string>& linkGroups, bool outbound);

// The federation file-transfer port of the federate behind a link, where
// version 1 data packages are pushed: the link's peers entry (an outgoing
// fed:// link), else the federates entry, else 8444. Read from the
// configuration in force, so a change applies to the next push.
std::int64_t federateFilePort(const Config& cfg, const FederationPolicy& p);

// The in and out masks of a link's identity: the policy's groups, or only the
// anonymous group when neither names a group the directory holds.
struct FedMasks {
  GroupMask in, out;
  bool anonymous = false;
};
FedMasks fedMasks(const FederationPolicy& p, const Directory& dir);

// The local groups an event received over the link enters; none: refused.
// current is the link's in mask.
std::optional<GroupMask> inboundMask(const FederationPolicy* p, const GroupMask& current,
                                     const std::vector<std::string>& remote, const Directory& dir);

// The names of the message's groups that list allows (list itself for a
// message to everyone).
std::vector<std::string> fedGroups(const Message& m, const std::vector<std::string>& list,
                                   const Directory& dir);

// The group names an event sent with hop count hops carries, and whether it
// is sent at all (not when hop limits removed every name).
std::pair<std::vector<std::string>, bool> outboundGroups(const FederationPolicy* p, const Message& m,
                                                         std::int64_t hops, const Directory& dir);

}  // namespace kelb::server
