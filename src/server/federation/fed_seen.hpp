// The federates that have connected, kept in db/federates-seen.jsonl: one
// record per federate (by certificate fingerprint, or "link:" and the name
// of a link without one), updated at every connection and disconnection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/records.hpp"
#include "store/collection.hpp"

namespace kelb::pki {
class Certificate;
}

namespace kelb::server {

struct FederationPolicy;

struct SeenFederate {
  std::string id, name, remote, caFingerprint, subject, issuer, version, direction;
  cot::Time lastConnected, lastDisconnected;
  std::vector<std::string> remoteGroups;

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("id", &SeenFederate::id),
                      json::field("name", &SeenFederate::name),
                      json::field("remote", &SeenFederate::remote),
                      json::field("caFingerprint", &SeenFederate::caFingerprint, omitempty),
                      json::field("subject", &SeenFederate::subject, omitempty),
                      json::field("issuer", &SeenFederate::issuer, omitempty),
                      json::field("version", &SeenFederate::version),
                      json::field("direction", &SeenFederate::direction),
                      json::field<RecordTime>("lastConnected", &SeenFederate::lastConnected),
                      json::field<RecordTime>("lastDisconnected", &SeenFederate::lastDisconnected),
                      json::field("remoteGroups", &SeenFederate::remoteGroups, omitempty)};
  }
};

// The record key of a policy: its fingerprint, else "link:" + its name.
std::string seenKey(const FederationPolicy& p);

class SeenFederates {
 public:
  static Result<std::unique_ptr<SeenFederates>> Open(const std::string& dataDir);

  // Records a connection (connected) or a disconnection at now.
  Status Note(const FederationPolicy& p, std::string_view remote, std::string_view version,
              std::string_view direction, const pki::Certificate* cert, bool connected, cot::Time now);
  // Keeps the group names a federate announced, on its record only: a
  // federate never seen connecting gets none.
  Status NoteRemoteGroups(const FederationPolicy& p, const std::vector<std::string>& groups);
  // When the federate last went away; the zero time when it never did.
  cot::Time LastSeen(const FederationPolicy& p) const;
  std::optional<SeenFederate> Get(const std::string& key) const { return c_.Get(key); }
  // Every record with its key, in ascending key order.
  std::vector<std::pair<std::string, SeenFederate>> All() const;
  Status Put(const std::string& key, const SeenFederate& s) { return c_.Put(key, s); }
  Status Delete(const std::string& key) { return c_.Delete(key); }
  void Close() { (void)c_.Close(); }

 private:
  explicit SeenFederates(store::Collection<SeenFederate> c) : c_(std::move(c)) {}
  store::Collection<SeenFederate> c_;
};

}  // namespace kelb::server
