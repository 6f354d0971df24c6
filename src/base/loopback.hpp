// Whether a host names this machine's loopback interface.
#pragma once

#include <string_view>

namespace kelb {

// "localhost", 127.0.0.0/8 or ::1 (also in brackets).
bool IsLoopbackHost(std::string_view host);

}  // namespace kelb
