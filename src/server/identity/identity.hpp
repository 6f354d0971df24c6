// Who a connection or request acts as. Made only by the Directory (or by the few
// places that build a fixed identity: control token, inputs, federation).
#pragma once

#include <memory>
#include <string>

#include "server/identity/group_mask.hpp"

struct x509_st;  // OpenSSL's X509, kept out of this header

namespace kelb::server {

// Shared read-only: a change of the account produces a new Identity instead of
// changing this one, so readers of In/Out need neither a copy nor a lock.
struct Identity {
  std::string Name;  // empty for the anonymous identity
  bool Admin = false;
  // How the identity was established: "password", "token", "ldap", "anonymous",
  // "cert", "session", "oauth", "control", "input", "federation".
  std::string Via;
  GroupMask In;   // write groups: what this identity sends carries them
  GroupMask Out;  // read groups: it receives what carries one of them
  // The client certificate that proved the identity (set by the transport or HTTP
  // layer on its own copy); null otherwise.
  std::shared_ptr<x509_st> Cert;
  bool Anon = false;
  std::string TokenID;  // id of the token used, for Via "token"
  bool Link = false;    // the account was made for a server-link invitation
  bool Plugin = false;  // the account is a server plugin's own
  // Made by the directory from a stored account (not a relay, an input, a
  // federation link or the control token): only such an identity is rebuilt
  // or closed when that account changes.
  bool Account = false;
};

using IdentityPtr = std::shared_ptr<const Identity>;

// The one visibility rule for what is addressed to a set of groups: nothing
// without an identity, everything for an administrator, else a read or a
// write group in common. Runs per item of every filtered listing: no
// allocation.
inline bool visibleTo(const Identity* id, const GroupMask& mask) {
  if (!id) return false;
  return id->Admin || id->Out.Intersects(mask) || id->In.Intersects(mask);
}
inline bool visibleTo(const IdentityPtr& id, const GroupMask& mask) {
  return visibleTo(id.get(), mask);
}

}  // namespace kelb::server
