// What a `peers` entry says before anything is dialled: the link key, the
// scheme table with its default ports, the credentials, and the redaction of
// every URL and error text that reaches a log line or a status row.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

// The protocol a URL scheme selects.
enum class PeerKind {
  Stream,     // tcp, stcp
  StreamTLS,  // tls, ssl
  WS,         // ws, http
  WSS,        // wss, https
  UDP,        // udp
  Fed1,       // fed, federation
  Fed2,       // fed2, fedv2, federation2
};

// One parsed peer URL.
struct PeerTarget {
  PeerKind kind = PeerKind::Stream;
  std::string scheme;  // lower case, http and https already rewritten to ws and wss
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // the URL's, else the scheme's default; empty for UDP without one
  bool hasUserInfo = false;
  std::string user, password;  // percent-decoded
  std::string url;             // trimmed, scheme rewritten, otherwise as given
  // host:port with an IPv6 host in brackets.
  std::string address() const;
  bool tls() const { return kind == PeerKind::StreamTLS || kind == PeerKind::WSS; }
};

// The text of the unsupported-scheme failure for a lower-case scheme.
std::string unsupportedSchemeText(std::string_view scheme);

// Trims and parses a peer URL and applies the scheme table. Fails with the
// parse error, the unsupported-scheme text, a missing host or a port out of
// range; a UDP URL without a port is accepted here (the attempt fails).
Result<PeerTarget> parsePeerURL(std::string_view url);

// Every field of the entry joined with zero bytes: a change of any of them
// restarts the link.
std::string peerKey(const PeerConfig& p);

// The URL with the password of its user part removed and the values of the
// query keys that carry secrets (token, password, access_token, key)
// replaced; a text that does not parse is returned unchanged.
std::string redactURL(std::string_view url);

// An error text of a link with every secret of its entry replaced: the URL's
// password (as written and decoded), the secret query values, and the
// entry's `password`, `token` and `certPassword`.
std::string redactSecrets(std::string_view text, const PeerConfig& p);

// The user name and password a link signs in with: the URL's user part when
// it has one, else the entry's `username` and `password`.
struct PeerCredentials {
  std::string user, password;
};
PeerCredentials peerCredentials(const PeerTarget& t, const PeerConfig& p);

// The `direction` says receive-only ("in" in any letter case).
bool receiveOnly(const PeerConfig& p);

}  // namespace kelb::server
