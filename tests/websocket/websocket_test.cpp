// The WebSocket layer against itself (Dial to Accept, over ws and wss), against
// raw frames written by hand on both sides, and against Python's websockets
// client: fragmented messages, masking rules, oversized messages, bad UTF-8,
// close handshakes, deadlines and the handshake refusals.
#include <boost/asio/detached.hpp>
#include <boost/beast/http/field.hpp>

#include "base/utf8.hpp"
#include "harness.hpp"
#include "server/frame/reply.hpp"
#include "websocket/accept.hpp"
#include "websocket/dial.hpp"

namespace kelb::websocket::test {
namespace {

namespace http = boost::beast::http;

// Sends every message back with its own type until a read or write fails. The coroutine holds its
// own ConnPtr, and whichever error ends it is noted in seen, which is how the tests learn what the
// server side saw.
net::awaitable<void> echo(ConnPtr c, Observed* seen) {
  for (;;) {
    auto m = co_await c->ReadMessage();
    if (!m) {
      // Four fields parted by bars: the tag, the error text, then the peer's close code and
      // reason. A client that closes with 1000 and "bye" gives "read-error|websocket: closed by
      // peer|1000|bye". Tests compare the whole string, so the field order matters.
      seen->note(
          fmt::format("read-error|{}|{}|{}", m.error().message(), c->PeerCloseCode(), c->PeerCloseReason()));
      co_return;
    }
    auto st = co_await c->writeFrame(m->type, m->data);
    if (!st) {
      seen->note("write-error|" + st.error().message());
      co_return;
    }
  }
}

// The server closes with a reason longer than a close frame may carry, then
// tries to write and to close again.
net::awaitable<void> closeLong(ConnPtr c, Observed* seen) {
  // One single-byte "x" and then a hundred two-byte characters make 201 bytes. The "x" puts each é
  // at an odd offset, so a cut at an even length falls inside a character.
  std::string reason = "x";
  for (int i = 0; i < 100; ++i) reason += "\xC3\xA9";  // é
  auto st = co_await c->Close(kCloseGoingAway, reason);
  seen->note(st ? "closed" : "close-error|" + st.error().message());
  // Both outcomes begin with "late-write", the tag the test waits for, so a wrongly successful
  // write shows up as a failed comparison rather than as a missing event.
  auto w = co_await c->WriteText("late");
  seen->note(w ? "late-write-ok" : "late-write|" + w.error().message());
  // Closing again must report success and send nothing harmful to the first close; the test
  // expects "second-close-ok" here, unlike the write above, which has to fail.
  auto again = co_await c->Close(kCloseNormal, "again");
  c->CloseNow();
  seen->note(again ? "second-close-ok" : "second-close-error");
}

// Notes how the read ended and how many milliseconds it took. The start is taken before the
// deadline is set and serves for both, so the measured time can be held against the 200 ms
// directly.
net::awaitable<void> readWithDeadline(ConnPtr c, Observed* seen) {
  auto start = std::chrono::steady_clock::now();
  c->SetReadDeadline(start + 200ms);
  auto m = co_await c->ReadMessage();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  seen->note(fmt::format("deadline|{}|{}", m ? "message" : m.error().message(), took.count()));
}

// The texts of one batch: every header length (7, 16 and 64 bits) and
// their edges, each marked with its round.
std::vector<std::string> batchTexts(int round) {
  std::vector<std::string> out;
  // 125 is the largest length the 7-bit field holds and 126 the first that needs 16 bits; 65535 is
  // the last of those and 65536 the first that needs 64 bits. One batch adds up to 201450 bytes.
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 70000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string t = fmt::format("{}.{}:", round, i);
    // Pads or cuts the marker to the exact size. Round 3, index 4 gives "3.4:" followed by 123
    // times 'e', 127 bytes in all. Size 0 leaves an empty text and size 1 just the first digit of
    // the round, so those two do not identify their round fully.
    t.resize(sizes[i], static_cast<char>('a' + i));
    out.push_back(std::move(t));
  }
  return out;
}
// Twenty rounds of eight texts are 160 messages and about 4 MB, shared by the server coroutine and
// the readers in the tests, which must agree on the count.
constexpr int kBatchRounds = 20;

// Writes kBatchRounds batches while a reader answers what the client sends.
net::awaitable<void> writeBatches(ConnPtr c, Observed* seen) {
  // Runs beside the write loop, because pings are handled while ReadMessage is waiting; without it
  // the client's pings would go unanswered. The connection is passed as a parameter, which the
  // coroutine frame copies. A capture would live in the temporary lambda and be gone after this
  // statement.
  net::co_spawn(
      c->executor(),
      [](ConnPtr c) -> net::awaitable<void> {
        while (co_await c->ReadMessage()) {
        }
      }(c),
      net::detached);
  for (int r = 0; r < kBatchRounds; ++r) {
    std::vector<std::string> texts = batchTexts(r);
    // The views point into texts, so texts has to stay alive and unchanged until WriteTexts has
    // finished. Both are local to the round and outlast the co_await.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    // The deadline is a point in time, not a duration, so it is set anew for every round. Set once
    // before the loop, it would limit all twenty batches together to 10 s.
    c->SetWriteDeadline(std::chrono::steady_clock::now() + 10s);
    if (auto st = co_await c->WriteTexts(views); !st) {
      seen->note("batches|" + st.error().message());
      co_return;
    }
  }
  seen->note("batches|ok");
}

// Gives every test its own running server with one route per scenario. A route accepts the upgrade
// and, in most cases, starts a coroutine on the connection's executor; what happens there comes
// back to the test thread through seen. The helpers below dial that server and block until the
// result is there.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = *srv.table;
    // The handlers capture this plain pointer. That holds because seen is declared before srv and
    // is therefore destroyed after it.
    Observed* seen = &this->seen;
    t.add(server::Access::Public, "GET /echo", [seen](server::Request& r, server::Response& w) {
      AcceptOptions o;
      o.subprotocols = {"kelb.v1"};
      // Several tests count on this small limit: 1024 bytes must pass, while two fragments of 600
      // bytes or a single message of 2000 must be refused.
      o.maxMessage = 1024;
      (void)Accept(w, r, o,
                   [seen](ConnPtr c) { net::co_spawn(c->executor(), echo(c, seen), net::detached); });
    });
    // The same echo with default options, so the library's own message limit applies and no
    // subprotocol is agreed.
    t.add(server::Access::Public, "GET /big", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {},
                   [seen](ConnPtr c) { net::co_spawn(c->executor(), echo(c, seen), net::detached); });
    });
    t.add(server::Access::Public, "GET /closelong", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {},
                   [seen](ConnPtr c) { net::co_spawn(c->executor(), closeLong(c, seen), net::detached); });
    });
    t.add(server::Access::Public, "GET /closenow", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {}, [seen](ConnPtr c) {
        c->CloseNow();
        seen->note("closed-now");
      });
    });
    t.add(server::Access::Public, "GET /silent", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {}, [seen](ConnPtr c) {
        // Keeping the pointer in seen holds the connection open although no coroutine reads from
        // it or writes to it. The lock is needed since the callback runs on a server thread and
        // TearDown empties the same list.
        std::lock_guard lk(seen->mu);
        seen->keep.push_back(std::move(c));
      });
    });
    t.add(server::Access::Public, "GET /deadline", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {}, [seen](ConnPtr c) {
        net::co_spawn(c->executor(), readWithDeadline(c, seen), net::detached);
      });
    });
    t.add(server::Access::Public, "GET /idle", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {}, [seen](ConnPtr c) {
        // The 30 s given to KeepAlive are far more than the roughly 4 s the idle test lasts, so
        // the end of the connection is left to the idle timeout of 1 s.
        c->SetIdleTimeout(1s);
        seen->note(c->KeepAlive(30s) ? "keepalive" : "no-keepalive");
        net::co_spawn(c->executor(), echo(c, seen), net::detached);
      });
    });
    t.add(server::Access::Public, "GET /headers", [seen](server::Request& r, server::Response& w) {
      // The header values are copied into a string of their own, which the callback and then the
      // coroutine take by value. Neither has to refer to the request after the handler has
      // returned.
      std::string got = std::string(r.header("Authorization")) + "|" + std::string(r.header("X-Extra")) +
                        "|" + std::string(r.header("User-Agent"));
      (void)Accept(w, r, {}, [seen, got](ConnPtr c) {
        // The string goes in as a coroutine parameter, so it lives in the coroutine frame while
        // WriteText is suspended. Going on into echo keeps the connection read until the client
        // ends it.
        net::co_spawn(
            c->executor(),
            [](ConnPtr c, std::string got, Observed* seen) -> net::awaitable<void> {
              (void)co_await c->WriteText(got);
              co_await echo(c, seen);
            }(c, got, seen),
            net::detached);
      });
    });
    t.add(server::Access::Public, "GET /batch", [seen](server::Request& r, server::Response& w) {
      (void)Accept(w, r, {},
                   [seen](ConnPtr c) { net::co_spawn(c->executor(), writeBatches(c, seen), net::detached); });
    });
    // An ordinary HTTP answer without any upgrade, for the test that wants to see the refusal on
    // the dialling side.
    t.add(server::Access::Public, "GET /refuse",
          [](server::Request&, server::Response& w) { server::writeText(w, 403, "not for you"); });
    srv.start();
  }
  void TearDown() override {
    // Lets go of the parked connections while srv still exists. Left to the destructor of seen,
    // which runs after that of srv, they would be released when the server they belong to is
    // already gone.
    std::lock_guard lk(seen.mu);
    seen.keep.clear();
  }

  // A client context that trusts the test CA.
  std::shared_ptr<ssl_ctx_st> trusting() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, Certs::get().ca.c_str(), nullptr);
    // An OpenSSL client context does not verify the server by default. Without this line the
    // connection would succeed with any certificate and loading the CA would prove nothing.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    auto shared = ShareContext(ctx);
    // Drops the reference that SSL_CTX_new gave. The shared pointer returned below has to hold one
    // of its own, taken in ShareContext, so the order of these two calls matters.
    SSL_CTX_free(ctx);
    return shared;
  }

  // Runs Dial on the server's io context and blocks the test thread until it is done. When res is
  // given, it receives the HTTP answer of a server that refuses.
  Result<ConnPtr> dial(std::string url, DialOptions o = DialOptions(), server::BeastResponse* res = nullptr) {
    return await(srv.io, Dial(srv.io.get_executor(), std::move(url), std::move(o), res));
  }

  // The http and https schemes stand for ws and wss, so "https" picks the TLS port just as "wss"
  // does.
  std::string url(std::string_view scheme, std::string_view path) {
    bool tls = scheme == "wss" || scheme == "https";
    return fmt::format("{}://127.0.0.1:{}{}", scheme, tls ? srv.tlsPort : srv.port, path);
  }

  // Declared first: the server's coroutines write into it until the server is gone.
  Observed seen;
  Server srv;
};

