// The TAK listings on a large server: contacts, client endpoints,
// subscriptions and users with 10,000 connected clients and 50,000 stored
// devices, each reply built on one core by the handler itself (no sockets);
// the figure is the time of one reply. The visibility rule alone, checked
// against masks of one and of three words. The current picture and
// LatestKML over a cache of 100,000 events, and the injector hook's cost
// per message with no injectors, 1,000 on other UIDs, and on an injected UID.
// A property change on a UID that holds 1,000 values (one durable write of
// its record), the sync sequence counter, the UID search over the 50,000
// devices and the UID match over the 100,000 cached events.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cot/event.hpp"
#include "server/devices/devices.hpp"
#include "server/hub/hub.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/injectors.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/properties.hpp"
#include "store/collection.hpp"

namespace kelb::server {
namespace {

namespace fs = std::filesystem;

// Times Marti handlers through member function pointers, and beside them the parts they rest on.
// The listings share World, a server with connected clients, a directory and a device register,
// while the cached-event replies share Picture, which has a hub of its own. Both are static and
// built on first use, before the timed loop of the benchmark that asks first. The property and
// injector benchmarks each work in a temporary directory that they remove at the end.
constexpr int kClients = 10000;
constexpr int kDevices = 50000;
constexpr int kUsers = 100;
constexpr int kGroups = 20;

// Event i uses uid-i and CSi, the same scheme as the stored devices, so the 10,000 clients match
// the first 10,000 device records. Picture and the injector benchmark build their events from it
// too.
cot::Event report(int i) {
  cot::Event ev = cot::New("uid-" + std::to_string(i), "a-f-G-U-C", "m-g", std::chrono::minutes(5));
  ev.Detail().AddNew("contact", "callsign", "CS" + std::to_string(i), "endpoint", "*:-1:stcp");
  ev.Detail().AddNew("__group", "name", "Cyan", "role", "Team Member");
  ev.Detail().AddNew("takv", "device", "Pixel", "platform", "ATAK-CIV", "os", "34", "version", "5.1");
  return ev;
}

// Wraps round after kUsers, so each user gets 100 of the clients and 500 of the devices.
std::string userName(int i) {
  return "user" + std::to_string(i % kUsers);
}

// One server's worth of state, made once for every benchmark.
struct World {
  std::string root;
  std::unique_ptr<Directory> dir;
  // Allows ten clients more than are added, and a cache twice as large as the one report per
  // client.
  Hub hub{HubOptions{.queueLength = 16, .maxClients = kClients + 10, .cacheLimit = kClients * 2}};
  std::unique_ptr<Devices> devices;
  std::shared_ptr<Marti> marti;
  std::vector<ClientPtr> clients;
  IdentityPtr user, admin;

