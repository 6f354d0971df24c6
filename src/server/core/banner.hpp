// What a console shows: the banner after the first start, the connection
// summary (also used by setup, connect and qr) and QR codes for TAK clients.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelb::server {

struct Config;
class Server;
struct AdminAccount;

using TextSink = std::function<void(std::string_view)>;

// Whether the console takes ANSI colour sequences (set once at start).
void SetConsoleANSI(bool on);
bool ConsoleANSI();

// The banner after the first start, on standard output.
void printBanner(Server& s, const AdminAccount& admin);
// passwordSaved: the password is not shown, only where it is kept.
void printConnection(const TextSink& out, std::string_view user, std::string_view password,
                     bool passwordSaved, const std::string& dataDir, const Config& cfg);
// The text as a QR code (level M, 2-module quiet zone, four-space indent)
// followed by the text.
void printQR(const TextSink& out, std::string_view text);

}  // namespace kelb::server
