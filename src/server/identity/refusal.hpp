// Telling the directory's refusals of bad input from failures to store.
#pragma once

#include "base/error.hpp"

namespace kelb::server {

// Whether the directory refused bad input (a taken or malformed name, a short
// password, an invalid group name) rather than failing to store.
bool refusedInput(const Error& e);

}  // namespace kelb::server
