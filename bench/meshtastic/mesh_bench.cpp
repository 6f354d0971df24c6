// The Meshtastic bridge's per-packet work: reading a gateway's envelope,
// decrypting its packet and reading the data (targets: under 2 µs
// together), and building a downlink TAK packet: marshal and encrypt
// (under 2 µs).
#include <benchmark/benchmark.h>

#include <string>

#include "meshtastic/codec.hpp"
#include "meshtastic/crypto.hpp"

#include "../count_allocs.hpp"

namespace {

using namespace kelb::meshtastic;

void countAllocs(benchmark::State& st, long before) {
  st.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / static_cast<double>(st.iterations()));
}

const std::string& meshKey() {
  static const std::string k = *ParseKey("AQ==");
  return k;
}

// A TAK client's position as the downlink sends it.
TAKPacket takPosition() {
  TAKPacket tak;
  tak.Callsign = "ALPHA-1 TEAM LEAD";
  tak.DeviceCallsign = "ANDROID-359975090666199";
  tak.Team = 10;
  tak.Role = 1;
  tak.Battery = 85;
  tak.PLI = PLI{.LatI = 523000000, .LonI = 134000000, .Altitude = 41, .Speed = 2, .Course = 270};
  return tak;
}

// A node's position as a gateway publishes it: about 80 bytes of encrypted
// data in an envelope.
const std::string& gatewayEnvelope() {
  static const std::string wire = [] {
    const TAKPacket tak = takPosition();
    Data d{.Portnum = kPortATAK, .Payload = tak.Marshal()};
    Envelope env;
    env.Packet.emplace();
    env.Packet->From = 0x1A2B3C4D;
    env.Packet->To = kBroadcast;
    env.Packet->ID = 0x5EED1234;
    env.Packet->Channel = ChannelHash("LongFast", meshKey());
    env.Packet->RxTime = 1700000000;
    env.Packet->HopLimit = 3;
    env.Packet->HopStart = 3;
    env.Packet->Encrypted = *Crypt(meshKey(), env.Packet->ID, env.Packet->From, d.Marshal());
    env.ChannelID = "LongFast";
    env.GatewayID = "!1a2b3c4d";
    return env.Marshal();
  }();
  return wire;
}

void BM_ParseEnvelope(benchmark::State& st) {
  const std::string& wire = gatewayEnvelope();
  const long before = gAllocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(ParseEnvelope(wire));
  countAllocs(st, before);
}
BENCHMARK(BM_ParseEnvelope);

void BM_Decrypt(benchmark::State& st) {
  const Packet p = *ParseEnvelope(gatewayEnvelope()).value.Packet;
  st.counters["bytes"] = static_cast<double>(p.Encrypted.size());
  const long before = gAllocs.load();
  for (auto _ : st) benchmark::DoNotOptimize(Crypt(meshKey(), p.ID, p.From, p.Encrypted));
  countAllocs(st, before);
}
BENCHMARK(BM_Decrypt);

// Envelope, decryption and data together, as the bridge does per packet.
void BM_Inbound(benchmark::State& st) {
  const std::string& wire = gatewayEnvelope();
  st.counters["wireBytes"] = static_cast<double>(wire.size());
  const long before = gAllocs.load();
  for (auto _ : st) {
    auto env = ParseEnvelope(wire);
    const Packet& p = *env.value.Packet;
    auto plain = Crypt(meshKey(), p.ID, p.From, p.Encrypted);
    benchmark::DoNotOptimize(ParseData(*plain));
  }
  countAllocs(st, before);
}
BENCHMARK(BM_Inbound);

// A TAK position for the mesh: TAK packet, data, encryption, envelope.
void BM_Downlink(benchmark::State& st) {
  const TAKPacket tak = takPosition();
  uint32_t id = 1;
  const long before = gAllocs.load();
  for (auto _ : st) {
    Data d{.Portnum = kPortATAK, .Payload = tak.Marshal()};
    Envelope env;
    env.Packet.emplace();
    env.Packet->From = 0x1A2B3C4D;
    env.Packet->To = kBroadcast;
    env.Packet->ID = ++id;
    env.Packet->Channel = 8;
    env.Packet->HopLimit = 3;
    env.Packet->HopStart = 3;
    env.Packet->Encrypted = *Crypt(meshKey(), env.Packet->ID, env.Packet->From, d.Marshal());
    env.ChannelID = "LongFast";
    env.GatewayID = "!1a2b3c4d";
    benchmark::DoNotOptimize(env.Marshal());
  }
  countAllocs(st, before);
}
BENCHMARK(BM_Downlink);

}  // namespace
