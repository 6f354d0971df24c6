// The HTTP frame's part in refusals for lack of room on the disk: the watch
// around each request that logs a refusal with its route, and the answer to
// a request body the disk had no room to spool.
//
//   NoSpaceLog said;                                 // one a frame
//   const auto watch = watchNoSpace(said, r, log);  // for the handler's time
//   auto no = spoolRefusal(said, log, routeOf(method, pattern, target), err);
//   write(no.status, no.text);
#pragma once

#include <string>
#include <string_view>

#include "server/frame/no_space.hpp"

namespace kelb::server {

class Request;
class Response;
struct Pattern;

// "POST /api/users": the method and the matched pattern, else the path of
// the target (without its query, which may hold a secret).
std::string routeOf(std::string_view method, const Pattern* pattern, std::string_view target);

// The watch of a request's handler: a refusal noted meanwhile is logged
// with the request's route once the watch goes.
NoSpaceWatch watchNoSpace(NoSpaceLog& said, const Request& r, const Logger& log);

// A refusal (4xx or 5xx) whose text is the platform's own for a full disk
// or quota, from a handler that passed a file's error on as it came: it is
// answered as the others are (507, the sentence, no path of the server) and
// its text is noted with the watch as the cause. Call it within the watch.
void mendNoSpaceAnswer(Response& w);

struct SpoolRefusal {
  unsigned status;
  std::string_view text;
};
// The answer to a body that could not be spooled: 507 with the sentence when
// the disk had no room (a refusal of route, logged as such), else 500
// "internal error", logged as an error.
SpoolRefusal spoolRefusal(NoSpaceLog& said, const Logger& log, const std::string& route, const Error& e);
// The same for a failed write of the spool file (err: its errno).
SpoolRefusal spoolWriteRefusal(NoSpaceLog& said, const Logger& log, const std::string& route, int err);

}  // namespace kelb::server
