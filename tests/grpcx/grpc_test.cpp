// The gRPC layer: frames and status texts in memory, the server side
// against a python3-grpcio client and nghttp, the client side against a
// python3-grpcio server, a raw HTTP/2 server of our own and an HTTP/1.1-only
// TLS server (openssl s_server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/proc.hpp"
#include "grpcx/grpc.hpp"
#include "grpcx/peer.hpp"
#include "server/http/stream.hpp"

namespace kelb::grpcx {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using kelb::testing::GrpcPeer;

// Runs a coroutine on an io_context that no thread runs yet.
template <typename T>
T runOn(net::io_context& io, net::awaitable<T> a) {
  // Empty until the completion handler runs, so T needs no default constructor.
  std::optional<T> out;
  net::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T v) {
    if (e) std::abort();
    out.emplace(std::move(v));
  });
  // Returns once no work is left, which is when the coroutine has finished and filled out.
  io.run();
  // A finished run leaves the context stopped. Without the restart the next runOn would return
  // from run at once and read an empty result.
  io.restart();
  return std::move(*out);
}

// A source over bytes that hands out at most step bytes a read and counts
// what was taken.
struct MemSource {
  std::string data;
  // Three bytes are fewer than the five of a frame prefix, so even the prefix arrives in pieces
  // and the reader has to put it together.
  std::size_t step = 3, at = 0;
  Source source() {
    // The coroutine uses the closure, and the closure uses this object, so both must outlive the
    // read. Callers keep the source in a named variable for that reason.
    return [this](std::span<char> b) -> net::awaitable<Result<std::size_t>> {
      // At the end of the data this is 0, which the reader takes as the end of the input.
      const std::size_t n = std::min({b.size(), step, data.size() - at});
      std::memcpy(b.data(), data.data() + at, n);
      at += n;
      co_return n;
    };
  }
};

std::string gz(std::string_view in, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Large enough for the whole output, so one deflate call with Z_FINISH completes it and no loop
  // is needed.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string prefixed(char flag, std::string_view body, std::size_t announced) {
  // Borrows the five prefix bytes, a flag and a length, from a real frame of the announced size.
  // The body is passed separately, so that its length and the flag can disagree with what a
  // correct frame would hold.
  std::string f = Frame(std::string(announced, 'x')).substr(0, 5);
  f[0] = flag;
  return f + std::string(body);
}

TEST(GrpcFrames, ReadMessage) {
  net::io_context io;
  const std::int64_t max = 100;
  struct Case {
    const char* name;
    std::string bytes;
    std::string encoding;
    std::string want;  // the message, or the error text
    bool ok;
    // The default, npos, leaves the count unchecked.
    std::size_t maxTaken = std::string::npos;  // bytes the reader may take
  };
  // The limit holds for the inflated size: 101 equal letters shrink well below 100 bytes on the
  // wire and are still refused. An announced length above the limit must fail after the five
  // prefix bytes, before the body is read. The encoding name matches in any letter case, as "GZip"
  // shows.
  std::vector<Case> cases{
      {"empty message is not the end", Frame("") + Frame("a"), "", "", true},
      {"length equal to max", Frame(std::string(100, 'm')), "", std::string(100, 'm'), true},
      {"one above max is refused before its body", prefixed(0, std::string(101, 'm'), 101), "",
       "grpc message exceeds the size limit", false, 5},
      {"nothing at all is the normal end", "", "", "EOF", false},
      {"end inside the prefix", Frame("abc").substr(0, 3), "", "unexpected EOF", false},
      {"end inside the body", Frame("abcdef").substr(0, 8), "", "unexpected EOF", false},
      {"flag without an encoding", prefixed(1, "zz", 2), "",
       "compressed grpc message with unsupported encoding \"\"", false},
      {"unknown encoding", prefixed(1, "zz", 2), "br",
       "compressed grpc message with unsupported encoding \"br\"", false},
      {"gzip of exactly max", prefixed(1, gz(std::string(100, 'g')), gz(std::string(100, 'g')).size()),
       "GZip", std::string(100, 'g'), true},
      {"gzip one above max", prefixed(1, gz(std::string(101, 'g')), gz(std::string(101, 'g')).size()), "gzip",
       "grpc message exceeds the size limit", false},
  };
  for (const Case& c : cases) {
    MemSource m{c.bytes};
    auto src = m.source();
    auto r = runOn(io, ReadMessage(src, max, c.encoding));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    if (c.maxTaken != std::string::npos) EXPECT_LE(m.at, c.maxTaken) << c.name;
  }
  // The empty frame came first and the next one still follows.
  MemSource two{Frame("") + Frame("a")};
  auto src = two.source();
  // Reading one message must stop exactly at the end of its frame; bytes taken beyond it would be
  // lost to the next call.
  EXPECT_EQ(*runOn(io, ReadMessage(src, max, "")), "");
  EXPECT_EQ(*runOn(io, ReadMessage(src, max, "")), "a");
}

