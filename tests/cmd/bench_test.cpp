// The load benchmark against a real server on 127.0.0.1: plain TCP and TLS
// with a certificate from the server's own CA, and the ways a run goes wrong
// (nothing listening, a foreign certificate, a server that hangs up, bad
// options), besides the pieces a report is made of.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/bench.hpp"
#include "cmd/cmd.hpp"
#include "cmd/proc.hpp"
#include "cot/event.hpp"
#include "pki/pki.hpp"
#include "server/frame/config.hpp"
#include "server/core/server.hpp"
#include "takproto/codec.hpp"

namespace kelb::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunBin;

const Command& benchCommand() {
  return *findCommand("bench");
}

// Takes the path of a command line: the command's own lists say which flags take a value, then
// benchOptions checks them. A parse error and an option error come back the same way, so the tests
// need not tell them apart.
Result<BenchOptions> options(std::vector<std::string> argv) {
  auto a = parseArgs(argv, benchCommand().values, benchCommand().bools);
  if (!a) return std::unexpected(a.error());
  return benchOptions(*a);
}

// The stream is a temporary, closed at the end of the statement, so the file is complete when the
// function returns. Binary mode keeps the bytes of a .p12 as they are.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Collects what a run prints, from the progress thread too.
struct Output {
  std::mutex mu;
  std::string text;
  // The function holds a pointer to this Output, so the Output must outlive the run. mu guards the
  // appends; the tests read text only after runBench has returned.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      text.append(s);
    };
  }
};

// --- the pieces