// Runs one conversation under four scheme names: text, binary, ping, close and a write after the
// close. Both ends are checked, the client through the returned log and the server through the
// event that echo notes.
TEST_F(WebSocketTest, DialEchoesOverEveryScheme) {
  for (std::string scheme : {"ws", "http", "wss", "https"}) {
    SCOPED_TRACE(scheme);
    DialOptions o;
    o.subprotocols = {"other", "kelb.v1"};
    // The context is set for the plain schemes as well, where it must have no effect: ssl() is
    // expected to be null for ws and http.
    o.tls = trusting();
    auto c = dial(url(scheme, "/echo"), o);
    ASSERT_TRUE(c) << c.error().message();
    ConnPtr conn = *c;
    EXPECT_TRUE(conn->client());
    EXPECT_EQ(conn->Subprotocol(), "kelb.v1");
    EXPECT_EQ(conn->ssl() != nullptr, scheme == "wss" || scheme == "https");
    // Collects its progress in a string instead of asserting, because the ASSERT macros contain a
    // plain return, which a coroutine does not allow. One comparison afterwards covers both the
    // steps and their order.
    auto body = [](ConnPtr c) -> net::awaitable<std::string> {
      std::string log;
      if (!co_await c->WriteText("h\xC3\xA9llo")) co_return "write failed";
      auto m = co_await c->ReadMessage();
      if (!m || m->type != Opcode::Text) co_return "no text echo";
      log += m->data + ";";
      // The length is given because the data starts with a zero byte; built from the bare literal,
      // the string would be empty.
      std::string bin("\x00\x01\x02\xff", 4);
      if (!co_await c->writeFrame(Opcode::Binary, bin)) co_return "binary write failed";
      m = co_await c->ReadMessage();
      if (!m || m->type != Opcode::Binary || m->data != bin) co_return "no binary echo";
      log += "binary;";
      if (!co_await c->Ping("are you there")) co_return "ping failed";
      auto st = co_await c->Close(kCloseNormal, "bye");
      log += st ? "closed;" : "close failed: " + st.error().message() + ";";
      auto late = co_await c->WriteText("after close");
      log += late ? std::string("late write ok") : late.error().message();
      co_return log;
    };
    EXPECT_EQ(await(srv.io, body(conn)), "h\xC3\xA9llo;binary;closed;websocket: connection closed");
    EXPECT_TRUE(conn->Closed());
    EXPECT_EQ(seen.waitFor("read-error"), "read-error|websocket: closed by peer|1000|bye");
    std::lock_guard lk(seen.mu);
    // The next scheme waits for the same "read-error" tag and would otherwise be satisfied by the
    // event of this one.
    seen.events.clear();
  }
}