TEST(GrpcFrames, GzipBombStopsAtTheLimit) {
  // 32 MiB of zeros pack into a tiny fraction of that size, so the packed length gives no warning,
  // and the 1 MiB limit has to act while inflating.
  const std::string bomb = gz(std::string(32 << 20, '\0'), Z_BEST_SPEED);
  auto r = Gunzip(bomb, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge));
  EXPECT_FALSE(Gunzip("not gzip at all", 100));
}

TEST(GrpcStatus, PercentTextsAndHeaders) {
  EXPECT_EQ(PercentEncode("50% done\nnext"), "50%25 done%0Anext");
  EXPECT_EQ(PercentEncode("caf\xc3\xa9"), "caf%C3%A9");
  // A plus sign stays a plus sign; this is not the encoding of web forms.
  EXPECT_EQ(PercentDecode("50%25 done%0Anext+x"), "50% done\nnext+x");
  // A broken or cut escape stays in the text as it came instead of making the message fail.
  EXPECT_EQ(PercentDecode("bad %zz here"), "bad %zz here");
  EXPECT_EQ(PercentDecode("cut %4"), "cut %4");

  struct Case {
    std::string status, message;
    std::optional<int> code;
    std::string text;
  };
  // Spaces around the code are ignored. A code that is no number, or too large for one, becomes 2,
  // the gRPC code for an unknown error. Without a grpc-status header there is no status at all,
  // even if a message is present.
  std::vector<Case> cases{
      {" 7 ", "a%20b", 7, "a b"},  {"abc", "", 2, ""}, {"99999999999999", "", 2, ""},
      {"", "x", std::nullopt, ""}, {"0", "", 0, ""},
  };
  for (const Case& c : cases) {
    Headers h;
    // An empty string in the table stands for a header that is left out.
    if (!c.status.empty()) h.push_back({"grpc-status", c.status});
    if (!c.message.empty()) h.push_back({"grpc-message", c.message});
    auto s = StatusFrom(h);
    ASSERT_EQ(s.has_value(), c.code.has_value()) << c.status;
    if (s) {
      EXPECT_EQ(s->Code, *c.code) << c.status;
      EXPECT_EQ(s->Message, c.text) << c.status;
    }
  }
  // The code survives added context.
  Error e = StatusError(7, "denied").Wrap("federation link");
  EXPECT_EQ(e.message(), "federation link: grpc status 7: denied");
  auto s = StatusOf(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Code, 7);
  EXPECT_EQ(s->Message, "denied");
  // A status is recognised by the value the error carries, not by its wording.
  EXPECT_FALSE(StatusOf(Error("grpc status 7: not a status value")));
}

