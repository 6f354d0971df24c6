// The command line's connection to a server of a data directory: the
// server object in this process when none runs there, else the running
// server over HTTP with its local control token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "cmd/cmd.hpp"

namespace kelb::server {
class Server;
}

namespace kelb::cmd {

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> header;
};

class Client {
 public:
  ~Client();
  std::string dataDir;
  std::unique_ptr<server::Server> local;  // in process; none for a remote client
  std::string base;                       // remote only
  std::string token;                      // remote only
  std::string caFile;                     // trusted for https
  // The running server over TLS when base is plain HTTP and it has an
  // HTTPS port; empty when base is already the TLS one.
  std::string tlsBase;

  bool online() const { return !local; }
  // With a sink, the answer's body goes there as it comes (a backup is not
  // held in memory) and Reply::body stays empty; a body that did not arrive
  // whole is an error.
  // secure: over TLS where the server has it, for answers that carry keys
  // (the server serves those only over TLS).
  Result<Reply> Do(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                   const std::function<Status(std::string_view)>& sink = {}, bool secure = false);
  // Sends send (when given) as JSON; a status of 300 or above is apiError;
  // fills fill (when given) from the JSON reply.
  Status call(std::string_view method, std::string_view path, const boost::json::value* send,
              boost::json::value* fill);
  // Stops the in-process server (and, as root, takes the root identity back).
  void close();

  // Root working in process on a folder of another owner (the service's
  // account) runs as that owner meanwhile, so that every file it makes or
  // replaces stays the service's.
  bool asOwner = false;
};

Result<std::unique_ptr<Client>> openClient(const std::string& dataDir);
Result<std::unique_ptr<Client>> remoteClient(const std::string& dataDir);
// The "error" member of a JSON object, else the trimmed body of 1 to 300
// bytes, else the status's reason phrase.
Error apiError(int status, std::string_view body);
Status withClient(const Args& a, const std::function<Status(Client&)>& fn);

// Members of a JSON reply: 0 or empty when absent or of another kind.
int64_t intOf(const boost::json::object& o, std::string_view key);
std::string textOf(const boost::json::object& o, std::string_view key);
bool boolOf(const boost::json::object& o, std::string_view key);

}  // namespace kelb::cmd
