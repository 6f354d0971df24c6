// Version 2 federation tests from outside: a server with the version 2
// port on, federate certificates of its CA, and the python3-grpcio
// federate driven one command at a time.
#pragma once

#include <cstdio>
#include <fstream>

#include <boost/json.hpp>

#include "grpcx/peer.hpp"
#include "pki/pki.hpp"
#include "server/federation/peer_fixture.hpp"

namespace kelb::server::test {

namespace bjson = boost::json;
using kelb::testing::codeOf;
using kelb::testing::detailsOf;
using kelb::testing::GrpcPeer;
using kelb::testing::isMsg;
using kelb::testing::respOf;

// A server with the version 2 port on (and the version 1 port when v1Port
// is given), logging at debug level.
inline std::unique_ptr<Node> v2Node(const std::string& name, int& port, int* v1Port = nullptr) {
  // The ports are picked before the start because the configuration needs the numbers; the caller
  // gets them back through port and v1Port to connect to.
  port = kelb::testing::FreePort();
  if (v1Port) *v1Port = kelb::testing::FreePort();
  return startNode(name, "", [&](Server& s) {
    s.SetFedTimings(fastFed());
    auto [c, st] = s.UpdateConfig([&](Config& c) {
      c.federation.enabled = true;
      c.ports.federationV2 = port;
      if (v1Port) c.ports.federation = *v1Port;
      c.logLevel = "debug";
      return Ok();
    });
    // A failed ASSERT leaves only this callback, not the test that called v2Node.
    ASSERT_TRUE(st) << st.error().message();
  });
}

// A federate certificate issued by the node's own CA, as PEM files.
struct FederateCert {
  // File paths under dir, except ca, which is the node's own CA path; fp is the certificate's
  // fingerprint in hex.
  std::string dir, cert, key, ca, fp;
  // Removes the files with the object, so it must outlive the peers started from it. It is handed
  // around by pointer because the destructor of a copy would delete the directory under the
  // original.
  ~FederateCert() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

inline std::unique_ptr<FederateCert> federateCert(Node& n, const std::string& cn) {
  auto f = std::make_unique<FederateCert>();
  f->dir = kelb::testing::TempDir("kelb-fed2");
  auto key = pki::GenerateRSAKey(2048);
  EXPECT_TRUE(key);
  auto cert = n.srv->PKI()->IssueClient(*key, cn, 30);
  EXPECT_TRUE(cert) << cert.error().message();
  f->cert = f->dir + "/cert.pem";
  f->key = f->dir + "/key.pem";
  f->ca = caPath(n);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client opens it.
  std::ofstream(f->cert) << cert->PEM();
  std::ofstream(f->key) << *pki::KeyPEM(*key);
  f->fp = pki::HashHex(*cert);
  return f;
}

// Connects with the certificate in f and checks the server against f.ca. The peer is given only
// paths, not the contents.
inline std::unique_ptr<GrpcPeer> federate(const FederateCert& f, int port) {
  return std::make_unique<GrpcPeer>(std::vector<std::string>{"client", fmt::format("127.0.0.1:{}", port),
                                                             "--ca", f.ca, "--cert", f.cert, "--key", f.key,
                                                             "--proto", kelb::testing::fedProto()});
}

inline std::string m(const std::string& method) {
  // A gRPC path is the full service name and the method: m("HealthCheck") gives
  // "/com.atakmap.FederatedChannel/HealthCheck".
  return "/com.atakmap.FederatedChannel/" + method;
}

inline bjson::object unary(GrpcPeer& p, const std::string& method, const std::string& decode = {}) {
  // An empty req is an empty message, a valid protobuf encoding with all fields at their defaults.
  bjson::object c{{"op", "unary"}, {"method", m(method)}, {"req", ""}};
  if (!decode.empty()) c["decode"] = decode;
  return p.cmd(c);
}

// The id is chosen by the caller and names the stream in later sendPB, sendRaw and recv calls.
inline void open(GrpcPeer& p, const std::string& id, const std::string& method) {
  auto a = p.cmd({{"op", "open"}, {"id", id}, {"method", m(method)}});
  EXPECT_TRUE(a.contains("ok") && a.at("ok").as_bool()) << bjson::serialize(a);
}

inline void sendPB(GrpcPeer& p, const std::string& id, const std::string& type, bjson::object body) {
  // The peer builds the message from its type name and JSON fields; the command's answer is not
  // checked here.
  p.cmd({{"op", "send"}, {"id", id}, {"pb", {{"type", type}, {"json", std::move(body)}}}});
}

inline void sendRaw(GrpcPeer& p, const std::string& id, std::string_view bytes) {
  // Goes as hex because the commands are JSON, which cannot carry arbitrary bytes; this allows
  // bytes that are no valid message.
  p.cmd({{"op", "send"}, {"id", id}, {"req", kelb::testing::hexOf(bytes)}});
}

inline bjson::object recv(GrpcPeer& p, const std::string& id, const std::string& decode = {},
                          int timeout = 15) {
  bjson::object c{{"op", "recv"}, {"id", id}, {"timeout", timeout}};
  if (!decode.empty()) c["decode"] = decode;
  return p.cmd(c);
}

// Receives FedEvents on id until one carries an event of that UID.
inline bool sawEvent(GrpcPeer& p, const std::string& id, const std::string& uid) {
  // The limit of 50 keeps a busy stream from holding the test forever. Events read on the way are
  // used up, so a later call cannot find one that was passed over here.
  for (int i = 0; i < 50; ++i) {
    auto a = recv(p, id, "FedEvent");
    // An answer without a message ends the search at once.
    if (!isMsg(a)) return false;
    const auto& j = a.at("json").as_object();
    if (j.contains("event") && j.at("event").as_object().at("uid").as_string() == uid) return true;
  }
  return false;
}

inline bjson::object subscription(const std::string& node) {
  // The node id serves as both uid and server_id.
  return {{"identity", {{"name", "python"}, {"uid", node}, {"type", "2"}, {"server_id", node}}}};
}

inline bjson::object fedEvent(const std::string& uid, const std::string& callsign) {
  // Milliseconds since the Unix epoch; the event goes stale 3600000 ms, one hour, later.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The times are strings, as protobuf's JSON mapping writes 64-bit integers. The callsign is put
  // into the XML unescaped, so it may hold no quotes or markup.
  return {{"event",
           {{"uid", uid},
            {"type", "a-f-G-U-C"},
            {"how", "m-g"},
            {"lat", 1.5},
            {"lon", 2.5},
            {"send_time", std::to_string(now)},
            {"start_time", std::to_string(now)},
            {"stale_time", std::to_string(now + 3600000)},
            {"xml_detail", fmt::format("<contact callsign=\"{}\"/>", callsign)}}}};
}

// Returns the output with its line ends, or nothing if the shell cannot be started.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace kelb::server::test
