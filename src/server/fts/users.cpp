// /ManageSystemUser: the directory's users for administrators. A post is
// checked whole before any account is made, so that no account is left
// behind whose generated password was never shown; server plugins' accounts
// are never made, changed or deleted here.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "json/value.hpp"
#include "server/dashboard/dashboard.hpp"
#include "server/frame/config.hpp"
#include "server/frame/reply.hpp"
#include "server/fts/frame.hpp"
#include "server/http/routes.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/secrets.hpp"
#include "server/provisioning/packages.hpp"

namespace kelb::server {

namespace {

// Lists, creates, changes and deletes the directory's users. Creation takes two passes: the first
// checks the objects and collects the users to make, the second writes them to the directory.
// Changing and deleting go object by object, so an error there leaves the earlier objects done.
// Plugin accounts are recognised by the name prefix at creation and by the flag on the user's
// record afterwards.
constexpr std::string_view kFtsPluginPrefix = "plugin-";
constexpr std::string_view kFtsPluginName = "user names beginning with plugin- are kept for server plugins";
constexpr std::string_view kFtsPluginAccount = "that account belongs to a server plugin";

// Split at ",", trimmed, empty and repeated items dropped, order kept.
std::vector<std::string> ftsGroups(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& g : splitList(text)) {
    // The comparison is case-sensitive: "red,blue,red" gives red and blue, while "Red" would stay
    // as a group of its own. The linear search keeps the order of first appearance.
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(std::move(g));
  }
  return out;
}

// Matches the two names exactly; only the listing asks this.
bool ftsSelfTestUser(std::string_view name) {
  return name == "kelb-tak-selftest" || name == "kelb_selftest";
}

void ftsSystemUsers(const FtsDeps& d, Response& w) {
  boost::json::array rows;
  // Without a directory the list is empty with status 200, whereas the post answers 503.
  if (d.dir) {
    for (const User& u : d.dir->Users()) {
      if (ftsSelfTestUser(u.name)) continue;
      std::string groups;
      for (const std::string& g : u.in) {
        if (!groups.empty()) groups += ',';
        groups += g;
      }
      boost::json::object o;
      o["Certs"] = !u.certs.empty();
      o["DeviceType"] = "mobile";
      o["Group"] = std::move(groups);
      o["Name"] = u.name;
      // Password and token are present but blank, so the listing gives out no secret. A generated
      // password is shown only in the reply to the post that made it.
      o["Password"] = "";
      o["Token"] = "";
      // The user name doubles as the UID, so the change and delete handlers accept it under either
      // key.
      o["Uid"] = u.name;
      rows.emplace_back(std::move(o));
    }
  }
  boost::json::object out;
  out["SystemUsers"] = std::move(rows);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

// A user that has passed the first pass and waits to be made in the second. The password is held
// in plain text, and generated marks one made here, which the reply has to show.
struct ftsNewUser {
  std::string name, password;
  bool generated = false;
  std::vector<std::string> groups;
  bool certs = false;
};

void ftsSystemUserPost(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  const std::vector<ftsBody> objects = ftsObjects(*b, "systemUsers");
  if (objects.empty()) return writeText(w, 400, "systemUsers is required");
  if (!d.dir) return writeText(w, 503, "the directory is not open");
  // Every object is checked before anything is made.
  std::vector<ftsNewUser> users;
  std::set<std::string> seen;
  for (const ftsBody& e : objects) {
    ftsNewUser u;
    u.name = e.first({"Name", "name"});
    // Captures u by reference, so the message names the object being checked. The name is quoted
    // because it may not have passed the name check yet.
    auto refuse = [&](std::string_view why) {
      writeText(w, 400, fmt::format("{}: {}", quoteText(u.name), why));
    };
    if (!ValidUserName(u.name))
      return refuse("names may use letters, digits, '.', '_' and '-' (1-64 characters)");
    // Lower-cased first, so that "Plugin-x" is refused like "plugin-x".
    if (ascii::Lower(u.name).starts_with(kFtsPluginPrefix)) return writeText(w, 400, kFtsPluginName);
    // The set holds lower-case names: "Alpha" and "alpha" in one post count as the same user, and
    // the second insert reports false.
    if (!seen.insert(ascii::Lower(u.name)).second) return refuse("the name is given twice");
    if (d.dir->User(u.name)) return refuse("user already exists");
    // A token is accepted in place of a password and is then used as the password.
    u.password = e.first({"Password", "password", "Token", "token"});
    // An object without a password gets a generated one; a given one is measured in bytes, so 7
    // are refused and 8 pass.
    if (u.password.empty()) {
      u.password = FriendlySecret();
      u.generated = true;
    } else if (u.password.size() < 8) {
      return refuse("password must be at least 8 characters");
    }
    u.groups = ftsGroups(e.first({"Group", "group"}));
    // Only "true", in any case, asks for a certificate package; "1" or "yes" does not.
    u.certs = ascii::IEquals(e.first({"Certs", "certs"}), "true");
    users.push_back(std::move(u));
  }
  const IdentityPtr by = identityOf(r);
  Dashboard* dash = d.dashboard ? d.dashboard() : nullptr;
  // A certificate package needs the TLS port: refused before any account is made.
  if (auto cfg = d.config ? d.config() : nullptr;
      cfg && cfg->ports.tls <= 0 &&
      std::any_of(users.begin(), users.end(), [](const ftsNewUser& u) { return u.certs; }))
    return writeText(w, 409, std::string(ErrTLSOff.text));
  boost::json::array results;
  for (const ftsNewUser& u : users) {
    // The groups are ensured before AddUser is called with their names.
    for (const std::string& g : u.groups) {
      if (auto st = d.dir->EnsureGroup(g, "", false); !st)
        return writeText(w, 400, fmt::format("{}: {}", u.name, st.error().message()));
    }
    // Only a race with another request fails here.
    if (auto st = d.dir->AddUser(u.name, u.password, false, u.groups); !st)
      return writeText(w, 400, fmt::format("{}: {}", u.name, st.error().message()));
    // Keys in ascending order, as in every object of this API.
    boost::json::object o;
    if (u.certs) {
      if (!dash) return writeText(w, 503, "certificate packages are not available on this server");
      auto link = dash->packageLink("cert", u.name, "", 1440, false);
      if (!link)
        return writeText(w, link.error().status, fmt::format("{}: {}", u.name, link.error().message));
      o["CertificatePackage"] = link->url;
    }
    o["Name"] = u.name;
    // A password chosen by the caller is not repeated in the reply.
    if (u.generated) o["Password"] = u.password;
    o["Uid"] = u.name;
    results.emplace_back(std::move(o));
    d.log.Info("user created through the FreeTAKServer API",
               {{"user", u.name}, {"by", by ? by->Name : std::string()}});
  }
  boost::json::object out;
  out["message"] = "user created";
  out["systemUsers"] = std::move(results);
  writeJSON(w, 201, boost::json::value(std::move(out)));
}

// Changes only what an object carries: an empty password or group text leaves that part as it is.
// Users changed before an error stay changed.
void ftsSystemUserPut(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  const std::vector<ftsBody> objects = ftsObjects(*b, "systemUsers");
  // The directory is needed only when there is something to do; an empty list skips the loop and
  // is answered with 200.
  if (!objects.empty() && !d.dir) return writeText(w, 503, "the directory is not open");
  for (const ftsBody& e : objects) {
    const std::string name = e.first({"uid", "Uid", "Name", "name"});
    auto u = d.dir->User(name);
    // An empty name gets the same 404 as an unknown one.
    if (name.empty() || !u) return writeText(w, 404, "no user " + quoteText(name));
    if (u->plugin) return writeText(w, 400, kFtsPluginAccount);
    if (std::string pw = e.first({"password", "Password", "token", "Token"}); !pw.empty()) {
      if (auto st = d.dir->SetPassword(name, pw); !st) return writeText(w, 400, st.error().message());
    }
    if (std::string g = e.first({"group", "Group"}); !g.empty()) {
      const std::vector<std::string> groups = ftsGroups(g);
      for (const std::string& name2 : groups) {
        if (auto st = d.dir->EnsureGroup(name2, "", false); !st)
          return writeText(w, 400, st.error().message());
      }
      // The same list is passed for both group arguments, after EnsureGroup has run for each name
      // in it.
      if (auto st = d.dir->SetGroups(name, groups, groups); !st)
        return writeText(w, 400, st.error().message());
    }
  }
  writeText(w, 200, "user updated");
}

void ftsSystemUserDelete(const FtsDeps& d, Request& r, Response& w) {
  auto b = ftsRead(r, w);
  if (!b) return;
  const std::vector<ftsBody> objects = ftsObjects(*b, "systemUsers");
  if (!objects.empty() && !d.dir) return writeText(w, 503, "the directory is not open");
  const IdentityPtr by = identityOf(r);
  for (const ftsBody& e : objects) {
    const std::string name = e.first({"uid", "Uid", "Name", "name"});
    // An empty identity name is not compared, so it cannot match an object without a name. Users
    // listed before the caller's own account are already deleted when this refuses.
    if (by && !by->Name.empty() && name == by->Name)
      return writeText(w, 400, "you cannot delete your own account");
    // Only a user that is found can be refused here; an unknown name goes on to DeleteUser, whose
    // error gives the 404.
    if (auto u = d.dir->User(name); u && u->plugin) return writeText(w, 400, kFtsPluginAccount);
    Counted c = d.dir->DeleteUser(name);
    if (!c.status)
      return writeText(w, 404, fmt::format("{}: {}", quoteText(name), c.status.error().message()));
    // Runs only after the deletion has succeeded, so a failed one leaves the user's sessions
    // alone.
    d.dir->EndSessions(name);
    d.log.Info("user deleted through the FreeTAKServer API",
               {{"user", name}, {"by", by ? by->Name : std::string()}});
  }
  writeText(w, 200, "user deleted");
}

}  // namespace

// The handlers do not test for an administrator themselves: they rely on being registered through
// add.admin, so a route added with add.user would open them to other users.
void ftsUserRoutes(const RouteAdders& add, const std::shared_ptr<const FtsDeps>& d) {
  add.admin("GET /ManageSystemUser/getAll", [d](Request&, Response& w) { ftsSystemUsers(*d, w); },
            {.name = "ftsSystemUsers"});
  // Every password is hashed with the slow key derivation: the blocking pool.
  add.admin("POST /ManageSystemUser/postSystemUser",
            [d](Request& r, Response& w) { ftsSystemUserPost(*d, r, w); },
            {.name = "ftsSystemUserPost", .blocking = true});
  add.admin("PUT /ManageSystemUser/putSystemUser",
            [d](Request& r, Response& w) { ftsSystemUserPut(*d, r, w); },
            {.name = "ftsSystemUserPut", .blocking = true});
  add.admin("DELETE /ManageSystemUser/deleteSystemUser",
            [d](Request& r, Response& w) { ftsSystemUserDelete(*d, r, w); },
            {.name = "ftsSystemUserDelete", .blocking = true});
}

}  // namespace kelb::server
