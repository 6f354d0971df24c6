/*
 * Polls an aircraft and a vessel service over HTTP and publishes what they report as events. start
 * makes one Feed per service and spawns its loop on a strand of its own; on a tick the loop reads
 * the configuration anew and, when a run is due or kick has asked for one, hands runOnce to the
 * blocking pool. runOnce calls the feed's poll method, which fetches through feedGet, and records
 * the outcome in the mutex-guarded state that status reads. kick fails until start has been
 * called.
 */
#include "server/feeds/online.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/utf8.hpp"
#include "safe/guard.hpp"
#include "server/feeds/aircraft.hpp"
#include "server/feeds/ais.hpp"
#include "server/feeds/catalog.hpp"
#include "server/hub/text.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::server {

namespace net = boost::asio;
namespace bj = boost::json;

// ----- status

void OnlineFeedState::set(const std::string& name, bool enabled, int64_t items, const std::string& err, cot::Time now) {
  // A failed run keeps lastOk and items of the last good one, and a disabled feed keeps everything
  // but the flag, so the status still shows what happened before.
  std::lock_guard lk(mu_);
  FeedStatus& s = status_[name];
  s.name = name;
  s.enabled = enabled;
  if (!enabled) return;
  s.lastRun = now;
  if (!err.empty()) {
    s.error = err;
    return;
  }
  s.error.clear();
  s.lastOk = now;
  s.items = items;
}

FeedStatus OnlineFeedState::get(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = status_.find(name);
  if (it != status_.end()) return it->second;
  FeedStatus s;
  s.name = name;
  return s;
}

// Bytes are repaired first so that Decode can step through whole characters; then each control
// character, line breaks included, becomes U+FFFD, which keeps a service's text on one line in
// logs and the status.
std::string serviceText(std::string_view text) {
  std::string s = utf8::RepairBytes(utf8::TrimSpace(text));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = utf8::Decode(s, i, len);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  // Measured after the replacement, since a one-byte control character has grown to three bytes.
  if (out.size() > kMaxServiceText) out.resize(utf8::CutBoundary(out, kMaxServiceText));
  return out;
}

// ----- requests

namespace {

// The shortest decimal form that reads back as the same number.
std::string shortest(double v) {
  return fmt::format("{}", v);
}

// Names the service in error messages by host and port only; the path and query stay out, as the
// AIS query holds the username.
std::string hostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "the feed service";
  std::string out(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  return out;
}

// Same scheme, host and port: where a request with credentials in its
// headers may be redirected.
bool sameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  // Ports are compared as written: a URL with :443 and one without count as different, and the
  // redirect is refused.
  return LowerASCII(a.scheme()) == LowerASCII(b.scheme()) &&
         LowerASCII(a.encoded_host()) == LowerASCII(b.encoded_host()) && a.port() == b.port();
}

}  // namespace

std::string adsbURL(const ADSBFeed& f) {
  std::string base = f.url;
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/{:.5f}/{:.5f}/{}", base, f.lat, f.lon, shortest(f.radiusNm));
}

std::string aisQuery(const AISFeed& f) {
  std::vector<std::pair<std::string, std::string>> q{{"compress", "0"},
                                                     {"format", "1"},
                                                     {"latmax", shortest(f.north)},
                                                     {"latmin", shortest(f.south)},
                                                     {"lonmax", shortest(f.east)},
                                                     {"lonmin", shortest(f.west)},
                                                     {"output", "json"},
                                                     {"username", f.username}};
  if (!f.mmsi.empty()) q.emplace_back("mmsi", f.mmsi);
  if (!f.imo.empty()) q.emplace_back("imo", f.imo);
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k + "=" + escapeQuery(v);
  }
  return out;
}

std::chrono::seconds feedInterval(std::chrono::seconds interval, int failures) {
  if (failures <= 0) return interval;
  // Doubles for each failure in a row and caps at ten minutes: 60 s becomes 120, 240, 480 and then
  // 600, as 960 is over the cap. The bound of 4 keeps the shift from overflowing in a long outage.
  auto w = interval * (int64_t{1} << std::min(failures, 4));
  return std::min<std::chrono::seconds>(w, std::chrono::seconds(600));
}

