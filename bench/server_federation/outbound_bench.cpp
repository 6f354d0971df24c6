// The flow-tagged XML that peer links send: one position report cloned,
// tagged and written (outbound), and the same message taken by 1 or 10
// links through the shared cache, where only the first link pays for it.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cot/event.hpp"
#include "server/federation/peer_frame.hpp"
#include "server/hub/message.hpp"
#include "takproto/fed_event.hpp"

namespace {

using namespace kelb;

cot::Event report(int i) {
  auto ev = cot::Parse(
      R"(<event version="2.0" uid="ANDROID-0000000000000001" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00.000Z" )"
      R"(start="2026-01-01T00:00:00.000Z" stale="2026-01-01T00:02:00.000Z"><point lat="50.1" lon="8.25" hae="120.5" )"
      R"(ce="9.9" le="9999999"/><detail><takv device="Pixel 7" platform="ATAK-CIV" os="34" version="5.1.0"/>)"
      R"(<contact callsign="ALPHA-1" endpoint="*:-1:stcp"/><uid Droid="ALPHA-1"/><__group name="Cyan" role="Team Member"/>)"
      R"(<status battery="88"/><track course="90.0" speed="1.5"/></detail></event>)");
  ev->UID += std::to_string(i);
  return *ev;
}

void BM_Outbound(benchmark::State& st) {
  cot::Event ev = report(0);
  std::string out;
  for (auto _ : st) {
    out.clear();
    server::outbound(out, ev, "kelb-tak-node");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Outbound);

// Links per message: every link appends the message's tagged XML to its
// own buffer; items are messages.
void BM_OutboundShared(benchmark::State& st) {
  const int links = static_cast<int>(st.range(0));
  server::OutboundCache cache("kelb-tak-node");
  std::vector<server::MessagePtr> msgs;
  for (int i = 0; i < 1024; ++i) msgs.push_back(server::NewMessage(report(i), nullptr, server::GroupMask{}));
  std::vector<std::string> bufs(static_cast<std::size_t>(links));
  std::size_t k = 0;
  for (auto _ : st) {
    // A fresh message each round, as the hub would deliver it.
    st.PauseTiming();
    auto m = server::NewMessage(msgs[k++ % msgs.size()]->Event, nullptr, server::GroupMask{});
    st.ResumeTiming();
    for (auto& b : bufs) {
      b.clear();
      cache.Append(b, m);
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OutboundShared)->Arg(1)->Arg(10);

// One event to N version 1 links: each link clones, tags and encodes the
// event (Arg 0 = separate) or appends the per-link fields to one encoding
// made per message (Arg 1 = shared); items are messages.
void BM_FedEventLinks(benchmark::State& st) {
  const int links = static_cast<int>(st.range(0));
  const bool shared = st.range(1) != 0;
  cot::Event ev = report(0);
  std::string out;
  for (auto _ : st) {
    std::shared_ptr<const std::string> field;
    std::shared_ptr<const cot::Event> tagged;
    if (shared) {
      auto copy = std::make_shared<cot::Event>(ev.Clone());
      copy->AddFlowTag("kelb-tak-node", cot::Time::FromUnix(1'800'000'000));
      field = std::make_shared<const std::string>(takproto::MarshalFedEventField(*copy, "", {}));
      tagged = std::move(copy);
    }
    for (int l = 0; l < links; ++l) {
      takproto::FedEvent fe;
      if (shared) {
        fe.Event = tagged;
        fe.EventField = field;
      } else {
        auto copy = std::make_shared<cot::Event>(ev.Clone());
        copy->AddFlowTag("kelb-tak-node", cot::Time::FromUnix(1'800'000'000));
        fe.Event = std::move(copy);
      }
      fe.Groups = {"Blue"};
      fe.Provenance = {{"node", "Server"}};
      fe.MaxHops = 4;
      fe.CurrentHops = 1;
      out = takproto::FedFrame(takproto::MarshalFed(fe));
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FedEventLinks)->Args({1, 0})->Args({1, 1})->Args({10, 0})->Args({10, 1});

}  // namespace
