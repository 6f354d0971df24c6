// The TAK data feed endpoints that change things: data feeds created,
// changed and removed as entries of the configuration (then reconciled by
// the data feed runner), predicate feeds stored in their own collection,
// one feed looked up by uuid or name, and the feeds with recent traffic
// inside a polygon.
#include <boost/beast/http/verb.hpp>

#include "base/fold.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/feeds/data_feeds.hpp"
#include "server/feeds/routes.hpp"
#include "server/marti/datafeeds.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/predicate_feeds.hpp"
#include "server/marti/route_opts.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kFeedType = "tak.server.feeds.DataFeed";
constexpr std::string_view kPredicateType = "tak.server.plugins.PredicateDataFeed";

// These texts go to the caller as they stand, through envelopeError, which turns them into JSON
// strings.
constexpr std::string_view kNeedName = "expected a data feed with a name";
constexpr std::string_view kNeedFeed = "expected a data feed";
constexpr std::string_view kNeedPredicate = "expected a predicate data feed";
constexpr std::string_view kNoFeedsArea = "data feeds are not available";

// Identities as well as texts: the handlers test an error with Is() to pick a status, so a refusal
// raised inside a configuration change can still be told apart once it has come back out.
inline constexpr ErrorId ErrNoFeed{"no such data feed"};
inline constexpr ErrorId ErrFeedNameTaken{"a data feed with that name already exists"};

// Most data feeds the configuration may hold: each one is a listener.
constexpr size_t kMaxDataFeeds = 1000;

// The encoded record, or null when it does not encode.
template <class T>
std::string encoded(const T& v) {
  // The fallback is the JSON literal null, so the envelope around it stays well formed.
  auto text = json::Encode(v);
  return text ? std::move(*text) : std::string("null");
}

// Used for the log entries alone; a request without an identity is logged with an empty name.
std::string caller(const Request& r) {
  const IdentityPtr id = identityOf(r);
  return id ? id->Name : std::string();
}

}  // namespace

// envelopeReply takes data that is already JSON, so the message is first written as a JSON string;
// passed raw, its text would break the envelope.
void Marti::envelopeError(Response& w, int status, std::string_view message) const {
  marti::JsonText j;
  j.str(message);
  envelopeReply(w, status, "error", j.text());
}

// A configuration change of the data feed endpoints: the mutator's own
// refusal is the caller's mistake (its status), a failure after it (filling
// or saving config.json) the server's (500).
namespace {

// After run, a failed result with refused set came from the mutator, and one with refused empty
// came from updateConfig itself. A create that hits the feed limit therefore answers 400, while a
// failed save of the same feed answers 500.
struct FeedChange {
  std::optional<Error> refused;
  Result<std::shared_ptr<const Config>> run(const MartiDeps& d, const std::function<Status(Config&)>& fn) {
    return d.updateConfig([&](Config& c) -> Status {
      // Cleared on entry, so that refused speaks of the latest call of the mutator and not of an
      // earlier one.
      refused.reset();
      auto st = fn(c);
      if (!st) refused = st.error();
      return st;
    });
  }
};

}  // namespace