// A loop thread with a plain HTTP/2 listener serving the test method table.
class Loop {
 public:
  explicit Loop(std::int64_t max = 1000)
      : max_(max), acc_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Port 0 let the system choose a free port, so the real number is read back here. The thread
    // starts last, when the port is known and the accept coroutine is queued.
    port = acc_.local_endpoint().port();
    net::co_spawn(io_, accept(), net::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  // Stopping leaves waiting coroutines suspended; their frames are destroyed with io_, after the
  // join. held and heldCalls are declared before io_ and so still exist at that point.
  ~Loop() {
    io_.stop();
    th_.join();
  }
  template <typename T>
  T run(net::awaitable<T> a) {
    // For callers outside the loop's thread: the wait below blocks until the loop has run the
    // coroutine, so a call from the loop itself would wait forever.
    std::promise<T> p;
    auto f = p.get_future();
    net::co_spawn(io_, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e) std::abort();
      p.set_value(std::move(v));
    });
    return f.get();
  }
  net::io_context& io() { return io_; }
  int port = 0;
  std::atomic<int> held{0};
  // The calls of "Hold", filled on the loop's thread; outlives the loop.
  std::shared_ptr<std::vector<std::weak_ptr<H2Call>>> heldCalls =
      std::make_shared<std::vector<std::weak_ptr<H2Call>>>();

 private:
  net::awaitable<void> accept() {
    for (;;) {
      // The error comes back as a value instead of an exception, and it ends the accept loop.
      auto [ec, sock] = co_await acc_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      auto srv = H2Server::Make(server::makeTcpStream(std::move(sock)),
                                [this](std::shared_ptr<H2Call> c) { return handle(std::move(c)); });
      // The server is handed over as a parameter because parameters live in the coroutine's frame,
      // whereas a capture would be gone with the temporary closure.
      net::co_spawn(
          io_, [](std::shared_ptr<H2Server> s) -> net::awaitable<void> { co_await s->Run(); }(srv),
          net::detached);
    }
  }
  net::awaitable<void> handle(std::shared_ptr<H2Call> c) {
    // Takes the part after the last slash, so "/t.T/Echo" selects "Echo".
    const std::string m = c->path().substr(c->path().rfind('/') + 1);
    // Answers with headers alone and ends the stream, bypassing ServerStream, so that a client
    // meets a status code and a message escape that are malformed.
    if (m == "Raw" || m == "Abc") {
      (void)c->Respond(200,
                       {{"content-type", "application/grpc"},
                        // A value with surrounding spaces is refused by the
                        // HTTP/2 layer itself; StatusFrom is tested for it.
                        {"grpc-status", m == "Raw" ? "7" : "abc"},
                        {"grpc-message", "a%zzb"}},
                       true);
      co_return;
    }
    if (m == "Http503") {
      (void)c->Respond(503, {{"content-type", "text/plain"}}, true);
      co_return;
    }
    ServerStream s(c, max_);
    // The branches below leave their outcome here, and the single Finish at the end sends it.
    Status st = Ok();
    if (m == "Unary") {
      auto r = co_await s.Recv();
      st = r ? co_await s.Send(*r) : Status(std::unexpected(r.error()));
    } else if (m == "Collect") {
      std::string all;
      for (;;) {
        auto r = co_await s.Recv();
        if (!r) {
          // ErrEnd is the client's normal end of sending and keeps the status at success; another
          // error becomes the call's status.
          if (!r.error().Is(ErrEnd)) st = std::unexpected(r.error());
          break;
        }
        // Joins with commas, so an empty message still shows: "a", "" and "c" give "a,,c".
        all += (all.empty() ? "" : ",") + *r;
      }
      if (st) st = co_await s.Send(all);
    } else if (m == "Count") {
      auto r = co_await s.Recv();
      for (int i = 0; r && i < std::atoi(r->c_str()) && st; ++i) st = co_await s.Send(std::to_string(i));
    } else if (m == "Echo") {
      for (;;) {
        auto r = co_await s.Recv();
        // The end and a failure both just leave the loop, and the call finishes with the status of
        // the last send.
        if (!r) break;
        if (st = co_await s.Send(*r); !st) break;
      }
    } else if (m == "Buffered") {
      // How many messages came, and how many of them Recv had whole
      // already (Buffered before the call).
      int all = 0, ready = 0;
      for (;;) {
        // Asked before Recv, because Recv takes the message out of the buffer.
        const bool was = s.Buffered();
        auto r = co_await s.Recv();
        if (!r) break;
        ++all;
        ready += was ? 1 : 0;
      }
      st = co_await s.Send(fmt::format("{} {}", all, ready));
    } else if (m == "Fail") {
      st = std::unexpected(StatusError(7, "50% done\nnext"));
    } else if (m == "Size") {
      auto r = co_await s.Recv();
      if (r) {
        // Reports the size after inflating and the encoding the client announced, which is empty
        // when there was none.
        st = co_await s.Send(fmt::format("{} {}", r->size(), HeaderValue(c->headers(), "grpc-encoding")));
      } else {
        st = std::unexpected(r.error());
      }
    } else if (m == "Hold") {
      // Kept as a weak pointer, so the list does not keep the call alive and a test can see when
      // it is gone.
      heldCalls->push_back(c);
      ++held;
      st = co_await s.Send("held");
      while (!c->closed() && !c->interrupted()) co_await c->Wait();
    } else if (m == "Headers") {
      std::string all;
      for (const Header& h : c->headers()) all += h.name + ": " + h.value + "\n";
      st = co_await s.Send(all);
    } else {
      st = std::unexpected(Errorf(Unimplemented, "unknown method {}", m));
    }
    // Reached by the branches that use s, also after a failed Recv or Send, so that the client
    // receives a status in each case.
    co_await s.Finish(st);
  }

  std::int64_t max_;
  net::io_context io_;
  tcp::acceptor acc_;
  std::thread th_;
};

