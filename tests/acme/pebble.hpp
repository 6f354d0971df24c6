// A local ACME server for tests: pebble on loopback ports in a temporary
// folder, with a TLS certificate made by openssl, and optionally its DNS
// stand-in (pebble-challtestsrv) answering 127.0.0.1 for every name, so that
// real HTTP-01 validation reaches a server on this machine.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/proc.hpp"

namespace kelb::testing {

class Pebble {
 public:
  // httpPort: where pebble's validation connects for HTTP-01 challenges.
  // alwaysValid: every challenge passes without a connection. nonceReject:
  // the share of nonces pebble refuses (in percent), to exercise retries.
  Pebble(int httpPort, bool alwaysValid, int nonceReject = 0) {
    dir_ = TempDir("kelb-pebble");
    port_ = FreePort();
    const int mgmt = FreePort();
    const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    const std::string mk = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} -days 2 "
        "-subj /CN=pebble -addext subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1",
        key, cert);
    if (std::system(mk.c_str()) != 0) return;
    caFile = cert;
    std::ofstream(dir_ + "/pebble.json") << fmt::format(
        R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
             "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {},
             "ocspResponderURL": "", "externalAccountBindingRequired": false}}}})",
        port_, mgmt, cert, key, httpPort, FreePort());
    std::string dns;
    if (!alwaysValid) {
      const int dnsPort = FreePort(), dnsAdmin = FreePort();
      dns_ = std::make_unique<Proc>(
          "/bin/sh",
          std::vector<std::string>{
              "-c", fmt::format("exec pebble-challtestsrv -dns01 127.0.0.1:{} -http01 '' -https01 '' "
                                "-tlsalpn01 '' -management 127.0.0.1:{} -defaultIPv4 127.0.0.1 "
                                "-defaultIPv6 '' >{}/dns.log 2>&1",
                                dnsPort, dnsAdmin, dir_)});
      dns = fmt::format(" -dnsserver 127.0.0.1:{}", dnsPort);
      // Its management port opens once its DNS server runs.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end && !portOpen(dnsAdmin))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    proc_ = std::make_unique<Proc>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", fmt::format("PEBBLE_VA_ALWAYS_VALID={} PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT={} "
                              "PEBBLE_AUTHZREUSE=0 exec pebble -config {}/pebble.json{} >{}/pebble.log 2>&1",
                              alwaysValid ? 1 : 0, nonceReject, dir_, dns, dir_)});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && !portOpen(port_))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = portOpen(port_);
  }
  ~Pebble() {
    proc_.reset();
    dns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string directory() const { return fmt::format("https://127.0.0.1:{}/dir", port_); }
  std::string log() const {
    std::ifstream f(dir_ + "/pebble.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string caFile;  // pebble's TLS certificate, the trust for its API

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Proc> proc_, dns_;
};

}  // namespace kelb::testing
