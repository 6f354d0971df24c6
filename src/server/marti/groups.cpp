// The caller's groups, one group by name, the group cache setting, the
// choice of active groups and the refresh of connected users.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "server/frame/reply.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/views.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

// Changes only a to z, so the bytes of UTF-8 text pass through unharmed.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The caller's own stored account, when it has one.
std::optional<User> accountOf(const Directory& dir, const IdentityPtr& id) {
  // Anonymous and nameless callers have no account, so the directory is not asked for them.
  if (!id || id->Anon || id->Name.empty()) return std::nullopt;
  return dir.User(id->Name);
}

}  // namespace

namespace marti {

// Writes one group in one direction; a group used both ways takes two calls. The creation time is
// cut to its date, such as 2024-03-07.
void groupJSON(JsonText& j, std::string_view direction, bool active, const Group& g) {
  const cot::CivilTime c = g.created.ToCivil();
  j.beginObject().key("active").boolean(active).key("bitpos").num(g.bit);
  j.key("created").str(fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day));
  j.key("description").str(g.description).key("direction").str(direction);
  j.key("name").str(g.name).key("type").str("SYSTEM").endObject();
}

}  // namespace marti

// Lists the groups of the caller's account, first those for IN and then those for OUT. Without a
// directory the list is empty.
void Marti::martiGroupsAll(Request& r, Response& w) const {
  JsonText j;
  j.beginArray();
  const IdentityPtr id = identityOf(r);
  bool any = false;
  if (d_.dir) {
    if (auto u = accountOf(*d_.dir, id)) {
      auto walk = [&](const std::vector<std::string>& names, std::string_view dir) {
        for (const std::string& name : names) {
          auto g = d_.dir->Group(name);
          // The account may name a group the directory does not return; it is left out and does
          // not count towards any.
          if (!g) continue;
          // The inactive list holds "name|DIRECTION" entries, the same form applyActiveGroups
          // builds. "Blue|OUT" in it switches off only the OUT entry of Blue; the IN entry stays
          // active.
          marti::groupJSON(j, dir, !holds(u->inactive, name + "|" + std::string(dir)), *g);
          any = true;
        }
      };
      walk(u->in, "IN");
      walk(u->out, "OUT");
    }
    // Reached by callers without an account and by accounts with no group left to show. They get
    // the anonymous group in both directions, always active.
    if (!any) {
      if (auto g = d_.dir->Group(d_.dir->AnonGroup())) {
        marti::groupJSON(j, "IN", true, *g);
        marti::groupJSON(j, "OUT", true, *g);
      }
    }
  }
  j.endArray();
  envelopeReply(w, 200, "com.bbn.marti.remote.groups.Group", j.text());
}

void Marti::martiGroupCache(Request&, Response& w) const {
  envelopeReply(w, 200, "java.lang.Boolean", cfg()->channels ? "true" : "false");
}

void Marti::martiGroup(Request& r, Response& w) const {
  auto g = d_.dir ? d_.dir->Group(r.pathValue("name")) : std::nullopt;
  if (!g) return apiError(w, 404, "no such group");
  const std::string dir = upperASCII(r.pathValue("direction"));
  JsonText j;
  // Any direction but IN, in whatever case, is answered as OUT. The active flag is fixed and does
  // not reflect the caller's own choice.
  marti::groupJSON(j, dir == "IN" ? "IN" : "OUT", true, *g);
  envelopeReply(w, 200, "com.bbn.marti.remote.groups.Group", j.text());
}

void Marti::martiGroupsActive(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  // A caller with no account has no selection to store, so this answers OK before the body is
  // read.
  if (!id || id->Anon || id->Name.empty() || !d_.dir) return emptyOK(w);
  std::vector<ActiveGroup> entries;
  if (!readJSON(r, entries)) return apiError(w, 400, "expected a JSON list of groups");
  if (!d_.dir->User(id->Name)) return emptyOK(w);
  applyActiveGroups(r, w, id->Name, entries);
}

