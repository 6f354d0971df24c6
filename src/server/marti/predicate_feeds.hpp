// Predicate feeds: data feeds that TAK administration tools describe by a
// predicate over an outside data source. The server runs nothing for them;
// they are stored records (db/predicate-feeds.jsonl) that show as rows of
// type "Predicate" in the data feed catalogue.
//
//   auto p = PredicateFeeds::openPredicateFeeds(dataDir);
//   auto saved = (*p)->save(feed, PredicateSave::Create, false);
//   std::vector<DataFeedView> rows = (*p)->predicateFeedViews();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "server/feeds/catalog.hpp"
#include "store/collection.hpp"

namespace kelb::server {

struct PredicateFeed {
  std::string uuid;
  std::string name;
  std::string predicateLang;
  std::string dataSourceEndpoint;
  std::string predicate;
  std::string authType;  // empty: anonymous
  std::vector<std::string> tags;
  bool archive = false;
  bool sync = false;
  std::vector<std::string> filterGroups;
  bool federated = false;
  static constexpr auto fields() {
    using T = PredicateFeed;
    return std::tuple{json::field("uuid", &T::uuid),
                      json::field("name", &T::name),
                      json::field("predicateLang", &T::predicateLang),
                      json::field("dataSourceEndpoint", &T::dataSourceEndpoint),
                      json::field("predicate", &T::predicate),
                      json::field("authType", &T::authType),
                      json::field("tags", &T::tags),
                      json::field("archive", &T::archive),
                      json::field("sync", &T::sync),
                      json::field("filterGroups", &T::filterGroups),
                      json::field("federated", &T::federated)};
  }
};

// The refusals of a save that callers answer apart from store failures.
inline constexpr ErrorId ErrPredicateExists{"a predicate data feed with that uuid already exists"};
inline constexpr ErrorId ErrNoPredicate{"no such predicate data feed"};
inline constexpr ErrorId ErrTooManyPredicates{"too many predicate data feeds"};

// Most predicate feeds the store keeps: every one is a catalogue row that
// each listing walks.
inline constexpr size_t kMaxPredicateFeeds = 10000;

enum class PredicateSave {
  Create,   // refused with ErrPredicateExists when the uuid is stored
  Replace,  // refused with ErrNoPredicate when it is not
};

// The catalogue row of one record.
DataFeedView predicateFeedView(const PredicateFeed& f);

class PredicateFeeds {
 public:
  // The durable collection db/predicate-feeds.jsonl under dataDir.
  static Result<std::shared_ptr<PredicateFeeds>> openPredicateFeeds(const std::string& dataDir,
                                                                    store::Options opts = {});

  std::optional<PredicateFeed> Get(std::string_view uuid) const;
  // Stores f under its uuid (which must not be empty) in one read-modify-write:
  // the existence test of how, keeping the stored filter groups on a
  // Replace without updateGroups, an empty name from the stored record or
  // the uuid. Returns the record as stored.
  Result<PredicateFeed> save(PredicateFeed f, PredicateSave how, bool updateGroups);
  // Removes the record in one step with its existence test: ErrNoPredicate
  // when there is none, else the store's error.
  Status remove(std::string_view uuid);
  // One row per record in ascending uuid order.
  std::vector<DataFeedView> predicateFeedViews() const;

  // Called after every stored change (the catalogue is rebuilt from it).
  void setOnChange(std::function<void()> fn);
  Status Close() { return db_.Close(); }

 private:
  explicit PredicateFeeds(store::Collection<PredicateFeed> db) : db_(std::move(db)) {}
  store::Collection<PredicateFeed> db_;
};

}  // namespace kelb::server
