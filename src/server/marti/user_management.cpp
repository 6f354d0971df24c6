// TAK's user management tool on the directory's file users: creating users
// singly and in bulk, passwords, group memberships in TAK's three lists and
// deletion, for administrators only.
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/utf8.hpp"
#include "server/http/frame.hpp"
#include "server/identity/directory.hpp"
#include "server/identity/refusal.hpp"
#include "server/identity/secrets.hpp"
#include "server/marti/admin.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/frame/reply.hpp"
#include "server/runtime/cpus.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

// The TAK user body and reply.
struct TakUser {
  // The password is left out of the JSON when empty, which lets get-groups-for-user answer with
  // this same type without a password key.
  std::string username, password;
  std::vector<std::string> groupList, groupListIN, groupListOUT;
  static constexpr auto fields() {
    return std::tuple{json::field("username", &TakUser::username),
                      json::field("password", &TakUser::password, json::omitempty),
                      json::field("groupList", &TakUser::groupList),
                      json::field("groupListIN", &TakUser::groupListIN),
                      json::field("groupListOUT", &TakUser::groupListOUT)};
  }
  // The plain list means both directions, IN the groups the user writes to and OUT those the user
  // reads from. The order here must match the members of TAKGroups.
  TAKGroups groups() const { return {groupList, groupListIN, groupListOUT}; }
};

// The users are numbered from startN to endN, both included, and all share the same group lists.
struct BulkBody {
  std::string usernameExpression;
  int64_t startN = 0, endN = 0;
  std::vector<std::string> groupList, groupListIN, groupListOUT;
  static constexpr auto fields() {
    return std::tuple{json::field("usernameExpression", &BulkBody::usernameExpression),
                      json::field("startN", &BulkBody::startN),
                      json::field("endN", &BulkBody::endN),
                      json::field("groupList", &BulkBody::groupList),
                      json::field("groupListIN", &BulkBody::groupListIN),
                      json::field("groupListOUT", &BulkBody::groupListOUT)};
  }
};

struct Credentials {
  std::string password, username;
  static constexpr auto fields() {
    return std::tuple{json::field("password", &Credentials::password),
                      json::field("username", &Credentials::username)};
  }
};

// TAK's user management page and the client libraries spell the lists
// usersInGroupList...; both spellings count, and a body with none of them
// is refused rather than read as "nobody is in the group".
struct Membership {
  using Names = std::optional<std::vector<std::string>>;
  // Each list is optional so that a missing one can be told from an empty one: an empty
  // usersInGroup counts as given and takes everybody out, while a body without lists is refused.
  std::string groupname;
  Names usersInGroup, usersInGroupIN, usersInGroupOUT;
  Names usersInGroupList, usersInGroupListIN, usersInGroupListOUT;
  static constexpr auto fields() {
    return std::tuple{json::field("groupname", &Membership::groupname),
                      json::field("usersInGroup", &Membership::usersInGroup),
                      json::field("usersInGroupIN", &Membership::usersInGroupIN),
                      json::field("usersInGroupOUT", &Membership::usersInGroupOUT),
                      json::field("usersInGroupList", &Membership::usersInGroupList),
                      json::field("usersInGroupListIN", &Membership::usersInGroupListIN),
                      json::field("usersInGroupListOUT", &Membership::usersInGroupListOUT)};
  }
  bool anyList() const {
    return usersInGroup || usersInGroupIN || usersInGroupOUT || usersInGroupList || usersInGroupListIN ||
           usersInGroupListOUT;
  }
};

// Looks for the user in both spellings of one list; a list that was not sent names nobody.
bool named(const Membership::Names& a, const Membership::Names& b, const std::string& user) {
  auto in = [&](const Membership::Names& l) {
    return l && std::find(l->begin(), l->end(), user) != l->end();
  };
  return in(a) || in(b);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// What the directory refuses as bad input answers 400; anything else (the
// store failing) 500 with its text.
void umFail(Response& w, const Error& e) {
  apiError(w, e.Is(ErrNoSuchUser) || refusedInput(e) ? 400 : 500, e);
}

void emptyReply(Response& w, int status = 200) {
  w.result(static_cast<boost::beast::http::status>(status));
  w.body().clear();
}

// Replaces each "[N]" with the number: "unit[N]-[N]" and 7 give "unit7-7". Near the end substr
// returns fewer than three characters, which simply do not match.
std::string expandName(std::string_view expr, int64_t n) {
  const std::string num = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < expr.size();) {
    if (expr.substr(i, 3) == "[N]") {
      out += num;
      i += 3;
    } else {
      out += expr[i++];
    }
  }
  return out;
}

