// The user and group commands: accounts, their groups, passwords and
// certificates, the connection package and enrollment codes of a device,
// and the groups themselves, all through the server's user and group routes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/ascii.hpp"
#include "cmd/client.hpp"
#include "cmd/cmd.hpp"
#include "cmd/manage.hpp"
#include "json/value.hpp"
#include "server/frame/reply.hpp"
#include "server/http/request.hpp"
#include "server/identity/secrets.hpp"

namespace kelb::cmd {

namespace bjson = boost::json;

namespace {

// Turns the words after user and group into requests on the server's HTTP routes and prints the
// replies as tables or lines. cmdUser and cmdGroup reject a missing subcommand first, then work
// inside the callback of withClient with the Client it hands over; a failed call returns its
// Status at once. cmdUser builds the encoded path and gives it, or the plain name, to the helper
// for the subcommand. Replies are read leniently: a list that is missing or of another type counts
// as empty, and a reply that is no object is read as an empty one.
std::vector<std::string> userList(const bjson::object& o, std::string_view key) {
  std::vector<std::string> out;
  const bjson::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& x : v->as_array()) {
    if (x.is_string()) out.emplace_back(x.as_string());
  }
  return out;
}

std::string joinedOr(const std::vector<std::string>& items, std::string_view sep) {
  std::string s = fmt::format("{}", fmt::join(items, sep));
  return s.empty() ? std::string("-") : s;
}

// "never" for no sign-in yet, else local time to the minute.
std::string when(const bjson::value* t) {
  auto at = timeOf(t);
  return at ? minuteText(*at) : std::string("never");
}

// The GROUPS column: one list when both directions are the same.
std::string groupsText(const std::vector<std::string>& in, const std::vector<std::string>& out) {
  // The joined texts are compared, so order counts. In and out both blue give blue; in blue with
  // no out gives in:blue out:-; both empty give a dash.
  const std::string a = fmt::format("{}", fmt::join(in, ",")), b = fmt::format("{}", fmt::join(out, ","));
  if (a == b) return a.empty() ? std::string("-") : a;
  return "in:" + (a.empty() ? std::string("-") : a) + " out:" + (b.empty() ? std::string("-") : b);
}

// An empty vector becomes an empty array, not null, so a request can say that there are no groups.
bjson::array jsonList(const std::vector<std::string>& items) {
  bjson::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// The result refers into v, or to a static empty object, so v must outlive it; a temporary v is
// good only within the same expression.
const bjson::object& objectOf(const bjson::value& v) {
  static const bjson::object empty;
  return v.is_object() ? v.as_object() : empty;
}

Status userTable(Client& c) {
  bjson::value reply;
  if (auto st = c.call("GET", "/api/users", nullptr, &reply); !st) return st;
  // Pointers into reply: sorting moves these instead of whole objects, and reply must stay
  // unchanged until the table is filled.
  std::vector<const bjson::object*> users;
  if (reply.is_array()) {
    for (const auto& u : reply.as_array()) {
      if (u.is_object()) users.push_back(&u.as_object());
    }
  }
  // Byte order, so capitals sort before small letters: Zed comes before adam.
  std::sort(users.begin(), users.end(), [](const bjson::object* a, const bjson::object* b) {
    return textOf(*a, "name") < textOf(*b, "name");
  });
  Table t({"NAME", "ROLE", "GROUPS", "CERTS", "ONLINE", "LAST SIGN-IN"});
  for (const bjson::object* u : users) {
    std::string role = boolOf(*u, "admin") ? "admin" : "user";
    if (boolOf(*u, "disabled")) role += " (disabled)";
    // Counts the certificates that are not revoked; the expiry date plays no part. Of three with
    // one revoked, the column shows 2.
    int64_t certs = 0;
    if (const bjson::value* cs = u->if_contains("certs"); cs && cs->is_array()) {
      for (const auto& cert : cs->as_array()) {
        if (cert.is_object() && !boolOf(cert.as_object(), "revoked")) ++certs;
      }
    }
    t.row({textOf(*u, "name"), role, groupsText(userList(*u, "in"), userList(*u, "out")),
           std::to_string(certs), std::to_string(intOf(*u, "online")), when(u->if_contains("lastLogin"))});
  }
  writeOut(t.text());
  return Ok();
}

// Labels are padded to 12 characters so the values line up; the longest one used, Certificate, has
// 11.
void userDetail(std::string_view label, std::string_view value) {
  writeOut(fmt::format("  {:<12} {}\n", label, value));
}

// path arrives complete and already encoded by cmdUser. Unlike the table, which gives a count,
// this lists revoked certificates too, each with its serial.
Status userShow(Client& c, const std::string& path) {
  bjson::value reply;
  if (auto st = c.call("GET", path, nullptr, &reply); !st) return st;
  const bjson::object& u = objectOf(reply);
  const std::string callsign = textOf(u, "callsign");
  userDetail("Name", textOf(u, "name"));
  userDetail("Admin", boolOf(u, "admin") ? "true" : "false");
  userDetail("Disabled", boolOf(u, "disabled") ? "true" : "false");
  userDetail("Callsign", callsign.empty() ? "-" : callsign);
  userDetail("Receives", joinedOr(userList(u, "in"), ", "));
  userDetail("Sends", joinedOr(userList(u, "out"), ", "));
  userDetail("Online", std::to_string(intOf(u, "online")));
  userDetail("Last login", when(u.if_contains("lastLogin")));
  if (const bjson::value* cs = u.if_contains("certs"); cs && cs->is_array()) {
    for (const auto& cert : cs->as_array()) {
      if (!cert.is_object()) continue;
      const bjson::object& co = cert.as_object();
      std::string state = "revoked";
      if (!boolOf(co, "revoked")) {
        auto exp = timeOf(co.if_contains("expires"));
        state = "valid until " + (exp ? dayText(*exp) : std::string("-"));
      }
      userDetail("Certificate", textOf(co, "serial") + "  " + state);
    }
  }
  return Ok();
}

// The account exists once the POST succeeds, so a failure of the enrollment code at the end makes
// the command fail but does not take the user back.
Status userAdd(Client& c, const Args& a, const std::string& name) {
  auto password = secretValue(a.val("password"), "password");
  if (!password) return std::unexpected(password.error());
  bjson::object body{{"name", name},
                     {"password", *password},
                     {"admin", a.on("admin")},
                     {"groups", jsonList(server::splitList(a.val("groups")))}};
  // These three are sent only when filled in, so the server does not receive empty texts for them.
  // --role is the team role; administrator rights come from --admin.
  if (!a.val("callsign").empty()) body["callsign"] = a.val("callsign");
  if (!a.val("team").empty()) body["team"] = a.val("team");
  if (!a.val("role").empty()) body["teamRole"] = a.val("role");
  bjson::value send = std::move(body), reply;
  if (auto st = c.call("POST", "/api/users", &send, &reply); !st) return st;
  const std::string generated = textOf(objectOf(reply), "password");
  writeOut(fmt::format("User {} created.\n", name));
  if (!generated.empty()) writeOut(fmt::format("Password: {}\n", generated));
  writeOut(fmt::format("Connect a device: kelb-tak qr {}   or   kelb-tak user package {}\n\n", name, name));
  return printEnrollQR(c, name, a.val("host"));
}

// Tests whether an option was given, not whether it has a value, so an empty one is still sent.
// --groups sets both directions and --in or --out then replaces one: --groups a --out b sends in
// [a] and out [b].
Status userGroups(Client& c, const Args& a, const std::string& path) {
  bjson::object body;
  if (a.has("groups")) {
    body["in"] = jsonList(server::splitList(a.val("groups")));
    body["out"] = jsonList(server::splitList(a.val("groups")));
  }
  if (a.has("in")) body["in"] = jsonList(server::splitList(a.val("in")));
  if (a.has("out")) body["out"] = jsonList(server::splitList(a.val("out")));
  // With no option given nothing is sent and the command just shows the current groups.
  if (!body.empty()) {
    bjson::value send = std::move(body);
    if (auto st = c.call("PUT", path, &send, nullptr); !st) return st;
  }
  // Read back after the change, so the output is what the server holds rather than what was asked
  // for.
  bjson::value reply;
  if (auto st = c.call("GET", path, nullptr, &reply); !st) return st;
  const bjson::object& u = objectOf(reply);
  const std::string shown = textOf(u, "name");
  writeOut(fmt::format("{} receives from: {}\n{} sends to:     {}\n", shown,
                       joinedOr(userList(u, "in"), ", "), shown, joinedOr(userList(u, "out"), ", ")));
  return Ok();
}

// The type defaults to cert, and --out-file wins over the argument after the name. Without a host,
// user anna gives type=cert&user=anna.
Status userPackage(Client& c, const Args& a, const std::string& name) {
  const std::string type = a.val("type").empty() ? std::string("cert") : a.val("type");
  std::string query;
  if (!a.val("host").empty()) query += "host=" + server::escapeQuery(a.val("host")) + "&";
  query += "type=" + server::escapeQuery(type) + "&user=" + server::escapeQuery(name);
  const std::string file = a.val("out-file").empty() ? a.arg(2) : a.val("out-file");
  return download(c, "/api/package?" + query, file);
}

bool oneOf(const std::string& w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

Status cmdUser(const Args& a) {
  const std::string sub = subcommand(a);
  if (sub.empty()) return Fail(ErrUsage);
  // --out is the groups option of "user groups"; taken for a file name it
  // would save the package under the server's name in the current folder.
  if (oneOf(sub, {"package", "pkg"}) && a.has("out"))
    return Fail(
        Error("--out sets the groups a user receives from; save the package with --out-file FILE "
              "(or give FILE after the user name)",
              ErrUsage));
  return withClient(a, [&](Client& c) -> Status {
    if (oneOf(sub, {"list", "ls"})) return userTable(c);
    // A word handled below has to be listed here too. The last return takes what is left as qr,
    // which is right only because unknown words stop at this check.
    const bool known =
        oneOf(sub, {"show", "info", "add", "new", "create", "del", "delete", "rm", "remove", "passwd",
                    "password", "admin", "enable", "disable", "groups", "revoke", "package", "pkg", "qr"});
    const std::string name = a.arg(1);
    if (!known || name.empty()) return Fail(ErrUsage);
    const std::string path = "/api/users/" + pathName(name);
    if (oneOf(sub, {"show", "info"})) return userShow(c, path);
    if (oneOf(sub, {"add", "new", "create"})) return userAdd(c, a, name);
    if (oneOf(sub, {"del", "delete", "rm", "remove"})) {
      bjson::value reply;
      if (auto st = c.call("DELETE", path, nullptr, &reply); !st) return st;
      writeOut(fmt::format("User {} deleted ({} certificate(s) revoked).\n", name,
                           intOf(objectOf(reply), "revoked")));
      return Ok();
    }
    if (oneOf(sub, {"passwd", "password"})) {
      // Without a password in the arguments one is made here, and the message has to show it
      // because nobody typed it. An argument after the name wins over --password.
      const bool typed = !a.arg(2).empty() || !a.val("password").empty();
      auto pw = secretValue(!a.arg(2).empty() ? a.arg(2) : a.val("password"), "password");
      if (!pw) return std::unexpected(pw.error());
      const std::string password = typed ? *pw : server::FriendlySecret();
      bjson::value send = bjson::object{{"password", password}};
      if (auto st = c.call("PUT", path, &send, nullptr); !st) return st;
      writeOut(typed ? fmt::format("Password for {} changed.\n", name)
                     : fmt::format("New password for {}: {}\n", name, password));
      return Ok();
    }
    if (sub == "admin") {
      const std::string v = ascii::Lower(a.arg(2));
      bool grant = true;
      // No word means on. An unknown word is an error and not off, so a typing mistake changes
      // nothing.
      if (v.empty() || v == "on" || v == "yes" || v == "true") {
        grant = true;
      } else if (v == "off" || v == "no" || v == "false") {
        grant = false;
      } else {
        return Fail(ErrUsage);
      }
      bjson::value send = bjson::object{{"admin", grant}};
      if (auto st = c.call("PUT", path, &send, nullptr); !st) return st;
      writeOut(fmt::format("{} administrator access: {}\n", name, grant));
      return Ok();
    }
    if (sub == "enable" || sub == "disable") {
      bjson::value send = bjson::object{{"disabled", sub == "disable"}};
      if (auto st = c.call("PUT", path, &send, nullptr); !st) return st;
      writeOut(fmt::format("User {} {}d.\n", name, sub));
      return Ok();
    }
    if (sub == "groups") return userGroups(c, a, path);
    if (sub == "revoke") {
      bjson::value reply;
      if (auto st = c.call("POST", path + "/revoke", nullptr, &reply); !st) return st;
      // The value is printed in whatever JSON form it came, so it need not be a number; n points
      // into reply and is valid while reply lives.
      const bjson::value* n = reply.is_object() ? reply.as_object().if_contains("revoked") : nullptr;
      writeOut(fmt::format("Certificates of {} revoked: {}\n", name,
                           n ? json::Serialize(*n).value_or("<nil>") : std::string("<nil>")));
      return Ok();
    }
    if (oneOf(sub, {"package", "pkg"})) return userPackage(c, a, name);
    return printEnrollQR(c, name, a.val("host"));
  });
}

Status cmdGroup(const Args& a) {
  const std::string sub = subcommand(a);
  if (sub.empty()) return Fail(ErrUsage);
  return withClient(a, [&](Client& c) -> Status {
    if (oneOf(sub, {"list", "ls"})) {
      bjson::value reply;
      if (auto st = c.call("GET", "/api/groups", nullptr, &reply); !st) return st;
      Table t({"NAME", "MEMBERS", "DESCRIPTION"});
      if (reply.is_array()) {
        for (const auto& g : reply.as_array()) {
          if (!g.is_object()) continue;
          const bjson::object& o = g.as_object();
          const std::string d = textOf(o, "description");
          t.row({textOf(o, "name"), std::to_string(intOf(o, "members")), d.empty() ? "-" : d});
        }
      }
      writeOut(t.text());
      return Ok();
    }
    // The list is dealt with before this check because it needs no name; other words must be an
    // add or delete form and carry one.
    const bool add = oneOf(sub, {"add", "new", "create"}),
               del = oneOf(sub, {"del", "delete", "rm", "remove"});
    const std::string name = a.arg(1);
    if ((!add && !del) || name.empty()) return Fail(ErrUsage);
    if (add) {
      // The description is sent even when empty, unlike the optional fields of userAdd.
      bjson::value send = bjson::object{{"name", name}, {"description", a.val("description")}};
      if (auto st = c.call("POST", "/api/groups", &send, nullptr); !st) return st;
      writeOut(fmt::format("Group {} created. Add users with: kelb-tak user groups USER --groups {}\n", name,
                           name));
      return Ok();
    }
    // Neither a body nor a reply is used here, so unlike deleting a user no count is shown.
    if (auto st = c.call("DELETE", "/api/groups/" + pathName(name), nullptr, nullptr); !st) return st;
    writeOut(fmt::format("Group {} deleted.\n", name));
    return Ok();
  });
}

}  // namespace kelb::cmd
