// The access log logs/access.log and the audit log logs/audit.log of the data
// directory: one key=value line per request (access) and per change made
// through the API (audit). Secrets in the query and the Authorization header
// never reach either file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/http/request.hpp"

namespace kelb::server {

class LogBuffer;

class WebLogs {
 public:
  WebLogs();
  ~WebLogs();

  // Opens both files under dataDir/logs (made when missing); an empty dataDir
  // keeps them closed.
  void open(const std::string& dataDir);
  void close();

  void access(const Request& r, const Response& w, std::chrono::steady_clock::duration took);
  // A request that changes state (any method but GET, HEAD and OPTIONS).
  void audit(const Request& r, const Response& w);

 private:
  std::mutex mu_;
  std::shared_ptr<LogBuffer> access_, audit_;
};

// The request target with the values of secret query parameters ("token",
// "access_token", "password") replaced by "REDACTED".
std::string maskedTarget(const Request& r);

}  // namespace kelb::server