// Bounds the work of one request, since each new user costs a password derivation.
constexpr size_t kMaxBulkUsers = 1000;

}  // namespace

// Sorts a user's two directory lists into TAK's three. With in {A, B} and out {B, C}, both is {B},
// writeOnly is {A} and readOnly is {C}, so a group appears in just one of them.
TAKGroups splitTAKGroups(const std::vector<std::string>& in, const std::vector<std::string>& out) {
  TAKGroups g;
  for (const std::string& n : in) (contains(out, n) ? g.both : g.writeOnly).push_back(n);
  for (const std::string& n : out) {
    if (!contains(in, n)) g.readOnly.push_back(n);
  }
  return g;
}

// The reverse of splitTAKGroups: a group in both goes into each directory list. Both {B},
// writeOnly {A} and readOnly {C} give in {A, B} and out {B, C}. Names are trimmed before
// duplicates are removed, so that "A" and " A" become one.
DirGroups joinTAKGroups(const TAKGroups& g) {
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return uniqueSorted(trimmedNames(a));
  };
  return {join(g.both, g.writeOnly), join(g.both, g.readOnly)};
}

// Returns the list with the group present or absent as wanted, and unchanged when it already is.
// Adding sorts the result and drops duplicates; removing keeps the order of the rest.
std::vector<std::string> setMember(const std::vector<std::string>& list, const std::string& group,
                                   bool wanted) {
  const bool has = contains(list, group);
  if (wanted && !has) {
    std::vector<std::string> out = list;
    out.push_back(group);
    return uniqueSorted(std::move(out));
  }
  if (!wanted && has) {
    std::vector<std::string> out = list;
    std::erase(out, group);
    return out;
  }
  return list;
}

// Creates one user for both the single and the bulk route. AddUserWith takes one list of groups,
// so it gets the union, and the callback then sets the two directions apart. For both {A} and
// writeOnly {B} the union is {A, B}, in is {A, B} and out is {A}.
Status umCreate(Directory& dir, std::string_view name, std::string_view password, const TAKGroups& g) {
  DirGroups d = joinTAKGroups(g);
  std::vector<std::string> all = d.in;
  all.insert(all.end(), d.out.begin(), d.out.end());
  all = uniqueSorted(std::move(all));
  const bool own = !all.empty();
  auto made = dir.AddUserWith(name, password, false, all, [&](User& u) {
    // Without requested groups the lists stay as AddUserWith set them, rather than being
    // overwritten with empty ones.
    if (!own) return;
    u.in = d.in;
    u.out = d.out;
  });
  if (!made) return std::unexpected(made.error());
  return Ok();
}

void Marti::unknownRoute(Request& r, Response& w) const {
  if (d_.frame) return d_.frame->martiUnknown(w, r);
  JsonText j;
  j.str(fmt::format("not implemented: {} {}", std::string_view(r.method_string()), r.path()));
  envelopeReply(w, 404, "error", j.text());
}

