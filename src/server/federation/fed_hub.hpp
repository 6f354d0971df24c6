// The federation hub policy: which server link's traffic may reach which
// other server link (nodes, edges with group filters, name rules), and
// whether an unlisted incoming federate may connect at all.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/hub/queue.hpp"

namespace kelb::server {

struct FederationPolicy;
class Message;
class Client;
class Directory;

// A glob ("*", "?", "[...]"; "*" and "?" never match "/") against all of
// text. A malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view text);

// Whether a link name pattern (a glob, compared without regard to case)
// names the link: whole name, the name before " (issuer)", or the name
// without a leading "link-".
bool linkNameMatches(std::string_view pattern, std::string_view name);

bool hubNodeMatches(const FederationPolicy* link, std::string_view name, const HubNode& node);

// The ids of the nodes a link matches, in node order.
std::vector<std::string> nodesFor(const FederationHubConfig& h, const FederationPolicy* link,
                                  std::string_view name);

// The delivery decision for message m (whose group names are groups) from
// source to receiver.
bool hubAllows(const FederationHubConfig& h, const Message& m, const std::vector<std::string>& groups,
               const Client& source, const Client& receiver);

// Whether an incoming federate must be refused (the caller logs it).
bool hubRefuses(const FederationHubConfig& h, const FederationPolicy* link, std::string_view name);

// The "ca" node that lets federates of the CA with that fingerprint sign in
// with a federation token; none while the policy is off.
std::optional<HubNode> hubCANode(const FederationHubConfig& h, std::string_view caFingerprint);

// Whether the policy accepts a federation token with these claims: without
// a group, when its CA has a token node; with one, when the "token" node of
// that id lists the token id, unexpired at now (Unix seconds).
bool hubTokenAllowed(const FederationHubConfig& h, std::string_view group, std::string_view tokenID,
                     std::string_view caFingerprint, int64_t now);

// Checks the policy; node ids are trimmed and empty ones made up.
Status validateHubPolicy(FederationHubConfig& h);

// The policy in force for the hub's delivery hook: swapped in whole after
// every configuration change; with the policy off a decision is one atomic
// load.
class HubPolicy {
 public:
  explicit HubPolicy(const Directory& dir) : dir_(dir) {}
  void Set(const FederationHubConfig& h);
  std::shared_ptr<const FederationHubConfig> Get() const { return h_.load(); }
  bool Allows(const Message& m, const Client& receiver) const;

 private:
  const Directory& dir_;
  std::atomic<bool> on_{false};
  AtomicShared<const FederationHubConfig> h_;
};

}  // namespace kelb::server
