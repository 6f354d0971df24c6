// The JSON form of the management API's user record.
#pragma once

#include "json/codec.hpp"
#include "server/ldapmgmt/ldapmgmt.hpp"

template <>
struct kelb::json::Describe<kelb::server::takLdapUser> {
  using T = kelb::server::takLdapUser;
  static constexpr auto fields() {
    return std::tuple{json::field("dn", &T::DN, json::omitempty),
                      json::field("commonName", &T::CommonName),
                      json::field("givenName", &T::GivenName),
                      json::field("surname", &T::Surname),
                      json::field("email", &T::Email),
                      json::field("description", &T::Description),
                      json::field("uid", &T::UID),
                      json::field("password", &T::Password, json::omitempty),
                      json::field("callSign", &T::CallSign),
                      json::field("role", &T::Role),
                      json::field("color", &T::Color),
                      json::field("groups", &T::Groups),
                      json::field("pwdAccountLockedTime", &T::Locked, json::omitempty)};
  }
};

namespace kelb::server {

// A record as a reply carries it: groups always an array, never a password.
inline takLdapUser replyUser(takLdapUser u) {
  u.Password.clear();
  if (!u.Groups) u.Groups.emplace();
  return u;
}

}  // namespace kelb::server