void Marti::martiDataFeedCreate(Request& r, Response& w) const {
  TAKDataFeedBody body;
  // Either spelling of the name is enough; a body that has neither is refused before the
  // configuration is touched.
  if (!readJSON(r, body) || (body.name.empty() && body._name.empty()))
    return envelopeError(w, 400, kNeedName);
  DataFeeds* feeds = this->feeds();
  if (!feeds || !d_.updateConfig) return envelopeError(w, 500, kNoFeedsArea);
  // Built before the change, so the uuid stored, looked up and logged is the same one, however the
  // mutator is run.
  const DataFeedConfig feed = newDataFeed(body);
  FeedChange change;
  auto done = change.run(d_, [&](Config& c) -> Status {
    // Name and uuid are both looked up because either can serve as the key in the path of the
    // other endpoints.
    if (findFeedIndex(c.dataFeeds, feed.name) || findFeedIndex(c.dataFeeds, feed.uuid))
      return Fail(ErrFeedNameTaken);
    // Tested before the insertion: with 999 feeds one more is accepted, with 1000 it is refused.
    if (c.dataFeeds.size() >= kMaxDataFeeds)
      return Failf("at most {} data feeds can be configured", kMaxDataFeeds);
    c.dataFeeds.push_back(feed);
    // Checks the whole configuration with the new feed in it; a failure here counts as the
    // mutator's refusal and so gives 400.
    return validateConfig(c);
  });
  if (!done) return envelopeError(w, change.refused ? 400 : 500, done.error().message());
  // Runs after the configuration has accepted the feed, and before the lookup below, which asks
  // the runner for its view of it. If the runner has none, the reply is still 200, with a default
  // view.
  feeds->syncDataFeeds();
  d_.log.Info("data feed created", {{"name", feed.name}, {"uuid", feed.uuid}, {"by", caller(r)}});
  envelopeReply(w, 200, kFeedType, encoded(feeds->find(feed.uuid).value_or(DataFeedView{})));
}

void Marti::martiDataFeedModify(Request& r, Response& w) const {
  TAKDataFeedBody body;
  if (!readJSON(r, body)) return envelopeError(w, 400, kNeedFeed);
  DataFeeds* feeds = this->feeds();
  if (!feeds || !d_.updateConfig) return envelopeError(w, 500, kNoFeedsArea);
  const std::string key = r.pathValue("name");
  // Filled inside the mutator, since the path key may be either a name or a uuid and the body may
  // change the name.
  std::string uuid, name;
  FeedChange change;
  auto done = change.run(d_, [&](Config& c) -> Status {
    auto at = findFeedIndex(c.dataFeeds, key);
    if (!at) return Fail(ErrNoFeed);
    DataFeedConfig& f = c.dataFeeds[*at];
    // A copy, because f refers into c and the next line changes it in place. The comparison is
    // exact, so a change of letter case alone also counts as a rename; passing the feed's own
    // index keeps it from clashing with itself.
    const std::string before = f.name;
    applyDataFeedBody(f, body);
    // A rename onto another feed's name or uuid would leave one of the
    // two unreachable by name.
    if (f.name != before && findFeedIndex(c.dataFeeds, f.name, *at)) return Fail(ErrFeedNameTaken);
    uuid = f.uuid;
    name = f.name;
    return validateConfig(c);
  });
  if (!done) {
    // An unknown feed must be picked out first, as it is also a refusal and would otherwise answer
    // 400.
    if (change.refused && change.refused->Is(ErrNoFeed)) return envelopeError(w, 404, ErrNoFeed.text);
    return envelopeError(w, change.refused ? 400 : 500, done.error().message());
  }
  feeds->syncDataFeeds();
  d_.log.Info("data feed changed", {{"name", name}, {"uuid", uuid}, {"by", caller(r)}});
  // Looked up by uuid and not by the path key, which may be the name the feed had before this
  // change.
  envelopeReply(w, 200, kFeedType, encoded(feeds->find(uuid).value_or(DataFeedView{})));
}

void Marti::martiDataFeedDelete(Request& r, Response& w) const {
  DataFeeds* feeds = this->feeds();
  if (!feeds || !d_.updateConfig) return envelopeError(w, 500, kNoFeedsArea);
  const std::string key = r.pathValue("name");
  std::string uuid, name;
  FeedChange change;
  auto done = change.run(d_, [&](Config& c) -> Status {
    auto at = findFeedIndex(c.dataFeeds, key);
    if (!at) return Fail(ErrNoFeed);
    // Both are copied before the erase, which destroys the entry they come from.
    uuid = c.dataFeeds[*at].uuid;
    name = c.dataFeeds[*at].name;
    c.dataFeeds.erase(c.dataFeeds.begin() + static_cast<std::ptrdiff_t>(*at));
    return Ok();
  });
  // The mutator refuses for one reason alone, an unknown feed, so here a refusal means 404 without
  // looking at the error.
  if (!done) return envelopeError(w, change.refused ? 404 : 500, done.error().message());
  feeds->syncDataFeeds();
  d_.log.Info("data feed deleted", {{"name", name}, {"uuid", uuid}, {"by", caller(r)}});
  w.result(200);
}