Result<std::string> OnlineFeeds::feedGet(const std::string& url,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         const std::function<bool()>& cancelled, std::string_view label) {
  OutgoingRequest r;
  r.url = url;
  r.userAgent = "KELB TAK/" + d_.version;
  r.headers = {{"Accept", "application/json"}};
  // Any header handed in counts as a credential, and that alone decides who follows redirects: the
  // client, or the loop below.
  bool secretHeaders = false;
  for (auto& [name, value] : headers) {
    secretHeaders = true;
    auto same = std::find_if(r.headers.begin(), r.headers.end(),
                             [&](const auto& h) { return LowerASCII(h.first) == LowerASCII(name); });
    if (same != r.headers.end()) {
      same->second = std::move(value);
    } else {
      r.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  r.maxBody = kMaxFeedBody;
  r.cancelled = cancelled;
  r.label = std::string(label);
  // Keys in the headers go to no other host: redirects are followed here,
  // and only within the origin of the request.
  r.followRedirects = !secretHeaders;
  if (!d_.http) return Fail("the feeds' HTTP client could not be made");
  Result<HttpResult> res = Fail("no request");
  // Without extra headers the first reply ends the loop. With them, up to five redirects are
  // followed and a sixth is an error. A 3xx without a location is reported below by its status.
  for (int hop = 0;; ++hop) {
    res = d_.http->send(r);
    if (!res) return std::unexpected(res.error());
    if (r.followRedirects || res->status < 300 || res->status > 399 || res->header("location").empty()) break;
    auto from = boost::urls::parse_uri(r.url);
    const std::string location(utf8::TrimSpace(res->header("location")));
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url to;
    // A relative location is resolved against the URL just asked, and each hop must keep that
    // URL's origin, so the whole chain stays with the first one.
    if (!from || !ref || hop >= 5 || boost::urls::resolve(*from, *ref, to).has_error() || !sameOrigin(*from, to))
      return Failf("{} redirected the request elsewhere (HTTP {})", label, res->status);
    r.url = std::string(to.buffer());
  }
  // Checked before the status, so that a cut-off body is never passed to a parser as a complete
  // reply.
  if (res->truncated) return Failf("the reply of {} is larger than 32 MiB", label);
  if (res->status == 200) return std::move(res->body);
  const std::string text = serviceText(res->body);
  if (res->status == 401 || res->status == 403)
    return Failf(
        "the feed service refused the request (HTTP {}); check the API key, or switch the source URL to another "
        "service such as {}: {}",
        res->status, kDefaultADSBURL, text);
  return Failf("HTTP {}: {}", res->status, text);
}

// ----- polls

namespace {

// The aircraft stay raw here so that pollADSB can decode them one by one: a malformed entry costs
// itself and not the whole reply.
struct AdsbAnswer {
  std::vector<json::Raw> ac;
  static constexpr auto fields() { return std::tuple{json::field("ac", &AdsbAnswer::ac)}; }
};

}  // namespace

Result<int64_t> OnlineFeeds::pollADSB(const std::function<bool()>& cancelled) {
  auto cfg = d_.config();
  const ADSBFeed& f = cfg->feeds.adsb;
  std::vector<std::pair<std::string, std::string>> headers;
  if (!f.apiKey.empty()) headers = {{"api-auth", f.apiKey}, {"api-key", f.apiKey}};
  const std::string url = adsbURL(f);
  auto body = feedGet(url, std::move(headers), cancelled, hostOf(url));
  if (!body) return std::unexpected(body.error());
  AdsbAnswer answer;
  if (auto st = json::Decode(*body, answer); !st) return std::unexpected(st.error());
  // Three intervals, at least 90 s, so that a contact outlasts a missed poll: an interval of 10
  // gives 90, one of 60 gives 180.
  const auto stale = std::chrono::seconds(std::max<int64_t>(90, 3 * f.intervalSec));
  int64_t n = 0;
  for (const json::Raw& raw : answer.ac) {
    AdsbAircraft a;
    if (!json::Decode(raw.bytes, a)) continue;
    auto ev = adsbEvent(stale, a);
    if (!ev) continue;
    // A publish error ends the run as failed, but events published before it stand. Records that
    // yield no event are skipped and not counted.
    if (auto st = d_.publish(std::move(*ev), f.group, kADSBFeedUUID); !st) return std::unexpected(st.error());
    ++n;
  }
  return n;
}

// Expects a list whose first item is a status object and whose second is the list of vessels. A
// refusal can come with HTTP 200, so the status is looked at before the vessels.
Result<int64_t> OnlineFeeds::pollAIS(const std::function<bool()>& cancelled) {
  auto cfg = d_.config();
  const AISFeed& f = cfg->feeds.ais;
  auto body = feedGet(d_.aisURL + "?" + aisQuery(f), {}, cancelled, hostOf(d_.aisURL));
  if (!body) return std::unexpected(body.error());
  boost::system::error_code ec;
  bj::value v = bj::parse(*body, ec);
  if (ec) return Failf("the reply of AISHub is not JSON: {}", ec.message());
  if (!v.is_array()) return Fail("the reply of AISHub is not a JSON list");
  const bj::array& list = v.as_array();
  if (list.empty()) return Fail("empty response");
  if (const bj::object* status = list[0].if_object()) {
    const bj::value* e = status->if_contains("ERROR");
    if (e && e->is_bool() && e->as_bool()) {
      const bj::value* m = status->if_contains("ERROR_MESSAGE");
      std::string msg = m && m->is_string() ? serviceText(std::string_view(m->as_string())) : std::string();
      return Fail("AISHub: " + (msg.empty() ? std::string("request refused") : msg));
    }
  }
  if (list.size() < 2) return int64_t{0};
  if (!list[1].is_array()) return Fail("the vessel list of AISHub is not a JSON list");
  const auto stale = std::chrono::seconds(std::max<int64_t>(600, 3 * f.intervalSec));
  int64_t n = 0;
  for (const bj::value& rec : list[1].as_array()) {
    const bj::object* o = rec.if_object();
    if (!o) continue;
    auto ev = aisEvent(*o, stale);
    if (!ev) continue;
    if (auto st = d_.publish(std::move(*ev), f.group, kAISFeedUUID); !st) return std::unexpected(st.error());
    ++n;
  }
  return n;
}

// ----- schedulers

struct OnlineFeeds::Feed {
  explicit Feed(net::strand<net::io_context::executor_type> s) : strand(std::move(s)) {}
  std::string name;
  std::function<bool(const Config&)> enabled;
  std::function<int64_t(const Config&)> intervalSec;
  Result<int64_t> (OnlineFeeds::*poll)(const std::function<bool()>&) = nullptr;
  net::strand<net::io_context::executor_type> strand;
  std::shared_ptr<net::steady_timer> timer;
  std::atomic<bool> pending{false};
  // Needs no lock: runOnce changes it on the blocking pool only while the loop is waiting for that
  // run.
  int failures = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRun;
  std::shared_ptr<StopSignal> ctx;
};

OnlineFeeds::OnlineFeeds(OnlineFeedDeps d) : d_(std::move(d)) {
  if (!d_.http) {
    HttpClientSettings hs;
    hs.timeout = std::chrono::seconds(30);
    hs.maxBody = kMaxFeedBody;
    if (auto c = NewCurlClient(hs)) d_.http = *c;
  }
}

Status OnlineFeeds::start(const std::shared_ptr<StopSignal>& ctx) {
  if (!d_.http) return Fail("the feeds' HTTP client could not be made");
  if (started_.exchange(true)) return Ok();
  auto make = [&](std::string name, std::function<bool(const Config&)> on, std::function<int64_t(const Config&)> every,
                  Result<int64_t> (OnlineFeeds::*poll)(const std::function<bool()>&)) {
    auto f = std::make_shared<Feed>(net::make_strand(d_.rt->io()));
    f->name = std::move(name);
    f->enabled = std::move(on);
    f->intervalSec = std::move(every);
    f->poll = poll;
    f->timer = std::make_shared<net::steady_timer>(f->strand);
    f->ctx = ctx;
    feeds_[f->name] = f;
  };
  make("adsb", [](const Config& c) { return c.feeds.adsb.enabled; },
       [](const Config& c) { return c.feeds.adsb.intervalSec; }, &OnlineFeeds::pollADSB);
  make("ais", [](const Config& c) { return c.feeds.ais.enabled; },
       [](const Config& c) { return c.feeds.ais.intervalSec; }, &OnlineFeeds::pollAIS);
  for (auto& [name, f] : feeds_) schedule(ctx, f);
  return Ok();
}

Status OnlineFeeds::kick(const std::string& name) {
  if (!started_) return Fail("feeds are not running");
  auto it = feeds_.find(name);
  if (it == feeds_.end()) return Failf("no feed {}", name);
  std::shared_ptr<Feed> f = it->second;
  // Set before the cancel, so that the woken loop finds it. During a run the cancel hits no wait,
  // and the flag is taken after the next tick. Ok means asked for, not done.
  f->pending.store(true);
  net::post(f->strand, [f] { f->timer->cancel(); });
  return Ok();
}

std::vector<FeedStatus> OnlineFeeds::status(const Config& cfg) const {
  std::vector<FeedStatus> out{state_.get("adsb"), state_.get("ais")};
  // The switch comes from the given configuration, as the stored one changes only when the loop
  // gets to it.
  out[0].enabled = cfg.feeds.adsb.enabled;
  out[1].enabled = cfg.feeds.ais.enabled;
  return out;
}

void OnlineFeeds::runOnce(Feed& f) {
  const auto deadline = std::chrono::steady_clock::now() + d_.runLimit;
  auto ctx = f.ctx;
  // The run limit and the server's stop both reach a running request through this test, which
  // feedGet hands to the client.
  auto cancelled = [ctx, deadline] { return ctx->Fired() || std::chrono::steady_clock::now() > deadline; };
  int64_t items = 0;
  std::string err;
  bool finished = false;
  const bool ran = d_.runJob(f.name, [&]() -> Status {
    auto r = (this->*f.poll)(cancelled);
    finished = true;
    if (!r) {
      err = r.error().message();
      return std::unexpected(r.error());
    }
    items = *r;
    return Ok();
  });
  // Declined by the registry (the job is running): no run took place, and
  // the status says so by not changing.
  if (!ran) return;
  // finished is set once the poll has returned; without this check a run that broke off earlier
  // would be stored as a success with no items.
  if (!finished && err.empty()) err = "the run ended without a result";
  state_.set(f.name, true, items, err, cot::Now());
  if (!err.empty()) {
    ++f.failures;
    if (feedFailureLogged(f.failures)) d_.log.Warn("data feed failed", {{"feed", f.name}, {"err", err}});
  } else {
    if (f.failures > 0) d_.log.Info("data feed recovered", {{"feed", f.name}});
    f.failures = 0;
  }
}

void OnlineFeeds::schedule(const std::shared_ptr<StopSignal>& ctx, std::shared_ptr<Feed> f) {
  auto self = shared_from_this();
  // The lambda captures nothing and takes its state by value, so the coroutine's frame owns it;
  // captures would end with this call while the loop runs on.
  auto loop = [](std::shared_ptr<OnlineFeeds> self, std::shared_ptr<StopSignal> ctx,
                 std::shared_ptr<Feed> f) -> net::awaitable<void> {
    std::weak_ptr<net::steady_timer> weak = f->timer;
    auto strand = f->strand;
    // Without this hook a stop would go unnoticed until the tick ran out. The timer is held
    // weakly, so the hook does not keep it alive.
    const StopSignal::Id stopId = ctx->OnStop([weak, strand] {
      net::post(strand, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    while (!ctx->Fired()) {
      f->timer->expires_after(self->d_.tick);
      // as_tuple turns a cancelled wait into a value instead of an exception, so a kick or a stop
      // just ends the wait early; ctx and pending tell which it was.
      co_await f->timer->async_wait(net::as_tuple(net::use_awaitable));
      if (ctx->Fired()) break;
      // A kick overrides a pause and the interval but not a disabled feed, where the request is
      // used up without a run.
      const bool now = f->pending.exchange(false);
      if (!now && self->d_.paused && self->d_.paused(f->name)) continue;
      auto cfg = self->d_.config();
      if (!f->enabled(*cfg)) {
        self->state_.set(f->name, false, 0, "", cot::Now());
        // Forgetting the failures and the last run lets a feed that is switched on again run at
        // the next tick.
        f->failures = 0;
        f->lastRun.reset();
        continue;
      }
      const auto interval = feedInterval(std::chrono::seconds(f->intervalSec(*cfg)), f->failures);
      if (!now && f->lastRun && std::chrono::steady_clock::now() - *f->lastRun < interval) continue;
      // Intervals count from start to start: with 60 s and a run of 20 s, the next is due 40 s
      // after the end.
      f->lastRun = std::chrono::steady_clock::now();
      // The run blocks (HTTP through libcurl): on the blocking pool. Captured
      // by reference: the frame outlives the spawned call it awaits.
      co_await net::co_spawn(
          self->d_.rt->blocking(),
          [&]() -> net::awaitable<void> {
            safe::Guard(&self->d_.log, "online feed run", [&] { self->runOnce(*f); });
            co_return;
          },
          net::use_awaitable);
    }
    ctx->Remove(stopId);
  };
  // Strand and label are taken before f is moved in the call, as the order in which arguments are
  // evaluated is not fixed.
  auto strand = f->strand;
  std::string label = "online feed " + f->name;
  Spawn(*d_.rt, strand, std::move(label), d_.log, loop(self, ctx, std::move(f)));
}

// ----- route

void onlineFeedRoutes(const RouteAdders& add, std::function<std::vector<FeedStatus>()> status) {
  // status is called for each request, so the reply shows the feeds as they stand at that moment.
  add.admin(
      "GET /api/feeds", [status](Request&, Response& w) { writeJSON(w, 200, status()); },
      {.name = "onlineFeeds", .summary = "The last run of the built-in ADS-B and AIS feeds"});
}

}  // namespace kelb::server
