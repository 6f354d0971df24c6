// Search filters: the RFC 4515 text form compiled to the RFC 4511 BER form,
// and the escaping of user input put into a filter or a DN.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kelb::ldap {

inline constexpr ErrorId ErrInvalidFilter{"ldap: invalid search filter"};

// "(", ")", "*", "\" and NUL as \28, \29, \2a, \5c and \00.
std::string EscapeFilter(std::string_view s);
// RFC 4514: the special characters of a DN value behind a backslash, a
// leading blank or "#" and a trailing blank too, NUL as \00.
std::string EscapeDN(std::string_view s);

// One Filter element; an empty text is (objectClass=*), a text without its
// parentheses is taken as if it had them.
Result<std::string> compileFilter(std::string_view text);
// The parenthesised filter at the start of text, and the text after it.
Result<std::pair<std::string, std::string_view>> parseFilter(std::string_view text);
// Each backslash and the two hexadecimal digits after it as one byte.
Result<std::string> unescapeValue(std::string_view v);

}  // namespace kelb::ldap