// Leaves the TLS context unset, in contrast to the echo test. The test CA is then unknown to the
// client, and the dial has to fail during the TLS handshake.
TEST_F(WebSocketTest, DialChecksTheServerCertificateByDefault) {
  auto c = dial(url("wss", "/echo"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("TLS handshake"), std::string::npos) << c.error().message();
}

TEST_F(WebSocketTest, DialSendsCredentialsFromTheURLAndExtraHeaders) {
  DialOptions o;
  o.headers = {{"X-Extra", "yes"}};
  // The %20 in the password must be decoded to a space before the credentials are encoded for the
  // Authorization header. The route sends the headers back as its first message, joined by bars.
  auto c = dial(fmt::format("ws://ann:s%20cret@127.0.0.1:{}/headers", srv.port), o);
  ASSERT_TRUE(c) << c.error().message();
  auto m = await(srv.io, (*c)->ReadMessage());
  ASSERT_TRUE(m) << m.error().message();
  // "ann:s cret" in base64.
  EXPECT_EQ(m->data, "Basic YW5uOnMgY3JldA==|yes|kelb-tak");
  (*c)->CloseNow();
}

TEST_F(WebSocketTest, DialReportsARefusalWithTheAnswer) {
  server::BeastResponse res;
  auto c = dial(url("ws", "/refuse"), DialOptions(), &res);
  ASSERT_FALSE(c);
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(), "not for you");
  EXPECT_NE(c.error().message().find("403"), std::string::npos) << c.error().message();

  auto bad = dial("ftp://127.0.0.1/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "websocket: unsupported URL scheme ftp");
}

// Sends handshakes that each break one rule and checks the complete HTTP answer. Raw requests are
// used because Dial would not produce them.
TEST_F(WebSocketTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    // An empty header name means that no extra header is checked for this case.
    std::string header, value;
  };
  const std::string common = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // Once the upgrade is recognised, the version and the key are judged. The version case also
  // lists "keep-alive, Upgrade", so Connection has to be read as a list. The short key is
  // well-formed base64, but its 8 characters with one pad stand for 5 bytes where 16 are needed;
  // the last one uses characters outside the alphabet.
  const std::vector<Case> cases = {
      {"plain GET", "GET /echo HTTP/1.1\r\n" + common + "\r\n", 426, "websocket upgrade required", "Upgrade",
       "websocket"},
      {"HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 426,
       "websocket upgrade required", "", ""},
      {"version 8",
       "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426, "unsupported websocket version", "Sec-WebSocket-Version", "13"},
      {"short key",
       "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "bad websocket key", "", ""},
      {"key not base64",
       "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "bad websocket key", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw;
    ASSERT_TRUE(raw.connect(srv.port));
    ASSERT_TRUE(raw.send(c.request));
    std::string head = raw.readHeader();
    // The status line is expected to carry the request's own minor version, so the HTTP/1.0
    // request gets an HTTP/1.0 answer.
    EXPECT_TRUE(head.starts_with(
        fmt::format("HTTP/1.{} {} ", c.request.find("HTTP/1.0") != std::string::npos ? 0 : 1, c.status)))
        << head;
    if (!c.header.empty()) {
      EXPECT_EQ(headerValue(head, c.header), c.value) << head;
    }
    std::string length = headerValue(head, "Content-Length");
    // Has to stop the test here, since std::stoul throws on an empty string. Reading exactly this
    // many bytes also spares the test from relying on the server closing the connection.
    ASSERT_FALSE(length.empty()) << head;
    EXPECT_EQ(raw.readN(std::stoul(length)), c.body);
  }

  // A request served in-process has no connection to hand over.
  server::Request r;
  // All handshake headers are in order this time, so the 500 can come from nothing but the missing
  // connection. An unset takeover shows that no callback was left behind in the response.
  r.method(http::verb::get);
  r.target("/echo");
  r.version(11);
  r.set(http::field::host, "x");
  r.set(http::field::upgrade, "websocket");
  r.set(http::field::connection, "Upgrade");
  r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  r.set(http::field::sec_websocket_version, "13");
  server::Response w;
  srv.frame->serve(r, w);
  EXPECT_EQ(w.result_int(), 500);
  EXPECT_EQ(w.body(), "websocket not supported on this connection");
  EXPECT_FALSE(w.takeover);
}

TEST_F(WebSocketTest, AcceptAnswersWithTheAcceptKeyAndAgreedSubprotocol) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  std::string head = raw.upgrade("/echo", "Sec-WebSocket-Protocol: chat, kelb.v1\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // The example key of RFC 6455 and its answer.
  EXPECT_EQ(headerValue(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The client names "chat" first, but the route knows just "kelb.v1". The answer has to be a
  // protocol that both sides listed.
  EXPECT_EQ(headerValue(head, "Sec-WebSocket-Protocol"), "kelb.v1");
  // headerValue gives an empty string for an absent header; a 101 answer has no body and so must
  // not announce a length.
  EXPECT_EQ(headerValue(head, "Content-Length"), "");
}

TEST_F(WebSocketTest, FragmentedMessageWithAPingInBetween) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/echo").starts_with("HTTP/1.1 101"));
  // Opcode 1 starts a text, 0 continues it and 9 is a ping; false leaves the FIN bit clear. The
  // ping sits inside the unfinished message, so its pong must come back before the echo, which
  // cannot start until "World" has arrived.
  ASSERT_TRUE(raw.send(frame(1, "Hel", false) + frame(9, "p1") + frame(0, "lo ", false) + frame(0, "World")));
  auto pong = raw.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "p1");
  EXPECT_FALSE(pong->masked) << "a server never masks";
  auto text = raw.readFrame();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->opcode, 1);
  EXPECT_TRUE(text->fin);
  EXPECT_EQ(text->payload, "Hello World");
  // A pong from the client is skipped, not delivered.
  ASSERT_TRUE(raw.send(frame(10, "unasked") + frame(2, std::string(1024, 'b'))));
  auto bin = raw.readFrame();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->opcode, 2);
  EXPECT_EQ(bin->payload.size(), 1024u) << "a message of exactly the limit passes";
}

// Sends one faulty sequence per connection to the route with the 1024-byte limit, and expects a
// close frame with the matching code as the first frame back, then the end of the connection, then
// the matching error in the server's read.
TEST_F(WebSocketTest, ProtocolFaultsCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
    std::string error;
  };
  std::string rsv = frame(1, "x");
  // 0x40 is the first of the three reserved bits in the first header byte. They must be zero as
  // long as no extension has been agreed.
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  // Two cases need state across frames. "\xC3" alone is merely an unfinished character and turns
  // invalid with the "(" of the next fragment. Two fragments of 600 bytes are each under the limit
  // of 1024, but their sum of 1200 is not.
  const std::vector<Case> cases = {
      {"unmasked frame", frame(1, "hello", true, false), kCloseProtocol, "websocket: protocol error"},
      {"reserved bit", rsv, kCloseProtocol, "websocket: protocol error"},
      {"fragmented ping", frame(9, "p", false), kCloseProtocol, "websocket: protocol error"},
      {"unknown opcode", frame(3, "?"), kCloseProtocol, "websocket: protocol error"},
      {"continuation without start", frame(0, "x"), kCloseProtocol, "websocket: protocol error"},
      {"bad UTF-8", frame(1, "ok \xff\xfe"), kCloseBadData, "websocket: invalid utf-8 in text message"},
      {"bad UTF-8 across fragments", frame(1, "\xC3", false) + frame(0, "("), kCloseBadData,
       "websocket: invalid utf-8 in text message"},
      // Only the header arrives: the refusal cannot have waited for the payload.
      {"oversized frame", frameHeader(2, 1 << 20), kCloseTooBig, "websocket: message too large"},
      {"oversized in fragments", frame(1, std::string(600, 'a'), false) + frame(0, std::string(600, 'a')),
       kCloseTooBig, "websocket: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(seen.mu);
      // Removes the read error of the case before, which waitFor would otherwise return at once.
      seen.events.clear();
    }
    RawConn raw;
    ASSERT_TRUE(raw.connect(srv.port));
    ASSERT_TRUE(raw.upgrade("/echo").starts_with("HTTP/1.1 101"));
    ASSERT_TRUE(raw.send(c.bytes));
    auto f = raw.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->code(), c.code);
    EXPECT_TRUE(raw.waitEOF()) << "the server ends the connection";
    raw.close();
    std::string e = seen.waitFor("read-error");
    // Compares just the tag and the error text. The close code and reason that follow are the
    // peer's, and this peer never sent a close frame.
    EXPECT_TRUE(e.starts_with("read-error|" + c.error + "|")) << e;
  }
}

