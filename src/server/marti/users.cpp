// Connected clients as TAK users, and the members of each group.
#include <map>
#include <unordered_map>

#include "server/http/auth.hpp"
#include "server/hub/hub.hpp"
#include "server/hub/text.hpp"
#include "server/identity/directory.hpp"
#include "server/marti/json_text.hpp"
#include "server/marti/marti.hpp"
#include "server/marti/views.hpp"

namespace kelb::server {

using marti::JsonText;

namespace {

// The group objects of a client's masks, made once per distinct pair of
// masks of one reply.
class UserGroups {
 public:
  explicit UserGroups(const Directory* dir) : dir_(dir) {
    if (dir_) {
      // The pair's key is built before its value, so g.name is copied before the group is moved
      // away.
      for (Group& g : dir_->Groups()) byName_.emplace(g.name, std::move(g));
    }
  }
  // The result refers into cache_, whose elements keep their address when the table grows, or to a
  // static for a client without identity. It stays valid as long as this UserGroups lives.
  const std::string& of(const Identity* id) {
    static const std::string none = "[]";
    if (!id) return none;
    std::string key;
    // The key is the raw words of In, eight 0xff bytes, then the words of Out: with one word in
    // each mask, (1 + 1 + 1) * 8 = 24 bytes.
    key.reserve((id->In.Words().size() + id->Out.Words().size() + 1) * 8);
    auto put = [&](const GroupMask& m) {
      for (uint64_t w : m.Words()) key.append(reinterpret_cast<const char*>(&w), sizeof w);
    };
    put(id->In);
    key.append(8, '\xff');
    put(id->Out);
    auto [it, fresh] = cache_.try_emplace(std::move(key));
    if (!fresh) return it->second;
    JsonText j;
    j.beginArray();
    if (dir_) {
      // A group in both masks yields an IN object followed by an OUT object, a group in one mask a
      // single object.
      for (const std::string& name : dir_->Names(id->In.Union(id->Out))) {
        auto g = byName_.find(name);
        if (g == byName_.end()) continue;
        const auto bit = static_cast<unsigned>(g->second.bit);
        if (id->In.Has(bit)) marti::groupJSON(j, "IN", true, g->second);
        if (id->Out.Has(bit)) marti::groupJSON(j, "OUT", true, g->second);
      }
    }
    j.endArray();
    it->second = std::move(j.text());
    return it->second;
  }

 private:
  const Directory* dir_;
  std::unordered_map<std::string, Group> byName_;
  std::unordered_map<std::string, std::string> cache_;
};

// visibleTo against the union of the client's two masks, without making it.
bool seesClient(const IdentityPtr& caller, const Identity* id) {
  if (caller && caller->Admin) return true;
  // A client without identity has no masks to compare, so only an administrator sees it.
  return id && (visibleTo(caller, id->In) || visibleTo(caller, id->Out));
}

void takUserJSON(JsonText& j, const Client& c, const Identity* id, UserGroups& groups) {
  const std::string connection = std::to_string(c.ID);
  j.beginObject().key("address").str(hostPart(c.Remote)).key("authorities").beginArray();
  // A missing identity reads the same as an anonymous one, and Anon is tested before Admin, so it
  // wins when both are set.
  j.str(!id || id->Anon ? "ROLE_ANONYMOUS" : id->Admin ? "ROLE_ADMIN" : "ROLE_USER").endArray();
  j.key("callsign").str(c.Callsign()).key("connectionId").str(connection);
  j.key("connectionType")
      .str(c.Kind == "websocket"    ? "WEBSOCKET"
           : c.Kind == "federation" ? "FEDERATE"
                                    : "CORE");
  j.key("created").time(c.Connected).key("groups").raw(groups.of(id));
  j.key("id").str(connection);
  j.key("name").str(id && !id->Name.empty() ? std::string_view(id->Name) : std::string_view("anonymous"));
  j.key("uid").str(c.UID()).endObject();
}

}  // namespace

void Marti::martiUsersAll(Request& r, Response& w) const {
  const IdentityPtr caller = identityOf(r);
  UserGroups groups(d_.dir);
  JsonText j;
  j.beginArray();
  if (d_.hub) {
    const std::vector<ClientPtr> clients = d_.hub->Clients();
    j.reserve(clients.size() * 400 + 16);
    for (const ClientPtr& c : clients) {
      // Of the relays only federation links are users.
      if (c->Relay && c->Kind != "federation") continue;
      // Holds the identity while raw pointers to it are in use, and gives the visibility test and
      // the output the same one.
      const IdentityPtr id = c->Identity();
      if (!seesClient(caller, id.get())) continue;
      takUserJSON(j, *c, id.get(), groups);
    }
  }
  j.endArray();
  envelopeReply(w, 200, "com.bbn.marti.remote.groups.User", j.text());
}

void Marti::martiUserByConnection(Request& r, Response& w) const {
  const IdentityPtr caller = identityOf(r);
  ClientPtr c = clientByUID(r.pathValue("id"));
  const IdentityPtr id = c ? c->Identity() : nullptr;
  // A client the caller may not see gets the same 404 as a missing one, so the reply does not
  // reveal it. The last argument is raw JSON text, hence the inner quotes.
  if (!c || !seesClient(caller, id.get())) {
    return envelopeReply(w, 404, "error", "\"no such connection\"");
  }
  UserGroups groups(d_.dir);
  JsonText j;
  takUserJSON(j, *c, id.get(), groups);
  envelopeReply(w, 200, "com.bbn.marti.remote.groups.User", j.text());
}

void Marti::martiIsLdapAdmin(Request& r, Response& w) const {
  const IdentityPtr id = identityOf(r);
  marti::writeJSONText(w, 200, id && id->Admin && cfg()->ldap.enabled ? "true" : "false");
}

void Marti::martiGroupMembers(Request& r, Response& w) const {
  std::vector<std::string> filters;
  for (const auto& [k, v] : r.queryValues()) {
    if (k != "groupNameFilter") continue;
    // Repeated parameters add up, and a group is kept when its name contains one of the items:
    // "blue" keeps "Dark Blue".
    for (std::string& item : splitList(v)) filters.push_back(LowerASCII(item));
  }
  // Group names are ASCII by the group name rule, so ASCII lower case is
  // the whole of their case folding.
  auto kept = [&](const std::string& group) {
    if (filters.empty()) return true;
    const std::string lower = LowerASCII(group);
    for (const std::string& f : filters) {
      if (lower.find(f) != std::string::npos) return true;
    }
    return false;
  };
  // Ordered by group name, whatever the order of the users. A group without members gets no entry.
  std::map<std::string, std::vector<std::string>> members;
  if (d_.dir) {
    for (const User& u : d_.dir->Users()) {
      auto add = [&](const std::vector<std::string>& names) {
        for (const std::string& g : names) {
          if (!kept(g)) continue;
          auto& list = members[g];
          // The in and out lists of one user are added back to back, so a repeat can only be the
          // last entry: a user with "red" in both lists is written once. Adding out in a second
          // pass over the users would break this.
          if (list.empty() || list.back() != u.name) list.push_back(u.name);
        }
      };
      add(u.in);
      add(u.out);
    }
  }
  JsonText j;
  j.beginObject();
  for (const auto& [g, names] : members) j.key(g).strings(names, false);
  j.endObject();
  envelopeReply(w, 200, "java.util.Map", j.text());
}

}  // namespace kelb::server
