// The RTSP client (RFC 2326) that pulls a camera: it connects over RTSP or
// RTSPS, answers Basic and Digest challenges (RFC 2617), describes the
// stream, sets every track up interleaved in the connection, plays, and
// writes every packet into a Stream of the Registry, keeping the session
// alive with GET_PARAMETER. One call of Pull is one attempt; the caller
// decides about retrying.
//
//   PullOptions o{.url = "rtsp://user:pw@cam/live", .path = "cams/front", .publisher = "front"};
//   Status end = co_await Pull(rt, server.context(), registry, o);   // never Ok
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "media/sdp.hpp"

namespace kelb::server {
class Runtime;
class StopSignal;
}  // namespace kelb::server

namespace kelb::media {

class Registry;

// A challenge whose values would change the header they are put into.
inline constexpr ErrorId ErrBadChallenge{"bad authentication challenge"};
inline constexpr ErrorId ErrTimeout{"rtsp: i/o timeout"};
inline constexpr ErrorId ErrUnpublished{"the stream was stopped"};

struct PullOptions {
  std::string url;        // user information included
  bool insecure = false;  // rtsps: any certificate
  std::string path;       // where the stream is published
  std::string publisher;
  std::chrono::milliseconds keepAlive{std::chrono::seconds(25)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
};

// Where Pull connects: the scheme in lower case, the host without brackets
// and the port (554 for rtsp, 322 for rtsps when the URL has none);
// "host:port" with an IPv6 host in brackets.
struct DialTarget {
  std::string scheme, host, port, address;
};
Result<DialTarget> dialTarget(std::string_view url);

// The URL without its user information.
std::string withoutUserinfo(std::string_view url);

// Parts at every comma outside double quotes.
std::vector<std::string> splitQuoted(std::string_view s);
// Lower-case name to value without surrounding quotes.
std::map<std::string, std::string> digestParams(std::string_view s);
std::string md5hex(std::string_view s);

// The Authorization value of a request (method, request URI).
using AuthValue = std::function<std::string(std::string_view method, std::string_view uri)>;
// The answer to the WWW-Authenticate text of a 401 (challenges joined by
// line feeds): Digest when offered, else Basic; ErrSignInRequired without a
// user name or for other schemes only.
Result<AuthValue> answerChallenge(std::string_view challenge, bool hasUser, std::string_view user,
                                  std::string_view password);

// The URL a track is set up at.
std::string trackURL(std::string_view base, const Track& t);

// One attempt: returns the error that ended it (never Ok). The stream it
// published is unpublished and the connection closed when it returns; stop
// closes the connection at once, and so does the stream's unpublishing by
// anyone else.
boost::asio::awaitable<Status> Pull(server::Runtime& rt, server::StopSignal& stop, Registry& reg,
                                    PullOptions o);

}  // namespace kelb::media