  World() {
    // The process id keeps concurrent runs apart, and the removal clears what an earlier run with
    // the same id may have left.
    root = (fs::temp_directory_path() / ("kelb-marti-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/db");
    dir = std::move(*Directory::OpenDirectory(root + "/db"));
    for (int g = 0; g < kGroups; ++g) (void)dir->EnsureGroup("G" + std::to_string(g), "", false);
    for (int u = 0; u < kUsers; ++u) {
      User rec;
      rec.name = userName(u);
      // Neighbouring users overlap by one group: user 19 is in G19 and G0. User 0, the ordinary
      // caller, is in G0 and G1 and so shares a group with 15 of the 100 users.
      rec.in = {"G" + std::to_string(u % kGroups), "G" + std::to_string((u + 1) % kGroups)};
      rec.out = rec.in;
      (void)dir->importUser(rec);
    }
    {
      // Writes the register's file directly, before Devices opens the same directory below.
      auto db = store::Collection<Device>::Open(root + "/db/devices.jsonl", false);
      const cot::Time now = cot::Now();
      // Device i was last seen i seconds ago, so the oldest lies 49,999 seconds back, just under
      // 14 hours. The UID search relies on this for its date window.
      for (int i = 0; i < kDevices; ++i) {
        std::string uid = "uid-" + std::to_string(i);
        (void)db->Put(uid, Device{.uid = uid,
                                  .callsign = "CS" + std::to_string(i),
                                  .user = userName(i),
                                  .firstSeen = now,
                                  .lastSeen = now - std::chrono::seconds(i),
                                  .lastStatus = "Disconnected"});
      }
      // The records must be written and the file closed before Devices::Open reads it.
      db->Close();
    }
    devices = std::move(*Devices::Open(root + "/db"));
    for (int i = 0; i < kClients; ++i) {
      auto u = dir->User(userName(i));
      // Every third client is a websocket, 3,334 in all, and the other 6,666 use tls. The port
      // differs for each client.
      ClientPtr c = hub.NewClient(i % 3 == 0 ? "websocket" : "tls", "10.0.0.1:" + std::to_string(1000 + i),
                                  dir->identityFor("cert", *u));
      hub.Add(c);
      // The report names the client as its sender and carries the client's own InMask as its
      // groups.
      hub.Identify(c, NewMessage(report(i), c, c->InMask()));
      clients.push_back(c);
    }
    user = dir->identityFor("password", *dir->User(userName(0)));
    // The administrator is built by hand and does not exist in the directory; no group bits are
    // set on it.
    auto a = std::make_shared<Identity>();
    a->Name = "admin";
    a->Admin = true;
    admin = a;
    MartiDeps d;
    // Marti gets plain pointers to the hub and directory, so World has to outlive any use of
    // marti.
    d.hub = &hub;
    d.dir = dir.get();
    d.devices = [this] { return devices.get(); };
    d.version = "bench";
    marti = std::make_shared<Marti>(std::move(d));
  }
  ~World() {
    // The register and the directory are closed before the tree that holds their files is removed.
    devices.reset();
    dir->Close();
    fs::remove_all(root);
  }
};

World& world() {
  static World w;
  return w;
}

using Method = void (Marti::*)(Request&, Response&) const;

// Runs one handler as the caller chosen by range(0): 0 is user0, 1 the administrator. Each
// benchmark that uses it must therefore be registered with an Arg. The request is built anew in
// each iteration and its cost is part of the figure.
void listing(benchmark::State& state, Method fn, const char* target) {
  World& w = world();
  const IdentityPtr caller = state.range(0) ? w.admin : w.user;
  size_t bytes = 0;
  for (auto _ : state) {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target(target);
    r.identity = caller;
    Response res;
    ((*w.marti).*fn)(r, res);
    bytes = res.body().size();
    benchmark::DoNotOptimize(res.body().data());
  }
  state.counters["replyKiB"] = static_cast<double>(bytes) / 1024;
  state.SetLabel(state.range(0) ? "administrator" : "user in 2 of 20 groups");
}

void BM_Contacts(benchmark::State& s) {
  listing(s, &Marti::martiContacts, "/Marti/api/contacts/all");
}
void BM_ClientEndpoints(benchmark::State& s) {
  listing(s, &Marti::martiClientEndpoints, "/Marti/api/clientEndPoints");
}
void BM_Subscriptions(benchmark::State& s) {
  listing(s, &Marti::martiSubscriptions, "/Marti/api/subscriptions/all");
}
void BM_Users(benchmark::State& s) {
  listing(s, &Marti::martiUsersAll, "/Marti/api/users/all");
}
BENCHMARK(BM_Contacts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientEndpoints)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Subscriptions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Users)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The copy of the device register that the endpoint listing starts from.
void BM_DeviceCopy(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.devices->Briefs());
}
BENCHMARK(BM_DeviceCopy)->Unit(benchmark::kMillisecond);

void BM_VisibleTo(benchmark::State& state) {
  const unsigned words = static_cast<unsigned>(state.range(0));
  Identity id;
  // The highest bits are used so that the identity's masks reach into the last word: bits 63 and
  // 62 for one word, 191 and 190 for three.
  id.In.Set(words * 64 - 1);
  id.Out.Set(words * 64 - 2);
  std::vector<GroupMask> masks(64);
  // Since 7 shares no factor with 64 or 192, the 64 masks hold 64 different bits. With one word,
  // mask 9 has bit 63 and mask 18 has bit 62; with three words no mask has bit 190 or 191.
  for (unsigned i = 0; i < masks.size(); ++i) masks[i].Set((i * 7) % (words * 64));
  size_t seen = 0, i = 0;
  for (auto _ : state) {
    // The & 63 walks round the masks without a division and depends on there being exactly 64.
    seen += visibleTo(&id, masks[i++ & 63]);
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VisibleTo)->Arg(1)->Arg(3);

// ---- the current picture and LatestKML over 100,000 cached events

constexpr int kCached = 100000;

// Gives Marti a hub but no directory or device register, so a handler run against it must manage
// with the hub alone.
struct Picture {
  Hub hub{HubOptions{.queueLength = 16, .maxClients = 10, .cacheLimit = kCached * 2}};
  std::shared_ptr<Marti> marti;
  IdentityPtr admin;
  Picture() {
    for (int i = 0; i < kCached; ++i) {
      cot::Event ev = report(i);
      // Latitudes run from 1 to 80 and longitudes from 1 to 170, so positions are valid and never
      // zero. Event 85 lies at 6, 86.
      ev.Point.Lat = 1 + (i % 80);
      ev.Point.Lon = 1 + (i % 170);
      GroupMask g;
      // Spreads the events over 20 group bits, 5,000 to each. The bits are set directly because no
      // directory is there to assign them.
      g.Set(static_cast<unsigned>(i % kGroups));
      hub.Publish(NewMessage(std::move(ev), nullptr, g));
    }
    auto a = std::make_shared<Identity>();
    a->Name = "admin";
    a->Admin = true;
    admin = a;
    MartiDeps d;
    d.hub = &hub;
    d.version = "bench";
    marti = std::make_shared<Marti>(std::move(d));
  }
};

Picture& picture() {
  static Picture p;
  return p;
}

// Like listing(), but with the administrator as the one caller and an untimed first reply, so that
// the loop measures a warm cache.
void cachedReply(benchmark::State& state, Method fn, const char* target) {
  Picture& p = picture();
  auto call = [&] {
    Request r;
    r.method(boost::beast::http::verb::get);
    r.target(target);
    r.identity = p.admin;
    Response res;
    ((*p.marti).*fn)(r, res);
    return res.body().size();
  };
  call();  // the first reply encodes each message's XML once
  // Taken after the warm-up, so xml_encodings counts what the timed loop itself encoded, summed
  // over its iterations. It stays at 0 if the stored XML is reused.
  const EncodingCounts enc0 = Encodings();
  size_t bytes = 0;
  for (auto _ : state) bytes = call();
  state.counters["replyMiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["xml_encodings"] = static_cast<double>(Encodings().xml - enc0.xml);
}

void BM_CotSA100k(benchmark::State& s) {
  cachedReply(s, &Marti::martiCotSA, "/Marti/api/cot/sa");
}
void BM_LatestKML100k(benchmark::State& s) {
  cachedReply(s, &Marti::latestKML, "/Marti/LatestKML");
}
BENCHMARK(BM_CotSA100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LatestKML100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cached UIDs are in lower case and the search text is not. With case ignored it fits 1,111 of
// them: uid-99 and the longer numbers that begin with 99.
void BM_MatchUID100k(benchmark::State& s) {
  cachedReply(s, &Marti::cotMatchUID, "/Marti/api/cot/matchUid?search=UID-99");
}
BENCHMARK(BM_MatchUID100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pads with zeros to the form 2024-03-05 that the search target carries.
std::string dayText(cot::Time t) {
  cot::CivilTime c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
}

void BM_UIDSearch50k(benchmark::State& s) {
  // The window from yesterday to today holds every device.
  const std::string target =
      "/Marti/api/uidsearch?startDate=" + dayText(cot::Now() - std::chrono::hours(24)) +
      "&endDate=" + dayText(cot::Now());
  // The target string is built once, before the timed loop, and outlives the call that borrows its
  // characters.
  listing(s, &Marti::uidSearch, target.c_str());
}
BENCHMARK(BM_UIDSearch50k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- properties and sequences

void BM_PropertyPut1000Values(benchmark::State& state) {
  const std::string root =
      (fs::temp_directory_path() / ("kelb-props-bench-" + std::to_string(::getpid()))).string();
  fs::remove_all(root);
  auto props = std::move(*Properties::openProps(root));
  // Spreads the values over ten keys, 100 to each: i = 123 goes to k3 as value-123-abcdefgh.
  for (int i = 0; i < 1000; ++i)
    (void)props->Add("ANDROID-1", "k" + std::to_string(i % 10), "value-" + std::to_string(i) + "-abcdefgh");
  int64_t n = 0;
  for (auto _ : state) {
    // A new value each time: the record changes and is written and synced.
    if (auto st = props->Add("ANDROID-1", "k" + std::to_string(n % 10), "new-" + std::to_string(n)); !st)
      state.SkipWithError(st.error().message().c_str());
    ++n;
  }
  // Measured after the loop, so the size reflects the values added by the timed iterations as well
  // as the first 1,000.
  state.counters["recordKiB"] = static_cast<double>(json::Encode(*props->Get("ANDROID-1"))->size()) / 1024;
  (void)props->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_PropertyPut1000Values)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncSequence(benchmark::State& state) {
  Sequences seq;
  int64_t last = 0;
  for (auto _ : state) last = *seq.next("mission-sync");
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SyncSequence);

// ---- the injector hook on the routing path

void BM_InjectHook(benchmark::State& state) {
  // range(0) is the number of injectors on UIDs that never match, range(1) whether the message's
  // own UID has one too.
  const int others = static_cast<int>(state.range(0));
  const bool injected = state.range(1) != 0;
  const std::string root =
      (fs::temp_directory_path() / ("kelb-inject-bench-" + std::to_string(::getpid()))).string();
  fs::remove_all(root);
  fs::create_directories(root + "/db");
  auto inj = std::move(*Injectors::OpenInjectors(root));
  const std::string frag = R"(<__group name="Red" role="HQ"/>)";
  for (int i = 0; i < others; ++i) {
    const std::string uid = "other-" + std::to_string(i);
    (void)inj->Put({injectorID(uid, frag), uid, frag});
  }
  if (injected) (void)inj->Put({injectorID("uid-1", frag), "uid-1", frag});
  // Its UID is uid-1, the one that the optional injector above is stored under.
  const cot::Event ev = report(1);
  // Pausing the timer has a cost of its own, which a batch spreads over 1,024 messages.
  constexpr int kBatch = 1024;
  std::vector<MessagePtr> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // The hook receives the message itself, so each batch starts with new ones. Freeing the old
    // batch also falls in the paused time.
    ms.clear();
    for (int i = 0; i < kBatch; ++i) ms.push_back(NewMessage(ev, nullptr, GroupMask{}));
    state.ResumeTiming();
    for (const MessagePtr& m : ms) inj->applyInjectors(*m);
    benchmark::DoNotOptimize(ms.data());
  }
  // Counts messages rather than batches, so the reported rate is per message.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  (void)inj->Close();
  fs::remove_all(root);
  state.SetLabel(injected ? "injected uid" : others ? "injectors on other uids" : "no injectors");
}
BENCHMARK(BM_InjectHook)->Args({0, 0})->Args({1000, 0})->Args({1000, 1});

}  // namespace
}  // namespace kelb::server
