// RTMP ingest: encoders (OBS, ffmpeg, drones, phones) publish H.264 with
// optional AAC, signing in with user and pass parameters on the stream URL.
// Chunks are put back together into messages, the commands of a publisher
// answered, and the FLV-framed media turned into RTP packets of a Stream in
// the Registry, so every reader sees the stream like an RTSP-published one.
// Playing over RTMP is refused.
//
//   media::RTMPServer srv(rt);
//   srv.Registry = &registry;
//   srv.Auth = rtspAuth;          // none lets everybody publish
//   srv.Log = log;
//   srv.MaxConns = maxClients;
//   srv.Serve(std::move(acceptor));
//   ...
//   srv.Close();                  // not from a network thread
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "media/rtmp_chunk.hpp"
#include "media/rtsp_server.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {
class Runtime;
}

namespace kelb::media {

class Registry;

class RTMPServer {
 public:
  static constexpr std::chrono::seconds kHandshakeTimeout{15};
  static constexpr std::chrono::seconds kReadTimeout{60};
  static constexpr std::chrono::seconds kWriteTimeout{10};

  explicit RTMPServer(server::Runtime& rt);
  ~RTMPServer();
  RTMPServer(const RTMPServer&) = delete;
  RTMPServer& operator=(const RTMPServer&) = delete;

  // Set before the first Serve and left alone afterwards.
  media::Registry* Registry = nullptr;
  AuthFunc Auth;
  server::Logger Log;
  int MaxConns = 0;  // 0 or less: no limit

  // Accepts on a bound, listening acceptor until it is closed; returns at
  // once, the accept task runs on the acceptor's executor.
  Status Serve(boost::asio::ip::tcp::acceptor listener);
  // Closes listeners and connections, each stream unpublished, and waits
  // for every task.
  void Close();

  std::int64_t Conns() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelb::media
