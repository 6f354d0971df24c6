// The CoT query servlet: a search of the stored history whose results go,
// as a stream of CoT events, to a host and port that an administrator
// names, optionally with the spacing in time the events had; the list of
// those searches, and the database maintenance endpoint.
#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cot/number.hpp"
#include "cot/uid.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/history/history.hpp"
#include "server/http/request.hpp"
#include "server/hub/text.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/servlets.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"

namespace kelb::server {

namespace net = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

namespace {

constexpr std::string_view kSearchType = "com.bbn.marti.cot.search.model.CotSearch";
constexpr int64_t kDefaultResults = 10000;
constexpr int64_t kMaxResults = 100000;
constexpr std::string_view kNoTarget = "that address cannot receive CoT queries";
// Events sent without replay are written in batches of about this size.
constexpr size_t kBatchBytes = 256 << 10;

// The sockets and timers of one delivery, all used on one loop. Whatever
// ends it early (the hour, the server stopping, an operation's deadline)
// closes everything and says why.
struct Delivery {
  enum class End { None, TimeLimit, Stopping, Timeout };
  explicit Delivery(net::io_context& io) : tcp(io), udp(io), resolver(io), wait(io), op(io), limit(io) {}
  net::ip::tcp::socket tcp;
  net::ip::udp::socket udp;
  net::ip::tcp::resolver resolver;
  net::steady_timer wait, op, limit;
  End why = End::None;