TEST_F(WebSocketTest, DefaultLimitTakesLargeMessages) {
  auto c = dial(url("ws", "/big"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->MaxMessage, Conn::kDefaultMaxMessage);
  // 3 MiB, three times what the oversized case above announces. The echo has to pass the default
  // limit twice, once in the server's read and once in the client's.
  std::string big(3 << 20, 'z');
  auto body = [](ConnPtr c, const std::string* big) -> net::awaitable<bool> {
    if (!co_await c->writeFrame(Opcode::Binary, *big)) co_return false;
    auto m = co_await c->ReadMessage();
    co_return m && m->data == *big;
  };
  EXPECT_TRUE(await(srv.io, body(*c, &big)));
  (*c)->CloseNow();
}

TEST_F(WebSocketTest, WritersOfOneConnectionTakeTurns) {
  auto c = dial(url("ws", "/big"));
  ASSERT_TRUE(c) << c.error().message();
  ConnPtr conn = *c;
  // Four writers of 100 messages each. The count must stay at ten or below, because the reader
  // takes the writer's number from a single digit.
  constexpr int kWriters = 4, kEach = 100;
  // Writers on the io pool, not the connection's strand: every call hops over
  // and waits its turn behind the write lock, pings among them.
  auto writer = [](ConnPtr c, int w) -> net::awaitable<bool> {
    for (int i = 0; i < kEach; ++i) {
      // The length grows with i, so neighbouring messages differ in size: writer 2 sends "w2-5-"
      // and 285 times 'p' as its sixth. Bytes mixed from two writers would not match any expected
      // text.
      std::string text =
          fmt::format("w{}-{}-", w, i) + std::string(static_cast<std::size_t>(100 + i * 37), 'p');
      if (!co_await c->WriteText(text)) co_return false;
      if (i % 10 == 0 && !co_await c->Ping("x")) co_return false;
    }
    co_return true;
  };
  std::vector<std::future<bool>> done;
  for (int w = 0; w < kWriters; ++w) done.push_back(net::co_spawn(srv.io, writer(conn, w), net::use_future));
  // Messages of different writers may interleave freely, but those of one writer must arrive in
  // the order sent. next[w] is the number expected from writer w. On a mismatch the loop ends
  // early, and the counts fall short of 100 in the comparison below.
  auto reader = [](ConnPtr c) -> net::awaitable<std::vector<int>> {
    std::vector<int> next(kWriters, 0);
    for (int n = 0; n < kWriters * kEach; ++n) {
      auto m = co_await c->ReadMessage();
      if (!m) break;
      int w = m->data[1] - '0';
      std::string want =
          fmt::format("w{}-{}-", w, next[w]) + std::string(static_cast<std::size_t>(100 + next[w] * 37), 'p');
      if (m->data != want) break;  // a torn or reordered message
      ++next[w];
    }
    co_return next;
  };
  auto counts = await(srv.io, reader(conn));
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(counts, std::vector<int>(kWriters, kEach));
  conn->CloseNow();
}

// Frames written together arrive whole and in order, over a plain and a TLS
// connection, while the client's pings make the server answer with pongs of
// its own in between.
TEST_F(WebSocketTest, BatchedTextsArriveWholeAmongPongs) {
  {
    SCOPED_TRACE("plain, raw client");
    RawConn raw;
    ASSERT_TRUE(raw.connect(srv.port));
    ASSERT_TRUE(raw.upgrade("/batch").starts_with("HTTP/1.1 101"));
    // Sent before reading anything: the server's writes back up, and its
    // pongs have to find their place between the batches.
    constexpr int kPings = 50;
    for (int i = 0; i < kPings; ++i) ASSERT_TRUE(raw.send(frame(0x9, "p" + std::to_string(i))));
    std::vector<std::string> pongs;
    for (int r = 0; r < kBatchRounds; ++r) {
      std::vector<std::string> want = batchTexts(r);
      // The index moves on for text frames alone. Pongs are put aside wherever they turn up, so
      // the test does not depend on where the server fits them in.
      for (std::size_t i = 0; i < want.size();) {
        // Longer than the 10 s write deadline that writeBatches sets for a batch.
        auto f = raw.readFrame(15000ms);
        ASSERT_TRUE(f) << "round " << r << " frame " << i;
        ASSERT_TRUE(f->fin);
        ASSERT_FALSE(f->masked);
        if (f->opcode == 0xA) {
          pongs.push_back(f->payload);
          continue;
        }
        ASSERT_EQ(f->opcode, 0x1) << "round " << r << " frame " << i;
        ASSERT_EQ(f->payload, want[i]) << "round " << r << " frame " << i;
        ++i;
      }
    }
    // Pongs still owed after the last batch are read here; by now no further text may appear.
    while (pongs.size() < kPings) {
      auto f = raw.readFrame(15000ms);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->opcode, 0xA);
      pongs.push_back(f->payload);
    }
    // Pongs must come in the order of their pings and carry the same payload, from "p0" to "p49".
    for (int i = 0; i < kPings; ++i) EXPECT_EQ(pongs[static_cast<std::size_t>(i)], "p" + std::to_string(i));
    EXPECT_EQ(seen.waitFor("batches"), "batches|ok");
  }
  {
    std::lock_guard lk(seen.mu);
    // The TLS part waits for the same "batches" tag and must not find the result of the plain
    // part.
    seen.events.clear();
  }
  {
    SCOPED_TRACE("TLS, own client");
    DialOptions o;
    o.tls = trusting();
    auto c = dial(url("wss", "/batch"), o);
    ASSERT_TRUE(c) << c.error().message();
    auto pinger = [](ConnPtr c) -> net::awaitable<void> {
      for (int i = 0; i < 50; ++i) (void)co_await c->Ping("p");
    };
    // Pings from the io pool while the reader below is waiting on the same connection. Their
    // results are ignored, since the batches are what this part checks.
    net::co_spawn(srv.io, pinger(*c), net::detached);
    auto reader = [](ConnPtr c) -> net::awaitable<std::string> {
      for (int r = 0; r < kBatchRounds; ++r) {
        for (const std::string& want : batchTexts(r)) {
          auto m = co_await c->ReadMessage();
          if (!m) co_return fmt::format("round {}: {}", r, m.error().message());
          if (m->type != Opcode::Text || m->data != want) co_return fmt::format("round {}: torn text", r);
        }
      }
      co_return "ok";
    };
    EXPECT_EQ(await(srv.io, reader(*c)), "ok");
    EXPECT_EQ(seen.waitFor("batches"), "batches|ok");
    (*c)->CloseNow();
  }
  {
    SCOPED_TRACE("client side, one masked frame each");
    auto c = dial(url("ws", "/echo"));
    ASSERT_TRUE(c) << c.error().message();
    auto body = [](ConnPtr c) -> net::awaitable<std::string> {
      // The empty text in the middle must still travel as a message of its own, which shows as the
      // two adjoining bars in "one||three|".
      std::vector<std::string_view> texts{"one", "", "three"};
      if (!co_await c->WriteTexts(texts)) co_return "write failed";
      std::string got;
      for (int i = 0; i < 3; ++i) {
        auto m = co_await c->ReadMessage();
        if (!m) co_return "read failed";
        got += m->data + "|";
      }
      co_return got;
    };
    EXPECT_EQ(await(srv.io, body(*c)), "one||three|");
    (*c)->CloseNow();
  }
}

