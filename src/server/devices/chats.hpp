// Chats stored for recipients who are not connected (db/pending-chat.jsonl,
// durable). A stored chat is bound to the recipient's account (the user the
// addressed device signed in as, or the user whose certificate was enrolled
// for that UID) and is handed only to a client of that account; it keeps
// the sender's groups, so that delivery follows the group rules of live
// delivery. Storing and delivering write to disk, so both run on the
// blocking pool when one is given.
//
//   Chats chats(std::move(*collection), {.config = ..., .devices = &devs, ...});
//   InstallChats(hub, chats);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cot/event.hpp"
#include "server/frame/config.hpp"
#include "server/devices/devices.hpp"
#include "server/hub/hub.hpp"
#include "server/frame/log.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct StoredChat {
  std::string id, uid, callsign, xml, from;
  cot::Time created, expires;
  std::string user;                 // the recipient's account
  std::vector<std::string> groups;  // the sender's groups, by name
  bool everyone = false;
  std::string fromUser;  // the sender's account

  static constexpr auto fields() {
    using json::omitempty;
    return std::tuple{json::field("id", &StoredChat::id),
                      json::field("uid", &StoredChat::uid, omitempty),
                      json::field("callsign", &StoredChat::callsign, omitempty),
                      json::field("xml", &StoredChat::xml),
                      json::field("from", &StoredChat::from),
                      json::field<RecordTime>("created", &StoredChat::created),
                      json::field<RecordTime>("expires", &StoredChat::expires),
                      json::field("user", &StoredChat::user, omitempty),
                      json::field("groups", &StoredChat::groups, omitempty),
                      json::field("everyone", &StoredChat::everyone, omitempty),
                      json::field("fromUser", &StoredChat::fromUser, omitempty)};
  }
};

struct ChatDeps {
  std::function<std::shared_ptr<const Config>()> config;
  Devices* devices = nullptr;
  std::function<std::vector<std::string>(const GroupMask&)> names;
  std::function<GroupMask(const std::vector<std::string>&)> mask;
  // A client with that UID or callsign is connected to another cluster node.
  std::function<bool(const cot::Dest&)> clusterHasDest;
  // The user whose certificate was enrolled for a device UID; empty if none.
  std::function<std::string(const std::string& uid)> enrolledUser;
  std::function<void(std::function<void()>)> blocking;
  Logger log;
};

class Chats {
 public:
  static constexpr std::size_t kPerRecipient = 200;
  static constexpr std::size_t kPerSender = 500;
  static constexpr std::size_t kTotal = 20000;

  // Opens db/pending-chat.jsonl under the data directory.
  static Result<std::unique_ptr<Chats>> Open(const std::string& dataDir, ChatDeps deps);
  Status Close();

  void storeOffline(const cot::Dest& dest, const MessagePtr& m);
  void deliverStored(const ClientPtr& c);
  int expireChats(cot::Time now = cot::Now());
  std::vector<StoredChat> PendingChats() const;
  // How many stored chats wait for their recipients.
  std::size_t Count() const;
  // The collection, for replication; recount brings the caps' counts in
  // line after records arrived from another node.
  store::Collection<StoredChat>& Records() { return db_; }
  void recount();

  std::atomic<std::uint64_t> Stored{0}, Delivered{0};
  std::atomic<std::uint64_t> Refused{0};  // over a cap
  std::atomic<std::uint64_t> Unbound{0};  // no account known for the recipient
  std::atomic<std::uint64_t> WriteFailed{0};

 private:
  Chats(store::Collection<StoredChat> db, ChatDeps deps);
  void run(std::function<void()> fn);
  void put(StoredChat c);
  void remove(const StoredChat& c);
  void noteWrite(const Status& st);
  void deliverNow(const ClientPtr& c);

  store::Collection<StoredChat> db_;
  ChatDeps d_;
  mutable std::mutex mu_;  // the counts of the caps
  std::map<std::string, std::size_t> perRecipient_, perSender_;
  std::size_t total_ = 0;
  bool failing_ = false;
};

// OnOffline stores; OnIdentify delivers.
void InstallChats(Hub& hub, Chats& chats);

}  // namespace kelb::server

namespace kelb::server {
class Directory;
// enrolledUser over the directory: the user with a certificate record, not
// revoked, whose clientUid is the UID.
std::function<std::string(const std::string& uid)> EnrolledUsers(Directory& dir);
}  // namespace kelb::server
