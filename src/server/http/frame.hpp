// The HTTP frame: the listeners "http", "https", "enroll" and "api", the
// request pipeline around the route table (security headers, web policy,
// route guard, access and audit logs, recovery from a failing handler), and
// the TAK reply helpers that need the configuration.
//
// The server object builds one HttpFrame with its inputs, fills a RouteTable,
// hands it over with setRoutes, calls startHTTP, and Stop when it stops:
//
//   HttpFrame frame({.io = &io, .blocking = &pool, .log = log, .config = [&] { return holder.Get(); },
//                    .identities = &ids, .tls = tlsSetup, .dataDir = dir});
//   auto table = std::make_shared<RouteTable>();
//   frame.addFrameRoutes(*table);           // API description and its pages
//   marti::routes(table->adders()); ...
//   frame.setRoutes(table);
//   if (auto st = frame.startHTTP(); !st) ...
//   ...
//   frame.Stop();                           // at most 2 seconds per listener
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "json/value.hpp"  // writeJSON of envelope values
#include "server/http/auth.hpp"
#include "server/http/request.hpp"
#include "server/http/routes.hpp"
#include "server/frame/log.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio
struct ssl_ctx_st;

namespace kelb::pki {
class Certificate;
}  // namespace kelb::pki

namespace kelb::server {

enum class TlsMode {
  None,            // plain TCP
  ServerOnly,      // TLS without asking for a client certificate
  ClientOptional,  // a client certificate is asked for and verified when sent
  ClientRequired,  // a verified client certificate is required
};

// Sets up a listener's SSL_CTX: the server certificate through a certificate
// callback (so it is asked at every handshake) and, for the client
// certificate modes, the client trust. The frame adds the minimum version,
// the cipher list, the verify mode and ALPN "http/1.1" around it.
using TlsSetup = std::function<Status(ssl_ctx_st* ctx, TlsMode mode)>;

struct HttpFrameDeps {
  boost::asio::io_context* io = nullptr;         // runs every connection
  boost::asio::thread_pool* blocking = nullptr;  // runs the routes that may block
  Logger log;
  ConfigFn config;  // ports, bind, address, nodeId, allowAnonymous and the web section
  IdentitySource* identities = nullptr;
  TlsSetup tls;
  std::string dataDir;  // where logs/access.log and logs/audit.log go; empty: no web logs
  // Reading a request header (and waiting on an idle keep-alive connection),
  // and any read or write of a body without progress.
  std::chrono::milliseconds headerTimeout{20000};
  std::chrono::milliseconds ioTimeout{60000};
  // The client certificate of a connection is checked again at each request
  // it carries, so that a revocation holds on a keep-alive connection too: a
  // refused chain is answered 403 and the connection closed. revokedSerial
  // is the server's own list (cheap, asked on the network thread);
  // revocationCheck the CRL and OCSP checks of the verified chain, which may
  // block and so run on the blocking pool, asked only while revocationOn.
  std::function<bool(std::string_view serial)> revokedSerial;
  std::function<bool()> revocationOn;
  std::function<Status(const std::vector<pki::Certificate>& chain)> revocationCheck;
  // A request refused while its body is still coming is answered, the
  // sending side closed, and what the client still sends read and dropped
  // until it closes (lingering close), so that a client that sends its
  // whole body before it reads gets the answer instead of a reset: at most
  // lingerTotal in all and lingerIdle without a byte, for at most
  // lingerLimit connections at once (beyond that, a drain of a second).
  int lingerLimit = 256;
  std::chrono::milliseconds lingerTotal{30000};
  std::chrono::milliseconds lingerIdle{5000};
};

struct ListenerSpec {
  std::string name;  // the tag of its requests (listenerName)
  std::string host;  // empty: every interface
  int port = 0;      // 0: any free port
  TlsMode tls = TlsMode::None;
  // Routes of this listener; null serves the frame's table.
  std::shared_ptr<const RouteTable> routes;
  // This listener's own TLS setup (another trust than the client pool);
  // empty takes the frame's.
  TlsSetup tlsSetup;
};

class HttpFrame {
 public:
  static constexpr auto kShutdownLimit = std::chrono::seconds(2);

  explicit HttpFrame(HttpFrameDeps deps);
  ~HttpFrame();
  HttpFrame(const HttpFrame&) = delete;
  HttpFrame& operator=(const HttpFrame&) = delete;

