/*
 * Gives each server plugin a user account, an API token and the environment for its process.
 * pluginToken makes or updates the account and returns a secret, which it keeps in a file in the
 * plugin's data folder; removePluginAccount takes both away again. The environment is built in
 * layers: pluginEnv describes the server, pluginExtraEnv adds settings and a local HTTP address,
 * and pluginProcessEnv merges these with the filtered server environment and the entry's own
 * variables. No state is held here between calls: what lasts is in the Directory and the token
 * file.
 */
#include "server/plugins/account.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "safe/atomic_file.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvPrefix = "KELB_TAK_";

std::string accountNote(const PluginConfig& entry) {
  return "Account for the server plugin " + entry.name;
}

std::string tokenFile(const std::string& dataDir, const PluginConfig& entry) {
  return (fs::path(pluginDataDir(dataDir, entry)) / ".token").string();
}

std::string_view envName(std::string_view var) {
  // Without an '=' find returns npos and substr keeps the whole text as the name.
  return var.substr(0, var.find('='));
}

// Names that are the server's own business: its settings and the keys it
// holds for outside services.
bool serverOnlyVariable(std::string_view name) {
  // The prefixes cover whole families of names, while the list below matches exact names only:
  // AWS_SECRET_KEY is held back, AWS_REGION is passed on.
  for (std::string_view p : {"KELB_TAK_", "BRISELTAKSERVER_", "BRISELTAK_"}) {
    if (name.starts_with(p)) return true;
  }
  for (std::string_view n : {"TS_AUTHKEY", "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                             "AWS_SECRET_KEY", "AWS_SESSION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

// Can be called again for the same plugin: the account comes first, then the saved secret if it
// still works, and only then a new token.
Result<std::string> pluginToken(Directory& dir, const std::string& dataDir, const PluginConfig& entry) {
  const std::string account = pluginAccount(entry.name);
  if (auto u = dir.User(account)) {
    // Only an account the supervisor made is taken over: any other user of
    // that name (made by an administrator, self-registration, a certificate
    // or an outside directory) keeps its own rights and tokens.
    if (!u->plugin)
      return Fail(Error(fmt::format("the user {} already exists and is not a server plugin account", account),
                        ErrNotPluginAccount));
    // The account is written only when the admin flag differs or the note is missing, so a
    // repeated call with an unchanged entry updates nothing here.
    if (u->admin != entry.admin || u->note.empty()) {
      auto up = dir.UpdateUser(account, [&](User& rec) -> Status {
        rec.admin = entry.admin;
        rec.note = accountNote(entry);
        return Ok();
      });
      if (!up) return std::unexpected(up.error());
    }
  } else {
    std::vector<std::string> groups(entry.groups.begin(), entry.groups.end());
    // The random password is not kept here, so the plugin gets in by its token. Groups are set
    // only at this point; the update above carries over just the admin flag and the note.
    auto made = dir.AddUserWith(account, NewSecret(24), entry.admin, std::move(groups), [&](User& rec) {
      // This mark is what the check above and removePluginAccount rely on to tell a plugin's
      // account from any other user's.
      rec.plugin = true;
      rec.note = accountNote(entry);
    });
    if (!made) return std::unexpected(made.error());
  }
  const std::string file = tokenFile(dataDir, entry);
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string secret(ascii::TrimSpace(text));
      // Trimming drops the newline written with the secret. A missing, empty or refused secret
      // falls through to a new token.
      if (!secret.empty() && dir.useToken(secret, account, "api")) return secret;
    }
  }
  // The saved secret is of no use at this point, so the account's old API tokens go before a new
  // one is made; otherwise they would pile up. Tokens of other kinds stay.
  for (const Token& t : dir.Tokens()) {
    if (t.user == account && t.kind == "api") {
      if (auto st = dir.DeleteToken(t.id); !st) return std::unexpected(st.error());
    }
  }
  auto made = dir.CreateToken(account, "api", "server plugin " + entry.name, std::chrono::nanoseconds(0), 0);
  if (!made) return std::unexpected(made.error());
  std::error_code ec;
  const fs::path folder = fs::path(file).parent_path();
  // The mode is set only on a folder made here; an existing one keeps its own.
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return Failf("could not create {}: {}", folder.string(), ec.message());
    ::chmod(folder.c_str(), 0750);
  }
  // If this write fails the new token already exists in the directory, but the next call finds no
  // working secret in the file, deletes that token and starts over.
  if (auto st = safe::WriteFileAtomic(file, made->secret + "\n", 0600); !st) return std::unexpected(st.error());
  return made->secret;
}

