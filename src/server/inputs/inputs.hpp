// The extra TAK listeners of the configuration list `inputs`: the identity
// of their anonymous clients, the reconcile that keeps the running inputs in
// step with the configuration, the listener of each protocol and the list of
// every listener with its counters for the TAK input API.
//
//   Inputs inputs(deps);          // when the server is built
//   inputs.setStarted();          // in the start step, after the data feeds
//   inputs.syncInputs();          // at start and after every change of `inputs`
//   auto rows = inputs.inputMetrics(false);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/feeds/catalog.hpp"
#include "server/identity/identity.hpp"
#include "server/inputs/stats.hpp"
#include "server/frame/log.hpp"

namespace kelb::pki {
class SslContext;
}

namespace kelb::server {

// The idle limit of a QUIC input that sets none, in seconds.
inline constexpr int64_t kQuicIdleDefault = 30;

class Runtime;
class Hub;
class Directory;
class StreamService;
class StopSignal;
struct StreamInput;

// What a QUIC listener of an input is started with.
struct QuicInputStart {
  std::shared_ptr<StopSignal> ctx;  // the input's context: the listener closes when it fires
  std::string address;              // the bind address and the UDP port
  // The stream TLS settings, a client certificate required when the auth is x509.
  std::shared_ptr<pki::SslContext> tls;
  std::chrono::seconds idle{30};
  int64_t maxConns = 0;  // limits.maxClients
  // Each accepted stream is served by the stream server with the kind
  // "quic" and this input.
  std::shared_ptr<const StreamInput> in;
};

// The QUIC side of the inputs; empty until the QUIC transport exists, and
// then a quic input fails to start with a message that says so.
struct QuicInputSeam {
  // Opens the UDP socket (a failure worded as a UDP port error), starts the
  // listener and its accept task, and returns before any client is served.
  std::function<Status(const QuicInputStart&)> start;
};

struct InputDeps {
  Runtime* rt = nullptr;
  Logger log;
  kelb::server::Hub* hub = nullptr;
  kelb::server::Directory* dir = nullptr;
  StreamService* streams = nullptr;
  std::function<std::shared_ptr<const Config>()> config;
  // The rows of the data feed catalogue; empty: none.
  std::function<std::vector<DataFeedView>()> dataFeeds;
  QuicInputSeam quic;
};

// The JSON text of one entry with its empty optional fields left out, and of
// a whole list: equal texts are the same inputs.
std::string inputSig(const InputConfig& entry);
std::string inputSigs(const List<InputConfig>& list);

// The 14-key input object of the TAK input API.
boost::json::object inputJSON(const InputConfig& entry);

class Inputs {
 public:
  explicit Inputs(InputDeps deps);
  ~Inputs();
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  // syncInputs does nothing until this was called (the server started).
  void setStarted();
  // Reconciles the running inputs with the enabled entries of `inputs`:
  // unchanged ones keep their connections and counters, changed ones start
  // again with zero counters, disabled, removed and renamed ones stop.
  void syncInputs();
  // Stops every running input.
  void stopAll();

  // The identity of the anonymous clients of an input: the filter groups
  // (made when missing, described "Input " + name) when any of them is a
  // group, else the anonymous group.
  IdentityPtr inputIdentity(const InputConfig& entry) const;
  // Opens the listener of one entry and starts its tasks in ctx; returns
  // before any client is served.
  Status startInput(const std::shared_ptr<StopSignal>& ctx, const InputConfig& entry,
                    const std::shared_ptr<InputStats>& stats);

  // Every listener in the TAK input metric shape: the built-in ports, the
  // configured inputs in configuration order, then (unless left out) the
  // data feeds of the catalogue.
  boost::json::array inputMetrics(bool excludeDataFeeds) const;

  // Whether the named input runs, and its counters (tests, the API).
  bool running(const std::string& name) const;
  std::shared_ptr<const InputStats> stats(const std::string& name) const;

  const InputDeps& deps() const { return d_; }

 private:
  struct Run {
    std::string sig;  // inputSig of the entry it started with
    // Fired when the input stops: its listener and connections close.
    std::shared_ptr<StopSignal> ctx;
    uint64_t serverStop = 0;  // the link of ctx to the server's stop
    std::shared_ptr<InputStats> stats;
  };
  Status startStream(const std::shared_ptr<StopSignal>& ctx, std::shared_ptr<const StreamInput> in, bool tls);
  Status startQuic(const std::shared_ptr<StopSignal>& ctx, std::shared_ptr<const StreamInput> in);
  Status startDatagram(const std::shared_ptr<StopSignal>& ctx,
                       const std::shared_ptr<const InputConfig>& entry,
                       const std::shared_ptr<InputStats>& stats, bool multicast);
  void stopRun(Run& run);

  InputDeps d_;
  // inputMu: reconciles, one at a time, and the map of running inputs.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Run>> runs_;
  bool started_ = false;
};

}  // namespace kelb::server
