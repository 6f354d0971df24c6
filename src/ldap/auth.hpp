// Sign-in against a directory: prove a password by a bind, fetch the user's
// entry and collect its groups (nested ones too, when asked); and the check
// of a configuration. Each call opens and closes its own connection, and no
// call outlives three times the step limit.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ldap/conn.hpp"

namespace kelb::ldap {

inline constexpr std::string_view kDefaultUserFilter =
    "(|(uid={user})(sAMAccountName={user})(userPrincipalName={user}))";
inline constexpr ErrorId ErrNoServicePassword{"ldap: the service account has no password"};
// The service account's bind failed (its text says why).
inline constexpr ErrorId ErrServiceAccount{"ldap: service account sign-in failed"};

// The user's entry with Groups filled, or ErrInvalidCredentials,
// ErrUserNotFound or what went wrong on the way.
Result<Entry> Authenticate(std::string_view user, std::string_view password, const Config& c);
// Reaches the server, binds the service account and reads the base DN.
Status Check(const Config& c);

// The value of a DN's first RDN when it is a cn or ou, else the trimmed DN.
std::string CommonName(std::string_view dn);
// A DN for comparison with another: lower case, no blanks around its
// separators or at its ends.
std::string NormalDN(std::string_view dn);

// The template with each {name} of the map replaced, in one pass: inserted
// values are never read again. Unknown placeholders stay as they are.
std::string fill(std::string_view tmpl, const std::map<std::string, std::string>& values);
// The groups and, up to depth levels (0 or less: 5), the groups that contain
// them; each once (ignoring case). Failed lookups are passed over.
std::vector<std::string> expandGroups(conn& c, const std::vector<std::string>& groups, int64_t depth);

}  // namespace kelb::ldap