boost::json::object unary(GrpcPeer& p, const std::string& method, std::string_view req) {
  // Requests travel to the peer as JSON commands, so the bytes are written in hex.
  return p.cmd({{"op", "unary"}, {"method", "/t.T/" + method}, {"req", kelb::testing::hexOf(req)}});
}

TEST(GrpcServer, CallsFromGrpcio) {
  Loop loop;
  GrpcPeer peer({"client", fmt::format("127.0.0.1:{}", loop.port)});
  using kelb::testing::codeOf;
  using kelb::testing::detailsOf;
  using kelb::testing::respOf;

  auto a = unary(peer, "Unary", "hello");
  ASSERT_TRUE(kelb::testing::isMsg(a)) << boost::json::serialize(a) << peer.errors();
  EXPECT_EQ(respOf(a), "hello");

  // Client streaming: three messages, one answer, status 0 in trailers.
  EXPECT_TRUE(peer.cmd({{"op", "open"}, {"id", "c"}, {"method", "/t.T/Collect"}}).at("ok").as_bool());
  for (const char* m : {"a", "", "c"})
    peer.cmd({{"op", "send"}, {"id", "c"}, {"req", kelb::testing::hexOf(m)}});
  peer.cmd({{"op", "done"}, {"id", "c"}});
  EXPECT_EQ(respOf(peer.cmd({{"op", "recv"}, {"id", "c"}})), "a,,c");
  // The answer and the status arrive separately: the first recv gives the message, the next one
  // the code.
  auto end = peer.cmd({{"op", "recv"}, {"id", "c"}});
  EXPECT_EQ(codeOf(end), 0) << boost::json::serialize(end);

  // Server streaming.
  peer.cmd({{"op", "open"}, {"id", "s"}, {"method", "/t.T/Count"}});
  peer.cmd({{"op", "send"}, {"id", "s"}, {"req", kelb::testing::hexOf("3")}});
  peer.cmd({{"op", "done"}, {"id", "s"}});
  for (const char* want : {"0", "1", "2"}) EXPECT_EQ(respOf(peer.cmd({{"op", "recv"}, {"id", "s"}})), want);
  EXPECT_EQ(codeOf(peer.cmd({{"op", "recv"}, {"id", "s"}})), 0);

  // Bidirectional: each answer comes before the next request is sent.
  peer.cmd({{"op", "open"}, {"id", "b"}, {"method", "/t.T/Echo"}});
  for (const char* m : {"one", "two"}) {
    peer.cmd({{"op", "send"}, {"id", "b"}, {"req", kelb::testing::hexOf(m)}});
    // The request side is still open here. A server that held its answers back until the client
    // was done would leave this recv waiting.
    EXPECT_EQ(respOf(peer.cmd({{"op", "recv"}, {"id", "b"}})), m);
  }
  peer.cmd({{"op", "done"}, {"id", "b"}});
  EXPECT_EQ(codeOf(peer.cmd({{"op", "recv"}, {"id", "b"}})), 0);

  // A status before any message; its text percent-encoded on the wire.
  auto f = unary(peer, "Fail", "");
  EXPECT_EQ(codeOf(f), 7);
  EXPECT_EQ(detailsOf(f), "50% done\nnext");

  // Size limit 1000: at the limit read, one above refused.
  EXPECT_EQ(respOf(unary(peer, "Size", std::string(1000, 'z'))), "1000 ");
  auto big = unary(peer, "Size", std::string(1001, 'z'));
  // The size error carries no status of its own, so it goes out as code 2, unknown, with its text
  // as the details.
  EXPECT_EQ(codeOf(big), 2);
  EXPECT_EQ(detailsOf(big), "grpc message exceeds the size limit");
  // 12 is the gRPC code for a method that is not implemented.
  EXPECT_EQ(codeOf(unary(peer, "Nope", "")), 12);
}