Status removePluginAccount(Directory& dir, const std::string& dataDir, const PluginConfig& entry) {
  const std::string account = pluginAccount(entry.name);
  // Failures are collected instead of returned at once, so one token that cannot be deleted does
  // not stop the rest of the removal.
  std::vector<std::string> failures;
  // When the user is already gone, tokens still bearing the account name are deleted all the same.
  const auto user = dir.User(account);
  // A user of that name that is no plugin's keeps its tokens and its account.
  if (!user || user->plugin) {
    for (const Token& t : dir.Tokens()) {
      if (t.user != account) continue;
      if (auto st = dir.DeleteToken(t.id); !st) failures.push_back(st.error().message());
    }
  }
  if (user && user->plugin) {
    Counted c = dir.DeleteUser(account);
    if (!c.status) failures.push_back(c.status.error().message());
  }
  // Only a name that passes the rule names a folder under plugins.
  if (ValidatePluginName(entry.name)) {
    std::error_code ec;
    fs::remove(tokenFile(dataDir, entry), ec);
  }
  if (failures.empty()) return Ok();
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return Failf("the plugin was removed but its account could not be fully deleted: {}", joined);
}

PluginServerInfo pluginServerInfo(const Config& cfg, const std::string& dataDir, const std::string& version) {
  PluginServerInfo s;
  s.dataDir = dataDir;
  s.version = version;
  s.name = cfg.name;
  s.bind = cfg.bind;
  s.http = cfg.ports.http;
  s.enroll = cfg.ports.enroll;
  s.tcp = cfg.ports.tcp;
  return s;
}

std::string pluginHost(std::string_view bind) {
  // A wildcard address is for listening, not for connecting, so the plugin is sent to loopback.
  // Other hosts lose their brackets here and pluginHostPort puts them back for IPv6: "[::1]"
  // becomes "::1", then "[::1]:8080" with port 8080.
  if (bind.empty() || bind == "::" || bind == "[::]" || bind == "0.0.0.0") return "127.0.0.1";
  while (!bind.empty() && (bind.front() == '[' || bind.front() == ']')) bind.remove_prefix(1);
  while (!bind.empty() && (bind.back() == '[' || bind.back() == ']')) bind.remove_suffix(1);
  return std::string(bind);
}

std::string pluginHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> withLegacyEnv(std::vector<std::string> list) {
  // The count is taken before the loop because the loop appends to the list; the added entries are
  // not visited.
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view v = list[i];
    if (!v.starts_with(kEnvPrefix)) continue;
    // A copy, not a view: push_back may reallocate the list and leave v dangling. "KELB_TAK_URL=x"
    // adds "BRISELTAKSERVER_URL=x" and "BRISELTAK_URL=x".
    std::string rest(v.substr(kEnvPrefix.size()));
    list.push_back("BRISELTAKSERVER_" + rest);
    list.push_back("BRISELTAK_" + rest);
  }
  return list;
}

