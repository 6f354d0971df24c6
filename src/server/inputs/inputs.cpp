// The reconcile of the inputs and the listener of each protocol: stream
// listeners served by the stream server as connections of the input, QUIC
// through its seam, and UDP or multicast sockets read by one relay client
// that only sends into the hub.
#include "server/inputs/inputs.hpp"

#include <optional>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/text.hpp"
#include "json/codec.hpp"
#include "server/frame/config_json.hpp"
#include "server/frame/config_validate.hpp"
#include "server/filter/checks.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/spawn.hpp"
#include "server/transport/datagram.hpp"
#include "server/transport/listen.hpp"
#include "server/transport/multicast.hpp"
#include "server/transport/relay.hpp"
#include "server/transport/stream_service.hpp"

namespace kelb::server {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

// Keeps the running listeners in step with the configured inputs. syncInputs compares the
// signature of each enabled entry with the one its run started with, stops runs whose entry
// changed or went, and starts what is lacking through startInput, which hands over to a stream,
// QUIC or datagram start. Each run has a stop signal, also linked to the server's stop, and firing
// it closes what the run opened. mu_ guards runs_ and started_ and is held for a whole reconcile.
// Nothing starts before setStarted was called.
constexpr int kStartAttempts = 20;
// The last attempt ends without a pause, so one input sleeps at most 19 times, 1.9 seconds in all.
constexpr auto kStartRetry = std::chrono::milliseconds(100);

}  // namespace

std::string inputSig(const InputConfig& entry) {
  auto text = json::Encode(entry);
  return text ? *text : std::string();
}

std::string inputSigs(const List<InputConfig>& list) {
  auto text = json::Encode(list);
  return text ? *text : std::string();
}

Inputs::Inputs(InputDeps deps) : d_(std::move(deps)) {}

Inputs::~Inputs() {
  stopAll();
}

void Inputs::setStarted() {
  std::lock_guard lk(mu_);
  started_ = true;
}

// Takes no lock itself: callers hold mu_. The link to the server's stop goes first, then the
// signal fires. A zero serverStop or a null ctx is skipped, so a run that was only partly set up
// can be passed too.
void Inputs::stopRun(Run& run) {
  if (run.serverStop != 0) d_.rt->stop().Remove(run.serverStop);
  run.serverStop = 0;
  if (run.ctx) run.ctx->Fire();
}

// started_ stays true, so a later syncInputs may start the inputs again unless the server is
// stopping.
void Inputs::stopAll() {
  std::lock_guard lk(mu_);
  for (auto& [name, run] : runs_) stopRun(*run);
  runs_.clear();
}

// Works in two passes, stops before starts, so that an entry can take over a port which another
// one gives up in the same change.
void Inputs::syncInputs() {
  std::lock_guard lk(mu_);
  if (!started_ || d_.rt->stop().Fired()) return;
  // wanted points into this configuration, so cfg has to stay alive until the end of the function.
  auto cfg = d_.config();
  // By name, a later entry replacing an earlier one; the names in the order
  // they first appear.
  std::unordered_map<std::string, const InputConfig*> wanted;
  std::vector<std::string> order;
  for (const InputConfig& in : cfg->inputs) {
    // Skipped before the names are compared: a disabled entry does not replace an earlier enabled
    // one of the same name.
    if (in.disabled) continue;
    auto [it, fresh] = wanted.insert_or_assign(in.name, &in);
    // Entries a, b, a give the order a, b, and a then stands for the third entry.
    if (fresh) order.push_back(in.name);
  }

  // Set once any run was stopped in this pass; only then is a busy port worth waiting for below.
  bool stopped = false;
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto w = wanted.find(it->first);
    // An equal signature leaves the run untouched, with its signal, listener and counters.
    if (w != wanted.end() && inputSig(*w->second) == it->second->sig) {
      ++it;
      continue;
    }
    stopRun(*it->second);
    it = runs_.erase(it);
    stopped = true;
  }

  for (const std::string& name : order) {
    if (runs_.contains(name)) continue;
    const InputConfig entry = *wanted.at(name);
    auto run = std::make_shared<Run>();
    run->sig = inputSig(entry);
    run->stats = std::make_shared<InputStats>();
    Status st = Ok();
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
      // Each attempt needs a new signal, because stopRun has fired the one of the failed attempt.
      run->ctx = std::make_shared<StopSignal>();
      // The server's stop holds only a weak reference, so the link does not keep the signal of an
      // ended input alive.
      std::weak_ptr<StopSignal> weak = run->ctx;
      run->serverStop = d_.rt->stop().OnStop([weak] {
        if (auto c = weak.lock()) c->Fire();
      });
      st = startInput(run->ctx, entry, run->stats);
      if (st) break;
      // Drops the link and fires the signal, so that a failed attempt leaves neither behind before
      // the next one.
      stopRun(*run);
      // A listener stopped in this pass may hold its port a moment longer.
      if (!stopped || st.error().message().find("in use") == std::string::npos || attempt == kStartAttempts)
        break;
      // Sleeps on the calling thread with mu_ held: running, stats and inputMetrics wait
      // meanwhile.
      std::this_thread::sleep_for(kStartRetry);
    }
    // A failed input stays out of runs_, so the other inputs still start and the next syncInputs
    // tries this one again.
    if (!st) {
      d_.log.Error("input could not start", {{"input", name}, {"err", st.error()}});
      continue;
    }
    d_.log.Info("input listening",
                {{"input", name}, {"protocol", proto(entry)}, {"port", entry.port}, {"auth", auth(entry)}});
    runs_.emplace(name, std::move(run));
  }
}

