// The live counters of one running input, shared by its listener task, its
// connections and the stream event handler, read by the TAK input API.
// Relaxed atomics only: no reader needs the four numbers as one snapshot.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelb::server {

struct InputStats {
  std::atomic<std::uint64_t> clients{0};   // stream connections served now
  std::atomic<std::uint64_t> reads{0};     // reads that returned bytes, and datagrams
  std::atomic<std::uint64_t> messages{0};  // CoT events taken in
  std::atomic<std::uint64_t> bytes{0};     // after TLS decryption
};

}  // namespace kelb::server
