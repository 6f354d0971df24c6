// The background tasks of the Meshtastic bridge (this folder's own header:
// it brings in Asio). Each runs in the server's wait group, on a strand of
// the server's first loop, and ends when the server stops.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "server/meshtastic/bridge.hpp"

namespace kelb::server {

struct meshTasks {
  using strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  // Starting them.
  static void upstream(std::shared_ptr<meshBridge> b);
  static void maintenance(std::shared_ptr<meshBridge> b);
  static void downlink(std::shared_ptr<meshBridge> b);
  static void serveBroker(std::shared_ptr<meshBridge> b, std::shared_ptr<Listener> l);

  // Their bodies.
  static boost::asio::awaitable<void> upstreamLoop(std::shared_ptr<meshBridge> b, strand ex);
  static boost::asio::awaitable<void> maintenanceLoop(std::shared_ptr<meshBridge> b, strand ex);
  static boost::asio::awaitable<void> downlinkLoop(std::shared_ptr<meshBridge> b, strand ex);
  static boost::asio::awaitable<void> brokerLoop(std::shared_ptr<meshBridge> b, std::shared_ptr<Listener> l);
};

}  // namespace kelb::server
