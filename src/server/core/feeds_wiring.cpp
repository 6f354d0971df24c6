// The data feeds of the running server: the catalogue with the federated
// feed collection (db/federated-feeds.jsonl), the runner of the configured
// feeds started in the step "feeds and inputs", and the read routes.
#include <filesystem>

#include "server/frame/config.hpp"
#include "server/core/jobs.hpp"
#include "server/core/server.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/mission_feeds.hpp"
#include "server/feeds/online.hpp"
#include "server/feeds/receivers.hpp"
#include "server/feeds/routes.hpp"
#include "server/http/frame.hpp"
#include "server/http/routes.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/message.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/predicate_feeds.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/listen.hpp"
#include "store/collection.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

// Written by federation once it exists; read here for the catalogue.
struct FedFeedStore {
  explicit FedFeedStore(store::Collection<DataFeedView> c) : records(std::move(c)) {}
  store::Collection<DataFeedView> records;
};

// Made on first use. The catalogue and the receiver dependencies need each other, so the
// dependencies are made first and get the catalogue's pointer once it exists.
DataFeeds& Server::Feeds() {
  if (!feeds_) {
    DataFeedDeps d;
    d.rt = rt_.get();
    d.log = log_;
    d.hub = hub_.get();
    d.dir = dir_.get();
    d.streams = streams_.get();
    d.config = [this] { return Config(); };
    d.listenTCP = [this](int64_t port) { return listenTCPOn("", port); };
    d.track = [this](std::function<void()> fn) { track(std::move(fn)); };
    // Empty until openFedFeeds has run; asked at each call, so the store may be opened later.
    d.federated = [this]() -> std::vector<DataFeedView> {
      if (!fedFeeds_) return {};
      return fedFeeds_->records.All();
    };
    // Shared between the start callable and receiverDeps_, so a later change through receiverDeps_
    // reaches the object that startInputFeed is given.
    auto rd = std::make_shared<ReceiverDeps>();
    rd->rt = rt_.get();
    rd->log = log_;
    rd->config = d.config;
    rd->listenTCP = d.listenTCP;
    rd->track = d.track;
    rd->version = version_;
    d.startInputFeed = [rd](const std::shared_ptr<StopSignal>& ctx, const DataFeedConfig& f) {
      return startInputFeed(rd, ctx, f);
    };
    // Read when a feed message comes, long after the mission store made it.
    d.feedToMissions = [this](const MessagePtr& m) {
      if (missionFeeds_) missionFeeds_->feedToMissions(m);
    };
    d.predicates = [this]() -> std::vector<DataFeedView> {
      return predFeeds_ ? predFeeds_->predicateFeedViews() : std::vector<DataFeedView>{};
    };
    feeds_ = std::make_unique<DataFeeds>(std::move(d));
    // Can be set only now, as DataFeeds takes its dependencies when it is made; before this line a
    // receiver would find a null pointer.
    rd->feeds = feeds_.get();
    receiverDeps_ = rd;
    // Comes last, when feeds_ is set, so a callback that asks for Feeds() gets this object and
    // does not build a second one.
    feeds_->refresh();
  }
  return *feeds_;
}

// The call to Feeds() is there for its effect: it makes the dependencies if they do not exist yet.
std::shared_ptr<const ReceiverDeps> Server::receiverDeps() {
  Feeds();
  return receiverDeps_;
}

// Changes the shared object in place, so feeds started afterwards are handed the new timings.
void Server::SetReceiverTimings(const ReceiverTimings& t) {
  Feeds();
  receiverDeps_->timings = t;
}

