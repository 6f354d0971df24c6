// The federates that have connected, kept in db/federates-seen.jsonl: one
// record per federate (by certificate fingerprint, or "link:" and the name
// of a link without one), updated at every connection and disconnection.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "cot/time.hpp"
#include "json/codec.hpp"
#include "server/identity/records.hpp"
#include "server/frame/log.hpp"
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

// Every note is a store write that syncs the disk; a note to a store that
// was closed (the server stopping) is a quiet no-op.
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

class Runtime;

// The notes of the links, off the network threads: run one after another on
// the blocking pool in the order given (a federate's disconnection never
// overtakes its connection), each counted in the server's wait group.
// Without a runtime (or a store) they run at once (or not at all).
class SeenNotes {
 public:
  SeenNotes(Runtime* rt, SeenFederates* store, Logger log)
      : st_(std::make_shared<State>(rt, store, std::move(log))) {}
  void Post(std::function<Status(SeenFederates&)> fn);

 private:
  struct State {
    State(Runtime* rt, SeenFederates* store, Logger log) : rt(rt), store(store), log(std::move(log)) {}
    Runtime* rt;
    SeenFederates* store;
    Logger log;
    std::mutex mu;
    std::deque<std::function<Status(SeenFederates&)>> q;
    bool running = false;
  };
  static void drain(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

}  // namespace kelb::server