TEST_F(WebSocketTest, ClientHonoursItsOwnLimit) {
  DialOptions o;
  // The limit applies to what the client reads, not to what it writes: the 101 bytes go out, pass
  // the server's larger limit and are refused on their way back. The server then sees the client's
  // close code 1009 with an empty reason.
  o.maxMessage = 100;
  auto c = dial(url("ws", "/big"), o);
  ASSERT_TRUE(c) << c.error().message();
  auto body = [](ConnPtr c) -> net::awaitable<std::string> {
    std::string over(101, 'q');  // echoed back, over the client's limit
    (void)co_await c->WriteText(over);
    auto m = co_await c->ReadMessage();
    co_return m ? "message" : m.error().message();
  };
  EXPECT_EQ(await(srv.io, body(*c)), "websocket: message too large");
  EXPECT_EQ(seen.waitFor("read-error"), "read-error|websocket: closed by peer|1009|");
}

TEST_F(WebSocketTest, ClosingHandshakeFromTheClient) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/echo").starts_with("HTTP/1.1 101"));
  // The server has to answer with a close frame of the same code and end the connection by itself,
  // while its pending read reports the client's code and reason.
  ASSERT_TRUE(raw.send(frame(8, closePayload(1000, "done"))));
  auto f = raw.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->code(), 1000);
  EXPECT_TRUE(raw.waitEOF());
  raw.close();
  EXPECT_EQ(seen.waitFor("read-error"), "read-error|websocket: closed by peer|1000|done");
}