Status Server::openFedFeeds() {
  auto c = store::Collection<DataFeedView>::Open(
      (fs::path(dataDir_) / "db" / "federated-feeds.jsonl").string(), true);
  if (!c) return std::unexpected(c.error());
  fedFeeds_ = std::make_shared<FedFeedStore>(std::move(*c));
  DataFeeds* feeds = &Feeds();
  // Every later change of a record refreshes the catalogue. The store is already in fedFeeds_,
  // from where the refresh reads it.
  fedFeeds_->records.SetOnChange([feeds](const std::string&, const store::Text&, bool) { feeds->refresh(); });
  // The records loaded at opening came before the hook was set, so they need this refresh of their
  // own.
  feeds->refresh();
  return Ok();
}

// Stored under the feed's uuid; the change hook set in openFedFeeds brings it into the catalogue,
// so no refresh is needed here.
Status Server::putFederatedFeed(const DataFeedView& v) {
  if (!fedFeeds_) return std::unexpected(Error("the federated feed store is not open"));
  return fedFeeds_->records.Put(v.uuid, v);
}

void Server::closeFedFeeds() {
  if (!fedFeeds_) return;
  if (auto st = fedFeeds_->records.Close(); !st)
    log_.Warn("store close failed", {{"store", "fedFeeds"}, {"err", st.error()}});
}

Status Server::startFeeds() {
  DataFeeds& f = Feeds();
  f.refresh();
  f.setStarted();
  f.syncDataFeeds();
  return Ok();
}

void Server::syncDataFeeds() {
  Feeds().syncDataFeeds();
}

// The dashboard and the feed routes keep bare pointers to this object, so online_ must not be
// replaced while they are in use.
OnlineFeeds& Server::OnlineFeedService() {
  if (!online_) {
    OnlineFeedDeps d;
    d.rt = rt_.get();
    d.log = log_;
    d.config = [this] { return Config(); };
    d.version = version_;
    // Set only when an address was given, so that the default in OnlineFeedDeps otherwise stays.
    if (!aisEndpoint_.empty()) d.aisURL = aisEndpoint_;
    d.publish = [this](cot::Event ev, const std::string& group, std::string_view feed) -> Status {
      // Made with no sender and an empty group mask; the branches below decide who receives it.
      MessagePtr m = NewMessage(std::move(ev), nullptr, GroupMask{});
      m->NoHistory = true;
      m->Feed = std::string(feed);
      // An event without a group goes to everyone. Otherwise the group is made sure of before its
      // mask is asked for, and if it cannot be created the event is not published and the error
      // goes back to the feed.
      if (group.empty()) {
        m->Everyone = true;
      } else {
        if (auto g = dir_->EnsureGroup(group, "Data feed", false); !g)
          return Failf("the group {} cannot be created: {}", group, g.error().message());
        m->Groups = dir_->Mask({group});
      }
      hub_->Publish(m);
      return Ok();
    };
    d.paused = [this](const std::string& job) { return jobs_->jobPaused(job); };
    d.runJob = [this](const std::string& job, std::function<Status()> fn) { return runJobFn(job, true, std::move(fn)); };
    online_ = std::make_shared<OnlineFeeds>(std::move(d));
  }
  return *online_;
}

Status Server::startBuiltinFeeds() {
  // The stop hook holds a share of the signal, so it still exists when the server's context fires
  // it.
  auto ctx = std::make_shared<StopSignal>();
  context().OnStop([ctx] { ctx->Fire(); });
  return OnlineFeedService().start(ctx);
}

void Server::feedRoutes(RouteTable& t) {
  OnlineFeeds* online = &OnlineFeedService();
  onlineFeedRoutes(t.adders(), [this, online] { return online->status(*Config()); });
  // Captured as a bare pointer for later requests, so the HTTP frame has to exist before the
  // routes are added.
  HttpFrame* http = http_.get();
  DataFeedRoutes(
      t.adders(),
      DataFeedRouteDeps{.feeds = &Feeds(),
                        .dir = dir_.get(),
                        .config = [this] { return Config(); },
                        .unknown = [http](Response& w, const Request& r) { http->martiUnknown(w, r); }});
}

}  // namespace kelb::server
