// Texts of messages that repeat outside input or the platform's words.
//
//   Failf("no user {}", quoteText(name));    // "no user \"a\\x00b\""
//   Failf("open {}: {}", path, ErrnoText(errno));  // "... no such file or directory"
#pragma once

#include <string>
#include <string_view>

namespace kelb {

// Go-style %q of a text: double quotes, special characters escaped.
std::string quoteText(std::string_view s);

// What the platform says of an errno value, in the lower case our messages
// begin their parts with ("no space left on device").
std::string ErrnoText(int err);

}  // namespace kelb
