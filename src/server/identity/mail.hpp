// Outgoing mail: one plain-text message over one SMTP connection (libcurl),
// the subject encoding, address parsing, and the base address of mailed links.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

inline constexpr std::string_view kMailNotSetUp = "email is not set up on this server";
inline constexpr std::string_view kNoStartTLS =
    "the mail server does not offer STARTTLS; set security to tls or none";

struct MailAddress {
  std::string name;     // display name, empty when none
  std::string address;  // local@domain
};

// One address, with or without a display name ("Name <a@b>", "a@b").
Result<MailAddress> parseAddress(std::string_view text);
// True when text is exactly one bare address (no display name, brackets or comment).
bool plainAddress(std::string_view text);
// "<a@b>" or "\"Name\" <a@b>" (an encoded word for a name outside ASCII).
std::string displayForm(const MailAddress& a);
// The subject unchanged when ASCII, else one RFC 2047 Q-encoded word.
std::string mimeHeader(std::string_view text);

// Mail counts as set up: enabled and a host.
bool mailSetUp(const EmailConfig& e);

// The whole message text, CR LF line ends, header values without CR or LF.
std::string buildMessage(const EmailConfig& e, const MailAddress& from, std::string_view to,
                         std::string_view subject, std::string_view body,
                         std::chrono::system_clock::time_point now);

// The base address of links in mails and of redirect URIs, without a
// trailing "/": email.publicUrl, else the configured address with the HTTPS
// port (the HTTP port when HTTPS is off). Never the request's Host header,
// which the client chooses.
std::string publicBase(const Config& cfg);

class Mailer {
 public:
  virtual ~Mailer() = default;
  // No error: the SMTP server accepted the message.
  virtual Status sendMail(const std::string& to, const std::string& subject, const std::string& body) = 0;
};

struct SmtpOptions {
  // Extra certificate authorities (PEM file) for the mail server's certificate,
  // for test servers; empty in the server, which trusts the system's roots.
  std::string extraCAFile;
  std::chrono::seconds connectTimeout{15};
  std::chrono::seconds totalTimeout{60};
};

// The SMTP client over the configuration in force (read afresh for each mail).
std::shared_ptr<Mailer> NewSmtpMailer(std::function<std::shared_ptr<const Config>()> config,
                                      SmtpOptions opts = {});

}  // namespace kelb::server
