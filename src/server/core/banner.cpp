/*
 * Builds the text a console shows about a running server and hands it piece by piece to a sink.
 * The banner gathers the account, password state and configuration from the server, passes them to
 * the connection summary, then prints the iTAK string as a QR code. One process-wide flag picks
 * the ANSI or the plain rendering of QR codes, so it has to be set before the first code is
 * printed.
 */
#include "server/core/banner.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "qr/qr.hpp"
#include "server/frame/config.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/server.hpp"
#include "server/identity/errors.hpp"

namespace kelb::server {

namespace {
std::atomic<bool> ansi{false};

void line(const TextSink& out, std::string_view label, std::string_view value) {
  out(fmt::format("  {:<12} {}\n", label, value));
}

bool publicWebSocket(const Config& c) {
  auto wb = c.websocketBind;
  bool wsAll = wb.empty() || wb == "0.0.0.0" || wb == "::" || wb == "[::]";
  bool bindAll = c.bind.empty() || c.bind == "0.0.0.0" || c.bind == "::";
  return wsAll && bindAll;
}
}  // namespace

void SetConsoleANSI(bool on) {
  ansi = on;
}
bool ConsoleANSI() {
  return ansi.load();
}

void printConnection(const TextSink& out, std::string_view user, std::string_view password,
                     bool passwordSaved, const std::string& dataDir, const Config& c) {
  const std::string host = HostForURL(c.address);
  line(out, "Address", c.address);
  // A port of 0 leaves its line out. With the enroll port on, HTTPS leads and HTTP is only added
  // in brackets; HTTP stands alone only when enroll is off.
  if (c.ports.enroll > 0) {
    std::string v = fmt::format("https://{}:{}", host, c.ports.enroll);
    if (c.ports.http >= 1) v += fmt::format("   (or http://{}:{} on a trusted network)", host, c.ports.http);
    line(out, "Dashboard", v);
  } else if (c.ports.http > 0) {
    line(out, "Dashboard", fmt::format("http://{}:{}", host, c.ports.http));
  }
  if (!user.empty()) line(out, "Username", user);
  const std::string file = (std::filesystem::path(dataDir) / "admin-password.txt").string();
  // A password passed in wins over passwordSaved; with neither, no password line is printed.
  if (!password.empty()) {
    line(out, "Password", fmt::format("{}   (saved in {} until you change it)", password, file));
  } else if (passwordSaved) {
    line(out, "Password", fmt::format("in {} until you change it", file));
  }
  if (c.ports.tls > 0) {
    line(out, "TAK (SSL)",
         fmt::format("{}:{}  - ATAK, WinTAK, iTAK: sign in with a user name and password, or scan a QR code "
                     "from the dashboard",
                     c.address, c.ports.tls));
  }
  // An open TCP port is not enough: without allowAnonymous the line is left out.
  if (c.ports.tcp > 0 && c.allowAnonymous) {
    line(
        out, "TAK (TCP)",
        fmt::format("{}:{}  - unencrypted, for trusted networks and simple clients", c.address, c.ports.tcp));
  }
  if (c.ports.websocket > 0) {
    if (publicWebSocket(c)) {
      line(out, "PELTORAN",
           fmt::format("ws://{}:{}  - Team Sync, TAK server, My own TAK server", host, c.ports.websocket));
    } else {
      // A colon marks an IPv6 bind, which needs brackets to keep the port apart: ::1 with port
      // 8080 prints as [::1]:8080.
      std::string at = c.websocketBind.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", c.websocketBind, c.ports.websocket)
                           : fmt::format("{}:{}", c.websocketBind, c.ports.websocket);
      line(out, "PELTORAN", fmt::format("WebSocket on {} for your reverse proxy", at));
    }
  }
  line(out, "Data", dataDir);
}

void printQR(const TextSink& out, std::string_view text) {
  auto code = qr::EncodeBytes(text, qr::LevelM);
  if (!code) {
    out("  (QR code unavailable: " + code.error().message() + ")\n");
    return;
  }
  out(ConsoleANSI() ? code->TerminalANSI(2, "    ") : code->Terminal(2, "    "));
  out(fmt::format("    {}\n", text));
}

void printBanner(Server& s, const AdminAccount& admin) {
  auto cfg = s.Config();
  TextSink out = [](std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
  };
  // The password itself is shown only by the start that set it; later
  // starts say where it is kept while it is unchanged.
  std::string password = admin.created ? admin.password : std::string();
  bool saved = false;
  if (!admin.created) {
    auto r = ReadInitialPassword(s.DataDir());
    // The file counts only if it is complete and names this account, ignoring case. If it is gone
    // or names another user, saved stays false and the summary has no password line.
    saved = r && asciiLower(r->first) == asciiLower(admin.user);
  }
  out(fmt::format("\nKELB TAK {} is running. Press Ctrl+C to stop.\n\n", s.Version()));
  printConnection(out, admin.user, password, saved, s.DataDir(), *cfg);
  out("\n  iTAK quick connect (scan with iTAK, then sign in):\n\n");
  if (auto text = s.ITAKString(cfg->address, false)) {
    printQR(out, *text);
  } else {
    out("  (QR code unavailable: " + text.error().message() + ")\n");
  }
  out("\n");
}

}  // namespace kelb::server