TEST(BenchDuration, ParseAndFormat) {
  struct Case {
    std::string in;
    int64_t ns;  // -1: error
  };
  // A bare number is in seconds, with a sign, fraction or exponent allowed, while units may be
  // chained, as in 1h30m. Empty text gives the fallback passed below, 7 ns. A value too large for
  // the count, such as 1e300, is an error rather than a wrapped number.
  const Case cases[] = {
      {"", 7},
      {"1", 1000000000},
      {"0.01", 10000000},
      {"1.5", 1500000000},
      {"1.0000000019", 1000000001},  // beyond whole nanoseconds: cut
      {"+2", 2000000000},
      {"-1", -1000000000},
      {"1e-3", 1000000},
      {"10ms", 10000000},
      {"500ms", 500000000},
      {"2m", 120000000000},
      {"1h30m", 5400000000000},
      {"1.5s", 1500000000},
      {"3\xc2\xb5s", 3000},
      {"abc", -1},
      {"5x", -1},
      {"s", -1},
      {"1 s", -1},
      {"inf", -1},
      {"nan", -1},
      {"1e300", -1},
  };
  for (const auto& c : cases) {
    auto d = parseBenchDuration(c.in, Nanos(7));
    if (c.ns == -1) {
      EXPECT_FALSE(d) << c.in;
    } else {
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(d->count(), c.ns) << c.in;
    }
  }
  // Zero units are kept after a larger one, so 120 s prints as 2m0s, while trailing zeros of a
  // fraction go, so 1500000000 ns prints as 1.5s.
  const std::pair<int64_t, std::string> shown[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {1200000, "1.2ms"},
      {10000000, "10ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {30000000000, "30s"},
      {90000000000, "1m30s"},
      {120000000000, "2m0s"},
      {3661000000000, "1h1m1s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& [ns, text] : shown) EXPECT_EQ(formatDuration(Nanos(ns)), text) << ns;
  // Rounds to the nearest multiple, halves upwards: 1234567 ns is about 12.3 steps of 100 µs and
  // gives 12, 1250000 is 12.5 and gives 13, and 40000 is 0.4 and gives 0.
  EXPECT_EQ(roundDuration(Nanos(1234567), 100us), Nanos(1200000));
  EXPECT_EQ(roundDuration(Nanos(1250000), 100us), Nanos(1300000));
  EXPECT_EQ(roundDuration(Nanos(40000), 100us), Nanos(0));
}

TEST(BenchOptions, CheckedInOrderWithTheirMessages) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: accepted
  };
  // Options are checked in a fixed order: with port 0 and clients 0 both wrong, the port is named.
  // The bounds of 100000 clients and 0.01 s pass, but a ramp equal to the duration is refused.
  // Text that is no number gets the same message as a number out of range.
  const Case cases[] = {
      {{"--clients", "0"}, "--clients must be between 1 and 100000"},
      {{"--clients", "100001"}, "--clients must be between 1 and 100000"},
      {{"--clients", "many"}, "--clients must be between 1 and 100000"},
      {{"--clients", "100000"}, ""},
      {{"--port", "x"}, "--port \"x\" is not a port number"},
      {{"--port", "65536"}, "--port \"65536\" is not a port number"},
      {{"--port", "0", "--clients", "0"}, "--port \"0\" is not a port number"},
      {{"--every", "0.009"}, "--every must be at least 0.01 seconds"},
      {{"--every", "9ms"}, "--every must be at least 0.01 seconds"},
      {{"--every", "soon"}, "--every must be at least 0.01 seconds"},
      {{"--every", "0.01"}, ""},
      {{"--every", "10ms"}, ""},
      {{"--duration", "0.5"}, "--duration must be at least 1 second"},
      {{"--duration", "1", "--ramp", "1"}, "--ramp must be shorter than --duration"},
      {{"--ramp", "-1"}, "--ramp must be shorter than --duration"},
      {{"--ramp", "0"}, ""},
      {{"--tls"},
       "TLS needs a client certificate: pass --cert USER.p12 (the .p12 in the connection package of GET /api/package) or use "
       "plain TCP"},
      {{"--tls", "--cert", "/nonexistent/u.p12"}, "open /nonexistent/u.p12: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto o = options(c.argv);
    const std::string label = fmt::format("{}", fmt::join(c.argv, " "));
    if (c.error.empty()) {
      // The message is built only when the expectation fails, so o.error() is not read on a
      // success.
      EXPECT_TRUE(o) << label << ": " << o.error().message();
    } else {
      ASSERT_FALSE(o) << label;
      EXPECT_EQ(o.error().message(), c.error) << label;
    }
  }

  auto d = options({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr, "127.0.0.1:8087");
  EXPECT_EQ(d->clients, 100);
  EXPECT_EQ(d->every, 1s);
  EXPECT_EQ(d->duration, 30s);
  EXPECT_EQ(d->ramp, 2s);  // 100 x 20 ms, under a quarter of 30 s
  EXPECT_FALSE(d->tls);
  // The default ramp is the smaller of 20 ms per client and a quarter of the duration: here 1000
  // clients would take 20 s, so the quarter of 10 s wins.
  auto quarter = options({"--clients", "1000", "--duration", "10"});
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->ramp, 2500ms);
  // An IPv6 host gets brackets, or its colons would run into the one before the port.
  auto v6 = options({"--host", "::1", "--port", "9000"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr, "[::1]:9000");
}

TEST(BenchEvent, CarriesItsSendTimeAndReadsBack) {
  const int64_t sent = 1767225600123456789;  // 2026-01-01, with nanoseconds
  const std::string xml = benchEvent("kelb-tak-bench-00007", "BENCH-7", sent, 38.9, -77.1);
  EXPECT_LE(xml.size(), 512u);
  auto ev = cot::Parse(xml);
  ASSERT_TRUE(ev) << xml;
  EXPECT_EQ(ev->UID, "kelb-tak-bench-00007");
  EXPECT_EQ(ev->Type, "a-f-G-U-C");
  EXPECT_EQ(ev->How, "m-g");
  EXPECT_EQ(ev->Time, ev->Start);
  EXPECT_EQ(ev->Stale - ev->Time, 120s);
  // The event's own time is checked to the millisecond; t carries all the nanoseconds, and latency
  // is counted from t.
  EXPECT_EQ(ev->Time.UnixMillis(), sent / 1000000);
  EXPECT_EQ(ev->Point, (cot::Point{38.9, -77.1, 0, 10, 10}));
  ASSERT_EQ(ev->Detail().Children.size(), 3u);
  EXPECT_EQ(ev->Detail().Children[0].Name, "contact");
  EXPECT_EQ(ev->Callsign(), "BENCH-7");
  EXPECT_EQ(ev->Detail().Children[1].Name, "__group");
  EXPECT_EQ(ev->Team().Name, "Cyan");
  EXPECT_EQ(ev->Team().Role, "Team Member");
  EXPECT_EQ(ev->Detail().Children[2].Name, "__bench");
  EXPECT_EQ(ev->Detail().Children[2].Attr("t"), std::to_string(sent));

  const int64_t now = sent + 2500000;
  // XML as a server forwards it, and the same event as a TAK protocol message.
  for (bool proto : {false, true}) {
    const std::string msg = proto ? takproto::Marshal(*ev) : ev->XML();
    // The last argument is the earliest send time that counts. The event was sent 2.5 ms before
    // now, so a limit just before the send time gives 2500 µs, and one just after it, as below,
    // gives nothing.
    auto l = benchLatency(proto, msg, now, sent - 1);
    EXPECT_TRUE(l.found) << proto;
    EXPECT_EQ(l.latency, 2500us) << proto;
    EXPECT_FALSE(benchLatency(proto, msg, now, sent + 1).found) << "a copy older than the connection counts";
  }
}

TEST(BenchLatency, FindsTheSendTimeOrNothing) {
  struct Case {
    std::string xml;
    bool found;
  };
  // In XML the marker is matched as fixed text: t must be the first attribute, in double quotes,
  // with a closing quote. The value must be digits to the end, with a sign allowed, and fit 64
  // bits, which the long row of nines does not.
  const Case cases[] = {
      {R"(<event><detail><__bench t="1000"/></detail></event>)", true},
      {R"(<event><detail><__bench t="+1000"/></detail></event>)", true},
      {R"(<event><detail><__bench t='1000'/></detail></event>)", false},
      {R"(<event><detail><__bench x="1" t="1000"/></detail></event>)", false},
      {R"(<event><detail><__bench t="10a0"/></detail></event>)", false},
      {R"(<event><detail><__bench t=""/></detail></event>)", false},
      {R"(<event><detail><__bench t="99999999999999999999"/></detail></event>)", false},
      {R"(<event><detail><__bench t="1000)", false},
      {R"(<event uid="x" type="a-f-G"/>)", false},
  };
  for (const auto& c : cases) {
    auto l = benchLatency(false, c.xml, 5000, 0);
    EXPECT_EQ(l.found, c.found) << c.xml;
    if (c.found) {
      EXPECT_EQ(l.latency.count(), 4000);
    }
  }
  // In a TAK protocol message the element is found whatever else it carries.
  cot::Event ev = cot::New("u", "a-f-G", "m-g", 60s);
  // Here x comes before t, the order that finds nothing in XML above.
  ev.Detail().AddNew("__bench", "x", "1", "t", "1000");
  auto l = benchLatency(true, takproto::Marshal(ev), 5000, 0);
  EXPECT_TRUE(l.found);
  EXPECT_EQ(l.latency.count(), 4000);
  cot::Event none = cot::New("u", "a-f-G", "m-g", 60s);
  none.Detail().AddNew("remarks");
  EXPECT_FALSE(benchLatency(true, takproto::Marshal(none), 5000, 0).found);
  // The name __bench occurs in these bytes, but they do not form a message, so its presence alone
  // must not count.
  EXPECT_FALSE(benchLatency(true, "\x12\xff garbage __bench", 5000, 0).found);
}

TEST(BenchReport, NearestRankAndTheLines) {
  // The rank is the share times the count, rounded up: 0.95 of ten values is 9.5, so the tenth. A
  // share of 0 still gives the first value, and an empty list gives 0.
  const std::vector<int64_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(nearestRank(ten, 0.5), 5);
  EXPECT_EQ(nearestRank(ten, 0.95), 10);
  EXPECT_EQ(nearestRank(ten, 0.0), 1);
  EXPECT_EQ(nearestRank({}, 0.5), 0);
  EXPECT_EQ(nearestRank({42}, 0.99), 42);

  // The report derives its rates and shares: 300 copies in 10 s is 30 per second, and 300 of 700
  // is 42.9%. Durations are rounded to 100 µs, so a p50 of 1234567 ns prints as 1.2ms and a
  // connect median of 480 µs as 500.
  BenchResult r;
  r.clients = 10;
  r.connected = 8;
  r.failed = 2;
  r.dropped = 1;
  r.sent = 100;
  r.received = 300;
  r.expected = 700;
  r.elapsed = 10s;
  r.p50 = Nanos(1234567);
  r.p95 = Nanos(2000000);
  r.p99 = Nanos(15360000);
  r.max = Nanos(1500000000);
  r.connectMedian = Nanos(480000);
  r.firstErr = "dial tcp 127.0.0.1:8087: connect: connection refused";
  std::string out;
  printBench([&](std::string_view s) { out += s; }, r);
  EXPECT_EQ(
      out,
      "\n"
      "Clients     8 connected of 10, 2 could not connect, 1 disconnected early\n"
      "Connect     500\xc2\xb5s median\n"
      "Sent        100 positions (10 per second)\n"
      "Delivered   300 copies (30 per second), 42.9% of the 700 expected if every client sees every other "
      "one online\n"
      "Latency     1.2ms median, 2ms p95, 15.4ms p99, 1.5s max\n"
      "First error dial tcp 127.0.0.1:8087: connect: connection refused\n"
      "            The server may be limiting connections per address; raise it with 'kelb-tak config set "
      "limits.maxPerIP 0' while testing.\n"
      "            Fewer copies than expected usually means the clients are in different groups, or "
      "anonymous TCP is off.\n");

  // One client sees nobody: no share of expected copies, no hint.
  BenchResult one;
  one.clients = one.connected = 1;
  one.sent = 3;
  one.elapsed = 3s;
  out.clear();
  // With no copy received the latency line goes too, and with neither a failure nor a drop the
  // client line stops after the total.
  printBench([&](std::string_view s) { out += s; }, one);
  EXPECT_EQ(out,
            "\nClients     1 connected of 1\nConnect     0s median\nSent        3 positions (1 per second)\n"
            "Delivered   0 copies (0 per second)\n");
}

// Accepts connections and hangs up at once.
class HangUp {
 public:
  HangUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the system picks a free one at bind; getsockname then reads it
    // back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms, so the loop sees stop_ soon even when nobody connects; a blocking
        // accept would keep the destructor waiting in join.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~HangUp() {
    // The order matters: the thread must have ended before fd_ is closed, or it could poll a
    // number that the system has given to another descriptor.
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// --- against a server

class BenchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TempDir("kelb-bench");
    tcp_ = testing::FreePort();
    tls_ = testing::FreePort();
    // The file must be written and closed before Server::New opens the directory. All clients come
    // from one address, hence maxPerIP 0, and the plain TCP clients rely on allowAnonymous.
    std::ofstream(fs::path(root_) / "config.json")
        << fmt::format(R"({{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {{"enabled": false}},
                         "ports": {{"tcp": {}, "tcpAlt": 0, "tls": {}, "udp": 0, "http": 0, "https": 0,
                         "enroll": 0, "websocket": 0, "api": 0}}, "limits": {{"maxPerIP": 0}}}})",
                       tcp_, tls_);
    auto s = server::Server::New(root_);
    // A failure here leaves srv_ null; TearDown still runs, which is why it tests the pointer
    // first.
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_->Start());
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    fs::remove_all(root_);
  }

  // A user's certificate as the connection package hands it out, on disk.
  std::string userP12(const std::string& cn) {
    auto p12 = srv_->PKI()->NewClientP12(cn, 30);
    EXPECT_TRUE(p12);
    std::string path = root_ + "/" + cn + ".p12";
    writeFile(path, p12->p12);
    return path;
  }

  BenchOptions quick(std::vector<std::string> argv, Output& out) {
    auto o = options(std::move(argv));
    EXPECT_TRUE(o) << o.error().message();
    o->out = out.sink();
    o->tick = 1s;
    o->settle = 300ms;
    return *o;
  }

  // Expects a run of at least 3 s with two or more clients, since it wants copies received and
  // that much time elapsed. Received must equal expected exactly: a lost copy makes it smaller, a
  // replayed or doubled one larger.
  static void expectSound(const BenchResult& r, int clients) {
    EXPECT_EQ(r.connected, clients);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.dropped, 0);
    EXPECT_EQ(r.firstErr, "");
    EXPECT_GT(r.sent, 0);
    EXPECT_GT(r.received, 0);
    // Every client saw every other one's positions, and nothing more.
    EXPECT_EQ(static_cast<double>(r.received), r.expected);
    EXPECT_GT(r.p50.count(), 0);
    EXPECT_LE(r.p50, r.p95);
    EXPECT_LE(r.p95, r.p99);
    EXPECT_LE(r.p99, r.max);
    EXPECT_LT(r.max, 3s);
    EXPECT_GT(r.connectMedian.count(), 0);
    EXPECT_GE(r.elapsed, 3s);
  }

  std::string root_;
  int tcp_ = 0, tls_ = 0;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(BenchServer, PlainTcpEveryCopyArrives) {
  Output out;
  BenchOptions o =
      quick({"--port", std::to_string(tcp_), "--clients", "5", "--every", "0.5", "--duration", "3"}, out);
  BenchResult r = runBench(o);
  expectSound(r, 5);
  // Five clients sending each half second for 3 s make about 30 positions; 20 leaves room for the
  // ramp and a slow machine.
  EXPECT_GE(r.sent, 5 * 4);
  EXPECT_NE(out.text.find(" 5 connected  0 failed "), std::string::npos) << out.text;

  // The server now replays the positions of the first run to every new
  // client; they were sent before it connected and must not count.
  Output again;
  BenchResult r2 = runBench(
      quick({"--port", std::to_string(tcp_), "--clients", "5", "--every", "0.5", "--duration", "3"}, again));
  expectSound(r2, 5);
}