bool Inputs::running(const std::string& name) const {
  std::lock_guard lk(mu_);
  return runs_.contains(name);
}

// Null when no such input runs. The caller shares ownership, so the counters stay readable after
// the run ends, but a restarted input counts in a new object.
std::shared_ptr<const InputStats> Inputs::stats(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = runs_.find(name);
  return it == runs_.end() ? nullptr : it->second->stats;
}

// Builds the mask from the groups the directory accepts: with Red accepted and Blue refused,
// clients send to and receive from Red alone. No names, or an empty mask, give the anonymous
// identity instead.
IdentityPtr Inputs::inputIdentity(const InputConfig& entry) const {
  Directory& dir = *d_.dir;
  std::vector<std::string> names;
  for (const std::string& g : entry.filterGroups) {
    // A name the directory refuses is no group of the input.
    if (dir.EnsureGroup(g, "Input " + entry.name, false)) names.push_back(g);
  }
  GroupMask mask = names.empty() ? GroupMask{} : dir.Mask(names);
  if (mask.Empty()) return dir.Anonymous();
  auto id = std::make_shared<Identity>();
  id->Via = "input";
  id->In = mask;
  id->Out = mask;
  id->Anon = true;
  return id;
}

Status Inputs::startInput(const std::shared_ptr<StopSignal>& ctx, const InputConfig& entry,
                          const std::shared_ptr<InputStats>& stats) {
  const std::string p = proto(entry);
  // The listener's tasks and callbacks outlive this call, so they share a copy and not the
  // caller's reference.
  auto shared = std::make_shared<const InputConfig>(entry);
  if (p == "udp") return startDatagram(ctx, shared, stats, false);
  if (p == "mcast" || p == "multicast") return startDatagram(ctx, shared, stats, true);
  const bool tls = p == "tls" || p == "ssl";
  if (!tls && p != "tcp" && p != "stcp" && p != "quic") {
    return Failf("protocol {} is not supported", quoteText(entry.protocol));
  }
  auto area = parseArea(entry.area);
  if (!area) return std::unexpected(area.error().Wrap("input " + entry.name));
  auto in = std::make_shared<StreamInput>();
  in->entry = shared;
  in->stats = stats;
  in->done = ctx;
  in->area = *area;
  if (auth(entry) == "anonymous") {
    // Evaluated at each call, not stored. It captures this, so the Inputs object must outlive
    // whatever may still call it.
    in->anonymous = [this, shared] { return inputIdentity(*shared); };
    // Made now, so that the first client does not wait for the directory.
    (void)inputIdentity(entry);
  }
  if (p == "quic") return startQuic(ctx, std::move(in));
  return startStream(ctx, std::move(in), tls);
}

// The TLS settings come before the socket, so a failure there leaves no port open.
Status Inputs::startStream(const std::shared_ptr<StopSignal>& ctx, std::shared_ptr<const StreamInput> in,
                           bool tls) {
  std::shared_ptr<pki::SslContext> tlsCtx;
  if (tls) {
    auto c = d_.streams->streamTLSConfig(auth(*in->entry) == "x509");
    if (!c) return std::unexpected(c.error());
    tlsCtx = *c;
  }
  auto l = ListenTCP(d_.rt->io(), listenAddress(d_.config()->bind, in->entry->port));
  if (!l) return std::unexpected(l.error());
  std::shared_ptr<Listener> keep = *l;
  // The callback shares ownership of the listener, which therefore still exists when the signal
  // fires.
  ctx->OnStop([keep] { keep->Close(); });
  // tcp and stcp inputs are both served under the kind "tcp".
  d_.streams->acceptLoop(keep, tls ? "tls" : "tcp", std::move(tlsCtx), std::move(in));
  return Ok();
}

