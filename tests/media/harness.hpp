// The pieces of the RTSP server tests: a server on 127.0.0.1 with its own
// loops and registry, a raw RTSP client over a blocking socket, and outside
// programs run with a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cmd/proc.hpp"
#include "media/registry.hpp"
#include "media/rtsp_message.hpp"
#include "media/rtsp_server.hpp"
#include "pki/handles.hpp"
#include "server/frame/log.hpp"
#include "server/runtime/runtime.hpp"

namespace kelb::media::test {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Polls cond until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep. A condition that blocks can stretch the wait past the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Keeps the log text in memory for tests. Server threads write while the test thread reads, so
// text is touched only under mu, and readers work on the copy from lines().
struct LogCapture : server::LogSink {
  std::mutex mu;
  std::string text;
  void Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text.append(b);
  }
  std::string lines() {
    std::lock_guard lk(mu);
    return text;
  }
  // A line holding every one of the parts.
  bool has(std::initializer_list<std::string_view> parts) {
    // The search runs on a snapshot, so writers are not held up, and the line views below stay
    // valid because the copy lives until the return.
    std::string all = lines();
    std::size_t pos = 0;
    while (pos < all.size()) {
      auto nl = all.find('\n', pos);
      std::string_view line(all.data() + pos, (nl == std::string::npos ? all.size() : nl) - pos);
      bool ok = true;
      // The parts may stand in any order but must share one line. An empty list matches the first
      // line there is, and an empty log matches nothing.
      for (auto p : parts) ok = ok && line.find(p) != std::string_view::npos;
      if (ok) return true;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return false;
  }
};

// Member order matters: srv is built on rt and points at reg, so both are declared before it and
// outlive it.
struct Rig {
  server::Runtime rt{2, 2};
  Registry reg;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::unique_ptr<Server> srv;
  int port = 0;