  // The routes the frame serves itself: "GET /v3/api-docs" and its YAML form,
  // the API explorer pages, the dashboard document and its files under
  // /assets/.
  void addFrameRoutes(RouteTable& t);
  // The route table to serve; set before startHTTP and not changed after.
  void setRoutes(std::shared_ptr<const RouteTable> t);
  const RouteTable* routes() const;
  // apiPortRoutes: the table the API port looks a request up in first (the
  // FreeTAKServer-compatible routes). A route it matches serves the request
  // with that route's own options and guard; a request it does not match,
  // a wrong method included, goes on to the main table. May be set or
  // replaced while serving (a request in progress keeps the one it found);
  // its routes are not in the API description.
  void setAPIPortRoutes(std::shared_ptr<const RouteTable> fts);
  // The dashboard's files, served at "/" (index.html), the explorer routes
  // (api.html) and under /assets/ by their path. The bytes live as long as
  // the program (they are compiled in); none while a file is missing. May
  // be set or replaced while serving, as may the image sources below.
  struct StaticFile {
    std::string_view bytes;
    std::string_view type;  // Content-Type
    std::string_view etag;  // strong, quoted
  };
  using StaticFiles = std::function<std::optional<StaticFile>(std::string_view path)>;
  void setStaticFiles(StaticFiles f);
  // The image sources the dashboard document may load from beyond its own
  // origin, data: and blob: (the map tiles), as policy sources joined by
  // spaces; asked at every answer of the document, so a changed setting
  // holds at once. Unset: none.
  using ImageSources = std::function<std::string(const Request&)>;
  void setImageSources(ImageSources f);

  // Starts "http", "https" (client certificate asked for), "enroll" (TLS
  // without client certificate) and "api" on their configured ports; a port
  // of 0 or less is skipped. Returns the first failure. The first listener
  // opens the web logs (openWebLogs); Stop closes them.
  Status startHTTP();
  // One more listener (the WebSocket CoT port, the federation file port ...);
  // returns the bound port.
  Result<int> listen(const ListenerSpec& spec);
  // Closes the listener of that name (a listener opened for a while);
  // connections it accepted finish on their own.
  void closeListener(std::string_view name);
  // Closes every connection whose client certificate has this serial
  // (hexadecimal, any case), also one in the middle of a request.
  void closeCertConnections(std::string_view serial);
  // The bound port of a started listener; 0 when none has that name.
  int port(std::string_view name) const;

  // Refused connections that read and drop the rest of a body (lingering
  // close): those doing so now, those that did since start, and those
  // closed after a short drain because lingerLimit were lingering.
  struct LingerStats {
    int64_t lingering = 0;
    uint64_t lingered = 0;
    uint64_t full = 0;
  };
  LingerStats lingerStats() const;

  // The access and audit logs under the data directory. Opened by the first
  // listener when not opened before; Stop closes them.
  void openWebLogs();
  void closeWebLogs();

  // Graceful shutdown: no new connections, idle ones closed at once, each
  // request in flight finished, whatever remains after 2 seconds closed.
  // Call from a thread that is not a network thread.
  void Stop();

  // Serves one request through the pipeline in the calling thread (the
  // in-process requests of the command line).
  void serve(Request& r, Response& w);

  const Authenticator& auth() const;
  // The route guard, for dispatchers that guard themselves.
  bool guard(Access level, Request& r, Response& w) const { return auth().guard(level, r, w); }

  // The TAK reply {"data", "messages": [], "nodeId", "type", "version": "3"}.
  boost::json::value envelope(std::string_view type, boost::json::value data) const;
  // 404 in the envelope of type "error": "not implemented: " + method + " " + path.
  void martiUnknown(Response& w, const Request& r) const;
  // "https" or "http", "://" and the Host; without Host the configured
  // address with the HTTPS (over TLS) or HTTP port.
  std::string baseURL(const Request& r) const;
  // The Host without port and IPv6 brackets; the configured address when empty.
  std::string hostOf(const Request& r) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the connections, which may end after the frame
};

// The TAK envelope for a node id (what HttpFrame::envelope fills in).
boost::json::value envelope(std::string_view nodeId, std::string_view type, boost::json::value data);

}  // namespace kelb::server
