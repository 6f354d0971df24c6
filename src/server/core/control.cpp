// Local control of a running server through the token it writes into its
// data directory, and the first administrator account.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/utf8.hpp"
#include "safe/atomic_file.hpp"
#include "server/frame/config_net.hpp"
#include "server/core/server.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/errors.hpp"
#include "server/identity/password.hpp"
#include "server/identity/secrets.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

namespace fs = std::filesystem;

namespace {

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The casts are needed: isspace is undefined for negative values, which bytes above 0x7F have
// where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while writeControlToken replaces
// the token.
std::string Server::ControlToken() const {
  std::lock_guard lk(controlMu_);
  return control_;
}

// The token is set in memory before the file appears, so whoever reads the file finds it already
// accepted. The lock is released before the disk write. A failed write is only logged: the server
// runs on, but local tools cannot read the new token.
void Server::writeControlToken() {
  std::string tok = NewSecret(32);
  {
    std::lock_guard lk(controlMu_);
    control_ = tok;
  }
  auto st = safe::WriteFileAtomic((fs::path(dataDir_) / "control.token").string(), tok, 0600);
  if (!st) log_.Warn("could not write the local control token", {{"err", st.error()}});
}

void Server::removeControlToken() {
  std::string tok = ControlToken();
  if (tok.empty()) return;
  fs::path p = fs::path(dataDir_) / "control.token";
  // Compared after trimming, so a line break at the end of the file does not matter. An unreadable
  // file is left as it is.
  auto text = readFile(p);
  // A file that another server wrote meanwhile is left alone.
  if (text && trim(*text) == tok) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

// Takes an address without port or brackets. Names are not resolved, so "localhost" does not parse
// and gives false.
bool isLocalAddress(std::string_view host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_loopback()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped() &&
      boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback()) {
    return true;
  }
  // A connection made to one of this machine's own network addresses also counts as local.
  for (const auto& ip : LocalIPs()) {
    if (ip == host) return true;
  }
  return false;
}

bool Server::isControlToken(std::string_view token, std::string_view remoteAddress) const {
  std::string mine = ControlToken();
  // The empty test matters: before a token is written, an empty token from a client would
  // otherwise match.
  if (mine.empty() || mine.size() != token.size()) return false;
  if (!constantTimeEqual(mine, token)) return false;
  std::string_view host = remoteAddress;
  if (host.starts_with("[")) {
    // "[::1]:8080" has its closing bracket at index 4, so three characters from index 1 give
    // "::1". Without a closing bracket the rest of the text is taken.
    auto e = host.find(']');
    host = host.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos && host.find(':') == c) {
    host = host.substr(0, c);
  }
  return isLocalAddress(host);
}

std::shared_ptr<const Identity> Server::controlIdentity() const {
  auto id = std::make_shared<Identity>();
  id->Name = "local-admin";
  id->Admin = true;
  id->Via = "control";
  std::vector<std::string> names;
  for (const auto& g : dir_->Groups()) names.push_back(g.name);
  // Covers the groups that exist at this call, in both directions; a group added later is in the
  // mask only of an identity made after it.
  id->In = dir_->Mask(names);
  id->Out = id->In;
  return id;
}

Result<AdminAccount> Server::EnsureAdmin(std::string_view password) {
  for (const User& u : dir_->Users()) {
    // A disabled administrator or one of the two self-test accounts does not count, so a server
    // with only those still gets a usable account. When one is found, the given password is
    // ignored and created is false.
    if (u.admin && !u.disabled && u.name != "kelb-tak-selftest" && u.name != "kelb_selftest") {
      return AdminAccount{u.name, "", false};
    }
  }
  std::string pw = password.empty() ? FriendlySecret() : std::string(password);
  // An existing "admin" is one that is disabled or has no administrator rights. The new password
  // is set before the rights are granted, so the old password never opens an administrator
  // account.
  if (auto existing = dir_->User("admin")) {
    if (auto st = dir_->SetPassword("admin", pw); !st) return std::unexpected(st.error());
    auto r = dir_->UpdateUser("admin", [](User& u) {
      u.admin = true;
      u.disabled = false;
      return Ok();
    });
    if (!r) return std::unexpected(r.error());
    // Whatever the ordinary account had handed out must not carry the new
    // administrator rights: its tokens go and its sessions end.
    for (const Token& t : dir_->Tokens()) {
      if (t.user == "admin") (void)dir_->DeleteToken(t.id);
    }
    dir_->EndSessions("admin");
  } else {
    auto r = dir_->AddUser("admin", pw, true, {});
    if (!r) return std::unexpected(r.error());
  }
  fs::path file = fs::path(dataDir_) / "admin-password.txt";
  // Written in the "key: value" form that ReadInitialPassword reads back; change both together.
  // Mode 0600 keeps it to the owner, as it holds the password in plain text.
  auto st = safe::WriteFileAtomic(file.string(), fmt::format("username: admin\npassword: {}\n", pw), 0600);
  if (!st) return std::unexpected(st.error());
  initialFile_.store(true);
  log_.Info("administrator account created", {{"user", "admin"}, {"passwordFile", file.string()}});
  return AdminAccount{"admin", pw, true};
}

Result<std::pair<std::string, std::string>> ReadInitialPassword(const std::string& dataDir) {
  fs::path p = fs::path(dataDir) / "admin-password.txt";
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return Failf("open {}: {}", p.string(), ec.message());
  }
  std::string user, pass, line;
  while (std::getline(in, line)) {
    // Splits at the first colon only, so "password: a:b" gives "a:b". Lines without a colon are
    // skipped, and a repeated key takes its last value.
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, c));
    std::string val = trim(std::string_view(line).substr(c + 1));
    if (key == "password") pass = val;
    if (key == "username") user = val;
  }
  if (user.empty() || pass.empty()) return Fail("initial password file is incomplete");
  return std::pair{user, pass};
}

void Server::initialPasswordReplaced(const std::string& user) {
  // Called for each account a snapshot brings: the file is read only while
  // it may be there.
  if (!initialFile_.load()) return;
  auto have = ReadInitialPassword(dataDir_);
  if (!have) {
    // Clears the flag, so that later calls return at once without trying the file again.
    initialFile_.store(false);
    return;
  }
  if (asciiLower(have->first) != asciiLower(user)) return;
  // The hash check and the removal run on the blocking pool, as this is called for each account of
  // a snapshot. The user name and password are copied because the task outlives this call.
  goBlocking("initial password file", [this, user, pw = have->second] {
    auto u = dir_->User(user);
    // Still the password the file holds: the account kept this node's copy.
    if (u && !u->hash.empty() && checkHash(u->hash, pw)) return;
    forgetInitialPassword(dataDir_, user);
    log_.Info(
        "the initial password file is removed: the cluster's copy of the account replaced it; sign in with "
        "the cluster's password of this account",
        {{"user", user}, {"file", (fs::path(dataDir_) / "admin-password.txt").string()}});
  });
}

void forgetInitialPassword(const std::string& dataDir, std::string_view user) {
  auto r = ReadInitialPassword(dataDir);
  if (!r) return;
  // The file is read again here, so one that by now names another account is kept.
  if (asciiLower(r->first) != asciiLower(user)) return;
  std::error_code ec;
  fs::remove(fs::path(dataDir) / "admin-password.txt", ec);
}

}  // namespace kelb::server
