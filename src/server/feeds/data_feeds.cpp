// The catalogue of the data feeds, cached between changes, and the hub hook
// that records every feed message in its feed's statistics.
#include "server/feeds/data_feeds.hpp"

namespace kelb::server {

// A snapshot that is not changed once refresh has stored it, so readers go through its rows
// without a lock. The index carries the state itself, which lets the hub hook reach a listed
// feed's statistics without taking mu_.
struct DataFeeds::Catalogue {
  struct Entry {
    std::size_t row = 0;
    bool sync = false;
    std::shared_ptr<FeedState> state;
  };
  std::vector<DataFeedView> rows;                  // without the live fields
  std::vector<std::shared_ptr<FeedState>> states;  // one per row
  std::unordered_map<std::string, Entry> index;    // the first row of each uuid
};

DataFeeds::DataFeeds(DataFeedDeps deps) : d_(std::move(deps)) {
  // An empty catalogue from the start, so that readers before the first refresh find a non-null
  // pointer.
  cat_.store(std::make_shared<const Catalogue>());
}

DataFeeds::~DataFeeds() {
  stopAll();
}

std::shared_ptr<FeedState> DataFeeds::state(std::string_view uuid) {
  // Held across search and insert, so two threads asking for one new uuid get the same state.
  std::lock_guard lk(mu_);
  auto it = states_.find(std::string(uuid));
  if (it != states_.end()) return it->second;
  auto st = std::make_shared<FeedState>(std::string(uuid));
  states_.emplace(std::string(uuid), st);
  return st;
}

void DataFeeds::setError(std::string_view uuid, std::string text) {
  state(uuid)->setError(std::move(text));
}

void DataFeeds::refresh() {
  // Covers reading the sources as well as the final store; otherwise a slower rebuild could put
  // older rows over newer ones.
  std::lock_guard lk(refreshMu_);
  auto cat = std::make_shared<Catalogue>();
  auto cfg = d_.config();
  for (const DataFeedConfig& f : cfg->dataFeeds) cat->rows.push_back(configuredFeedView(f));
  for (DataFeedView& v : builtInFeedViews(*cfg)) cat->rows.push_back(std::move(v));
  if (d_.federated) {
    for (DataFeedView& v : d_.federated()) cat->rows.push_back(std::move(v));
  }
  if (d_.predicates) {
    for (DataFeedView& v : d_.predicates()) cat->rows.push_back(std::move(v));
  }
  cat->states.reserve(cat->rows.size());
  for (std::size_t i = 0; i < cat->rows.size(); ++i) {
    DataFeedView& v = cat->rows[i];
    finishFeedView(v);
    auto st = state(v.uuid);
    cat->states.push_back(st);
    // try_emplace keeps the earlier row: when a configured and a federated feed share a uuid, find
    // returns the configured one. Both rows still share one state, as it is looked up by uuid.
    cat->index.try_emplace(v.uuid, Catalogue::Entry{i, v.sync, std::move(st)});
  }
  cat_.store(std::move(cat));
}

std::shared_ptr<const DataFeeds::Catalogue> DataFeeds::catalogue() const {
  return cat_.load();
}

std::vector<DataFeedView> DataFeeds::allDataFeeds() const {
  auto cat = catalogue();
  std::vector<DataFeedView> out = cat->rows;
  // Fills the copy, not the shared catalogue.
  for (std::size_t i = 0; i < out.size(); ++i) cat->states[i]->fillView(out[i]);
  return out;
}

std::optional<DataFeedView> DataFeeds::find(std::string_view uuid) const {
  auto cat = catalogue();
  auto it = cat->index.find(std::string(uuid));
  if (it == cat->index.end()) return std::nullopt;
  DataFeedView v = cat->rows[it->second.row];
  it->second.state->fillView(v);
  return v;
}

bool DataFeeds::listed(std::string_view uuid) const {
  return catalogue()->index.contains(std::string(uuid));
}

void DataFeeds::onFeedMessage(const MessagePtr& m) {
  // Runs on the publishing thread: the cached catalogue only, no
  // configuration copy, no store read.
  auto cat = catalogue();
  auto it = cat->index.find(m->Feed);
  if (it != cat->index.end()) {
    it->second.state->record(m, it->second.sync, kFeedCacheAge);
  } else {
    state(m->Feed)->record(m, true, kFeedCacheAge);
  }
  // Called last, with the message already recorded and no lock of this class held.
  if (d_.feedToMissions) d_.feedToMissions(m);
}

}  // namespace kelb::server
