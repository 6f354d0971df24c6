/*
 * Does the RTSP client's work on text: taking apart the URL to dial, answering sign-in challenges
 * and forming track URLs. answerChallenge picks Digest or Basic and returns a function that
 * produces the Authorization value for a given request. For Digest it reads the challenge through
 * digestParams and splitQuoted and hashes with md5hex. The returned function owns copies of its
 * inputs, so it does not depend on the challenge text.
 */
#include "media/rtsp_client.hpp"

#include <openssl/evp.h>

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "json/writer.hpp"
#include "media/rtsp_message.hpp"
#include "media/rtsp_server.hpp"
#include "media/text.hpp"

namespace kelb::media {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Values that go into our own header between quotes.
bool cleanValue(std::string_view v) {
  // A quote or backslash could end or alter the quoted string and a control character could break
  // the header line; bytes from 0x80 up pass.
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string basicValue(std::string_view user, std::string_view password) {
  std::string out = "Basic ";
  json::AppendBase64(out, std::string(user) + ":" + std::string(password));
  return out;
}

}  // namespace

std::string md5hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // MD5 gives 16 bytes, hence 32 lower-case hex digits.
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::vector<std::string> splitQuoted(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    // Quotes stay in the part and backslash escapes are not recognised. The text
    // realm="a,b",nonce="c" gives two parts, and empty input gives one empty part.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(std::move(cur));
  return out;
}

std::map<std::string, std::string> digestParams(std::string_view s) {
  std::map<std::string, std::string> out;
  for (const std::string& part : splitQuoted(s)) {
    std::string_view p = trim(part);
    // Splitting at the first equals sign keeps later ones in the value, as in a nonce ending in
    // "==". Parts without one are skipped, and a repeated name keeps its last value.
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = p.substr(eq + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    out[lower(trim(p.substr(0, eq)))] = std::string(v);
  }
  return out;
}

Result<AuthValue> answerChallenge(std::string_view challenge, bool hasUser, std::string_view user,
                                  std::string_view password) {
  if (!hasUser) return Fail(ErrSignInRequired);
  std::string_view digest;
  bool haveDigest = false, basic = false;
  for (std::string_view line : split(challenge, '\n')) {
    line = trim(line);
    if (startsWithFold(line, "digest ")) {
      // Seven is the length of "digest " with its space. Of several Digest lines the last one
      // counts.
      digest = line.substr(7);
      haveDigest = true;
    } else if (startsWithFold(line, "basic")) {
      basic = true;
    }
  }
  if (haveDigest && !trim(digest).empty()) {
    auto p = digestParams(digest);
    // Indexing gives an empty string for a parameter the challenge lacks, and an empty opaque is
    // left out of the answer.
    std::string realm = p["realm"], nonce = p["nonce"], opaque = p["opaque"];
    if (!cleanValue(realm) || !cleanValue(nonce) || !cleanValue(opaque)) return Fail(ErrBadChallenge);
    bool qop = false;
    // An offer of "auth,auth-int" selects auth; without auth the older response form, with no
    // counter, is used.
    for (std::string_view item : split(p["qop"], ',')) {
      if (trim(item) == "auth") qop = true;
    }
    // Each use of a nonce needs a higher count, starting at 00000001. The shared pointer lets
    // copies of the returned function continue the same count.
    auto counter = std::make_shared<std::uint32_t>(0);
    std::string u(user), pw(password);
    return AuthValue([=](std::string_view method, std::string_view uri) {
      std::string ha1 = md5hex(fmt::format("{}:{}:{}", u, realm, pw));
      std::string ha2 = md5hex(fmt::format("{}:{}", method, uri));
      std::string out =
          fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}")", u, realm, nonce, uri);
      if (qop) {
        std::string nc = fmt::format("{:08x}", ++*counter);
        std::string cn = newID(8);
        out += fmt::format(R"(, response="{}", qop=auth, nc={}, cnonce="{}")",
                           md5hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cn, ha2)), nc, cn);
      } else {
        out += fmt::format(R"(, response="{}")", md5hex(fmt::format("{}:{}:{}", ha1, nonce, ha2)));
      }
      if (!opaque.empty()) out += fmt::format(R"(, opaque="{}")", opaque);
      return out;
    });
  }
  // A blank challenge is answered with Basic as well; its value is the same for every request, so
  // it is built once.
  if (basic || trim(challenge).empty()) {
    std::string v = basicValue(user, password);
    return AuthValue([v](std::string_view, std::string_view) { return v; });
  }
  return Fail(ErrSignInRequired);
}

Result<DialTarget> dialTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("parse {}: {}", quote(url), u.error().message());
  DialTarget t;
  t.scheme = lower(u->scheme());
  if (t.scheme != "rtsp" && t.scheme != "rtsps") {
    return Failf("unsupported scheme {}, use rtsp or rtsps", quote(u->scheme()));
  }
  t.host = std::string(u->encoded_host_address());
  t.port =
      u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.scheme == "rtsps" ? "322" : "554");
  // The host has no brackets here, and a colon in it means IPv6: "::1" with port 322 becomes
  // "[::1]:322".
  t.address = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  return t;
}

std::string withoutUserinfo(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // A URL that does not parse comes back unchanged.
  if (!u || !u->has_userinfo()) return std::string(url);
  boost::urls::url copy(*u);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

std::string trackURL(std::string_view base, const Track& t) {
  if (t.Control.empty() || t.Control == "*") return std::string(base);
  if (t.Control.find("://") != std::string::npos) return t.Control;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + t.Control;
}

}  // namespace kelb::media
