/*
 * Parses and formats mail addresses, builds a plain-text message and sends it through libcurl.
 * sendMail() takes one snapshot of the configuration, checks recipient and sender with
 * parseAddress(), has buildMessage() write the whole text into memory, and feeds it to curl
 * through readUpload(). Configured or caller-given values pass through oneLine() on their way into
 * a header, so that a line break in them cannot start a new header line. publicBase() stands apart
 * and gives the start of links.
 */
#include "server/identity/mail.hpp"

#include <cstring>
#include <ctime>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace {

bool atext(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool validDomain(std::string_view d) {
  if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos)
    return false;
  for (char c : d) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  }
  return true;
}

Result<std::string> addrSpec(std::string_view s) {
  // The last @ splits the text; an earlier one falls into the local part and is refused there, as
  // in "a@b@c".
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return Fail("mail: missing @ in addr-spec");
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.empty() || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return Fail("mail: invalid string");
  for (char c : local) {
    if (!atext(c) && c != '.') return Fail("mail: invalid string");
  }
  if (!validDomain(domain)) return Fail("mail: invalid domain");
  return std::string(s);
}

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

Result<MailAddress> parseAddress(std::string_view text) {
  std::string_view s = utf8::TrimSpace(text);
  if (s.empty()) return Fail("mail: no address");
  MailAddress a;
  size_t lt = s.find('<');
  if (lt == std::string_view::npos) {
    auto spec = addrSpec(s);
    if (!spec) return std::unexpected(spec.error());
    a.address = *spec;
    return a;
  }
  // After this check the text has one < and ends in >, so the length taken for the addr-spec below
  // cannot underflow.
  if (s.back() != '>' || s.find('<', lt + 1) != std::string_view::npos)
    return Fail("mail: unclosed angle-addr");
  std::string_view name = utf8::TrimSpace(s.substr(0, lt));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string unq;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      // A backslash gives way to the character after it, but one right before the closing quote
      // stands for itself, as i + 2 then reaches the end.
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      unq += name[i];
    }
    a.name = unq;
  } else {
    if (name.find_first_of("\"<>@,;:\\[]") != std::string_view::npos)
      return Fail("mail: invalid display name");
    a.name = std::string(name);
  }
  // "Name <a@b>" has 10 characters and lt = 5, so 10 - 5 - 2 = 3 characters are taken from index
  // 6: "a@b".
  auto spec = addrSpec(s.substr(lt + 1, s.size() - lt - 2));
  if (!spec) return std::unexpected(spec.error());
  a.address = *spec;
  return a;
}

// The comparison with the untrimmed text is what refuses outer spaces and "<a@b>", which
// parseAddress() accepts.
bool plainAddress(std::string_view text) {
  auto a = parseAddress(text);
  return a && a->name.empty() && a->address == text;
}

std::string mimeHeader(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "=?utf-8?q?";
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '_';
    } else if (c == '=' || c == '?' || c == '_' || c < 0x21 || c > 0x7e) {
      // The characters = ? and _ have a meaning inside an encoded word, so they are written as hex
      // like bytes outside ASCII: "é a" becomes =?utf-8?q?=C3=A9_a?=.
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "?=";
  return out;
}

std::string displayForm(const MailAddress& a) {
  std::string addr = "<" + a.address + ">";
  if (a.name.empty()) return addr;
  bool ascii = true;
  for (unsigned char c : a.name) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (!ascii) return mimeHeader(a.name) + " " + addr;
  std::string q = "\"";
  for (char c : a.name) {
    // parseAddress() undoes these escapes, so a quoted name survives the round trip.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\" " + addr;
}

bool mailSetUp(const EmailConfig& e) {
  return e.enabled && !e.host.empty();
}

std::string buildMessage(const EmailConfig& e, const MailAddress& from, std::string_view to,
                         std::string_view subject, std::string_view body,
                         std::chrono::system_clock::time_point now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  std::string m;
  m += "From: " + oneLine(displayForm(from)) + "\r\n";
  m += "To: " + oneLine(to) + "\r\n";
  // Line breaks go first, since mimeHeader() returns an ASCII subject as it is.
  m += "Subject: " + mimeHeader(oneLine(subject)) + "\r\n";
  m += std::string("Date: ") + date + "\r\n";
  m += "Message-ID: <" + NewSecret(12) + "@" + oneLine(e.host) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  m += "\r\n";
  std::string lf;
  // CR LF is first reduced to LF, then each LF becomes CR LF, so mixed input ends up uniform:
  // "a\r\nb\nc" gives "a\r\nb\r\nc", with no doubled CR. A lone CR is left in place.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lf += body[i];
  }
  for (char c : lf) {
    if (c == '\n') {
      m += "\r\n";
    } else {
      m += c;
    }
  }
  m += "\r\n";
  return m;
}