void Marti::martiDataFeedGet(Request& r, Response& w) const {
  DataFeeds* feeds = this->feeds();
  if (!feeds || !d_.dir) return envelopeError(w, 404, ErrNoFeed.text);
  const std::string key = r.pathValue("name");
  // Names match without regard to case, a uuid only exactly. The key is folded once, outside the
  // loop.
  const std::string folded = utf8::FoldSimple(key);
  const FeedViewer viewer(identityOf(r).get(), *d_.dir);
  for (const DataFeedView& v : feeds->allDataFeeds()) {
    // A match the caller may not see is passed over and the loop goes on, so a hidden feed ends in
    // the same 404 as a missing one.
    if ((v.uuid == key || utf8::FoldSimple(v.name) == folded) && viewer.sees(v))
      return envelopeReply(w, 200, kFeedType, encoded(v));
  }
  envelopeError(w, 404, ErrNoFeed.text);
}

void Marti::martiPredicateFeedSave(Request& r, Response& w) const {
  PredicateFeed body;
  if (!readJSON(r, body)) return envelopeError(w, 400, kNeedPredicate);
  if (!d_.predicates) return envelopeError(w, 500, "predicate feeds: the store is not open");
  // POST and PUT share this handler, and the method decides between creating and replacing.
  const bool create = r.method() == boost::beast::http::verb::post;
  // Only a POST may leave the uuid out and gets a new one; a PUT without it is refused by the next
  // check, as nothing says which feed to replace.
  if (create && body.uuid.empty()) body.uuid = cot::NewUID();
  if (body.uuid.empty()) return envelopeError(w, 400, "predicate feed in request has empty uuid");
  // The body is moved away here, so the log and the reply below use the record that save returns.
  auto saved = d_.predicates->save(std::move(body), create ? PredicateSave::Create : PredicateSave::Replace,
                                   boolParam(r, "updateGroups"));
  if (!saved) {
    const Error& e = saved.error();
    const int status = e.Is(ErrPredicateExists)     ? 409
                       : e.Is(ErrNoPredicate)       ? 404
                       : e.Is(ErrTooManyPredicates) ? 400
                                                    : 500;
    return envelopeError(w, status, e.message());
  }
  d_.log.Info("predicate data feed saved", {{"uuid", saved->uuid}, {"name", saved->name}, {"by", caller(r)}});
  envelopeReply(w, 200, kPredicateType, encoded(*saved));
}

void Marti::martiPredicateFeedGet(Request& r, Response& w) const {
  std::optional<PredicateFeed> f;
  // With no store open f stays empty, which leads to the same 404 as an unknown uuid.
  if (d_.predicates) f = d_.predicates->Get(r.pathValue("uuid"));
  // The catalogue's rule: a feed hidden from the caller there is not
  // found here either.
  if (!f || !d_.dir || !FeedViewer(identityOf(r).get(), *d_.dir).sees(predicateFeedView(*f)))
    return envelopeError(w, 404, ErrNoPredicate.text);
  envelopeReply(w, 200, kPredicateType, encoded(*f));
}

void Marti::martiPredicateFeedDelete(Request& r, Response& w) const {
  if (!d_.predicates) return envelopeError(w, 404, ErrNoPredicate.text);
  const std::string uuid = r.pathValue("uuid");
  if (auto st = d_.predicates->remove(uuid); !st)
    return envelopeError(w, st.error().Is(ErrNoPredicate) ? 404 : 500, st.error().message());
  d_.log.Info("predicate data feed deleted", {{"uuid", uuid}, {"by", caller(r)}});
  w.result(200);
}

