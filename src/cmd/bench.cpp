// The bench command: its options, TLS settings, the position event, the
// latency of a delivered copy and the report. The clients themselves run in
// bench_run.cpp.
#include "cmd/bench.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "cmd/bench_stream.hpp"
#include "cot/event.hpp"
#include "pki/cert.hpp"
#include "pki/pkcs12.hpp"
#include "takproto/codec.hpp"

namespace kelb::cmd {

namespace {

using namespace std::chrono_literals;

// Used for the --cert file and the --trust file alike when their password option is empty.
constexpr std::string_view kDefaultPassword = "plumfern";

// Flushes after each piece, so that the opening line shows while the test still runs, even when
// stdout is a pipe and would be buffered in blocks.
void printNow(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Failf("open {}: {}", path, lowerFirst(std::strerror(errno)));
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may set errno itself and so change the reason in the message.
  const int err = errno;
  std::fclose(f);
  if (bad) return Failf("read {}: {}", path, lowerFirst(std::strerror(err)));
  return data;
}

// A whole decimal number as Go's Atoi reads it (an optional sign, digits).
std::optional<int64_t> atoi64(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is removed first; the next test then
  // refuses a second one.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: from_chars stops without an error at the first character it cannot use,
  // so "80x" yields 80 and only p shows the rest.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
std::optional<Nanos> parseUnits(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit, with or without a sign.
  if (s == "0") return Nanos(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, uint64_t> units[] = {
      {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
  };
  // 2^63 is one more than the largest int64_t and just the magnitude of the smallest, so a total
  // may reach it only with a minus sign, which is settled after the loop.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t total = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before the multiplication, so that v * 10 plus a digit cannot wrap around in 64
      // bits.
      if (v > (kLimit - 1) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && digit(s[j]); ++j) {
        // Fraction digits that no longer fit in f are still consumed but add nothing; scale stops
        // growing with f, so the value read so far stays right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::nullopt;
    // A unit name runs up to the next digit or point, which is how "1h30m" splits into two terms.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !digit(s[k])) ++k;
    if (k == 0) return std::nullopt;
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const auto& [name, mult] : units)
      if (name == u) unit = mult;
    if (unit == 0) return std::nullopt;
    // Dividing the limit instead of multiplying v finds the overflow before it happens.
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 ns joins the 3.6e12 of the
      // whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // 2^63 has no positive int64_t to negate, so the smallest value is returned directly.
  if (neg) return Nanos(total == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
  if (total > kLimit - 1) return std::nullopt;
  return Nanos(static_cast<int64_t>(total));
}

// The fraction digits of v / 10^prec without trailing zeros ("" when none).
std::string fraction(uint64_t& v, int prec) {
  char digits[16];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto d = static_cast<char>('0' + v % 10);
    // Digits come off the low end, so the zeros met before the first other digit are the trailing
    // ones and are left out. With v 1500000 and prec 6, five zeros go, ".5" is returned and v is
    // left as 1, the whole part for the caller.
    print = print || d != '0';
    if (print) digits[n++] = d;
    v /= 10;
  }
  if (!print) return {};
  std::string out = ".";
  for (int i = n - 1; i >= 0; --i) out.push_back(digits[i]);
  return out;
}

bool isIP(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Keeps the first error of the run and ignores later ones. The flag turns true before the text is
// written, so firstErr must be read under mu and not on the strength of hasErr alone.
void BenchStats::recordErr(const std::string& err) {
  bool expected = false;
  std::lock_guard lk(mu);
  if (hasErr.compare_exchange_strong(expected, true)) firstErr = err;
}

// Counts every failure, while the text is kept for the first error only. The relaxed add orders no
// other memory; the text relies on the lock in recordErr.
void BenchStats::fail(const std::string& err) {
  failed.fetch_add(1, std::memory_order_relaxed);
  recordErr(err);
}

// A bare number is tried first and means seconds: "2.5" gives 2500000000 ns. "2.5s" fails
// parseFloat because of its last letter and goes on to parseUnits. Empty text gives def, which is
// not range-checked here.
Result<Nanos> parseBenchDuration(std::string_view s, Nanos def) {
  if (s.empty()) return def;
  if (auto f = parseFloat(s)) {
    const double ns = *f * 1e9;
    // from_chars also reads "inf" and "nan", and casting a double outside the range of int64_t is
    // undefined, so both are refused before the cast. The bound is 2^63, itself excluded on either
    // side.
    if (!std::isfinite(ns) || ns >= 9.2233720368547758e18 || ns <= -9.2233720368547758e18)
      return Fail("bench: duration out of range");
    return Nanos(static_cast<int64_t>(ns));
  }
  if (auto d = parseUnits(s)) return *d;
  return Failf("bench: invalid duration {}", quote(s));
}

std::string formatDuration(Nanos d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negates in unsigned arithmetic, so that the smallest int64_t, which has no positive
  // counterpart, still gets its magnitude of 2^63.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000) {
    int prec;
    std::string_view unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before the format call, because it takes the fraction digits off u and leaves the
    // whole part there.
    std::string frac = fraction(u, prec);
    out = fmt::format("{}{}{}", u, frac, unit);
  } else {
    // For 90.5 s the fraction ".5" comes off first and u becomes 90; then secs is 30 and one
    // minute is left, which gives "1m30.5s".
    std::string frac = fraction(u, 9);
    const uint64_t secs = u % 60;
    u /= 60;
    if (u > 0) {
      const uint64_t mins = u % 60;
      u /= 60;
      if (u > 0) {
        out = fmt::format("{}h{}m{}{}s", u, mins, secs, frac);
      } else {
        out = fmt::format("{}m{}{}s", mins, secs, frac);
      }
    } else {
      out = fmt::format("{}{}s", secs, frac);
    }
  }
  return neg ? "-" + out : out;
}

// Rounds to the nearest multiple of m, halves away from zero: 1250us by 100us leaves r = 50us,
// twice which is not below 100us, so the result is 1300us, and -1250us becomes -1300us. An m of
// zero or less leaves d as it is.
Nanos roundDuration(Nanos d, Nanos m) {
  if (m.count() <= 0) return d;
  const int64_t x = d.count(), q = m.count();
  int64_t r = x % q;
  if (x < 0) {
    r = -r;
    if (r + r < q) return Nanos(x + r);
    if (int64_t d1 = x - q + r; d1 < x) return Nanos(d1);
    return Nanos(std::numeric_limits<int64_t>::min());
  }
  if (r + r < q) return Nanos(x - r);
  if (int64_t d1 = x + q - r; d1 > x) return Nanos(d1);
  return Nanos(std::numeric_limits<int64_t>::max());
}

// Builds one position as XML and writes the send time into the t attribute of __bench.
// benchLatency and benchLatencyAt read that number back from a delivered copy, so element,
// attribute and kBenchMarker must change together.
std::string benchEvent(std::string_view uid, std::string_view callsign, int64_t sendUnixNs, double lat,
                       double lon) {
  const cot::Time now = cot::Time::FromUnixNanos(sendUnixNs);
  cot::Event ev;
  ev.Version = "2.0";
  ev.UID = std::string(uid);
  ev.Type = "a-f-G-U-C";
  ev.How = "m-g";
  ev.Time = now;
  ev.Start = now;
  ev.Stale = now + 120s;
  ev.Point = cot::Point{lat, lon, 0, 10, 10};
  ev.Detail().AddNew("contact", "callsign", callsign);
  ev.Detail().AddNew("__group", "name", "Cyan", "role", "Team Member");
  // The longest int64_t takes 20 characters with its sign, so to_chars always fits. It writes no
  // NUL, hence the length from end.
  char t[24];
  auto [end, ec] = std::to_chars(t, t + sizeof t, sendUnixNs);
  ev.Detail().AddNew("__bench", "t", std::string_view(t, static_cast<size_t>(end - t)));
  std::string buf;
  buf.reserve(512);
  ev.AppendXML(buf);
  return buf;
}

namespace {

// The send time after the marker, when the text up to the next quote is a
// signed 64-bit decimal number.
std::optional<int64_t> markerTimeAt(std::string_view msg, size_t at) {
  // at is the offset of the marker itself, and the number must begin straight after it.
  const size_t from = at + kBenchMarker.size();
  const size_t q = msg.find('"', from);
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view num = msg.substr(from, q - from);
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  if (num.empty() || num[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}

// Looks at the first marker only; when no number follows it, later ones are not tried.
std::optional<int64_t> markerTime(std::string_view msg) {
  const size_t at = msg.find(kBenchMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return markerTimeAt(msg, at);
}

// The full reading of a TakMessage: the t of the first __bench directly
// under the detail.
std::optional<int64_t> protoTime(std::string_view msg) {
  auto ev = takproto::UnmarshalEvent(msg);
  if (!ev) return std::nullopt;
  const xmltree::Node* b = ev->Detail().Child("__bench");
  if (!b) return std::nullopt;
  // Puts the decoded attribute back into the marker's spelling, so that the same number check
  // serves both ways of reading.
  std::string wrapped(kBenchMarker);
  wrapped += b->Attr("t");
  wrapped += '"';
  return markerTime(wrapped);
}

}  // namespace

BenchLatency benchLatency(bool proto, std::string_view msg, int64_t nowNs, int64_t connectNs) {
  std::optional<int64_t> sent;
  if (proto) {
    // The detail's XML part travels as text inside the message, so an element
    // that is not named in the bytes is not there, and the usual spelling of
    // ours is read in place; anything else takes the full decoding.
    if (msg.find("__bench") == std::string_view::npos) return {};
    sent = markerTime(msg);
    if (!sent) sent = protoTime(msg);
  } else {
    sent = markerTime(msg);
  }
  // A copy sent before this client connected is left out, since its age would include time when
  // the client was not there to receive it. Both times are Unix nanoseconds, so sender and
  // receiver need clocks that agree.
  if (!sent || *sent < connectNs) return {};
  return {Nanos(nowNs - *sent), true};
}

// For a caller that already knows where the marker stands: it skips the search but keeps the rule
// on connectNs.
BenchLatency benchLatencyAt(std::string_view xml, size_t marker, int64_t nowNs, int64_t connectNs) {
  const std::optional<int64_t> sent = markerTimeAt(xml, marker);
  if (!sent || *sent < connectNs) return {};
  return {Nanos(nowNs - *sent), true};
}

// Nearest rank as an index: n = 10 and p = 0.95 give 9.5, rounded up to rank 10, index 9. A p of 0
// would give -1 and is clamped to 0. n must be at least 1, because clamp needs its lower bound not
// above the upper; nearestRank answers 0 for an empty list first.
size_t nearestIndex(size_t n, double p) {
  const auto i = static_cast<int64_t>(std::ceil(static_cast<double>(n) * p)) - 1;
  return static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(n) - 1));
}

int64_t nearestRank(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[nearestIndex(sorted.size(), p)];
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Makes the TLS settings from the options. The trusted roots are the CA certificates of the --cert
// file unless --trust names others, and a client certificate is required even with --insecure.
Result<std::shared_ptr<BenchTLS>> benchTLS(const Args& a) {
  auto t = std::make_shared<BenchTLS>();
  t->serverName = a.val("host").empty() ? "127.0.0.1" : a.val("host");
  const bool insecure = a.on("insecure");
  t->verify = !insecure;

  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Fail("bench: cannot make a TLS context");
  auto ctx = std::make_shared<pki::SslContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);

  std::vector<pki::Certificate> roots;
  bool haveClient = false;
  if (const std::string certFile = a.val("cert"); !certFile.empty()) {
    auto data = readFile(certFile);
    if (!data) return std::unexpected(data.error());
    std::string pw = a.val("cert-password");
    if (pw.empty()) pw = kDefaultPassword;
    auto p12 = pki::DecodePKCS12(*data, pw);
    if (!p12) return Failf("{}: {}", certFile, p12.error().message());
    if (!p12->Key || !p12->Cert) return Failf("{}: no private key and certificate in the file", certFile);
    if (SSL_CTX_use_certificate(raw, p12->Cert.native()) != 1 ||
        SSL_CTX_use_PrivateKey(raw, p12->Key.native()) != 1 || SSL_CTX_check_private_key(raw) != 1)
      return Failf("{}: the key does not fit the certificate", certFile);
    for (const auto& c : p12->Certs) {
      if (c == p12->Cert) continue;
      // CA certificates in the user's file become roots for checking the server; the others are
      // sent along as part of the client's own chain. add1 takes its own reference, so p12 may go
      // away afterwards.
      if (c.IsCA()) {
        roots.push_back(c);
      } else {
        SSL_CTX_add1_chain_cert(raw, c.native());
      }
    }
    haveClient = true;
  }
  // With --insecure the trust file is not even opened, so a wrong path there goes unreported.
  if (const std::string trustFile = a.val("trust"); !trustFile.empty() && !insecure) {
    auto data = readFile(trustFile);
    if (!data) return std::unexpected(data.error());
    std::string pw = a.val("trust-password");
    if (pw.empty()) pw = kDefaultPassword;
    // The trust file replaces the roots found in the client's .p12 and does not add to them.
    roots.clear();
    if (auto p12 = pki::DecodePKCS12(*data, pw)) {
      roots = p12->Certs;
      if (p12->Cert) roots.push_back(p12->Cert);
    } else {
      // PEM is tried only after PKCS #12 has failed, so a wrong password for a .p12 also ends in
      // the message below.
      auto pem = pki::ParseCertPEM(*data);
      if (!pem || pem->empty()) return Failf("{}: not a PEM or .p12 trust store", trustFile);
      roots = std::move(*pem);
    }
  }
  if (!haveClient) {
    return Fail(
        "TLS needs a client certificate: pass --cert USER.p12 (the .p12 in the connection package of GET "
        "/api/package) or use "
        "plain TCP");
  }
  if (insecure) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    // Only the roots named here: never the system's.
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to each certificate, and the context then takes over the
    // store, so neither is freed here.
    for (const auto& r : roots) X509_STORE_add_cert(store, r.native());
    SSL_CTX_set_cert_store(raw, store);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // The chain check alone would accept any certificate issued under the roots, whatever host it
    // names. Addresses need a call of their own, because they are matched against the IP entries
    // of a certificate and not its DNS names.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(raw);
    if (isIP(t->serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, t->serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, t->serverName.c_str(), t->serverName.size());
    }
  }
  t->ctx = std::move(ctx);
  return t;
}

Result<BenchOptions> benchOptions(const Args& a) {
  BenchOptions o;
  // Naming a client certificate turns TLS on by itself, which also changes the default port below.
  const bool tls = a.on("tls") || !a.val("cert").empty();
  if (!a.val("host").empty()) o.host = a.val("host");
  o.port = tls ? "8089" : "8087";
  if (const std::string p = a.val("port"); !p.empty()) {
    auto v = atoi64(p);
    if (!v || *v < 1 || *v > 65535) return Failf("--port {} is not a port number", quote(p));
    // Written back from the number, so "+8087" or "08087" becomes plain "8087" in the address.
    o.port = std::to_string(*v);
  }
  if (const std::string c = a.val("clients"); !c.empty()) {
    auto v = atoi64(c);
    if (!v || *v < 1 || *v > 100000) return Fail("--clients must be between 1 and 100000");
    o.clients = static_cast<int>(*v);
  }
  auto every = parseBenchDuration(a.val("every"), std::chrono::seconds(1));
  if (!every || *every < 10ms) return Fail("--every must be at least 0.01 seconds");
  o.every = *every;
  auto duration = parseBenchDuration(a.val("duration"), std::chrono::seconds(30));
  if (!duration || *duration < 1s) return Fail("--duration must be at least 1 second");
  o.duration = *duration;
  // 20 ms for each client, but at most a quarter of the test: 100 clients get 2 s, while 1000 in a
  // 30 s test would get 20 s and are held to 7.5 s. It needs clients and duration, so both are
  // read first.
  const Nanos ramp = std::min<Nanos>(Nanos(20ms) * o.clients, o.duration / 4);
  auto r = parseBenchDuration(a.val("ramp"), ramp);
  // A ramp of zero is allowed; one as long as the test would leave no time after it.
  if (!r || r->count() < 0 || *r >= o.duration) return Fail("--ramp must be shorter than --duration");
  o.ramp = *r;
  // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
  // port.
  o.addr = o.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", o.host, o.port)
                                                 : fmt::format("{}:{}", o.host, o.port);
  if (tls) {
    auto t = benchTLS(a);
    if (!t) return std::unexpected(t.error());
    o.tls = std::move(*t);
  }
  o.out = printNow;
  return o;
}

void printBench(const std::function<void(std::string_view)>& out, const BenchResult& r) {
  const double secs = std::chrono::duration<double>(r.elapsed).count();
  // Shown to a tenth of a millisecond: 12345678 ns rounds to 12300000 and prints as "12.3ms".
  auto ms = [](Nanos d) { return formatDuration(roundDuration(d, 100us)); };
  std::string s = "\n";
  s += fmt::format("Clients     {} connected of {}", r.connected, r.clients);
  if (r.failed > 0 || r.dropped > 0)
    s += fmt::format(", {} could not connect, {} disconnected early", r.failed, r.dropped);
  s += "\n";
  s += fmt::format("Connect     {} median\n", ms(r.connectMedian));
  s += fmt::format("Sent        {} positions ({:.0f} per second)\n", r.sent,
                   static_cast<double>(r.sent) / secs);
  s += fmt::format("Delivered   {} copies ({:.0f} per second)", r.received,
                   static_cast<double>(r.received) / secs);
  // Without an expected count there is no share to work out, and the division by it is skipped.
  if (r.expected > 0)
    s += fmt::format(", {:.1f}% of the {:.0f} expected if every client sees every other one online",
                     100 * static_cast<double>(r.received) / r.expected, r.expected);
  s += "\n";
  if (r.received > 0)
    s += fmt::format("Latency     {} median, {} p95, {} p99, {} max\n", ms(r.p50), ms(r.p95), ms(r.p99),
                     ms(r.max));
  if (!r.firstErr.empty()) {
    s += fmt::format("First error {}\n", r.firstErr);
    const std::string& e = r.firstErr;
    // The hint is given only when clients failed to connect and the first error reads like a
    // refused or closed connection; the test is on the words of that text, so changing error texts
    // can silence it.
    if (r.failed > 0 && (e.find("reset") != std::string::npos || e.find("refused") != std::string::npos ||
                         e.find("EOF") != std::string::npos))
      s += "            The server may be limiting connections per address; raise it with 'kelb-tak config "
           "set "
           "limits.maxPerIP 0' while testing.\n";
  }
  // Below half of the expected copies a cause is suggested: with 1000 expected, 499 bring the hint
  // and 500 do not.
  if (r.expected > 0 && static_cast<double>(r.received) < r.expected / 2)
    s += "            Fewer copies than expected usually means the clients are in different groups, or "
         "anonymous "
         "TCP is off.\n";
  out(s);
}

// Runs the test between an opening line and the report. The report is printed before the outcome
// is judged, so its counts and first error are seen even when the command fails.
Status cmdBench(const Args& a) {
  auto o = benchOptions(a);
  if (!o) return std::unexpected(o.error());
  o->out(fmt::format("Load test: {} clients over {} to {}, each sending a position every {} for {}.\n",
                     o->clients, o->tls ? "TLS" : "TCP", o->addr, formatDuration(o->every),
                     formatDuration(o->duration)));
  BenchResult r = runBench(*o);
  printBench(o->out, r);
  // Must come before the next test, which would also hold when nobody connected (dropped 0 of 0,
  // nothing received) and give the wrong reason.
  if (r.connected == 0) return Fail("no client could connect");
  // Every connection closed under the running test measured nothing: with
  // TLS 1.3 this is how a server refusing the client certificate shows.
  if (r.dropped >= r.connected && r.received == 0) return Fail("every client was disconnected early");
  return Ok();
}

}  // namespace kelb::cmd