TEST_F(WebSocketTest, ServerCloseCutsTheReasonAndRunsOnce) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/closelong").starts_with("HTTP/1.1 101"));
  auto f = raw.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->code(), kCloseGoingAway);
  // The first two bytes of a close payload are the code; the reason starts after them.
  std::string reason = f->payload.substr(2);
  // 120 bytes would split an é: the cut keeps whole characters.
  EXPECT_EQ(reason.size(), 119u);
  EXPECT_TRUE(utf8::Valid(reason));
  // Answering completes the handshake, so Close can return without waiting for its limit. The
  // silent-peer test below leaves this frame out.
  ASSERT_TRUE(raw.send(frame(8, closePayload(kCloseGoingAway, ""))));
  EXPECT_TRUE(raw.waitEOF());
  raw.close();
  EXPECT_EQ(seen.waitFor("closed"), "closed");
  EXPECT_EQ(seen.waitFor("late-write"), "late-write|websocket: connection closed");
  EXPECT_EQ(seen.waitFor("second-close"), "second-close-ok");
}

TEST_F(WebSocketTest, ServerCloseGivesUpOnASilentPeer) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/closelong").starts_with("HTTP/1.1 101"));
  auto start = std::chrono::steady_clock::now();
  auto f = raw.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  // No answer: the server cuts the connection after its close limit.
  EXPECT_TRUE(raw.waitEOF(6000ms));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the server really gave the peer time to answer, the upper one that
  // it does not wait without end. Close still counts as successful, as the "closed" event below
  // shows.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 5500ms);
  EXPECT_EQ(seen.waitFor("closed"), "closed");
}

