// Answers the request loop gives before a route runs (a header too large, a
// framing it refuses, a body past the limit, a caller refused on the
// header): each one in the access log, and each one reaching a client that
// sends its whole body before it reads, from the outside with raw sockets,
// curl and Python's http.client.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "cmd/proc.hpp"
#include "json/writer.hpp"
#include "server/frame/reply.hpp"
#include "support.hpp"

namespace kelb::server {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace net = boost::asio;

std::string logText(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string basicOf(std::string_view userPass) {
  std::string out;
  json::AppendBase64(out, userPass);
  return out;
}

struct Refusals : ::testing::Test {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Harness> h;  // after dir: it goes first
  int port = 0;

  // A frame with a small body limit on /small, an administrator's upload
  // at /adm and the web logs on, in a data folder of its own.
  void start(std::function<void(Harness&)> tune = {}) {
    h.reset();
    dir = std::make_unique<TempDir>();
    h = std::make_unique<Harness>(2, dir->path);
    h->ids.users["alice"] = {"pw", false};
    h->ids.users["root"] = {"rootpw", true};
    Config s = testConfig();
    s.web.accessLog = true;
    s.web.auditLog = true;
    s.web.maxHttpHeaderKb = 2;
    h->setSettings(s);
    if (tune) tune(*h);
    auto table = std::make_shared<RouteTable>();
    table->add(Access::Public, "GET /pub", [](Request&, Response& w) { writeText(w, 200, "pub"); });
    table->add(Access::Public, "POST /small",
               [](Request& r, Response& w) { writeText(w, 200, std::to_string(r.body().size())); },
               {.maxBody = 1024});
    table->add(Access::Admin, "POST /adm", [](Request&, Response& w) { writeText(w, 200, "ok"); },
               {.maxBody = size_t{1} << 30, .streamBody = true});
    h->start(table);
    port = h->listen("http");
  }
  std::string url(std::string_view p) const { return h->url(port, p); }
};

// Every answered request leaves one access line, whichever step answered
// it, with what could be read of the request.
TEST_F(Refusals, EveryAnswerHasOneAccessLine) {
  start();
  const std::string alice = basicOf("alice:pw");
  struct Case {
    std::string request;
    int status;
    std::string method, uri;  // as logged
  };
  const std::vector<Case> cases = {
      {"GET /big-header HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431, "GET",
       "/big-header"},
      {"GET /bad-version HTTQ/1.1\r\nHost: x\r\n\r\n", 400, "GET", "/bad-version"},
      {"\x16\x03\x01\x02\x01 \xfc\x03\x03\r\n\r\n", 400, "-", "-"},
      {"POST /small?te=gzip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, "POST",
       "/small?te=gzip"},
      {"POST /small?te=gzip-chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501, "POST", "/small?te=gzip-chunked"},
      {"POST /small?length HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'z'), 413,
       "POST", "/small?length"},
      {"POST /small?chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'z') + "\r\n0\r\n\r\n",
       413, "POST", "/small?chunked"},
      {"POST /small?bad-chunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "POST",
       "/small?bad-chunk"},
      {fmt::format("POST /adm?plain-user HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {}\r\nContent-Length: "
                   "500000000\r\nExpect: 100-continue\r\n\r\n",
                   alice),
       403, "POST", "/adm?plain-user"},
      {"POST /adm?nobody HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 401, "POST", "/adm?nobody"},
      {"GET /pub?fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "GET", "/pub?fine"},
  };
  for (const auto& c : cases) {
    std::string out = rawExchange(port, c.request, 10s);
    EXPECT_TRUE(out.starts_with(fmt::format("HTTP/1.1 {}", c.status))) << c.uri << "\n" << out.substr(0, 200);
  }
  // A curl upload past the limit, as a person would send it.
  const std::string file = dir->path + "/body";
  std::ofstream(file) << std::string(5000, 'q');
  EXPECT_EQ(curl({"--data-binary", "@" + file, url("/small?curl")}).status, 413);

  h->frame->Stop();
  const auto access = logLines(logText(dir->path + "/logs/access.log"));
  EXPECT_EQ(access.size(), cases.size() + 1) << logText(dir->path + "/logs/access.log");
  auto linesWith = [&](std::string_view method, std::string_view uri) {
    std::vector<std::string> found;
    for (const auto& l : access) {
      if (l.find(fmt::format(" method={} uri={} ", method, quoteValue(uri))) != std::string::npos)
        found.push_back(l);
    }
    return found;
  };
  for (const auto& c : cases) {
    auto found = linesWith(c.method, c.uri);
    ASSERT_EQ(found.size(), 1u) << c.method << " " << c.uri << "\n"
                                << logText(dir->path + "/logs/access.log");
    EXPECT_NE(found[0].find(fmt::format(" status={} ", c.status)), std::string::npos) << found[0];
    EXPECT_NE(found[0].find(" remote=127.0.0.1 "), std::string::npos) << found[0];
  }
  auto refused = linesWith("POST", "/adm?plain-user");
  EXPECT_NE(refused[0].find(" user=- "), std::string::npos) << refused[0];
  auto viaCurl = linesWith("POST", "/small?curl");
  ASSERT_EQ(viaCurl.size(), 1u);
  EXPECT_NE(viaCurl[0].find(" status=413 "), std::string::npos) << viaCurl[0];
  // Changes refused early are audited like those a handler answered.
  const std::string audit = logText(dir->path + "/logs/audit.log");
  EXPECT_NE(audit.find("uri=/small?length status=413"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("method=GET"), std::string::npos) << audit;
}

// A client that sends its whole body before it reads the answer (Python's
// http.client, and so requests) gets the refusal, not a broken pipe or a
// reset, for a body far past what the server takes; curl too.
TEST_F(Refusals, ClientsThatSendTheWholeBodyFirstGetTheAnswer) {
  start();
  const char* script = R"PY(
import base64, http.client, sys
port = int(sys.argv[1])
big = b"x" * ((8 << 20) + 1024)
alice = "Basic " + base64.b64encode(b"alice:pw").decode()
def chunks():
    for i in range(0, len(big), 1 << 16):
        yield big[i:i + (1 << 16)]
cases = [
    ("/small", big, {}, 413),
    ("/small?chunked", None, {}, 413),
    ("/adm", big, {"Authorization": alice}, 403),
]
failed = 0
for round in range(3):
    for path, body, headers, want in cases:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            c.request("POST", path, body=body if body is not None else chunks(), headers=headers)
            r = c.getresponse()
            got = r.status
            r.read()
        except Exception as e:
            got = type(e).__name__ + ": " + str(e)
        finally:
            c.close()
        print(path, want, got, flush=True)
        if got != want:
            failed += 1
sys.exit(1 if failed else 0)
)PY";
  kelb::testing::Proc py("/usr/bin/python3", {"-c", script, std::to_string(port)});
  EXPECT_EQ(py.Wait(180s), 0) << py.out << py.err;

  // curl without Expect: 100-continue sends the body at once as well.
  const std::string file = dir->path + "/big";
  std::ofstream(file) << std::string((9 << 20), 'y');
  for (int i = 0; i < 3; ++i) {
    auto small = curl({"-H", "Expect:", "--data-binary", "@" + file, url("/small")});
    EXPECT_EQ(small.status, 413) << "exit " << small.exitCode;
    auto adm = curl({"-u", "alice:pw", "-H", "Expect:", "--data-binary", "@" + file, url("/adm")});
    EXPECT_EQ(adm.status, 403) << "exit " << adm.exitCode;
    EXPECT_EQ(adm.body, "{\"error\":\"administrator access required\"}\n");
  }
  EXPECT_GE(h->frame->lingerStats().lingered, 15u);
  EXPECT_EQ(h->frame->lingerStats().full, 0u);
  // Each lingering connection ends when its client closes.
  EXPECT_TRUE(kelb::testing::PollUntil([&] { return h->frame->lingerStats().lingering == 0; }, 30s))
      << h->frame->lingerStats().lingering;
}

// A raw client: the header of a large upload to /small (refused at once),
// then silence or more bytes as the test says.
struct Uploader {
  net::io_context io;
  net::ip::tcp::socket s{io};
  std::string answer;

  explicit Uploader(int port) {
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    const std::string head = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
    net::write(s, net::buffer(head));
    // The refusal, then the end of the server's sending side.
    boost::system::error_code ec;
    net::read(s, net::dynamic_buffer(answer), ec);
  }
  // Sends size bytes; false once the server no longer takes them (or
  // has taken none for 10 s).
  bool send(size_t size) {
    const std::string bytes(size, 'u');
    for (size_t done = 0; done < size;) {
      const ssize_t n =
          ::send(s.native_handle(), bytes.data() + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{s.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
    }
    return true;
  }
};

// The lingering lasts while the client sends, up to a time in all and a
// time without a byte, never by a count of bytes; past a number of
// lingering connections a refused one is closed after a short drain.
TEST_F(Refusals, LingeringIsBoundedInTimeAndNumber) {
  start([](Harness& x) {
    x.lingerLimit = 1;
    x.lingerIdle = 10s;
    x.lingerTotal = 60s;
  });
  auto stats = [&] { return h->frame->lingerStats(); };
  auto first = std::make_unique<Uploader>(port);
  EXPECT_TRUE(first->answer.starts_with("HTTP/1.1 413")) << first->answer;
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return stats().lingering == 1; }, 10s));
  // What it still sends is taken, past any count of bytes a drain kept.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(first->send(64 << 10)) << i;
  Uploader second(port);
  EXPECT_TRUE(second.answer.starts_with("HTTP/1.1 413")) << second.answer;
  EXPECT_TRUE(kelb::testing::PollUntil([&] { return stats().full == 1; }, 10s)) << stats().full;
  EXPECT_EQ(stats().lingered, 1u);
  first.reset();  // the client closes: its lingering ends
  EXPECT_TRUE(kelb::testing::PollUntil([&] { return stats().lingering == 0; }, 10s));

  // A silent client is let go after the idle time, one that trickles after
  // the time in all.
  start([](Harness& x) {
    x.lingerIdle = 300ms;
    x.lingerTotal = 1500ms;
  });
  Uploader silent(port);
  EXPECT_TRUE(silent.answer.starts_with("HTTP/1.1 413")) << silent.answer;
  EXPECT_TRUE(kelb::testing::PollUntil([&] { return stats().lingered == 1 && stats().lingering == 0; }, 10s));
  Uploader trickle(port);
  ASSERT_TRUE(kelb::testing::PollUntil([&] { return stats().lingered == 2; }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  while (std::chrono::steady_clock::now() - t0 < 20s) {
    if (!trickle.send(100)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << "a client sending for ever kept its connection";
  EXPECT_TRUE(kelb::testing::PollUntil([&] { return stats().lingering == 0; }, 10s));
}

// A peer that sends X-Forwarded-For without being a trusted proxy is
// warned of once: its forwarded addresses are ignored, so every client
// behind it is one address to the limits and the logs.
TEST_F(Refusals, ForwardedAddressesOfAnUntrustedPeerAreWarnedOfOnce) {
  start();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(curl({"-H", fmt::format("X-Forwarded-For: 203.0.113.{}", i), url("/pub")}).status, 200);
  EXPECT_EQ(curl({url("/pub")}).status, 200);
  const std::string log = h->logs->get();
  const std::string warning = "X-Forwarded-For ignored: the peer is not in web.trustedProxies";
  size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("peer=127.0.0.1"), std::string::npos) << line;
  EXPECT_NE(line.find("web.trustedProxies"), std::string::npos) << line;
  // Any client can send the header: the peers warned of are bounded (16),
  // however many addresses come.
  for (int peer = 2; peer <= 25; ++peer) {
    EXPECT_EQ(curl({"--interface", fmt::format("127.0.0.{}", peer), "-H", "X-Forwarded-For: 203.0.113.9",
                    url("/pub")})
                  .status,
              200);
  }
  const std::string after = h->logs->get();
  size_t warned = 0;
  for (size_t from = 0; (from = after.find(warning, from)) != std::string::npos; ++from) ++warned;
  EXPECT_EQ(warned, 16u) << after;
  h->frame->Stop();
  // The access log shows the peer, not what it forwarded.
  const std::string access = logText(dir->path + "/logs/access.log");
  EXPECT_EQ(access.find("203.0.113."), std::string::npos) << access;

  // Named in web.trustedProxies, the proxy's clients are told apart and
  // nothing is said.
  start([](Harness& x) {
    Config s = *x.settings;
    s.web.trustedProxies = {"127.0.0.1"};
    x.setSettings(s);
  });
  EXPECT_EQ(curl({"-H", "X-Forwarded-For: 203.0.113.7", url("/pub")}).status, 200);
  h->frame->Stop();
  EXPECT_EQ(h->logs->get().find(warning), std::string::npos) << h->logs->get();
  EXPECT_NE(logText(dir->path + "/logs/access.log").find("remote=203.0.113.7"), std::string::npos);
}

}  // namespace
}  // namespace kelb::server