// Dispatches on method, action and whether the path has a further part; a combination that fits
// none ends in unknownRoute. The admin check comes first and covers the um methods called from
// here, which do not check again.
void Marti::martiUserManagement(Request& r, Response& w) const {
  if (!requireAdmin(r, w)) return;
  const std::string action = r.pathValue("action");
  const std::string arg = r.pathValue("arg");
  const auto method = r.method();
  using boost::beast::http::verb;
  // The presence of the parameter is tested, not its text, so that a path with an empty last part
  // still differs from one without it.
  const bool withArg =
      std::any_of(r.params.begin(), r.params.end(), [](const auto& p) { return p.first == "arg"; });
  Directory& dir = *d_.dir;

  if (!withArg && method == verb::post && action == "new-user") return umNewUser(r, w);
  if (!withArg && method == verb::post && action == "new-users") return umNewUsers(r, w);
  if (!withArg && method == verb::get && action == "list-users") {
    std::vector<User> users = dir.Users();
    std::sort(users.begin(), users.end(), [](const User& a, const User& b) { return a.name < b.name; });
    JsonText j;
    j.beginArray();
    for (const User& u : users) j.beginObject().key("username").str(u.name).endObject();
    j.endArray();
    return marti::writeJSONText(w, 200, std::move(j.text()));
  }
  if (!withArg && method == verb::get && action == "list-groupnames") {
    JsonText j;
    j.beginArray();
    for (const Group& g : dir.Groups()) j.beginObject().key("groupname").str(g.name).endObject();
    j.endArray();
    return marti::writeJSONText(w, 200, std::move(j.text()));
  }
  // The route without a name looks up the empty name.
  if (method == verb::get && action == "get-groups-for-user") {
    auto u = dir.User(arg);
    if (!u) return apiError(w, 404, "user not found");
    // The directory keeps in and out lists, so they are turned into TAK's three for the reply.
    TAKGroups g = splitTAKGroups(u->in, u->out);
    TakUser reply{u->name, "", std::move(g.both), std::move(g.writeOnly), std::move(g.readOnly)};
    return writeJSON(w, 200, reply);
  }
  if (!withArg && method == verb::put && action == "change-user-password") {
    TakUser body;
    if (auto st = readJSON(r, body); !st) return apiError(w, 400, st.error());
    if (auto st = dir.SetPassword(body.username, body.password); !st) return umFail(w, st.error());
    return emptyReply(w);
  }
  if (!withArg && method == verb::put && action == "update-groups") {
    TakUser body;
    if (auto st = readJSON(r, body); !st) return apiError(w, 400, st.error());
    // The request states the complete membership, not a change to it: a group the user had and the
    // body does not name is lost.
    DirGroups d = joinTAKGroups(body.groups());
    // The directory's change hook gives the user's live connections their
    // new groups at once.
    if (auto st = dir.SetGroups(body.username, d.in, d.out); !st) return umFail(w, st.error());
    return emptyReply(w);
  }
  if (!withArg && method == verb::put && action == "update-group-users") return umUpdateGroupUsers(r, w);
  // A group that does not exist is not an error here: no user matches, and the reply has empty
  // lists.
  if (withArg && method == verb::get && action == "users-in-group") {
    std::vector<std::string> both, in, out;
    for (const User& u : dir.Users()) {
      const bool i = contains(u.in, arg), o = contains(u.out, arg);
      if (i && o) {
        both.push_back(u.name);
      } else if (i) {
        in.push_back(u.name);
      } else if (o) {
        out.push_back(u.name);
      }
    }
    // Both spellings, in the key order of a map.
    JsonText j;
    j.beginObject().key("groupname").str(arg);
    j.key("usersInGroup").strings(both, false).key("usersInGroupIN").strings(in, false);
    j.key("usersInGroupList").strings(both, false).key("usersInGroupListIN").strings(in, false);
    j.key("usersInGroupListOUT").strings(out, false).key("usersInGroupOUT").strings(out, false);
    j.endObject();
    return marti::writeJSONText(w, 200, std::move(j.text()));
  }
  if (withArg && method == verb::delete_ && action == "delete-user") return umDeleteUser(r, w, arg);
  unknownRoute(r, w);
}

void Marti::umNewUser(Request& r, Response& w) const {
  TakUser body;
  if (auto st = readJSON(r, body); !st) return apiError(w, 400, st.error());
  if (auto st = umCreate(*d_.dir, body.username, body.password, body.groups()); !st) {
    return umFail(w, st.error());
  }
  // Logged only after the creation succeeded, with the names but not the password.
  d_.log.Info("user created through the TAK user API", {{"user", body.username}, {"by", callerName(r)}});
  emptyReply(w);
}