TEST_F(WebSocketTest, CloseNowSendsNoCloseFrame) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/closenow").starts_with("HTTP/1.1 101"));
  EXPECT_TRUE(raw.waitEOF());
  // The end of the stream alone would not be enough: a close frame sent just before it would be
  // left in this buffer.
  EXPECT_TRUE(raw.buffered().empty()) << "no frame before the end";
}

TEST_F(WebSocketTest, Deadlines) {
  // Server side: a read deadline on a silent client.
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/deadline").starts_with("HTTP/1.1 101"));
  std::string e = seen.waitFor("deadline");
  ASSERT_TRUE(e.starts_with("deadline|websocket: i/o timeout|")) << e;
  // Takes the number after the last bar, such as 203 from "deadline|websocket: i/o timeout|203".
  // The bounds around the 200 ms are wide, so that a busy machine does not fail the test.
  int took = std::stoi(e.substr(e.rfind('|') + 1));
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 3000);
  EXPECT_TRUE(raw.waitEOF());

  // Client side: a silent server, and a write deadline already past.
  auto c = dial(url("ws", "/silent"));
  ASSERT_TRUE(c) << c.error().message();
  auto body = [](ConnPtr c) -> net::awaitable<std::string> {
    c->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
    auto w = co_await c->WriteText("x");
    std::string out = w ? "written" : w.error().message();
    // Resets the expired write deadline, so the last write below is no longer measured against it.
    // That write must fail with the timeout nonetheless: once a deadline has struck, the
    // connection is of no more use.
    c->SetWriteDeadline({});
    c->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    auto m = co_await c->ReadMessage();
    out += "|" + (m ? std::string("message") : m.error().message());
    auto after = co_await c->WriteText("y");
    out += "|" + (after ? std::string("written") : after.error().message());
    co_return out;
  };
  EXPECT_EQ(await(srv.io, body(*c)), "websocket: i/o timeout|websocket: i/o timeout|websocket: i/o timeout");
}

TEST_F(WebSocketTest, IdleTimeoutCountsEveryFrame) {
  RawConn raw;
  ASSERT_TRUE(raw.connect(srv.port));
  ASSERT_TRUE(raw.upgrade("/idle").starts_with("HTTP/1.1 101"));
  EXPECT_EQ(seen.waitFor("keepalive"), "keepalive");
  // Pongs alone, then the pieces of one message, keep a connection alive for
  // well over its idle time; each gap is far below it.
  for (int i = 0; i < 10; ++i) {
    // Ten pongs at 150 ms and then ten fragments at 150 ms keep the connection busy for about 3 s,
    // three times the idle limit. Neither kind completes a message, so a timer restarted just by
    // whole messages would have ended it.
    ASSERT_TRUE(raw.send(frame(10, "")));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(raw.send(frame(1, "slow ", false)));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(raw.send(frame(0, "x", false)));
  }
  ASSERT_TRUE(raw.send(frame(0, "end")));
  auto text = raw.readFrame();
  ASSERT_TRUE(text) << "the connection outlived its idle time while frames came";
  EXPECT_EQ(text->payload, "slow xxxxxxxxxxend");
  // Silence ends it.
  std::string e = seen.waitFor("read-error");
  EXPECT_TRUE(e.starts_with("read-error|websocket: i/o timeout|")) << e;
  EXPECT_TRUE(raw.waitEOF());
}

// ---- the client against a server written by hand ---------------------------

struct HandServer {
  // A one-connection server on a thread of its own, for answers the real server would never give.
  // The listener exists before run is called, so a test can use l.port at once. The thread writes
  // request and got without a lock, so a test must join t before it reads them.
  RawListener l;
  std::thread t;
  std::string request;
  std::vector<RawFrame> got;
  ~HandServer() {
    // Destroying a std::thread that is still joinable ends the program, and the thread also uses
    // the members of this object. A test that has joined already passes through here without
    // waiting.
    if (t.joinable()) t.join();
  }
  // answer(conn, key) writes whatever the scenario needs after reading the request.
  void run(std::function<void(RawConn&, const std::string& key)> answer) {
    t = std::thread([this, answer] {
      auto c = l.accept();
      if (!c) return;
      // Must come before answer, since the accept key is worked out from the client's request.
      // Whatever the client sends after the scenario is gathered in got until no frame arrives for
      // 2 s or the connection ends.
      request = c->readHeader();
      answer(*c, keyOf(request));
      while (auto f = c->readFrame(2000ms)) got.push_back(*f);
    });
  }
};

// Builds a valid 101 answer for the given key, including the blank line that ends the header.
// Passing another key makes an answer that the client has to reject.
std::string switching(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         detail::acceptKey(key) + "\r\n\r\n";
}

