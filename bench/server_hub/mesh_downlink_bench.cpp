// What the Meshtastic bridge costs the hub and what it takes in.
//
// BM_PublishMeshDownlink: fan-out through Publish without bridges (0), with
// the downlink's subscriber (1), and with it and the Telegram bridge's
// forward subscriber (2); their filters run on the publishing thread for
// every message. Reports publishes per second and the allocations the
// filters make per message (must be 0).
//
// BM_MeshInbound: 20 MQTT publishers send position envelopes through the
// bridge's own broker on a loopback port; reports packets per second into
// the hub and the packets lost on the way (must be 0).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../count_allocs.hpp"
#include "cot/event.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/crypto.hpp"
#include "mqtt/client.hpp"
#include "server/hub/client.hpp"
#include "server/hub/hub.hpp"
#include "server/meshtastic/bridge.hpp"
#include "server/telegram/bridge.hpp"
#include "server/runtime/runtime.hpp"
#include "server/transport/listen.hpp"

namespace kelb::server {
namespace {

using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace mt = kelb::meshtastic;

// Puts client i into the single group i % groups, for both directions. With 10 groups, client 23
// is in group 3, and 1,000 clients make 100 per group.
IdentityPtr meshBenchIdentity(int i, int groups) {
  auto id = std::make_shared<Identity>();
  id->Name = "user" + std::to_string(i);
  GroupMask g;
  g.Set(static_cast<unsigned>(i % groups));
  id->In = g;
  id->Out = g;
  return id;
}

// Each i gives a UID and a position of its own: i = 1000 is uid-1000 at 50.1, 8.1.
cot::Event meshBenchReport(int i) {
  cot::Event ev = cot::New("uid-" + std::to_string(i), "a-f-G-U-C", "m-g", std::chrono::minutes(5));
  ev.Point.Lat = 50 + i * 1e-4;
  ev.Point.Lon = 8 + i * 1e-4;
  ev.Detail().AddNew("contact", "callsign", "CS" + std::to_string(i), "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("takv", "device", "Pixel", "platform", "ATAK-CIV", "os", "34", "version", "5.1");
  return ev;
}

// Common settings of both benchmarks; BM_MeshInbound then turns the downlink off and sets a broker
// port. The channel name has to stay the one meshBenchEnvelope uses for its hash and ChannelID.
MeshtasticConfig meshBenchConfig() {
  MeshtasticConfig mc;
  mc.enabled = true;
  mc.downlink = true;
  mc.brokerAnonymous = true;
  mc.nodeNum = 0x10000001;
  mc.channels = {MeshtasticChannel{"LongFast", "AQ=="}};
  return mc;
}

// Both bridges are constructed in every case, but never started: only their filter functions are
// used. The mesh argument decides just which of them subscribe, so the allocation figure is taken
// the same way for 0, 1 and 2.
void BM_PublishMeshDownlink(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const bool mesh = st.range(1) != 0;
  const bool telegram = st.range(1) == 2;
  // Each client sends one report per iteration and the queues are emptied afterwards, so at most n
  // messages wait for one client and the queue length of n + 64 is not reached.
  Hub hub(HubOptions{.queueLength = n + 64, .maxClients = n + 10});
  std::vector<ClientPtr> clients;
  for (int i = 0; i < n; ++i) {
    ClientPtr c = hub.NewClient("tls", "192.0.2.1:" + std::to_string(i), meshBenchIdentity(i, 10));
    hub.Add(c);
    clients.push_back(c);
  }
  MeshtasticConfig mc = meshBenchConfig();
  MeshBridgeDeps d;
  d.hub = &hub;
  auto bridge = std::make_shared<meshBridge>(mc, *meshKeys(mc), d);
  SubscriberPtr sub;
  // The filter captures a plain pointer, so the bridge must stay alive as long as the hub
  // publishes to this subscriber. The same holds for the Telegram filter below.
  if (mesh) sub = hub.Subscribe(512, [b = bridge.get()](const Message& m) { return b->downlinkTakes(m); });
  TelegramConfig tc;
  tc.enabled = true;
  tc.chatId = "-100500";
  TelegramDeps td;
  td.hub = &hub;
  auto tg = std::make_shared<telegramBridge>(tc, td);
  SubscriberPtr tgSub;
  if (telegram) tgSub = hub.Subscribe(256, [b = tg.get()](const Message& m) { return b->forwardTakes(m); });

  // The filter alone, per message: its allocations.
  {
    // Built before the counter is read, so that the message's own allocations are not charged to
    // the filters.
    MessagePtr m = NewMessage(meshBenchReport(0), clients[0], clients[0]->InMask());
    const long a0 = gAllocs.load();
    bool any = false;
    // The single | makes both filters run on every pass, and any stands last so that an earlier
    // true cannot skip them. With || in its place a match in the first filter would leave the
    // second unmeasured.
    for (int i = 0; i < 1000; ++i) any = (bridge->downlinkTakes(*m) | tg->forwardTakes(*m)) || any;
    benchmark::DoNotOptimize(any);
    st.counters["filter_allocs_per_msg"] = static_cast<double>(gAllocs.load() - a0) / 1000;
  }
  uint64_t messages = 0;
  std::vector<MessagePtr> batch;
  for (auto _ : st) {
    std::vector<MessagePtr> ms;
    ms.reserve(clients.size());
    for (int i = 0; i < n; ++i)
      ms.push_back(NewMessage(meshBenchReport(i), clients[i], clients[i]->InMask()));
    // Only the Publish calls are timed. Building the messages comes before the clock starts, and
    // draining the queues comes after it is read.
    const auto t0 = Clock::now();
    for (const MessagePtr& m : ms) hub.Publish(m);
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    messages += ms.size();
    for (const ClientPtr& c : clients) {
      batch.clear();
      while (c->Out().Drain(batch, 256) > 0) {
      }
    }
    // A subscriber that this case did not create is null and is skipped. The others are emptied so
    // that the next batch starts with free queues.
    for (const SubscriberPtr& s : {sub, tgSub}) {
      if (!s) continue;
      batch.clear();
      while (s->C.Drain(batch, 512) > 0) {
      }
    }
  }
  st.counters["publishes_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

// Builds one uplink message from the inside out: position, data, encrypted packet, envelope. The
// latitude is in units of 1e-7 degrees and varies with the id, so id 1234 gives 500000234, just
// above 50 degrees.
std::string meshBenchEnvelope(uint32_t from, uint32_t id) {
  mt::Position p;
  p.LatI = 500000000 + static_cast<int32_t>(id % 1000);
  p.LonI = 80000000;
  mt::Data d;
  d.Portnum = mt::kPortPosition;
  d.Payload = p.Marshal();
  const std::string key(reinterpret_cast<const char*>(mt::kDefaultKey.data()), mt::kDefaultKey.size());
  mt::Packet pk;
  pk.From = from;
  pk.To = mt::kBroadcast;
  pk.ID = id;
  pk.Channel = mt::ChannelHash("LongFast", key);
  // The packet id and sender go into the encryption, so the packet must carry the same two values
  // in ID and From or the receiver cannot decrypt it.
  pk.Encrypted = *mt::Crypt(key, id, from, d.Marshal());
  mt::Envelope e;
  e.Packet = pk;
  e.ChannelID = "LongFast";
  e.GatewayID = "!a1b2c3d4";
  return e.Marshal();
}

// Three threads run the broker, the bridge and the publishers' coroutines on one io_context, while
// the benchmark's thread builds payloads and waits on futures. Those waits would never end if no
// other thread ran io.
void BM_MeshInbound(benchmark::State& st) {
  constexpr int kPublishers = 20;
  const int perPublisher = static_cast<int>(st.range(0));
  net::io_context io;
  // The threads call run() before anything is queued; without this guard it would return at once.
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  net::thread_pool blocking(2);
  TaskGroup tasks;
  StopSignal stop;
  Hub hub;
  std::vector<std::function<void()>> stoppers;
  std::shared_ptr<Listener> listener;

  MeshtasticConfig mc = meshBenchConfig();
  mc.downlink = false;
  mc.brokerPort = 1;  // any port above 0: the listen below picks a free one
  MeshBridgeDeps d;
  d.hub = &hub;
  d.tasks = &tasks;
  d.stop = &stop;
  d.io = &io;
  d.blocking = &blocking;
  d.relayClient = [&](const std::vector<std::string>&) {
    ClientPtr c = hub.NewClient("meshtastic", "mqtt", std::make_shared<Identity>());
    c->Name = "Meshtastic";
    return c;
  };
  // Ignores the port asked for and keeps the listener, which is needed later for the publishers'
  // URL and for the shutdown.
  d.listen = [&](int64_t) -> Result<std::shared_ptr<Listener>> {
    auto l = ListenTCP(io, "127.0.0.1:0");
    if (l) listener = *l;
    return l;
  };
  d.addStopper = [&](std::function<void()> fn) { stoppers.push_back(std::move(fn)); };
  auto bridge = meshBridge::Start(mc, d);
  // The listener is only set once Start has called d.listen, so the URL cannot be built earlier.
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(listener->port());

  std::vector<std::shared_ptr<mqtt::Client>> pubs;
  for (int i = 0; i < kPublishers; ++i) {
    mqtt::DialOptions o;
    // Each publisher needs its own client ID, since an MQTT broker drops the older connection when
    // a second one arrives under the same ID.
    o.clientID = "bench-" + std::to_string(i);
    auto c = net::co_spawn(io, mqtt::Dial(io.get_executor(), url, o), net::use_future).get();
    if (!c) {
      st.SkipWithError(c.error().message().c_str());
      return;
    }
    pubs.push_back(*c);
  }
  uint32_t nextID = 1;
  uint64_t sent = 0;
  for (auto _ : st) {
    // All envelopes are made before the clock starts. Sender numbers repeat in every iteration,
    // but nextID runs on, so no packet has the ID of an earlier one.
    std::vector<std::vector<std::string>> payloads(kPublishers);
    for (int p = 0; p < kPublishers; ++p)
      for (int k = 0; k < perPublisher; ++k)
        payloads[p].push_back(
            meshBenchEnvelope(0x20000000 + static_cast<uint32_t>(p * perPublisher + k), nextID++));
    // packetsIn keeps counting over all iterations, so the target starts from its present value:
    // with 250 per publisher it lies 5,000 higher.
    const uint64_t want = bridge->status().packetsIn + static_cast<uint64_t>(kPublishers) * perPublisher;
    const auto t0 = Clock::now();
    std::vector<std::future<void>> done;
    for (int p = 0; p < kPublishers; ++p) {
      // Each publisher sends its list in order, one awaited publish at a time, while the 20 run
      // side by side. The coroutine refers to payloads, which therefore must live until the
      // futures below are done.
      done.push_back(net::co_spawn(
          io,
          [c = pubs[p], &list = payloads[p]]() -> net::awaitable<void> {
            for (auto& m : list) (void)co_await c->Publish("msh/US/2/e/LongFast/!a1b2c3d4", std::move(m));
          },
          net::use_future));
    }
    for (auto& f : done) f.get();
    // A finished publish does not yet mean that the bridge has counted the packet, so the count is
    // polled. The 30 second limit lets an iteration with lost packets end; they then show up in
    // the lost counter.
    while (bridge->status().packetsIn < want && Clock::now() - t0 < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    sent += static_cast<uint64_t>(kPublishers) * perPublisher;
  }
  const MeshStatus s = bridge->status();
  st.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  st.counters["lost"] = static_cast<double>(sent - s.packetsIn);
  st.counters["undecryptable"] = static_cast<double>(s.undecryptable);
  // The order matters: closing the clients and winding down the tasks need running io threads, so
  // io is stopped and the threads joined only at the very end, after the bridge has been released.
  for (auto& c : pubs) net::co_spawn(io, c->Close(), net::use_future).get();
  pubs.clear();
  stop.Fire();
  listener->Close();
  for (auto& f : stoppers) f();
  tasks.Wait(std::chrono::seconds(5));
  bridge.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

BENCHMARK(BM_PublishMeshDownlink)
    ->ArgNames({"clients", "mesh"})
    ->ArgsProduct({{1000, 5000}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// 250 packets from each of 20 publishers make 5,000 per iteration and 20,000 over the four.
BENCHMARK(BM_MeshInbound)->Arg(250)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
}  // namespace kelb::server
