// Injectors: a fixed piece of XML that the server adds to the detail of
// every event of one UID as the event passes through the hub, so that every
// recipient, the history and the last-known cache see it.
//
//   auto inj = Injectors::OpenInjectors(dataDir);       // db/injectors.jsonl
//   AddHook(hub.Inject, [i = *inj](const MessagePtr& m) { i->applyInjectors(*m); });
//
// The stored records are the truth; the hook reads an in-memory table of
// parsed fragments by UID that every change of the collection rebuilds.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "server/hub/message.hpp"
#include "server/hub/queue.hpp"
#include "store/collection.hpp"
#include "xmltree/node.hpp"

namespace kelb::server {

struct Injector {
  std::string id;  // injectorID of uid and toInject
  std::string uid;
  std::string toInject;
  static constexpr auto fields() {
    return std::tuple{json::field("id", &Injector::id), json::field("uid", &Injector::uid),
                      json::field("toInject", &Injector::toInject)};
  }
};

// The longest fragment an injector may carry, in bytes.
inline constexpr size_t kMaxInjectBytes = 8192;

// 24 lower-case hex digits of SHA-256 over uid, one zero byte and the
// fragment: one UID holds a given fragment once.
std::string injectorID(std::string_view uid, std::string_view fragment);

// The top-level elements of a fragment (text between them dropped), or the
// XML parser's error. The fragment is read inside one wrapping element, which
// counts towards the parser's nesting limit.
Result<std::vector<xmltree::Node>> parseFragment(std::string_view fragment);

class Injectors {
 public:
  static Result<std::shared_ptr<Injectors>> OpenInjectors(const std::string& dataDir);
  ~Injectors();
  Status Close();

  // Every injector of uid (all of them for an empty uid), ordered by uid and
  // then fragment text.
  std::vector<Injector> injectorsFor(std::string_view uid) const;
  // Stores the record under its id.
  Status Put(const Injector& inj);
  Status Delete(std::string_view id);

  // The hub's Inject hook: runs before anything has encoded the message.
  // Each element an injector of the event's UID carries replaces every
  // detail child of its name and goes to the end of the detail.
  void applyInjectors(Message& m) const;

  // The collection, for replication; rebuild follows a replicated change,
  // as the collection's own hook does for local ones.
  store::Collection<Injector>& Records() { return db_; }
  void rebuild();

 private:
  explicit Injectors(store::Collection<Injector> db);
  // What one UID's injectors do to an event, worked out once: the element
  // names they replace and the elements that end up appended, in order.
  struct Plan {
    std::vector<std::string> names;
    std::vector<xmltree::Node> append;
  };
  using Table = std::unordered_map<std::string, Plan>;

  store::Collection<Injector> db_;
  std::mutex rebuildMu_;  // rebuilds in turn, so the last one reads the last state
  AtomicShared<const Table> table_;
  std::atomic<bool> any_{false};
};

}  // namespace kelb::server