TEST_F(WebSocketTest, ClientFramesAreMaskedAndPeerCloseIsAnswered) {
  HandServer hs;
  hs.run([&hs](RawConn& c, const std::string& key) {
    // The first frame leaves in the same send as the handshake answer. Bytes that reach the client
    // together with the header must be kept for the first ReadMessage.
    c.send(switching(key) + frame(1, "ok", true, false));
    // Waits for the client's text before closing, so the order in got is fixed: the text first,
    // then the client's close frame, which the loop in run picks up.
    if (auto f = c.readFrame()) hs.got.push_back(*f);
    // The text behind the close frame must never be delivered. The client's second read has to
    // report the close instead.
    c.send(frame(8, closePayload(kCloseGoingAway, "restart"), true, false) +
           frame(1, "never read", true, false));
  });
  auto c = dial(fmt::format("ws://127.0.0.1:{}/x?y=1", hs.l.port));
  ASSERT_TRUE(c) << c.error().message();
  auto body = [](ConnPtr c) -> net::awaitable<std::string> {
    auto m = co_await c->ReadMessage();
    std::string out = m ? m->data : m.error().message();
    (void)co_await c->WriteText("from client");
    m = co_await c->ReadMessage();
    out += "|" + (m ? m->data : m.error().message());
    co_return out;
  };
  EXPECT_EQ(await(srv.io, body(*c)), "ok|websocket: closed by peer");
  EXPECT_EQ((*c)->PeerCloseCode(), kCloseGoingAway);
  EXPECT_EQ((*c)->PeerCloseReason(), "restart");
  // From here on request and got belong to the test thread alone.
  hs.t.join();
  EXPECT_TRUE(hs.request.starts_with("GET /x?y=1 HTTP/1.1\r\n")) << hs.request;
  // The port is part of Host, because it is not the default one of the scheme.
  EXPECT_EQ(headerValue(hs.request, "Host"), fmt::format("127.0.0.1:{}", hs.l.port));
  ASSERT_EQ(hs.got.size(), 2u);
  EXPECT_TRUE(hs.got[0].masked);
  EXPECT_EQ(hs.got[0].payload, "from client");
  EXPECT_EQ(hs.got[1].opcode, 8);
  EXPECT_TRUE(hs.got[1].masked);
  EXPECT_EQ(hs.got[1].code(), kCloseGoingAway);
}

TEST_F(WebSocketTest, ClientRefusesMaskedServerFrames) {
  HandServer hs;
  // The last argument sets the mask. A client must not accept a masked frame from a server, so it
  // fails the read and sends a close with the protocol error code, the single frame expected in
  // got.
  hs.run([](RawConn& c, const std::string& key) { c.send(switching(key) + frame(1, "masked", true, true)); });
  auto c = dial(fmt::format("ws://127.0.0.1:{}/", hs.l.port));
  ASSERT_TRUE(c) << c.error().message();
  auto m = await(srv.io, (*c)->ReadMessage());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "websocket: protocol error");
  hs.t.join();
  ASSERT_EQ(hs.got.size(), 1u);
  EXPECT_EQ(hs.got[0].opcode, 8);
  EXPECT_EQ(hs.got[0].code(), kCloseProtocol);
}

TEST_F(WebSocketTest, ClientChecksTheHandshake) {
  {
    HandServer hs;
    hs.run([](RawConn& c, const std::string&) { c.send(switching("not the key")); });
    auto c = dial(fmt::format("ws://127.0.0.1:{}/", hs.l.port));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("websocket: handshake")) << c.error().message();
  }
  {
    HandServer hs;
    hs.run([](RawConn& c, const std::string& key) {
      std::string r = switching(key);
      // Inserts the line before the final blank line, two bytes from the end, so it still belongs
      // to the header. The client offered no subprotocol and must turn down an answer that names
      // one.
      r.insert(r.size() - 2, "Sec-WebSocket-Protocol: unasked\r\n");
      c.send(r);
    });
    auto c = dial(fmt::format("ws://127.0.0.1:{}/", hs.l.port));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("not offered"), std::string::npos) << c.error().message();
  }
  {
    HandServer hs;
    // Accepts and reads the request but stays silent. The 1500 ms are longer than the 1200 ms
    // allowed below, so a dial that returns in time was ended by its own 300 ms timeout and not by
    // the server hanging up.
    hs.run([](RawConn&, const std::string&) { std::this_thread::sleep_for(1500ms); });
    DialOptions o;
    o.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto c = dial(fmt::format("ws://127.0.0.1:{}/", hs.l.port), o);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrTimeout)) << c.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  }
}

// ---- an outside client -------------------------------------------------------

bool pythonWebsockets() {
  // Tries the import in a separate process; the exit status 0 means that the module is there.
  return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

TEST_F(WebSocketTest, PythonClientTalksToAccept) {
  // A missing module fails the test instead of skipping it, so the check against an outside client
  // cannot drop out unnoticed.
  if (!pythonWebsockets()) GTEST_FAIL() << "python3-websockets is not installed";
  std::string dir = tempDir("kelb-ws-py");
  std::ofstream(dir + "/client.py") << R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=["kelb.v1"], max_size=None) as ws:
        assert ws.subprotocol == "kelb.v1", ws.subprotocol
        await ws.send("h\u00e9llo")
        assert await ws.recv() == "h\u00e9llo"
        await ws.send([b"ab", b"cd", b"ef"])   # one message in three fragments
        assert await ws.recv() == b"abcdef"
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 5)
        await ws.send("y" * 2000)               # over the route's limit
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None)
asyncio.run(main())
)";
  // Standard error is merged into the output, so a Python traceback appears in the failure
  // message.
  std::string cmd = fmt::format("/usr/bin/python3 {}/client.py ws://127.0.0.1:{}/echo 2>&1", dir, srv.port);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A failed assert in the script gives a non-zero exit status here. The expected line shows that
  // the client received code 1009 for its 2000 bytes on a route that allows 1024.
  int rc = ::pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "closed 1009\n");
}

}  // namespace
}  // namespace kelb::websocket::test
