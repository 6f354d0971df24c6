// The built-in versions of the checks that validateConfig borrows from the
// subsystems owning the settings.
#include <openssl/ssl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "server/frame/config_validate.hpp"
#include "server/frame/reply.hpp"
#include "server/meshtastic/keys.hpp"

namespace kelb::server {
namespace {

// Escapes only the quote and the backslash, so a"b comes out as "a\"b"; control characters pass
// through unchanged.
std::string quotedValue(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps empty parts: "a,,b" gives three parts and an empty string gives one, which lets validArea
// detect a missing or extra comma by counting. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Asks the linked OpenSSL which ciphers it knows instead of keeping a list here. The set is built
// on the first call and shared afterwards; lookups in it are case-sensitive.
const std::set<std::string>& cipherNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) return out;
    // Level 0 together with COMPLEMENTOFALL keeps weak and unencrypted suites in the list, since
    // this set answers whether a name exists, not whether it is a good choice.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    if (SSL* ssl = SSL_new(ctx)) {
      STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
      for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        // Both spellings go in, so TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 and
        // ECDHE-RSA-AES128-GCM-SHA256 are each accepted.
        if (const char* std = SSL_CIPHER_standard_name(c)) out.insert(std);
        out.insert(SSL_CIPHER_get_name(c));
      }
      // The cipher stack belongs to ssl, so the loop has to finish before this.
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    return out;
  }();
  return names;
}

}  // namespace

// Stops at the first bad value. Empty cipher and proxy lists and an empty minimum version pass.
Status validWebConfig(const WebConfig& web) {
  for (const auto& name : web.tlsCiphers) {
    std::string t(utf8::TrimSpace(name));
    if (!cipherNames().contains(t)) return Fail("unknown TLS cipher suite " + name);
  }
  std::string v;
  for (char c : web.tlsMinVersion) v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // After the upper-casing above, "tlsv1.2", "TLSv1.2" and "1.2" all end up as "1.2".
  if (v.starts_with("TLSV")) v.erase(0, 4);
  if (!v.empty() && v != "1.2" && v != "1.3") return Fail("tlsMinVersion must be 1.2 or 1.3");
  for (const auto& p : web.trustedProxies) {
    if (!isAddressBlock(p)) return Fail("trustedProxies: " + p + " is no IP address or network");
  }
  return Ok();
}

// A blank area is valid and means none was set; otherwise exactly four numbers are needed, in the
// order south, west, north, east.
Status validArea(std::string_view area) {
  std::string_view t = utf8::TrimSpace(area);
  if (t.empty()) return Ok();
  auto parts = split(t, ',');
  if (parts.size() != 4)
    return Fail("area must be south latitude, west longitude, north latitude, east longitude");
  double v[4];
  for (int i = 0; i < 4; ++i) {
    std::string_view p = utf8::TrimSpace(parts[static_cast<size_t>(i)]);
    // from_chars takes a minus sign but no plus sign, so "+47.5" has to lose its first character.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    // Requiring end to reach the end of the part rejects trailing text such as "47N". from_chars
    // also parses "inf" and "nan", hence the isfinite test.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || !std::isfinite(v[i])) {
      return Fail("area must contain four numbers");
    }
  }
  double south = v[0], west = v[1], north = v[2], east = v[3];
  // With south < north and west < east required, one outer limit per corner bounds all four
  // values. "47,5,55,15" passes; a box from 170 to -170 across the 180th meridian fails on west >=
  // east.
  if (south < -90 || north > 90 || south >= north || west < -180 || east > 180 || west >= east) {
    return Fail("area corners are out of range or in the wrong order");
  }
  return Ok();
}

std::string proto(const InputConfig& in) {
  std::string p = ascii::Lower(in.protocol);
  return p.empty() ? "tls" : p;
}

// An explicit mode wins, in lower case. Otherwise the default follows the protocol: an input with
// neither set resolves to tls and so to x509, while tcp gives anonymous.
std::string auth(const InputConfig& in) {
  std::string a = ascii::Lower(in.auth);
  if (!a.empty()) return a;
  const std::string p = proto(in);
  return (p == "tls" || p == "ssl" || p == "quic") ? "x509" : "anonymous";
}

// Protocol and auth are checked after their defaults are applied, so leaving them empty passes,
// but the messages quote the value as configured.
Status validateInput(const InputConfig& in) {
  if (utf8::TrimSpace(in.name).empty()) return Fail("an input needs a name");
  static const std::set<std::string> protos = {"tcp",  "stcp", "tls",   "ssl",
                                               "quic", "udp",  "mcast", "multicast"};
  if (!protos.contains(proto(in))) {
    return Failf("input {}: protocol {} is not supported; use tcp, stcp, tls, quic, udp or mcast", in.name,
                 quotedValue(in.protocol));
  }
  if (in.port < 1 || in.port > 65535) return Failf("input {}: port {} is out of range", in.name, in.port);
  // oauth is accepted although the message (which callers match) names the
  // four older modes only.
  static const std::set<std::string> auths = {"anonymous", "file", "ldap", "x509", "oauth"};
  if (!auths.contains(auth(in))) {
    return Failf("input {}: auth {} is not supported; use anonymous, file, ldap or x509", in.name,
                 quotedValue(in.auth));
  }
  if (auto st = validArea(in.area); !st) return Fail(st.error().Wrap("input " + in.name));
  return Ok();
}

// Runs the real key derivation and drops the keys, keeping only its error.
Status meshChannelKeys(const MeshtasticConfig& m) {
  auto t = meshKeys(m);
  if (!t) return std::unexpected(t.error());
  return Ok();
}

}  // namespace kelb::server
