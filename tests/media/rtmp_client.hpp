// A raw RTMP client for the ingest tests: the simple handshake, hand-made
// chunks and the server's messages read back, with a server rig on
// 127.0.0.1 beside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "media/amf0.hpp"
#include "media/bytes.hpp"
#include "media/rtmp_server.hpp"

namespace kelb::media::test {

// Runs an RTMP server on a free local port and speaks to it from the client side at the level of
// single chunks, so tests can send what a real encoder would not. The rig owns the runtime,
// registry, captured log and server. The client writes messages through chunked() and rebuilds the
// server's replies from the bytes pending on its socket. A client must shake hands before anything
// else, then connect, then publish; the FLV builders at the end supply the media bodies.
struct RTMPRig {
  server::Runtime rt{2, 2};
  Registry reg;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::unique_ptr<RTMPServer> srv;
  int port = 0;

  RTMPRig() {
    srv = std::make_unique<RTMPServer>(rt);
    srv->Registry = &reg;
    srv->Log = server::NewLogger(logs);
    rt.Run();
  }
  ~RTMPRig() {
    // The server was built on rt and points at reg, so it is closed and destroyed before the
    // runtime is joined and the members go.
    srv->Close();
    srv.reset();
    rt.Join();
  }
  // Separate from the constructor so that a test can set Auth, MaxConns or the registry hooks
  // before the first connection.
  int listen() {
    net::ip::tcp::acceptor a(rt.io(), net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the system choose; the number is read before the acceptor is moved away.
    port = a.local_endpoint().port();
    EXPECT_TRUE(srv->Serve(std::move(a)));
    return port;
  }
};

inline void putBE(std::string& out, std::uint64_t v, int n) {
  appendBE(out, v, n);
}
inline std::uint32_t getBE(std::string_view b, std::size_t i, int n) {
  return readBE(b, i, n);
}

// One message in chunks of the given size, a format 0 header first and
// format 3 headers after it.
inline std::string chunked(int csid, std::uint8_t typ, std::uint32_t ts, std::uint32_t streamID,
                           std::string_view payload, std::size_t chunk = 128) {
  std::string out;
  // The header has 24 bits for the time. From 0xffffff on, that field holds 0xffffff and the real
  // value follows in 4 bytes, repeated after each format 3 header.
  bool ext = ts >= 0xffffff;
  out.push_back(static_cast<char>(csid));
  putBE(out, ext ? 0xffffff : ts, 3);
  putBE(out, payload.size(), 3);
  out.push_back(static_cast<char>(typ));
  // The message stream id is little-endian, unlike the other header fields.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(streamID >> (8 * k)));
  if (ext) putBE(out, ts, 4);
  bool first = true;
  // The flag lets an empty payload still produce its one header. 300 bytes at the default size go
  // out as 128, 128 and 44.
  while (first || !payload.empty()) {
    if (!first) {
      out.push_back(static_cast<char>(0xc0 | csid));
      if (ext) putBE(out, ts, 4);
    }
    std::size_t n = std::min(chunk, payload.size());
    out.append(payload.substr(0, n));
    payload.remove_prefix(n);
    first = false;
  }
  return out;
}

inline std::string amf(std::initializer_list<amfValue> values) {
  std::string p;
  for (const auto& v : values) amfAppend(p, v);
  return p;
}

class RTMPClient {
 public:
  explicit RTMPClient(int port) : c_(port) {}

  Client& raw() { return c_; }

  bool handshake() {
    std::string c1(1536, 'x');
    for (std::size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<char>(i * 7);
    if (!c_.send("\x03" + c1)) return false;
    // S0 is 1 byte, S1 and S2 are 1536 each: 3073 in all. S2 starts at 1537 and must echo C1.
    while (c_.pending().size() < 3073) {
      if (!c_.more()) return false;
    }
    bool ok = c_.pending().substr(1537, 1536) == c1;
    // Only the handshake is removed; bytes of later messages that came with it stay for parse().
    c_.pending().erase(0, 3073);
    return ok && c_.send(std::string(1536, 'y'));
  }

  bool send(std::uint8_t typ, std::string_view payload, std::uint32_t streamID = 0, std::uint32_t ts = 0,
            int csid = 3) {
    return c_.send(chunked(csid, typ, ts, streamID, payload, outChunk));
  }
  bool command(std::initializer_list<amfValue> values, std::uint32_t streamID = 0) {
    return send(20, amf(values), streamID);
  }
  bool setChunkSize(std::uint32_t n) {
    std::string p;
    putBE(p, n, 4);
    if (!send(1, p, 0, 0, 2)) return false;
    // Changed only after the announcement is sent, since that message itself still goes out in
    // chunks of the old size.
    outChunk = n & 0x7fffffff;
    return true;
  }

  struct Msg {
    std::uint8_t type = 0;
    std::uint32_t streamID = 0;
    std::string payload;
    std::vector<amfValue> values() const { return amfDecode(payload).first; }
  };

  // The server's next message; its Set Chunk Size is applied on the way.
  std::optional<Msg> next(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      if (auto m = parse()) {
        if (m->type == 1 && m->payload.size() == 4) inChunk_ = getBE(m->payload, 0, 4);
        return m;
      }
      if (!c_.more(limit)) return std::nullopt;
    }
  }
  // The next command message (type 20), skipping control messages.
  std::optional<std::vector<amfValue>> nextCommand(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      auto m = next(limit);
      if (!m) return std::nullopt;
      if (m->type == 20) return m->values();
    }
  }
  // The code of the next onStatus.
  std::string nextStatus() {
    // Takes the very next command whatever its name, and gives an empty string when there is none,
    // when it has under four values or when the fourth holds no code string.
    auto v = nextCommand();
    if (!v || v->size() < 4 || !(*v)[3].as<amfObject>()) return "";
    const auto& o = *(*v)[3].as<amfObject>();
    auto it = o.find("code");
    return it == o.end() || !it->second.as<std::string>() ? "" : *it->second.as<std::string>();
  }