void Marti::martiDataFeedsInPolygon(Request& r, Response& w) const {
  std::string_view text = r.body();
  if (text.size() > kJSONBodyLimit) text = text.substr(0, kJSONBodyLimit);
  // Declared outside the branch because text is only a view: it must outlive the block, until the
  // polygon is parsed.
  std::string fromQuery;
  if (utf8::TrimSpace(text).empty()) {
    fromQuery = r.query("polygon").value_or("");
    text = fromQuery;
  }
  const Polygon poly = parsePolygonBody(text);
  // Fewer than three points enclose no area. The reply is a 400 that carries an empty feed list
  // instead of an error message.
  if (poly.size() < 3) return envelopeReply(w, 400, kFeedType, "[]");
  if (poly.size() > kMaxPolygonPoints)
    return envelopeError(w, 400, fmt::format("a polygon can have at most {} points", kMaxPolygonPoints));
  DataFeeds* feeds = this->feeds();
  marti::JsonText j;
  // Opened before the check for feeds, so that without them the answer is a valid empty array.
  j.beginArray();
  if (feeds && d_.dir) {
    const PolygonIndex area(poly);
    const FeedViewer viewer(identityOf(r).get(), *d_.dir);
    for (const DataFeedView& v : feeds->allDataFeeds()) {
      // Visibility comes first, so hidden feeds are neither searched nor listed.
      if (!viewer.sees(v)) continue;
      for (const MessagePtr& m : feeds->state(v.uuid)->recent(kFeedCacheAge)) {
        // One recent event inside is enough: the break ends this feed's scan, so a feed with fifty
        // events in the area is still listed once.
        if (area.contains(m->Event.Point.Lat, m->Event.Point.Lon)) {
          j.str(v.uuid);
          break;
        }
      }
    }
  }
  j.endArray();
  envelopeReply(w, 200, kFeedType, j.text());
}

void Marti::dataFeedRoutes(const std::shared_ptr<Marti>& m, const RouteAdders& add) {
  using marti::bound;
  using marti::options;
  // Bodies are cut at 1 MiB by the handlers, so that a longer one is a
  // body that does not decode rather than a refused request. Configuration
  // and store writes wait on the disk; the search is work for the pool.
  add.admin("POST /Marti/api/datafeeds", bound(m, &Marti::martiDataFeedCreate),
            options("martiDataFeedCreate", 0, true));
  add.client("GET /Marti/api/datafeeds/{name}", bound(m, &Marti::martiDataFeedGet),
             options("martiDataFeedGet"));
  add.admin("PUT /Marti/api/datafeeds/{name}", bound(m, &Marti::martiDataFeedModify),
            options("martiDataFeedModify", 0, true));
  add.admin("DELETE /Marti/api/datafeeds/{name}", bound(m, &Marti::martiDataFeedDelete),
            options("martiDataFeedDelete", 0, true));
  add.admin("POST /Marti/api/datafeeds/predicate", bound(m, &Marti::martiPredicateFeedSave),
            options("martiPredicateFeedSave", 0, true));
  // The path carries no uuid, so the handler takes it from the body. PUT on {name} also fits this
  // path, so this route needs the literal segment to win.
  add.admin("PUT /Marti/api/datafeeds/predicate", bound(m, &Marti::martiPredicateFeedSave),
            options("martiPredicateFeedSave", 0, true));
  add.client("GET /Marti/api/datafeeds/predicate/{uuid}", bound(m, &Marti::martiPredicateFeedGet),
             options("martiPredicateFeedGet"));
  add.admin("DELETE /Marti/api/datafeeds/predicate/{uuid}", bound(m, &Marti::martiPredicateFeedDelete),
            options("martiPredicateFeedDelete", 0, true));
  // A GET normally brings its polygon in the query, which the handler reads when the body is
  // blank.
  add.client("GET /Marti/api/datafeeds/bounds/polygon", bound(m, &Marti::martiDataFeedsInPolygon),
             options("martiDataFeedsInPolygon", 0, true));
  add.client("POST /Marti/api/datafeeds/bounds/polygon", bound(m, &Marti::martiDataFeedsInPolygon),
             options("martiDataFeedsInPolygon", 0, true));
}

}  // namespace kelb::server
