// CoT streams over QUIC: the stream server serves each stream a QUIC
// listener accepts exactly as it serves a TLS connection.
//
//   auto tls = QuicTLSConfig(streams, true);
//   auto l = quic::Listen(std::move(udpSocket), *tls, std::chrono::seconds(30));
//   (*l)->MaxConns = cfg->limits.maxClients;
//   AcceptQuic(streams, *l, "quic");
//
// The UDP socket must belong to one of the runtime's loops: every stream of
// the listener, and the connection serving it, lives there.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "quic/quic.hpp"

namespace kelb::server {

class StreamService;
struct StreamInput;

// The TLS side of a QUIC listener: the server certificate (taken anew at
// every handshake), client certificates verified against the client pool
// and refused when revoked; required with the flag, else verified when sent.
Result<quic::TLSConfig> QuicTLSConfig(const StreamService& s, bool requireClientCert);

// Serves every stream l accepts, with the given kind (and as a connection of
// the input in, when given), until l closes or the server stops (which
// closes l). Runs as a task of the server's wait group.
void AcceptQuic(StreamService& s, std::shared_ptr<quic::Listener> l, std::string kind,
                std::shared_ptr<const StreamInput> in = nullptr);

}  // namespace kelb::server