  Rig() {
    srv = std::make_unique<Server>(rt);
    // The registry and the logger are set before the runtime starts, so no loop thread sees a
    // half-configured server.
    srv->Registry = &reg;
    srv->Log = server::NewLogger(logs);
    rt.Run();
  }
  ~Rig() {
    // The server is closed and freed before the join, while the runtime it was built on still
    // exists.
    srv->Close();
    srv.reset();
    rt.Join();
  }
  int listen(std::shared_ptr<pki::SslContext> tls = nullptr) {
    // Port 0 lets the kernel pick a free port. The number has to be read before the acceptor is
    // moved into Serve.
    net::ip::tcp::acceptor a(rt.io(), net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
    auto st = srv->Serve(std::move(a), std::move(tls));
    EXPECT_TRUE(st);
    return port;
  }
  // An even free UDP port pair for ListenUDP, both claimed across the
  // suite's processes.
  int listenUDP() {
    for (int tries = 0; tries < 200; ++tries) {
      int p = kelb::testing::FreePort();
      // An odd port is skipped before its neighbour is claimed: 40001 is dropped at once, while
      // 40000 goes on only if 40001 can be claimed. After 200 failed tries the test is marked
      // failed and 0 is returned.
      if (p % 2 != 0 || !kelb::testing::ClaimPort(p + 1)) continue;
      if (srv->ListenUDP("127.0.0.1", p)) return p;
    }
    ADD_FAILURE() << "no free udp port pair";
    return 0;
  }
  std::string url(std::string_view path) const {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
  }
};

inline std::shared_ptr<const Description> h264Desc(int tracks = 1) {
  // tracks has to be from 1 to 64: ParseSDP refuses a description with no media or with more than
  // 64 sections, and its result is dereferenced unchecked.
  std::string sdp = "v=0\r\ns=test\r\n";
  for (int i = 0; i < tracks; ++i) {
    sdp +=
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=" + std::to_string(i) + "\r\n";
  }
  return std::make_shared<const Description>(*ParseSDP(sdp));
}

inline std::string rtpPacket(std::uint16_t seq, std::string_view payload = "data") {
  // A bare 12-byte header: version 2, payload type 96 without the marker, the sequence number high
  // byte first (0x1234 gives 0x12, 0x34), timestamp 0 and SSRC 1. The character list keeps the
  // zero bytes, at which a C string would end.
  std::string p = {char(0x80), char(96), char(seq >> 8), char(seq & 0xff), 0, 0, 0, 0, 0, 0, 0, 1};
  return p + std::string(payload);
}

// A raw RTSP client over a blocking socket; every wait has a limit.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~Client() { close(); }
  void close() {
    // Resetting the descriptor makes a second call harmless, which matters because the destructor
    // closes again after a test has done so itself.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a signal that would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits for more bytes; false on close, reset or the limit.
  bool more(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  // The next response; interleaved frames before it are kept in frames.
  std::optional<Response> response(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      takeFrames();
      // A '$' still in front after takeFrames is an incomplete frame, so parsing waits for its
      // rest. The limit applies to each wait, not to the whole call.
      if (!buf_.empty() && buf_[0] != '$') {
        std::string_view in = buf_;
        auto r = ReadResponse(in);
        if (r) {
          // ReadResponse moves in past what it used, so the difference is the length to drop: 150
          // bytes buffered with 50 left over erases 100.
          buf_.erase(0, buf_.size() - in.size());
          return std::move(*r);
        }
        if (!r.error().Is(ErrShortMessage)) {
          ADD_FAILURE() << r.error().message();
          return std::nullopt;
        }
      }
      if (!more(limit)) return std::nullopt;
    }
  }
  std::optional<Response> request(std::string method, std::string_view url,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string_view body = {}) {
    std::string msg =
        method + " " + std::string(url) + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    for (auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
    if (!body.empty()) msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    msg += "\r\n";
    msg += body;
    if (!send(msg)) return std::nullopt;
    auto r = response();
    if (r) {
      // Comparing CSeq catches a response left unread from an earlier request, which would
      // otherwise be taken for this one.
      auto it = r->Header.find("cseq");
      EXPECT_TRUE(it != r->Header.end() && it->second == std::to_string(cseq_));
    }
    return r;
  }
  // The next interleaved frame (channel, payload).
  std::optional<std::pair<int, std::string>> frame(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      // Frames behind an unread response are not reached, since takeFrames stops at the first byte
      // that is not '$'. Read the response first.
      takeFrames();
      if (!frames.empty()) {
        auto f = frames.front();
        frames.erase(frames.begin());
        return f;
      }
      if (!more(limit)) return std::nullopt;
    }
  }
  // True when the server closed the connection (orderly or by reset)
  // before the limit, reading past anything still on the way.
  bool closedByPeer(std::chrono::milliseconds limit = 10s) {
    // One deadline covers all reads; a limit per read would start afresh whenever a busy peer sent
    // something.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // This also keeps a negative timeout away from poll, which would take it as waiting forever.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  std::string& pending() { return buf_; }
  std::vector<std::pair<int, std::string>> frames;

 private:
  void takeFrames() {
    while (buf_.size() >= 4 && buf_[0] == '$') {
      // After '$' and the channel byte comes a two-byte length, high byte first: 01 02 means 258.
      // The casts keep bytes from 0x80 up from turning negative where char is signed.
      std::size_t len =
          (std::size_t(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
      if (buf_.size() < 4 + len) return;
      frames.emplace_back(static_cast<unsigned char>(buf_[1]), buf_.substr(4, len));
      buf_.erase(0, 4 + len);
    }
  }
  int fd_ = -1;
  int cseq_ = 0;
  std::string buf_;
};

// Runs a shell command with standard error joined to its output.
struct ProcResult {
  // Stays -1 when the shell could not be started, and is -1 too when it was ended by a signal.
  int rc = -1;
  std::string out;
};
inline ProcResult run(const std::string& cmd) {
  ProcResult r;
  // The redirection is appended to the text, so in a pipeline or a list it covers only the last
  // command.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char b[4096];
  std::size_t n;
  while ((n = std::fread(b, 1, sizeof b, p)) > 0) r.out.append(b, n);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
// Whether a program is on the PATH.
inline bool have(const char* tool) {
  return run(std::string("command -v ") + tool + " >/dev/null").rc == 0;
}
inline std::future<ProcResult> start(const std::string& cmd) {
  // The command is copied because the caller's string may be gone before the thread runs. The
  // future's destructor waits for the command, so dropping the result makes the call block.
  return std::async(std::launch::async, [cmd] { return run(cmd); });
}

}  // namespace kelb::media::test