  bool connect(std::string app, std::string tcUrl = "") {
    amfObject o{{"app", app}, {"type", "nonprivate"}};
    if (!tcUrl.empty()) o["tcUrl"] = tcUrl;
    if (!command({"connect", 1, o})) return false;
    auto r = nextCommand();
    return r && !r->empty() && (*r)[0] == amfValue("_result");
  }
  // Reads the answer to createStream but assumes stream id 1. The answer to publish is left unread
  // for the caller.
  bool publish(std::string name) {
    if (!command({"createStream", 2, amfValue()})) return false;
    if (!nextCommand()) return false;
    return command({"publish", 3, amfValue(), name, "live"}, 1);
  }

  std::size_t outChunk = 128;

 private:
  std::optional<Msg> parse() {
    std::string& b = c_.pending();
    std::size_t pos = 0;
    for (;;) {
      if (b.size() < pos + 1) return std::nullopt;
      std::uint8_t b0 = static_cast<std::uint8_t>(b[pos]);
      int fmt = b0 >> 6, csid = b0 & 0x3f;
      std::size_t head = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
      if (b.size() < pos + 1 + head) return std::nullopt;
      // State is kept per chunk stream, so interleaved messages do not mix and formats 2 and 3
      // reuse the earlier length and type.
      auto& st = streams_[csid];
      if (fmt <= 1) {
        st.length = getBE(b, pos + 4, 3);
        st.type = static_cast<std::uint8_t>(b[pos + 7]);
      }
      if (fmt == 0) st.streamID = static_cast<std::uint8_t>(b[pos + 8]);
      std::size_t n = std::min<std::size_t>(inChunk_, st.length - st.buf.size());
      // Nothing is consumed until the whole chunk is here, so the next call can start again at the
      // same header.
      if (b.size() < pos + 1 + head + n) return std::nullopt;
      st.buf.append(b, pos + 1 + head, n);
      pos += 1 + head + n;
      if (st.buf.size() >= st.length) {
        Msg m{st.type, st.streamID, std::move(st.buf)};
        // A moved-from string has an unspecified value, and the next message must start from an
        // empty one.
        st.buf.clear();
        b.erase(0, pos);
        return m;
      }
      // Keep what was read of an unfinished message and go on.
      b.erase(0, pos);
      pos = 0;
    }
  }

  struct In {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint32_t streamID = 0;
    std::string buf;
  };
  Client c_;
  std::map<int, In> streams_;
  std::uint32_t inChunk_ = 128;
};

// FLV tag bodies of a synthetic H.264 and AAC stream.
inline const std::string kSPS = std::string("\x67\x42\xc0\x1e\xda\x02\x80\xbf\xe5\x84", 10);
inline const std::string kPPS = std::string("\x68\xce\x3c\x80", 4);

inline std::string avcSequenceHeader(const std::string& sps = kSPS, const std::string& pps = kPPS) {
  // 0xff announces 4-byte NAL lengths, which avcFrame writes, and 0xe1 a single SPS. The SPS needs
  // at least four bytes, as three are copied from it.
  std::string p = {0x17, 0x00, 0, 0, 0, 0x01, sps[1], sps[2], sps[3], char(0xff), char(0xe1)};
  putBE(p, sps.size(), 2);
  p += sps;
  p.push_back(1);
  putBE(p, pps.size(), 2);
  p += pps;
  return p;
}
inline std::string avcFrame(bool key, std::int32_t cto, std::initializer_list<std::string> nalus) {
  std::string p = {static_cast<char>(key ? 0x17 : 0x27), 0x01};
  // A negative offset is sent as 24-bit two's complement: -10 becomes 0xfffff6.
  putBE(p, static_cast<std::uint32_t>(cto) & 0xffffff, 3);
  for (const auto& n : nalus) {
    putBE(p, n.size(), 4);
    p += n;
  }
  return p;
}
inline std::string aacSequenceHeader(std::string config = "\x12\x10") {
  // The explicit length keeps the zero byte, where a plain C string would end.
  return std::string("\xaf\x00", 2) + config;
}
inline std::string aacFrame(std::string_view frame) {
  return std::string("\xaf\x01", 2) + std::string(frame);
}

}  // namespace kelb::media::test