  void abort(End e) {
    if (why == End::None) why = e;
    error_code ec;
    tcp.close(ec);
    udp.close(ec);
    resolver.cancel();
    wait.cancel();
    op.cancel();
    limit.cancel();
  }
  // Arms the deadline of the next operation.
  void deadline(std::chrono::steady_clock::duration d, const std::shared_ptr<Delivery>& self) {
    op.expires_after(d);
    op.async_wait([self](error_code ec) {
      if (!ec) self->abort(End::Timeout);
    });
  }
  // The text of a failure: why the delivery was ended, else the error's.
  std::string failure(std::string_view step, const error_code& ec) const {
    switch (why) {
      case End::TimeLimit:
        return "stopped: time limit reached";
      case End::Stopping:
        return "stopped: server stopping";
      case End::Timeout:
        return std::string(step) + ": timed out";
      case End::None:
        break;
    }
    return std::string(step) + ": " + ec.message();
  }
};

struct Item {
  cot::Time t;
  std::string xml;
};

// Link-local addresses (169.254.0.0/16, fe80::/10) reach the machine's own
// network segment only, where cloud hosts answer their metadata service:
// no search of the history is sent there.
bool linkLocal(const net::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;
  const net::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return linkLocal(net::ip::make_address_v4(net::ip::v4_mapped, v6));
  return v6.is_link_local();
}

// The endpoints of a resolution that may receive a delivery.
std::vector<net::ip::tcp::endpoint> allowedTargets(const net::ip::tcp::resolver::results_type& results) {
  std::vector<net::ip::tcp::endpoint> out;
  for (const auto& r : results) {
    if (!linkLocal(r.endpoint().address())) out.push_back(r.endpoint());
  }
  return out;
}

net::awaitable<void> deliver(std::shared_ptr<Delivery> d, std::shared_ptr<CotSearches> list, std::string id,
                             bool udp, std::string host, std::string port, std::vector<Item> events,
                             bool replay, double speed, CotQueryTimings t) {
  auto end = [&](std::string status, std::string message) {
    list->update(id, [&](CotSearch& s) {
      s.status = std::move(status);
      s.message = std::move(message);
      s.active = false;
    });
    d->abort(Delivery::End::Timeout);
  };
  d->deadline(t.connect, d);
  auto [rec, results] = co_await d->resolver.async_resolve(host, port, net::as_tuple(net::use_awaitable));
  if (rec || d->why != Delivery::End::None) {
    end("ERROR", d->failure("connect", rec ? rec : net::error::operation_aborted));
    co_return;
  }
  // Resolved again here: a name may point elsewhere than when it was asked.
  const std::vector<net::ip::tcp::endpoint> targets = allowedTargets(results);
  if (targets.empty()) {
    end("ERROR", std::string(kNoTarget));
    co_return;
  }
  error_code cec;
  if (udp) {
    const auto& target = targets.front();
    net::ip::udp::endpoint ep(target.address(), target.port());
    d->udp.open(ep.protocol(), cec);
    if (!cec) std::tie(cec) = co_await d->udp.async_connect(ep, net::as_tuple(net::use_awaitable));
  } else {
    std::tie(cec, std::ignore) =
        co_await net::async_connect(d->tcp, targets, net::as_tuple(net::use_awaitable));
  }
  if (cec || d->why != Delivery::End::None) {
    end("ERROR", d->failure("connect", cec ? cec : net::error::operation_aborted));
    co_return;
  }
  d->op.cancel();
  list->update(id, [&](CotSearch& s) { s.status = replay ? "REPLAYING" : "SENDING"; });

  size_t i = 0;
  std::string batch;
  while (i < events.size()) {
    if (replay && i > 0) {
      const double ns = std::min(static_cast<double>((events[i].t - events[i - 1].t).count()) / speed,
                                 std::chrono::duration<double, std::nano>(t.longestWait).count());
      if (ns >= 1) {
        d->wait.expires_after(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
        co_await d->wait.async_wait(net::as_tuple(net::use_awaitable));
        if (d->why != Delivery::End::None) {
          end("ERROR", d->failure("replay", {}));
          co_return;
        }
      }
    }
    // One datagram per event; over TCP, without replay, runs of events in
    // one write (the stream carries the same bytes).
    size_t next = i + 1;
    std::string_view bytes = events[i].xml;
    if (!udp && !replay && next < events.size() && bytes.size() < kBatchBytes) {
      batch.assign(bytes);
      while (next < events.size() && batch.size() + events[next].xml.size() <= kBatchBytes) {
        batch += events[next].xml;
        ++next;
      }
      bytes = batch;
    }
    d->deadline(t.write, d);
    error_code wec;
    if (udp) {
      std::tie(wec, std::ignore) = co_await d->udp.async_send(net::buffer(bytes.data(), bytes.size()),
                                                              net::as_tuple(net::use_awaitable));
    } else {
      std::tie(wec, std::ignore) = co_await net::async_write(d->tcp, net::buffer(bytes.data(), bytes.size()),
                                                             net::as_tuple(net::use_awaitable));
    }
    if (wec || d->why != Delivery::End::None) {
      end("ERROR", d->failure("write", wec ? wec : net::error::operation_aborted));
      co_return;
    }
    d->op.cancel();
    const auto sent = static_cast<int64_t>(bytes.size());
    list->update(id, [sent](CotSearch& s) { s.bytesSent += sent; });
    i = next;
  }
  end("DONE", "");
}

// Releases the delivery's place in the list's count however it ends.
struct Slot {
  explicit Slot(std::shared_ptr<CotSearches> l) : list(std::move(l)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { list->release(); }
  std::shared_ptr<CotSearches> list;
};

}  // namespace

// ---- the list of searches

void CotSearches::put(const CotSearch& s) {
  std::lock_guard lk(mu_);
  byID_[s.id] = s;
  if (byID_.size() <= kKeep) return;
  auto oldest = byID_.end();
  for (auto it = byID_.begin(); it != byID_.end(); ++it) {
    if (it->second.active) continue;
    if (oldest == byID_.end() || it->second.timestamp < oldest->second.timestamp) oldest = it;
  }
  if (oldest != byID_.end()) byID_.erase(oldest);
}

void CotSearches::update(const std::string& id, const std::function<void(CotSearch&)>& change) {
  std::lock_guard lk(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) change(it->second);
}

std::vector<CotSearch> CotSearches::snapshot() const {
  std::vector<CotSearch> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(byID_.size());
    for (const auto& [id, s] : byID_) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CotSearch& a, const CotSearch& b) { return a.timestamp > b.timestamp; });
  return out;
}

bool CotSearches::reserve() {
  int n = running_.load();
  while (n < kMaxRunning) {
    if (running_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void CotSearches::release() {
  running_.fetch_sub(1);
}

CotQueryTimings CotSearches::timings() const {
  std::lock_guard lk(mu_);
  return timings_;
}

void CotSearches::setTimings(const CotQueryTimings& t) {
  std::lock_guard lk(mu_);
  timings_ = t;
}

// ---- handlers

void Marti::startDelivery(const std::string& id, bool udp, std::string host, std::string port,
                          std::vector<std::pair<cot::Time, std::string>> events, bool replay,
                          double speed) const {
  auto slot = std::make_shared<Slot>(searches_);
  if (!d_.io || !d_.tasks || !d_.stop) {
    searches_->update(id, [](CotSearch& s) {
      s.status = "ERROR";
      s.message = "deliveries are not available";
      s.active = false;
    });
    return;
  }
  std::vector<Item> items;
  items.reserve(events.size());
  for (auto& [t, xml] : events) items.push_back({t, std::move(xml)});
  auto d = std::make_shared<Delivery>(*d_.io);
  net::io_context& io = *d_.io;
  const CotQueryTimings t = searches_->timings();
  // The hour and the server's stop end the delivery wherever it waits.
  d->limit.expires_after(t.limit);
  d->limit.async_wait([d](error_code ec) {
    if (!ec) d->abort(Delivery::End::TimeLimit);
  });
  StopSignal* stop = d_.stop;
  const StopSignal::Id stopID =
      stop->OnStop([d, &io] { net::post(io, [d] { d->abort(Delivery::End::Stopping); }); });
  auto task = [](std::shared_ptr<Delivery> d, std::shared_ptr<CotSearches> list, std::string id, bool udp,
                 std::string host, std::string port, std::vector<Item> items, bool replay, double speed,
                 CotQueryTimings t, std::shared_ptr<Slot> slot, StopSignal* stop,
                 StopSignal::Id stopID) -> net::awaitable<void> {
    co_await deliver(d, list, std::move(id), udp, std::move(host), std::move(port), std::move(items), replay,
                     speed, t);
    stop->Remove(stopID);
    d->limit.cancel();
  };
  Spawn(*d_.tasks, io.get_executor(), "cot query delivery", d_.log,
        task(d, searches_, id, udp, std::move(host), std::move(port), std::move(items), replay, speed, t,
             std::move(slot), stop, stopID));
}

void Marti::SetCotQueryTimings(const CotQueryTimings& t) const {
  searches_->setTimings(t);
}

namespace {

// A delivery sends the history to an address of the caller's choosing, so
// it starts only on a request someone meant: a POST that no page of another
// site made, or a GET with a credential that no browser adds on its own (a
// bearer token; a client certificate of a request the browser does not
// mark as cross-site). A GET with browser-sent credentials alone may come
// from an image tag on any page the administrator opens.
std::string_view undeliberate(const Request& r) {
  const bool bearer = bearerCredentials(r);
  if (r.method() == boost::beast::http::verb::post) {
    return !bearer && crossSite(r) ? "cross-site CoT query refused" : "";
  }
  const bool cert = r.tls && r.peerCert;
  if (bearer || (cert && !crossSite(r))) return "";
  return "a CoT query starts only with a POST request";
}

// Whether host (an IP literal, or a name resolved here) is one that cannot
// receive a delivery. A name that does not resolve now is left to the
// delivery, which reports it in the search.
bool refusedTarget(net::io_context* io, const std::string& host, const std::string& port) {
  error_code ec;
  const net::ip::address a = net::ip::make_address(host, ec);
  if (!ec) return linkLocal(a);
  if (!io) return false;
  net::ip::tcp::resolver resolver(*io);
  auto results = resolver.resolve(host, port, ec);
  if (ec) return false;
  for (const auto& e : results) {
    if (linkLocal(e.endpoint().address())) return true;
  }
  return false;
}

}  // namespace

void Marti::cotQueryServlet(Request& r, Response& w) const {
  auto form = [&](std::string_view k) { return r.query(k).value_or(""); };
  const IdentityPtr caller = identityOf(r);
  auto refuse = [&](unsigned status, std::string_view why) {
    d_.log.Warn(
        "CoT query refused",
        {{"remote", requestIP(r, r.remote)}, {"user", caller ? caller->Name : std::string()}, {"err", why}});
    writeText(w, status, why);
  };
  const std::string host = form("hostName");
  const auto port = wholeNumber(form("port"));
  if (host.empty() || !port || *port < 1 || *port > 65535) {
    writeText(w, 400, "Invalid port number");
    return;
  }
  std::string protocol = LowerASCII(form("protocol"));
  if (protocol.empty()) protocol = "tcp";

  HistoryQuery q;
  for (auto [name, bound] :
       {std::pair{"minimumStartTime", &q.Start}, std::pair{"maximumStartTime", &q.End}}) {
    const std::string text = form(name);
    if (text.empty()) continue;
    auto t = cot::ParseTime(text);
    if (!t) {
      writeText(w, 400,
                "Invalid date format. An example of the  correct date format is: 2001-03-29T16:41:03.5Z");
      return;
    }
    *bound = *t;
  }
  if (std::string_view why = undeliberate(r); !why.empty()) return refuse(403, why);
  if (refusedTarget(d_.io, host, std::to_string(*port))) return refuse(400, kNoTarget);

  const auto limit = wholeNumber(form("maximumResults"));
  q.Limit = limit && *limit >= 1 && *limit <= kMaxResults ? *limit : kDefaultResults;
  q.UID = form("uid");
  q.Latest = form("latestByUid") == "true";
  q.Can = historyAccess(caller);
  // The limit and the latest flag act in the history query; the type and
  // area tests only then, so they may leave fewer events than the limit, or
  // none.
  const std::vector<std::string> types = splitList(form("cotType"));
  const std::string area = LowerASCII(form("searchArea"));
  auto num = [&](std::string_view k) { return cot::parseFloat(form(k), 0); };
  const double lat = num("centerLatitude"), lon = num("centerLongitude"), radius = num("radius");
  const double top = num("rectangleTop"), bottom = num("rectangleBottom"), left = num("rectangleLeft"),
               right = num("rectangleRight");
  auto keep = [&](const cot::Event& ev) {
    if (!types.empty() && !typeMatchesPrefix(ev.Type, types)) return false;
    const cot::Point& p = ev.Point;
    if (area == "circle") return haversineM(lat, lon, p.Lat, p.Lon) <= radius;
    if (area == "rectangle") return bottom <= p.Lat && p.Lat <= top && left <= p.Lon && p.Lon <= right;
    return true;
  };
  const bool replay = form("replayMode") == "true";
  double speed = cot::parseFloat(form("replaySpeed"), 1);
  if (!(speed > 0)) speed = 1;

  // Each delivery holds its events until it ends.
  if (!searches_->reserve()) {
    writeText(w, 429, "too many CoT queries running; try again later");
    return;
  }
  std::vector<cot::Event> found;
  if (History* h = history()) found = h->Query(q);
  std::erase_if(found, [&](const cot::Event& ev) { return !keep(ev); });
  std::stable_sort(found.begin(), found.end(),
                   [](const cot::Event& a, const cot::Event& b) { return a.Time < b.Time; });
  std::vector<std::pair<cot::Time, std::string>> events;
  events.reserve(found.size());
  for (const cot::Event& ev : found) events.emplace_back(ev.Time, ev.XML());
  found.clear();

  CotSearch s;
  s.id = cot::NewUID();
  s.status = "SUBMITTED";
  s.count = static_cast<int64_t>(events.size());
  s.timestamp = cot::Now();
  s.active = true;
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  s.target = protocol + "://" + hostPart + ":" + std::to_string(*port);
  searches_->put(s);
  startDelivery(s.id, protocol == "udp", host, std::to_string(*port), std::move(events), replay, speed);
  d_.log.Info("CoT query started", {{"id", s.id},
                                    {"results", s.count},
                                    {"target", s.target},
                                    {"by", caller ? caller->Name : std::string()}});
  writeText(w, 200, s.id);
}

void Marti::cotSearchList(Request&, Response& w) const {
  std::string data;
  (void)json::EncodeTo(data, searches_->snapshot());
  envelopeReply(w, 200, kSearchType, data);
}

void Marti::cotSearchGet(Request& r, Response& w) const {
  const std::string id = r.pathValue("id");
  for (const CotSearch& s : searches_->snapshot()) {
    if (s.id != id) continue;
    std::string data;
    (void)json::EncodeTo(data, s);
    envelopeReply(w, 200, kSearchType, data);
    return;
  }
  envelopeReply(w, 404, "error", "\"no such search\"");
}

void Marti::cotSearchDate(Request&, Response& w) const {
  marti::JsonText j;
  j.str(isoTime(std::chrono::system_clock::now()));
  envelopeReply(w, 200, "java.util.Date", j.text());
}

void Marti::dbAdmin(Request& r, Response& w) const {
  const std::string op = LowerASCII(firstNonEmpty(r.query("action").value_or(""), r.query("op").value_or(""),
                                                  r.query("operation").value_or("")));
  if (op != "vacuum" && op != "reindex") {
    writeText(w, 400, "Invalid parameters");
    return;
  }
  if (d_.runCleanup) d_.runCleanup();
  writeText(w, 200, "Success");
}

}  // namespace kelb::server
