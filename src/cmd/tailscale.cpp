// kelb-tak tailscale: join the tailnet, publish the WebSocket CoT port on
// it and add the machine's tailnet names to the server certificate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "base/ascii.hpp"
#include "cmd/client.hpp"
#include "cmd/manage.hpp"
#include "cmd/overlay.hpp"
#include "safe/tool.hpp"
#include "server/frame/config.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;
namespace fs = std::filesystem;

namespace {

// Runs the tailscale tool and turns its output into results for the commands here. cmdTailscale
// looks the tool up once and passes it to the helpers. For up, tailscaleUp connects, polls
// tsStatusRead until the machine has an address, then gives the names to addCertNames. For serve,
// tailscaleDNSName has to succeed before anything is changed. A certificate failure travels apart
// from the connection's own result and reaches the user through tsCertified.
constexpr std::string_view kTsDNSPage = "https://login.tailscale.com/admin/dns";
constexpr std::string_view kTsDownload = "https://tailscale.com/download/linux";

// Keeps the output beside the error, which a Result could not: tailscaleServe searches the output
// of a failed run and tsStatusRead parses it.
struct TsRan {
  std::string output;
  std::optional<Error> error;
};

// An empty tool path becomes an error without running anything. The error text shows the arguments
// through tsShown, so an auth key among them stays masked.
TsRan tsRun(const OverlayTool& t, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (t.path.empty()) return {{}, Error("tailscale is not installed")};
  auto r = safe::RunTool(t.path, args, limit);
  TsRan out{r.output, std::nullopt};
  if (!r.ok())
    out.error = Error(fmt::format("tailscale {}: {}: {}", tsShown(args), r.failure, outputShown(r.output)));
  return out;
}

std::string tsText(const bjson::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The auth key in an owner-only file of a fresh private folder, removed
// with the folder however the run ends: on the command line it would show
// in the process list.
class TsKeyFile {
 public:
  ~TsKeyFile() {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  // Call once per object: a second call would replace dir_ and leave the first folder behind.
  Status write(const std::string& key) {
    std::string tmpl = (fs::temp_directory_path() / "kelb-tak-key-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      return Failf("cannot make a private folder for the auth key: {}", std::strerror(errno));
    // mkdtemp has put the real name into tmpl. It is stored before the file is opened, so the
    // folder also goes when a later step fails.
    dir_ = tmpl;
    path_ = dir_ + "/authkey";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failf("cannot write the auth key file: {}", std::strerror(errno));
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    // close stands first so that it runs after a failed or short write too; its own error can be a
    // delayed write error.
    ok = ::close(fd) == 0 && ok;
    if (!ok) return Fail("cannot write the auth key file");
    return Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

}  // namespace

Result<std::string> tailscaleDNSName(const OverlayTool& t) {
  if (t.path.empty())
    return Failf(
        "Tailscale is not installed; install it from {}, sign in, then run setup --tailscale again (or pass "
        "an "
        "auth key: setup --tailscale tskey-auth-...)",
        kTsDownload);
  auto st = tsStatusRead(t);
  if (!st)
    return Failf("Tailscale is installed but not signed in; run: tailscale up ({})", st.error().message());
  if (st->backendState == "Running") {
    std::string name = st->dnsName;
    // A closing dot, as in box.example.ts.net., goes before the empty test, so a lone dot also
    // counts as no name.
    if (name.ends_with('.')) name.pop_back();
    if (name.empty())
      return Failf("Tailscale has no DNS name for this machine; turn on MagicDNS at {}", kTsDNSPage);
    return name;
  }
  return Failf("Tailscale is {}; run: tailscale up", st->backendState.empty() ? "stopped" : st->backendState);
}

Status tailscaleServe(const server::Config& cfg, const OverlayTool& t) {
  std::string host = cfg.websocketBind;
  if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  const std::string target = fmt::format("http://{}:{}", host, cfg.ports.websocket);
  auto r = tsRun(t, {"serve", "--bg", "--https=443", target});
  if (!r.error) return Ok();
  // Searches the tool's output and not the error text, which contains the --https argument and
  // would match on any failure.
  if (ascii::Lower(r.output).find("https") != std::string::npos)
    return Failf("Tailscale HTTPS certificates are off; enable them at {} and run setup --tailscale again",
                 kTsDNSPage);
  return Fail(*r.error);
}

namespace {

Status tsCertified(const std::vector<std::string>& names, const Status& certified) {
  if (certified) return Ok();
  return certWarning("Tailscale", names, certified.error());
}

}  // namespace

// Masks both spellings of the key option, but only as one --option=value word; a key passed as a
// separate word would be shown.
std::string tsShown(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const auto& a : args) {
    if (a.starts_with("--authkey="))
      shown.push_back("--authkey=...");
    else if (a.starts_with("--auth-key="))
      shown.push_back("--auth-key=...");
    else
      shown.push_back(a);
  }
  return fmt::format("{}", fmt::join(shown, " "));
}

// A failed run does not end the read: if it still printed a JSON object, that is used. The tool's
// own error counts only when no such object came back.
Result<TsStatus> tsStatusRead(const OverlayTool& t) {
  auto r = tsRun(t, {"status", "--json"});
  if (!r.error || !r.output.empty()) {
    boost::system::error_code ec;
    bjson::value v = bjson::parse(r.output, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.as_object();
      TsStatus s;
      s.backendState = tsText(o, "BackendState");
      s.authURL = tsText(o, "AuthURL");
      if (const auto* self = o.if_contains("Self"); self && self->is_object()) {
        s.hostName = tsText(self->as_object(), "HostName");
        s.dnsName = tsText(self->as_object(), "DNSName");
        if (const auto* ips = self->as_object().if_contains("TailscaleIPs"); ips && ips->is_array())
          for (const auto& ip : ips->as_array())
            if (ip.is_string()) s.ips.emplace_back(ip.as_string());
      }
      if (const auto* tn = o.if_contains("CurrentTailnet"); tn && tn->is_object())
        s.tailnet = tsText(tn->as_object(), "Name");
      return s;
    }
    if (!r.error) return Failf("unexpected tailscale output: {}", outputShown(r.output));
  }
  // Reached only with r.error set: a run without an error has returned inside the block above.
  return Fail(*r.error);
}

// Addresses come first, then the DNS name without its closing dot. An address for which
// canonicalIP gives an empty text is dropped, so the list can be empty.
std::vector<std::string> tsNames(const TsStatus& s) {
  std::vector<std::string> names;
  for (const auto& ip : s.ips)
    if (auto c = canonicalIP(ip); !c.empty()) names.push_back(c);
  std::string dns = s.dnsName;
  if (dns.ends_with('.')) dns.pop_back();
  if (!dns.empty()) names.push_back(dns);
  return names;
}

// limit is spent twice, on the tool's run and on the polling after it: with two minutes the run
// may take 2:30 and the polling about two minutes more. An empty key or the word login selects the
// sign-in by link.
Result<TsUp> tailscaleUp(const std::string& dataDir, const std::string& authKey, const std::string& hostName,
                         std::chrono::milliseconds limit, const OverlayTool& t) {
  if (t.path.empty())
    return Failf(
        "Tailscale is not installed; install it from the vendor's packages ({}), then run 'kelb-tak "
        "tailscale up'",
        kTsDownload);
  std::vector<std::string> args{"up", "--timeout=" + safe::CompactDuration(limit)};
  const bool withKey = !authKey.empty() && authKey != "login";
  TsKeyFile keyFile;
  if (withKey) {
    if (auto st = keyFile.write(authKey); !st) return std::unexpected(st.error());
    args.push_back("--auth-key=file:" + keyFile.path());
  }
  if (!hostName.empty()) args.push_back("--hostname=" + hostName);
  // The tool gives up at its own --timeout; a little longer here.
  const auto runLimit = limit + std::chrono::seconds(30);
  if (!withKey) {
    writeOut("  - Sign in to Tailscale with the link below to add this server to your tailnet\n");
    if (auto st = runShown(t.path, args, runLimit); !st)
      return std::unexpected(st.error().Wrap("tailscale up"));
  } else if (auto r = tsRun(t, args, runLimit); r.error) {
    return Fail(*r.error);
  }
  const auto deadline = overlayNow(t) + limit;
  Result<TsStatus> last = Fail("not connected");
  for (;;) {
    last = tsStatusRead(t);
    // Running alone is not enough: the addresses go into the certificate, so they must have
    // arrived.
    if (last && last->backendState == "Running" && !last->ips.empty()) break;
    if (overlayNow(t) >= deadline) {
      if (!last) return std::unexpected(last.error());
      return Failf("tailscale is {}; check the auth key or run 'kelb-tak tailscale up'",
                   last->backendState.empty() ? "not connected" : last->backendState);
    }
    overlayPause(t);
  }
  TsUp up;
  up.names = tsNames(*last);
  // Stored, not returned: the machine is connected by now, and the caller still needs the names.
  up.certified = addCertNames(dataDir, up.names);
  return up;
}

Status cmdTailscale(const Args& a) {
  std::string sub = subcommand(a);
  if (sub.empty()) sub = "status";
  // This comes before the subcommand is recognised, so a mistyped word also needs root before it
  // gets the usage error.
  if (sub != "status")
    if (auto st = needRoot(); !st) return st;
  const OverlayTool t = tailscaleTool();
  if (sub == "up" || sub == "join") {
    // --auth-key wins over the argument after the subcommand, and that over TS_AUTHKEY. Giving
    // login as the argument therefore asks for a link even when the variable is set.
    std::string key = a.val("auth-key");
    if (key.empty()) key = a.arg(1);
    if (key.empty())
      if (const char* env = std::getenv("TS_AUTHKEY"); env) key = env;
    auto up = tailscaleUp(manageDataDir(a), key, a.val("hostname"), std::chrono::minutes(2), t);
    if (!up) return std::unexpected(up.error());
    if (auto st = tsCertified(up->names, up->certified); !st) return st;
    writeOut(
        fmt::format("Devices on your tailnet can connect to {}. It was added to the server certificate.\n",
                    fmt::join(up->names, ", ")));
    return Ok();
  }
  if (sub == "down" || sub == "leave") {
    if (auto r = tsRun(t, {"down"}); r.error) return Fail(*r.error);
    writeOut("Disconnected from the tailnet.\n");
    return Ok();
  }
  if (sub == "serve") {
    const std::string dir = manageDataDir(a);
    auto cfg = server::LoadConfig(dir);
    if (!cfg) return std::unexpected(cfg.error());
    // Fetched first, so a machine that is not signed in fails before the certificate or the serve
    // setup is touched.
    auto name = tailscaleDNSName(t);
    if (!name) return std::unexpected(name.error());
    // Held until the end so that serving is set up even when the certificate could not be changed.
    Status certified = addCertNames(dir, {*name});
    if (auto st = tailscaleServe(*cfg, t); !st) return st;
    writeOut(fmt::format("PELTORAN can connect to wss://{} (also from the web app).\n", *name));
    if (cfg->websocketAnonymous)
      writeOut(
          "  ! anonymous WebSocket access is on: every device on your tailnet can send events without "
          "signing in; "
          "turn it off with 'kelb-tak config set websocketAnonymous false'\n");
    return tsCertified({*name}, certified);
  }
  if (sub == "status") {
    if (t.path.empty()) {
      writeOut("Tailscale is not installed. Connect with: kelb-tak tailscale up [AUTH_KEY]\n");
      return Ok();
    }
    auto s = tsStatusRead(t);
    if (!s) return std::unexpected(s.error());
    std::string out = fmt::format("Tailscale {}\n", s->backendState.empty() ? "unknown" : s->backendState);
    if (!s->tailnet.empty()) out += fmt::format("  Tailnet   {}\n", s->tailnet);
    if (!s->hostName.empty()) out += fmt::format("  Machine   {}\n", s->hostName);
    if (auto names = tsNames(*s); !names.empty())
      out += fmt::format("  Addresses {}\n", fmt::join(names, ", "));
    if (!s->authURL.empty()) out += fmt::format("  Sign in   {}\n", s->authURL);
    writeOut(out);
    return Ok();
  }
  return Fail(ErrUsage);
}

}  // namespace kelb::cmd
