// The frame's own small reply writers. They follow the server's reply rules
// (JSON with a line feed, "application/json", "Cache-Control: no-store";
// plain text as "text/plain; charset=utf-8").
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "server/http/request.hpp"

namespace kelb::server::httpdetail {

void replyJSON(Response& w, int status, const boost::json::value& v);
void replyText(Response& w, int status, std::string_view text);
void replyError(Response& w, int status, std::string_view message);  // {"error": message}

// The client's address: the remote host, or, from a proxy on loopback or a
// private network, the first X-Forwarded-For entry or X-Real-Ip.
std::string clientIP(const Request& r);

}  // namespace kelb::server::httpdetail
