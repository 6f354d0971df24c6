// Repeated messages (db/repeated.jsonl, durable, keyed by the object's
// UID): an object on the map marked to be kept alive is republished every
// minute with fresh times (repeatAll, the job "repeated") and sent to each
// client right after it signs in (sendRepeated), until it is removed, which
// publishes a delete notice.
//
//   auto rep = Repeated::Open(dataDir, {.hub = &hub, .names = ..., .mask = ..., .log = log});
//   RepeatedRoutes(table.adders(), **rep);     // /api/repeated
//   FTSRepeatedRoutes(ftsTable.adders(), **rep);  // the FreeTAKServer-compatible port
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/log.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/records.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct RepeatedMessage {
  std::string uid, type, callsign, xml;
  std::optional<std::vector<std::string>> groups;  // null when there were none
  bool everyone = false;
  std::int64_t lifetimeSec = 300;
  std::string creator;
  cot::Time created;

  static constexpr auto fields() {
    return std::tuple{json::field("uid", &RepeatedMessage::uid),
                      json::field("type", &RepeatedMessage::type),
                      json::field("callsign", &RepeatedMessage::callsign),
                      json::field("xml", &RepeatedMessage::xml),
                      json::field("groups", &RepeatedMessage::groups),
                      json::field("everyone", &RepeatedMessage::everyone),
                      json::field("lifetimeSec", &RepeatedMessage::lifetimeSec),
                      json::field("creator", &RepeatedMessage::creator),
                      json::field<RecordTime>("created", &RepeatedMessage::created)};
  }
};

struct RepeatedDeps {
  Hub* hub = nullptr;
  std::function<std::vector<std::string>(const GroupMask&)> names;
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  // The most records kept (limits.repeatedLimit); unlimited when empty.
  std::function<std::size_t()> limit;
  Logger log;
};

class Repeated {
 public:
  static Result<std::unique_ptr<Repeated>> Open(const std::string& dataDir, RepeatedDeps deps);
  Status Close();

  // Stores m to be repeated. A new UID beyond the limit makes the record
  // made longest ago go (it is no longer repeated; clients keep the object
  // until it goes stale). A failed write is returned and nothing repeats.
  Result<RepeatedMessage> addRepeated(const Message& m, const std::string& creator);
  // The record's object with fresh times; none when its XML no longer parses.
  // It is for everyone only when the record says so: without groups it
  // reaches nobody.
  MessagePtr repeatedMessage(const RepeatedMessage& r, cot::Time now = cot::Now()) const;
  // Newest first.
  std::vector<RepeatedMessage> repeatedList() const;
  void sendRepeated(const ClientPtr& c);
  void repeatAll();
  // Whether m is a copy of the latest round of repeatAll. Every cluster node
  // holds the same records and repeats them for its own clients, so these
  // copies are not forwarded to the others.
  bool fromRepeatJob(const Message& m) const;
  bool removeRepeated(const std::string& uid);

  // Whether an identity may see a record: administrator, creator, to
  // everyone, or a read group of the object.
  bool visible(const Identity* id, const RepeatedMessage& r) const;
  // Whether it may remove one: administrator, creator, or a member (either
  // direction) of one of the object's groups.
  bool mayRemove(const Identity* id, const RepeatedMessage& r) const;
  std::optional<RepeatedMessage> Get(const std::string& uid) const { return db_.Get(uid); }
  store::Collection<RepeatedMessage>& Records() { return db_; }

  std::atomic<std::uint64_t> WriteFailed{0};
  // Records the limit dropped to make room for new ones.
  std::atomic<std::uint64_t> Evicted{0};

 private:
  Repeated(store::Collection<RepeatedMessage> db, RepeatedDeps deps)
      : db_(std::move(db)), d_(std::move(deps)) {}
  GroupMask maskOf(const RepeatedMessage& r) const;

  store::Collection<RepeatedMessage> db_;
  RepeatedDeps d_;
  std::mutex addMu_;  // the limit's count and the put it makes room for
  // The copies of the latest round, held so that their addresses stay theirs.
  mutable std::mutex roundMu_;
  std::vector<MessagePtr> round_;
  std::unordered_set<const Message*> inRound_;
};

// GET /api/repeated, POST and DELETE /api/repeated/{uid} (administrators).
void RepeatedRoutes(const RouteAdders& add, Repeated& rep, Hub& hub);
// GET /ManageGeoObject/GetRepeatedMessages and DELETE
// /ManageGeoObject/DeleteRepeatedMessage (users, FreeTAKServer-compatible port).
void FTSRepeatedRoutes(const RouteAdders& add, Repeated& rep);

}  // namespace kelb::server