// Takes the selection as bit positions and turns it into the entries that martiGroupsActive reads
// directly.
void Marti::martiGroupsActiveBits(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  if (!id || id->Anon || id->Name.empty() || !d_.dir) return emptyOK(w);
  std::vector<int64_t> bits;
  if (!readJSON(r, bits)) return apiError(w, 400, "expected a JSON list of group bit positions");
  auto u = d_.dir->User(id->Name);
  if (!u) return emptyOK(w);
  // Every group of the user gets a state, so [] switches all of them off.
  std::vector<ActiveGroup> entries;
  auto walk = [&](const std::vector<std::string>& names, const char* dir) {
    for (const std::string& name : names) {
      auto g = d_.dir->Group(name);
      if (!g) continue;
      // A bit carries no direction. With bits [3, 7], a group at bit 3 that the user has both ways
      // is switched on for IN and for OUT, and one at bit 4 is switched off for both.
      entries.push_back({name, dir, std::find(bits.begin(), bits.end(), g->bit) != bits.end()});
    }
  };
  walk(u->in, "IN");
  walk(u->out, "OUT");
  applyActiveGroups(r, w, id->Name, entries);
}

void Marti::martiGroupsActiveForce(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  // Checked before the user lookup, so others cannot learn from the answer which accounts exist.
  if (!id || !id->Admin) return apiError(w, 403, "administrator access required");
  const std::string user = r.query("username").value_or("");
  // An unknown user is an error here, whereas the two calls for one's own groups answer OK.
  if (!d_.dir || user.empty() || !d_.dir->User(user)) return apiError(w, 404, "no such user");
  std::vector<ActiveGroup> entries;
  if (!readJSON(r, entries)) return apiError(w, 400, "expected a JSON list of groups");
  applyActiveGroups(r, w, user, entries);
}

void Marti::applyActiveGroups(Request& r, Response& w, const std::string& user,
                              const std::vector<ActiveGroup>& entries) const {
  auto u = d_.dir->User(user);
  if (!u) return emptyOK(w);
  // Every entry is checked before anything is stored: one bad entry
  // refuses the whole choice.
  std::map<std::string, bool> states;
  for (const ActiveGroup& e : entries) {
    const std::string dir = upperASCII(e.direction);
    if (dir != "IN" && dir != "OUT") return apiError(w, 400, "direction must be IN or OUT");
    // Membership is tested per direction: a user who has Blue only for IN gets 403 when asking for
    // Blue OUT, even to switch it off.
    if (!holds(dir == "IN" ? u->in : u->out, e.name)) {
      return apiError(w, 403, quoteText(user) + " is not in group " + quoteText(e.name));
    }
    // Entry Blue, "in", false becomes "Blue|IN" = false. When a group and direction appear twice,
    // the last entry wins.
    states[e.name + "|" + dir] = e.active;
  }
  // Saving the account rebuilds the identities of its connections at once
  // (the directory's change hook).
  if (auto st = d_.dir->SetActive(user, states); !st) return apiError(w, 500, st.error());
  // The caller, who differs from user when an administrator forces the selection; the log keeps
  // both.
  const IdentityPtr by = identityOf(r);
  d_.log.Info(
      "channel selection changed",
      {{"user", user}, {"client", r.query("clientUid").value_or("")}, {"by", by ? by->Name : std::string()}});
  emptyOK(w);
}

void Marti::refreshNames(const std::vector<std::string>& names) const {
  // Without the hook the refresh does nothing, and both callers still answer true.
  if (!d_.refreshUser) return;
  for (const std::string& n : names) {
    // The empty name is no account: relays and other nameless identities
    // would be taken for it.
    if (!n.empty()) d_.refreshUser(n);
  }
}

void Marti::martiGroupsBulkUpdate(Request& r, Response& w) const {
  std::vector<std::string> names;
  if (!readJSON(r, names)) return apiError(w, 400, "expected a JSON list of user names");
  refreshNames(names);
  envelopeReply(w, 200, "java.lang.Boolean", "true");
}

void Marti::martiGroupsUpdate(Request& r, Response& w) const {
  refreshNames({r.pathValue("user")});
  envelopeReply(w, 200, "java.lang.Boolean", "true");
}

}  // namespace kelb::server