TEST(GrpcServer, GzipFromGrpcio) {
  Loop loop;
  GrpcPeer peer({"client", fmt::format("127.0.0.1:{}", loop.port), "--gzip"});
  auto a = unary(peer, "Size", std::string(1000, 'z'));
  ASSERT_TRUE(kelb::testing::isMsg(a)) << boost::json::serialize(a) << peer.errors();
  // A thousand equal letters are tiny on the wire, so the size of 1000 shows that the limit of
  // 1000 is compared with the inflated message.
  EXPECT_EQ(kelb::testing::respOf(a), "1000 gzip");
  // Small on the wire, one byte too large once inflated.
  auto big = unary(peer, "Size", std::string(1001, 'z'));
  EXPECT_EQ(kelb::testing::codeOf(big), 2);
  EXPECT_EQ(kelb::testing::detailsOf(big), "grpc message exceeds the size limit");
  // The connection goes on after the refused stream.
  EXPECT_EQ(kelb::testing::respOf(unary(peer, "Unary", "still")), "still");
}

TEST(GrpcServer, TrailersOnlyAnswerSeenByNghttp) {
  Loop loop;
  auto dir = kelb::testing::TempDir("kelb-grpcx");
  const std::string body = (std::filesystem::path(dir) / "body").string();
  // The temporary stream closes at the end of the statement, so the file is complete before nghttp
  // reads it. It holds one empty message, just a frame prefix.
  std::ofstream(body, std::ios::binary) << Frame("");
  const std::string out = (std::filesystem::path(dir) / "out").string();
  auto nghttp = [&](const std::string& method) {
    // The verbose output lists the frames as they arrive. Each run overwrites the output file, and
    // the time limit keeps a stuck call from blocking the suite.
    std::string cmd = fmt::format(
        "timeout 20 nghttp -v -H 'content-type: application/grpc' -H 'te: trailers' -d {} "
        "http://127.0.0.1:{}/t.T/{} >{} 2>&1",
        body, loop.port, method, out);
    (void)std::system(cmd.c_str());
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  std::string v = nghttp("Fail");
  // One HEADERS frame that ends the stream, carrying the status; no DATA.
  EXPECT_NE(v.find("recv HEADERS frame"), std::string::npos) << v;
  EXPECT_NE(v.find("END_STREAM | END_HEADERS"), std::string::npos) << v;
  EXPECT_NE(v.find("grpc-status: 7"), std::string::npos) << v;
  EXPECT_NE(v.find("grpc-message: 50%25 done%0Anext"), std::string::npos) << v;
  EXPECT_EQ(v.find("recv DATA frame"), std::string::npos) << v;
  // After a message the status comes as trailers.
  v = nghttp("Unary");
  const auto data = v.find("recv DATA frame");
  const auto status = v.find("grpc-status: 0");
  ASSERT_NE(data, std::string::npos) << v;
  ASSERT_NE(status, std::string::npos) << v;
  EXPECT_LT(data, status) << v;
  // Twenty messages in one DATA frame: once the first was read, each of
  // the others is whole in the buffer before it is read.
  {
    // The enclosing block closes the file before nghttp is started again.
    std::ofstream f(body, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 20; ++i) f << Frame(fmt::format("message {}", i));
  }
  v = nghttp("Buffered");
  // The answer frame: 5 bytes of prefix, then "20 19".
  EXPECT_NE(v.find("20 19"), std::string::npos) << v;
  std::filesystem::remove_all(dir);
}

// A raw nghttp2 client that ignores the server's stream limit: each of its
// requests ends either answered or refused.
struct RawClient {
  int fd = -1;
  nghttp2_session* s = nullptr;
  int answered = 0, refused = 0, other = 0;
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use gtest's fatal assertions, so a failed connection ends the program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(
        cb, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
          // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal
          // that would end the test program.
          return ::send(static_cast<RawClient*>(u)->fd, d, n, MSG_NOSIGNAL);
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          // The response category covers the first headers of an answer; trailers have a category
          // of their own and are not counted twice.
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_RESPONSE)
            ++static_cast<RawClient*>(u)->answered;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t, uint32_t code, void* u) {
          // Sorts closed streams by their code: those the server declined to start, and those that
          // ended in some other way.
          auto* self = static_cast<RawClient*>(u);
          (code == NGHTTP2_REFUSED_STREAM ? self->refused : self->other)++;
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Until the server's settings arrive nghttp2 assumes a limit of 100 streams and would hold the
    // rest back itself. With 1000 assumed, the 130 requests go out in the first send, before the
    // real limit is known.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    nghttp2_session_client_new2(&s, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawClient() {
    nghttp2_session_del(s);
    ::close(fd);
  }
  void request(const std::string& path) {
    // Holds pointers into its arguments, so the strings must live until the submit call, which
    // copies them as no flag says otherwise.
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string post = "POST", scheme = "http", auth = "x", ct = "application/grpc";
    nghttp2_nv h[] = {nv(":method", post), nv(":scheme", scheme), nv(":authority", auth), nv(":path", path),
                      nv("content-type", ct)};
    // Without a data source the request ends with its headers; the "Hold" method does not read a
    // body.
    nghttp2_submit_request(s, nullptr, h, 5, nullptr, nullptr);
  }
  // Pumps until pred holds or the limit passes.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      nghttp2_session_send(s);
      pollfd p{fd, POLLIN, 0};
      // Waits at most 50 ms, so that the condition and the time limit are looked at again even
      // when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      // The connection is closed or broken, so no further frame can change the outcome.
      if (n <= 0) return pred();
      // Runs the callbacks above, which change the counters that the condition reads.
      nghttp2_session_mem_recv(s, b, static_cast<size_t>(n));
    }
    return pred();
  }
};