std::string publicBase(const Config& cfg) {
  std::string base(utf8::TrimSpace(cfg.email.publicUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;
  std::string host = cfg.address.empty() ? "localhost" : cfg.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The default ports are left out: HTTPS on 443 gives no suffix, on 8443 it gives ":8443". With
  // both ports at 0 the result is plain http without a port.
  if (cfg.ports.https > 0) {
    return cfg.ports.https == 443 ? "https://" + host : fmt::format("https://{}:{}", host, cfg.ports.https);
  }
  if (cfg.ports.http > 0 && cfg.ports.http != 80) return fmt::format("http://{}:{}", host, cfg.ports.http);
  return "http://" + host;
}

namespace {

struct Upload {
  std::string data;
  size_t pos = 0;
};

// curl calls this until it returns 0, which ends the message; pos keeps the place between calls.
// The Upload must outlive the transfer.
size_t readUpload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

bool loopbackHost(std::string_view h) {
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(std::function<std::shared_ptr<const Config>()> cfg, SmtpOptions o)
      : cfg_(std::move(cfg)), opts_(std::move(o)) {}

  Status sendMail(const std::string& to, const std::string& subject, const std::string& body) override {
    // One snapshot serves the whole mail, so host, security and password belong together even if
    // the configuration is replaced during the transfer.
    auto snap = cfg_();
    if (!snap) return Fail(std::string(kMailNotSetUp));
    const EmailConfig e = snap->email;
    if (!e.enabled || e.host.empty() || e.from.empty()) return Fail(std::string(kMailNotSetUp));
    auto rcpt = parseAddress(to);
    if (!rcpt) return Fail("bad email address: " + rcpt.error().message());
    auto from = parseAddress(e.from);
    if (!from) return Fail("bad sender address: " + from.error().message());
    bool tls = e.security == "tls";
    bool plain = e.security == "none";
    // Without a set port, "tls" uses 465 and the others, "none" included, 587.
    int64_t port = e.port != 0 ? e.port : (tls ? 465 : 587);
    std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
    if (!e.username.empty() && plain && !loopbackHost(e.host)) {
      return Fail("the mail server connection is not encrypted; a password is sent only over TLS");
    }
    // curl_global_init() must run before the first handle and once per process, also when several
    // mails start at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Upload up{buildMessage(e, *from, to, subject, body, std::chrono::system_clock::now())};
    CURL* c = curl_easy_init();
    if (!c) return Fail("mail: could not start a connection");
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The path of the URL is the name the client gives in EHLO.
    std::string url = fmt::format("{}://{}:{}/localhost", tls ? "smtps" : "smtp", host, port);
    // The envelope takes the bare addresses; display names stand only in the headers.
    std::string mailFrom = "<" + from->address + ">";
    curl_slist* rcpts = curl_slist_append(nullptr, ("<" + rcpt->address + ">").c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.totalTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Whatever is not "none" demands encryption: smtps from the first byte for "tls", otherwise
    // STARTTLS, where CURLUSESSL_ALL makes curl fail if the server offers none instead of going on
    // in clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(plain ? CURLUSESSL_NONE : CURLUSESSL_ALL));
    if (!opts_.extraCAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.extraCAFile.c_str());
    if (!e.username.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, e.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, e.password.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
    // curl does not copy this list, so it is freed only after the transfer; the option strings it
    // does copy.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(rcpts);
    curl_easy_cleanup(c);
    if (rc == CURLE_USE_SSL_FAILED) return Fail(std::string(kNoStartTLS));
    // errbuf can be empty after a failure; then curl's general text for the code is used.
    if (rc != CURLE_OK) return Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    return Ok();
  }

 private:
  std::function<std::shared_ptr<const Config>()> cfg_;
  SmtpOptions opts_;
};

}  // namespace

std::shared_ptr<Mailer> NewSmtpMailer(std::function<std::shared_ptr<const Config>()> config,
                                      SmtpOptions opts) {
  return std::make_shared<SmtpMailer>(std::move(config), std::move(opts));
}

}  // namespace kelb::server
