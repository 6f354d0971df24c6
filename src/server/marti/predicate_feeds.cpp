/*
 * Stores predicate feed records in a durable collection and presents them as rows of the data feed
 * catalogue. save and remove each put their existence test and their change inside a single Update
 * call, so both act on the same state of the record. Rows are not stored: predicateFeedViews
 * builds them from the records at each call.
 */
#include "server/marti/predicate_feeds.hpp"

#include "store/catalog.hpp"

namespace kelb::server {

DataFeedView predicateFeedView(const PredicateFeed& f) {
  DataFeedView v;
  v.uuid = f.uuid;
  v.name = f.name;
  v.type = "Predicate";
  v.tags = f.tags;
  // The record keeps an empty authType as it is; the default word appears in the row alone.
  v.auth = f.authType.empty() ? "ANONYMOUS" : f.authType;
  v.archive = f.archive;
  // Derived, not stored: a feed with no filter groups shows anongroup true, one with a single
  // group shows false.
  v.anongroup = f.filterGroups.empty();
  v.sync = f.sync;
  v.filterGroups = f.filterGroups;
  v.federated = f.federated;
  v.enabled = true;
  v.predicateLang = f.predicateLang;
  v.dataSourceEndpoint = f.dataSourceEndpoint;
  v.predicate = f.predicate;
  return v;
}

Result<std::shared_ptr<PredicateFeeds>> PredicateFeeds::openPredicateFeeds(const std::string& dataDir,
                                                                           store::Options opts) {
  auto c = store::OpenCataloged<PredicateFeed>(dataDir, store::catalog::kPredicateFeeds, std::move(opts));
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<PredicateFeeds>(new PredicateFeeds(std::move(*c)));
}

std::optional<PredicateFeed> PredicateFeeds::Get(std::string_view uuid) const {
  if (uuid.empty()) return std::nullopt;
  return db_.Get(uuid);
}

Result<PredicateFeed> PredicateFeeds::save(PredicateFeed f, PredicateSave how, bool updateGroups) {
  if (f.uuid.empty()) return Fail("predicate feed in request has empty uuid");
  // Counted before the write: two creations at once may pass one over.
  if (how == PredicateSave::Create && db_.Len() >= static_cast<int64_t>(kMaxPredicateFeeds) &&
      !db_.Has(f.uuid)) {
    // With 10000 records stored, a Create of a new uuid ends here, while one of a stored uuid
    // passes on and is refused with ErrPredicateExists.
    return Fail(Error(fmt::format("at most {} predicate data feeds can be stored", kMaxPredicateFeeds),
                      ErrTooManyPredicates));
  }
  // A copy, because the callback moves f away while the key is still in use.
  const std::string key = f.uuid;
  return db_.Update(key, [&](PredicateFeed& rec, bool exists) -> Result<bool> {
    if (how == PredicateSave::Create && exists) return Fail(ErrPredicateExists);
    if (how == PredicateSave::Replace && !exists) return Fail(ErrNoPredicate);
    if (exists && how == PredicateSave::Replace && !updateGroups) f.filterGroups = rec.filterGroups;
    // An empty name falls back to the stored name, then to the uuid, so a saved record has a name.
    if (f.name.empty()) f.name = exists && !rec.name.empty() ? rec.name : f.uuid;
    rec = std::move(f);
    return true;
  });
}

Status PredicateFeeds::remove(std::string_view uuid) {
  if (uuid.empty()) return Fail(ErrNoPredicate);
  auto r = db_.Update(uuid, [](PredicateFeed&, bool exists) -> Result<bool> {
    if (!exists) return Fail(ErrNoPredicate);
    // False drops the record, where save returns true to keep it.
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

std::vector<DataFeedView> PredicateFeeds::predicateFeedViews() const {
  std::vector<DataFeedView> out;
  for (const PredicateFeed& f : db_.All()) out.push_back(predicateFeedView(f));
  return out;
}

void PredicateFeeds::setOnChange(std::function<void()> fn) {
  db_.SetOnChange([fn = std::move(fn)](const std::string&, const store::Text&, bool) {
    if (fn) fn();
  });
}

}  // namespace kelb::server