std::vector<std::string> pluginEnv(const PluginServerInfo& s, const std::string& dataFolder,
                                   const std::string& token, const PluginConfig& entry) {
  std::vector<std::string> env{
      "KELB_TAK_PLUGIN=" + entry.name,
      "KELB_TAK_PLUGIN_DATA=" + dataFolder,
      "KELB_TAK_TOKEN=" + token,
      "KELB_TAK_CA=" + (fs::path(s.dataDir) / "certs" / "ca.pem").string(),
      "KELB_TAK_VERSION=" + s.version,
      "KELB_TAK_SERVER_NAME=" + s.name,
  };
  const std::string host = pluginHost(s.bind);
  // Plain HTTP is preferred when both ports are set; the enroll port serves over TLS only when
  // HTTP is off. With neither, no URL variable is set.
  if (s.http > 0) {
    const std::string hp = pluginHostPort(host, s.http);
    env.push_back("KELB_TAK_URL=http://" + hp);
    env.push_back("KELB_TAK_STREAM_URL=ws://" + hp + "/api/stream");
  } else if (s.enroll > 0) {
    const std::string hp = pluginHostPort(host, s.enroll);
    env.push_back("KELB_TAK_URL=https://" + hp);
    env.push_back("KELB_TAK_STREAM_URL=wss://" + hp + "/api/stream");
  }
  if (s.tcp > 0) env.push_back("KELB_TAK_COT_TCP=" + pluginHostPort(host, s.tcp));
  return withLegacyEnv(std::move(env));
}

std::vector<std::string> pluginExtraEnv(const std::optional<PluginManifest>& manifest,
                                        const PluginConfig& entry, std::string* httpAddr,
                                        std::string* httpSecret) {
  std::map<std::string, std::string> values;
  if (manifest) {
    for (const PluginSetting& s : manifest->settings) {
      if (!s.defaultValue.empty()) values[s.key] = s.defaultValue;
    }
  }
  // The entry's settings come after the manifest's defaults and replace them, even with an empty
  // value: default "5" and entry "9" give "9".
  for (const auto& [k, v] : entry.settings) values[k] = v;
  auto text = json::Encode(values);
  std::vector<std::string> env{"KELB_TAK_PLUGIN_SETTINGS=" + (text ? *text : std::string("{}"))};
  if (manifest && manifest->http) {
    // Address and secret go together: if no address is found, neither variable is added and the
    // caller's two strings stay untouched.
    if (auto addr = freeLocalAddr()) {
      env.push_back("KELB_TAK_PLUGIN_HTTP=" + *addr);
      if (httpAddr) *httpAddr = *addr;
      std::string secret = NewSecret(32);
      env.push_back("KELB_TAK_PLUGIN_HTTP_SECRET=" + secret);
      if (httpSecret) *httpSecret = std::move(secret);
    }
  }
  return env;
}

std::vector<std::string> pluginInheritedEnv(const std::vector<std::string>& serverEnv) {
  std::vector<std::string> out;
  out.reserve(serverEnv.size());
  for (const std::string& v : serverEnv) {
    if (!serverOnlyVariable(envName(v))) out.push_back(v);
  }
  return out;
}

std::vector<std::string> pluginProcessEnv(const std::vector<std::string>& serverEnv,
                                          const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, const PluginConfig& entry) {
  // The order of appending is the order of precedence, as the last value of a name wins: server
  // environment, base, extra, then the entry's own variables. Only extra gets its older names
  // here, since pluginEnv has already added them to its list.
  std::vector<std::string> all = pluginInheritedEnv(serverEnv);
  all.insert(all.end(), base.begin(), base.end());
  std::vector<std::string> more = withLegacyEnv(extra);
  all.insert(all.end(), more.begin(), more.end());
  for (const auto& [k, v] : entry.env) all.push_back(k + "=" + v);
  // The last of each name stands, in the place of its first occurrence.
  std::map<std::string_view, size_t> last;
  // The map keys are views into the strings of all, so that list must not change from here on.
  // A=1, B=2, A=3 gives last A at 2 and B at 1, and the result is A=3, B=2.
  for (size_t i = 0; i < all.size(); ++i) last[envName(all[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  std::set<std::string_view> placed;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string_view name = envName(all[i]);
    if (!placed.insert(name).second) continue;
    out.push_back(all[last[name]]);
  }
  return out;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. The
// socket is closed before returning so that the plugin can bind the port itself.
Result<std::string> freeLocalAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Failf("listen on 127.0.0.1:0: {}", std::strerror(e));
  }
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
}

}  // namespace kelb::server
