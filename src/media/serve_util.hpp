// What the RTSP and RTMP servers share around their connections: the
// accept loop with its connection limit, tasks counted in a server's own
// wait group, and the access decision taken off the network threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "media/rtsp_server.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media {

// A task counted in the server's own wait group, which its Close waits for.
boost::asio::awaitable<void> counted(boost::asio::awaitable<void> task, server::TaskGroup::Token tok);

// Accepts until the acceptor is closed, each socket on the next loop, and
// hands it over with that loop's index. While maxConns (when above 0)
// connections are open, a new one is closed at once.
boost::asio::awaitable<void> acceptEach(server::Runtime& rt, boost::asio::ip::tcp::acceptor& l,
                                        const std::atomic<std::int64_t>& open, int maxConns,
                                        std::function<void(boost::asio::ip::tcp::socket, std::size_t)> take);

// The access decision on the blocking pool, since it may hash a password:
// the connection waits without holding its network thread.
boost::asio::awaitable<Result<std::string>> authorize(server::Runtime& rt, const AuthFunc& auth,
                                                      std::string user, std::string password, bool publish,
                                                      std::string path, std::string remote);

}  // namespace kelb::media
