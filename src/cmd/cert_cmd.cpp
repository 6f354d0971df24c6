// The certificate and onboarding commands: the CA and server certificate
// from their files, renewal, revocation and the import of another CA, and
// the connection details and QR codes that get a device connected.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"
#include "pki/ca.hpp"
#include "pki/cert.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/banner.hpp"
#include "server/http/request.hpp"

namespace kelb::cmd {

namespace fs = std::filesystem;
namespace bjson = boost::json;

namespace {

// Pads the label to 14 characters after two spaces, so the values line up in one column. A label
// longer than 14 characters would push its own value out of line.
void certDetail(std::string_view label, std::string_view value) {
  writeOut(fmt::format("  {:<14} {}\n", label, value));
}

// A certificate or key file is a few kilobytes; far more is no such file.
constexpr std::uintmax_t kMaxPEMFile = 1 << 20;

// Reads in chunks of 8192 bytes. The last, short chunk makes read() fail but leaves gcount() above
// zero, and the second half of the loop condition keeps it. A file of 10000 bytes arrives as 8192
// and then 1808; the next read, on a failed stream, counts 0 and ends the loop.
Result<std::string> readPEMFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Failf("cannot read {}: {}", p.string(), std::strerror(errno));
  std::string data;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked while the data grows, so a path that never ends, such as a device, is given up soon
    // after 1 MiB instead of filling memory. Exactly 1048576 bytes still pass.
    if (data.size() > kMaxPEMFile) return Failf("{} is too large for a certificate or key file", p.string());
  }
  // Reaching the end sets eofbit and failbit, which is normal here. badbit marks a real read
  // error, and without this test a half-read file would pass as a whole one.
  if (in.bad()) return Failf("cannot read {}: {}", p.string(), std::strerror(errno));
  return data;
}

// DNS names come first, then the IP addresses; a certificate with neither gives an empty string.
std::string joinNames(const pki::Certificate& c) {
  std::vector<std::string> names = c.DNSNames();
  for (auto& ip : c.IPAddresses()) names.push_back(std::move(ip));
  return fmt::format("{}", fmt::join(names, ", "));
}

// Works from the files alone and opens no client, so it needs no server and does not disturb a
// running one.
Status certInfo(const std::string& dir) {
  const fs::path caFile = fs::path(dir) / "certs" / "ca.pem";
  auto pem = readPEMFile(caFile);
  if (!pem) return std::unexpected(pem.error());
  auto certs = pki::ParseCertPEM(*pem);
  if (!certs || certs->empty()) return Fail("ca.pem is not a valid certificate");
  const pki::Certificate& ca = certs->front();
  certDetail("CA", ca.Subject());
  certDetail("Fingerprint", pki::Fingerprint(ca));
  certDetail("Valid until", dayText(ca.NotAfter()));
  certDetail("CA file", caFile.string());
  auto serverPEM = readPEMFile(fs::path(dir) / "certs" / "server.pem");
  // The CA details are already printed by now, so a server certificate that is absent or does not
  // parse just ends the list and is not an error.
  if (!serverPEM) return Ok();
  auto server = pki::ParseCertPEM(*serverPEM);
  if (!server || server->empty()) return Ok();
  certDetail("Server cert", "valid until " + dayText(server->front().NotAfter()));
  certDetail("Server names", joinNames(server->front()));
  return Ok();
}

// Replaces the CA of the data directory; a running server restarts on it.
Status importCA(const Args& a, const std::string& certFile, const std::string& keyFile,
                const std::string& passwordArg) {
  // The password and both files are fetched before a client is opened, so a mistyped path fails
  // before a server is started in this process and before any certificate changes.
  auto password = secretValue(passwordArg, "key password");
  if (!password) return std::unexpected(password.error());
  auto certPEM = readPEMFile(certFile);
  if (!certPEM) return std::unexpected(certPEM.error());
  auto keyPEM = readPEMFile(keyFile);
  if (!keyPEM) return std::unexpected(keyPEM.error());
  const std::string dir = manageDataDir(a);
  auto client = openClient(dir);
  if (!client) return std::unexpected(client.error());
  Client& c = **client;
  // The server opened here holds the certificate files: it goes before
  // any of them changes, and the next start loads the new CA.
  const bool running = c.online();
  // online() is just a test for a null local, and close() leaves local null. Asked after this line
  // it would be true in both cases, so the answer is kept in running beforehand.
  if (!running) c.close();
  auto ca = pki::ImportCA(dir, *certPEM, *keyPEM, *password);
  if (!ca) return std::unexpected(ca.error());
  writeOut(fmt::format("Imported CA {} ({}).\n", ca->CommonName(), pki::Fingerprint(*ca)));
  writeOut(
      "Certificates issued by the previous CA are no longer trusted; devices need new connection "
      "packages.\n");
  if (!running) return Ok();
  // The new CA is in place by this point and is not rolled back. The wrapped error tells the user
  // so, since what remains to be done is the restart, not the import.
  if (auto st = c.call("POST", "/api/restart", nullptr, nullptr); !st)
    return std::unexpected(st.error().Wrap("imported, but the restart failed"));
  writeOut("The server is restarting with the new CA.\n");
  return Ok();
}

// The host is escaped because it comes from the command line and goes into a query string. When it
// is empty the parameter is left out altogether.
Status fetchConnect(Client& c, const std::string& host, bjson::value& reply) {
  std::string path = "/api/connect";
  if (!host.empty()) path += "?host=" + server::escapeQuery(host);
  return c.call("GET", path, nullptr, &reply);
}

