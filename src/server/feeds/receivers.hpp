// The receiver feeds: data feeds that turn a foreign position format into
// CoT. By protocol the server dials a BaseStation port (sbs) or an NMEA port
// (ais with an address), listens for AIS datagrams (ais without one), serves
// OsmAnd reports over HTTP (osmand), or polls a Traccar server (traccar) or
// a receiver's aircraft list (dump1090). Run-time errors of the dialled and
// polled kinds become the feed's last error in the catalogue.
//
// An osmand feed without a password takes positions from anyone who reaches
// its port: that is how the protocol works, so give it a password (sent by
// the devices as the query parameter "key") or keep the port private.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

class Runtime;
class DataFeeds;
class Listener;
class StopSignal;
class Client;
using ClientPtr = std::shared_ptr<Client>;

// The waits of the receiver tasks.
struct ReceiverTimings {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds idle{120000};  // a silent receiver is dialled again
  std::chrono::milliseconds firstDelay{1000}, maxDelay{60000};
  std::chrono::milliseconds request{20000}, poll{30000};
  std::chrono::milliseconds headerRead{10000}, requestRead{30000};
};

struct ReceiverDeps {
  Runtime* rt = nullptr;
  Logger log;
  DataFeeds* feeds = nullptr;  // feedClient, ingestFeed, setError
  std::function<std::shared_ptr<const Config>()> config;
  // A tracked TCP listener on the bind address (Server::listenTCPOn).
  std::function<Result<std::shared_ptr<Listener>>(int64_t port)> listenTCP;
  // Registers a closer that the server's stop runs first (Server::track).
  std::function<void(std::function<void()>)> track;
  std::string version;  // in the User-Agent of the polls
  ReceiverTimings timings;
};

// Starts a receiver feed in the feed's context: none when the protocol is
// not a receiver kind, else why it did not start (Ok when it did).
std::optional<Status> startInputFeed(const std::shared_ptr<const ReceiverDeps>& d,
                                     const std::shared_ptr<StopSignal>& ctx, const DataFeedConfig& f);

// One line of a feed's connection; a fresh handler for every connection.
using FeedLineFn = std::function<void(std::string_view line)>;
using FeedLineFactory = std::function<FeedLineFn()>;

// The dial task of a TCP-client feed, started on a strand of its own:
// dials host:port, hands every line of a connection to a handler from make,
// records the feed's last error ("connecting to <target>: ..."; a handler
// that throws ends its connection with "the feed reader failed: ...") and
// dials again after firstDelay, doubled after every failed dial up to
// maxDelay, and firstDelay again after a connection. A connection silent
// for idle is dropped. Runs until ctx ends, which also cuts a wait short.
void feedDialLoop(const std::shared_ptr<const ReceiverDeps>& d, const std::shared_ptr<StopSignal>& ctx,
                  ClientPtr client, std::string host, int64_t port, FeedLineFactory make,
                  const DataFeedConfig& f);

// The wait after the failures-th failed poll in a row (0: the interval).
std::chrono::seconds pollWait(std::chrono::seconds interval, int failures);
// A failed poll is logged the first time and every twentieth.
bool pollLogged(int failures);

}  // namespace kelb::server
