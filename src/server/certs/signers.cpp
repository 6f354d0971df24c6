/*
 * Gets certificates signed by an outside authority, either through a local command or through the
 * AD CS web pages. The factory picks the signer from the configured mode, and settings it cannot
 * work with become a signer that refuses with the reason. Both signers send a PEM request, the
 * caller's or one made from the key, and take the first certificate of the answer. Outside error
 * text is cut to a short single line before it is passed on.
 */
#include "server/certs/signers.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pki/csr.hpp"
#include "safe/run.hpp"
#include "server/identity/http_client.hpp"

namespace kelb::server {

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(30);
constexpr size_t kReasonBytes = 200;
// 1 << 20 is 1048576 bytes, the cap for a command's output and for a web answer alike.
constexpr size_t kMaxAnswer = 1 << 20;

// The first line of a text, cut to a short reason; outside output is never
// passed on whole.
std::string firstLine(std::string_view text) {
  // Leading blank lines are skipped so they do not become the reason: "\n  error: x\nmore" gives
  // "error: x".
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r' || text.front() == ' '))
    text.remove_prefix(1);
  size_t end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  if (line.size() > kReasonBytes) line = line.substr(0, kReasonBytes);
  std::string out;
  // Control characters such as tabs or escapes become spaces, so the text cannot disturb a log or
  // terminal. The cast keeps bytes from 0x80 up, the parts of UTF-8 characters, from counting as
  // negative.
  for (char c : line) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

// The request for the key: the one sent, or one made for a key made here.
Result<std::string> requestFor(const pki::PrivateKey& key, const pki::CertTemplate& t, std::string_view pem) {
  // A request sent by the client goes on unchanged, and the key is not used then.
  if (!pem.empty()) return std::string(pem);
  auto made = pki::MakeCertRequest(key, t.commonName);
  if (!made) return std::unexpected(made.error());
  return made->PEM();
}

// Further certificates in the text are ignored; the ones above the signer come from the configured
// chain.
Result<pki::Certificate> firstCert(std::string_view pem, std::string_view what) {
  auto certs = pki::ParseCertPEM(pem);
  if (!certs || certs->empty()) return Failf("{} is not a certificate", what);
  return certs->front();
}

// Runs the configured command once per certificate: the request goes in on standard input, the
// certificate is read from its output. Name and days are passed in the environment, so the
// configured arguments stay the same for each request.
class CommandSigner final : public pki::ExternalSigner {
 public:
  CommandSigner(pki::ExternalOptions o, std::vector<pki::Certificate> chain)
      : o_(std::move(o)), chain_(std::move(chain)) {}

  Result<pki::Certificate> Sign(const pki::PrivateKey& key, const pki::CertTemplate& t,
                                std::string_view requestPEM) override {
    if (o_.command.empty()) return Fail("no command is configured");
    auto req = requestFor(key, t, requestPEM);
    if (!req) return std::unexpected(req.error());
    safe::RunOptions ro;
    ro.input = *req;
    ro.env = {{"KELB_TAK_CN", t.commonName}, {"KELB_TAK_DAYS", std::to_string(t.days)}};
    ro.timeout = kCommandLimit;
    ro.maxOutput = kMaxAnswer;
    auto ran = safe::Run(o_.command, o_.args, ro);
    if (!ran) return Fail(firstLine(ran.error().message()));
    // Tested before the exit status, so a command stopped for time is reported as such.
    if (ran->timedOut) return Failf("the command did not finish within {} seconds", kCommandLimit.count());
    if (ran->exitCode != 0) {
      // The first line of the error output is the reason; a command that printed nothing there is
      // reported by its status.
      std::string why = firstLine(ran->err);
      if (why.empty()) return Failf("the command exited with status {}", ran->exitCode);
      return Fail(why);
    }
    // Cut output could end in the middle of a certificate, so it is refused before parsing.
    if (ran->truncated) return Fail("the command printed more than a certificate");
    return firstCert(ran->out, "what the command printed");
  }
  std::vector<pki::Certificate> Chain() const override { return chain_; }

 private:
  pki::ExternalOptions o_;
  std::vector<pki::Certificate> chain_;
};

// Submits the request to the AD CS web form, reads the request id from the page that comes back,
// then fetches the certificate with a second call. Failures are told apart by searching that page
// for known phrases.
class CertsrvSigner final : public pki::ExternalSigner {
 public:
  CertsrvSigner(pki::ExternalOptions o, std::vector<pki::Certificate> chain,
                std::shared_ptr<HttpClient> client, std::string refusal)
      : o_(std::move(o)), chain_(std::move(chain)), client_(std::move(client)), refusal_(std::move(refusal)) {
    base_ = o_.url;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    if (base_.ends_with("/certsrv")) base_.resize(base_.size() - 8);
  }

  Result<pki::Certificate> Sign(const pki::PrivateKey& key, const pki::CertTemplate& t,
                                std::string_view requestPEM) override {
    // A setup problem found when the signer was made is reported here, at each attempt to sign.
    if (!refusal_.empty()) return Fail(refusal_);
    if (!client_) return Fail("no HTTP client");
    auto req = requestFor(key, t, requestPEM);
    if (!req) return std::unexpected(req.error());
    OutgoingRequest post;
    post.method = "POST";
    post.url = base_ + "/certsrv/certfnsh.asp";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    std::map<std::string, std::string> form{{"Mode", "newreq"},
                                            {"CertRequest", *req},
                                            {"CertAttrib", "CertificateTemplate:" + o_.templateName},
                                            {"TargetStoreFlags", "0"},
                                            {"SaveCert", "yes"}};
    post.body = formEncode(form);
    post.user = o_.username;
    post.password = o_.password;
    post.ntlm = true;
    post.maxBody = kMaxAnswer;
    auto res = client_->send(post);
    if (!res) return Fail(firstLine(res.error().message()));
    if (res->status == 401 || res->status == 403)
      return Failf("the certificate authority refused the credentials ({})", res->statusLine);
    if (res->status != 200) return Failf("the certificate authority answered {}", res->statusLine);
    const std::string& page = res->body;
    std::string id;
    // A link with a request id means the certificate was issued. Only digits are captured, so the
    // id can go into the next URL without escaping.
    if (RE2::PartialMatch(page, R"(certnew\.cer\?ReqID=(\d{1,18}))", &id)) return fetch(id);
    std::string disposition;
    // Stays empty when the page has no such message; the replies below then do without it.
    RE2::PartialMatch(page, R"re(The disposition message is "([^"<]{1,200})")re", &disposition);
    // A pending request has no certificate to fetch yet, so its id, if found, is given in the
    // error for an administrator to look up.
    if (page.find("Certificate Pending") != std::string::npos) {
      std::string pending;
      RE2::PartialMatch(page, R"(Your Request Id is (\d{1,18}))", &pending);
      return Failf("the request is pending at the certificate authority{}",
                   pending.empty() ? std::string() : " (request " + pending + ")");
    }
    if (page.find("denied") != std::string::npos || page.find("Denied") != std::string::npos)
      return Failf("the certificate authority denied the request{}",
                   disposition.empty() ? std::string() : ": " + firstLine(disposition));
    // With no known phrase on the page, the authority's own message is the best reason left.
    if (!disposition.empty()) return Fail(firstLine(disposition));
    return Fail("the certificate authority's answer holds no request id");
  }
  std::vector<pki::Certificate> Chain() const override { return chain_; }

 private:
  // The second step, with the same credentials as the first. Enc=b64 asks for the text form, which
  // firstCert can parse.
  Result<pki::Certificate> fetch(const std::string& id) {
    OutgoingRequest get;
    get.url = base_ + "/certsrv/certnew.cer?ReqID=" + id + "&Enc=b64";
    get.user = o_.username;
    get.password = o_.password;
    get.ntlm = true;
    get.maxBody = kMaxAnswer;
    auto res = client_->send(get);
    if (!res) return Fail(firstLine(res.error().message()));
    if (res->status != 200)
      return Failf("the certificate authority answered {} for request {}", res->statusLine, id);
    return firstCert(res->body, "the certificate authority's answer");
  }

  pki::ExternalOptions o_;
  std::vector<pki::Certificate> chain_;
  std::shared_ptr<HttpClient> client_;
  // Not empty when the signer cannot work; Sign returns it before it touches client_.
  std::string refusal_;
  std::string base_;
};

}  // namespace

// Null means the mode names no outside signer. With mode "certsrv" a signer is returned even for
// bad settings, so the reason shows up when a certificate is asked for instead of the setting
// being silently ignored.
std::shared_ptr<pki::ExternalSigner> MakeExternalSigner(const pki::ExternalOptions& o, const Logger& log,
                                                        std::shared_ptr<HttpClient> client) {
  if (o.mode != "command" && o.mode != "certsrv") return nullptr;
  std::vector<pki::Certificate> chain;
  if (!o.chainPem.empty()) {
    if (auto parsed = pki::ParseCertPEM(o.chainPem)) chain = std::move(*parsed);
  }
  if (o.mode == "command") return std::make_shared<CommandSigner>(o, std::move(chain));
  std::string refusal;
  if (o.url.empty()) {
    refusal = "no AD CS address is configured";
  } else if (o.url.starts_with("http://") && !o.insecure) {
    // Basic credentials over plain HTTP are readable by anyone on the way.
    refusal = "the AD CS address must use https unless the insecure setting is on";
  } else if (!o.url.starts_with("https://") && !o.url.starts_with("http://")) {
    refusal = "the AD CS address must be an https URL";
  }
  if (o.insecure)
    log.Warn("the outside certificate authority's TLS certificate is not checked", {{"url", o.url}});
  // A client handed in by the caller is used as it is, with its own settings. None is made when
  // the address was already refused.
  if (!client && refusal.empty()) {
    HttpClientSettings hs;
    hs.insecure = o.insecure;
    hs.timeout = std::chrono::seconds(30);
    hs.maxBody = kMaxAnswer;
    auto made = NewCurlClient(hs);
    if (made) {
      client = std::move(*made);
    } else {
      // A client that could not be made becomes a refusal too, so Sign reports this cause and not
      // just a missing client.
      refusal = made.error().message();
    }
  }
  return std::make_shared<CertsrvSigner>(o, std::move(chain), std::move(client), std::move(refusal));
}

}  // namespace kelb::server
