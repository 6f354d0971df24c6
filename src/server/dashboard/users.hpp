// What the account administration shares with the TAK-side administration:
// the user view and the closing of a user's connections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelb::server {

class Client;
class Hub;
struct User;

// Connected clients per user name (exact case), from one snapshot of the hub.
std::unordered_map<std::string, std::int64_t> onlineByUser(Hub& hub);

// The JSON view of a stored account: never its password hash, second-factor
// secrets or certificate bytes; online is its count of connected clients.
std::string viewUser(const User& u, std::int64_t online);

// Closes the connected clients whose identity carries exactly this user
// name and, when also is set, that also accepts; how many it closed.
size_t closeUserClients(Hub& hub, std::string_view name, const std::function<bool(const Client&)>& also);

}  // namespace kelb::server