// Lets callers read members without checking the reply's kind: anything but an object reads as one
// with no members. The result refers into v or to the static object, so v must outlive it.
const bjson::object& connectObject(const bjson::value& v) {
  static const bjson::object empty;
  return v.is_object() ? v.as_object() : empty;
}

}  // namespace

// The info branch reads files directly and import-ca manages its own client, because it has to
// close it midway. The other two run inside withClient, and a word that matches no branch is a
// usage error.
Status cmdCert(const Args& a) {
  const std::string sub = subcommand(a);
  if (sub == "info" || sub == "show") return certInfo(manageDataDir(a));
  if (sub == "import-ca") {
    // Counts the subcommand itself plus the two files; the password in the fourth place is
    // optional.
    if (a.pos.size() < 3) return Fail(ErrUsage);
    return importCA(a, a.arg(1), a.arg(2), a.arg(3));
  }
  if (sub == "renew") {
    return withClient(a, [](Client& c) -> Status {
      if (auto st = c.call("POST", "/api/certs/server/renew", nullptr, nullptr); !st) return st;
      writeOut("Server certificate renewed.\n");
      return Ok();
    });
  }
  if (sub == "revoke") {
    const std::string serial = a.arg(1);
    if (serial.empty()) return Fail(ErrUsage);
    return withClient(a, [&](Client& c) -> Status {
      // call() turns a status of 300 or above into an error, so the success line is printed only
      // after the server accepted the request.
      if (auto st = c.call("POST", "/api/certs/" + pathName(serial) + "/revoke", nullptr, nullptr); !st)
        return st;
      writeOut("Certificate revoked.\n");
      return Ok();
    });
  }
  return Fail(ErrUsage);
}

// The same import as under cmdCert, but with no subcommand in front, so each argument stands one
// place earlier.
Status cmdImportCA(const Args& a) {
  if (a.pos.size() < 2 || a.arg(0).empty() || a.arg(1).empty()) return Fail(ErrUsage);
  // The password option wins over the third argument when both are given.
  return importCA(a, a.arg(0), a.arg(1), a.val("password").empty() ? a.arg(2) : a.val("password"));
}

Status cmdConnect(const Args& a) {
  return withClient(a, [&](Client& c) -> Status {
    bjson::value reply;
    if (auto st = fetchConnect(c, a.val("host"), reply); !st) return st;
    const bjson::object& o = connectObject(reply);
    // Stands in when the reply has no ports object. intOf then gives 0 for each port, and the
    // lines that depend on a port are left out. It is declared outside the expression because
    // ports is a reference to it.
    const bjson::object empty;
    const bjson::value* pv = o.if_contains("ports");
    const bjson::object& ports = pv && pv->is_object() ? pv->as_object() : empty;
    std::vector<std::string> hosts;
    if (const bjson::value* hv = o.if_contains("hosts"); hv && hv->is_array()) {
      for (const auto& h : hv->as_array()) {
        if (h.is_string()) hosts.emplace_back(h.as_string());
      }
    }
    const bjson::value* anon = o.if_contains("allowAnonymous");
    const std::string host = textOf(o, "host");
    certDetail("Server", textOf(o, "name"));
    certDetail("Address", host);
    if (hosts.size() > 1) certDetail("Other names", fmt::format("{}", fmt::join(hosts, ", ")));
    if (intOf(ports, "tls") > 0)
      certDetail("SSL", textOf(o, "tlsConnect") + "   (ATAK, WinTAK, iTAK, TAK Aware with certificates)");
    // Shown only when the port is on and allowAnonymous is present and true; a missing member
    // hides the line rather than advertising plain TCP.
    if (intOf(ports, "tcp") > 0 && anon && anon->is_bool() && anon->as_bool())
      certDetail("TCP", textOf(o, "tcpConnect") + "   (unencrypted)");
    if (intOf(ports, "enroll") > 0)
      certDetail("Enrollment",
                 textOf(o, "enrollUrl") + "   (sign in with a user name and password to get a certificate)");
    if (const int64_t ws = intOf(ports, "websocket"); ws > 0)
      certDetail("WebSocket", fmt::format("ws://{}:{}/", server::HostForURL(host), ws));
    certDetail("CA", textOf(o, "caFingerprint"));
    certDetail("Truststore pw", textOf(o, "truststorePassword"));
    // With a user given, the enrollment code replaces the iTAK code, and its status becomes the
    // command's.
    if (!a.val("user").empty()) return printEnrollQR(c, a.val("user"), a.val("host"));
    writeOut("\n  iTAK quick connect:\n\n");
    server::printQR(writeOut, textOf(o, "itak"));
    writeOut("\n  For an ATAK enrollment QR code run: kelb-tak qr USER\n");
    return Ok();
  });
}

// An argument selects the enrollment code for that user, which needs no connection details here;
// without one the details are fetched for the iTAK code.
Status cmdQR(const Args& a) {
  return withClient(a, [&](Client& c) -> Status {
    if (!a.arg(0).empty()) return printEnrollQR(c, a.arg(0), a.val("host"));
    bjson::value reply;
    if (auto st = fetchConnect(c, a.val("host"), reply); !st) return st;
    const bjson::object& o = connectObject(reply);
    writeOut(fmt::format("\n  iTAK quick connect for {}:\n\n", textOf(o, "host")));
    server::printQR(writeOut, textOf(o, "itak"));
    writeOut("\n  For an ATAK enrollment QR code for a user run: kelb-tak qr USER\n");
    return Ok();
  });
}

}  // namespace kelb::cmd