TEST_F(BenchServer, TlsWithAUserCertificate) {
  const std::string p12 = userP12("bench-user");
  const std::string ca = root_ + "/certs/ca.pem";
  Output out;
  // No --tls here: giving a certificate is enough to choose TLS, as the assertion below checks.
  // --every keeps its default of 1 s.
  BenchOptions o = quick(
      {"--cert", p12, "--trust", ca, "--port", std::to_string(tls_), "--clients", "5", "--duration", "3"},
      out);
  ASSERT_TRUE(o.tls);
  BenchResult r = runBench(o);
  expectSound(r, 5);

  // The CA inside the package is trust enough, and the name is checked:
  // localhost is on the server certificate.
  Output out2;
  BenchResult byName = runBench(quick({"--cert", p12, "--host", "localhost", "--port", std::to_string(tls_),
                                       "--clients", "2", "--duration", "1"},
                                      out2));
  EXPECT_EQ(byName.connected, 2) << byName.firstErr;
}

TEST_F(BenchServer, TlsRefusals) {
  const std::string p12 = userP12("bench-user");
  const std::string port = std::to_string(tls_);

  // Trusting something else than the server's CA: no connection at all.
  pki::ServerNames names;
  names.address = "127.0.0.1";
  names.name = "other";
  // Makes a second, unrelated CA in its own directory. It serves twice: its certificate as the
  // wrong trust store, then as issuer of a client certificate that the server does not accept.
  auto other = pki::OpenPKI(root_ + "/other", pki::Options{}, names);
  ASSERT_TRUE(other) << other.error().message();
  const std::string otherCA = root_ + "/other/certs/ca.pem";
  Output o1;
  BenchResult untrusted = runBench(
      quick({"--cert", p12, "--trust", otherCA, "--port", port, "--clients", "3", "--duration", "1"}, o1));
  // Verification fails in the handshake, so the clients count as failed, not as connected and
  // dropped.
  EXPECT_EQ(untrusted.connected, 0);
  EXPECT_EQ(untrusted.failed, 3);
  EXPECT_NE(untrusted.firstErr.find("tls handshake with 127.0.0.1:" + port + ": certificate verify failed"),
            std::string::npos)
      << untrusted.firstErr;

  // A client certificate of a foreign CA: the server refuses it, which
  // TLS 1.3 tells the client only once it reads.
  auto foreign = (*other)->NewClientP12("stranger", 30);
  ASSERT_TRUE(foreign);
  writeFile(root_ + "/stranger.p12", foreign->p12);
  // --insecure takes the client's own check out of the way, so that the refusal comes from the
  // server. The checks below ask for some first error and no latency line rather than for exact
  // words.
  auto ran = RunBin({"bench", "--cert", root_ + "/stranger.p12", "--insecure", "--port", port, "--clients",
                     "2", "--duration", "1"});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("First error "), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("Latency"), std::string::npos) << ran.out;

  // A wrong package password ends the command before anything connects.
  auto bad = RunBin({"bench", "--cert", p12, "--cert-password", "not-it", "--port", port, "--duration", "1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            fmt::format("kelb-tak: {}: pki: pkcs12 integrity check failed (wrong password?)\n", p12));

  // A trust store that is neither.
  writeFile(root_ + "/junk.pem", "not a certificate");
  auto junk = RunBin({"bench", "--cert", p12, "--trust", root_ + "/junk.pem", "--port", port});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, fmt::format("kelb-tak: {}/junk.pem: not a PEM or .p12 trust store\n", root_));
  // A server that hangs up fails TLS clients in the handshake.
  HangUp h;
  Output o2;
  BenchResult hung = runBench(quick(
      {"--cert", p12, "--insecure", "--port", std::to_string(h.port()), "--clients", "2", "--duration", "1"},
      o2));
  // Over TLS a client is connected only after the handshake, so a hang-up leaves none connected.
  // Over plain TCP the same server gives connected and dropped clients, as BenchFailures shows.
  EXPECT_EQ(hung.connected, 0);
  EXPECT_EQ(hung.failed, 2);
  // EOF, or a reset when the hello was still unread at the close.
  const std::string lead = fmt::format("tls handshake with 127.0.0.1:{}: ", h.port());
  EXPECT_TRUE(hung.firstErr == lead + "EOF" || hung.firstErr == lead + "connection reset by peer")
      << hung.firstErr;

  // ... unless verification is off, when it is not even read.
  auto o = options({"--cert", p12, "--trust", root_ + "/junk.pem", "--insecure"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->addr, "127.0.0.1:8089") << "--cert alone means TLS";
}

TEST(BenchFailures, NothingListeningOrAServerThatHangsUp) {
  const int closed = testing::FreePort();
  auto refused = RunBin({"bench", "--port", std::to_string(closed), "--clients", "3", "--duration", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kelb-tak: no client could connect\n");
  EXPECT_NE(
      refused.out.find(fmt::format("Load test: 3 clients over TCP to 127.0.0.1:{}, each sending a position "
                                   "every 1s for 1s.\n",
                                   closed)),
      std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("Clients     0 connected of 3, 3 could not connect, 0 disconnected early\n"),
            std::string::npos);
  EXPECT_NE(refused.out.find(fmt::format("First error dial tcp 127.0.0.1:{}: connect: connection refused\n"
                                         "            The server may be limiting connections per address",
                                         closed)),
            std::string::npos)
      << refused.out;

  HangUp h;
  Output out;
  auto o = options({"--port", std::to_string(h.port()), "--clients", "4", "--duration", "1"});
  ASSERT_TRUE(o);
  o->out = out.sink();
  BenchResult r = runBench(*o);
  // The system completes a TCP connection before the server hangs up, so all four count as
  // connected first and as dropped after.
  EXPECT_EQ(r.connected, 4);
  EXPECT_EQ(r.dropped, 4);
  EXPECT_EQ(r.received, 0);
  const std::string lead = fmt::format("read tcp 127.0.0.1:{}: ", h.port());
  EXPECT_TRUE(r.firstErr == lead + "EOF" || r.firstErr == lead + "connection reset by peer") << r.firstErr;
  auto ran = RunBin({"bench", "--port", std::to_string(h.port()), "--clients", "2", "--duration", "1"});
  EXPECT_EQ(ran.status, 1);
  // The command tells this case from one where nobody got in: both exit with 1, but the message
  // differs.
  EXPECT_EQ(ran.err, "kelb-tak: every client was disconnected early\n");
  EXPECT_NE(ran.out.find("2 connected of 2, 0 could not connect, 2 disconnected early"), std::string::npos);
}

}  // namespace
}  // namespace kelb::cmd