// Creates up to kMaxBulkUsers accounts with generated passwords and replies with those that were
// made. Names that are taken or refused are left out, and the request fails only when nothing was
// created.
void Marti::umNewUsers(Request& r, Response& w) const {
  BulkBody body;
  if (auto st = readJSON(r, body); !st) return apiError(w, 400, st.error());
  if (body.usernameExpression.find("[N]") == std::string::npos) {
    return apiError(w, 400, "username expression must contain [N]");
  }
  // Computed in 128 bits, because the difference of two 64-bit numbers can overflow. 5 to 5 counts
  // 1, while 10 to 9 counts 0 and is refused.
  const __int128 count = static_cast<__int128>(body.endN) - body.startN + 1;
  if (count < 1 || count > static_cast<__int128>(kMaxBulkUsers)) {
    return apiError(w, 400, "startN to endN must cover 1 to 1000 users");
  }
  Directory& dir = *d_.dir;
  const TAKGroups groups{body.groupList, body.groupListIN, body.groupListOUT};
  // Made once here, so that the parallel creations below never race to
  // give a new group its bit.
  {
    DirGroups d = joinTAKGroups(groups);
    std::vector<std::string> all = d.in;
    all.insert(all.end(), d.out.begin(), d.out.end());
    if (auto st = dir.ensureGroups(uniqueSorted(std::move(all))); !st) return umFail(w, st.error());
  }
  const size_t n = static_cast<size_t>(count);
  std::vector<Credentials> made(n);
  // One char for each user, not vector<bool>: the threads write neighbouring entries at once, and
  // packed bits would share memory and race.
  std::vector<char> ok(n, 0);
  // Names and passwords are all prepared before the threads start, so the workers only read them.
  for (size_t i = 0; i < n; ++i) {
    made[i].username = expandName(body.usernameExpression, body.startN + static_cast<int64_t>(i));
    made[i].password = NewSecret(12);
  }
  // Each password takes a full PBKDF2 run: spread them over the CPUs this
  // process may use.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to a single worker, so no two touch the same entry. The counter
    // runs past n as each worker draws its last number, which the comparison catches.
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      if (dir.User(made[i].username)) continue;
      ok[i] = umCreate(dir, made[i].username, made[i].password, groups) ? 1 : 0;
    }
  };
  // Never more threads than users, and at most 16: three users on eight CPUs take three workers.
  // The request's own thread is one of them, so the loop below starts at 1.
  const size_t workers = std::min<size_t>(n, static_cast<size_t>(std::clamp(AllowedCPUs(), 1, 16)));
  std::vector<std::jthread> threads;
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  // Destroying a jthread joins it. This must come before ok is read, since until then a worker may
  // still be writing its result.
  threads.clear();
  std::vector<Credentials> reply;
  // Walks the entries by index, so the reply follows the numbering and not the order in which the
  // threads finished.
  for (size_t i = 0; i < n; ++i) {
    if (ok[i]) reply.push_back(std::move(made[i]));
  }
  if (reply.empty()) {
    return apiError(w, 400, "no new user was created; check that the names are valid and not already in use");
  }
  writeJSON(w, 200, reply);
}

// Makes the lists the complete membership of the group: a user named in none of them is taken out
// of it. A list that was not sent counts as empty once at least one other is there. Listed names
// without an account change nothing.
void Marti::umUpdateGroupUsers(Request& r, Response& w) const {
  Membership body;
  if (auto st = readJSON(r, body); !st || body.groupname.empty() || !body.anyList()) {
    return apiError(w, 400, "expected groupname and user lists");
  }
  Directory& dir = *d_.dir;
  if (auto st = dir.ensureGroups({body.groupname}); !st) return umFail(w, st.error());
  const std::string group(utf8::TrimSpace(body.groupname));
  std::string failed;
  for (const User& u : dir.Users()) {
    const bool both = named(body.usersInGroup, body.usersInGroupList, u.name);
    const bool wantIn = both || named(body.usersInGroupIN, body.usersInGroupListIN, u.name);
    const bool wantOut = both || named(body.usersInGroupOUT, body.usersInGroupListOUT, u.name);
    // Users whose two directions are already right are skipped, so only real changes reach the
    // directory.
    if (wantIn == contains(u.in, group) && wantOut == contains(u.out, group)) continue;
    auto st = dir.UpdateUser(u.name, [&](User& rec) {
      // Works on the record being updated, not on the copy from the listing, so changes made to
      // the user's other groups in the meantime are kept.
      rec.in = setMember(rec.in, group, wantIn);
      rec.out = setMember(rec.out, group, wantOut);
      return Ok();
    });
    // A failure does not stop the loop. The others are still updated and stay so, even though the
    // reply is then a 500 naming the ones that failed, separated by semicolons.
    if (!st) failed += fmt::format("{}{}: {}", failed.empty() ? "" : "; ", u.name, st.error().message());
  }
  if (!failed.empty()) return apiError(w, 500, "these users could not be updated: " + failed);
  emptyReply(w);
}

void Marti::umDeleteUser(Request& r, Response& w, const std::string& name) const {
  const std::string by = callerName(r);
  // Checked before anything is deleted, so that administrators cannot remove the account they are
  // using.
  if (name == by) return apiError(w, 400, "you cannot delete your own account");
  // The revocation of its certificates closes what is connected with them.
  Counted done = d_.dir->DeleteUser(name);
  if (!done.status) {
    // An unknown user answers 404 here, unlike in umFail, where it counts as bad input and answers
    // 400.
    return apiError(w, done.status.error().Is(ErrNoSuchUser) ? 404 : 500, done.status.error());
  }
  d_.log.Info("user deleted through the TAK user API", {{"user", name}, {"by", by}});
  emptyReply(w);
}

}  // namespace kelb::server
