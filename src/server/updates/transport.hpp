// The update package's network calls over the libcurl client, for the
// server's update area and the update command alike.
#pragma once

#include <chrono>
#include <functional>

#include "update/update.hpp"

namespace kelb::server {

// Every request ends after limit, or when cancelled says so. TLS trusts the
// bundle named by SSL_CERT_FILE when that is set, else the system's roots;
// from an https URL, redirects are followed only to https.
update::Transport updateTransport(std::chrono::seconds limit, std::function<bool()> cancelled = {});

}  // namespace kelb::server
