/*
 * Interprets a peer entry without touching the network. parsePeerURL looks the scheme up in
 * kSchemes and fills a PeerTarget, from which peerCredentials then chooses the sign-in data.
 * peerKey flattens the entry into one string by which PeerManager tells whether a link has to be
 * restarted. redactURL and redactSecrets share secretKey and kMask, so the same query keys are
 * hidden in URLs and in error texts.
 */
#include "server/federation/peer_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelb::server {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool secretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys{"token", "password", "access_token", "key"};
  std::string k = ascii::Lower(key);
  return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end();
}

struct SchemeRow {
  std::string_view scheme;
  PeerKind kind;
  std::string_view port;    // default port; empty: the URL's
  std::string_view rename;  // the scheme dialled; empty: the same
};

// Schemes must be lower case and listed once, as parsePeerURL compares them with a lowered scheme
// and does not stop at the first match. A row without a port leaves PeerTarget::port empty when
// the URL has none. The array size has to grow with the table.
constexpr std::array<SchemeRow, 14> kSchemes{{
    {"tcp", PeerKind::Stream, "8087", ""},
    {"stcp", PeerKind::Stream, "8087", ""},
    {"tls", PeerKind::StreamTLS, "8089", ""},
    {"ssl", PeerKind::StreamTLS, "8089", ""},
    {"ws", PeerKind::WS, "", ""},
    {"http", PeerKind::WS, "", "ws"},
    {"wss", PeerKind::WSS, "", ""},
    {"https", PeerKind::WSS, "", "wss"},
    {"udp", PeerKind::UDP, "", ""},
    {"fed", PeerKind::Fed1, "9000", ""},
    {"federation", PeerKind::Fed1, "9000", ""},
    {"fed2", PeerKind::Fed2, "9001", ""},
    {"fedv2", PeerKind::Fed2, "9001", ""},
    {"federation2", PeerKind::Fed2, "9001", ""},
}};

// The search resumes behind the inserted mask. Otherwise a secret such as "x" would be found again
// inside "xxxxx" and the loop would never end. An empty secret matches at any position, hence the
// early return.
void replaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

}  // namespace

std::string PeerTarget::address() const {
  // A colon in the host means an IPv6 literal: ::1 with port 8087 gives [::1]:8087, where the port
  // could not be told apart without brackets.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Quotes the scheme so that odd input stays readable on one line: a newline becomes \x0a. The cast
// to unsigned char keeps bytes from 0x80 up from comparing as negative and being escaped as
// control characters.
std::string unsupportedSchemeText(std::string_view scheme) {
  std::string q = "\"";
  for (char c : scheme) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      q += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      q += c;
    }
  }
  q += '"';
  return fmt::format(
      "unsupported peer URL scheme {} (use tcp, tls, ws, wss, udp, fed for federation v1 or fed2 for "
      "federation v2)",
      q);
}

Result<PeerTarget> parsePeerURL(std::string_view text) {
  text = utf8::TrimSpace(text);
  auto u = boost::urls::parse_uri(text);
  if (!u) return Failf("invalid peer URL: {}", u.error().message());
  PeerTarget t;
  t.scheme = ascii::Lower(u->scheme());
  const SchemeRow* row = nullptr;
  for (const auto& r : kSchemes) {
    if (r.scheme == t.scheme) row = &r;
  }
  if (!row) return Fail(unsupportedSchemeText(t.scheme));
  t.kind = row->kind;
  boost::urls::url v(*u);
  if (!row->rename.empty()) {
    t.scheme = std::string(row->rename);
    v.set_scheme(t.scheme);
  }
  t.host = u->host_address();
  if (t.host.empty()) return Fail("invalid peer URL: no host");
  // "h:x" leaves the x outside the authority: only a path may follow it.
  if (std::string_view path = u->encoded_path(); !path.empty() && path.front() != '/')
    return Fail("invalid peer URL: the port is not a number");
  if (u->has_port() && !u->port().empty()) {
    std::string_view p = u->port();
    unsigned n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || end != p.data() + p.size() || n == 0 || n > 65535)
      return Failf("invalid peer URL: port {} out of range", p);
    t.port = std::string(p);
  } else {
    t.port = std::string(row->port);
  }
  if (u->has_userinfo()) {
    t.hasUserInfo = true;
    t.user = u->user();
    t.password = u->password();
  }
  t.url = std::string(v.buffer());
  return t;
}

// A field added to PeerConfig must be added here as well, or Reload will keep the old link running
// after a change to it. The order of groups counts. The key contains the passwords and the token,
// so it must stay out of logs and status rows.
std::string peerKey(const PeerConfig& p) {
  std::string groups;
  for (std::size_t i = 0; i < p.groups.size(); ++i) {
    if (i) groups += ',';
    groups += p.groups[i];
  }
  const std::array<std::string_view, 15> parts{p.name,
                                               p.url,
                                               p.direction,
                                               groups,
                                               p.username,
                                               p.password,
                                               p.certFile,
                                               p.certPassword,
                                               p.trustFile,
                                               p.insecure ? "true" : "false",
                                               p.protocol,
                                               p.noPresence ? "true" : "false",
                                               p.area,
                                               p.token,
                                               p.enabled ? "true" : "false"};
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps neighbouring fields apart: "ab" followed by "c" differs from "a"
    // followed by "bc".
    if (i) key += '\0';
    key += parts[i];
  }
  return key;
}

std::string redactURL(std::string_view text) {
  auto u = boost::urls::parse_uri(utf8::TrimSpace(text));
  if (!u) return std::string(text);
  boost::urls::url v(*u);
  bool changed = false;
  if (v.has_password()) {
    v.remove_password();
    changed = true;
  }
  if (v.has_query()) {
    std::string q;
    bool secret = false;
    for (auto p : v.encoded_params()) {
      if (!q.empty()) q += '&';
      q += std::string_view(p.key);
      if (!p.has_value) continue;
      q += '=';
      // The key is decoded before the comparison, so %74oken counts as token. The query
      // token=abc&x=1 becomes token=xxxxx&x=1; the other pairs keep their encoding.
      if (secretKey(p.key.decode())) {
        q += kMask;
        secret = true;
      } else {
        q += std::string_view(p.value);
      }
    }
    if (secret) {
      v.set_encoded_query(q);
      changed = true;
    }
  }
  // With nothing to hide the caller gets its own text back, surrounding spaces included.
  if (!changed) return std::string(text);
  return std::string(v.buffer());
}

std::string redactSecrets(std::string_view text, const PeerConfig& p) {
  std::vector<std::string> secrets{p.password, p.token, p.certPassword};
  if (auto u = boost::urls::parse_uri(utf8::TrimSpace(p.url))) {
    if (u->has_password()) {
      // Both spellings are needed, since an error text may quote the URL with p%40ss or the
      // decoded p@ss.
      secrets.emplace_back(u->encoded_password());
      secrets.emplace_back(u->password());
    }
    for (auto q : u->encoded_params()) {
      if (!q.has_value || !secretKey(q.key.decode())) continue;
      secrets.emplace_back(std::string_view(q.value));
      secrets.push_back(q.value.decode());
    }
  }
  // Longest first, so that a secret holding another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& s : secrets) replaceAll(out, s);
  return out;
}

PeerCredentials peerCredentials(const PeerTarget& t, const PeerConfig& p) {
  if (t.hasUserInfo) return {t.user, t.password};
  return {p.username, p.password};
}

bool receiveOnly(const PeerConfig& p) {
  return ascii::Lower(utf8::TrimSpace(p.direction)) == "in";
}

}  // namespace kelb::server