TEST(GrpcServer, StreamsAboveTheCapAreRefused) {
  // Held by pointer so that the test can end the server while its client is still connected.
  auto loop = std::make_unique<Loop>();
  RawClient c(loop->port);
  for (int i = 0; i < 130; ++i) c.request("/t.T/Hold");
  EXPECT_TRUE(c.pump([&] { return c.answered + c.refused >= 130; })) << c.answered << " " << c.refused;
  // The server keeps 100 streams open at once. The "Hold" calls do not end by themselves, so no
  // place becomes free and the remaining 30 are refused.
  EXPECT_EQ(c.answered, 100);
  EXPECT_EQ(c.refused, 30);
  EXPECT_EQ(loop->held.load(), 100);
  // The refusals closed neither the connection nor the held streams.
  (void)c.pump([&] { return c.other > 0; }, 300ms);
  // A held stream that closed during the extra 300 ms would have been counted here.
  EXPECT_EQ(c.other, 0);
  EXPECT_TRUE(nghttp2_session_want_read(c.s));
  // The server's loop ends with the connection open and every stream held:
  // the calls and their connection go with it.
  const auto calls = loop->heldCalls;
  loop.reset();
  ASSERT_EQ(calls->size(), 100u);
  // Each pointer has expired only if no call, waiting coroutine or connection keeps another alive
  // in a circle.
  for (const auto& w : *calls) EXPECT_TRUE(w.expired());
}

// ---- client side

net::awaitable<Result<std::shared_ptr<H2Client>>> dial(int port) {
  auto ex = co_await net::this_coro::executor;
  // The null pointer stands where a TLS context would go and asks for a plain connection, as the
  // listener of Loop expects.
  co_return co_await DialH2(ex, "127.0.0.1", std::to_string(port), nullptr, 10s);
}

net::awaitable<Result<std::string>> call(int port, std::string method, std::string req, Headers h = {}) {
  auto c = co_await dial(port);
  if (!c) co_return std::unexpected(c.error());
  // One connection per call, and answers of up to 1 MiB are accepted.
  auto r = co_await Unary(*c, fmt::format("127.0.0.1:{}", port), "t.T/" + method, h, 1 << 20, req);
  (*c)->Close();
  co_return r;
}

TEST(GrpcClient, AgainstGrpcio) {
  GrpcPeer srv({"server"});
  // The Python server reports its port on its first line. An empty line means that it did not
  // start, and its error output is shown instead.
  const std::string portLine = srv.line();
  ASSERT_FALSE(portLine.empty()) << srv.errors();
  const int port = std::atoi(portLine.c_str());
  // Used here for its thread, on which the client coroutines run; its own listener is not called.
  Loop loop;
  struct Case {
    const char* method;
    std::optional<std::string> resp;
    std::string err;
    int code;
  };
  // In "MsgThen13" a message does arrive, but the failing status after it wins and the message is
  // dropped. "Nothing" brings neither a message nor a failing status, which is an error without a
  // code, shown as -1.
  std::vector<Case> cases{
      {"Echo", "ping", "", 0},
      {"Zipped", "ping", "", 0},
      {"Denied", std::nullopt, "grpc status 7: denied here", 7},
      {"MsgThen13", std::nullopt, "grpc status 13: broke", 13},
      {"Nothing", std::nullopt, "grpc call ended without a response", -1},
  };
  for (const Case& c : cases) {
    auto r = loop.run(call(port, c.method, "ping"));
    if (c.resp) {
      ASSERT_TRUE(r) << c.method << ": " << r.error().message() << srv.errors();
      EXPECT_EQ(*r, *c.resp) << c.method;
      continue;
    }
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), c.err) << c.method;
    auto s = StatusOf(r.error());
    EXPECT_EQ(s ? s->Code : -1, c.code) << c.method;
  }
}