Status Inputs::startQuic(const std::shared_ptr<StopSignal>& ctx, std::shared_ptr<const StreamInput> in) {
  if (!d_.quic.start) return Fail("QUIC inputs are not available in this build of the server");
  auto cfg = d_.config();
  auto tlsCtx = d_.streams->streamTLSConfig(auth(*in->entry) == "x509");
  if (!tlsCtx) return std::unexpected(tlsCtx.error());
  QuicInputStart q;
  q.ctx = ctx;
  q.address = listenAddress(cfg->bind, in->entry->port);
  q.tls = *tlsCtx;
  // Zero or a negative value means unset: 0 gives 30 seconds, 45 stays 45.
  const int64_t idle = in->entry->quicConnectionTimeoutSeconds;
  q.idle = std::chrono::seconds(idle > 0 ? idle : kQuicIdleDefault);
  q.maxConns = cfg->limits.maxClients;
  // Moved last, since the lines above still read the entry through in.
  q.in = std::move(in);
  return d_.quic.start(q);
}

namespace {

// The pointers are taken by value so that the coroutine frame keeps them alive across suspensions.
// When reading ends, the client leaves the hub and is then closed.
net::awaitable<void> readInputDatagrams(StreamService* streams, std::shared_ptr<udp::socket> s,
                                        ClientPtr client, std::shared_ptr<const InputConfig> entry,
                                        std::shared_ptr<InputStats> stats) {
  co_await ReadDatagrams(*s, [&](std::string_view data, const udp::endpoint&) {
    // A 300-byte datagram with two events adds 1 read, 300 bytes and 2 messages. The counters
    // order no other data, so relaxed is enough.
    stats->reads.fetch_add(1, std::memory_order_relaxed);
    stats->bytes.fetch_add(data.size(), std::memory_order_relaxed);
    // A datagram that holds no CoT is a read and publishes nothing.
    for (cot::Event& ev : decodeDatagram(data)) {
      stats->messages.fetch_add(1, std::memory_order_relaxed);
      client->touch();
      // Such an event goes to archiveOnly in place of ingestRelay; the continue keeps it from
      // taking both ways.
      if (entry->archiveOnly) {
        MessagePtr m = NewMessage(std::move(ev), client, client->InMask());
        m->NoHistory = entry->noArchive;
        streams->archiveOnly(m);
        continue;
      }
      streams->ingestRelay(client, std::move(ev), {}, entry->noArchive);
    }
  });
  streams->deps().hub->Remove(client);
  client->Close();
}

}  // namespace

Status Inputs::startDatagram(const std::shared_ptr<StopSignal>& ctx,
                             const std::shared_ptr<const InputConfig>& entry,
                             const std::shared_ptr<InputStats>& stats, bool multicast) {
  auto cfg = d_.config();
  auto area = parseArea(entry->area);
  if (!area) return std::unexpected(area.error().Wrap("input " + entry->name));
  auto strand = net::make_strand(d_.rt->io());
  std::shared_ptr<udp::socket> s;
  if (!multicast) {
    auto sock = OpenUDP(strand, cfg->bind, entry->port);
    if (!sock) return std::unexpected(sock.error());
    s = std::make_shared<udp::socket>(std::move(*sock));
  } else {
    std::string host = entry->group;
    // make_address takes no brackets, so "[ff02::1]" becomes "ff02::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    error_code ec;
    auto a = net::ip::make_address(host, ec);
    if (ec || !a.is_multicast()) {
      return Failf("multicast inputs need a multicast group address, not {}", quoteText(entry->group));
    }
    std::optional<MulticastInterface> iface;
    if (!entry->iface.empty()) {
      auto found = InterfaceByName(entry->iface);
      if (!found) return std::unexpected(found.error());
      iface = *found;
    }
    // Opened on the group address and port; the configured bind address is not used here.
    auto sock = OpenMulticast(strand, udp::endpoint(a, static_cast<uint16_t>(entry->port)),
                              iface ? &*iface : nullptr);
    if (!sock) return std::unexpected(sock.error());
    s = std::make_shared<udp::socket>(std::move(*sock));
  }
  // The signal may fire on another thread and a socket must not be used from two at once, so the
  // close is posted to the socket's own executor.
  ctx->OnStop([s] {
    net::post(s->get_executor(), [s] {
      error_code ec;
      s->close(ec);
    });
  });
  // The client only sends into the hub: whatever its groups, nothing is
  // delivered to it.
  ClientPtr client = d_.hub->NewClient("udp", listenAddress(cfg->bind, entry->port), inputIdentity(*entry));
  client->Name = entry->name;
  // Marks the client as belonging to a configured input, which keeps inputMetrics from counting it
  // under the built-in UDP port. Like the other settings, it is made before the hub gets the
  // client.
  client->input = entry;
  client->authed.store(true);
  client->SetFilter([](const Message&) { return false; });
  if (*area) {
    client->SetGeo(*area);
    client->inArea = *area;
  }
  (void)d_.hub->Add(client);
  Spawn(*d_.rt, s->get_executor(), "input datagrams", d_.log,
        readInputDatagrams(d_.streams, s, std::move(client), entry, stats));
  return Ok();
}

}  // namespace kelb::server