TEST(GrpcClient, AnswersOfARawServer) {
  Loop loop;
  auto r = loop.run(call(loop.port, "Raw", ""));
  ASSERT_FALSE(r);
  // The broken escape in the server's message passes through unchanged.
  EXPECT_EQ(r.error().message(), "grpc status 7: a%zzb");
  r = loop.run(call(loop.port, "Abc", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error())->Code, 2);
  r = loop.run(call(loop.port, "Http503", ""));
  ASSERT_FALSE(r);
  // The answer has no grpc-status, so the HTTP status is the only reason that can be reported.
  EXPECT_EQ(r.error().message(), "grpc call answered with HTTP 503");

  // The request headers, with a caller header replacing one of ours.
  r = loop.run(call(loop.port, "Headers", "", {{"User-Agent", "tester/2"}, {"x-extra", "1"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("content-type: application/grpc+proto\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("te: trailers\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("grpc-accept-encoding: gzip\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("user-agent: tester/2\n"), std::string::npos) << *r;
  // The client's default agent must be gone, not sent beside the caller's.
  EXPECT_EQ(r->find("grpc-go-kelb-tak"), std::string::npos) << *r;
  EXPECT_NE(r->find("x-extra: 1\n"), std::string::npos) << *r;

  // A client stream: several messages, then the answer and status 0.
  auto streamed = loop.run([](int port) -> net::awaitable<Result<std::string>> {
    auto c = co_await dial(port);
    if (!c) co_return std::unexpected(c.error());
    auto s = ClientStream::Open(*c, "x", "/t.T/Collect", {}, 1 << 20);
    if (!s) co_return std::unexpected(s.error());
    for (const char* m : {"x", "y"}) (void)co_await (*s)->Send(m);
    (void)co_await (*s)->CloseSend();
    auto first = co_await (*s)->Recv();
    auto end = co_await (*s)->Recv();
    (*s)->Close();
    (*c)->Close();
    if (!first) co_return first;
    // After the single answer the stream has to end normally; a second message or another error
    // turns the result into a failure.
    if (end || !end.error().Is(ErrEnd)) co_return Fail("no normal end");
    co_return first;
  }(loop.port));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(*streamed, "x,y");
}

TEST(GrpcClient, Http1OnlyServer) {
  auto dir = kelb::testing::TempDir("kelb-grpcx");
  // A fresh key and a self-signed certificate, made for this run and removed with the folder.
  const std::string key = dir + "/k.pem", cert = dir + "/c.pem";
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 1 "
                                    "-subj /CN=localhost >/dev/null 2>&1",
                                    key, cert)
                            .c_str()),
            0);
  const int port = kelb::testing::FreePort();
  // The server speaks TLS but offers only HTTP/1.1 in the protocol negotiation, so the connection
  // succeeds and the agreement on HTTP/2 does not.
  kelb::testing::Proc s("/usr/bin/openssl",
                        {"s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", cert, "-key", key,
                         "-alpn", "http/1.1", "-www", "-quiet"});
  Loop loop;
  auto ctx = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // A Result needs a value or an error from the start; the loop below replaces this one on its
  // first pass.
  Result<std::shared_ptr<H2Client>> r = Fail("not tried");
  const auto end = std::chrono::steady_clock::now() + 15s;
  do {
    r = loop.run([](int port, SSL_CTX* ctx) -> net::awaitable<Result<std::shared_ptr<H2Client>>> {
      auto ex = co_await net::this_coro::executor;
      co_return co_await DialH2(ex, "127.0.0.1", std::to_string(port), ctx, 5s);
    }(port, ctx.get()));
    // An error that begins with "dial" means the server may not be listening yet, so the attempt
    // is repeated for up to 15 s. Another error is the answer the test waits for.
    if (!r && r.error().message().find("dial") != 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the server did not answer over HTTP/2");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelb::grpcx
